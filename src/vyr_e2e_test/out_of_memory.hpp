// Running out of memory in one step of a run: the allocation failure ends
// that step and comes back as the run's error, naming the step, so the run
// ends with a report and its cleanup rather than an abort.
#pragma once

#include <expected>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The error of a run that ran out of memory during `step` ("the compile"):
// "out of memory" over "during {step}".
vyr_support::AnyError out_of_memory(std::string_view step);

// The error of a run whose thread could not be started during `step` (the
// system lacked the memory or the threads for it): "cannot start a thread"
// over "during {step}".
vyr_support::AnyError thread_not_started(std::string_view step);

// Whether `error` is one that out_of_memory or thread_not_started made.
bool is_out_of_memory(const vyr_support::Error& error);

// Ends the process with `status` once the C streams are flushed, without the
// exit handlers of the libraries: after memory ran out, OpenBLAS's handler
// waits for the threads it started at its load, and a thread still retrying
// its buffer's allocation would keep the process from ever ending.
[[noreturn]] void end_after_out_of_memory(int status);

// The report when not even the error can be made: one fixed line.
inline constexpr const char* out_of_memory_report = "Error: out of memory\n";

// Runs the step `run` (returning std::expected<T, E>); its error passes
// through, and an allocation failure anywhere inside it, on the pool's
// threads too, becomes out_of_memory(step) once the step has unwound and
// released what it held; a thread the step could not start becomes
// thread_not_started(step).
template <class F>
auto during(std::string_view step, F&& run)
    -> std::expected<typename std::invoke_result_t<F&>::value_type, vyr_support::AnyError> {
  using T = typename std::invoke_result_t<F&>::value_type;
  try {
    auto result = std::invoke(run);
    if (!result) return std::unexpected(vyr_support::AnyError(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(step));
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
    return std::unexpected(thread_not_started(step));
  }
}

}  // namespace vyr_e2e_test
