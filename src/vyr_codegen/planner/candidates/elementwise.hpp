// The candidates of one high-level `Gelu` or `Add`: the operation on one tile
// layout, with every operand and the result in that layout. An `Add` whose
// sum only feeds the `Gelu` right after it also gets fused candidates that
// cover both operations with one `BiasGelu`.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::candidates::elementwise {

// The pruned candidates of operation `index`, whose mid operation is `kind`
// (`Gelu` or `Add`), over the layouts of each result's candidate set that
// fit the configured tile count and resolve for the result's shape. Only
// FP16 operands of the result's shape are supported.
std::expected<std::vector<Candidate>, PlanningError> generate(const graph::HighGraph& graph, size_t index,
                                                              const TypeMap& types, const BoundaryLayouts& boundary,
                                                              const config::PipelineConfig& config,
                                                              const mid::MidOperationKind& kind,
                                                              const LayoutSets& layouts,
                                                              estimate::mid::SharedCopyCosts* copy_costs = nullptr);

}  // namespace vyr_codegen::planner::candidates::elementwise
