// The low pass pipeline: the fixed sequence of rewrites that runs over a
// freshly expanded tile graph before it is frozen and shared.
#pragma once

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::passes {

// Rewrites the graph in place; the first failing pass's error is returned
// and the graph left as that pass left it. `donate_casts` enables cast
// donation.
expand::ExpansionResult<void> run(graph::TileGraph& graph, bool donate_casts);

}  // namespace vyr_codegen::low::passes
