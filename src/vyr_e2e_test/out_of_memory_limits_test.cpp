// The tool under address-space limits (`ulimit -v`) on one core and on all of
// them, at 64 tiles, with OpenBLAS choosing nothing from the environment:
// every run ends within a minute, with status 0 and its PASS line or with
// status 1 and a shortage over the step it happened in, and leaves nothing
// beside the package but the package; and under data-segment limits
// (`ulimit -d`), which count as memory room too. scripts/memory-sweep runs
// the wider grid.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/test_name.hpp"

namespace out_of_memory_limits_test {

namespace tool_testing = vyr_e2e_test::tool_testing;

constexpr rlim_t MiB = rlim_t{1} << 20;

// How a refusal for the host products' room ends: their figure is only
// their share of what the run needs.
const std::string products_share = ", their share alone: the whole run needs more";

// The tool's arguments for `workload` at 64 tiles, the package in out/;
// "exchange-stress/base" names the exchange-stress workload's base pattern.
std::vector<std::string> tool_arguments(const std::string& workload) {
  std::vector<std::string> args = {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk",
                                   vyr_elf::testing::standin_sdk().string(), "--device", "sim:k537", "--tiles", "64",
                                   "--package", "out/package.vyrexe", "--workload", workload.substr(0, workload.find('/'))};
  if (const size_t slash = workload.find('/'); slash != std::string::npos) {
    args.insert(args.end(), {"--exchange-pattern", workload.substr(slash + 1)});
  }
  return args;
}

// Runs `workload` under `limit` bytes, on core 0 alone or on all cores.
tool_testing::ToolRun limited_run(const std::filesystem::path& dir, const std::string& workload, rlim_t limit,
                                  bool one_core, const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = tool_arguments(workload);
  std::string executable = VYR_TESTS_EXECUTABLE;
  if (one_core) {
    args.insert(args.begin(), {"-c", "0", executable});
    executable = "/usr/bin/taskset";
  }
  return tool_testing::run_executable(executable, dir, args, env, tool_testing::Output::Collected,
                                     {.address_space = limit});
}

// Runs `workload` on `cores` cores (0 to cores - 1) under `limits`.
tool_testing::ToolRun run_on_cores(const std::filesystem::path& dir, const std::string& workload, int cores,
                                   const tool_testing::Limits& limits, const std::vector<std::string>& env) {
  std::vector<std::string> args = tool_arguments(workload);
  args.insert(args.begin(), {"-c", cores == 1 ? "0" : "0-" + std::to_string(cores - 1), VYR_TESTS_EXECUTABLE});
  return tool_testing::run_executable("/usr/bin/taskset", dir, args, env, tool_testing::Output::Collected, limits);
}

// Runs `workload` on `cores` cores under `limit` bytes and a `stack` limit.
tool_testing::ToolRun stack_limited_run(const std::filesystem::path& dir, const std::string& workload, int cores,
                                        rlim_t limit, rlim_t stack, const std::vector<std::string>& env = {}) {
  return run_on_cores(dir, workload, cores, {.address_space = limit, .stack = stack}, env);
}

// The CPUs the machine has online: a test may run its child on that many
// whatever its own affinity.
int machine_cpus() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// The report of a run short of memory or threads, over the step it named
// and what said so (the card's or the system's error and its causes).
const std::regex shortage_report(
    "(^|\n)Error: (out of memory|cannot start a thread)\n\nCaused by:\n    (0: )?during [a-z' -]+\n(    [1-9][0-9]*: .+\n)*$");

// A run that ends with status 0 and its PASS line, or with status 1 and a
// shortage report.
void expect_pass_or_a_shortage(const tool_testing::ToolRun& r) {
  if (r.status == 0) {
    EXPECT_TRUE(r.out.ends_with("hardwareTest=PASS\n")) << r.out;
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, shortage_report)) << r.err;
  }
}

// A run of `workload` (as tool_arguments takes it) under `mib` MiB of
// address space, on core 0 alone or on every core the test may use.
struct LimitedRun {
  std::string workload;
  rlim_t mib;
  bool one_core;
};

// The run in words: "exchange-stress/base under 512 MiB on one core".
std::string words(const LimitedRun& c) {
  return c.workload + " under " + std::to_string(c.mib) + " MiB " + (c.one_core ? "on one core" : "on all cores");
}

