#include "vyr_support/parallel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <tbb/global_control.h>

namespace {

struct Failure {
  size_t index;
};

TEST(ParallelMap, ResultsInIndexOrder) {
  auto out = vyr_support::parallel_map(1000, [](size_t i) { return i * i; });
  ASSERT_EQ(out.size(), 1000u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
  EXPECT_TRUE(vyr_support::parallel_map(0, [](size_t i) { return i; }).empty());
}

TEST(ParallelMap, LowestFailingIndexWinsWhateverTheThreadCount) {
  for (int threads : {1, 2, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (int round = 0; round < 20; ++round) {
      auto r = vyr_support::parallel_map(500, [](size_t i) -> std::expected<size_t, Failure> {
        if (i == 137 || i == 311 || i == 499) return std::unexpected(Failure{i});
        return i;
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().index, 137u);
    }
  }
}

TEST(ParallelMap, SuccessCollectsEverything) {
  auto r = vyr_support::parallel_map(64, [](size_t i) -> std::expected<std::string, Failure> {
    return std::to_string(i);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[63], "63");
}

TEST(ParallelMap, Nests) {
  auto out = vyr_support::parallel_map(16, [](size_t i) {
    auto inner = vyr_support::parallel_map(16, [i](size_t j) { return i * 16 + j; });
    size_t sum = 0;
    for (size_t v : inner) sum += v;
    return sum;
  });
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i * 256 + 120);
}

// An outer iteration takes a lock and runs an inner map while holding it.
// A thread waiting for the inner map must only help with the inner work: were
// it handed another outer iteration, that iteration would try to take the
// lock its own thread already holds. Such a re-entry is counted instead of
// deadlocking, so the test fails rather than hangs.
TEST(ParallelMap, InnerMapUnderALockIsNeverHandedAnOuterIteration) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
  std::mutex lock;
  thread_local bool holding = false;
  std::atomic<int> reentered = 0;
  // A re-entry needs an unlucky steal, so give it many chances.
  for (int round = 0; round < 200; ++round) {
    auto out = vyr_support::parallel_map(64, [&](size_t i) {
      if (holding) {
        ++reentered;
        return size_t{0};
      }
      std::lock_guard guard(lock);
      holding = true;
      auto inner = vyr_support::parallel_map(256, [i](size_t j) {
        size_t v = i * 256 + j;
        for (int k = 0; k < 50; ++k) v = v * 2862933555777941757ull + 3037000493ull;
        return v & 1;
      });
      holding = false;
      size_t ones = 0;
      for (size_t v : inner) ones += v;
      return ones + 1;
    });
    ASSERT_EQ(out.size(), 64u);
  }
  EXPECT_EQ(reentered.load(), 0);
}

}  // namespace
