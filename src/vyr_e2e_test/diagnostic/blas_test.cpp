#include "vyr_e2e_test/diagnostic/blas.hpp"

#include <gtest/gtest.h>

#include <cblas.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;

constexpr uint32_t i32_max = 0x7FFFFFFF;

std::string gemm_text(uint64_t c_len, uint32_t m, uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb) {
  float a = 0, b = 0, c = 0;
  auto r = host_sgemm(&a, &b, &c, c_len, m, n, k, lda, ldb, false, false);
  return r ? "success" : r.error().message();
}

TEST(HostSgemm, DimensionsMustFitSignedThirtyTwoBits) {
  const char* conversion = "out of range integral type conversion attempted";
  const char* inconsistent = "host GEMM output dimensions are inconsistent";
  // At the limit each dimension converts, and the (wrong) output length is
  // what fails; one past it the conversion fails first.
  EXPECT_EQ(gemm_text(1, i32_max, 1, 1, 1, 1), inconsistent);
  EXPECT_EQ(gemm_text(1, i32_max + 1u, 1, 1, 1, 1), conversion);
  EXPECT_EQ(gemm_text(1, 1, i32_max, 1, 1, 1), inconsistent);
  EXPECT_EQ(gemm_text(1, 1, i32_max + 1u, 1, 1, 1), conversion);
  EXPECT_EQ(gemm_text(0, 1, 1, i32_max + 1u, 1, 1), conversion);
  EXPECT_EQ(gemm_text(0, 1, 1, 1, i32_max + 1u, 1), conversion);
  EXPECT_EQ(gemm_text(0, 1, 1, 1, 1, i32_max + 1u), conversion);
  EXPECT_EQ(gemm_text(0, 1, 1, 1, 1, 1), inconsistent);
  EXPECT_EQ(gemm_text(2, 1, 1, 1, 1, 1), inconsistent);
  EXPECT_EQ(gemm_text(1, 1, 1, 1, 1, 1), "success");
}

TEST(HostSgemm, StridedAndTransposedOperands) {
  // A is 2 x 3 stored with row stride 4 (the fourth column is ignored).
  const std::vector<float> a = {1, 2, 3, 99, 4, 5, 6, 99};
  const std::vector<float> b = {1, 0, 0, 1, 1, 1};  // 3 x 2
  std::vector<float> c(4, -1);
  ASSERT_TRUE(host_sgemm(a.data(), b.data(), c.data(), 4, 2, 2, 3, 4, 2, false, false));
  EXPECT_EQ(c, (std::vector<float>{4, 5, 10, 11}));
  // The same product with both operands stored transposed.
  const std::vector<float> at = {1, 4, 2, 5, 3, 6};  // 3 x 2
  const std::vector<float> bt = {1, 0, 1, 0, 1, 1};  // 2 x 3
  ASSERT_TRUE(host_sgemm(at.data(), bt.data(), c.data(), 4, 2, 2, 3, 2, 3, true, true));
  EXPECT_EQ(c, (std::vector<float>{4, 5, 10, 11}));
}

TEST(HostSgemm, EmptyInnerAxisGivesZeros) {
  std::vector<float> c(6, -1);
  ASSERT_TRUE(host_sgemm(nullptr, nullptr, c.data(), 6, 2, 3, 0, 0, 3, false, false));
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
}

TEST(BlasThreads, SettingCapsAtFourUnlessTheEnvironmentChooses) {
  EXPECT_EQ(blas_thread_setting(true, 8), std::nullopt);
  EXPECT_EQ(blas_thread_setting(true, 0), std::nullopt);
  EXPECT_EQ(blas_thread_setting(false, 0), 1);
  EXPECT_EQ(blas_thread_setting(false, 1), 1);
  EXPECT_EQ(blas_thread_setting(false, 3), 3);
  EXPECT_EQ(blas_thread_setting(false, 4), 4);
  EXPECT_EQ(blas_thread_setting(false, 5), 4);
  EXPECT_EQ(blas_thread_setting(false, 64), 4);
}

