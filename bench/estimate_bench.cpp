// The planner's hottest pricing code at board scale: the conversion traffic
// of a large re-layout over 1472 tiles, and the cost and memory analysis of
// a whole program of about 5000 values on the board.
#include <benchmark/benchmark.h>

#include "peak_rss.hpp"

#include <fstream>
#include <string>

#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/estimate/traffic.hpp"
#include "vyr_target/k537.hpp"

namespace {

using vyr_bench::peak_rss_mib;
using vyr_bench::reset_peak_rss;

using vyr_codegen::estimate::mid::analyze_observed;
using vyr_codegen::estimate::mid::CopyCostCache;
using vyr_codegen::estimate::mid::MemoryObserver;
using vyr_codegen::estimate::traffic::conversion_traffic;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;

constexpr uint16_t tiles = vyr_target::k537::tile_count;

// Block-major 16 x 16 blocks on a grid of 23 row bands by 64 column strips:
// every tile holds one block-aligned rectangle.
Layout block_major_grid() {
  Layout l;
  l.order = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16});
  l.tiling.tile_count = tiles;
  l.tiling.replicas = 1;
  l.tiling.axes = {
      AxisTiling{TensorAxis::from_end(1), 64, 1, 64, 64, 1, Padding::Zero, std::nullopt},
      AxisTiling{TensorAxis::from_end(2), 23, 1, 16, 16, 1, Padding::Zero, std::nullopt},
  };
  return l;
}

// [4096, 4096] F16 from row shards to block-major tiles: each row shard
// meets all 64 column strips, about 94000 pieces.
void BM_ConversionTrafficRowsToBlockMajor(benchmark::State& state) {
  const TensorType from = TensorType::make({4096, 4096}, Precision::f16(), Layout::row_sharded(tiles));
  const TensorType to = TensorType::make({4096, 4096}, Precision::f16(), block_major_grid());
  const OwnerMap owners;
  for (auto _ : state) {
    auto traffic = conversion_traffic({from, owners}, {to, owners}, {}, std::nullopt, tiles);
    if (!traffic) state.SkipWithError("conversion traffic is absent");
    benchmark::DoNotOptimize(traffic);
  }
}
BENCHMARK(BM_ConversionTrafficRowsToBlockMajor)->Unit(benchmark::kMillisecond);

// About 5000 values on the whole board: a chain over a [2944, 1024] F16
// activation, two rows per tile, mostly element-wise GeLUs, with a copy to
// the next tile (one of eight rotations) every eighth step and a round trip
// through block-major tiles every sixteenth; eight row-sharded parameters
// stay resident.
MidGraph board_program() {
  MidGraph g;
  g.tile_count = tiles;
  const TensorType activation = TensorType::make({2944, 1024}, Precision::f16(), Layout::row_sharded(tiles));
  const TensorType blocked = TensorType::make({2944, 1024}, Precision::f16(), block_major_grid());
  auto value = [&](const TensorType& type, OwnerMap owners) {
    const MidValueId id(static_cast<uint32_t>(g.values.size()));
    g.values.push_back(MidValue{id, std::move(owners), type, ValueId(id.value), id});
    return id;
  };
  auto operation = [&](MidOperationKind kind, MidValueId input, MidValueId result) {
    MidOperation op;
    op.inputs = {input};
    op.results = {result};
    op.kind = std::move(kind);
    if (op.kind.is_compute()) op.operands = {OperandIndexing::elementwise(0)};
    g.operations.push_back(std::move(op));
  };
  for (int i = 0; i < 8; ++i) {
    const MidValueId p = value(TensorType::make({2944, 64}, Precision::f16(), Layout::row_sharded(tiles)), OwnerMap{});
    g.inputs.push_back(MidInput{"w" + std::to_string(i), p, InputKind::Parameter});
  }
  MidValueId current = value(activation, OwnerMap{});
  g.inputs.push_back(MidInput{"x", current, InputKind::HostInput});
  uint16_t rotation = 0;
  while (g.values.size() < 5000) {
    const size_t step = g.values.size();
    if (step % 16 == 0) {
      const MidValueId b = value(blocked, OwnerMap{rotation, nullptr});
      operation({MidOperationKind::Copy{{}, CopyPolicy::Automatic, PackingPolicy::Direct}}, current, b);
      const MidValueId r = value(activation, OwnerMap{rotation, nullptr});
      operation({MidOperationKind::Copy{{}, CopyPolicy::Automatic, PackingPolicy::Direct}}, b, r);
      current = r;
    } else if (step % 8 == 0) {
      rotation = static_cast<uint16_t>((rotation + 1) % 8);
      const MidValueId r = value(activation, OwnerMap{rotation, nullptr});
      operation({MidOperationKind::Copy{{}, CopyPolicy::Automatic, PackingPolicy::Direct}}, current, r);
      current = r;
    } else {
      const MidValueId r = value(activation, OwnerMap{rotation, nullptr});
      operation({MidOperationKind::Gelu{}}, current, r);
      current = r;
    }
  }
  g.outputs = {current};
  return g;
}

// Argument 0: a fresh copy cost cache per analysis (every distinct copy
// priced); 1: one cache filled beforehand, as the planner keeps it for a
// search, so only the analysis itself is timed.
void BM_AnalyzeBoardProgram(benchmark::State& state) {
  static const MidGraph graph = board_program();
  const bool shared_cache = state.range(0) != 0;
  MemoryObserver observer;
  CopyCostCache shared;
  if (shared_cache) analyze_observed(graph, {}, observer, shared);
  const bool reset = reset_peak_rss();
  for (auto _ : state) {
    CopyCostCache fresh;
    auto estimate = analyze_observed(graph, {}, observer, shared_cache ? shared : fresh);
    if (!estimate) state.SkipWithError("the program cannot be costed");
    benchmark::DoNotOptimize(estimate);
  }
  state.counters["values"] = static_cast<double>(graph.values.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["peak_rss_reset"] = reset ? 1 : 0;
  state.SetLabel(shared_cache ? "shared cache" : "fresh cache");
}
BENCHMARK(BM_AnalyzeBoardProgram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
