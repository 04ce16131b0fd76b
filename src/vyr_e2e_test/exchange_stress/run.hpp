// The exchange-stress run: build the chosen stress application, write it,
// load it, run its one "run" call under a watchdog, check completion and the
// readback, and print the stress result line.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress {

using WatchdogClock = std::chrono::steady_clock;

// A thread running `body`, or, when the system cannot start one (for lack
// of memory or threads among others), "failed to spawn thread" over the
// system's error.
std::expected<std::thread, vyr_support::AnyError> start_thread(std::move_only_function<void()> body);

// now + seconds on the monotonic clock; absent when the sum does not fit.
std::optional<WatchdogClock::time_point> watchdog_deadline(WatchdogClock::time_point now, uint64_t seconds);

// The watchdog's wait: until a stop message arrives or the deadline passes
// (no limit without one). On the deadline, or when the channel closes
// without a message, `report` is called once.
void watch(std::future<void> stop, std::optional<WatchdogClock::time_point> deadline,
           const std::function<void()>& report);

// Runs `work` while a watchdog thread waits for it to end: past `deadline`
// (none: no limit) the watchdog calls `report` once and leaves `work` alone.
// The watchdog is stopped and joined on every way out of `work`, an
// exception among them (memory running out mid-call), which goes on to the
// caller. A watchdog the system cannot start is start_thread's error; one
// whose wait itself failed is "exchange watchdog panicked", after `work`.
std::expected<void, vyr_support::AnyError> run_watched(
    std::optional<WatchdogClock::time_point> deadline, const std::function<void()>& report,
    const std::function<std::expected<void, vyr_support::AnyError>()>& work);

// The whole stress road; prints the result line on standard output on
// success.
std::expected<void, vyr_support::AnyError> run_exchange_stress(const Arguments& arguments, const Derived& derived);

}  // namespace vyr_e2e_test::exchange_stress
