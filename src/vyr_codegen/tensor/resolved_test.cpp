/*
 * Exercises resolution of layouts against shapes and the queries over the result. Small helpers
 * build axis tilings and layouts with defaults and read a tile's extents the way extent_of does,
 * but without its guards. Each case states the padded shape, extents and element counts worked out
 * from the block-dealing rules, or the exact LayoutError expected, including which check fires
 * first. Hand-built ResolvedLayout values cover inputs that resolution itself never produces.
 */
#include "vyr_codegen/tensor/resolved.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace vyr_codegen::tensor::layout;
using vyr_codegen::tensor::TensorShape;
using vyr_codegen::tensor::resolved::has_regular_tile_mapping;
using vyr_codegen::tensor::resolved::ResolvedAxis;
using vyr_codegen::tensor::resolved::ResolvedLayout;
using vyr_codegen::tensor::resolved::same_distribution;
using vyr_support::debug;

constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();

// Arguments follow AxisTiling's field order: axis, partitions, padding groups, block size, padding
// multiple, shard padding multiple, padding and tile stride. The defaults give an unpadded tiling
// with blocks of one that rejects padding and takes the default stride.
AxisTiling tiling(TensorAxis axis, uint16_t partitions, uint16_t groups = 1, uint32_t block = 1,
                  uint32_t multiple = 1, uint32_t shard_multiple = 1, Padding padding = Padding::Reject,
                  std::optional<uint16_t> stride = std::nullopt) {
  return AxisTiling{axis, partitions, groups, block, multiple, shard_multiple, padding, stride};
}

// Fixes row-major element order and the standard memory class. Resolution reads only the tiling.
Layout layout(uint16_t tiles, uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{ElementOrder::row_major(), TensorTiling{tiles, replicas, std::move(axes)}, MemoryClass::Vyr21Standard};
}

ShardExtent ext(uint16_t axis, uint32_t start, uint32_t logical_end, uint32_t physical_end) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

// The extents of one tile in the tiled form, looked up as callers do.
std::vector<ShardExtent> tile_extents(const ResolvedLayout& r, uint16_t tile) {
  std::vector<ShardExtent> out;
  // Indexes directly, so it relies on every axis having extents and a nonzero stride, as every
  // successful resolution here gives.
  for (const auto& axis : r.axes) out.push_back(axis.extents[(tile / axis.tile_stride) % axis.extents.size()]);
  return out;
}

ResolvedLayout resolve_ok(const Layout& l, const TensorShape& shape) {
  auto r = l.resolve(shape);
  // The streamed message is built only when the expectation fails, so r.error() is never read from
  // a success.
  EXPECT_TRUE(r) << r.error().message();
  // A failed resolution yields an empty ResolvedLayout, so later checks fail instead of aborting
  // the test.
  return r ? *r : ResolvedLayout{};
}

LayoutError resolve_error(const Layout& l, const TensorShape& shape) {
  auto r = l.resolve(shape);
  // debug(*r) is evaluated only when r unexpectedly holds a value.
  EXPECT_FALSE(r) << debug(*r);
  return r ? LayoutError::invalid_tile_mapping() : r.error();
}

TEST(Resolve, RowShardedRows) {
  // Worked: 10 rows over 4 partitions are 10 blocks of 1, with base 2 and rem 2. So the rows split
  // 3, 3, 2, 2.
  ResolvedLayout r = resolve_ok(Layout::row_sharded(4), {10, 8});
  EXPECT_EQ(r.padded_shape, (std::vector<uint32_t>{10, 8}));
  EXPECT_EQ(r.linear_block, std::nullopt);
  EXPECT_EQ(r.tile_count, 4);
  const uint32_t rows[][2] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
  for (uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(tile_extents(r, t), (std::vector{ext(0, rows[t][0], rows[t][1], rows[t][1]), ext(1, 0, 8, 8)}))
        << "tile " << t;
  }
  EXPECT_EQ(r.axes[1].tile_stride, 1u);
}

TEST(Resolve, RowShardedNeedsRankTwo) {
  // row_sharded tiles the axis FromEnd(2), which a rank-1 shape lacks.
  EXPECT_EQ(resolve_error(Layout::row_sharded(4), {10}), LayoutError::axis_out_of_range(TensorAxis::from_end(2), 1));
}

TEST(Resolve, BlockMajorMatrixPadsAndLeavesEmptyTiles) {
  // Worked: axis 0 has one partition and pads 20 to 32. Axis 1's 128 padded columns form two
  // blocks of 64 over four partitions, with base 0 and rem 2. So partitions 2 and 3 get zero width
  // at 128.
  ResolvedLayout r = resolve_ok(Layout::block_major_matrix(16, 4), {20, 100});
  EXPECT_EQ(r.padded_shape, (std::vector<uint32_t>{32, 128}));
  EXPECT_EQ(r.axes[1].extents,
            (std::vector{ext(1, 0, 64, 64), ext(1, 64, 100, 128), ext(1, 128, 128, 128), ext(1, 128, 128, 128)}));
  EXPECT_EQ(r.axes[0].extents, (std::vector{ext(0, 0, 20, 32)}));
  for (uint16_t t = 0; t < 4; ++t) EXPECT_EQ(tile_extents(r, t)[0], ext(0, 0, 20, 32));
}

