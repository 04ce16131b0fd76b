/*
 * Runs a beam search over operation boundaries. Boundary k lies after operation k, and boundary 0
 * holds the initial storage. Each boundary has a StateMap from the value formats live there to the
 * paths that reached them, and each path links back to its previous path and the candidate that
 * extended it. make computes value lifetimes and, for parameters without a fixed boundary layout,
 * the first operation that reads them. start seeds boundary 0, take_states removes and prunes one
 * boundary's states, and record extends paths by candidates in parallel batches, dropping those
 * over the memory budget and admitting the rest.
 */
#include "vyr_codegen/planner/search.hpp"

#include <algorithm>

#include "vyr_codegen/planner/budget/admission.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::planner::search {

namespace {

using graph::HighGraph;

// New paths made side by side before they are admitted: enough to keep the
// pool busy, few enough that their per-tile summaries stay small.
constexpr size_t batch_paths = 64;

// `p` extended by `x`, or none when the combined summary does not fit.
PathRef extended(const PathRef& p, const Extension& x, const std::set<ValueId>& excluded,
                 std::span<const budget::Deferred> deferred, const config::PipelineConfig& config) {
  // Values in `excluded` are left out of the combined summary. The budget check then also counts
  // the deferred parameters.
  Memory combined = Memory::combine(p->memory, *x.memory, excluded);
  if (!budget::fits_search_budget(combined, deferred, config)) return nullptr;
  auto path = std::make_shared<Path>();
  path->outline = budget::outline::Outline::of(combined);
  // Without an outline's peaks, summarising stops on the short list.
  path->peaks = path->outline.peaks ? *path->outline.peaks : combined.summarise();
  path->memory = std::move(combined);
  path->previous = p;
  path->candidate = x.candidate;
  // Saturating, so a long chain of expensive candidates stays at the maximum instead of wrapping
  // around.
  path->cycles = vyr_support::saturating_add<uint64_t>(p->cycles, x.candidate->fragment.estimate.cost.cycles);
  return path;
}

}  // namespace

// The walk stops at the path without a predecessor, which is the seed from start, so the seed adds
// no candidate. Reversing puts the first operation's candidate first.
std::vector<std::shared_ptr<const Candidate>> Path::chain() const {
  std::vector<std::shared_ptr<const Candidate>> out;
  for (const Path* p = this; p->previous; p = p->previous.get()) out.push_back(p->candidate);
  std::reverse(out.begin(), out.end());
  return out;
}

// `index` maps a boundary to its position in `entries`. Entries keep their first-insertion order,
// so later iteration does not depend on hashing or on thread timing.
std::vector<PathRef>& Search::StateMap::slot(const Boundary& boundary) {
  const auto [it, inserted] = index.try_emplace(boundary, entries.size());
  if (inserted) entries.emplace_back(boundary, std::vector<PathRef>{});
  return entries[it->second].second;
}

