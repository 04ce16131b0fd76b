// The card's barriers. Every started tile runs the same sequence of
// barriers; a barrier is full when every started tile has arrived at it.
// An exchange barrier is released by the card itself; a host-gated barrier
// also needs the host's acknowledgement.
#pragma once

#include <cstdint>
#include <span>

#include "sim/tile.hpp"

namespace vyr_sim {

enum class BarrierOutcome : uint8_t {
  NotFull,       // some started tile has not arrived
  Released,      // every tile goes on at the release cycle
  AwaitingHost,  // a full host-gated barrier without the host's acknowledgement
  Mixed,         // tiles arrived at different kinds of barrier: the latest is faulted
};

// Cycles from the last arrival at an exchange barrier to its release.
inline constexpr uint64_t barrier_release_cycles = 8;

// Releases the barrier the started tiles wait at, when it is full and, for
// a host-gated barrier, `host_acknowledged`. Every released tile continues
// at the release cycle: the latest arrival plus `barrier_release_cycles`,
// except a tile whose arrival counts for more barriers (an idle tile's host
// phase is one sync for the phase's two barriers): it waits on, arrived.
BarrierOutcome settle_barrier(std::span<Tile* const> started, bool host_acknowledged);

}  // namespace vyr_sim
