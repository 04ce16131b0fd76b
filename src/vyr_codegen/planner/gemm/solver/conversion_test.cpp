/*
 * Checks the cost of converting one tensor type into another, as cycles and staging bytes. An
 * identical type is free. A change of order on the same tiles is an on-tile copy, and a change of
 * tiles is an exchange between tiles. A row-major side is unpacked from or packed into the other
 * order, using figures from the copy and rearrangement kernel estimates. The floor test pins
 * `conversion_floor` as the full cost minus the per-shard figures that the cost reads.
 */
#include "vyr_codegen/planner/gemm/solver/conversion.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/mid/program.hpp"

namespace {

using namespace vyr_codegen::planner::gemm::solver;
using vyr_codegen::estimate::maximum_shard_bytes;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Precision;

// Builds an FP16 tensor of the given dimensions and layout.
TensorType f16(std::vector<uint32_t> dims, Layout layout) {
  return TensorType::make(std::move(dims), Precision::f16(), std::move(layout));
}

// Takes the layout by value, so the caller's layout keeps its own order.
Layout ordered(Layout l, ElementOrder order) {
  l.order = std::move(order);
  return l;
}

// Every tile of `tiles` groups holds one copy of each of `partitions` row
// shards, `replicas` times over.
Layout replicated(uint16_t partitions, uint16_t replicas, std::optional<uint16_t> stride = std::nullopt) {
  // The tile count is partitions times replicas: `replicated(2, 2)` spreads two row shards over
  // four tiles. `stride` sets the tile stride of the first axis.
  Layout l = Layout::row_sharded(partitions);
  l.tiling.replicas = replicas;
  l.tiling.tile_count = static_cast<uint16_t>(partitions * replicas);
  l.tiling.axes[0].tile_stride = stride;
  return l;
}

const ElementOrder kMatrix = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16});
const ElementOrder kTransposedLeft = ElementOrder::amp(AmpOrder::TransposedLeft);
const ElementOrder kLeft = ElementOrder::amp(AmpOrder::Left);

TEST(Conversion, IntoItselfIsFree) {
  const TensorType t = f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix));
  // Converting a type into itself must cost no cycles and no staging bytes.
  EXPECT_EQ(conversion(t, t, false), (ConversionCost{0, 0}));
}

TEST(Conversion, SameOrientationOnTheSameTilesIsAnOnTileCopy) {
  const TensorType from = f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix));
  const TensorType to = f16({64, 64}, ordered(Layout::row_sharded(4), kTransposedLeft));
  // 16 rows of 64 FP16 elements: 2048 bytes, 256 words of 8 bytes.
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{256 + 288, 0}));
  // Only the memory class differs: the same copy.
  TensorType interleaved = from;
  // Only the memory class changes, so the cost must match the order-only copy above.
  interleaved.format.layout.memory_class = MemoryClass::Vyr21Interleaved;
  EXPECT_EQ(conversion(from, interleaved, false), (ConversionCost{256 + 288, 0}));
}

TEST(Conversion, SameOrientationOnOtherTilesIsOnlyTheExchange) {
  const TensorType from = f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix));
  // Going from four shards to two puts 32 rows, or 4096 bytes, on each target tile.
  const TensorType to = f16({64, 64}, ordered(Layout::row_sharded(2), kTransposedLeft));
  // Received 4096 bytes per tile; sent min(4096 x 2 / 4, 2048).
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{1024 + 600, 0}));
}

TEST(Conversion, SentBytesCanDominate) {
  const TensorType from = f16({64, 64}, Layout::row_sharded(1));
  // One source tile feeds eight targets, so the sending side sets the figure: 8192 / 4 = 2048.
  const TensorType to = f16({64, 64}, Layout::row_sharded(8));
  // Each of 8 tiles receives 1024 bytes; the one source tile sends
  // min(1024 x 8, 8192).
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{2048 + 600, 0}));
}

