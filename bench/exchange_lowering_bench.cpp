// Exchange lowering of the MLP smoke workload (GEMM-GeLU-GEMM-GeLU over
// [T, 64] activations and 64 x 64 weights), as a package build runs it:
// planned with the compile's search limits, expanded to tiles, placed
// provisionally (no support areas) and finally (one support area per tile,
// which moves the buffers), and lowered after each placement with one schedule
// cache, so the second lowering replays the recipes of the first.
//
// BM_LowerMlpExchanges reports, per tile count, both lowerings' seconds, the
// second relative to the first, and for the full board each lowering relative
// to the 64-tile one; BM_LowerMlpExchangesThreads reports, on the full board,
// each lowering's time relative to one thread. Every baseline is measured in
// the same run; peak memory is that of the whole process (the placed MLP
// included).
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "mlp.hpp"
#include "peak_rss.hpp"
#include "vyr_codegen/exchange.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/place.hpp"
#include "vyr_codegen/planner/plan.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/k537.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

using vyr_codegen::exchange::ExchangeScheduleCache;
using vyr_codegen::place::AuxiliaryRequest;
using vyr_codegen::place::Placement;
using vyr_codegen::place::Range;
using vyr_target::vyr21::fabric::Topology;

const std::vector<Range> kWindows{{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

[[noreturn]] void fail(const char* stage, const std::string& message) {
  std::fprintf(stderr, "%s failed: %s\n", stage, message.c_str());
  std::abort();
}

// The MLP lowered to tiles and placed twice.
struct Placed {
  vyr_codegen::low::LowGraph low;
  Placement provisional;
  Placement final;
};

Placed placed_mlp(uint16_t tiles) {
  const vyr_bench::Mlp m(tiles);
  auto mid = vyr_codegen::planner::plan(m.g, m.boundary, m.config, vyr_codegen::planner::SearchLimits{128, 16, 8});
  if (!mid) fail("planning", mid.error().message());
  vyr_codegen::storage::geometry::GeometryCache geometry;
  auto graph = vyr_codegen::low::expand::expand_tiles_cached(*mid, false, false, geometry);
  if (!graph) fail("tile expansion", graph.error().message());
  Placed p{vyr_codegen::low::lower_to_tiles(*graph, false), {}, {}};
  auto provisional = vyr_codegen::place::place_with_auxiliary(p.low, kWindows, {});
  if (!provisional) fail("provisional placement", provisional.error().message());
  const std::vector<std::vector<AuxiliaryRequest>> support(
      tiles, std::vector<AuxiliaryRequest>{{"exchange rows", 4096, 32, 0, 0xFFFFFFFF}});
  auto final = vyr_codegen::place::place_with_auxiliary(p.low, kWindows, support);
  if (!final) fail("final placement", final.error().message());
  p.provisional = std::move(*provisional);
  p.final = std::move(*final);
  return p;
}

// Planning the full board takes a while: each tile count is placed once.
const Placed& mlp(uint16_t tiles) {
  static std::map<uint16_t, std::unique_ptr<Placed>> placed;
  auto& slot = placed[tiles];
  if (!slot) slot = std::make_unique<Placed>(placed_mlp(tiles));
  return *slot;
}

struct Lowering {
  double first = 0;   // seconds, empty cache
  double second = 0;  // seconds, replaying the first's recipes
  size_t phases = 0;
  size_t reused = 0;  // phases the second lowering replayed
};

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Lowering lower_twice(const Placed& p) {
  const Topology& topology = Topology::k537();
  ExchangeScheduleCache cache;
  Lowering out;
  out.first = seconds_of([&] {
    auto phases = vyr_codegen::exchange::lower_exchanges_cached(p.low, p.provisional, topology, 0, cache);
    if (!phases) fail("provisional exchange lowering", phases.error().message());
    out.phases = phases->size();
  });
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  out.second = seconds_of([&] {
    auto phases = vyr_codegen::exchange::lower_exchanges_cached(p.low, p.final, topology, 0, cache);
    if (!phases) fail("final exchange lowering", phases.error().message());
  });
  out.reused = capture.find("reused exchange optimization after validating relocated rows").size();
  return out;
}

// Keeps the fastest of several rounds, so that a stray pause stays out of
// the ratios.
void keep_fastest(Lowering& best, const Lowering& next) {
  if (best.first == 0) {  // nothing measured yet
    best = next;
    return;
  }
  best.first = std::min(best.first, next.first);
  best.second = std::min(best.second, next.second);
}

Lowering best_of(const Placed& p, int rounds) {
  Lowering best;
  for (int i = 0; i < rounds; ++i) keep_fastest(best, lower_twice(p));
  return best;
}

Lowering lower_twice_on(const Placed& p, size_t threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return lower_twice(p);
}

// range(0): tiles.
void BM_LowerMlpExchanges(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const Lowering baseline = best_of(mlp(64), 3);
  const Placed& p = mlp(tiles);
  vyr_bench::reset_peak_rss();
  Lowering l;
  for (auto _ : state) l = best_of(p, 3);
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  state.counters["phases"] = static_cast<double>(l.phases);
  state.counters["reused_phases"] = static_cast<double>(l.reused);
  state.counters["first_s"] = l.first;
  state.counters["second_s"] = l.second;
  state.counters["second_over_first"] = l.second / l.first;
  if (tiles != 64) {
    state.counters["first_over_64_tiles"] = l.first / baseline.first;
    state.counters["second_over_64_tiles"] = l.second / baseline.second;
  }
}
BENCHMARK(BM_LowerMlpExchanges)
    ->Arg(64)
    ->Arg(vyr_target::k537::tile_count)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): threads, on the full board.
void BM_LowerMlpExchangesThreads(benchmark::State& state) {
  const Placed& p = mlp(vyr_target::k537::tile_count);
  const auto threads = static_cast<size_t>(state.range(0));
  // Rounds alternate between one thread and `threads`, so that a change in
  // the machine's load reaches both sides of the ratio alike.
  Lowering one;
  Lowering l;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      keep_fastest(one, lower_twice_on(p, 1));
      keep_fastest(l, lower_twice_on(p, threads));
    }
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["first_s"] = l.first;
  state.counters["second_s"] = l.second;
  state.counters["first_over_1_thread"] = l.first / one.first;
  state.counters["second_over_1_thread"] = l.second / one.second;
}
BENCHMARK(BM_LowerMlpExchangesThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