// The first product of a fresh process configures the threads once: exit
// status 0 when the event count, the threads field and the BLAS thread
// count are as expected.
int first_products(const char* variable, std::optional<int> expected) {
  unsetenv("OPENBLAS_NUM_THREADS");
  unsetenv("OMP_NUM_THREADS");
  if (variable != nullptr) setenv(variable, "", 1);
  const int before = openblas_get_num_threads();
  vyr_support::log::Capture capture;
  float a = 1, b = 2, c = 0;
  for (int i = 0; i < 3; ++i) {
    if (!host_sgemm(&a, &b, &c, 1, 1, 1, 1, 1, 1, false, false) || c != 2) return 1;
  }
  auto events = capture.find("configured host reference BLAS");
  if (!expected) return events.empty() && openblas_get_num_threads() == before ? 0 : 2;
  if (events.size() != 1 || events[0].target != "vyr_e2e_test::diagnostic") return 3;
  if (events[0].field_text("threads") != std::to_string(*expected)) return 4;
  return openblas_get_num_threads() == *expected ? 0 : 5;
}

TEST(BlasThreadsDeathTest, ConfiguredOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned hardware = std::thread::hardware_concurrency();
  const int capped = hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 4u));
  EXPECT_EXIT(std::exit(first_products(nullptr, capped)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(first_products("OMP_NUM_THREADS", std::nullopt)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(first_products("OPENBLAS_NUM_THREADS", std::nullopt)), ::testing::ExitedWithCode(0), "");
}

// Once the products are readied, every thread holds its buffer: under a
// limit that leaves no room for another, products on every thread still end
// (OpenBLAS retries a buffer it cannot map forever; the alarm ends a child
// that waits on one).
TEST(BlasThreadsDeathTest, ReadiedProductsNeedNoMoreBuffersUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto products = [] {
    unsetenv("OPENBLAS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    ready_host_products();
    constexpr uint32_t side = 512;
    const std::vector<float> a(side * side, 1.0f);
    std::vector<float> c(side * side);
    vyr_e2e_test::tool_testing::leave_address_space(rlim_t{8} << 20);
    ::alarm(60);
    for (int i = 0; i < 3; ++i) {
      if (!host_sgemm(a.data(), a.data(), c.data(), c.size(), side, side, side, side, side, false, false)) std::_Exit(2);
      if (c[0] != static_cast<float>(side)) std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(products(), ::testing::ExitedWithCode(0), "");
}

// The threads the readied products will run on: the setting, else the
// environment's count in OpenBLAS's order, else the hardware's.
TEST(BlasThreads, ProductThreadsFollowTheSettingOrTheEnvironment) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const int setting = static_cast<int>(std::min(hardware, 4u));
  struct Case {
    const char* openblas;  // nullptr: unset
    const char* omp;
    int threads;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, setting},
      {"3", nullptr, 3},
      {"3", "2", 3},
      {nullptr, "2", 2},
      {"", "2", 2},
      {"0", nullptr, static_cast<int>(hardware)},
      {"two", nullptr, static_cast<int>(hardware)},
      {"2x", nullptr, static_cast<int>(hardware)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.openblas ? c.openblas : "unset") + " " + (c.omp ? c.omp : "unset"));
    for (auto [name, value] : {std::pair{"OPENBLAS_NUM_THREADS", c.openblas}, std::pair{"OMP_NUM_THREADS", c.omp}}) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    EXPECT_EQ(host_product_threads(), c.threads);
  }
  unsetenv("OPENBLAS_NUM_THREADS");
  unsetenv("OMP_NUM_THREADS");
}

// Per thread a 128 MiB buffer and a stack: 140 MiB on one thread (the
// least), 560 MiB on four.
TEST(BlasThreads, AddressSpaceTakesABufferAndAStackPerThread) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  EXPECT_EQ(host_products_address_space(0), 140 * MiB);
  EXPECT_EQ(host_products_address_space(1), 140 * MiB);
  EXPECT_EQ(host_products_address_space(4), 560 * MiB);
}

}  // namespace
