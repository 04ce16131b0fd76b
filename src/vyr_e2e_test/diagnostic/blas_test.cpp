#include "vyr_e2e_test/diagnostic/blas.hpp"

#include <gtest/gtest.h>

#include <cblas.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"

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

// OpenBLAS's variables in the order it reads them: the first that reads as
// a positive count tells it, as strtol reads it and narrowed to int (a count
// past int's range wraps); one that reads as none or as less than 1 is
// passed over.
struct Told {
  const char* openblas;
  const char* goto_threads;
  const char* omp;
  std::optional<int> count;
};

const std::vector<Told>& told_cases() {
  static const std::vector<Told> cases = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"4", nullptr, nullptr, 4},
      {nullptr, "3", nullptr, 3},
      {nullptr, nullptr, "2", 2},
      {"1", nullptr, nullptr, 1},
      {"0", nullptr, nullptr, std::nullopt},
      {"-2", nullptr, nullptr, std::nullopt},
      {"", nullptr, nullptr, std::nullopt},
      {"x", nullptr, nullptr, std::nullopt},
      {"0x10", nullptr, nullptr, std::nullopt},
      {"3x", nullptr, nullptr, 3},
      {"3.7", nullptr, nullptr, 3},
      {" 3", nullptr, nullptr, 3},
      {"\t+3", nullptr, nullptr, 3},
      {"00005", nullptr, nullptr, 5},
      {"2147483647", nullptr, nullptr, 2147483647},
      {"2147483648", nullptr, nullptr, std::nullopt},
      {"4294967299", nullptr, nullptr, 3},
      {"-4294967293", nullptr, nullptr, 3},
      {"99999999999999999999", nullptr, nullptr, std::nullopt},
      {"2", "3", "5", 2},
      {"0", "3", "5", 3},
      {"x", "", "5", 5},
      {nullptr, "3", "2", 3},
      {"0", nullptr, "2", 2},
      {"-1", "0", "0", std::nullopt},
  };
  return cases;
}

std::string told_name(const Told& c) {
  const auto value = [](const char* v) { return v == nullptr ? std::string("unset") : '"' + std::string(v) + '"'; };
  return "OPENBLAS_NUM_THREADS=" + value(c.openblas) + " GOTO_NUM_THREADS=" + value(c.goto_threads) +
         " OMP_NUM_THREADS=" + value(c.omp);
}

TEST(BlasThreads, ToldCountIsTheFirstVariableThatReadsAsAPositiveCount) {
  for (const Told& c : told_cases()) {
    EXPECT_EQ(told_blas_threads(c.openblas, c.goto_threads, c.omp), c.count) << told_name(c);
  }
}

