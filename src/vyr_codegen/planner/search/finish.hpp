// The end of the search: the best few complete paths are assembled into
// whole programs, checked against the memory budget, lowered to tiles and
// costed, and the cheapest lowered program is the plan.
#pragma once

#include <expected>
#include <functional>

#include "vyr_codegen/estimate/program.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/search.hpp"

namespace vyr_codegen::planner::search {

// The cycles of a lowered program, with no scheduled exchange cycles.
using LoweredCycles = std::function<std::expected<estimate::program::ProgramCycles, low::expand::ExpansionError>(
    const low::graph::TileGraph&)>;

// Consumes the search. Each finalist is lowered to tiles and priced by
// `lowered`, or by the program cycle model when it is null; its estimate's
// cycles become the lowered program's. Finalists are lowered in parallel, so
// `lowered` may be called from several threads at once.
std::expected<mid::MidGraph, PlanningError> finish(Search search, const LoweredCycles* lowered);

}  // namespace vyr_codegen::planner::search
