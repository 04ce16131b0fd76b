// Copy merging: a contiguous local copy that continues the pending copy of
// its tile (same shards, adjacent ranges on both sides, no kernel of that
// tile in between) is folded into it. The copy list is rebuilt from the
// steps, so records no step uses any more disappear.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/storage/storage.hpp"

namespace vyr_codegen::low::passes::movement {

// Binds a folded copy operation against the shards; it also sees the
// pending copy the operation extends.
using CopyBinder = std::function<vyr_codegen::storage::StorageResult<copy::CopyRun>(
    const copy::CopyRun& pending, const copy::CopyOperation<graph::BlockValueId>& folded,
    std::span<const graph::BlockValue> shards)>;

// Rebuilds `region`'s copy steps into `fresh` (numbered in region order, a
// repeat body's copies where the repeat stands); returns the number of
// copies folded into others.
vyr_codegen::storage::StorageResult<uint64_t> merge_copies(graph::BlockRegion& region,
                                                           std::span<const copy::CopyRun> old,
                                                           std::vector<copy::CopyRun>& fresh,
                                                           std::span<const uint32_t> roots,
                                                           std::span<const graph::BlockValue> shards,
                                                           const CopyBinder& bind);

}  // namespace vyr_codegen::low::passes::movement
