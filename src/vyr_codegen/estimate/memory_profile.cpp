/*
 * Builds and writes the planner memory profile of a planned mid-level program. `write` rebuilds
 * the program as a region program and marks each argument that stands for a graph input with that
 * input's kind. It then runs the cost analysis with a `Timeline` as observer, which records values
 * through `value` and steps through `step`. The recorded values get display names from the
 * high-level graph, and `Profile::make` adds the budget figures and peak steps. The ordered
 * `to_json` overloads then serialize everything into a JSON file and an HTML viewer page that
 * share one file stem.
 */
#include "vyr_codegen/estimate/memory_profile.hpp"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/estimate/memory_profile/names.hpp"
#include "vyr_codegen/estimate/memory_profile/viewer.hpp"
#include "vyr_codegen/estimate/operation.hpp"
#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/write_file.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/lib.hpp"

namespace vyr_codegen::estimate::memory_profile {

namespace {

// Log target of the message emitted after a profile is written.
constexpr std::string_view kTarget = "vyr_codegen::estimate::memory_profile";

// Numbers the profiles of this process; taken once per profile written.
std::atomic<uint64_t> sequence_counter{0};

// Index 0 is standard and 1 is interleaved; `largest_of_class` and the viewer's `u[0]`/`u[1]` read
// the pairs in this order.
std::array<uint64_t, 2> as_pair(const MemoryUsage& usage) { return {usage.standard, usage.interleaved}; }

// The step whose key is largest, the earliest winning ties; none without
// steps.
template <class Key>
std::optional<uint64_t> peak_step(const std::vector<Step>& steps, Key key) {
  // Returns the step's own `index`, not its position in `steps`. Only a strictly larger key
  // replaces the best, so keys 5, 9, 9 at indices 0, 1, 2 give 1. A first step keyed 0 still wins,
  // so any non-empty list yields a step.
  std::optional<uint64_t> best;
  uint64_t best_key = 0;
  for (const Step& step : steps) {
    const uint64_t k = key(step);
    if (!best || k > best_key) {
      best = step.index;
      best_key = k;
    }
  }
  return best;
}

// The largest bytes of one class over the step's tiles, with `part` 0 for standard and 1 for
// interleaved; 0 when the step has no tiles.
uint64_t largest_of_class(const Step& step, size_t part) {
  uint64_t largest = 0;
  for (const auto& usage : step.tile_usage) largest = std::max(largest, usage[part]);
  return largest;
}

// Writes `text` to `path`, turning a failure into a memory profile planning error that carries the
// whole error chain as text.
std::expected<void, PlanningError> store(const std::filesystem::path& path, std::string_view text) {
  auto written = vyr_support::files::write_file(path, text);
  if (!written) return std::unexpected(PlanningError::memory_profile(vyr_support::error_chain_text(written.error())));
  return {};
}

}  // namespace

// Copy shows its policy and packing, and Repeat its count, as "Repeat 3 boundary" for a count of
// 3. Any other kind falls back to the debug text of the whole kind.
std::string operation_text(const vyr_codegen::mid::MidOperationKind& kind) {
  using Kind = vyr_codegen::mid::MidOperationKind;
  if (const auto* copy = kind.get_if<Kind::Copy>()) {
    return fmt::format("Copy {} {}", vyr_support::debug(copy->policy), vyr_support::debug(copy->packing));
  }
  if (const auto* repeat = kind.get_if<Kind::Repeat>()) return fmt::format("Repeat {} boundary", repeat->repeat.count);
  return vyr_support::debug(kind);
}

// Records one mid value as the analysis sized it; `root` is the analysis's storage root, kept
// apart from the value's own root, which goes to `storage_group`.
void Timeline::value(const vyr_codegen::mid::MidValue& value, uint64_t root, uint64_t shard_bytes,
                     uint64_t aligned_bytes, uint32_t copies, uint64_t bytes, std::span<const uint64_t> tile_shards,
                     std::span<const uint64_t> tile_bytes) {
  const auto& type = value.tensor_type;
  Value v;
  v.id = value.id.value;
  v.origin = value.origin.value;
  v.root = root;
  v.shape = type.shape.dims;
  v.precision = vyr_support::debug(type.format.precision);
  v.layout = vyr_support::debug(type.format.layout);
  // The analysis marks shards it cannot size with the largest count.
  if (shard_bytes == std::numeric_limits<uint64_t>::max()) {
    // Resolving the layout again tells the two causes apart: a layout that resolves has shards too
    // large to count, and one that fails reports its own message.
    auto resolved = type.format.layout.resolve(type.shape);
    v.layout_error = resolved ? std::string("shard size overflow") : resolved.error().message();
  }
  v.memory_class = vyr_support::debug(type.format.layout.memory_class);
  v.storage_group = value.root.value;
  v.shard_bytes = shard_bytes;
  v.aligned_bytes = aligned_bytes;
  v.copies = copies;
  v.bytes = bytes;
  // The spans do not own their data, so the per-tile figures are copied before the call returns.
  v.tile_shards.assign(tile_shards.begin(), tile_shards.end());
  v.tile_bytes.assign(tile_bytes.begin(), tile_bytes.end());
  values.push_back(std::move(v));
}

// Records one step. Only values recorded before this call count towards the step's coarse usage,
// so the analysis must report a value before any step it is live in.
void Timeline::step(uint64_t index, const vyr_codegen::mid::MidOperation& operation, uint64_t execution_count,
                    const std::vector<bool>& live, MemoryUsage scratch, MemoryUsage usage,
                    std::span<const MemoryUsage> tile_usage, std::span<const MemoryUsage> tile_scratch) {
  Step s;
  s.index = index;
  if (operation.source) s.source = operation.source->value;
  s.operation = operation_text(operation.kind);
  s.execution_count = execution_count;
  // Pushing indices in increasing order keeps `live` ascending, which the `binary_search` below
  // requires.
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i]) s.live.push_back(i);
  }
  s.scratch = scratch;
  s.usage = usage;
  for (const MemoryUsage& u : tile_usage) s.tile_usage.push_back(as_pair(u));
  for (const MemoryUsage& u : tile_scratch) s.tile_scratch.push_back(as_pair(u));

  // Per live root: the largest bytes of its values and the class of the
  // first one met.
  std::map<uint64_t, std::pair<uint64_t, std::string_view>> roots;
  for (const Value& v : values) {
    if (!std::binary_search(s.live.begin(), s.live.end(), v.root)) continue;
    // Values sharing a root count once at their largest size, not summed: values of 100 and 60
    // bytes on root 3 add 100.
    auto [entry, inserted] = roots.try_emplace(v.root, v.bytes, v.memory_class);
    if (!inserted) entry->second.first = std::max(entry->second.first, v.bytes);
  }
  // The coarse figure starts from the step's scratch and adds each live root's bytes to its class.
  s.coarse_usage = scratch;
  for (const auto& [root, entry] : roots) {
    // The class is matched on its debug text, and any text other than "Vyr21Standard" counts as
    // interleaved. Saturating addition keeps an overflowing sum at the largest count instead of
    // wrapping.
    uint64_t& part = entry.second == "Vyr21Standard" ? s.coarse_usage.standard : s.coarse_usage.interleaved;
    part = vyr_support::saturating_add(part, entry.first);
  }
  steps.push_back(std::move(s));
}

