#include "vyr_support/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "vyr_support/testing/fake_clock.hpp"

namespace {

namespace log = vyr_support::log;
namespace progress = vyr_support::progress;
using namespace std::chrono_literals;

using vyr_support::testing::fake_now;
using vyr_support::testing::move_clock;
using vyr_support::testing::move_clock_past_reports;

struct Report {
  uint64_t done;
  uint64_t total;
  double elapsed;
};

std::vector<Report> reports(const log::Capture& capture) {
  std::vector<Report> out;
  for (const log::Event& e : capture.find("progress")) {
    out.push_back({std::stoull(*e.field_text("done")), std::stoull(*e.field_text("total")),
                   std::stod(*e.field_text("elapsed_s"))});
  }
  return out;
}

TEST(Progress, ReportsCarryTaskCountsOwnFieldsAndElapsedTime) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(1s);
  log::Capture capture(log::Level::Info);
  progress::Task task("vyr_codegen::exchange", "exchange phases", 3, {log::field("lowering", "final")});
  move_clock(1500ms);
  task.advance(2);
  const auto events = capture.find("progress");
  ASSERT_EQ(events.size(), 1u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.level, log::Level::Info);
  EXPECT_EQ(e.target, "vyr_codegen::exchange");
  EXPECT_EQ(e.field_text("task"), "exchange phases");
  EXPECT_EQ(e.field_text("done"), "2");
  EXPECT_EQ(e.field_text("total"), "3");
  EXPECT_EQ(e.field_text("lowering"), "final");
  EXPECT_DOUBLE_EQ(std::stod(*e.field_text("elapsed_s")), 1.5);
}

// Steps land just before, exactly at and after the interval since the
// start, then since the last report.
TEST(Progress, ReportsOnceTheIntervalHasPassedSinceTheLastReport) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(1s);
  log::Capture capture(log::Level::Info);
  progress::Task task("t", "steps", 10);
  struct Step {
    std::chrono::milliseconds wait;
    bool reports;
  };
  const Step steps[] = {
      {999ms, false},  // 0.999 s since the start
      {1ms, true},     // exactly 1 s: reports
      {0ms, false},    // no time since that report
      {999ms, false},  // 0.999 s since it
      {1ms, true},     // 1 s since it: reports
      {2500ms, true},  // long after: reports
      {100ms, false},
  };
  uint64_t done = 0;
  size_t expected_reports = 0;
  for (const Step& s : steps) {
    move_clock(s.wait);
    task.advance();
    ++done;
    if (s.reports) ++expected_reports;
    const std::vector<Report> seen = reports(capture);
    ASSERT_EQ(seen.size(), expected_reports) << "after step " << done;
    if (s.reports) {
      EXPECT_EQ(seen.back().done, done);
    }
  }
  const std::vector<Report> seen = reports(capture);
  EXPECT_DOUBLE_EQ(seen[0].elapsed, 1.0);
  EXPECT_DOUBLE_EQ(seen[1].elapsed, 2.0);
  EXPECT_DOUBLE_EQ(seen[2].elapsed, 4.5);
}

TEST(Progress, FinishAlwaysReportsTheLastCountOnce) {
  const progress::ClockScope clock(fake_now);
  struct Case {
    const char* name;
    progress::Clock::duration interval;
    uint64_t steps;
    size_t reports;  // in all, the closing one included
  };
  const Case cases[] = {
      {"a long interval reports only at the end", 1h, 4, 1},
      {"a zero interval reports each step and nothing more at the end", 0s, 4, 4},
      {"a failed task reports how far it came", 1h, 2, 1},
      {"a task of no steps still closes", 1h, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const progress::IntervalScope every(c.interval);
    log::Capture capture(log::Level::Info);
    progress::Task task("t", "steps", 4);
    for (uint64_t i = 0; i < c.steps; ++i) task.advance();
    task.finish();
    const std::vector<Report> seen = reports(capture);
    ASSERT_EQ(seen.size(), c.reports);
    EXPECT_EQ(seen.back().done, c.steps);
    EXPECT_EQ(seen.back().total, 4u);
  }
}

TEST(Progress, ManyThreadsReportGrowingCountsEndingAtTheTotal) {
  const progress::IntervalScope every(0s);
  log::set_filter("warn");  // captured, not printed
  log::Capture capture(log::Level::Info);
  constexpr uint64_t threads = 8, per_thread = 500;
  progress::Task task("t", "steps", threads * per_thread);
  std::vector<std::thread> workers;
  for (uint64_t w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (uint64_t i = 0; i < per_thread; ++i) task.advance();
    });
  }
  for (std::thread& w : workers) w.join();
  task.finish();
  const std::vector<Report> seen = reports(capture);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].done, seen[i].done) << "report " << i;
  EXPECT_EQ(seen.back().done, threads * per_thread);
  log::set_filter("info");
}

