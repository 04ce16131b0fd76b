// Races planted in parallel_map bodies, for scripts/tsan: before its suite,
// it runs each of these under ThreadSanitizer with the suppressions the
// suite runs with, and fails unless every one is reported. A suppression
// that reaches into a map's body (its innermost frame, once the compiler has
// inlined the body into the map's loop, is the map's own code) would hide
// every race there. They race on purpose, so they are disabled, and they are
// built only under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)

#include "vyr_support/parallel.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace {

// Written by every body without a lock: the planted race.
size_t planted_counter = 0;

// Enough maps of enough indexes that the pool's threads join in.
constexpr size_t rounds = 50;
constexpr size_t indexes = size_t{1} << 12;

// Runs `maps` on a pool of four threads, whatever the processors the test
// may use: on one, the pool would have no thread besides the test's own.
template <class Maps>
void on_four_threads(const Maps& maps) {
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena arena(4);
  arena.execute(maps);
}

TEST(PlantedRace, DISABLED_InAMapsBody) {
  on_four_threads([] {
    for (size_t round = 0; round < rounds; ++round) {
      const auto out = vyr_support::parallel_map(indexes, [](size_t i) {
        planted_counter += i & 1;
        return i;
      });
      ASSERT_EQ(out.size(), indexes);
    }
  });
}

TEST(PlantedRace, DISABLED_InAFallibleMapsBody) {
  on_four_threads([] {
    for (size_t round = 0; round < rounds; ++round) {
      const auto out = vyr_support::parallel_map(indexes, [](size_t i) -> std::expected<size_t, int> {
        planted_counter += i & 1;
        return i;
      });
      ASSERT_TRUE(out);
    }
  });
}

}  // namespace

#endif