Profile Profile::make(std::string scope, const config::PipelineConfig& config, const MemoryPeaks& peak,
                      Timeline timeline) {
  constexpr uint64_t contiguous_limit = vyr_target::Target::maximum_standard_allocation();
  Profile p;
  p.scope = std::move(scope);
  p.tile_count = config.tiles;
  // The budget is the configured tile budget, capped by the planner's tile memory cap.
  p.budget_bytes = std::min(config.tile_memory_budget, planner::budget::tile_memory_cap);
  p.interleaved_budget_bytes = contiguous_limit;
  // Zero while the largest standard allocation stays within the target's limit; with a limit of
  // 1000 and an allocation of 1200 it is 200.
  p.standard_contiguous_overflow_bytes = vyr_support::saturating_sub(peak.maximum_standard_allocation, contiguous_limit);
  p.fits_budget = planner::budget::fits_final_budget(peak, config);
  p.support_reserve_bytes = config.support_reserve;
  // The support reserve is added on top of the per-tile total peak, and the viewer plots the same
  // sum.
  p.effective_peak_bytes = vyr_support::saturating_add(peak.total, config.support_reserve);
  p.peak = peak;
  // The total peak step sums the two class figures of the step's `usage`, while the class peaks
  // below take the largest tile of each class. The three steps can therefore differ.
  p.total_peak_step = peak_step(timeline.steps, [](const Step& s) {
    return vyr_support::saturating_add(s.usage.standard, s.usage.interleaved);
  });
  p.standard_peak_step = peak_step(timeline.steps, [](const Step& s) { return largest_of_class(s, 0); });
  p.interleaved_peak_step = peak_step(timeline.steps, [](const Step& s) { return largest_of_class(s, 1); });
  // The timeline moves into the profile only after every peak step has read `timeline.steps`.
  // Moving it earlier would leave them reading a moved-from vector.
  p.timeline = std::move(timeline);
  return p;
}

