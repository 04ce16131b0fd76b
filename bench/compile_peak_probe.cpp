// Compiles one workload once and prints its peak resident memory in MiB:
// the compile benchmark starts it per row so that the row's peak is that of
// a process of its own, whatever earlier rows left behind in the
// benchmark's process. (The peak is read from the process itself: the
// kernel's child accounting also counts the parent's memory at the spawn.)
//
//   vyr_compile_peak_probe WORKLOAD TILES THREADS   (THREADS 0: the pool's default)
#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "peak_rss.hpp"
#include "vyr_support/allocator.hpp"
#include "vyr_support/log.hpp"
#include "workload_compile.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKLOAD TILES THREADS\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const vyr_bench::CompileRow* row = nullptr;
  for (const vyr_bench::CompileRow& r : vyr_bench::compile_rows) {
    if (r.name == name) row = &r;
  }
  if (row == nullptr) {
    std::fprintf(stderr, "unknown workload %s\n", argv[1]);
    return 2;
  }
  vyr_support::log::set_filter("warn");
  vyr_support::allocator::set_up();
  std::optional<tbb::global_control> limit;
  if (const int threads = std::atoi(argv[3]); threads != 0) {
    limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  }
  if (auto compiled = vyr_bench::compile(row->workload, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
      !compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", vyr_bench::peak_rss_mib());
  return 0;
}
