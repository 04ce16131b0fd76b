#include "sim/board.hpp"

#include <cstdlib>

namespace vyr_sim::board {

namespace {

int32_t column(uint32_t x) { return static_cast<int32_t>((x >> 2) & 15); }
int32_t fabric_row(uint32_t x) { return static_cast<int32_t>((x >> 6) & 31); }
// Bit 3 of the column: which half of the board the tile lies in.
int32_t half(uint32_t x) { return column(x) >> 3; }
// Columns fold around the middle of the board.
int32_t fold(int32_t c) { return c < 8 ? c : c ^ 15; }
int32_t fold4(int32_t c) { return c < 8 ? 4 * c : (4 * c) ^ 60; }

int32_t base(uint32_t r) {
  const int32_t group = static_cast<int32_t>(r & 3);
  if (group <= 1) return half(r) == group ? 1 : 5;
  return half(r) == (group & 1) ? 2 : 4;
}

// The column term that both the timing and the direction depend on.
int32_t column_term(uint32_t s, uint32_t r) {
  return base(r) + 6 * (fold(column(r)) - fold(column(s)) - (static_cast<int32_t>(s & 1) ^ half(s)));
}

}  // namespace

int32_t time_to_mux(uint32_t s, uint32_t r) {
  const int32_t d = column_term(s, r);
  const bool other_half = ((s ^ r) >> 5) & 1;
  const int32_t side = other_half ? 16 - (column(s) & 7) : (column(s) & 7) + 1;
  return 8 * half(s) + fold4(column(s)) - fold4(column(r)) - column(r) + side +
         2 * (fabric_row(s) - fabric_row(r)) + std::abs(d) - 31;
}

uint32_t direction(uint32_t s, uint32_t r) { return column_term(s, r) > 0 ? 1 : 2; }

std::optional<uint32_t> logical_index(uint32_t physical) {
  if (physical >= tiles) return std::nullopt;
  const uint32_t c = physical & 1, pair = (physical >> 1) & 1, group = (physical >> 2) & 15;
  const uint32_t r = c == 0 ? row(physical) : 22 - row(physical);
  return 92 * group + 46 * c + 2 * r + pair;
}

}  // namespace vyr_sim::board
