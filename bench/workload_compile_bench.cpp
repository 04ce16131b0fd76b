// The compile of every plannable `vyr-tests` workload at its defaults, stage
// by stage, at 64 tiles and on the whole board: one row per workload, tile
// count and thread count, named BM_CompileWorkload/<workload>/tiles:<n> (and
// .../threads:1), so that --benchmark_filter picks workloads. Counters:
// seconds per stage (`<stage>_s`) and in all (`total_s`), the row's own
// peak resident memory (`peak_rss_mib`: its untimed compiles included, the
// earlier rows' memory not), and the ratios to baselines measured earlier in
// the same run: `<stage>_x64` and `total_x64` (the board against 64 tiles,
// measured first when the filter left the 64-tile row out; a workload that
// does not build at 64 tiles says so in its label instead) and, on the
// one-thread row, `pool_speedup` (one thread's seconds over the pool's, when
// the pool's row ran). A workload whose compile fails reports the failing
// stage and its error as the row's error.
//
// Some rows take many minutes; filter them out to measure the rest, e.g.
//   vyr_bench --benchmark_filter='BM_CompileWorkload/(diagnostic|mlp-smoke|elementwise-smoke)/'
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "peak_rss.hpp"
#include "vyr_codegen/pipeline.hpp"
#include "vyr_support/allocator.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/k537.hpp"
#include "workload.hpp"

namespace {

using vyr_e2e_test::Workload;

constexpr uint32_t board = vyr_target::k537::tile_count;

struct Row {
  const char* name;
  Workload workload;
};

// The workloads the planner can build.
constexpr Row rows[] = {
    {"diagnostic", Workload::Diagnostic},
    {"gemm-smoke", Workload::GemmSmoke},
    {"batched-gemm-smoke", Workload::BatchedGemmSmoke},
    {"mlp-smoke", Workload::MlpSmoke},
    {"elementwise-smoke", Workload::ElementwiseSmoke},
    {"gemm-benchmark", Workload::GemmBenchmark},
    {"siglip-mlp-benchmark", Workload::SiglipMlpBenchmark},
};

// Seconds per compile stage, in stage order.
using StageSeconds = std::vector<std::pair<std::string, double>>;

double total(const StageSeconds& s) {
  double sum = 0;
  for (const auto& [stage, seconds] : s) sum += seconds;
  return sum;
}

// One compile of the workload, each stage timed; the failing stage and its
// error otherwise.
std::expected<StageSeconds, std::string> compile(Workload workload, uint32_t tiles) {
  const auto package = std::filesystem::temp_directory_path() / "vyr-workload-compile-bench.vyrexe";
  VYR_TRY_ASSIGN(prepared, vyr_bench::graph_stage(vyr_bench::workload_arguments(workload, tiles, package)));
  const vyr_codegen::PackageConfig config = vyr_codegen::build_configuration(*prepared.config, false);
  if (auto checked = vyr_codegen::check_tile_count(config.pipeline.tiles); !checked) {
    return std::unexpected(checked.error().message());
  }
  vyr_codegen::CompileState state(prepared.graph, config);
  StageSeconds seconds;
  for (const vyr_codegen::CompileStage& stage : vyr_codegen::compile_stages()) {
    const auto start = std::chrono::steady_clock::now();
    if (auto r = stage.run(state); !r) return std::unexpected(fmt::format("{}: {}", stage.name, r.error().message()));
    seconds.emplace_back(stage.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

// The figures of rows that ran, by workload name: the 64-tile compile and
// the board's compile on the pool.
std::map<std::string, StageSeconds>& at_64() {
  static std::map<std::string, StageSeconds> m;
  return m;
}
std::map<std::string, double>& board_on_pool() {
  static std::map<std::string, double> m;
  return m;
}

// A stage of a millisecond or less at 64 tiles counts as one: its ratio
// then shows real growth instead of timer noise.
constexpr double least_baseline_seconds = 1e-3;

void compile_row(benchmark::State& state, const Row& row, uint32_t tiles, int threads) {
  vyr_support::log::set_filter("warn");
  // Measured with the allocator settings the command runs with.
  vyr_support::allocator::retain_freed_memory();
  std::optional<tbb::global_control> limit;
  if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  // The row's own peak, its untimed compiles included, as in a process of
  // its own: not the memory earlier rows freed and the allocator kept.
  vyr_bench::reset_peak_rss();
  std::string label;
  if (tiles != 64 && !at_64().contains(row.name)) {
    // The ratios need the 64-tile figures of this run; a workload too big
    // for 64 tiles is still measured on the board, without them.
    if (auto base = compile(row.workload, 64)) {
      at_64()[row.name] = *base;
    } else {
      label = "no 64-tile baseline: " + base.error();
    }
  } else if (tiles == 64) {
    // Untimed: fills the kernel cache and first-touch allocations.
    if (auto warm = compile(row.workload, 64); !warm) {
      state.SkipWithError(warm.error().c_str());
      return;
    }
  }
  StageSeconds seconds;
  for (auto _ : state) {
    auto compiled = compile(row.workload, tiles);
    if (!compiled) {
      state.SkipWithError(compiled.error().c_str());
      return;
    }
    seconds = std::move(*compiled);
    state.SetIterationTime(total(seconds));
  }
  for (const auto& [stage, s] : seconds) state.counters[stage + "_s"] = s;
  state.counters["total_s"] = total(seconds);
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  if (tiles == 64) {
    at_64()[row.name] = seconds;
    return;
  }
  if (const auto found = at_64().find(row.name); found != at_64().end()) {
    const StageSeconds& base = found->second;
    for (size_t i = 0; i < seconds.size() && i < base.size(); ++i) {
      state.counters[seconds[i].first + "_x64"] =
          seconds[i].second / std::max(base[i].second, least_baseline_seconds);
    }
    state.counters["total_x64"] = total(seconds) / std::max(total(base), least_baseline_seconds);
  }
  if (!label.empty()) state.SetLabel(label);
  if (threads == 0) {
    board_on_pool()[row.name] = total(seconds);
  } else if (const auto pool = board_on_pool().find(row.name); pool != board_on_pool().end()) {
    state.counters["pool_speedup"] = total(seconds) / pool->second;
  }
}

// Per workload: 64 tiles, then the board on the pool, then the board on one
// thread.
const bool registered = [] {
  for (const Row& row : rows) {
    for (const auto& [tiles, threads] : {std::pair{64u, 0}, std::pair{board, 0}, std::pair{board, 1}}) {
      const std::string name = fmt::format("BM_CompileWorkload/{}/tiles:{}{}", row.name, tiles,
                                           threads != 0 ? fmt::format("/threads:{}", threads) : "");
      benchmark::RegisterBenchmark(name.c_str(), [&row, tiles, threads](benchmark::State& state) {
        compile_row(state, row, tiles, threads);
      })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  return true;
}();

}  // namespace
