// Memory placement: every tile-resident shard of a lowered program and every
// support area gets a byte address in its tile's SRAM windows. Tiles are
// placed independently on the data-parallel pool; the result does not depend
// on the thread count.
#pragma once

#include <span>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/place/analysis.hpp"
#include "vyr_codegen/place/arena.hpp"
#include "vyr_codegen/place/error.hpp"
#include "vyr_codegen/place/model.hpp"

namespace vyr_codegen::place {

// `windows`: ascending, non-overlapping; the low window or ranges within
// [0x586E0, 0xE7BB0). `auxiliary[t]`: the support areas of tile t (may be
// shorter than the tile count, or longer: extra tiles are placed too).
PlacementResult<Placement> place_with_auxiliary(const low::LowGraph& graph, std::span<const Range> windows,
                                                std::span<const std::vector<AuxiliaryRequest>> auxiliary);

}  // namespace vyr_codegen::place
