// Test helper: what a piece of code writes to the process's standard error
// (file descriptor 2, so child processes that inherit it are captured too).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vyr_support::testing {

template <class F>
std::string standard_error_of(F f) {
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(sink), STDERR_FILENO);
  f();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  std::rewind(sink);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) out.append(buffer, n);
  std::fclose(sink);
  return out;
}

}  // namespace vyr_support::testing
