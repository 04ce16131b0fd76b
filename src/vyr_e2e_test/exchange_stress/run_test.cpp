#include "vyr_e2e_test/exchange_stress/run.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test;
using namespace vyr_e2e_test::exchange_stress;

// ---- the watchdog's wait

TEST(StartThread, RunsTheBody) {
  bool ran = false;
  auto thread = start_thread([&] { ran = true; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(ran);
}

// A thread the system cannot start (here for want of address space for its
// stack) is "failed to spawn thread" over the system's error. The child
// starts no other thread that could map after the limit is set from what is
// mapped.
TEST(StartThreadDeathTest, AThreadTheSystemCannotStartFailsToSpawn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tool_testing::ChildrenLoadOneBlasThread alone;
  const auto start_under_limit = [] {
    tool_testing::leave_address_space(rlim_t{1} << 20);
    auto thread = start_thread([] {});
    if (thread) {
      thread->join();
      std::_Exit(2);
    }
    std::fputs((vyr_support::error_report(thread.error()) + "\n").c_str(), stderr);
    std::_Exit(1);
  };
  EXPECT_EXIT(start_under_limit(), ::testing::ExitedWithCode(1),
              "^Error: failed to spawn thread\n\nCaused by:\n    Resource temporarily unavailable \\(os error 11\\)\n$");
}

TEST(WatchdogDeadline, OverflowMeansNoDeadline) {
  const auto now = WatchdogClock::now();
  EXPECT_EQ(watchdog_deadline(now, 10), now + std::chrono::seconds(10));
  EXPECT_EQ(watchdog_deadline(now, 0), now);
  EXPECT_EQ(watchdog_deadline(now, 18446744073709551615ULL), std::nullopt);
  // The largest representable number of seconds still fits from the epoch.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(WatchdogClock::duration::max()).count();
  EXPECT_TRUE(watchdog_deadline(WatchdogClock::time_point{}, static_cast<uint64_t>(limit)));
  EXPECT_FALSE(watchdog_deadline(WatchdogClock::time_point{}, static_cast<uint64_t>(limit) + 1));
}

TEST(Watch, StopBeforeTheDeadlineIsSilent) {
  std::promise<void> stop;
  stop.set_value();
  int reports = 0;
  watch(stop.get_future(), WatchdogClock::now() + std::chrono::hours(1), [&] { ++reports; });
  EXPECT_EQ(reports, 0);
  std::promise<void> unlimited;
  unlimited.set_value();
  watch(unlimited.get_future(), std::nullopt, [&] { ++reports; });
  EXPECT_EQ(reports, 0);
}

TEST(Watch, PassedDeadlineReportsOnceAndLeavesTheRunAlone) {
  std::promise<void> stop;
  int reports = 0;
  std::promise<void> reported;
  std::thread watchdog([&, future = stop.get_future()]() mutable {
    watch(std::move(future), WatchdogClock::now() + std::chrono::milliseconds(1), [&] {
      ++reports;
      reported.set_value();
    });
  });
  reported.get_future().wait();
  stop.set_value();
  watchdog.join();
  EXPECT_EQ(reports, 1);
}

TEST(Watch, ClosedChannelReportsOnce) {
  int reports = 0;
  std::future<void> future;
  {
    std::promise<void> stop;
    future = stop.get_future();
  }
  watch(std::move(future), std::nullopt, [&] { ++reports; });
  EXPECT_EQ(reports, 1);
}

TEST(RunWatched, TheWorksResultComesBackAndTheWatchdogStaysQuiet) {
  int reports = 0;
  const auto deadline = WatchdogClock::now() + std::chrono::hours(1);
  EXPECT_TRUE(run_watched(deadline, [&] { ++reports; }, [] { return std::expected<void, vyr_support::AnyError>{}; }));
  const auto failed = run_watched(deadline, [&] { ++reports; }, [] {
    return std::expected<void, vyr_support::AnyError>(std::unexpected(vyr_support::AnyError(RunError("the call failed"))));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(vyr_support::error_report(failed.error()), "Error: the call failed");
  EXPECT_EQ(reports, 0);
}

TEST(RunWatched, AnExceptionOutOfTheWorkReachesTheCallerWithTheWatchdogJoined) {
  // Memory running out mid-call throws through the watched run: the
  // watchdog must not be left joinable, which would end the process before
  // the shortage could be reported.
  int reports = 0;
  for (const std::optional<WatchdogClock::time_point> deadline :
       {std::optional(WatchdogClock::now() + std::chrono::hours(1)), std::optional<WatchdogClock::time_point>()}) {
    EXPECT_THROW(run_watched(deadline, [&] { ++reports; },
                             []() -> std::expected<void, vyr_support::AnyError> { throw std::bad_alloc(); }),
                 std::bad_alloc);
  }
  EXPECT_EQ(reports, 0);
}

// ---- the stress road on the simulated card

struct Road {
  // Removed when the last copy of the road goes: a run writes a package of
  // a megabyte or more, which would otherwise pile up in the temporary
  // directory run after run.
  std::shared_ptr<const vyr_support::testing::ScopedDirectory> scratch;
  std::filesystem::path dir;
  std::string device;
  std::shared_ptr<vyr_sim::SimCard> card;
};

Road road(const std::string& name) {
  vyr_sim::SimCard::install();
  Road r;
  r.scratch = std::make_shared<const vyr_support::testing::ScopedDirectory>();
  r.dir = r.scratch->path() / name;
  std::filesystem::create_directories(r.dir);
  vyr_elf::testing::write_bytes(r.dir / "config.bin", vyr_driver::sim_testing::config_image({}));
  vyr_elf::testing::write_bytes(r.dir / "boot.elf", vyr_driver::sim_testing::default_bootloader());
  auto sim = vyr_driver::sim_testing::sim_card();
  r.device = sim.path;
  r.card = sim.card;
  return r;
}

Arguments parsed(const Road& r, std::vector<std::string> extra) {
  std::vector<std::string> args = {(r.dir / "config.bin").string(),
                                   "--sdk",
                                   vyr_elf::testing::standin_sdk().string(),
                                   "--bootloader",
                                   (r.dir / "boot.elf").string(),
                                   "--workload",
                                   "exchange-stress",
                                   "--device",
                                   r.device,
                                   "--package",
                                   (r.dir / "stress.vyrexe").string(),
                                   "--tiles",
                                   "4"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto arguments = parse_arguments(args, std::string("1"));
  if (!arguments) vyr_support::fatal("bad test arguments: " + arguments.error().err);
  return *arguments;
}

using Outcome = vyr_e2e_test::device_testing::CapturedRun;

Outcome run_road(const Arguments& arguments) {
  auto derived = check_options(arguments);
  if (!derived) return {derived.error().message(), "", ""};
  derived->runtime_source = vyr_elf::testing::device_dir() / "static_runtime.S";
  return vyr_e2e_test::device_testing::captured_run([&] { return run_exchange_stress(arguments, *derived); });
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StressRoad, RandomPatternPasses) {
  const Road r = road("random");
  const Arguments arguments = parsed(r, {"--exchange-cases", "3", "--exchange-max-words", "32"});
  const Outcome outcome = run_road(arguments);
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(outcome.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=3 hardwareTest=PASS\n",
                                     (r.dir / "stress.vyrexe").string()));
  EXPECT_EQ(count_of(outcome.err, "exchangeStress seed=0x5659523231000001 pattern=random cases=3 "), 1u)
      << outcome.err;
  EXPECT_EQ(count_of(outcome.err, "exchange watchdog:"), 0u);
  EXPECT_TRUE(std::filesystem::exists(r.dir / "stress.vyrexe"));
}

TEST(StressRoad, ReusedPackageIsRefusedBeforeBuilding) {
  const Road r = road("reuse");
  const Outcome outcome = run_road(parsed(r, {"--reuse-package"}));
  EXPECT_EQ(outcome.result,
            "--reuse-package is not supported by exchange-stress because its manifest is generated with the package");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "stress.vyrexe"));
}

TEST(StressRoad, DiagnosticsOfCaseZeroBeforeTheWrite) {
  const Road r = road("diag");
  const Outcome outcome = run_road(parsed(r, {"--exchange-cases", "2", "--exchange-diagnostics"}));
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(count_of(outcome.err, "exchangeCase=0 row=0x5c000.."), 1u) << outcome.err;
}

TEST(StressRoad, HungCallGivesOneWatchdogLineAndTheFailureContext) {
  // A zero timeout: the watchdog's deadline has passed when it starts, while
  // the call waits out the driver's own mark timeout. That wait runs on the
  // card's virtual clock, so the call can fail and stop the watchdog before
  // its thread is first scheduled (then, rightly, no line). Each attempt
  // must give at most one line and the failure context; some attempt must
  // give the line.
  bool reported = false;
  for (int attempt = 0; attempt < 20 && !reported; ++attempt) {
    const Road r = road(fmt::format("hang{}", attempt));
    // The session start takes the first mark; the "run" call hangs on its own.
    r.card->keep_marks(0x3030, 2);
    const Outcome outcome = run_road(parsed(r, {"--exchange-cases", "2", "--timeout-seconds", "0"}));
    const size_t lines = count_of(outcome.err, "exchange watchdog: ");
    ASSERT_LE(lines, 1u) << outcome.err;
    reported = lines == 1;
    EXPECT_EQ(outcome.result.rfind("random exchange failure; stoppedRows=", 0), 0u) << outcome.result;
    EXPECT_NE(outcome.result.find("\ndevice timeout: "), std::string::npos) << outcome.result;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(reported);
}

}  // namespace

namespace {

// The simulated card moves no exchange data: the delta pattern's readback
// comes back as zeros, which the run reports under its failure context.
TEST(StressRoad, ReadbackMismatchFailsUnderTheFailureContext) {
  const Road r = road("delta");
  const Outcome outcome = run_road(parsed(r, {"--exchange-pattern", "delta"}));
  const std::string head = "random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]; unfinished=[]\n"
                           "exchange corrupted logical tile 0 at 0x70000: [(0, 8, 0), (1, 8, 0), (2, 8, 0), (3, 413760, 0)]";
  EXPECT_EQ(outcome.result, head);
  EXPECT_EQ(outcome.out, "");
  // The device and the lock were released: the card opens again.
  EXPECT_EQ(run_road(parsed(r, {"--exchange-cases", "1"})).result, "ok");
}

}  // namespace

namespace {

// The wide pattern on the simulated card. The card runs neither tile code nor
// exchange rows and writes nothing into the call's host output, so every
// readback span comes back as zeros: with validation the first span (the
// source buffer of the first case) fails; without it the run passes.
TEST(StressRoad, WidePatternWithoutValidationPasses) {
  const Road r = road("wide");
  const Outcome outcome = run_road(parsed(
      r, {"--exchange-pattern", "wide", "--exchange-cases", "16", "--exchange-skip-validation"}));
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(outcome.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=16 hardwareTest=PASS\n",
                                     (r.dir / "stress.vyrexe").string()));
  EXPECT_EQ(count_of(outcome.err, "exchangeWide case="), 16u) << outcome.err;
  EXPECT_EQ(count_of(outcome.err,
                     "exchangeWide case=15 region=interleaved->standard sourceElement=1 destinationElement=1 "
                     "source=0 destinations=[2, 3]\n"),
            1u);
  EXPECT_EQ(count_of(outcome.err, "exchange hardwareReadback="), 0u);
  EXPECT_EQ(count_of(outcome.err, "exchange watchdog:"), 0u);
}

TEST(StressRoad, WidePatternReadbackIsNotSatisfiedByTheSimulatedCard) {
  const Road r = road("wide-readback");
  const Outcome outcome = run_road(parsed(r, {"--exchange-pattern", "wide", "--exchange-cases", "1"}));
  // 1677721600 = 0x64000000 and 4197939641 = 0xFA3779B9: payload words 0 and 1.
  EXPECT_TRUE(outcome.result.starts_with(
      "random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]; unfinished=[]\n"
      "exchange corrupted logical tile 0 at 0x65000: [(0, 1677721600, 0), (1, 4197939641, 0), "))
      << outcome.result;
  EXPECT_EQ(count_of(outcome.result, "), ("), 15u) << outcome.result;
  EXPECT_EQ(count_of(outcome.err, "exchangeWide case=0 "), 1u);
  EXPECT_EQ(outcome.out, "");
}

// The "exchangeWide" lines of a run's standard error.
std::string case_lines(const std::string& err) {
  std::string lines;
  for (size_t at = err.find("exchangeWide "); at != std::string::npos; at = err.find("exchangeWide ", at + 1)) {
    lines += err.substr(at, err.find('\n', at) + 1 - at);
  }
  return lines;
}

TEST(StressRoad, WideOptionsReachTheBuilder) {
  const Road r = road("wide-options");
  struct Case {
    std::vector<std::string> args;
    std::string result;
    std::string line;  // the one case line printed
  };
  const std::vector<Case> cases = {
      {{"--exchange-wide-first-case", "14", "--exchange-cases", "1", "--exchange-wide-source", "3",
        "--exchange-wide-first-destination", "0"},
       "ok",
       "exchangeWide case=14 region=interleaved->standard sourceElement=1 destinationElement=0 source=3 "
       "destinations=[0, 1]\n"},
      {{"--exchange-cases", "1", "--exchange-wide-pairs", "2"},
       "paired 64-bit diagnostic has invalid source or receiver-pair tiles", ""},
      {{"--exchange-cases", "1", "--exchange-wide-receiver-mask", "4"},
       "paired 64-bit receiver mask must fit in two bits", ""},
      {{"--exchange-cases", "1", "--exchange-max-words", "130", "--exchange-wide-explicit-config",
        "--exchange-wide-all-active", "--exchange-wide-receiver-mask", "1"},
       "ok",
       "exchangeWide case=0 region=standard->standard sourceElement=0 destinationElement=0 source=0 "
       "destinations=[2, 3]\n"},
      {{"--exchange-cases", "1", "--exchange-max-words", "129"},
       "paired 64-bit exchange payload must contain 128..=8296 even u32 words", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--exchange-pattern", "wide", "--exchange-skip-validation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run_road(parsed(r, args));
    EXPECT_EQ(outcome.result, c.result) << c.args[1];
    EXPECT_EQ(case_lines(outcome.err), c.line) << c.args[1];
  }
}

TEST(StressRoad, WidePatternRefusesTheDefaultCaseCountBeforeWriting) {
  const Road r = road("wide-cases");
  const Outcome outcome = run_road(parsed(r, {"--exchange-pattern", "wide"}));
  EXPECT_EQ(outcome.result, "the paired 64-bit exchange matrix selects cases from 0..16");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(r.dir / "stress.vyrexe"));
}

}  // namespace
