// The executing card's run of whole workloads at 1472 tiles. Each workload
// compiles once; its package then runs to its check on a fresh card with one
// card thread and on one with the machine's threads. A row reports the
// card's seconds (the wall time it spent running tiles) for both side by
// side, the words its fabric wrote to tile memories (a multicast word once
// for each receiver), and the card's seconds per word
// against a plain memory copy of as many words measured in the same run:
// how far the simulated fabric is from moving words at memory speed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fresh_card.hpp"
#include "sim/card.hpp"
#include "vyr_e2e_test/dispatch.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "workload.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::Arguments;
using vyr_e2e_test::Workload;

const fs::path work_directory = fs::temp_directory_path() / "vyr-card-run-bench";

struct CardRun {
  std::string error;             // empty when the run passed its check
  double card_seconds = 0;       // the card running tiles
  uint64_t words = 0;            // its fabric wrote to tile memories
  std::vector<uint64_t> cycles;  // by physical tile
};

// Loads the compiled workload onto a fresh executing card with `threads`
// card threads and runs it to its check.
CardRun run_on_card(Arguments a, const vyr_bench::GraphStage& built, const vyr_codegen::package::CompiledPackage& compiled,
                    const vyr_package::Application& application, unsigned threads) {
  auto card = vyr_bench::fresh_card(threads, a.device);
  CardRun out;
  // The card blocks the signals of the thread that opens it.
  std::thread([&] {
    auto runtime = vyr_bench::open_and_load(a, built, application);
    if (!runtime) {
      out.error = runtime.error();
      return;
    }
    auto checked = vyr_e2e_test::run_and_check(
        a, built.derived, vyr_e2e_test::LoadedRun{*runtime, application, built.graph, &compiled});
    if (!checked) out.error = checked.error().message();
  }).join();
  out.card_seconds = card->execution_seconds();
  out.words = card->exchanged_words();
  for (uint32_t t = 0; t < vyr_sim::Machine::max_tiles; ++t) out.cycles.push_back(card->tile_cycles(t));
  return out;
}

// Seconds per word of a plain copy of `words` 32-bit words, through buffers
// larger than the caches and touched before the clock starts.
double copy_seconds_per_word(uint64_t words) {
  constexpr size_t chunk = size_t{16} << 20;
  std::vector<uint32_t> from(chunk, 0x5A5A5A5A), to(chunk, 0);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t left = words; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk));
    std::memcpy(to.data(), from.data(), n * sizeof(uint32_t));
    benchmark::ClobberMemory();
    left -= n;
  }
  benchmark::DoNotOptimize(to.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(std::max<uint64_t>(words, 1));
}

void measure(benchmark::State& state, Workload workload) {
  vyr_sim::SimCard::install();
  fs::create_directories(work_directory);
  Arguments a = vyr_bench::workload_arguments(workload, 1472, work_directory / "card-run.vyrexe");
  const unsigned many = std::max(2u, std::thread::hardware_concurrency());
  CardRun one, all;
  for (auto _ : state) {
    const auto built = vyr_bench::graph_stage(a);
    if (!built) return state.SkipWithError(built.error().c_str());
    const auto compiled = vyr_codegen::build_package(built->graph, *built->config);
    if (!compiled) return state.SkipWithError(compiled.error().message().c_str());
    if (auto written = vyr_e2e_test::write_package(compiled->application, a.package); !written) {
      return state.SkipWithError(written.error().message().c_str());
    }
    const auto application = vyr_e2e_test::read_package(a.package);
    if (!application) return state.SkipWithError(application.error().message().c_str());
    one = run_on_card(a, *built, *compiled, *application, 1);
    all = run_on_card(a, *built, *compiled, *application, many);
    state.SetIterationTime(one.card_seconds);
  }
  for (const CardRun* run : {&one, &all}) {
    if (!run->error.empty()) return state.SkipWithError(run->error.c_str());
  }
  const double copy = copy_seconds_per_word(one.words);
  const double words = static_cast<double>(std::max<uint64_t>(one.words, 1));
  state.counters["card_s_1_thread"] = one.card_seconds;
  state.counters["card_s_N_threads"] = all.card_seconds;
  state.counters["N_over_1_card_speed"] = one.card_seconds / all.card_seconds;
  state.counters["exchanged_words"] = static_cast<double>(one.words);
  state.counters["card_s_per_word_1_thread"] = one.card_seconds / words;
  state.counters["copy_s_per_word"] = copy;
  state.counters["card_over_copy_1_thread"] = one.card_seconds / words / copy;
  state.counters["card_over_copy_N_threads"] = all.card_seconds / words / copy;
  state.counters["identical_1_and_N"] = one.cycles == all.cycles && one.words == all.words ? 1 : 0;
}

void BM_CardRunGemmSmoke(benchmark::State& s) { measure(s, Workload::GemmSmoke); }
void BM_CardRunMlpSmoke(benchmark::State& s) { measure(s, Workload::MlpSmoke); }
void BM_CardRunSiglipMlpBenchmark(benchmark::State& s) { measure(s, Workload::SiglipMlpBenchmark); }

BENCHMARK(BM_CardRunGemmSmoke)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CardRunMlpSmoke)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CardRunSiglipMlpBenchmark)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
