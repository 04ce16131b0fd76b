// Greedy scheduling and materialization of one exchange phase of a layout
// conversion: every tile's shard is cut into four pieces that go to four
// tiles (piece j of tile t to tile t + 1 + j x tiles / 4, wrapping around the
// board), so every tile sends four and receives four transfers. Reports transfers per
// second and, for the full board, the time relative to a 64-tile phase
// measured in the same run (a per-tile stage should stay near 1472 / 64 = 23).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peak_rss.hpp"
#include "vyr_codegen/exchange/greedy.hpp"
#include "vyr_codegen/exchange/problem.hpp"

namespace {

using vyr_codegen::exchange::MaterializedSchedule;
using vyr_codegen::exchange::PendingTransfer;
using vyr_codegen::exchange::SchedulingProblem;
using vyr_codegen::exchange::TransferDestination;
using vyr_target::vyr21::fabric::Topology;

constexpr uint32_t kPieces = 4;
constexpr uint32_t kWords = 256;

std::vector<PendingTransfer> conversion_phase(uint16_t tiles) {
  std::vector<PendingTransfer> list;
  for (uint32_t t = 0; t < tiles; ++t) {
    for (uint32_t j = 0; j < kPieces; ++j) {
      const uint32_t destination = (t + 1 + j * (tiles / kPieces)) % tiles;
      PendingTransfer p;
      p.source_tile = static_cast<uint16_t>(t);
      p.source_addresses = {0x50000 + 4 * kWords * j};
      p.source_offset = 4 * kWords * j;
      p.words = kWords;
      p.destinations = {TransferDestination{static_cast<uint16_t>(destination), 0x60000 + 4 * kWords * j}};
      p.refresh_source_elements();
      list.push_back(std::move(p));
    }
  }
  return list;
}

uint32_t schedule_once(const std::vector<PendingTransfer>& list, uint16_t tiles) {
  const SchedulingProblem problem = SchedulingProblem::make(list, tiles);
  const std::vector<uint32_t> addresses(tiles, 0);
  const std::vector<uint64_t> counts(tiles, 0);
  auto s = vyr_codegen::exchange::greedy::schedule(Topology::k537(), problem, addresses, counts);
  if (!s) {
    std::fprintf(stderr, "exchange scheduling failed: %s\n", s.error().message().c_str());
    std::abort();
  }
  return s->horizon;
}

double seconds_per_schedule(uint16_t tiles, int repetitions) {
  const std::vector<PendingTransfer> list = conversion_phase(tiles);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) benchmark::DoNotOptimize(schedule_once(list, tiles));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
}

void BM_ScheduleConversionPhase(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const std::vector<PendingTransfer> list = conversion_phase(tiles);
  // The 64-tile baseline of the same conversion, measured in this run.
  const double baseline = seconds_per_schedule(64, 10);
  vyr_bench::reset_peak_rss();
  uint32_t horizon = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) horizon = schedule_once(list, tiles);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_schedule = elapsed / static_cast<double>(state.iterations());
  state.counters["transfers"] = static_cast<double>(list.size());
  state.counters["horizon"] = static_cast<double>(horizon);
  state.counters["transfers_per_second"] = benchmark::Counter(
      static_cast<double>(list.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ratio_to_64_tiles"] = per_schedule / baseline;
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
}
BENCHMARK(BM_ScheduleConversionPhase)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
