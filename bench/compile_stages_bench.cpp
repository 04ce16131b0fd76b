// The compile of the MLP smoke workload (GEMM-GeLU-GEMM-GeLU over [T, 64]
// activations and 64 x 64 weights) stage by stage, as package building runs
// them: planning with the compile's limits, tile expansion with the low
// passes, projection onto the tiles, the provisional placement and its
// exchange lowering. Each stage reports its seconds; the board-scale run also
// reports each stage's ratio to the 64-tile figure and the one-thread time
// over the pool's, all measured in the same run.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>

#include "mlp.hpp"
#include "peak_rss.hpp"
#include "vyr_codegen/exchange.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/place.hpp"
#include "vyr_codegen/planner/plan.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_target/k537.hpp"

namespace {

const std::vector<vyr_codegen::place::Range> kWindows{{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

using Mlp = vyr_bench::Mlp;

struct Stages {
  double plan = 0, expand = 0, project = 0, place = 0, exchange = 0;
  double total() const { return plan + expand + project + place + exchange; }
};

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T must(auto&& result) {
  if (!result) std::abort();
  return std::move(*result);
}

Stages compile_stages(uint16_t tiles) {
  const Mlp m(tiles);
  Stages s;
  std::optional<vyr_codegen::mid::MidGraph> mid;
  s.plan = seconds_of([&] {
    mid = must<vyr_codegen::mid::MidGraph>(vyr_codegen::planner::plan(
        m.g, vyr_codegen::planner::boundary_layouts(m.g, m.config), m.config, vyr_codegen::planner::SearchLimits{128, 16, 8}));
  });
  vyr_codegen::storage::geometry::GeometryCache geometry;
  std::shared_ptr<const vyr_codegen::low::graph::TileGraph> graph;
  s.expand = seconds_of([&] {
    graph = must<std::shared_ptr<const vyr_codegen::low::graph::TileGraph>>(
        vyr_codegen::low::expand::expand_tiles_cached(*mid, false, true, geometry));
  });
  std::optional<vyr_codegen::low::LowGraph> low;
  s.project = seconds_of([&] { low = vyr_codegen::low::lower_to_tiles(graph, false); });
  std::optional<vyr_codegen::place::Placement> placement;
  s.place = seconds_of([&] {
    placement = must<vyr_codegen::place::Placement>(vyr_codegen::place::place_with_auxiliary(*low, kWindows, {}));
  });
  vyr_codegen::exchange::ExchangeScheduleCache cache;
  s.exchange = seconds_of([&] {
    benchmark::DoNotOptimize(must<std::vector<vyr_codegen::exchange::PhysicalExchangePhase>>(
        vyr_codegen::exchange::lower_exchanges_cached(*low, *placement, vyr_target::vyr21::fabric::Topology::k537(), 0,
                                                      cache)));
  });
  return s;
}

void report(benchmark::State& state, const Stages& s, const char* suffix) {
  const auto put = [&](const char* name, double v) { state.counters[std::string(name) + suffix] = v; };
  put("plan", s.plan);
  put("expand", s.expand);
  put("project", s.project);
  put("place", s.place);
  put("exchange", s.exchange);
  put("total", s.total());
}

// range(0): tiles; range(1): threads (0: the pool's default). The 1472-tile
// run also measures 64 tiles, giving `_x64` ratios per stage.
void BM_CompileMlpStages(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  std::optional<tbb::global_control> limit;
  if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  const Stages base = compile_stages(64);  // also warms first-touch allocations and tables
  vyr_bench::reset_peak_rss();
  Stages s;
  for (auto _ : state) s = compile_stages(tiles);
  report(state, s, "_s");
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  if (tiles != 64) {
    state.counters["plan_x64"] = s.plan / base.plan;
    state.counters["expand_x64"] = s.expand / base.expand;
    state.counters["place_x64"] = s.place / base.place;
    state.counters["exchange_x64"] = s.exchange / base.exchange;
  }
}
BENCHMARK(BM_CompileMlpStages)
    ->Args({64, 0})
    ->Args({vyr_target::k537::tile_count, 0})
    ->Args({vyr_target::k537::tile_count, 1})
    ->Args({vyr_target::k537::tile_count, 2})
    ->Args({vyr_target::k537::tile_count, 4})
    ->ArgNames({"tiles", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
