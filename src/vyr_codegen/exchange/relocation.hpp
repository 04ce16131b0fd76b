// Makes one encoded phase serve every iteration of a structured repeat: sends
// whose source moves with the iterations address it relative to the tile's
// outgoing base, and words that still differ per iteration get patches.
#pragma once

#include <span>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/prepare.hpp"

namespace vyr_codegen::exchange {

// The row word that selects register 15 as the outgoing base.
inline constexpr uint32_t fixed_outgoing_base_word = 0x43F080A7;

// Replaces `outgoing_bases` and `row_patches` and rewrites send words; on an
// error the phase is left partly rewritten and must be dropped.
LoweringResult<void> relocate_repeat_rows(PhysicalExchangePhase& phase, std::span<const PendingTransfer> transfers,
                                          const ShardAddresses& addresses, const RepeatSourceBases& bases);

}  // namespace vyr_codegen::exchange
