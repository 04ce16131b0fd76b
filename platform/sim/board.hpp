// The board's exchange fabric timing, on physical tile ids: how many cycles
// after a send a word reaches a tile's input multiplexer, and through which
// of the two fabric directions. The card computes these itself, from the
// id bits alone, so that a timing fault in the compiler shows as data that
// never arrives instead of agreeing with itself.
#pragma once

#include <cstdint>

namespace vyr_sim::board {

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