// An ordered_json object keeps keys in insertion order, so keys appear in the order assigned here;
// the viewer reads them by name.
void to_json(nlohmann::ordered_json& j, const Value& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["origin"] = v.origin;
  j["root"] = v.root;
  j["name"] = v.name;
  j["group"] = v.group;
  j["shape"] = v.shape;
  j["precision"] = v.precision;
  j["layout"] = v.layout;
  // An absent error serializes as null, which the viewer tests to show its invalid-layout banner.
  j["layout_error"] = v.layout_error ? nlohmann::ordered_json(*v.layout_error) : nlohmann::ordered_json(nullptr);
  j["class"] = v.memory_class;
  j["storage_group"] = v.storage_group;
  j["shard_bytes"] = v.shard_bytes;
  j["aligned_bytes"] = v.aligned_bytes;
  j["copies"] = v.copies;
  j["bytes"] = v.bytes;
  j["tile_shards"] = v.tile_shards;
  j["tile_bytes"] = v.tile_bytes;
}

void to_json(nlohmann::ordered_json& j, const Step& s) {
  j = nlohmann::ordered_json::object();
  j["index"] = s.index;
  // A step without a source serializes as null, which the viewer shows as "none".
  j["source"] = s.source ? nlohmann::ordered_json(*s.source) : nlohmann::ordered_json(nullptr);
  j["operation"] = s.operation;
  j["execution_count"] = s.execution_count;
  j["live"] = s.live;
  j["scratch"] = s.scratch;
  j["usage"] = s.usage;
  j["tile_usage"] = s.tile_usage;
  j["tile_scratch"] = s.tile_scratch;
  j["coarse_usage"] = s.coarse_usage;
}

