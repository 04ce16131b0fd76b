// The compile of every plannable `vyr-tests` workload at its defaults, stage
// by stage, at 64 tiles and on the whole board: one row per workload, tile
// count and thread count, named BM_CompileWorkload/<workload>/tiles:<n> (and
// .../threads:1), so that --benchmark_filter picks workloads. Counters:
// seconds per stage (`<stage>_s`) and in all (`total_s`), the row's own
// peak resident memory (`peak_rss_mib`: of one compile of the row in a
// process of its own, so that earlier rows' memory does not count), and the ratios to baselines measured earlier in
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

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_codegen/pipeline.hpp"
#include "vyr_support/allocator.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/k537.hpp"
#include "workload_compile.hpp"

namespace {

using vyr_bench::CompileRow;
using vyr_bench::StageSeconds;
using vyr_bench::compile;
using vyr_bench::total;

constexpr uint32_t board = vyr_target::k537::tile_count;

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

// The peak resident memory of one compile of the row in a process of its
// own (the probe), in MiB: what earlier rows left in this process, freed or
// cached, does not count. The kernel cache is warm by then.
std::expected<double, std::string> own_peak_mib(const CompileRow& row, uint32_t tiles, int threads) {
  std::string tiles_text = std::to_string(tiles), threads_text = std::to_string(threads);
  const char* probe = VYR_COMPILE_PEAK_PROBE;
  char* const argv[] = {const_cast<char*>(probe), const_cast<char*>(row.name), tiles_text.data(),
                        threads_text.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return std::unexpected("cannot make a pipe for the peak probe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, probe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) return std::unexpected(fmt::format("cannot start {}: {}", probe, std::strerror(spawned)));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return std::unexpected("the peak probe's compile failed");
  }
  return std::stod(text);
}

// A stage of a millisecond or less at 64 tiles counts as one: its ratio
// then shows real growth instead of timer noise.
constexpr double least_baseline_seconds = 1e-3;

void compile_row(benchmark::State& state, const CompileRow& row, uint32_t tiles, int threads) {
  vyr_support::log::set_filter("warn");
  // Measured with the allocator settings the command runs with.
  vyr_support::allocator::set_up();
  std::optional<tbb::global_control> limit;
  if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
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
  if (const auto peak = own_peak_mib(row, tiles, threads)) {
    state.counters["peak_rss_mib"] = *peak;
  } else {
    label = peak.error();
  }
  if (tiles == 64) {
    if (!label.empty()) state.SetLabel(label);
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
  for (const CompileRow& row : vyr_bench::compile_rows) {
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
