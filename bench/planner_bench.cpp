// GEMM candidate generation for the two GEMMs of the MLP smoke workload
// (GEMM-GeLU-GEMM-GeLU over [T, 64] activations and 64 x 64 weights), at 64
// tiles and on the whole board. Besides time, each reports its candidates,
// the solver's search counters (boxes visited, grids expanded) and, at board
// scale, the ratio to the 64-tile generation measured in the same run.
#include <benchmark/benchmark.h>

#include "peak_rss.hpp"

#include <chrono>

#include "vyr_codegen/planner/candidates.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_codegen/planner/gemm/generate.hpp"
#include "vyr_support/log.hpp"
#include "vyr_target/k537.hpp"

namespace {

using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::planner::candidates::LayoutSets;
using vyr_codegen::planner::candidates::TypeMap;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

// The workload's graph with the candidate layouts and types the catalogue
// gives its values: configured layouts for the inputs; for each GEMM result
// the default and GEMM result layouts, shared with the GeLU after it.
struct Mlp {
  HighGraph g;
  PipelineConfig config;
  TypeMap types;
  LayoutSets layouts;

  explicit Mlp(uint16_t tiles) {
    config.tiles = tiles;
    const ValueId left = *g.host_input("left", {tiles, 64});
    const ValueId w0 = *g.parameter("right.0", {64, 64});
    const ValueId w1 = *g.parameter("right.1", {64, 64});
    const ValueId h1 = *g.gemm(left, w0);
    const ValueId g1 = *g.gelu(h1);
    const ValueId h2 = *g.gemm(g1, w1);
    (void)g.gelu(h2);
    types[left] = TensorType::make({tiles, 64}, Precision::f16(), Layout::amp_left(64, tiles));
    layouts[left] = {Layout::amp_left(64, tiles)};
    for (ValueId w : {w0, w1}) {
      types[w] = TensorType::make({64, 64}, Precision::f16(), Layout::block_major_matrix(64, tiles));
      layouts[w] = {Layout::block_major_matrix(64, tiles)};
    }
    const TensorType result = TensorType::make({tiles, 64}, Precision::f16(), Layout{});
    std::set<Layout> set = vyr_codegen::planner::candidates::default_layouts(result.shape, Precision::f16(), tiles);
    for (const Layout& l : vyr_codegen::planner::gemm::output_layouts(result, tiles)) set.insert(l);
    for (ValueId v : {h1, g1, h2}) {
      layouts[v] = set;
      types[v] = TensorType{result.shape, {Precision::f16(), *set.begin()}};
    }
  }

  size_t generate(size_t position) const {
    auto r = vyr_codegen::planner::gemm::generate(g, position, types, config, false, false, layouts);
    return r ? r->size() : 0;
  }
};

double seconds_of(const Mlp& m, size_t position) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(m.generate(position));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): which GEMM (0 or 2, its operation index); range(1): tiles.
void BM_GemmGenerate(benchmark::State& state) {
  const auto position = static_cast<size_t>(state.range(0));
  const auto tiles = static_cast<uint16_t>(state.range(1));
  const Mlp m(tiles);
  // One untimed generation with the solver's debug events captured.
  uint64_t visited = 0;
  uint64_t expanded = 0;
  size_t candidates = 0;
  {
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    candidates = m.generate(position);
    for (const auto& e : capture.find("GEMM partition search")) {
      visited += std::stoull(e.field_text("visited").value_or("0"));
      expanded += std::stoull(e.field_text("expanded").value_or("0"));
    }
  }
  if (candidates == 0) state.SkipWithError("no candidates");
  const double baseline = tiles == 64 ? 0 : seconds_of(Mlp(64), position);
  vyr_bench::reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(m.generate(position));
  const double per_iteration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["visited"] = static_cast<double>(visited);
  state.counters["expanded"] = static_cast<double>(expanded);
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
  if (baseline > 0) state.counters["ratio_to_64_tiles"] = per_iteration / baseline;
}
BENCHMARK(BM_GemmGenerate)
    ->Args({0, 64})
    ->Args({0, vyr_target::k537::tile_count})
    ->Args({2, 64})
    ->Args({2, vyr_target::k537::tile_count})
    ->Unit(benchmark::kMillisecond);

}  // namespace