std::expected<Search, PlanningError> Search::make(const HighGraph& graph, const BoundaryLayouts& boundary,
                                                  const config::PipelineConfig& config, const SearchLimits& limits) {
  Search s(graph, config, limits);
  std::vector<std::vector<ValueId>> operands;
  operands.reserve(graph.operations.size());
  for (const graph::Operation& op : graph.operations) operands.push_back(graph.operation_inputs(op));

  // Only parameters with no boundary layout, whether the entry is missing or empty, become
  // selectable. Each is keyed by the first operation that reads it, and a parameter nobody reads
  // is not selectable.
  for (const graph::GraphInput& input : graph.inputs) {
    if (input.kind != graph::InputKind::Parameter) continue;
    const auto configured = boundary.find(input.value);
    if (configured != boundary.end() && configured->second) continue;
    for (size_t k = 0; k < operands.size(); ++k) {
      if (std::find(operands[k].begin(), operands[k].end(), input.value) != operands[k].end()) {
        s.selectable_.emplace(input.value, k);
        break;
      }
    }
  }

  // Inputs are defined at boundary 0. Their last_use grows as readers are found.
  for (const graph::GraphInput& input : graph.inputs) s.lifetimes_.insert_or_assign(input.value, Lifetime{0, 0});
  for (size_t k = 0; k < operands.size(); ++k) {
    // Operation k's outputs appear at boundary k + 1. For example, with two operations both
    // reading `x`, `x` gets last_use 2.
    const size_t step = k + 1;
    for (ValueId v : operands[k]) {
      const auto it = s.lifetimes_.find(v);
      // An operand must be a graph input or an output of an earlier operation. Anything else is
      // reported as used before its definition.
      if (it == s.lifetimes_.end()) return std::unexpected(PlanningError::invalid_fragment("high use before definition"));
      it->second.last_use = std::max(it->second.last_use, step);
    }
    for (ValueId v : graph.operations[k].outputs) s.lifetimes_.insert_or_assign(v, Lifetime{step, step});
  }
  // `end` is one past the last boundary, so graph outputs outlive every boundary.
  const size_t end = graph.operations.size() + 1;
  for (ValueId v : graph.outputs) {
    const auto it = s.lifetimes_.find(v);
    if (it == s.lifetimes_.end()) return std::unexpected(PlanningError::invalid_fragment("undefined graph output"));
    it->second.last_use = end;
  }
  for (const graph::GraphInput& input : graph.inputs) {
    Lifetime& l = s.lifetimes_.find(input.value)->second;
    // Unread parameters are kept to the end. Unread host inputs keep last_use 0, which makes
    // prepare skip them.
    if (input.kind == graph::InputKind::Parameter && l.last_use == 0) l.last_use = end;
  }
  return s;
}

void Search::start(Candidate initial, Memory memory, MemoryPeaks peaks) {
  // There is one state map for each boundary, from 0 to operation_count.
  states_.assign(operation_count() + 1, StateMap{});
  Boundary key;
  for (const mid::MidInput& input : initial.fragment.inputs) {
    const mid::MidValue& v = initial.fragment.values[input.value.index()];
    // The key is built from the initial fragment's inputs, so it holds the same formats and owners
    // that were stored.
    key.emplace(v.origin, candidates::BoundaryValue{v.tensor_type, v.owners});
  }
  initial_ = std::move(initial);
  auto path = std::make_shared<Path>();
  path->outline = budget::outline::Outline::of(memory);
  path->memory = std::move(memory);
  path->peaks = peaks;
  // The seed has no previous path and no candidate, and its cycle count keeps its default.
  states_[0].slot(key).push_back(std::move(path));
}

std::vector<ValueId> Search::selectable_parameters(size_t index) const {
  std::vector<ValueId> out;
  for (const auto& [value, first] : selectable_) {
    if (first == index) out.push_back(value);
  }
  return out;
}

std::set<ValueId> Search::parameters_at(size_t index) const {
  const std::vector<ValueId> list = selectable_parameters(index);
  return {list.begin(), list.end()};
}

std::set<ValueId> Search::parameters_from(size_t first) const {
  std::set<ValueId> out;
  for (const auto& [value, reader] : selectable_) {
    // Includes every selectable parameter first read at operation `first` or later.
    if (reader >= first) out.insert(value);
  }
  return out;
}

const std::vector<PathRef>& Search::paths_at(size_t index, const Boundary& boundary) const {
  // A boundary that was never reached yields this shared empty list. An index past the last
  // boundary throws from at().
  static const std::vector<PathRef> none;
  const StateMap& map = states_.at(index);
  const auto it = map.index.find(boundary);
  return it == map.index.end() ? none : map.entries[it->second].second;
}

