/*
 * Maps logical tiles to physical ids and computes the fabric timing model. Topology keeps the
 * logical-to-physical list and a copy sorted by physical id, so paired_logical finds a pair
 * partner by binary search. make validates a caller's list, while k537 builds the board once from
 * logical_to_physical. The free functions take physical ids only: column_term feeds both
 * time_to_mux and direction, and pair_times runs time_to_mux for a receiver and for its partner,
 * which paired_time_to_mux and paired_receiver_is_early then reduce.
 */
#include "vyr_target/vyr21/fabric.hpp"

#include <algorithm>
#include <cstdlib>

#include "vyr_target/k537.hpp"

namespace vyr_target::vyr21::fabric {
namespace {

int32_t col(uint16_t x) { return (x >> 2) & 15; }
int32_t row(uint16_t x) { return (x >> 6) & 31; }
int32_t half(uint16_t x) { return col(x) >> 3; }
// For columns 8..15, c ^ 15 equals 15 - c, so the columns mirror about the middle: fold(8) is 7
// and fold(15) is 0.
int32_t fold(int32_t c) { return c < 8 ? c : c ^ 15; }
// Equals 4 * fold(c); for c = 8, 32 ^ 60 is 28.
int32_t fold4(int32_t c) { return c < 8 ? 4 * c : (4 * c) ^ 60; }

// Picks 1, 5, 2 or 4 from the receiver's two low bits and its half; for example, r = 0 gives 1 and
// r = 32 gives 5.
int32_t base(uint16_t r) {
  int32_t low = r & 3;
  if (low <= 1) return half(r) == low ? 1 : 5;
  return half(r) == (r & 1) ? 2 : 4;
}

// The column term of the timing formula; its sign also gives the direction.
int32_t column_term(uint16_t s, uint16_t r) {
  // Example with sender 0 and receiver 32: base 5 plus 6 * (7 - 0 - 0) gives 47.
  return base(r) + 6 * (fold(col(r)) - fold(col(s)) - ((s & 1) ^ half(s)));
}

}  // namespace

std::string TopologyError::message() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("logical tile {} is out of range", tile_);
    case Kind::InvalidMapping: return "tile mapping must be nonempty and injective";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

void TopologyError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::Tile: w.tuple("Tile").field(tile_).finish(); break;
    case Kind::InvalidMapping: w.write("InvalidMapping"); break;
  }
}

Topology::Topology(std::vector<uint16_t> physical) : physical_(std::move(physical)) {
  // Each id is paired with its logical index, which make's size cap keeps within uint16_t.
  by_physical_.reserve(physical_.size());
  for (size_t i = 0; i < physical_.size(); ++i) {
    by_physical_.emplace_back(physical_[i], static_cast<uint16_t>(i));
  }
  // Stable: among repeated ids (never after make) the lowest logical tile comes first.
  std::stable_sort(by_physical_.begin(), by_physical_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::expected<Topology, TopologyError> Topology::make(std::vector<uint16_t> physical) {
  // More than 0x10000 entries cannot all be distinct uint16_t ids.
  if (physical.empty() || physical.size() > 0x10000) return std::unexpected(TopologyError::invalid_mapping());
  // Duplicates are found in a sorted copy, so the caller's list keeps its logical order.
  std::vector<uint16_t> sorted = physical;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return std::unexpected(TopologyError::invalid_mapping());
  }
  return Topology(std::move(physical));
}

const Topology& Topology::k537() {
  // Built on the first call and shared after that; it goes straight to the constructor and skips
  // make's checks.
  static const Topology board = [] {
    std::vector<uint16_t> physical(k537::tile_count);
    for (uint16_t l = 0; l < k537::tile_count; ++l) physical[l] = k537::logical_to_physical(l);
    return Topology(std::move(physical));
  }();
  return board;
}

std::expected<uint16_t, TopologyError> Topology::paired_logical(uint16_t tile) const {
  if (tile >= physical_.size()) return std::unexpected(TopologyError::tile(tile));
  // Flipping bit 1 gives the physical id of the pair partner.
  uint16_t partner = physical_[tile] ^ 2;
  auto it = std::lower_bound(by_physical_.begin(), by_physical_.end(), partner,
                             [](const auto& entry, uint16_t id) { return entry.first < id; });
  // A missing partner id gives the same Tile error as an out-of-range tile, so a one-tile topology
  // fails for tile 0.
  if (it == by_physical_.end() || it->first != partner) return std::unexpected(TopologyError::tile(tile));
  return it->second;
}

std::expected<bool, TopologyError> Topology::paired_receiver_is_early(uint16_t receiver, uint16_t sender) const {
  if (receiver >= physical_.size()) return std::unexpected(TopologyError::tile(receiver));
  if (sender >= physical_.size()) return std::unexpected(TopologyError::tile(sender));
  // Both tiles are turned into physical ids before timing. The receiver is checked first, so when
  // both are out of range the error names the receiver.
  return pair_times(physical_[sender], physical_[receiver]).early();
}

int32_t time_to_mux(uint16_t s, uint16_t r) {
  int32_t d = column_term(s, r);
  // The sender's place within its half, counted up from 1 when both tiles share a half and down
  // from 16 when the send crosses halves.
  int32_t side = ((s ^ r) & 0x20) ? 16 - (col(s) & 7) : (col(s) & 7) + 1;
  // Example with sender 0 and receiver 0: d is 1 and side is 1, so 0 + 0 - 0 - 0 + 1 + 0 + 1 - 31
  // gives -29.
  return 8 * half(s) + fold4(col(s)) - fold4(col(r)) - col(r) + side + 2 * (row(s) - row(r)) + std::abs(d) - 31;
}

PairTimes pair_times(uint16_t sender, uint16_t receiver) {
  // The partner time uses receiver ^ 2, the other tile of the pair.
  return PairTimes{time_to_mux(sender, receiver), time_to_mux(sender, static_cast<uint16_t>(receiver ^ 2))};
}

int32_t paired_time_to_mux(uint16_t sender, uint16_t receiver) { return pair_times(sender, receiver).paired(); }

// A column term of exactly zero counts as direction 2.
uint32_t direction(uint16_t sender, uint16_t receiver) { return column_term(sender, receiver) > 0 ? 1 : 2; }

}  // namespace vyr_target::vyr21::fabric
