// What every fuzz target shares: logging off (events would only slow the
// run) and one way to stop on a broken property.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "at_end.hpp"
#include "vyr_support/log.hpp"

namespace vyr_fuzz {

inline void quiet() {
  static const bool done = [] {
    vyr_support::log::set_filter("off");
    return true;
  }();
  (void)done;
}

// A property of the reader failed on this input: stop, so that the driver
// keeps the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz target property failed: %s\n", what);
  std::abort();
}

}  // namespace vyr_fuzz
