#include "vyr_codegen/planner/search/extend.hpp"

#include <algorithm>
#include <unordered_map>

#include <tbb/enumerable_thread_specific.h>

#include "vyr_codegen/mid/copy.hpp"
#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/planner/parameters.hpp"
#include "vyr_codegen/planner/search/connect.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::planner::search {

namespace {

using candidates::BoundaryValue;
using tensor::layout::Precision;
using tensor::layout::TensorType;

// Connected candidates that end at one boundary with one storage, none
// beating another in both cycles and memory.
struct GroupEntry {
  Candidate candidate;
  Memory memory;
  budget::outline::Outline outline;  // of `memory`
};

struct Group {
  size_t end = 0;
  Boundary boundary;
  std::vector<GroupEntry> entries;
};

// Groups in the order they were first met; the index only finds them.
class Groups {
 public:
  Group& at(size_t end, const Boundary& boundary) {
    std::vector<size_t>& same = index_[boundary];
    for (size_t g : same) {
      if (list_[g].end == end) return list_[g];
    }
    same.push_back(list_.size());
    list_.push_back(Group{end, boundary, {}});
    return list_.back();
  }
  std::vector<Group>& list() { return list_; }

 private:
  std::vector<Group> list_;
  std::unordered_map<Boundary, std::vector<size_t>, candidates::BoundaryHash> index_;
};

bool implicit_unrotated(const tensor::owners::OwnerMap& owners) { return !owners.tiles && owners.rotation == 0; }

bool same_precision(Precision a, Precision b) {
  return a.kind == b.kind && (a.kind != Precision::Kind::F8F143 || a.scale_exponent == b.scale_exponent);
}

// The storage variants of `state` a candidate is connected against: the
// state's own first, then for every selectable parameter it reads each new
// alternative applied to every variant made so far.
std::expected<std::vector<Boundary>, PlanningError> variants(const Search& search, const Boundary& state,
                                                             const Candidate& candidate,
                                                             const std::vector<ValueId>& selectable) {
  std::vector<Boundary> out{state};
  const mid::MidGraph& piece = candidate.fragment;
  for (const mid::MidInput& input : piece.inputs) {
    const mid::MidValue& r = piece.values[input.value.index()];
    const ValueId p = r.origin;
    const auto held = state.find(p);
    if (held == state.end()) return std::unexpected(PlanningError::invalid_fragment("unavailable operand"));
    const BoundaryValue& b = held->second;
    if (r.tensor_type.shape != b.tensor.shape ||
        !same_precision(r.tensor_type.format.precision, b.tensor.format.precision) || !implicit_unrotated(r.owners)) {
      return std::unexpected(PlanningError::invalid_fragment("incompatible operand requirement"));
    }
    if (std::find(selectable.begin(), selectable.end(), p) == selectable.end()) continue;

    std::vector<BoundaryValue> alternatives{BoundaryValue{r.tensor_type, r.owners}};
    const std::vector<uint32_t>& dims = b.tensor.shape.dims;
    // A rank-0 value has no row to make whole words of.
    const bool whole_words = !dims.empty() && (uint64_t{b.tensor.format.precision.bytes()} * dims.back()) % 4 == 0;
    if (whole_words && r.tensor_type.format.layout.order.is_row_major()) {
      BoundaryValue compact{TensorType{b.tensor.shape, parameters::compact_format(b.tensor.shape, search.config())},
                            b.owners};
      if (compact != alternatives.front()) alternatives.push_back(std::move(compact));
    }
    const size_t k = out.size();
    for (const BoundaryValue& x : alternatives) {
      if (x == b) continue;
      for (size_t j = 0; j < k; ++j) {
        Boundary v = out[j];
        v.insert_or_assign(p, x);
        out.push_back(std::move(v));
      }
    }
  }
  return out;
}

// Completes a connected candidate's outputs to the values live at its end,
// checks and costs it; returns the new boundary and the memory summary.
std::expected<std::pair<Boundary, Memory>, PlanningError> evaluate(const Search& search, Candidate& k,
                                                                   estimate::mid::CopyCostCache& copy_costs) {
  const size_t end = k.next_operation;
  Boundary boundary;
  std::vector<mid::MidValueId> outputs;
  for (const auto& [value, life] : search.lifetimes()) {
    if (!(life.definition <= end && end < life.last_use)) continue;
    const auto bound = k.bindings.find(value);
    if (bound == k.bindings.end()) return std::unexpected(PlanningError::invalid_fragment("missing live export"));
    const mid::MidValue& v = k.fragment.values[bound->second.index()];
    boundary.emplace(value, BoundaryValue{v.tensor_type, v.owners});
    outputs.push_back(bound->second);
  }
  mid::MidGraph& fragment = k.fragment;
  fragment.outputs = std::move(outputs);
  mid::compose_region(fragment.operations, fragment.values, fragment.outputs);
  if (!fragment.validate()) return std::unexpected(PlanningError::invalid_fragment("invalid mid fragment"));
  Memory memory;
  Memory::Observer observer = memory.observer();
  const auto estimate = estimate::mid::analyze_observed(fragment, {}, observer, copy_costs);
  if (!estimate) return std::unexpected(PlanningError::invalid_fragment("uncostable mid fragment"));
  fragment.estimate = *estimate;
  return std::pair{std::move(boundary), std::move(memory)};
}

// A connected candidate, costed, with its new boundary and memory summary.
struct Evaluated {
  Candidate candidate;
  Boundary boundary;
  Memory memory;
  budget::outline::Outline outline;
};

// Candidates connected and costed side by side per batch: enough to keep
// the pool busy, few enough that the batch's summaries stay small.
constexpr size_t batch_candidates = 64;

}  // namespace

