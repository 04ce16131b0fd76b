// The planning run: from a HighGraph and its boundary layouts to one
// MidGraph with a layout and tile ownership for every value and an
// implementation for every operation.
#pragma once

#include <expected>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/search/finish.hpp"

namespace vyr_codegen::planner {

// The search before its first operation: limits checked, lifetimes built,
// the graph inputs stored in their initial formats as the one path at
// boundary 0.
std::expected<search::Search, PlanningError> prepare(const graph::HighGraph& graph, const BoundaryLayouts& boundary,
                                                     const config::PipelineConfig& config,
                                                     const SearchLimits& limits);

// `boundary` is what `boundary_layouts` returns for the same graph and
// configuration. Finalists are lowered to tiles and priced by `lowered`,
// or by the program cycle model when it is null.
std::expected<mid::MidGraph, PlanningError> plan(const graph::HighGraph& graph, const BoundaryLayouts& boundary,
                                                 const config::PipelineConfig& config, const SearchLimits& limits,
                                                 const search::LoweredCycles* lowered = nullptr);

}  // namespace vyr_codegen::planner
