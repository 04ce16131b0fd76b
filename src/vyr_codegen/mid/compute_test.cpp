/*
 * Checks how OperandWindow narrows shard extents: select_axis on one extent, select on a whole
 * shard, and local_extents, which starts from extents that the tensor's layout resolves to and
 * then applies the window. Most checks are case tables, and each failure message carries the
 * case's name. Every expected extent is built with the extent helper, so it reads as start,
 * logical end, physical end and axis.
 */
#include <gtest/gtest.h>

#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/tensor/resolved.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorAxis;

// Names for the bool that select_axis, select and local_extents take, so each case says which
// reading of the window entries it uses.
constexpr bool kAbsolute = false;
constexpr bool kRelative = true;

// The axis comes last and defaults to 0, so single-axis cases can leave it out, although
// ShardExtent itself stores the axis first.
ShardExtent extent(uint32_t start, uint32_t logical_end, uint32_t physical_end, uint16_t axis = 0) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

OperandWindow window(std::vector<WindowEntry> entries) { return OperandWindow{std::move(entries)}; }

TEST(SelectAxis, Cases) {
  struct Case {
    const char* name;
    std::vector<WindowEntry> entries;
    ShardExtent input;
    bool relative;
    std::optional<ShardExtent> expected;
  };
  // Worked rows: with absolute entries, entry [2, 5) on extent [0, 4) with physical end 8 keeps
  // start 2, logical end 4 and physical end 5. With relative entries the bounds shift by the
  // start: entry [2, 5) on [10, 14) with physical end 16 gives 12, 14, 15. Entry [8, 20) runs past
  // 16 and collapses to the empty extent at 16. Adding 0xFFFFFFFF to 10 saturates, so the physical
  // end stays 16.
  const std::vector<Case> cases = {
      {"absolute inside", {{0, 2, 5}}, extent(0, 4, 8), kAbsolute, extent(2, 4, 5)},
      {"absolute past the physical end", {{0, 2, 9}}, extent(0, 4, 8), kAbsolute, std::nullopt},
      {"absolute before the start", {{0, 1, 5}}, extent(2, 4, 8), kAbsolute, std::nullopt},
      {"absolute empty entry", {{0, 3, 3}}, extent(0, 4, 8), kAbsolute, std::nullopt},
      {"absolute entry inside the padding", {{0, 5, 7}}, extent(0, 4, 8), kAbsolute, extent(5, 5, 7)},
      {"relative inside", {{0, 2, 5}}, extent(10, 14, 16), kRelative, extent(12, 14, 15)},
      {"relative clipped to nothing", {{0, 8, 20}}, extent(10, 14, 16), kRelative, extent(16, 16, 16)},
      {"relative empty entry", {{0, 4, 4}}, extent(10, 14, 16), kRelative, std::nullopt},
      {"relative sums saturate", {{0, 1, 0xFFFFFFFF}}, extent(10, 14, 16), kRelative, extent(11, 14, 16)},
      {"entries apply in turn", {{0, 2, 10}, {0, 4, 6}}, extent(0, 8, 12), kAbsolute, extent(4, 6, 6)},
      {"second entry checked against the first", {{0, 2, 10}, {0, 0, 6}}, extent(0, 8, 12), kAbsolute,
       std::nullopt},
      {"relative entries apply in turn", {{0, 2, 10}, {0, 1, 3}}, extent(0, 8, 12), kRelative, extent(3, 5, 5)},
      {"other axes are ignored", {{1, 2, 3}}, extent(0, 4, 8), kAbsolute, extent(0, 4, 8)},
      {"no entries", {}, extent(0, 4, 8), kRelative, extent(0, 4, 8)},
  };
  // The case name is streamed into the failure message so a broken row is named in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(window(c.entries).select_axis(c.input, c.relative), c.expected) << c.name;
  }
  // The extent's axis is never changed.
  EXPECT_EQ(window({{3, 1, 2}}).select_axis(extent(0, 4, 8, 3), kAbsolute), extent(1, 2, 2, 3));
}

// select succeeds only when every extent survives: entry [3, 7) on axis 1 exceeds that extent's
// physical end 6, so the whole result is nullopt even though axis 0 fits.
TEST(Select, EveryExtentOrNothing) {
  const std::vector<ShardExtent> shard{extent(0, 4, 8, 0), extent(2, 6, 6, 1)};
  EXPECT_EQ(window({{1, 3, 5}}).select(shard, kAbsolute),
            (std::vector<ShardExtent>{extent(0, 4, 8, 0), extent(3, 5, 5, 1)}));
  EXPECT_EQ(window({{0, 1, 2}, {1, 3, 7}}).select(shard, kAbsolute), std::nullopt);
  EXPECT_EQ(window({}).select(std::vector<ShardExtent>{}, kAbsolute), std::vector<ShardExtent>{});
}

