// Tile expansion of a compute-only program: every value cut into one row
// block per tile, a chain of GeLUs and bias additions. Reports shards per
// second and, for the full board, the time relative to a 64-tile expansion
// measured in the same run (a per-tile stage should stay near 1472 / 64 = 23).
#include <benchmark/benchmark.h>

#include <chrono>

#include "peak_rss.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/geometry.hpp"

namespace {

using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorTiling;
using vyr_codegen::tensor::layout::TensorType;

// Sixteen operations alternate GeLU and bias addition, eight of each, so the graph holds 2 + 16 =
// 18 values.
constexpr int kOperations = 16;

// Each value's id is its index in `g.values`, and its graph-level ValueId and last field take the
// same number, so ids stay dense and in creation order.
MidGraph compute_graph(uint16_t tiles) {
  MidGraph g;
  g.tile_count = tiles;
  const auto value = [&](TensorType type) {
    const MidValueId id(static_cast<uint32_t>(g.values.size()));
    g.values.push_back(MidValue{id, {}, std::move(type), vyr_codegen::graph::ValueId(id.value), id});
    return id;
  };
  // One row block per tile of 16 rows each: 64 tiles give a [1024, 256] value, and 1472 tiles give
  // [23552, 256].
  const TensorType block = TensorType::make({uint32_t{tiles} * 16, 256}, Precision::f16(), Layout::row_sharded(tiles));
  Layout everywhere = Layout::row_sharded(1);
  // The bias keeps a single-shard row layout, but its tiling is replaced with one built from the
  // tile count and the last axis.
  everywhere.tiling = TensorTiling{tiles, tiles, {AxisTiling{TensorAxis::from_end(1), 1}}};
  MidValueId current = value(block);
  const MidValueId bias = value(TensorType::make({1, 256}, Precision::f16(), everywhere));
  // Ids 0 and 1 are taken here, so the chain's results run from 2 to 17.
  g.inputs = {{"x", current, vyr_codegen::graph::InputKind::HostInput},
              {"bias", bias, vyr_codegen::graph::InputKind::Parameter}};
  // Each operation writes a fresh block and moves `current` to it, so after the loop `current` is
  // id 17, the only output.
  for (int i = 0; i < kOperations; ++i) {
    const MidValueId next = value(block);
    MidOperation op;
    // Operation i takes graph operation id i, so all sixteen sources are distinct.
    op.source = vyr_codegen::graph::OperationId(static_cast<uint32_t>(i));
    op.results = {next};
    if (i % 2 == 0) {
      op.kind = {MidOperationKind::Gelu{}};
      op.inputs = {current};
      op.operands = {OperandIndexing::elementwise(0)};
    } else {
      op.kind = {MidOperationKind::Add{}};
      op.inputs = {current, bias};
      op.operands = {OperandIndexing::elementwise(0), OperandIndexing::elementwise(0)};
    }
    g.operations.push_back(std::move(op));
    current = next;
  }
  g.outputs = {current};
  return g;
}

// A new GeometryCache on each call keeps cached geometry from earlier iterations out of the
// measured expansion. Any failure aborts, because the benchmark has no other way out. The return
// value is the shard count of the expanded program.
size_t expand_once(const MidGraph& graph) {
  vyr_codegen::storage::geometry::GeometryCache geometry;
  auto expanded = vyr_codegen::low::expand::expand_tiles_cached(graph, false, false, geometry);
  if (!expanded) std::abort();
  return (*expanded)->shards.size();
}

// Returns the mean wall time of `repetitions` expansions. DoNotOptimize keeps each result alive.
double seconds_per_expansion(const MidGraph& graph, int repetitions) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) benchmark::DoNotOptimize(expand_once(graph));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
}

void BM_ExpandComputeGraph(benchmark::State& state) {
  const auto tiles = static_cast<uint16_t>(state.range(0));
  const MidGraph graph = compute_graph(tiles);
  // The 64-tile baseline of the same program, measured in this run.
  const double baseline = seconds_per_expansion(compute_graph(64), 20);
  // Reset after the baseline, so the reported peak comes from the timed loop and not from the
  // baseline's freed memory.
  vyr_bench::reset_peak_rss();
  size_t shards = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) shards = expand_once(graph);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 0.46 s over 10 iterations gives 46 ms per expansion.
  const double per_expansion = elapsed / static_cast<double>(state.iterations());
  state.counters["shards"] = static_cast<double>(shards);
  // With kIsRate, the library divides shards × iterations by the run's time.
  state.counters["shards_per_second"] =
      benchmark::Counter(static_cast<double>(shards) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // A 46 ms expansion against a 2 ms baseline reports 23.
  state.counters["ratio_to_64_tiles"] = per_expansion / baseline;
  state.counters["peak_rss_mib"] = vyr_bench::peak_rss_mib();
}
BENCHMARK(BM_ExpandComputeGraph)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
