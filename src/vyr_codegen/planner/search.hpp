// The boundary search: a bounded dynamic programme over the operation
// boundaries of a HighGraph. A state at boundary b is one way of storing
// every value live there; a path is one chain of chosen candidates that
// reaches a state, with its estimated cycles and memory summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/planner/budget/outline.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::search {

using budget::Memory;
using candidates::Boundary;
using candidates::Candidate;
using estimate::memory::MemoryPeaks;

// One chain of candidates reaching a state. Immutable except that its
// per-tile summary is released once its state has been extended: only new
// paths' combination reads it, and they have been made by then.
struct Path {
  Memory memory;
  budget::outline::Outline outline;  // of `memory`, for the dominance tests
  std::shared_ptr<const Path> previous;  // none only for the initial path
  std::shared_ptr<const Candidate> candidate;  // the candidate applied last; none only for the initial path
  uint64_t cycles = 0;  // estimated cycles of every candidate on the chain
  MemoryPeaks peaks;  // the summary of `memory`

  // The ranking key: fewer cycles first, then the smaller total.
  std::pair<uint64_t, uint64_t> rank() const { return {cycles, peaks.total}; }
  // The chain's candidates from the first one to this path's own.
  std::vector<std::shared_ptr<const Candidate>> chain() const;
};
using PathRef = std::shared_ptr<Path>;

struct State {
  std::vector<PathRef> paths;
  Boundary boundary;
};

// A candidate that extends paths, with its memory summary.
struct Extension {
  std::shared_ptr<const Candidate> candidate;
  const Memory* memory = nullptr;
};

// (definition step, last use step): graph inputs are defined at step 0, top
// level operation k at step k + 1.
struct Lifetime {
  size_t definition = 0;
  size_t last_use = 0;

  bool operator==(const Lifetime&) const = default;
};

class Search {
 public:
  // The first half of the set-up: selectable parameters and lifetimes, which
  // check that every value is defined before it is used.
  static std::expected<Search, PlanningError> make(const graph::HighGraph& graph, const BoundaryLayouts& boundary,
                                                   const config::PipelineConfig& config, const SearchLimits& limits);

  // The second half: the initial storage candidate and the one path that
  // holds it at boundary 0.
  void start(Candidate initial, Memory memory, MemoryPeaks peaks);

  // The selectable parameters first read by operation `index`, in value order.
  std::vector<ValueId> selectable_parameters(size_t index) const;
  // Consumes the states of boundary `index`, ranked and capped.
  std::vector<State> take_states(size_t index);
  // Extends every path of `paths` by `candidate` (crossing operation `i` to
  // boundary `end`) and admits the fitting, non-dominated results into the
  // state `boundary` of `end`.
  void record(size_t i, size_t end, const Boundary& boundary, const std::vector<PathRef>& paths,
              const std::shared_ptr<const Candidate>& candidate, const Memory& memory);
  // `record` of each extension in turn, with the same result: the new paths
  // are made, and compared with the paths admitted before them, on the pool.
  void record(size_t i, size_t end, const Boundary& boundary, const std::vector<PathRef>& paths,
              std::span<const Extension> extensions);

  const graph::HighGraph& graph() const { return *graph_; }
  const config::PipelineConfig& config() const { return *config_; }
  const SearchLimits& limits() const { return limits_; }
  const Candidate& initial() const { return initial_; }
  const std::map<ValueId, Lifetime>& lifetimes() const { return lifetimes_; }
  const std::map<ValueId, size_t>& selectable() const { return selectable_; }
  estimate::mid::CopyCostCache& copy_costs() { return copy_costs_; }
  // Lets the extensions' analyses share `shared` (which must outlive the
  // search) with the candidate generators.
  void share_copy_costs(estimate::mid::SharedCopyCosts* shared) { copy_costs_ = estimate::mid::CopyCostCache(shared); }
  size_t operation_count() const { return graph_->operations.size(); }
  // The paths of state `boundary` at boundary `index` (empty when absent).
  const std::vector<PathRef>& paths_at(size_t index, const Boundary& boundary) const;
  // The number of states at boundary `index`.
  size_t state_count(size_t index) const { return states_.at(index).size(); }

 private:
  Search(const graph::HighGraph& graph, const config::PipelineConfig& config, const SearchLimits& limits)
      : limits_(limits), graph_(&graph), config_(&config) {}

  // Boundary maps in insertion order, each with its paths; the index serves
  // lookups only, so ties among states never depend on hash order.
  struct StateMap {
    std::vector<std::pair<Boundary, std::vector<PathRef>>> entries;
    std::unordered_map<Boundary, size_t, candidates::BoundaryHash> index;

    std::vector<PathRef>& slot(const Boundary& boundary);
    size_t size() const { return entries.size(); }
  };

  std::set<ValueId> parameters_from(size_t first) const;
  std::set<ValueId> parameters_at(size_t index) const;

  SearchLimits limits_;
  std::vector<StateMap> states_;
  Candidate initial_;
  const graph::HighGraph* graph_;
  const config::PipelineConfig* config_;
  estimate::mid::CopyCostCache copy_costs_;
  std::map<ValueId, Lifetime> lifetimes_;
  std::map<ValueId, size_t> selectable_;
};

}  // namespace vyr_codegen::planner::search