// With no entries, local_extents returns the layout's largest extents unchanged in both modes; 10
// rows spread over row_major(4) give a largest shard of 3 rows.
TEST(LocalExtents, EmptyWindowIsTheLargestShard) {
  const TensorType t = f16({10, 8}, row_major(4));
  const auto maximum = t.format.layout.maximum_extents(t.shape);
  ASSERT_TRUE(maximum);
  EXPECT_EQ(window({}).local_extents(t, kAbsolute), *maximum);
  EXPECT_EQ(window({}).local_extents(t, kRelative), *maximum);
  EXPECT_EQ(*maximum, (std::vector<ShardExtent>{extent(0, 3, 3, 0), extent(0, 8, 8, 1)}));
  // An unresolvable layout gives nothing, with or without a window.
  EXPECT_EQ(window({}).local_extents(f16({8}, row_major(4)), kAbsolute), std::nullopt);
  // A window entry cannot rescue a layout that maximum_extents cannot resolve.
  EXPECT_EQ(window({{0, 0, 1}}).local_extents(f16({8}, row_major(4)), kAbsolute), std::nullopt);
}

// The expected values show one resolved axis whose largest extent ends at 4. An absolute entry [1,
// 5) reaches past it and fails, a relative [1, 9) is clipped to 4, and any entry on axis 1 fails.
TEST(LocalExtents, LinearLayouts) {
  const TensorType t = f16({2, 6}, Layout::logical_linear(3, 4));
  EXPECT_EQ(window({{0, 1, 3}}).local_extents(t, kAbsolute), (std::vector<ShardExtent>{extent(1, 3, 3)}));
  EXPECT_EQ(window({{0, 1, 9}}).local_extents(t, kRelative), (std::vector<ShardExtent>{extent(1, 4, 4)}));
  EXPECT_EQ(window({{0, 1, 5}}).local_extents(t, kAbsolute), std::nullopt);
  EXPECT_EQ(window({{1, 0, 1}}).local_extents(t, kAbsolute), std::nullopt);
}

// One axis of extent 100 in two partitions of 64-element blocks, padded to
// 128: [0, 64) and [64, 100) with physical end 128.
TensorType two_partitions() {
  Layout l = row_major(2);
  l.tiling.axes = {AxisTiling{TensorAxis::from_start(0), 2, 1, 64, 64, 1, Padding::Zero, std::nullopt}};
  return f16({100}, l);
}

// Absolute [60, 70) straddles the boundary at 64 and fits neither partition, so nothing is
// returned; [64, 100) is exactly the second partition.
TEST(LocalExtents, TiledLayoutsKeepTheLargestFittingPartition) {
  const TensorType t = two_partitions();
  EXPECT_EQ(window({{0, 60, 70}}).local_extents(t, kAbsolute), std::nullopt);
  EXPECT_EQ(window({{0, 64, 100}}).local_extents(t, kAbsolute), (std::vector<ShardExtent>{extent(64, 100, 100)}));
  // Relative windows fit every partition; equal physical widths, then the
  // larger logical width wins.
  EXPECT_EQ(window({{0, 0, 50}}).local_extents(t, kRelative), (std::vector<ShardExtent>{extent(0, 50, 50)}));
  // Trace: relative [10, 1000) clips the first partition to [10, 64) with physical width 54. It
  // clips the second to [74, 100) with physical end 128, also width 54. The widths tie, so the
  // larger logical width (54 against 26) picks the first partition.
  EXPECT_EQ(window({{0, 10, 1000}}).local_extents(t, kRelative), (std::vector<ShardExtent>{extent(10, 64, 64)}));
  // An axis beyond the resolved axes gives nothing.
  EXPECT_EQ(window({{1, 0, 1}}).local_extents(t, kAbsolute), std::nullopt);

  // Rows 3, 3, 2, 2 over four tiles: equal widths go to the smaller start;
  // untouched axes keep their largest extent.
  const TensorType rows = f16({10, 8}, row_major(4));
  // Relative [1, 10) turns the first tile of 3 rows into [1, 3) and the second into [4, 6), both 2
  // wide; the tie goes to start 1.
  EXPECT_EQ(window({{0, 1, 10}}).local_extents(rows, kRelative),
            (std::vector<ShardExtent>{extent(1, 3, 3, 0), extent(0, 8, 8, 1)}));
  // Absolute [6, 8) on axis 0 matches the third tile of rows exactly, and axis 1 is narrowed to
  // [2, 4).
  EXPECT_EQ(window({{0, 6, 8}, {1, 2, 4}}).local_extents(rows, kAbsolute),
            (std::vector<ShardExtent>{extent(6, 8, 8, 0), extent(2, 4, 4, 1)}));
}

}  // namespace