TEST(Resolve, PaddingGroupsPadEachGroup) {
  Layout zero = layout(4, 1, {tiling(TensorAxis::from_start(0), 4, 2, 1, 8, 1, Padding::Zero)});
  // Worked: 100 in 2 groups is 50 per group, padded to 56. Each group's 56 splits into 28 and 28,
  // and the second partition of each group stops logically at its group's end, 50 or 100.
  ResolvedLayout r = resolve_ok(zero, {100});
  EXPECT_EQ(r.padded_shape, std::vector<uint32_t>{112});
  EXPECT_EQ(r.axes[0].extents,
            (std::vector{ext(0, 0, 28, 28), ext(0, 28, 50, 56), ext(0, 50, 78, 78), ext(0, 78, 100, 106)}));

  Layout reject = zero;
  reject.tiling.axes[0].padding = Padding::Reject;
  // Rejecting padding fails on the group extent 50, not on the whole extent 100.
  EXPECT_EQ(resolve_error(reject, {100}), LayoutError::indivisible_axis(0, 50, 8));
}

TEST(Resolve, AttentionOutput) {
  // Worked: axis 0 has stride 1 and axis 1 stride 4 over 68 tiles. 100 rows over 17 partitions
  // give base 5 and rem 15, so partitions 0 to 14 take 6 rows. Tile 67 is partition 3 on axis 0
  // and 16 on axis 1, starting at 5 x 16 + 15 = 95. Axis 2 has one partition and pads 40 to 48.
  ResolvedLayout r = resolve_ok(Layout::attention_output(4, 17), {4, 100, 40});
  EXPECT_EQ(r.padded_shape, (std::vector<uint32_t>{4, 100, 48}));
  EXPECT_EQ(tile_extents(r, 0), (std::vector{ext(0, 0, 1, 1), ext(1, 0, 6, 6), ext(2, 0, 40, 48)}));
  EXPECT_EQ(tile_extents(r, 1)[0], ext(0, 1, 2, 2));
  EXPECT_EQ(tile_extents(r, 4)[1], ext(1, 6, 12, 12));
  EXPECT_EQ(tile_extents(r, 67), (std::vector{ext(0, 3, 4, 4), ext(1, 95, 100, 100), ext(2, 0, 40, 48)}));
}

TEST(Resolve, SaturatedAttentionTileCountMismatches) {
  // The layout's 16-bit tile count is 65535, while its partitions multiply to 65536.
  EXPECT_EQ(resolve_error(Layout::attention_output(256, 256), {2, 2, 2}), LayoutError::tile_count_mismatch(65535, 65536));
}

TEST(Resolve, ReplicasWithDefaultAndExplicitStride) {
  // The default stride equals the replica count, 2, so each partition goes to two consecutive
  // tiles. An explicit stride of 1 instead alternates partitions and places the replicas above
  // them.
  Layout by_default = layout(4, 2, {tiling(TensorAxis::from_start(0), 2)});
  ResolvedLayout a = resolve_ok(by_default, {8});
  EXPECT_EQ(a.axes[0].tile_stride, 2u);
  const std::vector<ShardExtent> low{ext(0, 0, 4, 4)}, high{ext(0, 4, 8, 8)};
  EXPECT_EQ(tile_extents(a, 0), low);
  EXPECT_EQ(tile_extents(a, 1), low);
  EXPECT_EQ(tile_extents(a, 2), high);
  EXPECT_EQ(tile_extents(a, 3), high);

  Layout strided = layout(4, 2, {tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 1)});
  ResolvedLayout b = resolve_ok(strided, {8});
  EXPECT_EQ(tile_extents(b, 0), low);
  EXPECT_EQ(tile_extents(b, 2), low);
  EXPECT_EQ(tile_extents(b, 1), high);
  EXPECT_EQ(tile_extents(b, 3), high);
}

TEST(Resolve, StrideThatRepeatsAPartitionIsInvalid) {
  // Stride 2 over 2 tiles gives (t / 2) mod 2 = 0 for both tiles, so no tile holds partition 1.
  // The regular test fails (gap 2, one replica), and so does the exhaustive count.
  Layout l = layout(2, 1, {tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 2)});
  EXPECT_EQ(resolve_error(l, {8}), LayoutError::invalid_tile_mapping());
}

TEST(Resolve, IrregularButValidMappingIsCounted) {
  // Both axes step with the tile index: (t mod 2, t mod 3) covers all six
  // combinations once although the digits share a place.
  Layout l = layout(6, 1,
                    {tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 1),
                     tiling(TensorAxis::from_start(1), 3, 1, 1, 1, 1, Padding::Reject, 1)});
  // The strides come out as 1 and 1. The regular test stops at the second digit, whose stride 1 is
  // not a multiple of the 2 already covered.
  auto strides = l.tiling.axis_strides();
  ASSERT_TRUE(strides);
  EXPECT_FALSE(has_regular_tile_mapping(l.tiling, *strides));
  ResolvedLayout r = resolve_ok(l, {2, 3});
  for (uint16_t t = 0; t < 6; ++t) {
    EXPECT_EQ(tile_extents(r, t), (std::vector{ext(0, t % 2, t % 2 + 1, t % 2 + 1), ext(1, t % 3, t % 3 + 1, t % 3 + 1)}));
  }
}

