// The unit of exchange scheduling: one payload that one send moves from a
// source tile to one or more destination tiles, with the addresses it reads
// and writes and the memory elements its reads touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/low/graph.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange {

// How a transfer moves its payload: one 32-bit word per link cycle, or 64
// bits per cycle over the sender's two links (keeping a partner tile busy).
enum class ExchangeItemWidth : uint8_t { Ordinary = 0, Paired = 1 };
void debug_fmt(vyr_support::DebugWriter& w, ExchangeItemWidth width);

struct TransferDestination {
  uint16_t tile = 0;
  // Tile byte address at which the payload starts there.
  uint32_t address = 0;

  bool operator==(const TransferDestination&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct PendingTransfer {
  std::vector<TransferDestination> destinations;
  // Never empty: one address, or one per iteration of a structured repeat
  // (entry 0 is the placed address).
  std::vector<uint32_t> source_addresses;
  // Memory elements read at any source address, ascending, no duplicates.
  std::vector<uint32_t> source_elements;
  std::optional<uint16_t> partner;
  low::graph::BlockValueId source_shard;
  uint32_t source_offset = 0;
  uint32_t words = 0;
  uint16_t source_tile = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Ordinary;

  // Recomputes `source_elements` from `source_addresses` and `words`.
  void refresh_source_elements();
  // The endpoint resources the transfer occupies: 2t for a tile's sending
  // side, 2t + 1 for its receiving side; source, partner, destinations.
  std::vector<size_t> pressure_resources() const;
  // Link cycles the payload takes: a paired transfer of an even word count
  // moves two words per cycle.
  uint32_t payload_cycles() const;
  // Whether the source address moves from repeat iteration to iteration.
  bool varying_source() const;
  std::vector<uint16_t> destination_tiles() const;

  bool operator==(const PendingTransfer&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Payload cycles of `words` moved at `width`.
constexpr uint32_t payload_cycles(uint32_t words, ExchangeItemWidth width) {
  const uint32_t w = static_cast<uint32_t>(width);
  return (words & w) == 0 ? words >> w : words;
}

// How often the most repeated (tile, address, words) destination occurs
// across `transfers`; 0 without destinations.
uint64_t maximum_identical_destinations(std::span<const PendingTransfer> transfers);

}  // namespace vyr_codegen::exchange