std::expected<void, PlanningError> extend(Search& search, size_t operation, State state,
                                          const std::vector<Candidate>& candidates) {
  const std::vector<ValueId> selectable = search.selectable_parameters(operation);
  const size_t count = search.operation_count();
  // Connecting and costing a candidate reads the search and writes only
  // the candidate and a copy-cost cache, so candidates are costed on the
  // pool, each thread with a cache of its own beside the shared memo. The
  // groups then take the results in candidate order, and the first failing
  // candidate's error is the one returned, as a walk in order would meet it.
  const Search& reading = search;
  tbb::enumerable_thread_specific<estimate::mid::CopyCostCache> caches(
      [&] { return estimate::mid::CopyCostCache(search.copy_costs().shared()); });
  const auto cost = [&](const Candidate& c) -> std::expected<std::vector<Evaluated>, PlanningError> {
    VYR_TRY_ASSIGN(maps, variants(reading, state.boundary, c, selectable));
    VYR_TRY_ASSIGN(connected, connect(reading.graph(), operation, maps, c));
    std::vector<Evaluated> out;
    out.reserve(connected.size());
    for (Candidate& k : connected) {
      const size_t end = k.next_operation;
      if (!(operation < end && end <= count)) {
        return std::unexpected(PlanningError::invalid_fragment("edge does not advance within graph"));
      }
      if (std::any_of(k.fragment.operations.begin(), k.fragment.operations.end(),
                      [](const mid::MidOperation& op) { return !op.output_aliases.empty(); })) {
        return std::unexpected(PlanningError::unimplemented("aliased DP fragments"));
      }
      VYR_TRY_ASSIGN(evaluated, evaluate(reading, k, caches.local()));
      auto& [boundary, memory] = evaluated;
      budget::outline::Outline outline = budget::outline::Outline::of(memory);
      out.push_back(Evaluated{std::move(k), std::move(boundary), std::move(memory), std::move(outline)});
    }
    return out;
  };
  Groups groups;
  for (size_t first = 0; first < candidates.size(); first += batch_candidates) {
    const size_t n = std::min(batch_candidates, candidates.size() - first);
    VYR_TRY_ASSIGN(batch, vyr_support::parallel_map(n, [&](size_t i) { return cost(candidates[first + i]); }));
    for (std::vector<Evaluated>& list : batch) {
      for (Evaluated& e : list) {
        Group& group = groups.at(e.candidate.next_operation, e.boundary);
        budget::admit(
            group.entries, GroupEntry{std::move(e.candidate), std::move(e.memory), std::move(e.outline)},
            [](const GroupEntry& g) { return g.candidate.fragment.estimate.cost.cycles; },
            [](const GroupEntry& g) { return budget::outline::Outlined{g.memory, g.outline}; });
      }
    }
  }
  for (Group& group : groups.list()) {
    std::vector<Extension> extensions;
    extensions.reserve(group.entries.size());
    for (GroupEntry& e : group.entries) {
      extensions.push_back(Extension{std::make_shared<const Candidate>(std::move(e.candidate)), &e.memory});
    }
    search.record(operation, group.end, group.boundary, state.paths, extensions);
  }
  // Later paths were combined from these summaries already; nothing reads
  // them again, and at many tiles they are the bulk of the search's memory.
  for (const PathRef& p : state.paths) {
    p->memory = Memory{};
    p->outline = budget::outline::Outline{};
  }
  return {};
}

}  // namespace vyr_codegen::planner::search