TEST(Resolve, ShardPaddingMultiple) {
  // 12 elements in blocks of 4 give each of the 3 partitions one block of 4 elements, which is not
  // a multiple of 8.
  Layout reject = layout(3, 1, {tiling(TensorAxis::from_start(0), 3, 1, 4, 1, 8, Padding::Reject)});
  EXPECT_EQ(resolve_error(reject, {12}), LayoutError::indivisible_shard(4, 8));
  Layout zero = reject;
  zero.tiling.axes[0].padding = Padding::Zero;
  // Zero padding stores 8 per shard, so each physical end reaches 4 past the next shard's start.
  ResolvedLayout r = resolve_ok(zero, {12});
  EXPECT_EQ(r.axes[0].extents, (std::vector{ext(0, 0, 4, 8), ext(0, 4, 8, 12), ext(0, 8, 12, 16)}));
}

TEST(Resolve, LogicalLinear) {
  // 9 elements make 3 blocks of 4, fewer than the 4 tiles.
  EXPECT_EQ(resolve_error(Layout::logical_linear(4, 4), {3, 3}), LayoutError::empty_axis_tiling());
  ResolvedLayout r = resolve_ok(Layout::logical_linear(4, 4), {4, 4});
  EXPECT_EQ(r.linear_block, 4u);
  EXPECT_TRUE(r.axes.empty());
  EXPECT_EQ(r.shape, (std::vector<uint32_t>{4, 4}));
  EXPECT_EQ(r.padded_shape, r.shape);
  EXPECT_EQ(r.tile_count, 4);
}

// A layout wrong in several ways reports the first failing check.
TEST(Resolve, OrderOfChecks) {
  const TensorAxis d0 = TensorAxis::from_start(0);
  const TensorAxis far = TensorAxis::from_start(9);
  const Padding reject = Padding::Reject;
  struct Case {
    const char* what;
    Layout layout;
    TensorShape shape;
    LayoutError error;
  };
  // Worked: in the tile product case, 65535 replicas times 65535 partitions still fits in 32 bits.
  // The second tiling's factor 2 overflows before its axis 9 is looked up. The two stride-0 cases
  // differ only in tile count: 3 against a product of 2 fails before strides are computed, while 2
  // reaches axis_strides and its zero stride.
  const Case cases[] = {
      {"no tiles before anything else", layout(0, 1, {tiling(far, 0)}), {4}, LayoutError::empty_tile_group()},
      {"no replicas", layout(4, 0, {tiling(d0, 4)}), {4}, LayoutError::empty_tile_group()},
      {"zero partitions", layout(4, 1, {tiling(far, 0)}), {4}, LayoutError::empty_axis_tiling()},
      {"zero groups", layout(4, 1, {tiling(far, 4, 0)}), {4}, LayoutError::empty_axis_tiling()},
      {"zero block", layout(4, 1, {tiling(far, 4, 1, 0)}), {4}, LayoutError::empty_axis_tiling()},
      {"zero multiple", layout(4, 1, {tiling(far, 4, 1, 1, 0)}), {4}, LayoutError::empty_axis_tiling()},
      {"zero shard multiple", layout(4, 1, {tiling(far, 4, 1, 1, 1, 0)}), {4}, LayoutError::empty_axis_tiling()},
      {"tile product before axis range",
       layout(1, 65535, {tiling(d0, 65535), tiling(far, 2)}),
       {4},
       LayoutError::tile_count_overflow()},
      {"axis out of range", layout(4, 1, {tiling(d0, 2), tiling(far, 2)}), {4},
       LayoutError::axis_out_of_range(far, 1)},
      {"FromEnd(0) names no axis", layout(4, 1, {tiling(TensorAxis::from_end(0), 4)}), {4, 4},
       LayoutError::axis_out_of_range(TensorAxis::from_end(0), 2)},
      {"Linear among several", layout(4, 1, {tiling(d0, 2), tiling(TensorAxis::linear(), 2)}), {4, 4},
       LayoutError::axis_out_of_range(TensorAxis::linear(), 2)},
      {"duplicate before padding groups",
       layout(4, 1, {tiling(d0, 2), tiling(TensorAxis::from_end(2), 2, 3)}),
       {4, 4},
       LayoutError::duplicate_axis(0)},
      {"partitions not a multiple of groups", layout(3, 1, {tiling(d0, 3, 2)}), {4},
       LayoutError::invalid_padding_groups(2, 3, 4)},
      {"each tiling checked in full before the next one's axis",
       layout(6, 1, {tiling(d0, 3, 2), tiling(TensorAxis::from_end(1), 2)}),
       {4},
       LayoutError::invalid_padding_groups(2, 3, 4)},
      {"extent not a multiple of groups", layout(4, 1, {tiling(d0, 4, 2, 1, 7)}), {5},
       LayoutError::invalid_padding_groups(2, 4, 5)},
      {"padding multiple before block size", layout(2, 1, {tiling(d0, 2, 1, 3, 4, 1, reject)}), {10},
       LayoutError::indivisible_axis(0, 10, 4)},
      {"block size", layout(2, 1, {tiling(TensorAxis::from_end(1), 2, 1, 8, 4, 1, reject)}), {3, 12},
       LayoutError::indivisible_axis(1, 12, 8)},
      {"tilings in list order before tile count",
       layout(9, 1, {tiling(d0, 2), tiling(TensorAxis::from_start(1), 2, 1, 1, 5)}),
       {4, 4},
       LayoutError::indivisible_axis(1, 4, 5)},
      {"tile count before strides", layout(3, 1, {tiling(d0, 2, 1, 1, 1, 1, reject, 0)}), {4},
       LayoutError::tile_count_mismatch(3, 2)},
      {"zero stride after the tile count matched", layout(2, 1, {tiling(d0, 2, 1, 1, 1, 1, reject, 0)}), {4},
       LayoutError::empty_axis_tiling()},
      {"linear: rank 0", layout(1, 1, {tiling(TensorAxis::linear(), 1, 1, 4, 4)}), {}, LayoutError::empty_axis_tiling()},
      {"linear: zero block", layout(1, 1, {tiling(TensorAxis::linear(), 1, 1, 0, 4)}), {4},
       LayoutError::empty_axis_tiling()},
      {"linear: fewer blocks than tiles", layout(3, 1, {tiling(TensorAxis::linear(), 3, 1, 4, 4)}), {8},
       LayoutError::empty_axis_tiling()},
      {"linear: partial block rejected", layout(1, 1, {tiling(TensorAxis::linear(), 1, 1, 4, 4, 1, reject)}), {6},
       LayoutError::empty_axis_tiling()},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_error(c.layout, c.shape), c.error) << c.what;
}