std::vector<State> Search::take_states(size_t index) {
  // The memo entries are cleared at each boundary.
  copy_costs_.entries.clear();
  if (index >= states_.size()) vyr_support::fatal("boundary index past the last boundary");
  StateMap taken = std::move(states_[index]);
  // The boundary is left empty, so states taken from it cannot be taken again.
  states_[index] = StateMap{};

  std::vector<State> out;
  for (auto& [boundary, paths] : taken.entries) {
    if (!paths.empty()) out.push_back(State{std::move(paths), boundary});
  }
  // A state ranks by its best path. Stable sorting keeps the insertion order among ties, which
  // keeps results independent of thread count.
  const auto best = [](const State& s) {
    std::pair<uint64_t, uint64_t> m = s.paths.front()->rank();
    for (const PathRef& p : s.paths) m = std::min(m, p->rank());
    return m;
  };
  std::stable_sort(out.begin(), out.end(), [&](const State& a, const State& b) { return best(a) < best(b); });
  // With the `>=` test, a state count exactly at the cap is resized to its own size, which changes
  // nothing.
  if (limits_.states_per_boundary && out.size() >= *limits_.states_per_boundary) {
    out.resize(*limits_.states_per_boundary);
  }
  for (State& s : out) {
    // Within each kept state, paths are ordered by rank and cut to the per-state cap, if one is
    // set.
    std::stable_sort(s.paths.begin(), s.paths.end(),
                     [](const PathRef& a, const PathRef& b) { return a->rank() < b->rank(); });
    if (limits_.paths_per_state && s.paths.size() >= *limits_.paths_per_state) s.paths.resize(*limits_.paths_per_state);
  }
  return out;
}

void Search::record(size_t i, size_t end, const Boundary& boundary, const std::vector<PathRef>& paths,
                    const std::shared_ptr<const Candidate>& candidate, const Memory& memory) {
  // `extension` points at `memory` only for the duration of this call.
  const Extension extension{candidate, &memory};
  record(i, end, boundary, paths, std::span<const Extension>(&extension, 1));
}

void Search::record(size_t i, size_t end, const Boundary& boundary, const std::vector<PathRef>& paths,
                    std::span<const Extension> extensions) {
  // `end` must be a boundary that start allocated.
  if (end >= states_.size()) vyr_support::fatal("boundary index past the last boundary");
  std::vector<PathRef>& admitted = states_[end].slot(boundary);
  // Parameters first read by operation i are excluded from the combined memory. Those first read
  // at `end` or later are passed as deferred for each candidate.
  const std::set<ValueId> excluded = parameters_at(i);
  const std::set<ValueId> later = parameters_from(end);
  std::vector<std::vector<budget::Deferred>> deferred;
  deferred.reserve(extensions.size());
  for (const Extension& x : extensions) deferred.push_back(candidates::deferred_parameters(*x.candidate, later));
  // Pairs in the order of one walk: every path by the first extension,
  // then by the next. A new path depends on its pair alone.
  const size_t pairs = extensions.size() * paths.size();
  // Pair p uses extension p / paths.size() and path p % paths.size(). With 3 paths and 2
  // extensions, pair 4 is path 1 by extension 1. No paths means no pairs, so the division never
  // runs.
  for (size_t first = 0; first < pairs; first += batch_paths) {
    const size_t n = std::min(batch_paths, pairs - first);
    std::vector<PathRef> made = vyr_support::parallel_map(n, [&](size_t k) {
      const size_t pair = first + k;
      const size_t x = pair / paths.size();
      return extended(paths[pair % paths.size()], extensions[x], excluded, deferred[x], *config_);
    });
    // Paths that did not fit are dropped before admission. Batches are admitted in index order,
    // whatever the thread count.
    std::erase(made, nullptr);
    // Admission compares paths by their cycles and by their memory with its outline.
    budget::admission::admit_all(
        admitted, std::move(made), [](const PathRef& e) { return e->cycles; },
        [](const PathRef& e) { return budget::outline::Outlined{e->memory, e->outline}; });
  }
}

}  // namespace vyr_codegen::planner::search
