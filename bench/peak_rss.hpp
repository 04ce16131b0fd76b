// Peak resident memory of the benchmark process, for benchmarks that report
// memory beside time.
#pragma once

#include <fstream>
#include <string>

// __GLIBC__ comes from the C library's own headers, which the standard
// headers above bring in; before them it is never defined.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vyr_bench {

// Restarts the kernel's peak-RSS count for this process, so that the peak
// read next is what ran since; false where the kernel does not offer it. The
// count restarts at what is resident now, so heap memory freed earlier goes
// back to the system first: the allocator keeps freed pages resident (the
// more so after its set-up with no address-space limit), and the peak of a
// benchmark that ran after a bigger one would otherwise start at the bigger
// one's.
inline bool reset_peak_rss() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A memory figure of /proc/self/status ("VmHWM", "VmRSS") in MiB.
inline double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

inline double peak_rss_mib() { return status_mib("VmHWM"); }
inline double rss_mib() { return status_mib("VmRSS"); }

}  // namespace vyr_bench