TEST(Resolve, LinearFormIgnoresPartitionsAndReplicas) {
  // Beyond the tile group, only the block size and padding matter.
  Layout l = layout(2, 7, {tiling(TensorAxis::linear(), 0, 0, 4, 0, 0, Padding::Zero)});
  // 9 elements make 3 blocks of 4 for 2 tiles, and Zero padding admits the partial last block.
  ResolvedLayout r = resolve_ok(l, {3, 3});
  EXPECT_EQ(r.linear_block, 4u);
}

TEST(Resolve, CheckedArithmetic) {
  const TensorAxis d0 = TensorAxis::from_start(0);
  // Padding the extent up to the multiple overflows 32 bits.
  EXPECT_EQ(resolve_error(layout(1, 1, {tiling(d0, 1, 1, 1, 2, 1, Padding::Zero)}), {u32_max}),
            LayoutError::extent_overflow(0));
  // The group extent fits, the padded axis (group extent x groups) does not.
  EXPECT_EQ(resolve_error(layout(2, 1, {tiling(TensorAxis::from_end(1), 2, 2, 1, 2, 1, Padding::Zero)}),
                          {1, u32_max - 1}),
            LayoutError::extent_overflow(1));
  // Linear element counts past 64 bits.
  EXPECT_EQ(resolve_error(Layout::logical_linear(1, 1), {u32_max, u32_max, u32_max}), LayoutError::extent_overflow(0));
}

TEST(Resolve, RankAboveAxisIndexRange) {
  // An axis index must fit ShardExtent's 16 bits. Rank 65537 reaches index 65536 and fails, while
  // rank 65536 ends at index 65535.
  TensorShape shape(std::vector<uint32_t>(65537, 1));
  EXPECT_EQ(resolve_error(layout(1, 1, {}), shape), LayoutError::extent_overflow(65536));
  TensorShape widest(std::vector<uint32_t>(65536, 1));
  EXPECT_EQ(resolve_ok(layout(1, 1, {}), widest).axes.size(), 65536u);
}

TEST(AxisStrides, DefaultsAndErrors) {
  TensorTiling t{12, 2, {tiling(TensorAxis::from_start(0), 3), tiling(TensorAxis::from_start(1), 2)}};
  // Replicas 2 give the first axis stride 2 and the second 2 x 3 = 6. An explicit stride replaces
  // only its own entry.
  EXPECT_EQ(t.axis_strides(), (std::vector<uint32_t>{2, 6}));
  t.axes[1].tile_stride = 1;
  EXPECT_EQ(t.axis_strides(), (std::vector<uint32_t>{2, 1}));

  // 65535 x 65535 still fits in 32 bits; the next factor 2 does not.
  TensorTiling overflow{1, 65535, {tiling(TensorAxis::from_start(0), 65535), tiling(TensorAxis::from_start(1), 2)}};
  EXPECT_EQ(overflow.axis_strides(), std::unexpected(LayoutError::tile_count_overflow()));
  // The product overflows before the zero stride of the same tiling is seen.
  overflow.axes[1].tile_stride = 0;
  EXPECT_EQ(overflow.axis_strides(), std::unexpected(LayoutError::tile_count_overflow()));
  TensorTiling zero{2, 1, {tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 0)}};
  EXPECT_EQ(zero.axis_strides(), std::unexpected(LayoutError::empty_axis_tiling()));
}

