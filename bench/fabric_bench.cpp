// The executing card's exchange fabric: every exchange-stress pattern and
// the replay of each exchange phase of the MLP smoke workload (64 tiles), run
// whole through the tool's entry on a fresh executing card, once with one
// card thread and once with the machine's threads. Each reports the
// simulated cycles (the latest tile's counter at the end), simulated cycles
// per wall second the card spent running tiles, the ratio of its wall time to the one-thread delta
// pattern's (the smallest exchange, measured first in the same process), and
// whether the N-thread run left every tile at the same cycle as the
// one-thread run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fresh_card.hpp"
#include "sim/card.hpp"
#include "vyr_e2e_test/entry.hpp"
#include "workload.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::Arguments;
using vyr_e2e_test::ExchangeStressPattern;

const fs::path work_directory = fs::temp_directory_path() / "vyr-fabric-bench";

struct Outcome {
  bool passed = false;
  double seconds = 0;            // the whole run: build, load and run
  double executing_seconds = 0;  // the card running tiles
  std::vector<uint64_t> cycles;  // by physical tile
};

Outcome run_on_card(Arguments a, unsigned threads) {
  auto card = vyr_bench::fresh_card(threads, a.device);
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  // The card blocks the signals of the thread that opens it.
  std::thread([&] { out.passed = vyr_e2e_test::run(a).has_value(); }).join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.executing_seconds = card->execution_seconds();
  for (uint32_t t = 0; t < 1472; ++t) out.cycles.push_back(card->tile_cycles(t));
  return out;
}

double& baseline_seconds() {
  static double s = 0;
  return s;
}

void measure(benchmark::State& state, Arguments a) {
  vyr_sim::SimCard::install();
  fs::create_directories(work_directory);
  a.package = (work_directory / "fabric.vyrexe").string();
  const unsigned many = std::max(2u, std::thread::hardware_concurrency());
  Outcome one, all;
  for (auto _ : state) {
    one = run_on_card(a, 1);
    all = run_on_card(a, many);
    state.SetIterationTime(one.seconds);
  }
  if (!one.passed || !all.passed) {
    state.SkipWithError("the run failed on the executing card");
    return;
  }
  uint64_t latest = 0;
  for (uint64_t c : one.cycles) latest = std::max(latest, c);
  if (baseline_seconds() == 0) baseline_seconds() = one.seconds;
  state.counters["simulated_cycles"] = static_cast<double>(latest);
  state.counters["cycles_per_s_1_thread"] = static_cast<double>(latest) / one.executing_seconds;
  state.counters["cycles_per_s_N_threads"] = static_cast<double>(latest) / all.executing_seconds;
  state.counters["card_share_of_run"] = one.executing_seconds / one.seconds;
  state.counters["ratio_to_delta"] = one.seconds / baseline_seconds();
  state.counters["N_over_1_card_speed"] = one.executing_seconds / all.executing_seconds;
  state.counters["identical_1_and_N"] = one.cycles == all.cycles ? 1 : 0;
}

Arguments stress(ExchangeStressPattern pattern, uint32_t cases) {
  Arguments a = vyr_bench::workload_arguments(vyr_e2e_test::Workload::ExchangeStress, 1472, work_directory / "x");
  a.exchange_pattern = pattern;
  a.exchange_cases = cases;
  return a;
}

void BM_StressDelta(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Delta, 1)); }
void BM_StressBase(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Base, 8)); }
void BM_StressWide(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Wide, 16)); }
void BM_StressRandom(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Random, 128)); }
void BM_StressOverlap(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Overlap, 128)); }
void BM_StressLoopback(benchmark::State& s) { measure(s, stress(ExchangeStressPattern::Loopback, 128)); }
void BM_MlpPhaseReplay(benchmark::State& s) {
  Arguments a = vyr_bench::workload_arguments(vyr_e2e_test::Workload::MlpSmoke, 64, work_directory / "x");
  a.exchange_replay_phase = static_cast<uint64_t>(s.range(0));
  measure(s, a);
}

// The delta pattern first: the others' ratios are to it.
BENCHMARK(BM_StressDelta)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StressBase)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StressWide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StressRandom)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StressOverlap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StressLoopback)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MlpPhaseReplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
