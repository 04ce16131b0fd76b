// Cast donation: a cast from F16 to F8F143 that is the last use of its
// source writes its one-byte results into storage overlapping the two-byte
// values it reads. The destination becomes a shifted alias starting 32768
// bytes before the source, and the cast runs in chunks whose results never
// overtake the source bytes still to be read.
#pragma once

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::passes::cast {

// Donates every eligible cast's source storage to its destination;
// unsuitable casts are left as they are.
expand::ExpansionResult<void> donate(graph::TileGraph& graph);

}  // namespace vyr_codegen::low::passes::cast
