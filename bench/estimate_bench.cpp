// The planner's hottest pricing code at board scale: the conversion traffic
// of a large re-layout over 1472 tiles.
#include <benchmark/benchmark.h>

#include "vyr_codegen/estimate/traffic.hpp"
#include "vyr_target/k537.hpp"

namespace {

using vyr_codegen::estimate::traffic::conversion_traffic;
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

}  // namespace
