/*
 * Publishes a card run's counts for the heartbeat's thread and lets long loops publish them as
 * they run. observe sums the completions and takes the highest cycle over the started tiles,
 * storing each in a relaxed atomic that fields reads for a report. PulseScopes form a per-thread
 * stack through a thread-local pointer, so pulses::look reaches only the innermost scope.
 */
#include "sim/progress.hpp"

#include <algorithm>

namespace vyr_sim {

namespace log = vyr_support::log;
namespace progress = vyr_support::progress;

RunProgress::RunProgress(size_t tiles)
    : tiles_(tiles), heartbeat_("vyr_sim", "simulated device running", {}, [this] { return fields(); }) {}

void RunProgress::observe(std::span<Tile* const> started) {
  uint64_t completed = 0;
  uint64_t slowest = 0;
  for (const Tile* t : started) {
    completed += t->completed;
    slowest = std::max(slowest, t->cycle);
  }
  completed_.store(completed, std::memory_order_relaxed);
  slowest_cycle_.store(slowest, std::memory_order_relaxed);
}

std::vector<log::Field> RunProgress::fields() const {
  return {log::field("host_phases", host_phases_.load(std::memory_order_relaxed)),
          log::field("completed", completed_.load(std::memory_order_relaxed)), log::field("tiles", tiles_),
          log::field("slowest_cycle", slowest_cycle_.load(std::memory_order_relaxed))};
}

namespace {
thread_local PulseScope* active = nullptr;  // the innermost scope of this thread
}  // namespace

PulseScope::PulseScope(RunProgress* progress, std::span<Tile* const> started)
    : progress_(progress), started_(started), published_(progress::now()), previous_(active) {
  active = this;
}

PulseScope::~PulseScope() { active = previous_; }

void PulseScope::look() {
  if (progress_ == nullptr) return;
  const progress::Clock::time_point now = progress::now();
  // published_ starts when the scope is built, so the first publish waits a full interval from
  // then.
  if (now - published_ < every) return;
  published_ = now;
  progress_->observe(started_);
}

void pulses::look() {
  // The reset means the next look comes only after another per_look pulses.
  count = 0;
  if (active != nullptr) active->look();
}

}  // namespace vyr_sim
