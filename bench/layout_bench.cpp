/*
 * Times two steps for five layouts chosen by the benchmark argument: resolving a layout against a
 * [16, 4096, 2944] shape, and listing the shard extents of the result. `by_name` and `label` share
 * one index order, 0 to 4, which `DenseRange(0, 4)` keeps within bounds.
 */
#include <benchmark/benchmark.h>

#include "vyr_codegen/tensor/resolved.hpp"

namespace {

using namespace vyr_codegen::tensor::layout;
using vyr_codegen::tensor::TensorShape;

constexpr uint16_t board_tiles = 1472;

Layout by_name(int64_t which) {
  switch (which) {
    case 0: return Layout::row_sharded(board_tiles);
    case 1: return Layout::attention_output(16, 92);
    case 2: return Layout::block_major_matrix(32, board_tiles);
    case 3: return Layout::logical_linear(board_tiles, 4);
    // Any argument from 4 upward gets this hand-built two-axis tiling, named "irregular" by
    // `label`.
    default: {
      // Both axes step with the tile index (t mod 64, t mod 23): valid, but
      // only the count over all tiles can tell.
      AxisTiling rows{TensorAxis::from_start(1), 64, 1, 1, 1, 1, Padding::Reject, 1};
      AxisTiling columns{TensorAxis::from_start(2), 23, 1, 1, 1, 1, Padding::Reject, 1};
      return Layout{ElementOrder::row_major(), TensorTiling{board_tiles, 1, {rows, columns}},
                    MemoryClass::Vyr21Standard};
    }
  }
}

const char* label(int64_t which) {
  const char* names[] = {"row_sharded", "attention_output", "block_major_matrix", "logical_linear", "irregular"};
  // The index must match `by_name`'s cases one for one, so a new layout needs an entry in both
  // places.
  return names[which];
}

const TensorShape large{16, 4096, 2944};

void BM_Resolve(benchmark::State& state) {
  const Layout l = by_name(state.range(0));
  state.SetLabel(label(state.range(0)));
  for (auto _ : state) {
    auto r = l.resolve(large);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Resolve)->DenseRange(0, 4);

void BM_ShardExtents(benchmark::State& state) {
  const Layout l = by_name(state.range(0));
  state.SetLabel(label(state.range(0)));
  // Resolving once, outside the loop, keeps resolution out of this timing, so only `shard_extents`
  // is measured.
  auto r = l.resolve(large);
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  size_t entries = 0;
  for (auto _ : state) {
    auto shards = r->shard_extents();
    // A failed listing counts as zero entries. The counter reports the value from the last
    // iteration.
    entries = shards ? shards->size() : 0;
    benchmark::DoNotOptimize(shards);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ShardExtents)->DenseRange(0, 4);

}  // namespace