// With OPENBLAS_NUM_THREADS or OMP_NUM_THREADS set, to anything, the count
// is the one OpenBLAS takes from its variables: the told count, else one per
// CPU, no more than the CPUs (the told count when they are unknown, 0), and
// nothing is logged. With neither set, GOTO_NUM_THREADS alone included, it
// is the CPUs up to 4 (1 when unknown), logged. The cap bounds both.
TEST(BlasThreads, CountFollowsTheVariablesTheCpusAndTheCap) {
  const struct {
    const char* openblas;
    const char* goto_threads;
    const char* omp;
    unsigned cpus;
    std::optional<int> cap;
    int count;
    bool logged;
  } cases[] = {
      // Neither set.
      {nullptr, nullptr, nullptr, 0, 64, 1, true},
      {nullptr, nullptr, nullptr, 1, 64, 1, true},
      {nullptr, nullptr, nullptr, 3, 64, 3, true},
      {nullptr, nullptr, nullptr, 4, 64, 4, true},
      {nullptr, nullptr, nullptr, 5, 64, 4, true},
      {nullptr, nullptr, nullptr, 8, 64, 4, true},
      {nullptr, nullptr, nullptr, 64, std::nullopt, 4, true},
      {nullptr, nullptr, nullptr, 8, 3, 3, true},
      {nullptr, nullptr, nullptr, 8, 4, 4, true},
      {nullptr, nullptr, nullptr, 8, 5, 4, true},
      {nullptr, nullptr, nullptr, 0, 1, 1, true},
      {nullptr, "6", nullptr, 8, 64, 4, true},
      {nullptr, "6", nullptr, 3, 64, 3, true},
      {nullptr, "1", nullptr, 8, 64, 4, true},
      {nullptr, "6", nullptr, 0, 64, 1, true},
      {nullptr, "", nullptr, 5, 64, 4, true},
      // OMP_NUM_THREADS alone.
      {nullptr, nullptr, "3", 8, 64, 3, false},
      {nullptr, nullptr, "3", 3, 64, 3, false},
      {nullptr, nullptr, "3", 1, 64, 1, false},
      {nullptr, nullptr, "3", 0, 64, 3, false},
      {nullptr, nullptr, "3", 8, 2, 2, false},
      {nullptr, nullptr, "1", 8, 64, 1, false},
      {nullptr, nullptr, "", 8, 64, 8, false},
      {nullptr, nullptr, "0", 5, 64, 5, false},
      {nullptr, nullptr, "-1", 4, 64, 4, false},
      {nullptr, nullptr, "abc", 3, 64, 3, false},
      {nullptr, nullptr, "", 0, 64, 1, false},
      // OPENBLAS_NUM_THREADS alone.
      {"", nullptr, nullptr, 8, 64, 8, false},
      {"", nullptr, nullptr, 8, std::nullopt, 8, false},
      {"", nullptr, nullptr, 8, 7, 7, false},
      {"", nullptr, nullptr, 8, 8, 8, false},
      {"", nullptr, nullptr, 8, 9, 8, false},
      {"", nullptr, nullptr, 5, 64, 5, false},
      {"", nullptr, nullptr, 4, 64, 4, false},
      {"", nullptr, nullptr, 1, 64, 1, false},
      {"", nullptr, nullptr, 0, 64, 1, false},
      {"0", nullptr, nullptr, 8, 64, 8, false},
      {"-1", nullptr, nullptr, 8, 64, 8, false},
      {"abc", nullptr, nullptr, 8, 64, 8, false},
      {"4", nullptr, nullptr, 6, 64, 4, false},
      {"6", nullptr, nullptr, 6, 64, 6, false},
      {"7", nullptr, nullptr, 6, 64, 6, false},
      {"64", nullptr, nullptr, 8, 64, 8, false},
      {"64", nullptr, nullptr, 1, 64, 1, false},
      {"64", nullptr, nullptr, 0, 64, 64, false},
      {"65", nullptr, nullptr, 0, 64, 64, false},
      {"2147483647", nullptr, nullptr, 6, 64, 6, false},
      // Set ones and GOTO_NUM_THREADS, read in OpenBLAS's order.
      {"2", "3", "5", 8, 64, 2, false},
      {"0", "3", "5", 8, 64, 3, false},
      {"", "3", nullptr, 8, 64, 3, false},
      {nullptr, "3", "", 8, 64, 3, false},
      {"0", nullptr, "5", 8, 64, 5, false},
      {"abc", nullptr, "", 8, 64, 8, false},
      {"-1", "0", "0", 6, 64, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(told_name({c.openblas, c.goto_threads, c.omp, std::nullopt}) + " on " + std::to_string(c.cpus) +
                 " CPUs, cap " + (c.cap ? std::to_string(*c.cap) : "unknown"));
    const BlasThreads threads = blas_threads(c.openblas, c.goto_threads, c.omp, c.cpus, c.cap);
    EXPECT_EQ(threads.count, c.count);
    EXPECT_EQ(threads.logged, c.logged);
  }
}

// The CPUs of this process's affinity mask, in order.
std::vector<int> mask_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// Keeps the calling process to the first `count` CPUs of its mask.
bool pin_to(size_t count) {
  const std::vector<int> cpus = mask_cpus();
  if (cpus.size() < count) return false;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0;
}

// The first product of a fresh process configures the threads once: exit
// status 0 when the BLAS thread count is as expected and the event was
// logged once with it, or not at all, as `logged` says. `variable`, when not
// null, is set to `value`.
int first_products(const char* variable, const char* value, int expected, bool logged) {
  unsetenv("OPENBLAS_NUM_THREADS");
  unsetenv("GOTO_NUM_THREADS");
  unsetenv("OMP_NUM_THREADS");
  if (variable != nullptr) setenv(variable, value, 1);
  vyr_support::log::Capture capture;
  float a = 1, b = 2, c = 0;
  for (int i = 0; i < 3; ++i) {
    if (!host_sgemm(&a, &b, &c, 1, 1, 1, 1, 1, 1, false, false) || c != 2) return 1;
  }
  auto events = capture.find("configured host reference BLAS");
  if (events.size() != (logged ? 1u : 0u)) return 3;
  if (logged && events[0].target != "vyr_e2e_test::diagnostic") return 4;
  if (logged && events[0].field_text("threads") != std::to_string(expected)) return 5;
  return openblas_get_num_threads() == expected ? 0 : 7;
}

// The setting follows the affinity mask, not the machine. With neither
// OPENBLAS_NUM_THREADS nor OMP_NUM_THREADS set (GOTO_NUM_THREADS alone
// tells nothing) it is the mask's CPUs up to 4, logged; with either set, to
// anything, it is the count OpenBLAS takes from its variables, not logged: a
// told count no more than the mask's CPUs, and one per CPU when none tells
// a count, past 4 too.
TEST(BlasThreadsDeathTest, ConfiguredOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pinned = [](size_t cpus, const char* variable, const char* value, int expected, bool logged) {
    if (!pin_to(cpus)) std::_Exit(6);
    std::_Exit(first_products(variable, value, expected, logged));
  };
  struct Case {
    size_t cpus;
    const char* variable;
    const char* value;
    int expected;
    bool logged;
  };
  const size_t mine = mask_cpus().size();
  const int every_cpu = std::min(static_cast<int>(mine), blas_thread_cap(openblas_get_config()).value_or(1 << 30));
  const Case cases[] = {
      {1, nullptr, nullptr, 1, true},
      {2, nullptr, nullptr, 2, true},
      {4, nullptr, nullptr, 4, true},
      {5, nullptr, nullptr, 4, true},
      {1, "OMP_NUM_THREADS", "3", 1, false},
      {4, "OMP_NUM_THREADS", "3", 3, false},
      {1, "OPENBLAS_NUM_THREADS", "", 1, false},
      {5, "OPENBLAS_NUM_THREADS", "", 5, false},
      {mine, "OPENBLAS_NUM_THREADS", "", every_cpu, false},
      {2, "OPENBLAS_NUM_THREADS", "1", 1, false},
      {2, "GOTO_NUM_THREADS", "1", 2, true},
      {5, "GOTO_NUM_THREADS", "6", 4, true},
      {2, "OMP_NUM_THREADS", "1", 1, false},
      {2, "OMP_NUM_THREADS", "", 2, false},
      {2, "OPENBLAS_NUM_THREADS", "0", 2, false},
  };
  for (const Case& c : cases) {
    if (c.cpus > mine) continue;
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + (c.variable != nullptr ? c.variable : "no variable") + "=" +
                 (c.value != nullptr ? c.value : ""));
    EXPECT_EXIT(pinned(c.cpus, c.variable, c.value, c.expected, c.logged), ::testing::ExitedWithCode(0), "");
  }
}

