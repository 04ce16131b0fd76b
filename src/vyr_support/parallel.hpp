// One data-parallel map over the work-stealing pool. Results come back in
// index order whatever the thread count; with fallible work the error of the
// lowest failing index is returned and work on higher indexes is skipped once
// a failure is known. Calls may nest (the pool runs inner maps on the same
// workers). A map called inside another map's task runs isolated: a thread
// that waits for it only helps with its own work, never with an outer map's
// iterations, so a caller may hold a lock across an inner map. Events logged
// by the work are reported inside the log spans of the map's caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "vyr_support/log.hpp"

namespace vyr_support {

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

#if defined(__SANITIZE_THREAD__)
// The pool hands tasks between threads inside the TBB library, which is not
// built with ThreadSanitizer: without these edges every write made before a
// map and read inside it (or made inside and read after) would be reported.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline void happens_before(void* address) { __tsan_release(address); }
inline void happens_after(void* address) { __tsan_acquire(address); }
#else
inline void happens_before(void*) {}
inline void happens_after(void*) {}
#endif

#if defined(__SANITIZE_THREAD__)
// A map's body, called out of line: inlined into the map's loop, the body's
// own accesses could be reported with the loop as their innermost frame,
// which scripts/tsan.supp leaves out for the map's own code, and a race in
// the body would go unreported.
template <class F>
[[gnu::noinline]] std::invoke_result_t<F&, size_t> call_body(F& f, size_t i) {
  return f(i);
}
#else
template <class F>
std::invoke_result_t<F&, size_t> call_body(F& f, size_t i) {
  return f(i);
}
#endif

// How many map tasks this thread is running, one inside another.
inline thread_local unsigned task_depth = 0;

struct TaskDepthScope {
  TaskDepthScope() { ++task_depth; }
  ~TaskDepthScope() { --task_depth; }
  TaskDepthScope(const TaskDepthScope&) = delete;
  TaskDepthScope& operator=(const TaskDepthScope&) = delete;
};

// parallel_for over [0, n). Inside a task, the map runs isolated: its waiting
// threads take only its own tasks, so the task may hold a lock across it. A
// thread outside every task (the program's own) waits without isolation and
// helps with whatever work is queued, the inner maps of its own tasks
// included: isolated, it could only watch while a worker ran a long inner
// map alone. Every task runs inside the caller's log spans, whichever
// thread takes it.
template <class Body>
void pool_for(size_t n, const Body& body) {
  char fork = 0;
  char join = 0;
  const std::vector<log::SpanRecord> spans = log::current_spans();
  happens_before(&fork);
  const auto run = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
      happens_after(&fork);
      const log::SpanScope scope(spans);
      const TaskDepthScope depth;
      body(range);
      happens_before(&join);
    });
  };
  if (task_depth == 0) {
    run();
  } else {
    tbb::this_task_arena::isolate(run);
  }
  happens_after(&join);
}

// A map nested in another map's task ends early, without a failure of its
// own, when the outer map is cancelled because one of its other tasks threw
// (memory that ran out, say): iterations not yet begun are skipped. Its
// results are then incomplete, and it throws rather than hand them back; the
// outer map reports the failure that cancelled it.
class MapCancelled : public std::runtime_error {
 public:
  MapCancelled() : std::runtime_error("parallel map cancelled by a failure in an enclosing map") {}
};

template <class T>
void require_complete(const std::vector<std::optional<T>>& slots) {
  for (const auto& s : slots) {
    if (!s) throw MapCancelled();
  }
}
}  // namespace detail

// Whether the map whose task this thread runs is being cancelled: one of its
// tasks, or of a map around it, threw (memory ran out, say), and what this
// task makes will be thrown away. False outside every map.
inline bool map_cancelled() { return tbb::is_current_task_group_canceling(); }

// For long work inside a map's task, called between its steps: gives the
// task up (throwing detail::MapCancelled, which the map drops in favour of
// the failure that cancelled it) once the map is being cancelled, so a
// failure is reported when the step under way ends rather than when all of
// the work has. Each step should cost far more than this call does.
inline void stop_if_map_cancelled() {
  if (map_cancelled()) throw detail::MapCancelled();
}

// f(i) -> std::expected<T, E> for i in [0, n): all values in index order, or
// the error of the lowest index that failed. Every index below the reported
// one ran and succeeded, so the answer does not depend on scheduling.
template <class F>
  requires detail::is_expected<std::invoke_result_t<F&, size_t>>::value
auto parallel_map(size_t n, F&& f)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, size_t>::value_type>,
                     typename std::invoke_result_t<F&, size_t>::error_type> {
  using R = std::invoke_result_t<F&, size_t>;
  using T = typename R::value_type;
  using E = typename R::error_type;
  std::vector<std::optional<T>> slots(n);
  std::atomic<size_t> first_failure{n};
  std::mutex failure_lock;
  std::optional<E> failure;
  detail::pool_for(n, [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      R r = detail::call_body(f, i);
      if (r) {
        slots[i].emplace(std::move(*r));
        continue;
      }
      std::lock_guard lock(failure_lock);
      if (i < first_failure.load(std::memory_order_relaxed)) {
        failure.emplace(std::move(r.error()));
        first_failure.store(i, std::memory_order_relaxed);
      }
      return;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  detail::require_complete(slots);
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// f(i) -> T for i in [0, n), infallible: all values in index order.
template <class F>
  requires(!detail::is_expected<std::invoke_result_t<F&, size_t>>::value &&
           !std::is_void_v<std::invoke_result_t<F&, size_t>>)
auto parallel_map(size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, size_t>> {
  using T = std::invoke_result_t<F&, size_t>;
  std::vector<std::optional<T>> slots(n);
  detail::pool_for(n, [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) slots[i].emplace(detail::call_body(f, i));
  });
  detail::require_complete(slots);
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace vyr_support
