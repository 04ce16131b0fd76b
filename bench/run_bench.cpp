// One `vyr-tests` run on the simulated card, stage by stage, as the entry
// runs it: the checks and the graph, the compile, writing and reading back
// the package, reading the images with opening and loading the card, and the
// run and check. Two workloads: the diagnostic run (an empty graph; its run
// is the completion check) and the MLP smoke compile-and-load (its run needs
// a card that computes, so it stops after the load). Each stage at 1472
// tiles prints its ratio to the 64-tile run of the same process. The
// diagnostic run also runs on a card that executes the tile programs; each
// of its stages prints its ratio to the same stage on the protocol-level
// card, at the same tile count, in the same process. The GEMM and MLP smoke
// workloads run to their checks on the executing card at both tile counts,
// with the simulated cycles of their slowest tile beside the seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "peak_rss.hpp"
#include "sim/card.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/dispatch.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "workload.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::Arguments;

const fs::path work_directory = fs::temp_directory_path() / "vyr-run-bench";

// The stages in run order; a stage a workload skips stays out.
const std::vector<std::string> stage_names = {"graph", "compile", "write", "read", "load", "run"};

// Seconds per stage of the 64-tile run of each workload, and of the
// protocol-level diagnostic run at each tile count, for the ratios.
std::map<std::string, std::map<std::string, double>>& baselines() {
  static std::map<std::string, std::map<std::string, double>> m;
  return m;
}

Arguments arguments_for(vyr_e2e_test::Workload workload, uint32_t tiles) {
  Arguments a =
      vyr_bench::workload_arguments(workload, tiles, work_directory / ("bench-" + std::to_string(tiles) + ".vyrexe"));
  a.device = "sim:run-bench";  // the card this benchmark creates
  return a;
}

// Runs `work` and adds its wall time to `seconds`; returns what it returns.
template <class F>
auto timed(double& seconds, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// One run through the stages; false (with the benchmark told why) on an
// error.
bool run_stages(benchmark::State& state, const Arguments& a, bool check, bool executing,
                std::map<std::string, double>& seconds, uint64_t& simulated_cycles) {
  const auto fail = [&](const std::string& message) {
    state.SkipWithError(message.c_str());
    return false;
  };
  const auto built = timed(seconds["graph"], [&] { return vyr_bench::graph_stage(a); });
  if (!built) return fail(built.error());
  const auto compiled = timed(seconds["compile"], [&] { return vyr_codegen::build_package(built->graph, *built->config); });
  if (!compiled) return fail(compiled.error().message());
  const auto written = timed(seconds["write"], [&] { return vyr_e2e_test::write_package(compiled->application, a.package); });
  if (!written) return fail(written.error().message());
  const auto application = timed(seconds["read"], [&] { return vyr_e2e_test::read_package(a.package); });
  if (!application) return fail(application.error().message());
  auto card =
      vyr_sim::SimCard::create("run-bench", executing ? vyr_sim::SimCard::executing() : vyr_sim::SimCard::protocol());
  card->set_logging(false);
  auto runtime = timed(seconds["load"], [&] { return vyr_bench::open_and_load(a, *built, *application); });
  if (!runtime) return fail(runtime.error());
  if (!check) return true;
  const auto checked = timed(seconds["run"], [&] {
    return vyr_e2e_test::run_and_check(a, built->derived,
                                       vyr_e2e_test::LoadedRun{*runtime, *application, built->graph, &*compiled});
  });
  if (!checked) return fail(checked.error().message());
  simulated_cycles = 0;
  for (uint32_t t = 0; t < vyr_sim::Machine::max_tiles; ++t) simulated_cycles = std::max(simulated_cycles, card->tile_cycles(t));
  return true;
}

void run_benchmark(benchmark::State& state, const std::string& name, vyr_e2e_test::Workload workload, bool check,
                   bool executing = false) {
  vyr_sim::SimCard::install();
  fs::create_directories(work_directory);
  const auto tiles = static_cast<uint32_t>(state.range(0));
  const Arguments a = arguments_for(workload, tiles);
  std::map<std::string, double> seconds;
  uint64_t cycles = 0;
  // The first run of the process compiles the static runtime and fills the
  // kernel cache; the baseline runs once untimed so neither size pays it.
  if (tiles == 64 && !run_stages(state, a, check, executing, seconds, cycles)) return;
  seconds.clear();
  vyr_bench::reset_peak_rss();
  for (auto _ : state) {
    double total = 0;
    std::map<std::string, double> before = seconds;
    if (!run_stages(state, a, check, executing, seconds, cycles)) break;
    for (const auto& [stage, s] : seconds) total += s - before[stage];
    state.SetIterationTime(total);
  }
  const auto iterations = static_cast<double>(state.iterations());
  if (iterations == 0) return;
  auto& baseline = baselines()[name];
  auto& protocol = baselines()["diagnostic/" + std::to_string(tiles)];
  // The diagnostic run on the executing card compares with the protocol-level
  // one; every other workload with its own 64-tile run.
  const bool to_protocol = executing && workload == vyr_e2e_test::Workload::Diagnostic;
  if (executing) {
    state.counters["simulated_cycles"] = static_cast<double>(cycles);
    if (tiles == 64) {
      baseline["simulated_cycles"] = static_cast<double>(cycles);
    } else if (auto base = baseline.find("simulated_cycles"); base != baseline.end() && base->second > 0) {
      state.counters["simulated_cycles_ratio_to_64"] = static_cast<double>(cycles) / base->second;
    }
  }
  for (const auto& stage : stage_names) {
    const auto found = seconds.find(stage);
    if (found == seconds.end()) continue;
    const double per_run = found->second / iterations;
    state.counters[stage + "_s"] = per_run;
    if (name == "diagnostic") protocol[stage] = per_run;
    if (to_protocol) {
      if (auto base = protocol.find(stage); base != protocol.end() && base->second > 0) {
        state.counters[stage + "_ratio_to_protocol"] = per_run / base->second;
      }
    } else if (tiles == 64) {
      baseline[stage] = per_run;
    } else if (auto base = baseline.find(stage); base != baseline.end() && base->second > 0) {
      state.counters[stage + "_ratio_to_64"] = per_run / base->second;
    }
  }
  state.counters["peak_rss_MiB"] = vyr_bench::peak_rss_mib();
}

void BM_DiagnosticRun(benchmark::State& state) {
  run_benchmark(state, "diagnostic", vyr_e2e_test::Workload::Diagnostic, true);
}
void BM_DiagnosticRunExecuting(benchmark::State& state) {
  run_benchmark(state, "diagnostic-executing", vyr_e2e_test::Workload::Diagnostic, true, true);
}
void BM_GemmSmokeExecuting(benchmark::State& state) {
  run_benchmark(state, "gemm-executing", vyr_e2e_test::Workload::GemmSmoke, true, true);
}
void BM_MlpSmokeExecuting(benchmark::State& state) {
  run_benchmark(state, "mlp-executing", vyr_e2e_test::Workload::MlpSmoke, true, true);
}
void BM_MlpCompileAndLoad(benchmark::State& state) {
  run_benchmark(state, "mlp", vyr_e2e_test::Workload::MlpSmoke, false);
}

// The 64-tile baseline runs first.
BENCHMARK(BM_DiagnosticRun)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// After the protocol-level runs it is compared with.
BENCHMARK(BM_DiagnosticRunExecuting)->Arg(1472)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// Each workload's 64-tile run before its 1472-tile run.
BENCHMARK(BM_GemmSmokeExecuting)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MlpSmokeExecuting)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MlpCompileAndLoad)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
