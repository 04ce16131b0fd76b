// What a 64-tile compile of the MLP tells while it runs: every stage's start
// and end with its seconds, and progress counts from planning and exchange
// lowering. With the progress interval at zero every counted step reports.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "vyr_codegen/pipeline.hpp"
#include "vyr_codegen/test_workloads.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"
#include "vyr_support/testing/fake_clock.hpp"

namespace {

using namespace vyr_codegen;
using vyr_support::log::Event;
using namespace std::chrono_literals;
using vyr_support::testing::fake_now;
using vyr_support::testing::move_clock;
using vyr_support::testing::move_clock_past_reports;

PackageConfig mlp_config(const test_workloads::Workload& w) {
  return test_workloads::package_config(
      w,
      vyr_elf::testing::standin_toolchain(),
      vyr_elf::testing::device_dir());
}

std::string package_bytes(const vyr_package::Application& app) {
  std::ostringstream out;
  const auto written = app.write(out);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return out.str();
}

std::string innermost(const Event& e) { return e.spans.empty() ? "" : e.spans.back().name; }

uint64_t number(const Event& e, std::string_view name) {
  const auto text = e.field_text(name);
  if (!text) ADD_FAILURE() << e.message << " has no field " << name;
  return text ? std::stoull(*text) : 0;
}

// One reported task: the events of one task name, in one span, for one
// operation where the task has one.
using TaskKey = std::tuple<std::string, std::string, std::string>;

std::map<TaskKey, std::vector<const Event*>> task_reports(const std::vector<Event>& events) {
  std::map<TaskKey, std::vector<const Event*>> tasks;
  for (const Event& e : events) {
    if (e.message != "progress") continue;
    tasks[{e.field_text("task").value_or(""), innermost(e), e.field_text("operation").value_or("")}].push_back(&e);
  }
  return tasks;
}

// The tasks of the MLP's compile: each of its four operations is planned,
// both GEMMs generate candidates, and both exchange lowerings count phases.
const std::set<TaskKey> mlp_tasks{
    {"GEMM layout triples", "gemm_candidates", "0"},
    {"GEMM layout triples", "gemm_candidates", "2"},
    {"planning candidates", "construct_mid", "0"},
    {"planning candidates", "construct_mid", "1"},
    {"planning candidates", "construct_mid", "2"},
    {"planning candidates", "construct_mid", "3"},
    {"planning finalists", "construct_mid", ""},
    {"exchange phases", "schedule_provisional_exchanges", ""},
    {"exchange phases", "lower_exchanges", ""},
};

std::set<TaskKey> keys_of(const std::map<TaskKey, std::vector<const Event*>>& tasks) {
  std::set<TaskKey> keys;
  for (const auto& [key, reports] : tasks) keys.insert(key);
  return keys;
}

class CompileProgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workload = new test_workloads::Workload(test_workloads::mlp_workload(64));
    config = new PackageConfig(mlp_config(*workload));
    const vyr_support::progress::IntervalScope every_step(0s);
    vyr_support::log::Capture capture(vyr_support::log::Level::Info);
    const auto started = std::chrono::steady_clock::now();
    auto built = compile_graph(workload->graph, *config);
    wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    events = new std::vector<Event>(capture.events());
    if (built) bytes = new std::string(package_bytes(built->application));
  }
  static inline test_workloads::Workload* workload = nullptr;
  static inline PackageConfig* config = nullptr;
  static inline std::vector<Event>* events = nullptr;
  static inline std::string* bytes = nullptr;
  static inline double wall_seconds = 0;
};

TEST_F(CompileProgress, EveryStageStartsAndEndsInOrderWithItsSeconds) {
  ASSERT_TRUE(bytes);
  std::vector<std::pair<std::string, std::string>> seen;  // message, stage
  double stage_seconds = 0;
  for (const Event& e : *events) {
    if (e.message != "compile stage started" && e.message != "compile stage finished") continue;
    EXPECT_EQ(e.target, "vyr_codegen");
    EXPECT_EQ(e.level, vyr_support::log::Level::Info);
    seen.emplace_back(e.message, e.field_text("stage").value_or("?"));
    if (e.message == "compile stage finished") {
      const double s = std::stod(e.field_text("elapsed_s").value_or("-1"));
      EXPECT_GE(s, 0.0) << seen.back().second;
      stage_seconds += s;
    } else {
      EXPECT_FALSE(e.field_text("elapsed_s")) << "a start has no time yet";
    }
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const CompileStage& stage : compile_stages()) {
    expected.emplace_back("compile stage started", stage.name);
    expected.emplace_back("compile stage finished", stage.name);
  }
  EXPECT_EQ(seen, expected);
  // The stages' times are each stage's own: together they fill the compile
  // but cannot exceed it.
  EXPECT_GT(stage_seconds, 0.0);
  EXPECT_LE(stage_seconds, wall_seconds);
}

