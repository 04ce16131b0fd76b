// Running out of memory in one step of a run: the allocation failure ends
// that step and comes back as the run's error, naming the step, so the run
// ends with a report and its cleanup rather than an abort.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The name of a step ("the compile"): a text of static storage, so a thread
// that reports a shortage can read it whenever it runs, even after the step
// has ended.
class StepName {
 public:
  template <size_t N>
  consteval StepName(const char (&text)[N]) : text_(text), size_(N - 1) {  // NOLINT: implicit from a literal
    if (text[N - 1] != '\0') throw "a step's name is a text literal";
  }
  consteval StepName(std::string_view text) : text_(text.data()), size_(text.size()) {  // NOLINT: from a constant
    if (text.data()[text.size()] != '\0') throw "a step's name is a text literal";
  }
  // The text, ended by a NUL byte.
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, size_}; }

 private:
  const char* text_;
  size_t size_;
};

// The error of a run that ran out of memory during `step` ("the compile"):
// "out of memory" over "during {step}".
vyr_support::AnyError out_of_memory(std::string_view step);

// The same over a cause that says why: "out of memory" over "during {step}"
// over `why`.
vyr_support::AnyError out_of_memory(std::string_view step, vyr_support::AnyError why);

// The error of a run whose thread could not be started during `step` (the
// system lacked the memory or the threads for it): "cannot start a thread"
// over "during {step}".
vyr_support::AnyError thread_not_started(std::string_view step);

// The same over a cause that says why.
vyr_support::AnyError thread_not_started(std::string_view step, vyr_support::AnyError why);

// The error of a run that could not start a program (the SDK's compiler)
// during `step` because the user may run no more processes: "cannot start a
// process" over "during {step}" over `why`.
vyr_support::AnyError process_not_started(std::string_view step, vyr_support::AnyError why);

// Whether `error` is one that out_of_memory, thread_not_started or
// process_not_started made.
bool is_out_of_memory(const vyr_support::Error& error);

// Whether `error`, or one of its causes, is the card's, the driver's or the
// system's report that memory ran out (a call failing with ENOMEM).
bool reports_no_memory(const vyr_support::Error& error);

// Whether `error`, or one of its causes, is the SDK's tool that the system
// refused to start for want of processes (the toolchain's I/O error of a
// start, with EAGAIN; a read that would block is no such refusal).
bool reports_no_process(const vyr_support::Error& error);

// What a step's own error `error` is as a run's error: a shortage over
// `step` with `error` as its cause when it reports one (above), else
// `error` itself.
vyr_support::AnyError step_error(std::string_view step, vyr_support::AnyError error);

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
  explicit StepUnderWay(StepName step);
  ~StepUnderWay();
  StepUnderWay(const StepUnderWay&) = delete;
  StepUnderWay& operator=(const StepUnderWay&) = delete;

 private:
  const char* outer_;
};

// The step under way (its name's text), or nullptr outside every step; any
// thread may read it at any time.
const char* step_under_way();

// Runs the step `run` (returning std::expected<T, E>); its error passes
// through, and an allocation failure anywhere inside it, on the pool's
// threads too, becomes out_of_memory(step) once the step has unwound and
// released what it held, as does the card's, driver's or system's report
// that memory ran out (kept as the cause); a thread the step could not start
// becomes thread_not_started(step), a program it could not start
// process_not_started(step).
template <class F>
auto during(StepName step, F&& run)
    -> std::expected<typename std::invoke_result_t<F&>::value_type, vyr_support::AnyError> {
  using T = typename std::invoke_result_t<F&>::value_type;
  const StepUnderWay under_way(step);
  try {
    auto result = std::invoke(run);
    if (!result) return std::unexpected(step_error(step.view(), vyr_support::AnyError(std::move(result.error()))));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (...) {
    return std::unexpected(shortage_during(step.view()));
  }
}

}  // namespace vyr_e2e_test
