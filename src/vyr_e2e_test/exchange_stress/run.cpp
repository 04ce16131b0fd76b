/*
 * Builds the stress application for the chosen exchange pattern, writes its package, loads it on a
 * locked card and runs its single "run" call while a watchdog thread waits beside it, then prints
 * the result line. run_exchange_stress drives the sequence: build_package picks the builder, and
 * watched_run hands run_call to run_watched. run_watched shares a promise with the watchdog
 * thread, so setting its value is how the watchdog is stopped. Completion is diagnosed before the
 * call's output is collected, and the lock is released only after the card run ends.
 */
#include "vyr_e2e_test/exchange_stress/run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/device_images.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_lock.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_e2e_test/exchange_stress/base.hpp"
#include "vyr_e2e_test/exchange_stress/delta.hpp"
#include "vyr_e2e_test/exchange_stress/random_builder.hpp"
#include "vyr_e2e_test/exchange_stress/wide.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/out_of_memory.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

using vyr_support::AnyError;

// Register that run_call writes 1 into once the call is issued; the simulated-card test holds
// marks on this same register to make the call hang.
constexpr uint32_t host_sync_register = 0x3030;

std::expected<StressPackage, AnyError> build_package(const Arguments& arguments, const Derived& derived,
                                                     const vyr_elf::Toolchain& toolchain) {
  // Random, Overlap and Loopback share one builder and differ only in the two flags. Every listed
  // pattern returns, so the fatal call is reached only for a value outside the enumeration.
  switch (arguments.exchange_pattern) {
    case ExchangeStressPattern::Delta:
      return delta::build(toolchain, derived.runtime_source);
    case ExchangeStressPattern::Random:
    case ExchangeStressPattern::Overlap:
    case ExchangeStressPattern::Loopback: {
      StressOptions options;
      options.seed = arguments.exchange_seed;
      options.active_tiles = derived.tiles;
      options.cases = arguments.exchange_cases;
      options.max_words = arguments.exchange_max_words;
      options.max_transfers = arguments.exchange_max_transfers;
      options.compute_delay = arguments.exchange_compute_delay;
      options.overlap = arguments.exchange_pattern == ExchangeStressPattern::Overlap;
      options.loopback = arguments.exchange_pattern == ExchangeStressPattern::Loopback;
      return build(options, toolchain, derived.runtime_source);
    }
    case ExchangeStressPattern::Base:
      return base::build(toolchain, derived.runtime_source);
    case ExchangeStressPattern::Wide: {
      WideOptions options;
      options.active_tiles = derived.tiles;
      options.first_case = arguments.exchange_wide_first_case;
      options.cases = arguments.exchange_cases;
      options.payload_words = arguments.exchange_max_words;
      options.validate = !arguments.exchange_skip_validation;
      options.receiver_mask = arguments.exchange_wide_receiver_mask;
      options.explicit_configuration = arguments.exchange_wide_explicit_config;
      options.all_active = arguments.exchange_wide_all_active;
      options.pairs = arguments.exchange_wide_pairs;
      options.source = arguments.exchange_wide_source;
      options.first_destination = arguments.exchange_wide_first_destination;
      return build_wide(options, toolchain, derived.runtime_source);
    }
  }
  vyr_support::fatal("unknown exchange pattern");
}

// Count printed in the result line: delta always reports 1 and base 8, whatever --exchange-cases
// says; other patterns echo it, so --exchange-cases 3 prints exchangeCases=3.
uint32_t reported_cases(const Arguments& arguments) {
  switch (arguments.exchange_pattern) {
    case ExchangeStressPattern::Delta: return 1;
    case ExchangeStressPattern::Base: return 8;
    default: return arguments.exchange_cases;
  }
}

// Steps 2 to 6 of the run part: the call, the host sync mark, completion,
// collection and the readback check.
std::expected<void, AnyError> run_call(vyr_driver::HostSession& session, const vyr_driver::Device& device,
                                       const StressPackage& package, uint64_t timeout_seconds) {
  const std::vector<uint8_t> input(4, 0);
  // Deferred: the call is issued here, but its output is collected only after completion has been
  // diagnosed.
  auto call = session.invoke_streaming_deferred("run", input);
  if (!call) return failure(call.error());
  // The mark is written only after the call exists; a failed invoke returns before any mark
  // reaches the device.
  if (auto marked = device.write_sync_mark(host_sync_register, 1); !marked) return failure(marked.error());
  if (auto complete = completion::diagnose_completion(device, package.application, timeout_from_seconds(timeout_seconds));
      !complete) {
    return std::unexpected(complete.error());
  }
  // Collected only once the device has finished, so the readbacks reflect the completed run.
  auto output = session.collect(*call);
  if (!output) return failure(output.error());
  return package.validate_readbacks(*output);
}

// The run part under the watchdog.
std::expected<void, AnyError> watched_run(vyr_driver::HostSession& session, const vyr_driver::Device& device,
                                          const StressPackage& package, uint64_t timeout_seconds) {
  // When the deadline passes, the watchdog prints the live exchange state once and flushes it;
  // run_call is not interrupted and keeps its own result.
  return run_watched(
      watchdog_deadline(WatchdogClock::now(), timeout_seconds),
      [&] {
        fmt::print(stderr, "exchange watchdog: {}\n", package.live_exchange_state(device));
        std::fflush(stderr);
      },
      [&] { return run_call(session, device, package, timeout_seconds); });
}

}  // namespace

