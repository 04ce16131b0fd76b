// Running out of memory in one step of a run: the allocation failure ends
// that step and comes back as the run's error, naming the step, so the run
// ends with a report and its cleanup rather than an abort.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The error of a run that ran out of memory during `step` ("the compile"):
// "out of memory" over "during {step}".
vyr_support::AnyError out_of_memory(std::string_view step);

// The same over a cause that says why: "out of memory" over "during {step}"
// over `why`.
vyr_support::AnyError out_of_memory(std::string_view step, vyr_support::AnyError why);

// The address space the process has mapped; nothing when it cannot be read.
std::optional<uint64_t> mapped_address_space();

// The address space the process may still map under its limit (RLIMIT_AS,
// as `ulimit -v` sets it); nothing when it has no limit or the size mapped
// cannot be read.
std::optional<uint64_t> address_space_left();

// The error of a run whose thread could not be started during `step` (the
// system lacked the memory or the threads for it): "cannot start a thread"
// over "during {step}".
vyr_support::AnyError thread_not_started(std::string_view step);

// The same over a cause that says why.
vyr_support::AnyError thread_not_started(std::string_view step, vyr_support::AnyError why);

// Whether `error` is one that out_of_memory or thread_not_started made.
bool is_out_of_memory(const vyr_support::Error& error);

// Whether `error`, or one of its causes, is the card's or the driver's
// report that memory ran out (a kernel call failing with ENOMEM).
bool reports_no_memory(const vyr_support::Error& error);

// Inside a catch handler: the shortage the exception being handled reports
// during `step` (an allocation failure; a thread the system or the pool
// could not start); any other exception is thrown on.
vyr_support::AnyError shortage_during(std::string_view step);

// Ends the process with `status` once the C streams are flushed, without the
// exit handlers of the libraries: after memory ran out, OpenBLAS's handler
// waits for the threads it started, and a thread still retrying its buffer's
// allocation would keep the process from ever ending.
[[noreturn]] void end_after_out_of_memory(int status);

// Claims the report of a shortage for the calling thread: true unless
// another thread claimed it first. Two threads can meet a shortage at once;
// only one reports it and ends the process.
bool claim_shortage_report();

// For a thread that lost the claim: waits for the thread that won it to end
// the process.
[[noreturn]] void wait_for_the_end();

// The report when not even the error can be made: one fixed line.
inline constexpr const char* out_of_memory_report = "Error: out of memory\n";

// Makes a shortage that escapes a thread of its own (a pool worker starting
// another, say) end the run as a shortage during the step under way: its
// report, status 1, no exit handlers. Any other uncaught exception ends as
// before.
void end_uncaught_shortages_with_a_report();

// glibc loads its unwinder the first time an exception leaves one of its own
// functions (a std::call_once whose function throws, say); when memory has
// run out that load fails and glibc aborts the process. Loading it now, while
// memory is there, lets such a shortage unwind to its report.
void load_the_unwinder_now();

// Holds back some address space until the first allocation that fails: it is
// given up then, and the unwinding that follows (exception objects, the
// pool's record of the failure, the report) finds room where the step that
// ran out would have left none.
void hold_room_for_the_unwinding();

// Marks `step` as the one under way while it lives, for a shortage that
// escapes a thread of its own.
class StepUnderWay {
 public:
  explicit StepUnderWay(const std::string_view& step);
  ~StepUnderWay();
  StepUnderWay(const StepUnderWay&) = delete;
  StepUnderWay& operator=(const StepUnderWay&) = delete;

 private:
  const std::string_view* outer_;
};

// Runs the step `run` (returning std::expected<T, E>); its error passes
// through, and an allocation failure anywhere inside it, on the pool's
// threads too, becomes out_of_memory(step) once the step has unwound and
// released what it held, as does the card's or driver's report that memory
// ran out; a thread the step could not start becomes
// thread_not_started(step).
template <class F>
auto during(std::string_view step, F&& run)
    -> std::expected<typename std::invoke_result_t<F&>::value_type, vyr_support::AnyError> {
  using T = typename std::invoke_result_t<F&>::value_type;
  const StepUnderWay under_way(step);
  try {
    auto result = std::invoke(run);
    if (!result) {
      if (reports_no_memory(result.error())) return std::unexpected(out_of_memory(step));
      return std::unexpected(vyr_support::AnyError(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (...) {
    return std::unexpected(shortage_during(step));
  }
}

}  // namespace vyr_e2e_test
