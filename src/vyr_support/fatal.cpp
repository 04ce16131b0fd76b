/*
 * Prints a fatal message to standard error, flushes it, then aborts the process.
 */
#include "vyr_support/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vyr_support {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vyr_support