TEST_F(CompileProgress, PlanningAndExchangeLoweringReportGrowingCountsUpToTheirTotals) {
  ASSERT_TRUE(bytes);
  const auto tasks = task_reports(*events);
  for (const auto& [key, reports] : tasks) {
    const auto& [task, span, operation] = key;
    SCOPED_TRACE(task + " in " + span + " operation " + operation);
    uint64_t previous = 0;
    double previous_elapsed = 0;
    const uint64_t total = number(*reports.front(), "total");
    for (const Event* e : reports) {
      const uint64_t done = number(*e, "done");
      EXPECT_EQ(number(*e, "total"), total);
      EXPECT_LE(done, total);
      EXPECT_LT(previous, done) << "counts only grow, and every report adds steps";
      const double elapsed = std::stod(e->field_text("elapsed_s").value_or("-1"));
      EXPECT_GE(elapsed, previous_elapsed);
      previous = done;
      previous_elapsed = elapsed;
    }
    EXPECT_EQ(previous, total) << "the last report closes the task";
  }
  EXPECT_EQ(keys_of(tasks), mlp_tasks);
  for (const auto& [key, reports] : tasks) {
    if (std::get<0>(key) == "planning candidates") {
      EXPECT_EQ(number(*reports.front(), "operations"), 4u);
    }
  }
}

// The same compile with an interval longer than it: only the closing
// reports remain, one per task with its whole count, and the package is the
// one the compile that reported every step made.
TEST_F(CompileProgress, ALongIntervalLeavesOneClosingReportPerTaskAndTheSamePackage) {
  ASSERT_TRUE(bytes);
  const vyr_support::progress::IntervalScope rarely(1h);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto quiet = compile_graph(workload->graph, *config);
  ASSERT_TRUE(quiet) << quiet.error().message();
  const std::vector<Event> seen = capture.events();
  const auto tasks = task_reports(seen);
  EXPECT_EQ(keys_of(tasks), mlp_tasks);
  for (const auto& [key, reports] : tasks) {
    SCOPED_TRACE(std::get<0>(key) + " in " + std::get<1>(key));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(number(*reports[0], "done"), number(*reports[0], "total"));
  }
  EXPECT_TRUE(package_bytes(quiet->application) == *bytes);
}

TEST(CompileStages, AFailingStageEndsWithAFailureEventAndNoLaterStageStarts) {
  test_workloads::Workload w = test_workloads::gemm_workload(64);
  w.pipeline.input_formats.clear();  // planning cannot choose a layout
  const PackageConfig config = mlp_config(w);
  const vyr_support::progress::IntervalScope no_heartbeat(1h);  // only starts and ends in the list
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  CompileState state(w.graph, config);
  ASSERT_FALSE(run_stages(compile_stages(), state));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Event& e : capture.events()) {
    if (e.message.starts_with("compile stage ")) seen.emplace_back(e.message, e.field_text("stage").value_or("?"));
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"compile stage started", "compile_runtime"},  {"compile stage finished", "compile_runtime"},
      {"compile stage started", "boundary_layouts"}, {"compile stage finished", "boundary_layouts"},
      {"compile stage started", "construct_mid"},    {"compile stage failed", "construct_mid"},
  };
  EXPECT_EQ(seen, expected);
  const auto failed = capture.find("compile stage failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].field_text("elapsed_s"));
}

// The log the slow stage below waits on: a stage is a plain function.
vyr_support::log::Capture* stage_log = nullptr;

// A stage that runs long without counting anything says so while it runs,
// inside the build's spans; a quick one says nothing between its start and
// its end. The slow stage moves the clock past the interval and waits until
// its heartbeat's thread spoke, however late that thread runs; the quick one
// leaves the clock where it is.
TEST(CompileStages, AStageThatRunsLongerThanTheIntervalSaysItIsStillRunning) {
  const test_workloads::Workload w = test_workloads::gemm_workload(64);
  const PackageConfig config = mlp_config(w);
  const CompileStage stages[] = {
      {"quick", [](CompileState&) -> package::PackageResult<void> { return {}; }},
      {"slow",
       [](CompileState&) -> package::PackageResult<void> {
         move_clock(20ms);
         const auto deadline = std::chrono::steady_clock::now() + 20s;
         while (stage_log->find("compile stage running").empty() && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(1ms);
         }
         return {};
       }},
  };
  const vyr_support::progress::IntervalScope every(20ms);
  const vyr_support::progress::ClockScope clock(fake_now, vyr_support::progress::Tickers::run);
  // Past any report made by an earlier test, on the steady clock or on this one.
  move_clock_past_reports(1h);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  stage_log = &capture;
  CompileState state(w.graph, config);
  {
    const vyr_support::log::Span build(vyr_support::log::Level::Info, "vyr_codegen", "build");
    ASSERT_TRUE(run_stages(stages, state));
  }
  stage_log = nullptr;
  std::vector<std::string> seen;
  for (const Event& e : capture.events()) {
    if (!e.message.starts_with("compile stage ")) continue;
    seen.push_back(e.message + " " + std::string(e.field_text("stage").value_or("?")));
    if (e.message != "compile stage running") continue;
    EXPECT_EQ(innermost(e), "build");
    EXPECT_DOUBLE_EQ(std::stod(e.field_text("elapsed_s").value_or("0")), 0.02);
  }
  const std::vector<std::string> expected{
      "compile stage started quick", "compile stage finished quick", "compile stage started slow",
      "compile stage running slow",  "compile stage finished slow",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
