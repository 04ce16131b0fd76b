#include "vyr_support/progress.hpp"

namespace vyr_support::progress {

namespace {

// Often enough that a long compile is never silent for long, rarely enough
// that a log of a fast one stays readable.
constexpr Clock::duration default_interval = std::chrono::seconds(2);

std::atomic<Clock::rep> interval_ticks{default_interval.count()};
std::atomic<Now> clock_now{&Clock::now};

}  // namespace

Clock::duration interval() { return Clock::duration(interval_ticks.load(std::memory_order_relaxed)); }

void set_interval(Clock::duration interval) { interval_ticks.store(interval.count(), std::memory_order_relaxed); }

IntervalScope::IntervalScope(Clock::duration interval) : previous_(progress::interval()) { set_interval(interval); }

IntervalScope::~IntervalScope() { set_interval(previous_); }

ClockScope::ClockScope(Now now) : previous_(clock_now.exchange(now, std::memory_order_relaxed)) {}

ClockScope::~ClockScope() { clock_now.store(previous_, std::memory_order_relaxed); }

namespace {
Clock::time_point now() { return clock_now.load(std::memory_order_relaxed)(); }
}  // namespace

Task::Task(std::string_view target, std::string_view task, uint64_t total, std::vector<log::Field> fields)
    : target_(target), task_(task), total_(total), fields_(std::move(fields)), started_(now()) {}

void Task::advance(uint64_t steps) {
  done_.fetch_add(steps, std::memory_order_relaxed);
  const Clock::time_point now = progress::now();
  const int64_t since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count();
  const int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(interval()).count();
  if (since_start - last_report_.load(std::memory_order_relaxed) < wait) return;
  // While another thread reports, this step shows in a later report.
  std::unique_lock lock(report_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (since_start - last_report_.load(std::memory_order_relaxed) < wait) return;
  // Read again under the lock, so that reported times only grow too.
  report_locked(progress::now());
}

void Task::finish() {
  std::lock_guard lock(report_lock_);
  report_locked(now());
}

void Task::report_locked(Clock::time_point now) {
  const uint64_t done = this->done();
  // Two threads whose steps one report already counted add nothing new.
  if (reported_ == done) return;
  const std::chrono::duration<double> elapsed = now - started_;
  last_report_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                     std::memory_order_relaxed);
  reported_ = done;
  if (!log::enabled(log::Level::Info, target_)) return;
  std::vector<log::Field> fields{log::field("task", task_), log::field("done", done), log::field("total", total_)};
  fields.insert(fields.end(), fields_.begin(), fields_.end());
  fields.push_back(log::field("elapsed_s", elapsed.count()));
  log::emit(log::Level::Info, target_, "progress", std::move(fields));
}

}  // namespace vyr_support::progress