TEST(RegularTileMapping, Cases) {
  struct Case {
    uint16_t replicas;
    std::vector<std::pair<uint16_t, uint32_t>> partitions_and_strides;
    bool regular;
  };
  // Each pair is (partitions, stride). The built tiling's tile count is not read by the regular
  // test. In the last case, gaps 1 and 65535 use up all 65535 replicas, but 65535 x 65535 x 2
  // overflows.
  const Case cases[] = {
      {1, {}, true},
      {1, {{4, 1}}, true},
      {1, {{1, 0}, {4, 1}}, true},  // a single partition plays no part, whatever its stride
      {2, {{2, 2}}, true},          // replicas below the partition digit
      {2, {{2, 1}}, true},          // replicas above it
      {4, {{2, 2}}, true},          // two replicas below, two above
      {1, {{4, 1}, {17, 4}}, true},
      {1, {{17, 4}, {4, 1}}, true},  // list order does not matter
      {1, {{2, 2}}, false},          // gap of 2 with no replica to fill it
      {3, {{2, 2}}, false},          // gap of 2 does not divide 3 replicas
      {1, {{2, 1}, {3, 1}}, false},  // overlapping digits
      {1, {{4, 0}}, false},
      // The gaps fit, but stride x partitions of the last digit passes 2^32.
      {65535, {{65535, 1}, {2, 65535u * 65535u}}, false},
  };
  for (const Case& c : cases) {
    TensorTiling t{1, c.replicas, {}};
    std::vector<uint32_t> strides;
    for (auto [p, s] : c.partitions_and_strides) {
      t.axes.push_back(tiling(TensorAxis::from_start(static_cast<uint16_t>(t.axes.size())), p));
      strides.push_back(s);
    }
    EXPECT_EQ(has_regular_tile_mapping(t, strides), c.regular) << debug(t) << " strides " << debug(strides);
  }
}

TEST(ShardBounds, DirectCalls) {
  using Bounds = std::tuple<uint32_t, uint32_t, uint32_t>;
  // The same tiling as in PaddingGroupsPadEachGroup, so partition 3 spans 78 to 100 logically and
  // is stored to 106.
  AxisTiling a = tiling(TensorAxis::from_start(0), 4, 2, 1, 8, 1, Padding::Zero);
  EXPECT_EQ(a.shard_bounds(112, 100, 3), (Bounds{78, 100, 106}));
  // Partition 4 is out of range, 111 does not split into 2 groups, and neither does 99. The error
  // carries the logical extent passed.
  EXPECT_EQ(a.shard_bounds(112, 100, 4), std::unexpected(LayoutError::invalid_padding_groups(2, 4, 100)));
  EXPECT_EQ(a.shard_bounds(111, 100, 0), std::unexpected(LayoutError::invalid_padding_groups(2, 4, 100)));
  EXPECT_EQ(a.shard_bounds(112, 99, 0), std::unexpected(LayoutError::invalid_padding_groups(2, 4, 99)));
  // Knows no axis index: reports axis 0.
  AxisTiling blocks = tiling(TensorAxis::from_start(3), 2, 1, 8);
  EXPECT_EQ(blocks.shard_bounds(12, 12, 0), std::unexpected(LayoutError::indivisible_axis(0, 12, 8)));
  // No blocks to deal out: rejected rather than divided by.
  AxisTiling no_block = tiling(TensorAxis::from_start(0), 2, 1, 0);
  EXPECT_EQ(no_block.shard_bounds(8, 8, 0), std::unexpected(LayoutError::empty_axis_tiling()));
  AxisTiling no_multiple = tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 0);
  EXPECT_EQ(no_multiple.shard_bounds(8, 8, 0), std::unexpected(LayoutError::empty_axis_tiling()));
  // Raising the stored length, and the physical end, overflow 32 bits.
  AxisTiling whole = tiling(TensorAxis::from_start(0), 1, 1, 1, 1, 2, Padding::Zero);
  // Rounding u32_max up to a multiple of 2 overflows the stored length itself.
  EXPECT_EQ(whole.shard_bounds(u32_max, u32_max, 0), std::unexpected(LayoutError::extent_overflow(0)));
  AxisTiling halves = tiling(TensorAxis::from_start(0), 2, 2, 1, 1, 3, Padding::Zero);
  // Each half is 2^31 - 1. Partition 1 starts there and stores 2^31 + 1 after rounding up to 3, so
  // its physical end would be 2^32.
  EXPECT_EQ(halves.shard_bounds(u32_max - 1, u32_max - 1, 1), std::unexpected(LayoutError::extent_overflow(0)));
}

TEST(ResolvedQueries, LinearShardsByRow) {
  // Worked: 12 elements make 3 tiles of one block of 4. Tile 0 covers 0 to 4, tile 1 covers 4 to 8
  // across the row boundary at 6, and tile 2 covers 8 to 12. Tile 3 is beyond the count.
  ResolvedLayout r = resolve_ok(Layout::logical_linear(3, 4), {2, 6});
  EXPECT_EQ(r.tile_elements(0), 4u);
  EXPECT_EQ(r.tile_elements(2), 4u);
  EXPECT_EQ(r.tile_elements(3), 0u);
  auto shards = r.shard_extents();
  ASSERT_TRUE(shards);
  const std::vector<TileExtents> expected{
      {0, {ext(0, 0, 1, 1), ext(1, 0, 4, 4)}},
      {1, {ext(0, 0, 1, 1), ext(1, 4, 6, 6)}},
      {1, {ext(0, 1, 2, 2), ext(1, 0, 2, 2)}},
      {2, {ext(0, 1, 2, 2), ext(1, 2, 6, 6)}},
  };
  EXPECT_EQ(*shards, expected) << debug(*shards);
  // The single extent's width is the largest tile's 4 elements.
  EXPECT_EQ(Layout::logical_linear(3, 4).maximum_extents({2, 6}), std::vector{ext(0, 0, 4, 4)});
}

