// The exchange fabric: the rows of every tile that reached one run together,
// in one loop ordered by cycle, and data moves between tiles only as their
// rows send it and latch it.
//
// Before the loop each row is read ahead from its first fabric word to its
// return: rows are straight-line code whose timing does not depend on data,
// so every incoming control (stream select, receive pointer, paired route)
// and base write is known with the cycle it takes effect at. The loop then
// executes the rows word by word and moves every unit: a send starting at
// cycle x reads unit k from memory at x + k; the unit is present at a
// receiver's input at x + k + time_to_mux and latched one cycle later when
// the receiver's select names the sender at that cycle; the receiver writes
// it to its receive pointer 2 * row + 52 cycles after the latch. At equal
// cycles writes come first, then row words, then sends' reads.
#pragma once

#include <cstdint>
#include <span>

#include "sim/gateway.hpp"
#include "sim/tile.hpp"

namespace vyr_sim {

// Runs the rows of `tiles`, each waiting at its row's first fabric word,
// until each has returned from its row, waits at a barrier, stopped or
// halted. Each tile executes at most `cap` words.
void run_exchange(std::span<Tile* const> tiles, uint64_t cap, const HostSpace& host = {});

}  // namespace vyr_sim
