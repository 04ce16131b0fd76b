#include "sim/progress.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyr_support/testing/fake_clock.hpp"

namespace vyr_sim {
namespace {

namespace log = vyr_support::log;
namespace progress = vyr_support::progress;
using namespace std::chrono_literals;

using vyr_support::testing::fake_now;
using vyr_support::testing::move_clock;

// The fields of a report, in order, as text.
std::string shown(const std::vector<log::Field>& fields) {
  log::Event e{log::Level::Info, "", "", fields, {}};
  std::string out;
  for (const log::Field& f : fields) out += f.name + "=" + *e.field_text(f.name) + " ";
  return out;
}

struct Tiles {
  explicit Tiles(std::vector<uint64_t> cycles) {
    for (uint32_t i = 0; i < cycles.size(); ++i) {
      owned.push_back(std::make_unique<Tile>(0, i));
      owned.back()->cycle = cycles[i];
      started.push_back(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<Tile>> owned;
  std::vector<Tile*> started;
};

// The card's reports follow the compile's heartbeat rule: at most every
// interval, only when nothing else reported, with what the tiles last
// published.
TEST(RunProgress, ReportsThePublishedCountsOnlyAfterAnIntervalOfSilence) {
  const progress::ClockScope clock(fake_now);
  const progress::IntervalScope every(2s);
  vyr_support::testing::move_clock_past_reports(1h);
  log::Capture capture(log::Level::Info);
  Tiles tiles({40, 900, 5});
  RunProgress run(tiles.started.size());
  std::optional<progress::Task> task;
  enum class Do { nothing, publish, task_reports };
  struct Beat {
    const char* what;
    std::chrono::milliseconds wait;
    Do first;
    const char* says;  // the fields of the report, or nullptr for none
  };
  const Beat beats[] = {
      {"1.999 s into the run", 1999ms, Do::nothing, nullptr},
      {"2 s into it", 1ms, Do::nothing,
       "host_phases=0 completed=0 tiles=3 slowest_cycle=0 elapsed_s=2 "},
      {"at once again", 0ms, Do::nothing, nullptr},
      {"tiles published, 1.999 s after the report", 1999ms, Do::publish, nullptr},
      {"2 s after it", 1ms, Do::nothing,
       "host_phases=2 completed=1 tiles=3 slowest_cycle=900 elapsed_s=4 "},
      {"a task reports 1 s later", 1s, Do::task_reports, nullptr},
      {"2 s after the report before, 1 s after the task's", 1s, Do::nothing, nullptr},
      {"2 s after the task's", 1s, Do::nothing,
       "host_phases=2 completed=1 tiles=3 slowest_cycle=900 elapsed_s=7 "},
  };
  size_t expected = 0;
  for (const Beat& b : beats) {
    SCOPED_TRACE(b.what);
    move_clock(b.wait);
    switch (b.first) {
      case Do::nothing:
        break;
      case Do::publish:
        tiles.owned[1]->completed = true;
        run.host_phase();
        run.host_phase();
        run.observe(tiles.started);
        break;
      case Do::task_reports:
        task.emplace("t", "steps", 1);
        task->advance();
        task->finish();
        task.reset();
        break;
    }
    run.beat();
    if (b.says != nullptr) ++expected;
    const auto said = capture.find("simulated device running");
    ASSERT_EQ(said.size(), expected);
    if (b.says != nullptr) {
      EXPECT_EQ(said.back().target, "vyr_sim");
      EXPECT_EQ(shown(said.back().fields), b.says);
    }
  }
}

// The slowest tile is the one whose counter went furthest, wherever it sits.
TEST(RunProgress, PublishesTheHighestCycleAndEveryCompletion) {
  struct Case {
    std::vector<uint64_t> cycles;
    std::vector<bool> completed;
    uint64_t slowest;
    uint64_t completions;
  };
  const Case cases[] = {
      {{7, 3, 5}, {false, false, false}, 7, 0},
      {{3, 5, 7}, {true, false, true}, 7, 2},
      {{3, 9, 7}, {true, true, true}, 9, 3},
  };
  for (const Case& c : cases) {
    Tiles tiles(c.cycles);
    for (size_t i = 0; i < c.completed.size(); ++i) tiles.owned[i]->completed = c.completed[i];
    RunProgress run(tiles.started.size());
    run.observe(tiles.started);
    const auto fields = run.fields();
    log::Event e{log::Level::Info, "", "", fields, {}};
    EXPECT_EQ(e.field_text("slowest_cycle"), std::to_string(c.slowest));
    EXPECT_EQ(e.field_text("completed"), std::to_string(c.completions));
  }
}

// A long loop's pulses publish at most every PulseScope::every, looking at
// the clock once in pulses::per_look pulses, and only inside a scope.
TEST(RunProgress, PulsesPublishOnlyWhenTheyLookAfterTheGap) {
  const progress::ClockScope clock(fake_now);
  Tiles tiles({10});
  RunProgress run(1);
  const auto slowest = [&] {
    const auto fields = run.fields();
    return *log::Event{log::Level::Info, "", "", fields, {}}.field_text("slowest_cycle");
  };
  pulses::count = 0;
  for (uint32_t i = 0; i < pulses::per_look; ++i) pulse();
  EXPECT_EQ(slowest(), "0") << "no scope, nothing published";
  const PulseScope scope(&run, tiles.started);
  struct Step {
    const char* what;
    std::chrono::milliseconds wait;
    uint32_t pulses;
    uint64_t cycle;
    const char* shows;
  };
  const Step steps[] = {
      {"a look before the gap passed", 99ms, pulses::per_look, 20, "0"},
      {"the gap passed, one pulse short of a look", 1ms, pulses::per_look - 1, 30, "0"},
      {"the look", 0ms, 1, 30, "30"},
      {"the next look, before the gap passed again", 99ms, pulses::per_look, 40, "30"},
      {"the look after it", 1ms, pulses::per_look, 50, "50"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    move_clock(s.wait);
    tiles.owned[0]->cycle = s.cycle;
    for (uint32_t i = 0; i < s.pulses; ++i) pulse();
    EXPECT_EQ(slowest(), s.shows);
  }
  {
    // An inner scope hides the outer one while it lives, and gives it back.
    Tiles inner({70});
    RunProgress other(1);
    const PulseScope hides(&other, inner.started);
    move_clock(100ms);
    for (uint32_t i = 0; i < pulses::per_look; ++i) pulse();
    EXPECT_EQ(slowest(), "50");
  }
  move_clock(100ms);
  tiles.owned[0]->cycle = 60;
  for (uint32_t i = 0; i < pulses::per_look; ++i) pulse();
  EXPECT_EQ(slowest(), "60");
}

// The heartbeat's own thread reads what the runner publishes while it keeps
// publishing: every report shows one published state, never a torn one.
TEST(RunProgress, ItsThreadReportsWhatTheRunnerPublishesMeanwhile) {
  const progress::IntervalScope every(1ms);
  log::set_filter("warn");  // captured, not printed
  // A report on the steady clock: earlier tests' hand-moved reports lie ahead of it.
  progress::Task("t", "steps", 1).finish();
  log::Capture capture(log::Level::Info);
  Tiles tiles({0, 0});
  {
    RunProgress run(tiles.started.size());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (uint64_t step = 1; capture.find("simulated device running").size() < 3; ++step) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      // Both tiles complete together or not at all: a report shows both or neither.
      tiles.owned[0]->completed = tiles.owned[1]->completed = step % 2 == 0;
      tiles.owned[0]->cycle = step;
      run.observe(tiles.started);
    }
  }
  for (const log::Event& e : capture.find("simulated device running")) {
    EXPECT_EQ(e.field_text("tiles"), "2");
    EXPECT_TRUE(e.field_text("completed") == "0" || e.field_text("completed") == "2") << *e.field_text("completed");
  }
  log::set_filter("info");
}

}  // namespace
}  // namespace vyr_sim
