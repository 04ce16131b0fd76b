#include "vyr_support/progress.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace log = vyr_support::log;
namespace progress = vyr_support::progress;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
std::atomic<progress::Clock::rep> fake_ticks{0};
progress::Clock::time_point fake_now() {
  return progress::Clock::time_point(progress::Clock::duration(fake_ticks.load()));
}
void move_clock(progress::Clock::duration d) { fake_ticks += d.count(); }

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