TEST(Conversion, PairedReplicasHalveTheReceivedBytes) {
  const TensorType from = f16({64, 64}, Layout::row_sharded(4));
  // Whole on two tiles: 8192 bytes each, 2048 sent.
  const TensorType to = f16({64, 64}, replicated(1, 2));
  // Without mapping, two replicas split the 8192 received bytes to 4096, which costs 1024.
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{1024 + 600, 0}));
  // With the third argument true, no halving is applied: 8192 / 4 = 2048.
  EXPECT_EQ(conversion(from, to, true), (ConversionCost{2048 + 600, 0}));
  // Odd replicas: no halving.
  EXPECT_EQ(conversion(from, f16({64, 64}, replicated(1, 3)), false), (ConversionCost{2048 + 600, 0}));
  // Split rows whose partitions sit on neighbouring tiles do not pair up;
  // with a stride of two they do.
  EXPECT_EQ(conversion(from, f16({64, 64}, replicated(2, 2, 1)), false), (ConversionCost{1024 + 600, 0}));
  // With stride 2 the replicas pair, halving 4096 to 2048 bytes, which costs 512.
  EXPECT_EQ(conversion(from, f16({64, 64}, replicated(2, 2, 2)), false), (ConversionCost{512 + 600, 0}));
}

TEST(Conversion, EmptyTargetOnOtherTilesStillCostsTheExchangeSetUp) {
  const TensorType from = f16({4, 0}, Layout::row_sharded(1));
  const TensorType to = f16({4, 0}, Layout::row_sharded(2));
  // A zero-column tensor has no shard bytes, so only the fixed exchange part remains.
  ASSERT_EQ(maximum_shard_bytes(to), 0u);
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{600, 0}));
}

TEST(Conversion, IntoRowMajorUnpacksOnTheSourceTiles) {
  const TensorType from = f16({64, 64}, ordered(Layout::row_sharded(4), kLeft));
  const TensorType to = f16({64, 64}, Layout::row_sharded(4));
  // The per-tile extents of the source shard, which both the kernel estimates and the expectations
  // use.
  const auto extents = vyr_codegen::mid::OperandWindow{}.local_extents(from, false);
  ASSERT_TRUE(extents);
  // No rearrangement kernel unpacks left panels: the on-tile copy prices it.
  ASSERT_FALSE(vyr_codegen::kernel::rearrange::estimate({from.format, *extents}, {to.format, *extents}));
  const auto unpack = vyr_codegen::kernel::copy::rearrangement_cycles({from.format, *extents}, {to.format, *extents});
  ASSERT_TRUE(unpack);
  // Staging is one source shard: 16 rows x 64 x 2 bytes = 2048.
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{*unpack, 2048}));
  // On other tiles the exchange comes on top.
  const TensorType moved = f16({64, 64}, Layout::row_sharded(2));
  // Moving to two shards adds the exchange (4096 received / 4 = 1024, plus 600) and keeps the
  // unpack's staging.
  EXPECT_EQ(conversion(from, moved, false), (ConversionCost{*unpack + 1024 + 600, 2048}));
}

TEST(Conversion, OutOfRowMajorGathersMovesAndPacks) {
  const TensorType from = f16({64, 64}, Layout::row_sharded(4));
  const TensorType to = f16({64, 64}, ordered(Layout::row_sharded(2), kMatrix));
  const auto extents = vyr_codegen::mid::OperandWindow{}.local_extents(to, false);
  const auto source = vyr_codegen::mid::OperandWindow{}.local_extents(from, false);
  ASSERT_TRUE(extents && source);
  // A row-major type on the target's tiles, which packing starts from.
  const TensorType twin = f16({64, 64}, Layout::row_sharded(2));
  const auto pack = vyr_codegen::kernel::rearrange::estimate({twin.format, *extents}, {to.format, *extents});
  ASSERT_TRUE(pack);
  // Gathering reads the source's extents, while packing reads the target's.
  const auto gather = vyr_codegen::kernel::copy::exchange_gather_cycles({from.format, *source});
  ASSERT_TRUE(gather);
  // Staging is one target shard: 32 rows x 64 x 2 bytes = 4096.
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{1024 + 600 + *gather + *pack, 4096}));
  // On the same tiles: no exchange, no gather.
  const TensorType here = f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix));
  const auto local = vyr_codegen::mid::OperandWindow{}.local_extents(here, false);
  const auto pack_here = vyr_codegen::kernel::rearrange::estimate({from.format, *local}, {here.format, *local});
  ASSERT_TRUE(pack_here);
  // On the source's own tiles, the cost is only the pack, staged over a 2048-byte shard.
  EXPECT_EQ(conversion(from, here, false), (ConversionCost{*pack_here, 2048}));
}