// A step that takes long still shows: the count is repeated once the
// interval passed since the last report, a step's report defers it, and
// nothing repeats after the closing report.
TEST(Progress, HeartbeatRepeatsTheCountOnceTheIntervalPassedWithoutAReport) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(1s);
  log::Capture capture(log::Level::Info);
  progress::Task task("t", "steps", 4);
  struct Beat {
    const char* what;
    std::chrono::milliseconds wait;
    uint64_t steps;  // taken before the heartbeat
    bool reports;
    uint64_t done;
  };
  const Beat beats[] = {
      {"0.999 s after the start", 999ms, 0, false, 0},
      {"1 s after the start, no step yet", 1ms, 0, true, 0},
      {"at once again", 0ms, 0, false, 0},
      {"0.999 s after that report", 999ms, 0, false, 0},
      {"1 s after it", 1ms, 0, true, 0},
      {"a step reports, then no heartbeat at once", 1s, 1, false, 1},
      {"0.999 s after the step's report", 999ms, 0, false, 1},
      {"1 s after it, the same count again", 1ms, 0, true, 1},
  };
  size_t expected = 0;
  for (const Beat& b : beats) {
    SCOPED_TRACE(b.what);
    move_clock(b.wait);
    for (uint64_t i = 0; i < b.steps; ++i) task.advance();
    if (b.steps > 0) ++expected;  // the step's own report
    task.heartbeat();
    if (b.reports) ++expected;
    const std::vector<Report> seen = reports(capture);
    ASSERT_EQ(seen.size(), expected);
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().done, b.done);
    }
  }
  const std::vector<Report> seen = reports(capture);
  EXPECT_DOUBLE_EQ(seen[0].elapsed, 1.0);
  EXPECT_DOUBLE_EQ(seen[1].elapsed, 2.0);
  EXPECT_DOUBLE_EQ(seen.back().elapsed, 4.0);
  task.finish();
  move_clock(10s);
  task.heartbeat();
  EXPECT_EQ(reports(capture).size(), expected) << "the last report showed the final count; none after the finish";
}

