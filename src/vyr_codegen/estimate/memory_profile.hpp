// The planner memory profile: for the planned mid-level program, before any
// address is placed, the estimated live memory of every tile at every step,
// the live values and whether the plan fits the tile memory budget. `write`
// runs the cost analysis with a recording observer (`Timeline`), names every
// value after the high-level graph and writes a JSON document and a
// self-contained HTML viewer into the memory profile directory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/memory.hpp"
#include "vyr_codegen/estimate/observer.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner.hpp"

namespace vyr_codegen::estimate::memory_profile {

using estimate::memory::MemoryPeaks;
using estimate::memory::MemoryUsage;
using planner::PlanningError;

// One mid value as the analysis sized it. JSON keys in field order.
struct Value {
  uint32_t id = 0;
  uint32_t origin = 0;
  uint64_t root = 0;  // the analysis's storage root; step "live" lists hold these
  std::string name;
  std::string group;
  std::vector<uint32_t> shape;
  std::string precision;
  std::string layout;
  std::optional<std::string> layout_error;  // set only when the shards cannot be sized
  std::string memory_class;                 // JSON key "class"
  uint32_t storage_group = 0;               // the mid value's own root
  uint64_t shard_bytes = 0;
  uint64_t aligned_bytes = 0;
  uint32_t copies = 1;
  uint64_t bytes = 0;
  std::vector<uint64_t> tile_shards;
  std::vector<uint64_t> tile_bytes;

  bool operator==(const Value&) const = default;
};

// One operation step of the analysed program. JSON keys in field order.
struct Step {
  uint64_t index = 0;
  std::optional<uint32_t> source;
  std::string operation;
  uint64_t execution_count = 0;
  std::vector<uint64_t> live;  // ascending roots
  MemoryUsage scratch;
  MemoryUsage usage;
  std::vector<std::array<uint64_t, 2>> tile_usage;    // [standard, interleaved]
  std::vector<std::array<uint64_t, 2>> tile_scratch;  // [standard, interleaved]
  MemoryUsage coarse_usage;

  bool operator==(const Step&) const = default;
};

// The recording observer: values and steps in the order the analysis
// reports them.
struct Timeline : estimate::mid::MemoryObserver {
  std::vector<Value> values;
  std::vector<Step> steps;

  void value(const vyr_codegen::mid::MidValue& value, uint64_t root, uint64_t shard_bytes, uint64_t aligned_bytes,
             uint32_t copies, uint64_t bytes, std::span<const uint64_t> tile_shards,
             std::span<const uint64_t> tile_bytes);
  void step(uint64_t index, const vyr_codegen::mid::MidOperation& operation, uint64_t execution_count,
            const std::vector<bool>& live, MemoryUsage scratch, MemoryUsage usage,
            std::span<const MemoryUsage> tile_usage, std::span<const MemoryUsage> tile_scratch);
};

// The text that describes a mid operation in a step.
std::string operation_text(const vyr_codegen::mid::MidOperationKind& kind);

// The fixed description of what the figures measure.
inline constexpr std::string_view model_text =
    "Per-tile live storage using selected ownership, before address placement. Scratch remains estimated. Repeat "
    "execution counts do not multiply scratch. Exchange rows are reserved separately.";

// The whole document. JSON keys in field order.
struct Profile {
  uint32_t version = 3;
  std::string scope;
  uint16_t tile_count = 0;
  uint64_t budget_bytes = 0;
  uint64_t interleaved_budget_bytes = 0;
  uint64_t standard_contiguous_overflow_bytes = 0;
  bool fits_budget = false;
  uint64_t support_reserve_bytes = 0;
  uint64_t effective_peak_bytes = 0;
  MemoryPeaks peak;
  std::optional<uint64_t> total_peak_step;
  std::optional<uint64_t> standard_peak_step;
  std::optional<uint64_t> interleaved_peak_step;
  Timeline timeline;

  // The budget figures and peak steps of `peak` and `timeline` under the
  // configuration's budget, reserve and tile count.
  static Profile make(std::string scope, const config::PipelineConfig& config, const MemoryPeaks& peak,
                      Timeline timeline);
};

void to_json(nlohmann::ordered_json& j, const Value& value);
void to_json(nlohmann::ordered_json& j, const Step& step);
void to_json(nlohmann::ordered_json& j, const Profile& profile);

// The scope of the profile a compile writes of its planned program.
inline constexpr std::string_view baseline_scope = "baseline";

// "{scope}-{pid}-{sequence}" with the sequence padded to four digits.
std::string file_stem(std::string_view scope, uint64_t pid, uint64_t sequence);

// Writes the profile of the planned program `mid` of `graph` when the
// configuration names a memory profile directory; does nothing otherwise.
std::expected<void, PlanningError> write(const graph::HighGraph& graph, const config::PipelineConfig& config,
                                         const vyr_codegen::mid::MidGraph& mid, std::string_view scope);

}  // namespace vyr_codegen::estimate::memory_profile
