// The implementations the boundary search may choose from, per high-level
// operation: the candidate layouts of every value (configured layouts,
// initial formats of graph inputs, default and GEMM output layouts, closed
// over element-wise operations), handed to the operation's generator.
#pragma once

#include <expected>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::candidates {

// One non-empty, pruned candidate list per top-level operation, in operation
// order, or the first error. `copy_costs`, when given, serves the copy costs
// of every generator's pruning.
std::expected<std::vector<std::vector<Candidate>>, PlanningError> catalogue(
    const graph::HighGraph& graph, const BoundaryLayouts& boundary, const config::PipelineConfig& config,
    estimate::mid::SharedCopyCosts* copy_costs = nullptr);

}  // namespace vyr_codegen::planner::candidates