namespace {

// A missing peak step becomes null, on which the viewer's peak buttons do nothing.
nlohmann::ordered_json optional_step(const std::optional<uint64_t>& step) {
  return step ? nlohmann::ordered_json(*step) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The timeline is nested as an object of its values and steps, which the viewer reads as
// `data.timeline.values` and `data.timeline.steps`.
void to_json(nlohmann::ordered_json& j, const Profile& p) {
  j = nlohmann::ordered_json::object();
  j["version"] = p.version;
  j["scope"] = p.scope;
  // `model_text` is the same in every profile and is not a field of `Profile`.
  j["model"] = model_text;
  j["tile_count"] = p.tile_count;
  j["budget_bytes"] = p.budget_bytes;
  j["interleaved_budget_bytes"] = p.interleaved_budget_bytes;
  j["standard_contiguous_overflow_bytes"] = p.standard_contiguous_overflow_bytes;
  j["fits_budget"] = p.fits_budget;
  j["support_reserve_bytes"] = p.support_reserve_bytes;
  j["effective_peak_bytes"] = p.effective_peak_bytes;
  j["peak"] = p.peak;
  j["total_peak_step"] = optional_step(p.total_peak_step);
  j["standard_peak_step"] = optional_step(p.standard_peak_step);
  j["interleaved_peak_step"] = optional_step(p.interleaved_peak_step);
  nlohmann::ordered_json timeline = nlohmann::ordered_json::object();
  timeline["values"] = p.timeline.values;
  timeline["steps"] = p.timeline.steps;
  j["timeline"] = std::move(timeline);
}

// With scope "baseline", pid 1234 and sequence 7 the stem is "baseline-1234-0007"; a sequence of
// five or more digits is printed in full.
std::string file_stem(std::string_view scope, uint64_t pid, uint64_t sequence) {
  return fmt::format("{}-{}-{:04}", scope, pid, sequence);
}

// Runs the whole profile; every failure returns as a planning error, and no file is written unless
// the analysis succeeds.
std::expected<void, PlanningError> write(const graph::HighGraph& graph, const config::PipelineConfig& config,
                                         const vyr_codegen::mid::MidGraph& mid, std::string_view scope) {
  // Without a profile directory the call succeeds without analysing anything.
  if (!config.memory_profile_directory) return {};
  const std::filesystem::path& directory = *config.memory_profile_directory;

  // The mid inputs become the region program's arguments in their original order.
  std::vector<vyr_codegen::mid::MidValueId> arguments;
  arguments.reserve(mid.inputs.size());
  for (const auto& input : mid.inputs) arguments.push_back(input.value);
  vyr_codegen::mid::MidGraph program =
      estimate::mid::region_program(config.tiles, arguments, mid.operations, mid.outputs, mid.values);
  // An argument that implements a graph input is that input: a parameter
  // stays resident.
  for (auto& input : program.inputs) {
    // Only the first graph input with the same origin sets the kind; an argument with no match
    // keeps the kind the region program gave it.
    const graph::ValueId origin = program.values.at(input.value.index()).origin;
    for (const graph::GraphInput& graph_input : graph.inputs) {
      if (graph_input.value == origin) {
        input.kind = graph_input.kind;
        break;
      }
    }
  }

  Timeline timeline;
  estimate::mid::CopyCostCache cache;
  // The analysis reports values and steps through the timeline as it runs. The copy cost cache is
  // local to this call, and a failed analysis is reported as an invalid fragment.
  const auto estimate = estimate::mid::analyze_observed(program, {}, timeline, cache);
  if (!estimate) return std::unexpected(PlanningError::invalid_fragment("memory profile"));

  // Names are looked up by each value's origin in the high-level graph; values without an entry
  // fall back to "value N".
  const names::NameMap name_map = names::build(graph);
  for (Value& value : timeline.values) {
    names::Name name = names::lookup(name_map, graph::ValueId(value.origin));
    value.name = std::move(name.name);
    value.group = std::move(name.group);
  }
  Profile profile = Profile::make(std::string(scope), config, estimate->peaks, std::move(timeline));

  // The directory tree is created before any file is written.
  if (auto made = vyr_support::files::make_directory_path(directory); !made) {
    return std::unexpected(PlanningError::memory_profile(vyr_support::error_chain_text(made.error())));
  }

  // The atomic counter gives each call in the process its own sequence, and the process id
  // separates processes. Together they keep concurrent writers to one directory on different file
  // names.
  const uint64_t sequence = sequence_counter.fetch_add(1);
  std::filesystem::path json_path = directory / file_stem(scope, static_cast<uint64_t>(::getpid()), sequence);
  json_path.replace_extension("json");
  // The HTML file shares the JSON file's stem.
  std::filesystem::path html_path = json_path;
  html_path.replace_extension("html");

  std::string json;
  // `dump` throws on strings that are not valid UTF-8, such as a name read from the graph. The
  // exception becomes a planning error instead of propagating.
  try {
    json = nlohmann::ordered_json(profile).dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(PlanningError::memory_profile(e.what()));
  }
  // The JSON file is written first; if the HTML write then fails, the JSON file stays on disk and
  // the error is returned.
  if (auto stored = store(json_path, json); !stored) return stored;
  // The viewer page embeds the same JSON text.
  if (auto stored = store(html_path, viewer::page(json)); !stored) return stored;

  std::vector<vyr_support::log::Field> fields;
  fields.push_back(vyr_support::log::field("path", json_path));
  fields.push_back(vyr_support::log::field("scope", scope));
  // The peak step is logged only when the timeline has steps.
  if (profile.total_peak_step) fields.push_back(vyr_support::log::field("peak_step", *profile.total_peak_step));
  fields.push_back(vyr_support::log::field("effective_peak_bytes", profile.effective_peak_bytes));
  vyr_support::log::emit(vyr_support::log::Level::Info, kTarget, "wrote planner memory profile", std::move(fields));
  return {};
}

}  // namespace vyr_codegen::estimate::memory_profile
