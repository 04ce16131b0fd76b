/*
 * Runs the planning search from graph inputs to a single MidGraph. prepare checks the limits,
 * builds the search with its lifetimes, and stores every input that is read in its initial format.
 * That storage fragment is validated and estimated, and it becomes the single path at boundary 0.
 * plan then walks the operations in order: it takes the surviving states at boundary i and extends
 * each one by every candidate of operation i, which records paths at later boundaries. A shared
 * copy-cost memo serves both the candidate catalogue and the search, and search::finish turns the
 * last boundary into the result.
 */
#include "vyr_codegen/planner/plan.hpp"

#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/planner/candidates/catalogue.hpp"
#include "vyr_codegen/planner/parameters.hpp"
#include "vyr_codegen/planner/search/extend.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_codegen::planner {

std::expected<search::Search, PlanningError> prepare(const graph::HighGraph& graph, const BoundaryLayouts& boundary,
                                                     const config::PipelineConfig& config,
                                                     const SearchLimits& limits) {
  // The limits are optional. An unset limit compares unequal to zero and means unbounded, so only
  // an explicit zero is rejected.
  if (limits.states_per_boundary == size_t{0} || limits.paths_per_state == size_t{0}) {
    return std::unexpected(PlanningError::invalid_fragment("search limits must be positive"));
  }
  VYR_TRY_ASSIGN(search, search::Search::make(graph, boundary, config, limits));

  candidates::Boundary initial;
  for (const graph::GraphInput& input : graph.inputs) {
    // Search::make leaves last_use at 0 only for host inputs that no operation reads and no output
    // names, so they need no format. Unread parameters are kept to the end instead.
    if (required(search.lifetimes(), input.value).last_use == 0) continue;
    const auto configured = boundary.find(input.value);
    // A boundary entry that exists but holds no layout is treated the same as a missing entry.
    const std::optional<Layout> layout = configured == boundary.end() ? std::nullopt : configured->second;
    // Any error from initial_format ends planning here, for example a host input that is read but
    // has no configured format.
    VYR_TRY_ASSIGN(format, parameters::initial_format(graph, input, layout, config));
    initial.insert_or_assign(input.value, candidates::BoundaryValue{tensor::layout::TensorType{input.shape, format}, {}});
  }
  candidates::Candidate storage = candidates::Candidate::inputs(graph, initial, config.tiles, 0);
  // The outputs are replaced by every bound value, so the fragment that is validated and estimated
  // exposes every stored input.
  storage.fragment.outputs.clear();
  for (const auto& [value, id] : storage.bindings) storage.fragment.outputs.push_back(id);
  // This is where an input layout that cannot be dealt out over its tiles is caught, before any
  // operation is planned.
  if (!storage.fragment.validate()) return std::unexpected(PlanningError::invalid_fragment("initial storage"));
  budget::Memory memory;
  budget::Memory::Observer observer = memory.observer();
  estimate::mid::CopyCostCache copy_costs;
  // The analysis records the per-tile memory through the observer. The resulting peaks, together
  // with `memory`, seed the first path.
  const auto estimate = estimate::mid::analyze_observed(storage.fragment, {}, observer, copy_costs);
  if (!estimate) return std::unexpected(PlanningError::invalid_fragment("initial storage"));
  search.start(std::move(storage), std::move(memory), estimate->peaks);
  return search;
}

std::expected<mid::MidGraph, PlanningError> plan(const graph::HighGraph& graph, const BoundaryLayouts& boundary,
                                                 const config::PipelineConfig& config, const SearchLimits& limits,
                                                 const search::LoweredCycles* lowered) {
  // The generators price the copies inside every candidate, and the search
  // prices them again inside the connected candidates: one memo serves both.
  // Beyond its limit it stops storing, which changes no answer.
  estimate::mid::SharedCopyCosts copy_costs(size_t{1} << 18);
  // The memo has to exist before prepare's search is given a pointer to it, and it outlives both
  // the search and the catalogue within this call.
  VYR_TRY_ASSIGN(search, prepare(graph, boundary, config, limits));
  search.share_copy_costs(&copy_costs);

  // `lists[i]` holds the candidates for operation i. The same memo prices their copies.
  VYR_TRY_ASSIGN(lists, candidates::catalogue(graph, boundary, config, &copy_costs));
  for (size_t i = 0; i < graph.operations.size(); ++i) {
    // take_states removes boundary i's states after ranking and truncating them. Extending them
    // only records paths at later boundaries.
    std::vector<search::State> states = search.take_states(i);
    // Every state is extended by every candidate of the operation.
    vyr_support::progress::Task progress(
        "vyr_codegen::planner", "planning candidates", states.size() * lists[i].size(),
        {vyr_support::log::field("operation", i), vyr_support::log::field("operations", graph.operations.size())});
    for (search::State& state : states) {
      // The first failed extension aborts the whole plan.
      if (auto r = search::extend(search, i, std::move(state), lists[i]); !r) return std::unexpected(std::move(r.error()));
      // The progress total was states × candidates, so each state advances it by its own candidate
      // count.
      progress.advance(lists[i].size());
    }
    progress.finish();
  }
  // `lowered` may be null, which is passed on to finish unchanged.
  return search::finish(std::move(search), lowered);
}

}  // namespace vyr_codegen::planner