TEST(ResolvedQueries, LinearPaddedLastBlock) {
  Layout l = layout(2, 1, {tiling(TensorAxis::linear(), 2, 1, 4, 4, 1, Padding::Zero)});
  // Worked: 9 elements make 3 blocks. Tile 0 takes 2 blocks (8 elements), and tile 1 takes the
  // last block, of which one element is data. Its 3 elements of overhang extend the final row's
  // physical end from 3 to 6.
  ResolvedLayout r = resolve_ok(l, {3, 3});
  EXPECT_EQ(r.tile_elements(0), 8u);
  EXPECT_EQ(r.tile_elements(1), 4u);
  EXPECT_EQ(r.maximum_tile_elements(), 8u);
  auto shards = r.shard_extents();
  ASSERT_TRUE(shards);
  const std::vector<TileExtents> expected{
      {0, {ext(0, 0, 1, 1), ext(1, 0, 3, 3)}},
      {0, {ext(0, 1, 2, 2), ext(1, 0, 3, 3)}},
      {0, {ext(0, 2, 3, 3), ext(1, 0, 2, 2)}},
      {1, {ext(0, 2, 3, 3), ext(1, 2, 3, 6)}},
  };
  EXPECT_EQ(*shards, expected) << debug(*shards);
}

TEST(ResolvedQueries, LinearRowsAndTilesWithoutData) {
  // 5 elements in blocks of 2: tiles 0 to 2 take a block each, tile 2's
  // block reaches one past the end. Rows decompose over both outer axes.
  Layout l = layout(3, 1, {tiling(TensorAxis::linear(), 3, 1, 2, 2, 1, Padding::Zero)});
  // The last extent is 1, so every row is a single element and each stored element gets its own
  // entry.
  ResolvedLayout r = resolve_ok(l, {5, 1, 1});
  auto shards = r.shard_extents();
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 5u);
  EXPECT_EQ((*shards)[3], (TileExtents{1, {ext(0, 3, 4, 4), ext(1, 0, 1, 1), ext(2, 0, 1, 1)}}));
  EXPECT_EQ((*shards)[4], (TileExtents{2, {ext(0, 4, 5, 5), ext(1, 0, 1, 1), ext(2, 0, 1, 2)}}));

  // More tiles than blocks (resolution never yields this): the tiles that
  // store nothing touch no row and add no entry.
  ResolvedLayout more_tiles_than_blocks{{2}, {2}, {}, 2, 3};
  EXPECT_EQ(more_tiles_than_blocks.tile_elements(1), 0u);
  auto only = more_tiles_than_blocks.shard_extents();
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (std::vector<TileExtents>{{0, {ext(0, 0, 2, 2)}}}));
}

TEST(ResolvedQueries, HandBuiltAxesWithoutStrideOrExtentsHoldNothing) {
  // Resolution never yields these; a hand-built value must still answer
  // without dividing by zero, as a zero Linear block does.
  const ResolvedAxis whole{{ext(0, 0, 4, 4)}, 1};
  const ResolvedAxis zero_stride{{ext(1, 0, 2, 2), ext(1, 2, 4, 4)}, 0};
  const ResolvedAxis no_extents{{}, 1};
  struct Case {
    const char* what;
    ResolvedAxis second;
  };
  const Case cases[] = {{"stride 0", zero_stride}, {"no extents", no_extents}};
  for (const Case& c : cases) {
    ResolvedLayout r{{4, 4}, {4, 4}, {whole, c.second}, std::nullopt, 2};
    EXPECT_EQ(r.tile_elements(0), 0u) << c.what;
    EXPECT_EQ(r.tile_elements(1), 0u) << c.what;
    EXPECT_EQ(r.maximum_tile_elements(), 0u) << c.what;
    EXPECT_EQ(r.shard_extents(), (std::vector<TileExtents>{})) << c.what;
  }
  ResolvedLayout zero_block{{4}, {4}, {}, 0, 2};
  EXPECT_EQ(zero_block.tile_elements(0), 0u);
  EXPECT_EQ(zero_block.maximum_tile_elements(), 0u);
  EXPECT_EQ(zero_block.shard_extents(), (std::vector<TileExtents>{}));
  // The well-formed neighbour still counts: stride 1 over the same extents.
  ResolvedLayout sound{{4, 4}, {4, 4}, {whole, {{ext(1, 0, 2, 2), ext(1, 2, 4, 4)}, 1}}, std::nullopt, 2};
  // Tile 1 holds the whole 4 on axis 0 and partition 1, of width 2, on axis 1: 8 elements.
  EXPECT_EQ(sound.tile_elements(1), 8u);
  EXPECT_EQ(sound.maximum_tile_elements(), 8u);
  auto shards = sound.shard_extents();
  ASSERT_TRUE(shards);
  EXPECT_EQ(*shards, (std::vector<TileExtents>{{0, {ext(0, 0, 4, 4), ext(1, 0, 2, 2)}},
                                               {1, {ext(0, 0, 4, 4), ext(1, 2, 4, 4)}}}));
}

