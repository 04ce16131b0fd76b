// Planning the MLP smoke workload (GEMM-GeLU-GEMM-GeLU over [T, 64]
// activations and 64 x 64 weights) at 64 tiles and on the whole board, split
// into its phases: the candidate catalogue, the boundary search (a run with
// no exact costing, less the catalogue) and the finalists (a run with the
// compile's limits, less the run without). Each phase reports its seconds and
// the process's peak resident memory while it ran; the board-scale run also
// reports each phase's ratio to the 64-tile figure measured in the same run.
#include <benchmark/benchmark.h>

#include "mlp.hpp"
#include "peak_rss.hpp"

#include <algorithm>
#include <chrono>

#include "vyr_codegen/planner/candidates/catalogue.hpp"
#include "vyr_codegen/planner/plan.hpp"
#include "vyr_target/k537.hpp"

namespace {

using vyr_codegen::planner::SearchLimits;

struct Mlp : vyr_bench::MlpWorkload {
  vyr_codegen::planner::BoundaryLayouts boundary;

  explicit Mlp(uint16_t tiles) : MlpWorkload(tiles) { boundary = vyr_codegen::planner::boundary_layouts(g, config); }
};

struct Phase {
  double seconds = 0;
  double peak_mib = 0;
};

template <class F>
Phase measure(F&& f) {
  vyr_bench::reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), vyr_bench::peak_rss_mib()};
}

struct Phases {
  Phase catalogue, search, finalists;
  bool planned = false;  // the run with exact costing returned a plan
};

Phases plan_phases(uint16_t tiles) {
  const Mlp m(tiles);
  Phases p;
  p.catalogue = measure([&] { benchmark::DoNotOptimize(vyr_codegen::planner::candidates::catalogue(m.g, m.boundary, m.config)); });
  const Phase without =
      measure([&] { benchmark::DoNotOptimize(vyr_codegen::planner::plan(m.g, m.boundary, m.config, SearchLimits{128, 16, 0})); });
  Phase with;
  with = measure([&] { p.planned = vyr_codegen::planner::plan(m.g, m.boundary, m.config, SearchLimits{128, 16, 8}).has_value(); });
  p.search = {std::max(0.0, without.seconds - p.catalogue.seconds), without.peak_mib};
  p.finalists = {std::max(0.0, with.seconds - without.seconds), with.peak_mib};
  return p;
}

// range(0): tiles.
void BM_PlanMlp(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const Phases baseline = tiles == 64 ? Phases{} : plan_phases(64);
  Phases p;
  for (auto _ : state) p = plan_phases(tiles);
  state.counters["catalogue_s"] = p.catalogue.seconds;
  state.counters["search_s"] = p.search.seconds;
  state.counters["finalists_s"] = p.finalists.seconds;
  state.counters["catalogue_peak_mib"] = p.catalogue.peak_mib;
  state.counters["search_peak_mib"] = p.search.peak_mib;
  state.counters["finalists_peak_mib"] = p.finalists.peak_mib;
  state.counters["planned"] = p.planned ? 1 : 0;
  const auto ratio = [&](const char* name, double value, double base) {
    if (base > 0) state.counters[name] = value / base;
  };
  ratio("catalogue_x64", p.catalogue.seconds, baseline.catalogue.seconds);
  ratio("search_x64", p.search.seconds, baseline.search.seconds);
  ratio("finalists_x64", p.finalists.seconds, baseline.finalists.seconds);
}
BENCHMARK(BM_PlanMlp)->Arg(64)->Arg(vyr_target::k537::tile_count)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
