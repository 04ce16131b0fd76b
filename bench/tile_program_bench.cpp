// Building and writing the package of hand-made tile programs for the whole
// board: one runtime compile (a cache hit after the first), 1472 tile links,
// emission, assembly, validation and the package file. The baseline, measured
// in the same run, is the 1472 runtime links alone; the ratio shows what the
// rest of the build adds to them.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "peak_rss.hpp"
#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_support/log.hpp"

namespace {

namespace fs = std::filesystem;

vyr_elf::Toolchain bench_toolchain() {
  static const fs::path cache = [] {
    std::string dir = (fs::temp_directory_path() / "vyr-tile-program-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    return fs::path(dir) / "cache";
  }();
  return vyr_elf::Toolchain::from_sdk(VYR_STANDIN_SDK_DIR).with_cache_root({cache});
}

const fs::path runtime_source = fs::path(VYR_DEVICE_DIR) / "static_runtime.S";

// Seconds for the 1472 links of the runtime alone, as the build links it.
double links_alone() {
  auto artifact = bench_toolchain().compile(runtime_source, "static_runtime", {});
  if (!artifact) std::abort();
  const std::vector<std::vector<uint8_t>> objects = {artifact->object_bytes()};
  const std::vector<std::string> retained = {"vyr_stack_static_complete", "vyr_stack_static_host_run",
                                             "vyr_stack_static_repeat_call", "vyr_stack_static_worker_barrier"};
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t t = 0; t < 1472; ++t) {
    auto link = vyr_codegen::package::link_runtime(objects, t, 0x60000, 0x50180, {}, retained);
    if (!link) std::abort();
    benchmark::DoNotOptimize(link);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TileProgramPackage(benchmark::State& state) {
  vyr_support::log::set_filter("warn");
  vyr_bench::reset_peak_rss();
  const auto toolchain = bench_toolchain();
  size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto app = vyr_codegen::package::tile_program::build_tile_program_package({}, {}, {}, toolchain, runtime_source);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    std::ostringstream out;
    if (!app->write(out)) std::abort();
    bytes = out.str().size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_build = seconds / static_cast<double>(state.iterations());
  const double links = links_alone();
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  state.counters["package_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["links_alone_ms"] = links * 1e3;
  state.counters["ratio_to_links"] = per_build / links;
}
BENCHMARK(BM_TileProgramPackage)->Unit(benchmark::kMillisecond);

}  // namespace
