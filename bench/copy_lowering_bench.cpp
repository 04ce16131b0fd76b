#include <benchmark/benchmark.h>

#include <chrono>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"

namespace {

using namespace vyr_codegen::mid::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::PackingPolicy;

// A program of layout conversions over `tiles` tiles, one copy of every
// policy: retile to half the tiles, rearrange into block-major on the same
// tiles, back to row-major on a quarter of them, retile to an eighth and
// multicast the whole tensor to four tiles.
MidGraph conversions(uint16_t tiles) {
  GraphBuilder b(tiles);
  const uint32_t rows = 16u * tiles;
  const auto x = b.input(f16({rows, 64}, row_major(tiles)));
  const auto half = b.value(f16({rows, 64}, row_major(tiles / 2)));
  b.add(copy(x, half, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(1)));
  const auto blocked = b.value(f16({rows, 64}, with_order(row_major(tiles / 2), block_matrix())));
  b.add(copy(half, blocked, offsets({0, 0}), CopyPolicy::LocalKernel, PackingPolicy::Direct, OperationId(2)));
  const auto quarter = b.value(f16({rows, 64}, row_major(tiles / 4)));
  b.add(copy(blocked, quarter, {}, CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged, OperationId(3)));
  const auto eighth = b.value(f16({rows, 64}, row_major(tiles / 8)));
  b.add(copy(quarter, eighth, {}, CopyPolicy::DirectRetile, PackingPolicy::Direct, OperationId(4)));
  const auto everywhere = b.value(f16({rows, 64}, row_major(1, 4)));
  b.graph.values[everywhere.index()].owners = vyr_codegen::mid::OwnerMap::from_tiles({1, 3, 5, 7});
  b.add(copy(eighth, everywhere, {}, CopyPolicy::GatherThenMulticast, PackingPolicy::Direct, OperationId(5)));
  b.graph.outputs = {everywhere};
  return b.graph;
}

size_t lower(const MidGraph& graph) {
  vyr_codegen::storage::geometry::GeometryCache cache;
  const auto expanded = vyr_codegen::low::expand::expand_tiles_cached(graph, false, false, cache);
  return expanded ? (*expanded)->region.operations.size() : 0;
}

// Seconds per lowering of the 64-tile program, measured in the same process:
// the 64-tile run goes first and records it.
double baseline_seconds = 0;

// Copy lowering should grow about linearly with the tiles: `vs_64_tiles`
// near 1472 / 64 = 23.
void BM_CopyLowering(benchmark::State& state) {
  const MidGraph graph = conversions(static_cast<uint16_t>(state.range(0)));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(lower(graph));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["steps"] = static_cast<double>(lower(graph));
  const double per_lowering = seconds / static_cast<double>(state.iterations());
  if (state.range(0) == 64) baseline_seconds = per_lowering;
  if (baseline_seconds > 0) state.counters["vs_64_tiles"] = per_lowering / baseline_seconds;
}
BENCHMARK(BM_CopyLowering)->Arg(64)->Arg(1472)->ArgName("tiles")->Unit(benchmark::kMillisecond);

}  // namespace
