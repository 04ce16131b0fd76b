// Relaying multicasts through idle tiles. When several source tiles must
// send one tensor region to several destination tiles, the region is first
// gathered panel by panel onto tiles that take no other part in the
// transfer, and each of those tiles then multicasts its panel to every
// destination. Both legs travel in one exchange phase, inbound pieces ahead
// of the outbound multicasts: the exchange scheduler orders transfers that
// touch the same bytes of a tile by their position in the phase, so a relay
// tile sends its panel only after every piece of it has arrived.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/low/expand.hpp"

namespace vyr_codegen::low::expand::copy::relay {

using graph::LogicalExchange;
using tensor::layout::ShardExtent;

// The exchanges with every qualifying multicast group replaced by inbound
// pieces onto relay panels and one multicast per panel: the exchanges left
// direct in their order, then the inbound pieces, then the outbound
// multicasts. Relay panels are pushed to the builder's shards.
ExpansionResult<std::vector<LogicalExchange>> gather(std::vector<LogicalExchange> exchanges,
                                                     TileGraphBuilder& builder);

// The panels of a view of `axes` axes: every leading axis (all but the last
// two) cut into single elements and the last axis into steps of `width`; the
// second-to-last axis stays whole. In row-major order of the cut axes.
std::vector<std::vector<ShardExtent>> panel_views(std::span<const ShardExtent> extents, size_t axes,
                                                  uint32_t width);

}  // namespace vyr_codegen::low::expand::copy::relay
