// Phase preparation: turns the logical exchanges of one exchange phase into
// the flat list of pending transfers the schedulers order. Every view is
// resolved to placed tile addresses and byte traversals; the bytes are cut
// into pieces contiguous in the source and every destination, at most 4148
// words each; pieces that continue each other across logical exchanges are
// joined again. A source read inside a structured repeat gets one address
// per iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/storage.hpp"

namespace vyr_codegen::exchange {

using low::graph::BlockValueId;
// The placed address of every shard.
using ShardAddresses = low::storage::ShardAddresses;
// Per shard that is, or aliases, the body argument of an iterated repeat
// input: its byte address in every iteration.
using RepeatSourceBases = std::map<BlockValueId, std::vector<uint32_t>>;
// In iteration k a tile's outgoing base is entry k of the shard's repeat
// source bases plus the offset.
using OutgoingBase = std::optional<std::pair<BlockValueId, uint32_t>>;

// Bytes one transfer moves at most (4148 words).
inline constexpr uint32_t max_transfer_bytes = 4 * 4148;

LoweringResult<RepeatSourceBases> repeat_source_bases(const low::LowGraph& graph, const ShardAddresses& addresses);

// The phase's transfers in the order of its logical exchanges and, within
// one, of its source bytes. The logical exchanges are prepared in parallel.
LoweringResult<std::vector<PendingTransfer>> prepare_phase(const low::LowGraph& graph, const ShardAddresses& addresses,
                                                           const low::graph::ExchangePhase& phase,
                                                           const RepeatSourceBases& bases);

// Per tile, the outgoing base that serves most of the weighted sends whose
// source moves with the repeat iterations.
std::vector<OutgoingBase> repeat_outgoing_bases(std::span<const PendingTransfer> transfers,
                                                std::span<const size_t> weights, const ShardAddresses& addresses,
                                                uint16_t tile_count);

}  // namespace vyr_codegen::exchange