TEST(ResolvedQueries, LinearErrors) {
  // Rank 0 has no last axis to split rows on.
  ResolvedLayout scalar{{}, {}, {}, 4, 1};
  EXPECT_EQ(scalar.shard_extents(), std::unexpected(LayoutError::empty_axis_tiling()));
  // The last row's physical end (one element past 2^32 - 1) does not fit.
  Layout l = layout(1, 1, {tiling(TensorAxis::linear(), 1, 1, 1u << 31, 1, 1, Padding::Zero)});
  ResolvedLayout r = resolve_ok(l, {u32_max});
  EXPECT_EQ(r.tile_elements(0), uint64_t{1} << 32);
  EXPECT_EQ(r.shard_extents(), std::unexpected(LayoutError::extent_overflow(1)));
  // The Linear form resolves at any rank. Only the row form of shard_extents needs axis indices
  // below 65536.
  ResolvedLayout deep = resolve_ok(Layout::logical_linear(1, 1), TensorShape(std::vector<uint32_t>(65537, 1)));
  EXPECT_EQ(deep.shard_extents(), std::unexpected(LayoutError::extent_overflow(65537)));
}

TEST(ResolvedQueries, BlockMajorMatrixCounts) {
  Layout l = Layout::block_major_matrix(16, 4);
  ResolvedLayout r = resolve_ok(l, {20, 100});
  // Worked: tiles 0 and 1 each store 32 rows x 64 columns = 2048. Tiles 2 and 3 have zero width on
  // axis 1, and tile 4 is beyond the count.
  const uint64_t expected[] = {2048, 2048, 0, 0, 0};
  for (uint16_t t = 0; t < 5; ++t) EXPECT_EQ(r.tile_elements(t), expected[t]) << "tile " << t;
  EXPECT_EQ(r.maximum_tile_elements(), 2048u);
  EXPECT_EQ(l.maximum_extents({20, 100}), (std::vector{ext(0, 0, 20, 32), ext(1, 0, 64, 64)}));
}

TEST(ResolvedQueries, RowShardedCounts) {
  Layout l = Layout::row_sharded(4);
  ResolvedLayout r = resolve_ok(l, {10, 8});
  // 3 or 2 rows of 8 columns each.
  const uint64_t expected[] = {24, 24, 16, 16};
  for (uint16_t t = 0; t < 4; ++t) EXPECT_EQ(r.tile_elements(t), expected[t]);
  EXPECT_EQ(l.maximum_extents({10, 8}), (std::vector{ext(0, 0, 3, 3), ext(1, 0, 8, 8)}));

  auto shards = l.shard_extents({10, 8});
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 4u);
  EXPECT_EQ((*shards)[2], (TileExtents{2, {ext(0, 6, 8, 8), ext(1, 0, 8, 8)}}));
  EXPECT_EQ(l.shard_extents({10}), std::unexpected(LayoutError::axis_out_of_range(TensorAxis::from_end(2), 1)));
}

TEST(ResolvedQueries, ReplicatedTilesGetEqualLists) {
  // Default stride 2 gives tiles 0 and 1 partition 0, and tiles 2 and 3 partition 1.
  auto shards = layout(4, 2, {tiling(TensorAxis::from_start(0), 2)}).shard_extents({8});
  ASSERT_TRUE(shards);
  EXPECT_EQ((*shards)[0].second, (*shards)[1].second);
  EXPECT_EQ((*shards)[2].second, (*shards)[3].second);
  EXPECT_NE((*shards)[0].second, (*shards)[2].second);
}

