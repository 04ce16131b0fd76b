/*
 * Runs a packaged graph workload through its host calls on an opened runtime. Two public entry
 * points share one protocol routine: find the package's "run" call and check the requested
 * inference count against it, start a host session, send the weights through "initialize" when the
 * application has weights, then make one "run" call per inference. After the last call finishes,
 * the routine checks tile completion on the device. Each step returns its error at once. Only a
 * failed start or a failed "run" invocation prints a device dump on standard error first.
 */
#include "vyr_e2e_test/host_calls.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/failure_diagnostics.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;

// Call names are matched exactly against the package's host-call names, so "run " with a trailing
// space does not count as the run call.
constexpr std::string_view run_call = "run";
constexpr std::string_view initialize_call = "initialize";

// Writes one line, "key=dump", to standard error and flushes it, so the dump is out before the
// error travels back up the stack.
void print_dump(std::string_view key, const vyr_runtime::Runtime& runtime,
                const vyr_package::Application& application) {
  const std::string dump = device_failure_diagnostics(runtime.device(), application);
  fmt::print(stderr, "{}={}\n", key, dump);
  std::fflush(stderr);
}

// prepare and check may be null; when prepare is set, it replaces input on every inference. With
// inferences equal to zero (only possible when the package was built for zero), the loop never
// runs, no completion check happens, and the result is an empty output.
std::expected<std::vector<uint8_t>, AnyError> run_protocol(const vyr_runtime::Runtime& runtime,
                                                           const vyr_package::Application& application,
                                                           std::span<const uint8_t> weights, const PrepareStep* prepare,
                                                           std::span<const uint8_t> input, uint64_t timeout_seconds,
                                                           uint32_t inferences, const CheckStep* check) {
  const vyr_package::HostCall* run = nullptr;
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == run_call) {
      run = &call;
      break;
    }
  }
  // This check and the count check below both fail before a host session is opened, so the device
  // is never touched.
  if (run == nullptr) return run_failure("package has no run call");
  if (inferences != run->invocations) {
    return run_failure(
        fmt::format("requested {} inference calls, but the package was built for {}", inferences, run->invocations));
  }

  auto session = runtime.host_session(application);
  if (!session) return failure(session.error());
  if (auto started = session->start(); !started) {
    print_dump("startFailureDiagnostics", runtime, application);
    return failure(started.error());
  }
  // Whether initialize is called depends on the application's weight bindings, not on the weights
  // span: a non-empty image is ignored when the application has none.
  if (!application.weights.empty()) {
    auto call = session->invoke_streaming_deferred(initialize_call, weights);
    if (!call) return failure(call.error());
    // initialize's result is collected only to surface its error; its bytes are discarded.
    if (auto discarded = session->collect(*call); !discarded) return failure(discarded.error());
  }

  std::vector<uint8_t> output;
  for (uint32_t n = 0; n < inferences; ++n) {
    std::vector<uint8_t> prepared;
    if (prepare != nullptr) {
      auto image = (*prepare)(n);
      if (!image) return std::unexpected(image.error());
      prepared = std::move(*image);
      // input now refers to prepared, which lives until the end of this iteration; each later
      // iteration calls prepare again before input is used.
      input = prepared;
    }
    auto call = session->invoke_streaming_deferred(run_call, input);
    if (!call) {
      print_dump("runFailureDiagnostics", runtime, application);
      return failure(call.error());
    }
    // A finish error returns without a dump; the dump is printed only when the invocation itself
    // fails.
    auto finished = session->finish(*call);
    if (!finished) return failure(finished.error());
    output = std::move(*finished);
    // Completion runs once, after the last finish and before the last check, so a completion
    // failure means the last inference is never checked.
    if (n + 1 == inferences) {
      auto complete =
          completion::diagnose_completion(runtime.device(), application, timeout_from_seconds(timeout_seconds));
      if (!complete) {
        // The message carries a fresh device dump, and the completion error is kept as the cause.
        return std::unexpected(AnyError(RunError(
            fmt::format("deviceFailureDiagnostics={}", device_failure_diagnostics(runtime.device(), application)),
            complete.error())));
      }
    }
    if (check != nullptr) {
      if (auto checked = (*check)(n, output); !checked) return std::unexpected(checked.error());
    }
  }
  return output;
}

}  // namespace

std::chrono::nanoseconds timeout_from_seconds(uint64_t seconds) {
  // This is the largest whole number of seconds whose nanosecond count still fits: 9'223'372'036
  // for a signed 64-bit count.
  constexpr uint64_t limit = static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
  // For example, 9'223'372'037 seconds would overflow when converted, so it saturates to the
  // maximum instead.
  if (seconds > limit) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::expected<std::vector<uint8_t>, AnyError> run_initialized_program(const vyr_runtime::Runtime& runtime,
                                                                      const vyr_package::Application& application,
                                                                      std::span<const uint8_t> weights,
                                                                      std::span<const uint8_t> input,
                                                                      uint64_t timeout_seconds) {
  // A single inference with fixed input and no check; the package must have been built for exactly
  // one run invocation.
  return run_protocol(runtime, application, weights, nullptr, input, timeout_seconds, 1, nullptr);
}

std::expected<std::vector<uint8_t>, AnyError> run_checked_inferences(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application, std::span<const uint8_t> weights,
    const PrepareStep& prepare, uint64_t timeout_seconds, uint32_t inferences, const CheckStep& check) {
  // The empty input span is never used, because prepare supplies the input of every inference.
  return run_protocol(runtime, application, weights, &prepare, {}, timeout_seconds, inferences, &check);
}

}  // namespace vyr_e2e_test
