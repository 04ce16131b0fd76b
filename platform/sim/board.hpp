// The board's exchange fabric timing, on physical tile ids: how many cycles
// after a send a word reaches a tile's input multiplexer, and through which
// of the two fabric directions. The card computes these itself, from the
// id bits alone, so that a timing fault in the compiler shows as data that
// never arrives instead of agreeing with itself.
#pragma once

#include <cstdint>
#include <optional>

namespace vyr_sim::board {

// Tiles on the board: physical ids 0 to tiles - 1 (23 fabric rows of 64).
inline constexpr uint32_t tiles = 1472;

// The tile's index in the board's logical numbering, which the runtime's
// per-tile words (worker sync context, random seed) count in: logical tile L
// lies at 64 * row + 4 * (L / 92) + 2 * (L mod 2) + c, with c = (L / 46) mod 2
// and the row (L / 2) mod 23, counted from the far end when c is 1. None for
// an id off the board.
std::optional<uint32_t> logical_index(uint32_t physical);

// The fabric row of a tile (bits 6-10 of its id); every row a word crosses
// costs the receiver two cycles between its latch and its memory write.
inline uint32_t row(uint32_t tile) { return (tile >> 6) & 31; }

// Signed cycles from a word's send on `sender` to its presence at the input
// multiplexer of `receiver`.
int32_t time_to_mux(uint32_t sender, uint32_t receiver);

// The direction a word from `sender` takes to reach `receiver`: 1 or 2, to
// be matched by the send's direction mask.
uint32_t direction(uint32_t sender, uint32_t receiver);

}  // namespace vyr_sim::board
