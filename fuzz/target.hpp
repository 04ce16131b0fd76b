// What every fuzz target shares: logging off (events would only slow the
// run) and one way to stop on a broken property.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vyr_support/log.hpp"

namespace vyr_fuzz {

inline void quiet() {
  static const bool done = [] {
    vyr_support::log::set_filter("off");
    return true;
  }();
  (void)done;
}

// Has the driver call `remove` once however the process ends: at the end of
// its mode, when an input passes a limit, on a crash, or on a signal that
// ends the process. What a target makes outside its input (files it lays out
// for a reader) goes with it. `remove` may run in a signal handler: it makes
// only calls that are safe there, on what it finds in plain arrays.
void at_end(void (*remove)());

// A property of the reader failed on this input: stop, so that the driver
// keeps the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz target property failed: %s\n", what);
  std::abort();
}

}  // namespace vyr_fuzz