TEST(ResolvedQueries, MaximumTileElementsSaturates) {
  // With no tilings one tile holds the whole tensor, (2^32 - 1)^3 elements, which is past 2^64.
  ResolvedLayout r = resolve_ok(layout(1, 1, {}), {u32_max, u32_max, u32_max});
  EXPECT_EQ(r.maximum_tile_elements(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.tile_elements(0), std::numeric_limits<uint64_t>::max());
}

TEST(MaximumExtents, Errors) {
  // Blocks 7 over 3 partitions: partition 0 gets 3 blocks (12 elements), not
  // a multiple of the shard multiple 8, while the last partition's 8 is.
  Layout l = layout(3, 1, {tiling(TensorAxis::from_start(0), 3, 1, 4, 1, 8, Padding::Reject)});
  EXPECT_EQ(l.maximum_extents({28}), std::unexpected(LayoutError::indivisible_shard(12, 8)));
  // 12 elements give every partition one block of 4, short of 8 on partition 0 and on the last
  // partition alike.
  EXPECT_EQ(l.maximum_extents({12}), std::unexpected(LayoutError::indivisible_shard(4, 8)));
  // 65536 x 65537 elements in blocks of 1 on one tile exceed 32 bits.
  EXPECT_EQ(Layout::logical_linear(1, 1).maximum_extents({65536, 65537}),
            std::unexpected(LayoutError::extent_overflow(0)));
  EXPECT_EQ(Layout::row_sharded(2).maximum_extents({3}),
            std::unexpected(LayoutError::axis_out_of_range(TensorAxis::from_end(2), 1)));
  EXPECT_EQ(layout(1, 1, {}).maximum_extents(TensorShape(std::vector<uint32_t>(65537, 1))),
            std::unexpected(LayoutError::extent_overflow(65536)));
}

TEST(MaximumExtents, LargestPartitionOfPaddedGroups) {
  Layout l = layout(4, 1, {tiling(TensorAxis::from_start(0), 4, 2, 1, 8, 1, Padding::Zero)});
  // Partition 0 of group 0 takes 28 of the padded 56, all of it data.
  EXPECT_EQ(l.maximum_extents({100}), std::vector{ext(0, 0, 28, 28)});
}

TEST(SameDistribution, Cases) {
  const TensorShape s8{8};
  Layout default_stride = layout(4, 2, {tiling(TensorAxis::from_start(0), 2)});
  Layout stride_one = layout(4, 2, {tiling(TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 1)});
  Layout amp = Layout::amp_left(16, 4);
  Layout amp_interleaved = amp;
  amp_interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  Layout row_major = amp;
  row_major.order = ElementOrder::row_major();
  // One partition on the last axis: its stride selects nothing.
  Layout amp_strided = amp;
  amp_strided.tiling.axes[1].tile_stride = 3;
  // Replica count differs but the shards and strides agree.
  Layout one_tile = layout(1, 1, {});
  Layout one_tile_listed = layout(1, 1, {tiling(TensorAxis::from_start(0), 1)});

  struct Case {
    const char* what;
    TensorType a;
    TensorType b;
    bool same;
  };
  auto type = [](const TensorShape& s, Precision p, const Layout& l) { return TensorType{s, {p, l}}; };
  // Worked: the padded-shapes case pairs two layouts that pad {20, 100} differently. In the
  // failing layout, block 4 does not divide 10 rows. Row against column sharding keeps the tile
  // count and padded shape but changes axis 0's extents.
  const Case cases[] = {
      {"orders, classes and precisions are not compared", type({8, 32}, Precision::f16(), amp),
       type({8, 32}, Precision::f32(), amp_interleaved), true},
      {"element order", type({8, 32}, Precision::f16(), amp), type({8, 32}, Precision::f16(), row_major), true},
      {"equal extents, different strides", type(s8, Precision::f16(), default_stride),
       type(s8, Precision::f16(), stride_one), false},
      {"stride of a single partition", type({8, 32}, Precision::f16(), amp),
       type({8, 32}, Precision::f16(), amp_strided), true},
      {"whole axis named or not", type(s8, Precision::f16(), one_tile), type(s8, Precision::f16(), one_tile_listed),
       true},
      {"shapes differ", type({8, 32}, Precision::f16(), amp), type({8, 16}, Precision::f16(), amp), false},
      {"tile counts differ", type({8, 32}, Precision::f16(), Layout::row_sharded(4)),
       type({8, 32}, Precision::f16(), Layout::row_sharded(2)), false},
      {"one resolves, the other does not", type({10, 8}, Precision::f16(), Layout::row_sharded(4)),
       type({10, 8}, Precision::f16(), layout(4, 1, {tiling(TensorAxis::from_start(0), 4, 1, 4)})), false},
      {"padded shapes differ", type({20, 100}, Precision::f16(), Layout::block_major_matrix(16, 1)),
       type({20, 100}, Precision::f16(), Layout::amp_left(16, 1)), false},
      {"linear against tiled", type({4, 4}, Precision::f16(), Layout::logical_linear(1, 4)),
       type({4, 4}, Precision::f16(), one_tile), false},
      {"equal linear tilings", type({4, 4}, Precision::f16(), Layout::logical_linear(2, 4)),
       type({4, 4}, Precision::f32(), Layout::logical_linear(2, 4)), true},
      {"extents differ", type({8, 8}, Precision::f16(), Layout::row_sharded(2)),
       type({8, 8}, Precision::f16(), layout(2, 1, {tiling(TensorAxis::from_start(1), 2)})), false},
  };
  for (const Case& c : cases) {
    // Each case is checked both ways round, so the comparison must be symmetric.
    EXPECT_EQ(same_distribution(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(same_distribution(c.b, c.a), c.same) << c.what << " (swapped)";
  }
}

TEST(ResolvedLayout, DebugForm) {
  // Fixes the field order, and that an absent linear_block prints as None.
  EXPECT_EQ(debug(resolve_ok(Layout::row_sharded(2), {2, 3})),
            "ResolvedLayout { shape: [2, 3], padded_shape: [2, 3], axes: [ResolvedAxis { extents: [ShardExtent { axis: "
            "0, start: 0, logical_end: 1, physical_end: 1 }, ShardExtent { axis: 0, start: 1, logical_end: 2, "
            "physical_end: 2 }], tile_stride: 1 }, ResolvedAxis { extents: [ShardExtent { axis: 1, start: 0, "
            "logical_end: 3, physical_end: 3 }], tile_stride: 1 }], linear_block: None, tile_count: 2 }");
}

}  // namespace
