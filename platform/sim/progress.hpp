// How far a card run is, for a user watching a long run: while the started
// tiles run (and between the host's phases) the card logs "simulated device
// running" under the compile's heartbeat rule, at most every interval (2 s)
// and only when no other progress was reported meanwhile, with the host
// phases taken, the tiles completed and the slowest tile's simulated cycle.
// The thread that runs the tiles publishes those counts; the heartbeat's own
// thread only reads what was published, so reports never touch a tile and
// never change what the card computes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/tile.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_sim {

class RunProgress {
 public:
  // The run of `tiles` started tiles begins.
  explicit RunProgress(size_t tiles);
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // The host released one more host-gated phase.
  void host_phase() { host_phases_.fetch_add(1, std::memory_order_relaxed); }
  // Publishes the tiles' completions and the slowest tile's cycle; only the
  // thread that runs them calls this, while none of them runs.
  void observe(std::span<Tile* const> started);
  // What a report shows now.
  std::vector<vyr_support::log::Field> fields() const;
  // Reports if the heartbeat rule allows it; what the heartbeat's thread calls.
  void beat() { heartbeat_.beat(); }

 private:
  size_t tiles_;
  std::atomic<uint64_t> host_phases_{0};
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> slowest_cycle_{0};
  vyr_support::progress::Heartbeat heartbeat_;  // last: it stops before the counts go
};

// While it lives, pulses on this thread publish `progress` of `started`,
// at most every `every` on the progress clock: a long exchange phase runs
// inside one call of the fabric, and its reports should still move.
class PulseScope {
 public:
  static constexpr auto every = std::chrono::milliseconds(100);
  PulseScope(RunProgress* progress, std::span<Tile* const> started);
  ~PulseScope();
  PulseScope(const PulseScope&) = delete;
  PulseScope& operator=(const PulseScope&) = delete;

  // Publishes if `every` passed since this scope last did (or began).
  void look();

 private:
  RunProgress* progress_;
  std::span<Tile* const> started_;
  vyr_support::progress::Clock::time_point published_;
  PulseScope* previous_;  // the scope this one hides while it lives
};

namespace pulses {
// Pulses between two looks at the clock.
inline constexpr uint32_t per_look = 4096;
inline thread_local uint32_t count = 0;
void look();
}  // namespace pulses

// What a long loop of the card calls once per step, from its serial part on
// the thread that runs the tiles: cheap, it looks at the clock only every
// few thousand calls, and does nothing outside a PulseScope.
inline void pulse() {
  if (++pulses::count == pulses::per_look) pulses::look();
}

}  // namespace vyr_sim
