// The implementation candidates of one graph GEMM: for every (left, right,
// output) layout triple of the candidate layout sets, the tilings on the
// solver's frontier, each as a pruned mid-level fragment. Triples are
// evaluated in the data-parallel pool and collected in triple order.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::gemm {

// The candidates of the Gemm operation at `position`, in triple order; the
// first failing triple's error (in triple order) ends the call. `copy_costs`,
// when given, is shared by the pruning of every triple.
std::expected<std::vector<candidates::Candidate>, PlanningError> generate(
    const graph::HighGraph& graph, size_t position, const candidates::TypeMap& types,
    const config::PipelineConfig& config, bool transpose_left, bool transpose_right,
    const candidates::LayoutSets& layouts, estimate::mid::SharedCopyCosts* copy_costs = nullptr);

}  // namespace vyr_codegen::planner::gemm
