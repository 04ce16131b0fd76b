#include "vyr_e2e_test/out_of_memory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"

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

// An error with the same text from elsewhere is not taken for a shortage.
TEST(During, OnlyItsOwnErrorsAreShortages) {
  EXPECT_FALSE(vyr_e2e_test::is_out_of_memory(RunError("out of memory")));
  EXPECT_FALSE(vyr_e2e_test::is_out_of_memory(AnyError(RunError("during the compile"))));
  EXPECT_TRUE(vyr_e2e_test::is_out_of_memory(vyr_e2e_test::out_of_memory("the compile")));
}

// The tool under an address-space limit, as `ulimit -v` sets it, at 64
// tiles. The run ends with status 1 and the report on its last lines, and
// leaves no temporary beside the package. OpenBLAS is kept to one thread:
// under the limit the threads it starts at its load retry their buffers'
// allocations for tens of seconds, which only makes the test slow.
struct LimitedRun {
  std::string workload;
  rlim_t kib;
  std::string report;
};

TEST(OutOfMemory, TheToolEndsWithAReportUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  const std::string no_thread = "Error: cannot start a thread\n\nCaused by:\n    during the compile\n";
  const std::string no_memory = "Error: out of memory\n\nCaused by:\n    during the compile\n";
  const std::vector<LimitedRun> cases = {
      {"diagnostic", 131072, no_thread},
      {"exchange-stress", 163840, no_memory},
      {"mlp-smoke", 131072, no_thread},
      {"gemm-smoke", 131072, no_thread},
  };
  for (const LimitedRun& c : cases) {
    SCOPED_TRACE(c.workload);
    vyr_support::testing::ScopedDirectory dir;
    const auto started = std::chrono::steady_clock::now();
    const auto r = vyr_e2e_test::tool_testing::run_executable(
        VYR_TESTS_EXECUTABLE, dir.path(),
        {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(), "--device",
         "sim:k537", "--workload", c.workload, "--tiles", "64", "--package", "out/package.vyrexe"},
        {"OPENBLAS_NUM_THREADS=1"}, vyr_e2e_test::tool_testing::Output::Collected, c.kib * 1024);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.report)) << r.err;
    EXPECT_EQ(r.out, "");
    const auto names = std::filesystem::exists(dir.path() / "out")
                           ? vyr_support::testing::entry_names(dir.path() / "out")
                           : std::vector<std::string>{};
    EXPECT_EQ(names, std::vector<std::string>{}) << "beside the package";
  }
}

}  // namespace out_of_memory_test