// A stage heartbeat speaks only when no task is counting and nothing was
// reported for an interval.
TEST(Progress, StageHeartbeatIsQuietWhileTasksCountOrReport) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(1s);
  // Past any report made by an earlier test, on the steady clock or on this one.
  move_clock_past_reports(1h);
  log::Capture capture(log::Level::Info);
  progress::Heartbeat running("vyr_codegen", "compile stage running", {log::field("stage", "plan")});
  std::optional<progress::Task> task;
  enum class Do { nothing, start_task, finish_task, drop_task };
  struct Beat {
    const char* what;
    std::chrono::milliseconds wait;
    Do first;
    bool speaks;
  };
  const Beat beats[] = {
      {"0.999 s after it began", 999ms, Do::nothing, false},
      {"1 s after it began, nothing reported", 1ms, Do::nothing, true},
      {"at once again", 0ms, Do::nothing, false},
      {"a task starts counting", 0ms, Do::start_task, false},
      {"5 s into the task, which said nothing", 5s, Do::nothing, false},
      {"the task closes with a report", 1s, Do::finish_task, false},
      {"0.999 s after the task's report", 999ms, Do::nothing, false},
      {"1 s after it", 1ms, Do::nothing, true},
      {"a task that failed before its finish", 0ms, Do::start_task, false},
      {"2 s into it", 2s, Do::nothing, false},
      {"it is gone without a report", 0ms, Do::drop_task, true},
  };
  size_t expected = 0;
  for (const Beat& b : beats) {
    SCOPED_TRACE(b.what);
    move_clock(b.wait);
    switch (b.first) {
      case Do::nothing:
        break;
      case Do::start_task:
        task.emplace("t", "steps", 4);
        break;
      case Do::finish_task:
        task->advance();
        task->finish();
        task.reset();
        break;
      case Do::drop_task:
        task.reset();
        break;
    }
    running.beat();
    if (b.speaks) ++expected;
    ASSERT_EQ(capture.find("compile stage running").size(), expected);
  }
  const auto said = capture.find("compile stage running");
  EXPECT_EQ(said[0].target, "vyr_codegen");
  EXPECT_EQ(said[0].field_text("stage"), "plan");
  EXPECT_DOUBLE_EQ(std::stod(*said[0].field_text("elapsed_s")), 1.0);
  EXPECT_DOUBLE_EQ(std::stod(*said[1].field_text("elapsed_s")), 8.0);
  EXPECT_DOUBLE_EQ(std::stod(*said[2].field_text("elapsed_s")), 10.0);
}

// Live fields are read at each report, after the fixed ones, and only then.
TEST(Progress, HeartbeatReadsItsLiveFieldsAtEachReport) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(1s);
  // Past any report made by an earlier test, on the steady clock or on this one.
  move_clock_past_reports(1h);
  log::Capture capture(log::Level::Info);
  int reads = 0;
  progress::Heartbeat running("vyr_sim", "running", {log::field("fixed", 1)},
                              [&] { return std::vector<log::Field>{log::field("reads", ++reads)}; });
  for (auto wait : {999ms, 1ms, 500ms, 500ms}) {
    move_clock(wait);
    running.beat();
  }
  EXPECT_EQ(reads, 2) << "read only when it reports";
  const auto said = capture.find("running");
  ASSERT_EQ(said.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(said[i].fields.size(), 3u);
    EXPECT_EQ(said[i].fields[0].name, "fixed");
    EXPECT_EQ(said[i].fields[1].name, "reads");
    EXPECT_EQ(said[i].field_text("reads"), std::to_string(i + 1));
    EXPECT_EQ(said[i].fields[2].name, "elapsed_s");
  }
}