// Each told count as the library itself takes it from its variables as it
// loads, no more than the CPUs of the mask or its cap, and, when
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is set, the count the set-up
// gives it: each child, a fresh process, loads it with the variables set
// here.
TEST(BlasThreadsDeathTest, ToldCountIsTheLibrarysOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* names[] = {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"};
  std::vector<std::optional<std::string>> before;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    before.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  const auto loaded_with = [](std::optional<int> count) {
    const int cpus = static_cast<int>(available_cpus());
    const int cap = blas_thread_cap(openblas_get_config()).value_or(cpus);
    const int expected = std::min({count.value_or(cpus), cpus, cap});
    if (openblas_get_num_threads() != expected) {
      std::fprintf(stderr, "OpenBLAS runs %d threads, expected %d\n", openblas_get_num_threads(), expected);
      std::_Exit(1);
    }
    const char* openblas = std::getenv("OPENBLAS_NUM_THREADS");
    const char* omp = std::getenv("OMP_NUM_THREADS");
    if (openblas == nullptr && omp == nullptr) std::_Exit(0);
    const int set_up = blas_threads(openblas, std::getenv("GOTO_NUM_THREADS"), omp, available_cpus(),
                                    blas_thread_cap(openblas_get_config()))
                           .count;
    if (set_up == expected) std::_Exit(0);
    std::fprintf(stderr, "the set-up gives %d threads, OpenBLAS takes %d\n", set_up, expected);
    std::_Exit(2);
  };
  for (const Told& c : told_cases()) {
    SCOPED_TRACE(told_name(c));
    const char* values[] = {c.openblas, c.goto_threads, c.omp};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    EXPECT_EXIT(loaded_with(c.count), ::testing::ExitedWithCode(0), "");
  }
  for (size_t i = 0; i < 3; ++i) {
    if (before[i]) {
      setenv(names[i], before[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

// The CPUs available are those of the affinity mask.
TEST(BlasThreadsDeathTest, AvailableCpusFollowTheAffinityMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t cpus = mask_cpus().size();
  EXPECT_EQ(available_cpus(), cpus);
  const auto pinned = [](size_t count) { std::_Exit(pin_to(count) && available_cpus() == count ? 0 : 1); };
  EXPECT_EXIT(pinned(1), ::testing::ExitedWithCode(0), "");
  if (cpus >= 2) {
    EXPECT_EXIT(pinned(2), ::testing::ExitedWithCode(0), "");
  }
}

// Once the products are readied, every thread holds its buffer: under a
// limit that leaves no room for another, products on every thread still end
// (OpenBLAS retries a buffer it cannot map forever; the alarm ends a child
// that waits on one). The child's only threads are those the set-up
// starts, which hold their buffers once its first product has ended: one
// OpenBLAS started as it loaded would map its buffer whenever it is first
// scheduled, after the limit is set from what is mapped too.
TEST(BlasThreadsDeathTest, ReadiedProductsNeedNoMoreBuffersUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit the test could set";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const vyr_e2e_test::tool_testing::ChildrenLoadOneBlasThread alone;
  const auto products = [] {
    unsetenv("OPENBLAS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    if (!ready_host_products()) std::_Exit(4);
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

// The setting, as the library's cap allows.
TEST(BlasThreads, ProductThreadsFollowTheSettingAndTheCap) {
  const struct {
    int setting;
    std::optional<int> cap;
    int expected;
  } cases[] = {
      {4, std::nullopt, 4}, {4, 3, 3}, {4, 4, 4}, {4, 5, 4}, {1, 64, 1}, {6, 64, 6}, {64, 64, 64}, {65, 64, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_product_threads(c.setting, c.cap), c.expected) << c.setting << " " << c.cap.value_or(0);
  }
}

// The cap is the MAX_THREADS field of the library's configuration text.
TEST(BlasThreads, CapIsTheConfigurationsMaxThreads) {
  const std::vector<std::pair<const char*, std::optional<int>>> cases = {
      {"OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY Haswell MAX_THREADS=64", 64},
      {"OpenBLAS 0.3.21 MAX_THREADS=8 Haswell", 8},
      {"MAX_THREADS=1", 1},
      {"OpenBLAS 0.3.21 Haswell", std::nullopt},
      {"OpenBLAS MAX_THREADS=", std::nullopt},
      {"OpenBLAS MAX_THREADS=0", std::nullopt},
      {"OpenBLAS MAX_THREADS=8x", std::nullopt},
      {"OpenBLAS USE_MAX_THREADS=8", std::nullopt},
  };
  for (const auto& [text, cap] : cases) EXPECT_EQ(blas_thread_cap(text), cap) << text;
  EXPECT_EQ(blas_thread_cap(openblas_get_config()).value_or(0) >= 1, true) << openblas_get_config();
}

// Per thread a 132 MiB buffer and its stack, and once a 64 MiB arena heap: 204 MiB for one thread with an 8 MiB stack (the default
// limit), 198 MiB with 2 MiB (glibc's when the stack is unlimited), over
// 2 GiB for two threads with 1 GiB stacks; nothing when no thread starts.
TEST(BlasThreads, AddressSpaceTakesABufferAndAStackPerThreadAndOneArena) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  constexpr uint64_t page = 4096;
  EXPECT_EQ(host_products_address_space(-1, 8 * MiB + page), 0u);
  EXPECT_EQ(host_products_address_space(0, 8 * MiB + page), 0u);
  EXPECT_EQ(host_products_address_space(1, 8 * MiB + page), 204 * MiB + page);
  EXPECT_EQ(host_products_address_space(4, 8 * MiB + page), 4 * (140 * MiB + page) + 64 * MiB);
  EXPECT_EQ(host_products_address_space(1, 2 * MiB + page), 198 * MiB + page);
  EXPECT_EQ(host_products_address_space(2, 1024 * MiB + page), 2 * (1156 * MiB + page) + 64 * MiB);
}

// A new thread's stack is glibc's default size and its guard page; the
// default follows the stack limit a process starts with, and is 2 MiB when
// that is unlimited. Each child starts under the limit set here.
TEST(BlasThreadsDeathTest, NewThreadStackFollowsTheStackLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &before), 0);
  const auto stack_is = [](uint64_t expected) { std::_Exit(new_thread_stack() == expected ? 0 : 1); };
  for (const auto& [limit, expected] : {std::pair<rlim_t, uint64_t>{64 * MiB, 64 * MiB + page},
                                        {8 * MiB, 8 * MiB + page},
                                        {RLIM_INFINITY, 2 * MiB + page}}) {
    if (limit > before.rlim_max) continue;
    SCOPED_TRACE(limit);
    rlimit changed = before;
    changed.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &changed), 0);
    EXPECT_EXIT(stack_is(expected), ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &before), 0);
  }
}

// Only a mapping that failed is a shortage; a library that is not there or
// not a library is not, in the loader's own words.
TEST(BlasLoad, OnlyAFailedMappingLacksMemory) {
  vyr_support::testing::ScopedDirectory dir;
  const std::string empty = (dir.path() / "libopenblas.so.0").string();
  std::ofstream(empty).close();
  void* none = dlopen(empty.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(none, nullptr);
  const std::string too_short = dlerror();
  EXPECT_EQ(too_short, empty + ": file too short");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"libopenblas.so.0: failed to map segment from shared object", true},
      {"libopenblas.so.0: cannot allocate memory in static TLS block", true},
      {"libopenblas.so.0: cannot create shared object descriptor: Cannot allocate memory", true},
      {too_short, false},
      {"libopenblas.so.0: cannot open shared object file: No such file or directory", false},
      {"libopenblas.so.0: cannot open shared object file: Permission denied", false},
  };
  for (const auto& [reason, lacked] : cases) EXPECT_EQ(loader_lacked_memory(reason), lacked) << reason;
}

// A product that does not end within the deadline fails the set-up at the
// deadline, not when the product ends: its thread is left behind.
TEST(BlasThreadsDeathTest, AProductThatNeverEndsFailsAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto stuck = [] {
    std::promise<void> never;
    const auto started = std::chrono::steady_clock::now();
    const bool ended = ended_within(std::chrono::milliseconds(200), [future = never.get_future().share()] { future.wait(); });
    const auto waited = std::chrono::steady_clock::now() - started;
    if (ended) std::_Exit(1);
    if (waited < std::chrono::milliseconds(200) || waited > std::chrono::seconds(10)) std::_Exit(2);
    std::_Exit(ended_within(std::chrono::seconds(30), [] {}) ? 0 : 3);
  };
  EXPECT_EXIT(stuck(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
