// Test helper: how many threads a parallel map started here would run on,
// the caller's included. A test that needs a pool worker asks this rather
// than the machine's core count: the pool follows the process's affinity
// mask (`taskset -c 0` leaves it the caller alone) and any limit a
// tbb::global_control sets.
#pragma once

#include <algorithm>
#include <cstddef>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace vyr_support::testing {

inline size_t pool_threads() {
  const auto arena = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// What a test that needs a pool worker says when it skips for want of one.
inline constexpr const char* no_pool_worker =
    "the pool has no worker here: it runs on the calling thread alone (one core in the affinity mask, or a limit "
    "of one thread)";

}  // namespace vyr_support::testing
