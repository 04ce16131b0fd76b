// Peak resident memory of the benchmark process, for benchmarks that report
// memory beside time.
#pragma once

#include <fstream>
#include <string>

namespace vyr_bench {

// Restarts the kernel's peak-RSS count for this process; false where the
// kernel does not offer it.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace vyr_bench
