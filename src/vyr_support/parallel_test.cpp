#include "vyr_support/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "vyr_support/log.hpp"
#include "vyr_support/testing/pool.hpp"

namespace {

using vyr_support::testing::no_pool_worker;
using vyr_support::testing::pool_threads;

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

// The program's thread, done with its own outer iteration, must help with the
// inner map a worker started: waiting isolated it could only watch. The two
// outer iterations meet first, so each runs on its own thread; the inner
// iterations wait (up to a deadline, so a fault fails instead of hanging)
// until the program's thread has taken one of them.
TEST(ParallelMap, ProgramThreadHelpsWithAWorkersInnerMap) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
  if (pool_threads() < 2) GTEST_SKIP() << no_pool_worker;
  const std::thread::id program = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> arrived = 0;
  std::atomic<bool> program_helped = false;
  std::atomic<bool> met = true;
  auto out = vyr_support::parallel_map(2, [&](size_t) {
    ++arrived;
    while (arrived.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        met = false;
        return size_t{0};
      }
      std::this_thread::yield();
    }
    if (std::this_thread::get_id() == program) return size_t{0};
    auto inner = vyr_support::parallel_map(64, [&](size_t) {
      if (std::this_thread::get_id() == program) program_helped = true;
      while (!program_helped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return size_t{1};
    });
    return inner.size();
  });
  if (!met.load()) GTEST_SKIP() << "the pool gave this test a single thread";
  EXPECT_EQ(out[0] + out[1], 64u);
  EXPECT_TRUE(program_helped.load());
}

