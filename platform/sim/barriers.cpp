#include "sim/barriers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vyr_sim {

BarrierOutcome settle_barrier(std::span<Tile* const> started, bool host_acknowledged) {
  if (started.empty()) return BarrierOutcome::NotFull;
  uint64_t latest = 0;
  Tile* late = nullptr;
  for (Tile* t : started) {
    if (t->wait == Wait::None) return BarrierOutcome::NotFull;
    if (late == nullptr || t->arrival > latest) {
      latest = t->arrival;
      late = t;
    }
  }
  const Wait kind = started.front()->wait;
  const bool mixed = std::any_of(started.begin(), started.end(), [&](Tile* t) { return t->wait != kind; });
  if (mixed) {
    // The tile that arrived last took the wrong barrier, as far as the card
    // can tell.
    Context& c = late->context[0];
    c.state = Halted;
    c.set_exception(SyncMismatch);
    c.pc -= 4;  // on the sync word
    late->wait = Wait::None;
    late->fault = "arrived at an exchange barrier while others wait for the host, or the reverse";
    return BarrierOutcome::Mixed;
  }
  if (kind == Wait::HostBarrier && !host_acknowledged) return BarrierOutcome::AwaitingHost;
  const uint64_t release = latest + barrier_release_cycles;
  for (Tile* t : started) {
    t->cycle = release;
    t->arrival = release;
    ++t->barriers;
    // An arrival that counts for the next barrier too keeps the tile waiting.
    if (t->arrivals > 1) {
      --t->arrivals;
    } else {
      t->arrivals = 0;
      t->wait = Wait::None;
    }
  }
  return BarrierOutcome::Released;
}

}  // namespace vyr_sim
