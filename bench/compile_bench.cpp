// The whole compile of the GEMM-GeLU-GEMM-GeLU MLP with a warm kernel cache:
// `build_package` at 64 tiles and on the whole board (with the board's ratio
// to the 64-tile build measured in the same run), the seconds of every stage
// of the board-scale compile, and the board-scale build at 1, 2, 4 and 8
// threads as ratios to one thread. Peak resident memory beside each.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include "peak_rss.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_codegen/pipeline.hpp"
#include "vyr_codegen/test_workloads.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/k537.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_codegen::PackageConfig;
using vyr_codegen::test_workloads::Workload;

constexpr uint16_t board = vyr_target::k537::tile_count;

PackageConfig bench_config(const Workload& w) {
  static const fs::path cache = [] {
    std::string dir = (fs::temp_directory_path() / "vyr-compile-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    return fs::path(dir) / "cache";
  }();
  return vyr_codegen::test_workloads::package_config(
      w, vyr_elf::Toolchain::from_sdk(VYR_STANDIN_SDK_DIR).with_cache_root({cache}), VYR_DEVICE_DIR);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One untimed build per tile count fills the kernel cache.
void warm(uint16_t tiles) {
  static std::set<uint16_t> done;
  if (!done.insert(tiles).second) return;
  const Workload w = vyr_codegen::test_workloads::mlp_workload(tiles);
  if (!vyr_codegen::build_package(w.graph, bench_config(w))) std::abort();
}

// Seconds of one build with a warm kernel cache.
double build_seconds(uint16_t tiles) {
  warm(tiles);
  const Workload w = vyr_codegen::test_workloads::mlp_workload(tiles);
  const PackageConfig config = bench_config(w);
  const auto start = std::chrono::steady_clock::now();
  auto built = vyr_codegen::build_package(w.graph, config);
  const double seconds = seconds_since(start);
  if (!built) {
    fmt::print(stderr, "{}\n", built.error().message());
    std::abort();
  }
  benchmark::DoNotOptimize(built);
  return seconds;
}

// range(0): tiles.
void BM_BuildMlp(benchmark::State& state) {
  vyr_support::log::set_filter("warn");
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const double baseline = tiles == 64 ? 0 : build_seconds(64);
  warm(tiles);
  vyr_bench::reset_peak_rss();
  double seconds = 0;
  for (auto _ : state) seconds = build_seconds(tiles);
  state.counters["build_s"] = seconds;
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  if (baseline > 0) state.counters["ratio_to_64_tiles"] = seconds / baseline;
}
BENCHMARK(BM_BuildMlp)->Arg(64)->Arg(board)->ArgName("tiles")->Iterations(1)->Unit(benchmark::kSecond);

// The stages of one board-scale compile, each timed on its own; the
// counters are seconds per stage.
void BM_BuildMlpStages(benchmark::State& state) {
  vyr_support::log::set_filter("warn");
  warm(board);
  const Workload w = vyr_codegen::test_workloads::mlp_workload(board);
  const PackageConfig config = vyr_codegen::build_configuration(bench_config(w), false);
  vyr_bench::reset_peak_rss();
  for (auto _ : state) {
    vyr_codegen::CompileState compile(w.graph, config);
    for (const vyr_codegen::CompileStage& stage : vyr_codegen::compile_stages()) {
      const auto start = std::chrono::steady_clock::now();
      if (auto r = stage.run(compile); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      state.counters[std::string(stage.name) + "_s"] = seconds_since(start);
    }
  }
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
}
BENCHMARK(BM_BuildMlpStages)->Iterations(1)->Unit(benchmark::kSecond);

// The board-scale build at 1, 2, 4 and 8 threads; counters are the ratio of
// each to the one-thread build of the same run.
void BM_BuildMlpThreads(benchmark::State& state) {
  vyr_support::log::set_filter("warn");
  warm(board);
  for (auto _ : state) {
    double one = 0;
    for (const int threads : {1, 2, 4, 8}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const double seconds = build_seconds(board);
      if (threads == 1) {
        one = seconds;
        state.counters["threads_1_s"] = seconds;
      } else {
        state.counters[fmt::format("threads_{}_x1", threads)] = seconds / one;
      }
    }
  }
}
BENCHMARK(BM_BuildMlpThreads)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
