// Board topology and the timing model of the exchange fabric.
//
// Physical tile id bits: 0-1 the tile in its group of four, 2-5 the column
// (bit 5 splits the board into halves of eight columns), 6-10 the row. Ids
// differing only in bit 1 form a pair served by one two-link send.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vyr_support/error.hpp"

namespace vyr_target::vyr21::fabric {

class TopologyError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { Tile, InvalidMapping };

  static TopologyError tile(uint16_t t) { return TopologyError(Kind::Tile, t); }
  static TopologyError invalid_mapping() { return TopologyError(Kind::InvalidMapping, 0); }

  Kind kind() const { return kind_; }
  // The offending logical tile of a `Tile` error.
  uint16_t tile_index() const { return tile_; }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const TopologyError&) const = default;

 private:
  TopologyError(Kind kind, uint16_t tile) : kind_(kind), tile_(tile) {}
  Kind kind_;
  uint16_t tile_;
};

class Topology {
 public:
  // The list must be nonempty and hold no id twice; ids are not range-checked.
  static std::expected<Topology, TopologyError> make(std::vector<uint16_t> physical);
  // The whole k537 board in logical order (1472 tiles).
  static const Topology& k537();

  const std::vector<uint16_t>& physical() const { return physical_; }
  size_t size() const { return physical_.size(); }

  // The lowest logical tile whose physical id is that of `tile` XOR 2.
  std::expected<uint16_t, TopologyError> paired_logical(uint16_t tile) const;
  // Whether the sender's word reaches the receiver's input strictly before it
  // reaches the receiver's pair partner.
  std::expected<bool, TopologyError> paired_receiver_is_early(uint16_t receiver, uint16_t sender) const;

  bool operator==(const Topology& other) const { return physical_ == other.physical_; }

 private:
  explicit Topology(std::vector<uint16_t> physical);
  std::vector<uint16_t> physical_;
  // (physical id, lowest logical tile holding it), sorted by id: answers
  // paired_logical without a linear search.
  std::vector<std::pair<uint16_t, uint16_t>> by_physical_;
};

// Cycles from the sender's send instruction to the receiver's input
// multiplexer, for physical ids (only bits 0-10 take part).
int32_t time_to_mux(uint16_t sender, uint16_t receiver);
// The times from the sender to the receiver's input multiplexer and to its
// pair partner's (physical id XOR 2), for physical ids.
struct PairTimes {
  int32_t own = 0;
  int32_t partner = 0;

  // When both tiles of the pair are reached.
  int32_t paired() const { return std::max(own, partner); }
  // Whether the receiver is reached strictly before its partner.
  bool early() const { return own < partner; }
};
PairTimes pair_times(uint16_t sender, uint16_t receiver);
// When both tiles of the receiver's pair are reached.
int32_t paired_time_to_mux(uint16_t sender, uint16_t receiver);
// Fabric direction code of a send: 1 or 2.
uint32_t direction(uint16_t sender, uint16_t receiver);

}  // namespace vyr_target::vyr21::fabric
