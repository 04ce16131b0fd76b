#include "vyr_e2e_test/out_of_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vyr_driver/device.hpp"
#include "vyr_driver/error.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/pool.hpp"

namespace out_of_memory_test {


using vyr_e2e_test::during;
using vyr_e2e_test::RunError;
using vyr_support::AnyError;

// How a step ends and what `during` makes of it.
struct StepCase {
  std::string label;
  std::function<std::expected<int, RunError>()> step;
  std::string report;  // empty: the step's value, 7, comes through
};

TEST(During, PassesValuesAndErrorsAndNamesTheStepThatRanOut) {
  const std::vector<StepCase> cases = {
      {"value", [] { return std::expected<int, RunError>(7); }, ""},
      {"its own error", [] { return std::expected<int, RunError>(std::unexpected(RunError("bad tiles"))); },
       "Error: bad tiles"},
      {"memory ran out",
       []() -> std::expected<int, RunError> { throw std::bad_alloc(); },
       "Error: out of memory\n\nCaused by:\n    during the compile"},
      {"no thread",
       []() -> std::expected<int, RunError> {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "Error: cannot start a thread\n\nCaused by:\n    during the compile"},
      {"no pool thread",
       []() -> std::expected<int, RunError> {
         throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable");
       },
       "Error: cannot start a thread\n\nCaused by:\n    during the compile"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = during("the compile", c.step);
    if (c.report.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, 7);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(vyr_support::error_report(result.error()), c.report);
    EXPECT_EQ(vyr_e2e_test::is_out_of_memory(result.error()), c.label != "its own error");
  }
}

// Other system errors are not a shortage: they pass through as exceptions.
TEST(During, OtherSystemErrorsPassThrough) {
  const auto step = []() -> std::expected<int, RunError> {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  };
  EXPECT_THROW((void)during("the compile", step), std::system_error);
}

// Only the pool's report of a thread it could not start is a shortage; other
// runtime errors pass through as exceptions.
TEST(During, OtherRuntimeErrorsPassThrough) {
  for (const char* what : {"pthread_join has failed: Invalid argument", "out of memory", ""}) {
    SCOPED_TRACE(what);
    const auto step = [&]() -> std::expected<int, RunError> { throw std::runtime_error(what); };
    EXPECT_THROW((void)during("the compile", step), std::runtime_error);
  }
}

// A step's own error that is, or was caused by, the card's, the driver's or
// the system's report that memory ran out (a call failing with ENOMEM) is a
// shortage of the step, with that error kept as its cause; one whose call
// could not start a process (EAGAIN: the SDK's compiler under a process
// limit) is the shortage of a process. The same report with another error,
// or the text alone, is the step's own error.
TEST(During, TheCardsOrTheSystemsReportOfAShortageIsAShortage) {
  using vyr_driver::DriverError;
  const std::string no_memory = "Error: out of memory\n\nCaused by:\n    0: during the card run\n    ";
  const std::string no_process = "Error: cannot start a process\n\nCaused by:\n    0: during the card run\n    ";
  struct Case {
    AnyError error;
    std::string report;
    bool shortage;
  };
  const std::vector<Case> cases = {
      {AnyError(DriverError::io("allocate pinned host buffer", ENOMEM)),
       no_memory + "1: allocate pinned host buffer: Cannot allocate memory (os error 12)\n    2: Cannot allocate "
                   "memory (os error 12)",
       true},
      {AnyError(RunError("failed to start", AnyError(DriverError::io("allocate pinned host buffer", ENOMEM)))),
       no_memory + "1: failed to start\n    2: allocate pinned host buffer: Cannot allocate memory (os error 12)\n  "
                   "  3: Cannot allocate memory (os error 12)",
       true},
      {AnyError(vyr_support::files::failed_on("start", "/sdk/bin/cc", ENOMEM)),
       no_memory + "1: start /sdk/bin/cc\n    2: Cannot allocate memory (os error 12)",
       true},
      {AnyError(RunError("compile kernel",
                         AnyError(vyr_elf::ElfError(vyr_support::files::failed_on("start", "/sdk/bin/cc", EAGAIN))))),
       no_process + "1: compile kernel\n    2: I/O error: start /sdk/bin/cc\n    3: start /sdk/bin/cc\n    4: "
                    "Resource temporarily unavailable (os error 11)",
       true},
      // Only the toolchain's spawn of a tool: a thread that cannot be
      // started says so in its own words, and a file the toolchain could
      // not read for now is no process not started.
      {AnyError(vyr_support::files::os_failure("failed to spawn thread", EAGAIN)),
       "Error: failed to spawn thread\n\nCaused by:\n    Resource temporarily unavailable (os error 11)", false},
      {AnyError(vyr_elf::ElfError(vyr_support::files::failed_on("read", "/cache/kernel.o", EAGAIN))),
       "Error: I/O error: read /cache/kernel.o\n\nCaused by:\n    0: read /cache/kernel.o\n    1: Resource "
       "temporarily unavailable (os error 11)",
       false},
      {AnyError(vyr_elf::ElfError(vyr_support::files::failed_on("start", "/sdk/bin/cc", EINTR))),
       "Error: I/O error: start /sdk/bin/cc\n\nCaused by:\n    0: start /sdk/bin/cc\n    1: Interrupted system call "
       "(os error 4)",
       false},
      {AnyError(DriverError::io("allocate pinned host buffer", EINVAL)),
       "Error: allocate pinned host buffer: Invalid argument (os error 22)\n\nCaused by:\n    Invalid argument (os "
       "error 22)",
       false},
      {AnyError(vyr_support::files::failed_on("start", "/sdk/bin/cc", ENOENT)),
       "Error: start /sdk/bin/cc\n\nCaused by:\n    No such file or directory (os error 2)",
       false},
      {AnyError(DriverError::invalid("Cannot allocate memory")), "Error: invalid device data: Cannot allocate memory",
       false},
      {AnyError(RunError("Cannot allocate memory")), "Error: Cannot allocate memory", false},
      {AnyError(RunError("Resource temporarily unavailable")), "Error: Resource temporarily unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const auto result = during("the card run", [&] { return std::expected<int, AnyError>(std::unexpected(c.error)); });
    ASSERT_FALSE(result);
    EXPECT_EQ(vyr_support::error_report(result.error()), c.report);
    EXPECT_EQ(vyr_e2e_test::is_out_of_memory(result.error()), c.shortage);
  }
}

// The step under way is its name's text, which outlives the step: a thread
// that reads it while steps begin and end, as the report of another
// thread's shortage does, reads a whole step's name or none, and the text it
// read stays whole after the step has ended.
TEST(StepUnderWay, AnotherThreadReadsAWholeStepNameWhileStepsEnd) {
  std::atomic<bool> done{false};
  std::atomic<size_t> read{0};
  std::atomic<size_t> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (const char* step = vyr_e2e_test::step_under_way()) {
        const std::string_view name(step);
        if (name != "the compile" && name != "the package write") ++torn;
        ++read;
      }
    }
  });
  const char* kept = nullptr;
  for (int i = 0; i < 20000; ++i) {
    const auto outer = during("the compile", [&] {
      return during("the package write", [&] {
        kept = vyr_e2e_test::step_under_way();
        return std::expected<int, RunError>(i);
      });
    });
    ASSERT_TRUE(outer);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0u) << "of " << read.load() << " read";
  EXPECT_EQ(vyr_e2e_test::step_under_way(), nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept, "the package write");
}

// Ends a death test's child with the step's error report and status 1, or
// with status 2 when the step succeeded.
template <class T>
[[noreturn]] void end_with_report(const std::expected<T, AnyError>& step) {
  if (step) std::_Exit(2);
  std::fputs((vyr_support::error_report(step.error()) + "\n").c_str(), stderr);
  std::_Exit(1);
}

// The card's host buffer that cannot be mapped under the limit: the driver
// reports ENOMEM, and the step ends as out of memory.
TEST(OutOfMemoryDeathTest, TheCardsHostBufferUnderTheLimitIsAShortage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto buffer_under_limit = [] {
    vyr_e2e_test::tool_testing::leave_address_space(rlim_t{16} << 20);
    const auto made = during("the card run", [] { return vyr_driver::HostBuffer::make(size_t{64} << 20); });
    end_with_report(made);
  };
  EXPECT_EXIT(buffer_under_limit(), ::testing::ExitedWithCode(1),
              "^Error: out of memory\n\nCaused by:\n    0: during the card run\n    1: allocate pinned host buffer: "
              "Cannot allocate memory \\(os error 12\\)\n    2: Cannot allocate memory \\(os error 12\\)\n$");
}

// Takes every byte malloc can still give, largest blocks first, and keeps
// them: after it, even a small allocation fails.
void exhaust_memory() {
  // Kept where taking them allocates nothing more.
  static std::array<void*, size_t{1} << 16> held{};
  size_t taken = 0;
  for (size_t size = size_t{1} << 26; size >= 16; size /= 2) {
    while (taken < held.size()) {
      void* block = std::malloc(size);
      if (block == nullptr) break;
      held[taken++] = block;
    }
  }
}

// In a child process of its own, which starts no thread: `ready` while
// memory is there, then `then` once every byte the limit leaves is taken;
// the child ends with `then`'s status, expected to be 0.
void expect_after_exhaustion(void (*ready)(), int (*then)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto child = [&] {
    ready();
    vyr_e2e_test::tool_testing::leave_address_space(rlim_t{16} << 20);
    exhaust_memory();
    std::_Exit(then());
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A shortage thrown through a std::call_once, as the compile's lazily built
// geometry throws one, unwinds to its catch: glibc's unwinder, which it loads
// on the first exception to leave one of its functions, was loaded at the
// start, while memory was there.
TEST(OutOfMemoryDeathTest, AShortageThrownThroughACallOnceUnwinds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  expect_after_exhaustion(vyr_e2e_test::load_the_unwinder_now, [] {
    std::once_flag once;
    try {
      std::call_once(once, [] { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return 2;
  });
}

// The pages this process has mapped, read without allocating; 0 when they
// cannot be read.
uint64_t mapped_pages() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return got > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

// The first allocation that fails gives up the room held back, so what
// unwinds after it finds that much address space free; the allocation
// itself still fails.
TEST(OutOfMemoryDeathTest, TheFirstFailedAllocationLeavesRoomForTheUnwinding) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  expect_after_exhaustion(vyr_e2e_test::hold_room_for_the_unwinding, [] {
    [[maybe_unused]] static void* volatile kept = nullptr;
    const uint64_t before = mapped_pages();
    try {
      kept = ::operator new(size_t{1} << 20);
      return 2;
    } catch (const std::bad_alloc&) {
    }
    const uint64_t after = mapped_pages();
    const uint64_t freed = before > after ? (before - after) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
    return before != 0 && freed >= (uint64_t{15} << 20) ? 0 : 4;
  });
}

// Ending after memory ran out skips the exit handlers (a library's that
// waits for its threads would wait forever) and keeps the status.
TEST(OutOfMemoryDeathTest, TheEndSkipsTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto end = [] {
    std::atexit([] { std::_Exit(7); });
    vyr_e2e_test::end_after_out_of_memory(1);
  };
  EXPECT_EXIT(end(), ::testing::ExitedWithCode(1), "");
}

// Of two threads meeting a shortage, the first to claim the report makes it,
// again if it must; the other one waits for the end.
TEST(OutOfMemoryDeathTest, OneThreadClaimsTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto claims = [] {
    if (!vyr_e2e_test::claim_shortage_report() || !vyr_e2e_test::claim_shortage_report()) std::_Exit(2);
    bool other = true;
    std::thread([&] { other = vyr_e2e_test::claim_shortage_report(); }).join();
    std::_Exit(other ? 3 : 0);
  };
  EXPECT_EXIT(claims(), ::testing::ExitedWithCode(0), "");
}

// A shortage that escapes a thread of its own ends the run with the report
// over the step under way, status 1; any other exception still aborts.
struct EscapeCase {
  std::string label;
  std::function<void()> thrower;
  std::string report;  // empty: the process aborts
};

TEST(OutOfMemoryDeathTest, AShortageEscapingAThreadEndsWithTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<EscapeCase> cases = {
      {"no memory", [] { throw std::bad_alloc(); }, "^Error: out of memory\n\nCaused by:\n    during the compile\n$"},
      {"no pool thread", [] { throw std::runtime_error("pthread_create has failed: Cannot allocate memory"); },
       "^Error: cannot start a thread\n\nCaused by:\n    during the compile\n$"},
      {"no thread",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "^Error: cannot start a thread\n\nCaused by:\n    during the compile\n$"},
      {"a fault", [] { throw std::logic_error("fault"); }, ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto escape = [&] {
      vyr_e2e_test::end_uncaught_shortages_with_a_report();
      (void)during("the compile", [&]() -> std::expected<int, RunError> {
        std::thread own([&] { c.thrower(); });
        own.join();
        return 0;
      });
      std::_Exit(0);
    };
    if (c.report.empty()) {
      EXPECT_EXIT(escape(), ::testing::KilledBySignal(SIGABRT), "");
    } else {
      EXPECT_EXIT(escape(), ::testing::ExitedWithCode(1), c.report);
    }
  }
}

// A shortage escaping a thread of its own while the step's thread goes on
// logging: the report comes whole, after whole log lines, and nothing
// follows it.
TEST(OutOfMemoryDeathTest, AReportFromAThreadOfItsOwnStaysWholeWhileTheStepLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto escape = [] {
    vyr_e2e_test::end_uncaught_shortages_with_a_report();
    (void)during("the compile", [&]() -> std::expected<int, RunError> {
      std::atomic<uint64_t> logged = 0;
      std::thread own([&] {
        while (logged < 200) std::this_thread::yield();
        throw std::bad_alloc();
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        VYR_INFO("vyr_codegen::pipeline", "compile stage finished", vyr_support::log::field("stage", "place"));
        ++logged;
      }
      own.join();
      return 0;
    });
    std::_Exit(0);
  };
  EXPECT_EXIT(escape(), ::testing::ExitedWithCode(1),
              "^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO vyr_codegen::pipeline: compile stage finished stage=place\n)+"
              "Error: out of memory\n\nCaused by:\n    during the compile\n$");
}

// The pool's workers under a limit that leaves room for none: whichever
// thread meets the failure, the step ends as a thread it could not start.
// The child starts no thread but the pool's, so nothing else maps after the
// limit is set from what is mapped.
TEST(OutOfMemoryDeathTest, APoolThatCannotStartItsWorkersEndsTheStep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  if (vyr_support::testing::pool_threads() < 2) GTEST_SKIP() << vyr_support::testing::no_pool_worker;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto pool_under_limit = [] {
    vyr_e2e_test::end_uncaught_shortages_with_a_report();
    vyr_e2e_test::tool_testing::leave_address_space(rlim_t{8} << 20);
    const auto mapped = during("the compile", [] {
      const std::vector<uint64_t> values = vyr_support::parallel_map(4096, [](size_t i) {
        uint64_t x = i;
        for (int k = 0; k < 20000; ++k) x = x * 6364136223846793005ULL + 1;
        return x;
      });
      return std::expected<size_t, RunError>(values.size());
    });
    end_with_report(mapped);
  };
  EXPECT_EXIT(pool_under_limit(), ::testing::ExitedWithCode(1),
              "^Error: cannot start a thread\n\nCaused by:\n    during the compile\n$");
}

// An error with the same text from elsewhere is not taken for a shortage.
TEST(During, OnlyItsOwnErrorsAreShortages) {
  EXPECT_FALSE(vyr_e2e_test::is_out_of_memory(RunError("out of memory")));
  EXPECT_FALSE(vyr_e2e_test::is_out_of_memory(AnyError(RunError("during the compile"))));
  EXPECT_TRUE(vyr_e2e_test::is_out_of_memory(vyr_e2e_test::out_of_memory("the compile")));
}

// The tool under an address-space limit, as `ulimit -v` sets it, at 64
// tiles. The run ends with status 1 and the report on its last lines, and
// leaves no temporary beside the package. OpenBLAS is kept to one thread,
// the least room its products could ask for; out_of_memory_limits_test.cpp
// runs the tool with OpenBLAS choosing its threads.
struct LimitedRun {
  std::string workload;
  rlim_t kib;
  // The whole report, from its first line to the end of standard error: any
  // one of these. The compile's threads (its progress reporter and the
  // pool's workers, one fewer than the cores the process may use) take
  // their stacks from the same room as its data, so the number of cores
  // decides which runs short first: either shortage over the compile is
  // the right end.
  std::vector<std::string> reports;
  // Instead of `reports`, any shortage over a step after the host products'
  // set-up: where the run meets the limit depends on its cores.
  bool past_the_set_up = false;
};

TEST(OutOfMemory, TheToolEndsWithAReportUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  const std::string no_thread = "Error: cannot start a thread\n\nCaused by:\n    during the compile\n";
  const std::string no_memory = "Error: out of memory\n\nCaused by:\n    during the compile\n";
  // A run that multiplies matrices on the host is refused before its compile:
  // the limit leaves no room for OpenBLAS (the reason, the room left or the
  // loader's words, follows). gemm-smoke multiplies none there and runs out
  // later, in its compile or its card load.
  const std::string no_room = "Error: out of memory\n\nCaused by:\n    0: during the host products' set-up\n    1: ";
  // The diagnostic workload's compile runs out from 20 MiB up to 56 MiB on
  // one core, 64 MiB on two and 88 MiB on eight; with more it fits and the
  // run ends at the card load. 40 MiB lies well inside on any cores.
  const std::vector<LimitedRun> cases = {
      {"diagnostic", 40960, {no_thread, no_memory}},
      {"exchange-stress", 163840, {no_thread, no_memory}},
      {"mlp-smoke", 131072, {no_room}},
      {"gemm-smoke", 131072, {}, true},
  };
  for (const LimitedRun& c : cases) {
    SCOPED_TRACE(c.workload);
    vyr_support::testing::ScopedDirectory dir;
    const auto started = std::chrono::steady_clock::now();
    const auto r = vyr_e2e_test::tool_testing::run_executable(
        VYR_TESTS_EXECUTABLE, dir.path(),
        {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(), "--device",
         "sim:k537", "--workload", c.workload, "--tiles", "64", "--package", "out/package.vyrexe"},
        {"OPENBLAS_NUM_THREADS=1"}, vyr_e2e_test::tool_testing::Output::Collected,
        {.address_space = c.kib * 1024});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    const size_t report = r.err.rfind("Error: ");
    ASSERT_NE(report, std::string::npos) << r.err;
    if (c.past_the_set_up) {
      EXPECT_TRUE(std::regex_match(
          r.err.substr(report),
          std::regex("Error: (out of memory|cannot start a thread)\n\nCaused by:\n    (0: )?during the [a-z ]+\n"
                     "(    [1-9][0-9]*: .+\n)*")))
          << r.err;
      EXPECT_EQ(r.err.find("the host products' set-up"), std::string::npos) << r.err;
    } else if (c.reports.front() == no_room) {
      EXPECT_TRUE(r.err.substr(report).starts_with(no_room)) << r.err;
      EXPECT_EQ(r.err.find("compile stage started"), std::string::npos) << r.err;
    } else {
      EXPECT_THAT(c.reports, ::testing::Contains(r.err.substr(report))) << r.err;
    }
    EXPECT_EQ(r.out, "");
    const auto names = std::filesystem::exists(dir.path() / "out")
                           ? vyr_support::testing::entry_names(dir.path() / "out")
                           : std::vector<std::string>{};
    if (c.past_the_set_up) {
      // Run out in its card load (the card's error under the shortage), it
      // has written its package.
      for (const std::string& name : names) EXPECT_EQ(name, "package.vyrexe") << "beside the package";
    } else {
      EXPECT_EQ(names, std::vector<std::string>{}) << "beside the package";
    }
  }
}

}  // namespace out_of_memory_test