std::expected<std::thread, AnyError> start_thread(std::move_only_function<void()> body) {
  try {
    // The thread constructor throws std::system_error when the system cannot start a thread; its
    // code becomes the OS error, as with error 11 under a tight address-space limit.
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(vyr_support::files::os_failure("failed to spawn thread", e.code().value()));
  }
}

std::optional<WatchdogClock::time_point> watchdog_deadline(WatchdogClock::time_point now, uint64_t seconds) {
  using Duration = WatchdogClock::duration;
  // Whole seconds left between now and the clock's largest time point, truncated. Any request
  // above that gives no deadline: u64 max yields nullopt, while 0 yields now itself.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(WatchdogClock::time_point::max() - now);
  if (seconds > static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
}

void watch(std::future<void> stop, std::optional<WatchdogClock::time_point> deadline,
           const std::function<void()>& report) {
  if (deadline) {
    // On a timeout the report runs and the future is never read, leaving the worker alone.
    if (stop.wait_until(*deadline) == std::future_status::timeout) {
      report();
      return;
    }
  } else {
    stop.wait();
  }
  // Ready: a message, or a channel closed without one.
  try {
    // get throws future_error when the promise was destroyed without a value, which counts as a
    // closed channel and is reported.
    stop.get();
  } catch (const std::future_error&) {
    report();
  }
}

std::expected<void, AnyError> run_watched(std::optional<WatchdogClock::time_point> deadline,
                                          const std::function<void()>& report,
                                          const std::function<std::expected<void, AnyError>()>& work) {
  std::promise<void> stop;
  std::future<void> stopped = stop.get_future();
  // Written by the watchdog thread and read only after join, which orders the two accesses.
  bool panicked = false;
  // The future moves into the thread; report and panicked are captured by reference, which holds
  // because every path joins the thread before run_watched returns.
  auto watchdog = start_thread([&panicked, &report, deadline, stopped = std::move(stopped)]() mutable {
    try {
      watch(std::move(stopped), deadline, report);
    } catch (...) {
      panicked = true;
    }
  });
  if (!watchdog) return std::unexpected(std::move(watchdog.error()));
  // A joinable thread destroyed while an exception unwinds ends the process
  // without a word: the watchdog is let go and joined on that way out too.
  const auto stop_watchdog = [&] {
    // Setting the value wakes a watchdog still waiting, so the join returns at once; one that
    // already reported has returned.
    stop.set_value();
    watchdog->join();
  };
  std::expected<void, AnyError> result;
  try {
    result = work();
  } catch (...) {
    stop_watchdog();
    throw;
  }
  stop_watchdog();
  // A failed wait outranks the work's own result, even a success.
  if (panicked) return run_failure("exchange watchdog panicked");
  return result;
}

std::expected<void, AnyError> run_exchange_stress(const Arguments& arguments, const Derived& derived) {
  // Refused before anything is built, so no package file is left behind.
  if (auto reuse = check_stress_reuse(arguments); !reuse) return failure(reuse.error());
  const auto toolchain = vyr_elf::Toolchain::from_sdk(arguments.sdk);
  VYR_TRY_ASSIGN(package, during("the compile", [&] { return build_package(arguments, derived, toolchain); }));
  if (arguments.exchange_diagnostics) {
    // Without an explicit case the diagnostic covers case 0; it is printed before the package is
    // written.
    VYR_TRY_ASSIGN(text, package.static_diagnostic(arguments.exchange_diagnostic_case.value_or(0)));
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
  }
  if (auto written = during("the package write", [&] { return write_package(package.application, arguments.package); });
      !written) {
    return written;
  }
  VYR_TRY_ASSIGN(config_image, read_configuration_image(arguments.configuration));
  VYR_TRY_ASSIGN(bootloader_image, read_bootloader(derived.bootloader));
  // Taken only after both images are read, so a bad image never holds the device lock.
  VYR_TRY_ASSIGN(lock, lock_device(arguments));
  auto ran = during("the card run", [&]() -> std::expected<void, AnyError> {
    auto runtime = open_and_load_once(arguments.device, config_image, package.application, bootloader_image,
                                      package.application.host_exchange.startup_mark);
    if (!runtime) return failure(runtime.error());
    auto session = runtime->host_session(package.application);
    if (!session) return failure(session.error());
    if (auto started = session->start(); !started) return failure(started.error());
    auto result = watched_run(*session, runtime->device(), package, arguments.timeout_seconds);
    // The package's failure context, read from the device, heads the error, giving the "random
    // exchange failure; ..." line above the underlying cause.
    if (!result) {
      return std::unexpected(
          AnyError(RunError(package.failure_context(runtime->device()), std::move(result.error()))));
    }
    return {};
  });  // the card is released before the lock file is closed
  // Released on failure as well, before the error in ran is returned.
  lock.reset();
  if (!ran) return ran;
  // Printed only on success; the seed is shown in hex, e.g. seed=0x5659523231000001.
  standard_output::write(fmt::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n", arguments.package,
                                     arguments.exchange_seed, reported_cases(arguments)));
  return {};
}

}  // namespace vyr_e2e_test::exchange_stress