TEST(Conversion, OppositeOrientationsGoThroughRowMajor) {
  const TensorType from = f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix));
  const TensorType to = f16({64, 64}, ordered(Layout::row_sharded(4), kLeft));
  const auto extents = vyr_codegen::mid::OperandWindow{}.local_extents(to, false);
  const TensorType twin = f16({64, 64}, Layout::row_sharded(4));
  // The pack into the Left order starts from a row-major twin with the same sharding.
  const auto pack = vyr_codegen::kernel::rearrange::estimate({twin.format, *extents}, {to.format, *extents});
  ASSERT_TRUE(pack);
  // The expected cycles hold only this pack, with one 2048-byte shard of staging.
  EXPECT_EQ(conversion(from, to, false), (ConversionCost{*pack, 2048}));
}

// The floor of a conversion is its cost without the per-shard figures the
// cost reads, with the same staging bytes. One row per kind of conversion
// and each side of the same-tiles test.
TEST(ConversionFloor, IsTheCostWithoutItsShardFigures) {
  // Each row records which per-shard figures its conversion reads, so the test can subtract them
  // from the full cost.
  struct Row {
    const char* name;
    TensorType from;
    TensorType to;
    bool unpacks;  // reads `unpacking_cycles(from)`
    bool gathers;  // reads `gathering_cycles(from)`
    bool packs;    // reads `packing_cycles(to)`
  };
  const std::vector<Row> rows = {
      {"the same type", f16({64, 64}, Layout::row_sharded(4)), f16({64, 64}, Layout::row_sharded(4)), false, false,
       false},
      {"kept order, same tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix)),
       f16({64, 64}, ordered(Layout::row_sharded(4), kTransposedLeft)), false, false, false},
      {"kept order, other tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix)),
       f16({64, 64}, ordered(Layout::row_sharded(2), kTransposedLeft)), false, false, false},
      {"row-major, other tiles", f16({64, 64}, Layout::row_sharded(1)), f16({64, 64}, Layout::row_sharded(8)), false,
       false, false},
      {"unpack, same tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kLeft)),
       f16({64, 64}, Layout::row_sharded(4)), true, false, false},
      {"unpack, other tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kLeft)),
       f16({64, 64}, Layout::row_sharded(2)), true, false, false},
      {"pack, same tiles", f16({64, 64}, Layout::row_sharded(4)),
       f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix)), false, false, true},
      {"gather and pack, other tiles", f16({64, 64}, Layout::row_sharded(4)),
       f16({64, 64}, ordered(Layout::row_sharded(2), kMatrix)), false, true, true},
      {"opposite orientations, same tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix)),
       f16({64, 64}, ordered(Layout::row_sharded(4), kLeft)), false, false, true},
      {"opposite orientations, other tiles", f16({64, 64}, ordered(Layout::row_sharded(4), kMatrix)),
       f16({64, 64}, ordered(replicated(2, 2, 2), kLeft)), false, true, true},
  };
  // Counts the cases where the floor is strictly below the cost, so that some row proves the
  // subtraction is not always zero.
  size_t below = 0;
  for (const Row& row : rows) {
    for (const bool mapping : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << " mapping " << mapping);
      // Every row must convert, both with and without mapping.
      const auto cost = conversion(row.from, row.to, mapping);
      ASSERT_TRUE(cost);
      uint64_t figures = 0;
      // `.value()` throws if a row marked as reading a figure has none, which fails the test.
      if (row.unpacks) figures += unpacking_cycles(row.from).value();
      if (row.gathers) figures += gathering_cycles(row.from).value();
      if (row.packs) figures += packing_cycles(row.to).value();
      const ConversionCost floor = conversion_floor(row.from, row.to, mapping);
      // The floor keeps the full cost's staging bytes and loses only the figures' cycles.
      EXPECT_EQ(floor, (ConversionCost{cost->cycles - figures, cost->staging_bytes}));
      if (floor.cycles < cost->cycles) ++below;
    }
  }
  // The rows with figures price some above their floor.
  EXPECT_GT(below, 0u);
}

}  // namespace