// A map of two tasks that begin together, each on a thread of its own (the
// pool is given two). Waits are bounded, so a fault fails instead of
// hanging.
class TwoTogether {
 public:
  // Waits until `met()` holds or the deadline passes; whether it held.
  bool wait_for(const auto& met) const {
    while (!met()) {
      if (std::chrono::steady_clock::now() > deadline_) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The map of `task(i)` for i in {0, 1}, each called once both tasks have
  // begun; what the map throws passes through.
  template <class F>
  std::vector<size_t> run(const F& task) {
    return vyr_support::parallel_map(2, [&](size_t i) {
      ++arrived_;
      if (!wait_for([&] { return arrived_.load() == 2; })) {
        together_ = false;
        return size_t{0};
      }
      return task(i);
    });
  }
  // Whether the two tasks met: false when the pool gave the map one thread.
  bool together() const { return together_.load(); }

 private:
  tbb::global_control limit_{tbb::global_control::max_allowed_parallelism, 2};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::atomic<int> arrived_ = 0;
  std::atomic<bool> together_ = true;
};

// An outer iteration that throws cancels the map, and an inner map running
// in another outer iteration then skips the iterations it has not begun: it
// must not hand back its incomplete results (reading a result never made),
// and the outer map throws the failure that cancelled it.
TEST(ParallelMap, AnInnerMapCancelledByAnOuterFailureHandsBackNothing) {
  TwoTogether two;
  if (pool_threads() < 2) GTEST_SKIP() << no_pool_worker;
  std::atomic<bool> inner_started = false;
  std::atomic<bool> inner_returned = false;
  bool threw = false;
  try {
    (void)two.run([&](size_t i) {
      if (i == 0) {
        (void)two.wait_for([&] { return inner_started.load(); });
        throw std::bad_alloc();
      }
      auto inner = vyr_support::parallel_map(256, [&](size_t) {
        inner_started = true;
        (void)two.wait_for([] { return tbb::is_current_task_group_canceling(); });
        return size_t{1};
      });
      inner_returned = true;
      return inner.size();
    });
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  if (!two.together()) GTEST_SKIP() << "the pool gave this test a single thread";
  EXPECT_TRUE(threw);
  EXPECT_FALSE(inner_returned.load());
}

// Long work in one task gives itself up at its next cancellation point once
// another task of the map throws: the map reports that failure without
// waiting for the work to run to its end.
TEST(ParallelMap, LongWorkStopsAtItsCancellationPointWhenAnotherTaskFails) {
  TwoTogether two;
  if (pool_threads() < 2) GTEST_SKIP() << no_pool_worker;
  std::atomic<bool> working = false;
  std::atomic<bool> ran_to_end = false;
  bool threw = false;
  try {
    (void)two.run([&](size_t i) {
      if (i == 0) {
        (void)two.wait_for([&] { return working.load(); });
        throw std::bad_alloc();
      }
      working = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end && two.together()) {
        vyr_support::stop_if_map_cancelled();
        std::this_thread::yield();
      }
      ran_to_end = true;
      return size_t{1};
    });
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  if (!two.together()) GTEST_SKIP() << "the pool gave this test a single thread";
  EXPECT_TRUE(threw);
  EXPECT_FALSE(ran_to_end.load());
}

// Outside every map, and in a map that nothing cancels, work goes on past
// its cancellation points.
TEST(ParallelMap, CancellationPointsStopNothingElse) {
  EXPECT_FALSE(vyr_support::map_cancelled());
  EXPECT_NO_THROW(vyr_support::stop_if_map_cancelled());
  const auto cancelled = vyr_support::parallel_map(4, [](size_t) {
    vyr_support::stop_if_map_cancelled();
    return vyr_support::map_cancelled();
  });
  EXPECT_EQ(cancelled, std::vector<bool>(4, false));
}

// Events logged by the map's tasks, on whatever thread, are reported inside
// the caller's spans, with a span a task opens nested inside those; pool
// threads keep none of it once the map is over. With one thread or four the
// same events carry the same spans.
TEST(ParallelMap, TasksLogInsideTheCallersSpans) {
  if (pool_threads() < 2) GTEST_SKIP() << no_pool_worker;
  namespace log = vyr_support::log;
  log::Capture capture(log::Level::Info);
  // Per event: the task index and its spans as "name{field values}" texts.
  using Seen = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto run = [&](int threads, bool in_span) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    capture.clear();
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere = false;
    // One deadline for the whole map: a pool thread that never comes fails
    // the test in 10 s, whatever number of tasks the caller runs meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto map = [&] {
      return vyr_support::parallel_map(64, [&](size_t i) {
        if (std::this_thread::get_id() != caller) {
          elsewhere = true;
        } else if (threads > 1) {
          // Hold the caller's thread until a pool thread has taken a task.
          while (!elsewhere && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        if (i % 2 == 1) {
          log::Span task(log::Level::Info, "vyr_support::parallel", "task", {log::field("index", i)});
          VYR_INFO("vyr_support::parallel", "task ran", log::field("index", i));
        } else {
          VYR_INFO("vyr_support::parallel", "task ran", log::field("index", i));
        }
        return i;
      });
    };
    if (in_span) {
      log::Span outer(log::Level::Info, "vyr_support::parallel", "outer", {log::field("tiles", 64u)});
      EXPECT_EQ(map().size(), 64u);
    } else {
      EXPECT_EQ(map().size(), 64u);
    }
    if (threads > 1) {
      EXPECT_TRUE(elsewhere.load());
    }
    Seen seen;
    for (const log::Event& e : capture.find("task ran")) {
      std::vector<std::string> spans;
      for (const log::SpanRecord& span : e.spans) {
        std::string text = span.name + "{";
        for (const log::Field& f : span.fields) text += f.name + "=" + std::to_string(std::get<uint64_t>(f.value));
        spans.push_back(text + "}");
      }
      seen.emplace_back(*e.field_text("index"), std::move(spans));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const Seen many = run(4, true);
  ASSERT_EQ(many.size(), 64u);
  for (const auto& [index, spans] : many) {
    const bool odd = std::stoul(index) % 2 == 1;
    ASSERT_EQ(spans.size(), odd ? 2u : 1u) << index;
    EXPECT_EQ(spans[0], "outer{tiles=64}");
    if (odd) {
      EXPECT_EQ(spans[1], "task{index=" + index + "}");
    }
  }
  EXPECT_EQ(run(1, true), many);
  // Once the caller has left its span, no task reports it any more.
  for (int threads : {4, 1}) {
    const Seen after = run(threads, false);
    ASSERT_EQ(after.size(), 64u);
    for (const auto& [index, spans] : after) EXPECT_EQ(spans.size(), std::stoul(index) % 2 == 1 ? 1u : 0u) << index;
  }
}

}  // namespace
