// Progress of long work as log events, so that a compile that runs for
// minutes tells how far it is instead of looking hung. A task counts its
// steps (done of a known total) from any thread; it reports an INFO event
// "progress" with the fields `task`, `done`, `total`, `elapsed_s` and the
// task's own fields whenever at least the reporting interval has passed on
// the steady clock since its last report, and once more when it finishes.
// Reports never change what the work computes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_support/log.hpp"

namespace vyr_support::progress {

using Clock = std::chrono::steady_clock;

// The least time between two reports of one task; a zero interval reports
// every step (what tests use to see every count).
Clock::duration interval();
void set_interval(Clock::duration interval);

// Sets the interval while it lives and puts the previous one back.
class IntervalScope {
 public:
  explicit IntervalScope(Clock::duration interval);
  ~IntervalScope();
  IntervalScope(const IntervalScope&) = delete;
  IntervalScope& operator=(const IntervalScope&) = delete;

 private:
  Clock::duration previous_;
};

// Where tasks read the time: the steady clock, or while a ClockScope lives
// its function (a test's hand-moved clock).
using Now = Clock::time_point (*)();
class ClockScope {
 public:
  explicit ClockScope(Now now);
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  Now previous_;
};

class Task {
 public:
  // Starts counting `total` steps of `task`; the first report comes with
  // the first step taken at least the interval after the start.
  Task(std::string_view target, std::string_view task, uint64_t total, std::vector<log::Field> fields = {});
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Counts `steps` more done steps; safe from many threads at once. The
  // reported counts only grow, whichever threads report them.
  void advance(uint64_t steps = 1);
  // The closing report, whatever the interval, unless the last report
  // already showed the final count; a task that did not finish all its
  // steps (it failed) reports how far it came.
  void finish();

  uint64_t done() const { return done_.load(std::memory_order_relaxed); }

 private:
  // Reports the current count unless the last report showed it already;
  // the caller holds `report_lock_`.
  void report_locked(Clock::time_point now);

  std::string target_;
  std::string task_;
  uint64_t total_;
  std::vector<log::Field> fields_;
  Clock::time_point started_;
  std::atomic<uint64_t> done_{0};
  // Nanoseconds since `started_` of the last report (0 before the first).
  std::atomic<int64_t> last_report_{0};
  std::mutex report_lock_;
  std::optional<uint64_t> reported_;  // the count of the last report; under the lock
};

}  // namespace vyr_support::progress
