// Progress of long work as log events, so that a compile that runs for
// minutes tells how far it is instead of looking hung. A task counts its
// steps (done of a known total) from any thread; it reports an INFO event
// "progress" with the fields `task`, `done`, `total`, `elapsed_s` and the
// task's own fields whenever at least the reporting interval has passed on
// the steady clock since its last report, and once more when it finishes.
// A step can take long on its own (one exchange phase of the whole board),
// so while a task lives a thread of its own repeats the count whenever an
// interval passed without a report. Reports never change what the work
// computes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
// The time on that clock.
Clock::time_point now();
// Whether tickers made while a hand-moved clock is in use start their
// threads: they stay idle unless the test that moves the clock asks for them.
enum class Tickers { idle, run };
class ClockScope {
 public:
  explicit ClockScope(Now now, Tickers tickers = Tickers::idle);
  ~ClockScope();
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  Now previous_;
  Tickers previous_tickers_;
};

// Calls `tick` from a thread of its own, several times an interval, inside
// the log spans of the thread that made it, until it is destroyed. A zero
// interval or a hand-moved clock starts no thread: the one reports every
// step anyway, and nothing but the test moves the other (unless the test
// asks for tickers on it, to see what their threads report as it moves).
class Ticker {
 public:
  explicit Ticker(std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  std::function<void()> tick_;
  std::mutex lock_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it stops before what it uses goes
};

class Task {
 public:
  // Starts counting `total` steps of `task`; the first report comes with
  // the first step taken at least the interval after the start.
  Task(std::string_view target, std::string_view task, uint64_t total, std::vector<log::Field> fields = {});
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Counts `steps` more done steps; safe from many threads at once. The
  // reported counts only grow, whichever threads report them.
  void advance(uint64_t steps = 1);
  // The closing report, whatever the interval, unless the last report
  // already showed the final count; a task that did not finish all its
  // steps (it failed) reports how far it came.
  void finish();
  // Repeats the current count, new steps or not, when at least the interval
  // passed since the last report; what the task's own thread calls.
  void heartbeat();

  uint64_t done() const { return done_.load(std::memory_order_relaxed); }

 private:
  // Whether at least the interval passed since the last report (or the
  // start) at `now`.
  bool due(Clock::time_point now) const;
  // Marks the task finished, once; the caller holds `report_lock_`.
  void stop_counting_locked();
  // Reports the current count unless the last report showed it already
  // (or, `again`, whatever it showed); the caller holds `report_lock_`.
  void report_locked(Clock::time_point now, bool again = false);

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
  bool finished_ = false;              // under the lock
  std::optional<Ticker> ticker_;       // last: it stops before the task goes
};

// While it lives, reports `message` with its fields and `elapsed_s` since
// it began whenever an interval passed without any progress report (of a
// task or of a heartbeat) and no task is counting: a long stage that counts
// nothing is not silent, and one whose tasks report (they repeat their counts
// on their own) adds nothing to their reports. Fields that change while it
// lives come from `live`, called on the heartbeat's own thread at each
// report: it reads only what is safe to read from there.
class Heartbeat {
 public:
  using LiveFields = std::function<std::vector<log::Field>()>;
  Heartbeat(std::string_view target, std::string_view message, std::vector<log::Field> fields = {},
            LiveFields live = {});
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Reports if no task is counting and the interval passed since the last
  // progress report and since this heartbeat began; what its own thread
  // calls.
  void beat();

 private:
  std::string target_;
  std::string message_;
  std::vector<log::Field> fields_;
  LiveFields live_;
  Clock::time_point started_;
  std::mutex lock_;
  std::optional<Ticker> ticker_;  // last: it stops before the heartbeat goes
};

}  // namespace vyr_support::progress
