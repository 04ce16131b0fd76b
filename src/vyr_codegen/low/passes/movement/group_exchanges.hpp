// Exchange grouping: two exchange phases of one source operation separated
// only by local copies become one phase, so the tiles synchronise once. The
// later phase's transfers may move back over the copies, or the earlier
// phase forward, only when they touch no byte the copies touch with either
// side writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/storage/storage.hpp"

namespace vyr_codegen::low::passes::movement {

using vyr_codegen::storage::StorageResult;

// True when the copy steps `between` and the transfers may run in either
// order: no byte is touched by both with one of them writing.
StorageResult<bool> copies_commute(std::span<const graph::BlockValue> shards, std::span<const copy::CopyRun> copies,
                                   std::span<const graph::BlockOperation> between,
                                   std::span<const graph::LogicalExchange> transfers);

namespace group_exchanges {

// Fuses phases in `region` and, separately, in every repeat body; returns
// the number of phases emptied into others (they stay in the list).
StorageResult<uint64_t> group_region(graph::BlockRegion& region, std::vector<graph::ExchangePhase>& phases,
                                     std::span<const copy::CopyRun> copies, std::span<const graph::BlockValue> shards);

// Rewrites every exchange step to the new id of its phase.
void remap(graph::BlockRegion& region, std::span<const std::optional<graph::ExchangePhaseId>> ids);

}  // namespace group_exchanges

}  // namespace vyr_codegen::low::passes::movement