// How the test's output shows the case.
void PrintTo(const LimitedRun& c, std::ostream* os) { *os << words(c); }

// The test's name: its words as one ("ExchangeStressBaseUnder512MiBOnOneCore").
std::string case_name(const ::testing::TestParamInfo<LimitedRun>& info) {
  return vyr_support::testing::test_name(words(info.param));
}

// Every workload under every limit, on one core and on all: a test for each
// run, so that none holds the longest runs, exchange-stress's, twice.
std::vector<LimitedRun> limited_runs() {
  std::vector<LimitedRun> runs;
  for (const char* workload : {"diagnostic", "exchange-stress/base", "mlp-smoke", "gemm-smoke"}) {
    for (const rlim_t mib : {rlim_t{256}, rlim_t{512}, rlim_t{768}}) {
      for (const bool one_core : {true, false}) runs.push_back({workload, mib, one_core});
    }
  }
  return runs;
}

class UnderAnAddressSpaceLimit : public ::testing::TestWithParam<LimitedRun> {};

// The run ends within a minute, with status 0 and its PASS line or with
// status 1, a shortage report and nothing on standard output, and leaves
// nothing beside the package but the package.
TEST_P(UnderAnAddressSpaceLimit, ARunEndsWithItsResultOrAReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  const LimitedRun& c = GetParam();
  vyr_support::testing::ScopedDirectory dir;
  const auto started = std::chrono::steady_clock::now();
  const auto r = limited_run(dir.path(), c.workload, c.mib * MiB, c.one_core);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  expect_pass_or_a_shortage(r);
  if (r.status != 0) {
    EXPECT_EQ(r.out, "");
  }
  const auto names = std::filesystem::exists(dir.path() / "out")
                         ? vyr_support::testing::entry_names(dir.path() / "out")
                         : std::vector<std::string>{};
  if (r.status == 0) {
    EXPECT_EQ(names, std::vector<std::string>{"package.vyrexe"});
  } else {
    for (const std::string& name : names) EXPECT_EQ(name, "package.vyrexe") << "beside the package";
  }
}

INSTANTIATE_TEST_SUITE_P(OutOfMemoryLimits, UnderAnAddressSpaceLimit, ::testing::ValuesIn(limited_runs()), case_name);

