/*
 * Pins endpoint_fragments with hand-traced grids and grid_fragments with sharded tensor types,
 * covering mismatched types, linear layouts, equal grids and differing cuts.
 */
#include "vyr_codegen/estimate/movement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace vyr_codegen::estimate::movement;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

constexpr uint64_t max = std::numeric_limits<uint64_t>::max();

TEST(EndpointFragments, Table) {
  struct Case {
    const char* what;
    PartitionGrid first;
    PartitionGrid second;
    uint64_t element;
    uint64_t fragments;
  };
  // One-axis cases have no inner axes, so row bytes equal the element size: in one into two, rows
  // 0 to 8 meet two 4-row partitions of 16 bytes, one fragment each, giving 2; the reverse sends
  // one fragment per partition.
  const Case cases[] = {
      {"same cut", {{{0, 4}, {4, 8}}}, {{{0, 4}, {4, 8}}}, 4, 1},
      {"one into two", {{{0, 8}}}, {{{0, 4}, {4, 8}}}, 4, 2},
      {"two into one", {{{0, 4}, {4, 8}}}, {{{0, 8}}}, 4, 1},
      {"large overlaps", {{{0, 10000}}}, {{{0, 5000}, {5000, 10000}}}, 4, 4},
      {"large overlaps swapped", {{{0, 5000}, {5000, 10000}}}, {{{0, 10000}}}, 4, 2},
      {"last axis differs", {{{0, 2}, {2, 4}}, {{0, 100}}}, {{{0, 2}, {2, 4}}, {{0, 50}, {50, 100}}}, 2, 4},
      // Second's partitions end before first's start: nothing meets.
      {"disjoint", {{{8, 16}}}, {{{0, 4}, {4, 8}}}, 4, 0},
      // Axes only the first grid has count in the row bytes: 4 x 8 x 2.
      {"extra inner axis", {{{0, 8}}, {{0, 2}}}, {{{0, 4}, {4, 8}}}, 2, 2},
      {"no axes", {}, {}, 4, 1},
      {"saturating product",
       {{{0, 0xFFFFFFFF}}, {{0, 0xFFFFFFFF}}, {{0, 0xFFFFFFFF}}},
       {{{0, 0xFFFFFFFF}}, {{0, 0xFFFFFFFF}}, {{0, 0xFFFFFFFF}}},
       4,
       max / 16592 + 1},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_fragments(c.first, c.second, c.element), c.fragments) << c.what;
}

TEST(EndpointFragments, OuterAxesMultiplyTheBestPartition) {
  // Mismatch on axis 1; axis 0's longest partition (3) multiplies the best.
  const PartitionGrid a{{{0, 3}, {3, 5}}, {{0, 8}}, {{0, 4000}}};
  const PartitionGrid b{{{0, 3}, {3, 5}}, {{0, 4}, {4, 8}}, {{0, 4000}}};
  // Row bytes 4000 x 4; each overlap of 4 rows is 64000 bytes: 4 fragments.
  EXPECT_EQ(endpoint_fragments(a, b, 4), 3u * 8u);
  EXPECT_EQ(endpoint_fragments(b, a, 4), 3u * 4u);
}

TensorType f32(std::vector<uint32_t> dims, Layout layout) {
  return TensorType::make(std::move(dims), Precision::f32(), std::move(layout));
}

TEST(GridFragments, AbsentForDifferentTypesOrLinearLayouts) {
  const auto base = f32({8, 4}, Layout::row_sharded(2));
  auto amp = base;
  amp.format.layout.order = ElementOrder::amp(AmpOrder::Left);
  // Each entry differs from base in one respect only: shape, precision, or element order.
  const TensorType others[] = {
      f32({8, 8}, Layout::row_sharded(2)),
      TensorType::make({8, 4}, Precision::f16(), Layout::row_sharded(2)),
      amp,
  };
  for (const TensorType& other : others) {
    EXPECT_EQ(grid_fragments(base, other), std::nullopt) << vyr_support::debug(other);
    EXPECT_EQ(grid_fragments(other, base), std::nullopt) << vyr_support::debug(other);
  }
  // The same F8F143 kind with different scale exponents still counts as a different precision.
  EXPECT_EQ(grid_fragments(TensorType::make({8, 4}, Precision::f8f143(1), Layout::row_sharded(2)),
                           TensorType::make({8, 4}, Precision::f8f143(2), Layout::row_sharded(2))),
            std::nullopt);
  // A logical-linear layout resolves to a linear block, which has no grid.
  const auto linear = f32({8, 4}, Layout::logical_linear(2, 4));
  EXPECT_EQ(grid_fragments(linear, linear), std::nullopt);
  Layout unresolvable = Layout::row_sharded(2);
  unresolvable.tiling.tile_count = 3;
  EXPECT_EQ(grid_fragments(f32({8, 4}, unresolvable), f32({8, 4}, unresolvable)), std::nullopt);
}

TEST(GridFragments, EqualTypesCountTheLargestShard) {
  // 3 rows of 4096 F32 elements: 49152 bytes, 3 fragments of 16592.
  const auto t = f32({8, 4096}, Layout::row_sharded(3));
  EXPECT_EQ(grid_fragments(t, t), 3u);
}

TEST(GridFragments, DifferentCutsTakeTheWorseDirection) {
  const auto two = f32({8, 4}, Layout::row_sharded(2));
  const auto four = f32({8, 4}, Layout::row_sharded(4));
  // A two-row-shard meets two four-row-shards.
  EXPECT_EQ(grid_fragments(two, four), 2u);
  EXPECT_EQ(grid_fragments(four, two), 2u);
}

}  // namespace
