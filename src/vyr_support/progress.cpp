#include "vyr_support/progress.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace vyr_support::progress {

namespace {

// Often enough that a long compile is never silent for long, rarely enough
// that a log of a fast one stays readable.
constexpr Clock::duration default_interval = std::chrono::seconds(2);

std::atomic<Clock::rep> interval_ticks{default_interval.count()};
std::atomic<Now> clock_now{&Clock::now};
std::atomic<Tickers> tickers_on_hand_clock{Tickers::idle};

// When (on the progress clock, in ticks) any task or heartbeat last
// reported: a heartbeat stays quiet while tasks show how far they are.
std::atomic<Clock::rep> last_any_report{std::numeric_limits<Clock::rep>::min() / 2};
// Tasks made and not yet finished.
std::atomic<int64_t> counting_tasks{0};

}  // namespace

Clock::duration interval() { return Clock::duration(interval_ticks.load(std::memory_order_relaxed)); }

void set_interval(Clock::duration interval) { interval_ticks.store(interval.count(), std::memory_order_relaxed); }

IntervalScope::IntervalScope(Clock::duration interval) : previous_(progress::interval()) { set_interval(interval); }

IntervalScope::~IntervalScope() { set_interval(previous_); }

ClockScope::ClockScope(Now now, Tickers tickers)
    : previous_(clock_now.exchange(now, std::memory_order_relaxed)),
      previous_tickers_(tickers_on_hand_clock.exchange(tickers, std::memory_order_relaxed)) {}

ClockScope::~ClockScope() {
  clock_now.store(previous_, std::memory_order_relaxed);
  tickers_on_hand_clock.store(previous_tickers_, std::memory_order_relaxed);
}

Clock::time_point now() { return clock_now.load(std::memory_order_relaxed)(); }

Ticker::Ticker(std::function<void()> tick) : tick_(std::move(tick)) {
  if (interval() == Clock::duration::zero()) return;
  if (clock_now.load(std::memory_order_relaxed) != &Clock::now &&
      tickers_on_hand_clock.load(std::memory_order_relaxed) != Tickers::run) {
    return;
  }
  thread_ = std::jthread([this, spans = log::current_spans()](std::stop_token stop) {
    const log::SpanScope inside(spans);
    std::unique_lock lock(lock_);
    while (!stop.stop_requested()) {
      // A quarter of the interval: a report is never late by more than that.
      const Clock::duration every = interval();
      Clock::duration wait = std::chrono::milliseconds(100);  // idle while the interval is zero
      if (every != Clock::duration::zero()) wait = std::max<Clock::duration>(every / 4, std::chrono::milliseconds(1));
      wake_.wait_for(lock, stop, wait, [] { return false; });
      if (stop.stop_requested() || every == Clock::duration::zero()) continue;
      lock.unlock();
      // A report that memory ran out for is left out: the work it reports
      // on meets the same shortage and reports it.
      try {
        tick_();
      } catch (const std::bad_alloc&) {
      }
      lock.lock();
    }
  });
}

Ticker::~Ticker() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Task::Task(std::string_view target, std::string_view task, uint64_t total, std::vector<log::Field> fields)
    : target_(target), task_(task), total_(total), fields_(std::move(fields)), started_(now()) {
  counting_tasks.fetch_add(1, std::memory_order_relaxed);
  ticker_.emplace([this] { heartbeat(); });
}

Task::~Task() {
  ticker_.reset();
  std::lock_guard lock(report_lock_);
  stop_counting_locked();
}

void Task::advance(uint64_t steps) {
  done_.fetch_add(steps, std::memory_order_relaxed);
  const Clock::time_point now = progress::now();
  if (!due(now)) return;
  // While another thread reports, this step shows in a later report.
  std::unique_lock lock(report_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!due(now)) return;
  // Read again under the lock, so that reported times only grow too.
  report_locked(progress::now());
}

void Task::finish() {
  // Its thread stops first: nothing repeats a count after the closing one.
  ticker_.reset();
  std::lock_guard lock(report_lock_);
  stop_counting_locked();
  report_locked(now());
}

void Task::heartbeat() {
  std::lock_guard lock(report_lock_);
  if (finished_) return;
  const Clock::time_point now = progress::now();
  if (due(now)) report_locked(now, true);
}

bool Task::due(Clock::time_point now) const {
  const int64_t since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count();
  const int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(interval()).count();
  return since_start - last_report_.load(std::memory_order_relaxed) >= wait;
}

void Task::stop_counting_locked() {
  if (!finished_) counting_tasks.fetch_sub(1, std::memory_order_relaxed);
  finished_ = true;
}

void Task::report_locked(Clock::time_point now, bool again) {
  const uint64_t done = this->done();
  // Two threads whose steps one report already counted add nothing new.
  if (reported_ == done && !again) return;
  const std::chrono::duration<double> elapsed = now - started_;
  last_report_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                     std::memory_order_relaxed);
  last_any_report.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  reported_ = done;
  if (!log::enabled(log::Level::Info, target_)) return;
  std::vector<log::Field> fields{log::field("task", task_), log::field("done", done), log::field("total", total_)};
  fields.insert(fields.end(), fields_.begin(), fields_.end());
  fields.push_back(log::field("elapsed_s", elapsed.count()));
  log::emit(log::Level::Info, target_, "progress", std::move(fields));
}

Heartbeat::Heartbeat(std::string_view target, std::string_view message, std::vector<log::Field> fields,
                     LiveFields live)
    : target_(target), message_(message), fields_(std::move(fields)), live_(std::move(live)), started_(now()) {
  ticker_.emplace([this] { beat(); });
}

void Heartbeat::beat() {
  std::lock_guard lock(lock_);
  const Clock::time_point now = progress::now();
  const Clock::duration wait = interval();
  if (now - started_ < wait || counting_tasks.load(std::memory_order_relaxed) > 0) return;
  if (now.time_since_epoch().count() - last_any_report.load(std::memory_order_relaxed) < wait.count()) return;
  last_any_report.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (!log::enabled(log::Level::Info, target_)) return;
  std::vector<log::Field> fields = fields_;
  if (live_) {
    std::vector<log::Field> live = live_();
    fields.insert(fields.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  }
  fields.push_back(log::field("elapsed_s", std::chrono::duration<double>(now - started_).count()));
  log::emit(log::Level::Info, target_, message_, std::move(fields));
}

}  // namespace vyr_support::progress