// A limit that leaves no room for OpenBLAS's threads, their stacks and
// their buffers refuses a run that multiplies matrices on the host before
// its compile and before OpenBLAS starts a thread (it would retry a buffer
// it cannot map forever, or wait for ever for a thread that did not start).
// Per thread: a 132 MiB buffer and the stack a new thread gets, which
// follows the stack limit (2 MiB when it is unlimited); once, the 64 MiB
// heap of the arena the first of them makes. Threads: with
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS set, to anything, the count
// OpenBLAS takes from its variables (the first of OPENBLAS_NUM_THREADS,
// GOTO_NUM_THREADS and OMP_NUM_THREADS that reads as a positive count, else
// one per CPU); with neither set, GOTO_NUM_THREADS alone included, at most
// 4; no more than the CPUs available either way.
TEST(OutOfMemoryLimits, NoRoomForTheHostProductsRefusesTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  const struct {
    const char* name;
    int cores;
    rlim_t stack;
    std::vector<std::string> env;
    const char* need;
  } cases[] = {
      {"no stack limit", 1, RLIM_INFINITY, {}, "1 thread need room for 198 MiB"},
      {"8 MiB stacks", 1, 8 * MiB, {}, "1 thread need room for 204 MiB"},
      {"64 MiB stacks", 1, 64 * MiB, {}, "1 thread need room for 260 MiB"},
      {"1 GiB stacks", 1, 1024 * MiB, {}, "1 thread need room for 1220 MiB"},
      {"1 GiB stacks on two cores", 2, 1024 * MiB, {}, "2 threads need room for 2376 MiB"},
      {"8 MiB stacks on four cores", 4, 8 * MiB, {}, "4 threads need room for 624 MiB"},
      {"8 MiB stacks on five cores", 5, 8 * MiB, {}, "4 threads need room for 624 MiB"},
      {"64 threads asked on one core", 1, 1024 * MiB, {"OPENBLAS_NUM_THREADS=64"}, "1 thread need room for 1220 MiB"},
      {"4 threads asked on six cores", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=4"}, "4 threads need room for 624 MiB"},
      {"6 threads asked on six cores", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=6"}, "6 threads need room for 904 MiB"},
      {"7 threads asked on six cores", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=7"}, "6 threads need room for 904 MiB"},
      {"2 threads asked with no stack limit", 6, RLIM_INFINITY, {"OPENBLAS_NUM_THREADS=2"},
       "2 threads need room for 332 MiB"},
      {"GOTO_NUM_THREADS alone asks nothing", 6, 8 * MiB, {"GOTO_NUM_THREADS=3"}, "4 threads need room for 624 MiB"},
      {"3 threads asked through GOTO_NUM_THREADS beside an empty OMP_NUM_THREADS", 6, 8 * MiB,
       {"GOTO_NUM_THREADS=3", "OMP_NUM_THREADS="}, "3 threads need room for 484 MiB"},
      {"5 threads asked through OMP_NUM_THREADS", 6, 8 * MiB, {"OMP_NUM_THREADS=5"}, "5 threads need room for 764 MiB"},
      {"3 threads asked through OMP_NUM_THREADS", 6, 8 * MiB, {"OMP_NUM_THREADS=3"}, "3 threads need room for 484 MiB"},
      {"OPENBLAS_NUM_THREADS before OMP_NUM_THREADS", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=2", "OMP_NUM_THREADS=5"},
       "2 threads need room for 344 MiB"},
      {"0 asks nothing", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=0", "OMP_NUM_THREADS=5"}, "5 threads need room for 764 MiB"},
      {"no number: one per CPU", 6, 8 * MiB, {"OPENBLAS_NUM_THREADS=x"}, "6 threads need room for 904 MiB"},
      {"empty: one per CPU", 5, 8 * MiB, {"OPENBLAS_NUM_THREADS="}, "5 threads need room for 764 MiB"},
      {"empty OMP_NUM_THREADS: one per CPU", 6, 8 * MiB, {"OMP_NUM_THREADS="}, "6 threads need room for 904 MiB"},
  };
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  for (const auto& c : cases) {
    if (c.cores > machine_cpus() || c.stack > stack.rlim_max) continue;
    SCOPED_TRACE(c.name);
    vyr_support::testing::ScopedDirectory dir;
    const auto started = std::chrono::steady_clock::now();
    const auto refused = stack_limited_run(dir.path(), "mlp-smoke", c.cores, 256 * MiB, c.stack, c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(std::regex_search(
        refused.err,
        std::regex("(^|\n)Error: out of memory\n\nCaused by:\n    0: during the host products' set-up\n    1: "
                   "the address-space limit leaves room for [0-9]+ MiB; the host matrix products on " +
                   std::string(c.need) + products_share + "\n$")))
        << refused.err;
    EXPECT_EQ(refused.err.find("compile stage started"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "package.vyrexe"));
  }
}

// A run whose check multiplies nothing on the host neither loads OpenBLAS
// nor is refused for it, under the limits that refuse mlp-smoke above: the
// element-wise graph's reference has no product.
TEST(OutOfMemoryLimits, NoHostProductsNoSetUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  vyr_support::testing::ScopedDirectory dir;
  const auto r = stack_limited_run(dir.path(), "elementwise-smoke", 1, 256 * MiB, 1024 * MiB);
  EXPECT_EQ(r.err.find("the host products' set-up"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("configured host reference BLAS"), std::string::npos) << r.err;
  EXPECT_TRUE(r.status == 0 || std::regex_search(r.err, shortage_report)) << r.err;
}

// The room a refusal says its limit leaves and the room it says the host
// products need, in MiB, from its last line; nothing when it has no such line.
std::optional<std::pair<rlim_t, rlim_t>> refused_room(const std::string& err) {
  std::smatch figures;
  if (!std::regex_search(err, figures,
                         std::regex("the (address-space|data-segment) limit leaves room for ([0-9]+) MiB; the host "
                                    "matrix products on [0-9]+ threads? need room for ([0-9]+) MiB" +
                                    products_share + "\n$"))) {
    return std::nullopt;
  }
  return std::pair<rlim_t, rlim_t>{std::stoull(figures[2]), std::stoull(figures[3])};
}

// Threads that OpenBLAS's variables ask for are counted before OpenBLAS
// starts one: too little room refuses the run at once, not after a wait for
// a thread that could not start or the interrupt OpenBLAS raises on itself
// for one; and the room the refusal asks for is enough. The same run under
// a limit raised by what the refusal says is missing sets the products up:
// it passes, or runs short in a later step. A 1 GiB stack leaves no room
// for a second thread under 768 MiB. The data-segment limit (`ulimit -d`)
// counts as the address-space limit does, and names itself: left
// uncounted, OpenBLAS's threads found no room for their buffers and the run
// waited 5 s for its first product.
TEST(OutOfMemoryLimits, ThreadsTheEnvironmentAsksForAreCountedBeforeAnyStarts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  const struct {
    int cores;
    rlim_t limit, stack;
    std::vector<std::string> env;
    const char* need;
    bool data_segment = false;
  } cases[] = {
      {6, 640 * MiB, 8 * MiB, {"OPENBLAS_NUM_THREADS=4"}, "4 threads need room for 624 MiB"},
      {6, 768 * MiB, 8 * MiB, {"OPENBLAS_NUM_THREADS=6"}, "6 threads need room for 904 MiB"},
      {2, 768 * MiB, 1024 * MiB, {"OPENBLAS_NUM_THREADS=2"}, "2 threads need room for 2376 MiB"},
      {6, 640 * MiB, 8 * MiB, {"OPENBLAS_NUM_THREADS=4"}, "4 threads need room for 624 MiB", true},
  };
  for (const auto& c : cases) {
    if (c.cores > machine_cpus()) continue;
    const std::string limit = c.data_segment ? "data-segment" : "address-space";
    SCOPED_TRACE(c.env.front() + " on " + std::to_string(c.cores) + " cores under a " + limit + " limit of " +
                 std::to_string(c.limit / MiB) + " MiB");
    const auto limited = [&](rlim_t bytes) {
      return c.data_segment ? tool_testing::Limits{.stack = c.stack, .data_segment = bytes}
                            : tool_testing::Limits{.address_space = bytes, .stack = c.stack};
    };
    vyr_support::testing::ScopedDirectory dir;
    const auto started = std::chrono::steady_clock::now();
    const auto refused = run_on_cores(dir.path(), "mlp-smoke", c.cores, limited(c.limit), c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(std::string(c.need) + products_share + "\n")) << refused.err;
    EXPECT_TRUE(refused.err.find("Error: out of memory\n\nCaused by:\n    0: during the host products' set-up\n    "
                                 "1: the " + limit + " limit leaves room for ") != std::string::npos)
        << refused.err;
    const auto room = refused_room(refused.err);
    ASSERT_TRUE(room) << refused.err;
    // The MiB are whole ones, rounded down: one more of each.
    const rlim_t raised = c.limit + (room->second + 1 - room->first + 1) * MiB;
    vyr_support::testing::ScopedDirectory again;
    const auto r = run_on_cores(again.path(), "mlp-smoke", c.cores, limited(raised), c.env);
    SCOPED_TRACE("raised to " + std::to_string(raised / MiB) + " MiB");
    EXPECT_EQ(r.err.find("the host products' set-up"), std::string::npos) << r.err;
    expect_pass_or_a_shortage(r);
  }
}

// Under a data-segment limit the allocator is bounded as under an
// address-space limit: a run with the room for its host products ends
// within seconds, passing or short of memory in a later step. Left
// unbounded, glibc's arenas failed to grow in place over a hundred thousand
// times and mlp-smoke took half a minute under 1 GiB.
TEST(OutOfMemoryLimits, ADataSegmentLimitBoundsTheAllocator) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer counts its own mappings against any limit the test could set";
#endif
  vyr_support::testing::ScopedDirectory dir;
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_on_cores(dir.path(), "mlp-smoke", machine_cpus(), {.data_segment = 1024 * MiB}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.err.find("the host products' set-up"), std::string::npos) << r.err;
  expect_pass_or_a_shortage(r);
}

}  // namespace out_of_memory_limits_test
