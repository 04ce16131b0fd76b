// Reduction seed selection: a `ReductionSum` with two or more partials
// reads its first partial (the seed) from a buffer that local copies fill.
// When the kernel can read those bytes straight from the copies' source,
// it is re-bound to do so and the copies disappear. In the redirect form
// the seed buffer is the second input's slot, and the exchanges that
// filled the first input are sent into the second input's buffer instead.
#pragma once

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::passes::reduction {

// Rewrites every qualifying reduction in place; a kernel whose copies do
// not follow its seed layout is left as it is.
expand::ExpansionResult<void> run(graph::TileGraph& graph);

}  // namespace vyr_codegen::low::passes::reduction