// The threads behind both: they report on their own as the clock passes
// each interval, inside the spans of whoever made them, and stop with the
// task's finish or the heartbeat's end. The test moves the clock and waits
// for each report, however late the threads run.
TEST(Progress, HeartbeatThreadsReportInsideTheCallersSpansUntilTheyStop) {
  const progress::IntervalScope every(20ms);  // the threads look every 5 ms
  const progress::ClockScope clock(fake_now, progress::Tickers::run);
  // Past any report made by an earlier test, on the steady clock or on this one.
  move_clock_past_reports(1h);
  log::set_filter("warn");  // captured, not printed
  log::Capture capture(log::Level::Info);
  // How many times `message` was said once it was said `count` times, or
  // when a thread that never says it has had a long while.
  const auto wait_for = [&](std::string_view message, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (capture.find(message).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return capture.find(message).size();
  };
  // The time on the clock is the one each report gives: it stands still
  // until the report it waits for came.
  const auto elapsed = [](const log::Event& e) { return std::stod(*e.field_text("elapsed_s")); };
  std::optional<progress::Task> task;
  {
    const log::Span stage(log::Level::Info, "vyr_codegen", "lower_exchanges");
    task.emplace("t", "steps", 3);
  }
  task->advance();  // before an interval passed: no report of its own
  for (size_t intervals = 1; intervals <= 2; ++intervals) {
    move_clock(20ms);
    ASSERT_EQ(wait_for("progress", intervals), intervals);
  }
  task->finish();  // its last report showed the count: nothing to close
  const auto reported = capture.find("progress");
  ASSERT_EQ(reported.size(), 2u);
  for (size_t i = 0; i < reported.size(); ++i) {
    const log::Event& e = reported[i];
    EXPECT_EQ(e.field_text("done"), "1");
    EXPECT_DOUBLE_EQ(elapsed(e), 0.02 * static_cast<double>(i + 1));
    ASSERT_EQ(e.spans.size(), 1u);
    EXPECT_EQ(e.spans[0].name, "lower_exchanges");
  }
  // The finished task lives on while a heartbeat speaks, and after it.
  {
    std::optional<progress::Heartbeat> running;
    {
      const log::Span stage(log::Level::Info, "vyr_codegen", "place_tiles");
      running.emplace("vyr_codegen", "compile stage running");
    }
    for (size_t intervals = 1; intervals <= 2; ++intervals) {
      move_clock(20ms);
      ASSERT_EQ(wait_for("compile stage running", intervals), intervals);
    }
  }
  const auto said = capture.find("compile stage running");
  for (size_t i = 0; i < said.size(); ++i) {
    EXPECT_DOUBLE_EQ(elapsed(said[i]), 0.02 * static_cast<double>(i + 1));
    ASSERT_EQ(said[i].spans.size(), 1u);
    EXPECT_EQ(said[i].spans[0].name, "place_tiles");
  }
  // Long past every interval, a thread that outlived the finish or the
  // heartbeat's end would report within a few milliseconds.
  move_clock(1h);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.find("progress").size(), reported.size()) << "a finished task is silent";
  EXPECT_EQ(capture.find("compile stage running").size(), said.size()) << "an ended heartbeat is silent";
  task.reset();
  log::set_filter("info");
}

TEST(Progress, NoHeartbeatThreadForAZeroIntervalOrAHandMovedClock) {
  enum class On { steady_clock, hand_clock, hand_clock_with_threads };
  struct Case {
    const char* name;
    progress::Clock::duration interval;
    On clock;
    bool running;
  };
  const Case cases[] = {
      {"a zero interval", 0s, On::steady_clock, false},
      {"a hand-moved clock", 1ms, On::hand_clock, false},
      {"a zero interval on a hand-moved clock with threads", 0s, On::hand_clock_with_threads, false},
      {"a hand-moved clock whose test asks for the threads", 1ms, On::hand_clock_with_threads, true},
      {"the steady clock", 1ms, On::steady_clock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const progress::IntervalScope every(c.interval);
    std::optional<progress::ClockScope> clock;
    if (c.clock != On::steady_clock) {
      clock.emplace(fake_now, c.clock == On::hand_clock ? progress::Tickers::idle : progress::Tickers::run);
    }
    std::atomic<int> ticks{0};
    {
      const progress::Ticker ticker([&] { ++ticks; });
      EXPECT_EQ(ticker.running(), c.running);
    }
    if (!c.running) {
      EXPECT_EQ(ticks, 0) << "an idle ticker is never called";
    }
  }
  // A clock scope puts back whether tickers run on the clock it replaced.
  const progress::IntervalScope every(1ms);
  const progress::ClockScope with_threads(fake_now, progress::Tickers::run);
  {
    const progress::ClockScope without(fake_now);
    EXPECT_FALSE(progress::Ticker([] {}).running());
  }
  EXPECT_TRUE(progress::Ticker([] {}).running());
}

TEST(Progress, IntervalScopePutsThePreviousIntervalBack) {
  const progress::Clock::duration before = progress::interval();
  {
    const progress::IntervalScope every(0s);
    EXPECT_EQ(progress::interval(), progress::Clock::duration::zero());
  }
  EXPECT_EQ(progress::interval(), before);
  EXPECT_GT(before, progress::Clock::duration::zero());
  EXPECT_LE(before, std::chrono::seconds(5));
}

}  // namespace
