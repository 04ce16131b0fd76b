// A progress clock for tests: it moves only when the test moves it. Tests
// install it with progress::ClockScope(fake_now).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "vyr_support/progress.hpp"

namespace vyr_support::testing {

inline std::atomic<progress::Clock::rep> fake_ticks{0};

inline progress::Clock::time_point fake_now() {
  return progress::Clock::time_point(progress::Clock::duration(fake_ticks.load()));
}

inline void move_clock(progress::Clock::duration d) { fake_ticks += d.count(); }

// Puts the clock `ahead` past any report made so far, on it or on the
// steady clock.
inline void move_clock_past_reports(progress::Clock::duration ahead) {
  fake_ticks = std::max(fake_ticks.load(), progress::Clock::now().time_since_epoch().count()) + ahead.count();
}

}  // namespace vyr_support::testing
