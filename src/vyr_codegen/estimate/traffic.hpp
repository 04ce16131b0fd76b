// Per-tile exchange traffic: the record that the cost model and the program
// cycle model fill and read, and the traffic of converting a tensor from one
// distribution over the tiles (layout and owner map) to another, computed
// without building the exchange. All of it is pure; counters saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_codegen/tensor/owners.hpp"
#include "vyr_codegen/tensor/view.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::mid {
struct CoordinateMapping;
}  // namespace vyr_codegen::mid

namespace vyr_codegen::estimate::traffic {

// The load of one tile in one direction. The counters only grow, saturating
// at 2^64 - 1.
struct ExchangeEndpointLoad {
  uint64_t payload_bytes = 0;
  uint64_t fragments = 0;  // separately addressed pieces
  uint64_t controls = 0;   // receive-side control steps

  // Adds each amount, saturating.
  void add(uint64_t payload, uint64_t fragment_count, uint64_t control_count);

  bool operator==(const ExchangeEndpointLoad&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Send and receive loads indexed by logical tile. The lists grow on demand
// and independently; a tile beyond a list's length has a zero load.
struct ExchangeEndpointTraffic {
  std::vector<ExchangeEndpointLoad> sends;
  std::vector<ExchangeEndpointLoad> receives;

  // Adds to the tile's receive load, growing the list; all-zero amounts
  // change nothing (the list does not grow).
  void add_receive(uint16_t tile, uint64_t payload_bytes, uint64_t fragments, uint64_t controls);

  // Largest payload of any entry of either list; 0 when both are empty.
  uint64_t maximum_payload_bytes() const;
  // Largest fragment count of any entry of either list; 0 when both are empty.
  uint64_t maximum_fragments() const;
  // Largest per-tile 2 x send fragments + 2 x receive fragments + receive
  // controls (saturating); 0 when both lists are empty.
  uint64_t maximum_control_cycles() const;

  bool operator==(const ExchangeEndpointTraffic&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The traffic of one layout conversion.
struct ConversionTraffic {
  ExchangeEndpointTraffic traffic;
  // Largest bytes one destination tile produces locally (copied from a
  // replica it holds, or filled where no source covers it).
  uint64_t local_bytes = 0;
  // Largest number of such local pieces on one destination tile (taken
  // separately from local_bytes).
  uint64_t local_copies = 0;
  // Largest single send or receive payload when qualifying pieces use the
  // board's paired two-link sends; at most the largest payload of `traffic`.
  uint64_t paired_payload_bytes = 0;
  // Some transferred piece is not a whole number of 4-byte words.
  bool unaligned = false;

  bool operator==(const ConversionTraffic&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One side of a conversion: a tensor type and the owner map that places its
// logical tiles, as a mid-level value carries them. Borrows both.
struct Distribution {
  const tensor::layout::TensorType& type;
  const tensor::owners::OwnerMap& owners;
};

// The traffic of converting `source` into `destination` on a program of
// `tiles` device tiles. Destination coordinates plus `offsets` (missing
// trailing offsets are 0) are source coordinates. Absent when this model does
// not apply: a factor view, ranks that differ, a layout that does not
// resolve, an owner without a device tile, an offset overflowing 32 bits.
std::optional<ConversionTraffic> conversion_traffic(const Distribution& source, const Distribution& destination,
                                                    std::span<const uint32_t> offsets,
                                                    const std::optional<tensor::view::AxisFactorView>& view,
                                                    uint16_t tiles);

// The same with the mapping of a mid-level copy: its offsets and its factor
// view.
std::optional<ConversionTraffic> conversion_traffic(const Distribution& source, const Distribution& destination,
                                                    const vyr_codegen::mid::CoordinateMapping& mapping, uint16_t tiles);

}  // namespace vyr_codegen::estimate::traffic
