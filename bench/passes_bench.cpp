// The low pass pipeline over a copy-heavy board program: per operation two
// exchange phases with a local copy on every tile between them, where the
// copies read bytes the later phase writes, so exchange grouping tests every
// copy against the transfers of its tile's storage twice. Reports the time
// relative to the same program on 64 tiles measured in this run (a pass
// that stays per-tile should stay near 1472 / 64 = 23).
#include <benchmark/benchmark.h>

#include <chrono>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/passes.hpp"

namespace {

using vyr_codegen::low::copy::CopyPattern;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::ExchangePhase;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::tensor::layout::ShardExtent;

constexpr uint32_t kOperations = 8;
constexpr uint32_t kBytes = 256;

TileGraph copy_heavy_graph(uint16_t tiles) {
  TileGraph g;
  g.tiles = tiles;
  const auto type = vyr_codegen::tensor::layout::TensorType::make(
      {kBytes}, vyr_codegen::tensor::layout::Precision::f8f143(0), vyr_codegen::tensor::layout::Layout::row_sharded(1));
  // Per operation and tile: source X, exchange destination Y, copy target W.
  const auto shard = [&](uint16_t tile) {
    const BlockValueId id(static_cast<uint32_t>(g.shards.size()));
    g.shards.push_back(BlockValue{id, tile, type, {ShardExtent{0, 0, kBytes, kBytes}}, {ShardDefinition::Staging{}}});
    return id;
  };
  const auto half = [](BlockValueId s, uint32_t h) {
    return ShardView{s, {ShardExtent{0, h * kBytes / 2, (h + 1) * kBytes / 2, (h + 1) * kBytes / 2}}};
  };
  for (uint32_t op = 0; op < kOperations; ++op) {
    std::vector<BlockValueId> x, y, w;
    for (uint16_t t = 0; t < tiles; ++t) x.push_back(shard(t)), y.push_back(shard(t)), w.push_back(shard(t));
    const auto phase = [&](uint32_t h) {
      ExchangePhase p;
      p.id = ExchangePhaseId(static_cast<uint32_t>(g.exchanges.size()));
      p.provenance.operation = vyr_codegen::graph::OperationId(op);
      for (uint16_t t = 0; t < tiles; ++t) {
        p.exchanges.push_back(LogicalExchange{half(x[t], h), {half(y[(t + 1) % tiles], h)}, CopyOrder::Physical});
      }
      g.exchanges.push_back(std::move(p));
      g.region.operations.push_back({vyr_codegen::low::graph::ExchangeStep{g.exchanges.back().id}});
    };
    phase(0);
    for (uint16_t t = 0; t < tiles; ++t) {
      CopyRun run;
      run.operation = {CopyPattern::strided(2, 64, 64, 64), y[t], kBytes / 2, w[t], 0, 128};
      run.width = 8;
      run.source_alignment = run.destination_alignment = 8;
      g.copies.push_back(run);
      g.region.operations.push_back(
          {vyr_codegen::low::graph::CopyStep{t, vyr_codegen::low::graph::LocalCopyId(
                                                    static_cast<uint32_t>(g.copies.size() - 1))}});
    }
    phase(1);
  }
  return g;
}

double run_once(const TileGraph& graph) {
  TileGraph g = graph;
  const auto start = std::chrono::steady_clock::now();
  if (!vyr_codegen::low::passes::run(g, false)) std::abort();
  benchmark::DoNotOptimize(g.exchanges.size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LowPassesCopyHeavy(benchmark::State& state) {
  const TileGraph graph = copy_heavy_graph(static_cast<uint16_t>(state.range(0)));
  const TileGraph small = copy_heavy_graph(64);
  run_once(small);
  double baseline = 0;
  for (int i = 0; i < 20; ++i) baseline += run_once(small) / 20;
  double total = 0;
  for (auto _ : state) total += run_once(graph);
  state.counters["copies"] = static_cast<double>(graph.copies.size());
  state.counters["ratio_to_64_tiles"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_LowPassesCopyHeavy)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
