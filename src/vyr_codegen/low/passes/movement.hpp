// Passes that remove data movement: local copies that can become storage
// aliases, exchange phases that can be fused, adjacent copies that can be
// one.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/uses.hpp"

namespace vyr_codegen::low::passes::movement {

using expand::ExpansionResult;
using graph::TileGraph;

// Turns every local copy that only moves a whole destination storage out of
// a source that stays unchanged while the destination lives into an alias
// (shifted by the copy's source offset) and drops its step. `uses` is the
// analysis of the graph as it stands. Fails only when a copied shard's size
// overflows.
ExpansionResult<void> eliminate_copies(TileGraph& graph, const uses::StorageUses& uses);

// Drops the steps of the copies in `removed` from the region and every
// repeat body; the copy records stay until copy merging rebuilds the list.
void drop_copies(graph::BlockRegion& region, const std::set<uint32_t>& removed);

}  // namespace vyr_codegen::low::passes::movement
