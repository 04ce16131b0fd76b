/*
 * Checks each order's at against worked positions, at block and panel boundaries, and through the
 * transposed forms. Checks that index inverts at over every element of several layouts. Checks
 * that misfit accepts fitting layouts and rejects each broken block rule.
 */
#include "sim/layout.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyr_sim {
namespace {

using C = MatrixCoordinate;

// The arguments follow MatrixLayout's field order. E defaults to 16 and the block sizes default to
// 0, which only the block-major orders read.
MatrixLayout layout(MatrixOrder order, uint32_t rows, uint32_t columns, uint32_t e = 16, uint32_t rb = 0,
                    uint32_t cb = 0) {
  return {order, rows, columns, e, rb, cb};
}

TEST(MatrixLayouts, MapTheFormatsOwnExamples) {
  const MatrixLayout left = layout(MatrixOrder::AmpLeft, 32, 48);
  EXPECT_EQ(left.at(0), (C{0, 0}));
  EXPECT_EQ(left.at(15), (C{0, 15}));
  EXPECT_EQ(left.at(16), (C{1, 0}));
  // A panel of 16 columns over 32 rows is 512 elements, so 512 starts the second column panel.
  EXPECT_EQ(left.at(512), (C{0, 16}));

  const MatrixLayout right = layout(MatrixOrder::AmpTransposedRight, 64, 80);
  EXPECT_EQ(right.at(16), (C{1, 0}));
  // A 16 x 16 block is 256 elements, so 256 is the next block to the right in the same block row.
  EXPECT_EQ(right.at(256), (C{0, 16}));
  EXPECT_NE(layout(MatrixOrder::AmpTransposedRight, 60, 80).misfit(), "");

  const MatrixLayout blocks = layout(MatrixOrder::BlockMajor, 64, 80, 16, 64, 16);
  EXPECT_EQ(blocks.at(1), (C{1, 0}));
  EXPECT_EQ(blocks.at(16), (C{0, 1}));
  // A group of 16 rows x 16 columns is 256 elements, so 256 starts the second group of the first
  // block.
  EXPECT_EQ(blocks.at(256), (C{16, 0}));
  // A row block of 8 is not a multiple of the group of 16.
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 64, 80, 16, 8, 16).misfit(), "");
}

TEST(MatrixLayouts, TransposedFormsAreThePlainFormsOfTheTranspose) {
  // Transposed-left 48 x 32 is left 32 x 48 with the coordinates swapped.
  const MatrixLayout t = layout(MatrixOrder::AmpTransposedLeft, 48, 32);
  EXPECT_EQ(t.at(15), (C{15, 0}));
  EXPECT_EQ(t.at(16), (C{0, 1}));
  EXPECT_EQ(t.at(512), (C{16, 0}));
  EXPECT_NE(layout(MatrixOrder::AmpTransposedLeft, 40, 32).misfit(), "");
  const MatrixLayout bt = layout(MatrixOrder::BlockMajorTransposed, 80, 64, 16, 64, 16);
  EXPECT_EQ(bt.at(1), (C{0, 1}));
  EXPECT_EQ(bt.at(16), (C{1, 0}));
  EXPECT_EQ(bt.at(256), (C{0, 16}));
}

TEST(MatrixLayouts, BlockBoundariesOfEachOrder) {
  // The first element past each block or panel boundary, in 8-bit groups (E = 32).
  const MatrixLayout left8 = layout(MatrixOrder::AmpLeft, 3, 64, 32);
  EXPECT_EQ(left8.at(31), (C{0, 31}));
  EXPECT_EQ(left8.at(32), (C{1, 0}));
  EXPECT_EQ(left8.at(95), (C{2, 31}));
  EXPECT_EQ(left8.at(96), (C{0, 32}));
  // Two block columns, two groups per block: group 1 of block 0 comes
  // before block column 1.
  const MatrixLayout bm = layout(MatrixOrder::BlockMajor, 64, 32, 16, 32, 16);
  EXPECT_EQ(bm.at(255), (C{15, 15}));
  EXPECT_EQ(bm.at(256), (C{16, 0}));
  // Each block is two groups of 256. So 512 starts block column 1, and 1024, after both block
  // columns, starts block row 1.
  EXPECT_EQ(bm.at(512), (C{0, 16}));
  EXPECT_EQ(bm.at(1024), (C{32, 0}));
  const MatrixLayout tr = layout(MatrixOrder::AmpTransposedRight, 32, 32);
  EXPECT_EQ(tr.at(255), (C{15, 15}));
  EXPECT_EQ(tr.at(256), (C{0, 16}));
  // 16 x 16 blocks, two per block row, so 512 starts block row 1.
  EXPECT_EQ(tr.at(512), (C{16, 0}));
}

TEST(MatrixLayouts, IndexIsTheInverseOfEveryMap) {
  const MatrixLayout cases[] = {
      layout(MatrixOrder::RowMajor, 5, 7),
      layout(MatrixOrder::AmpLeft, 5, 48),
      layout(MatrixOrder::AmpLeft, 3, 64, 32),
      layout(MatrixOrder::AmpTransposedLeft, 32, 5),
      layout(MatrixOrder::AmpTransposedRight, 32, 48),
      layout(MatrixOrder::AmpTransposedRight, 16, 64, 32),
      layout(MatrixOrder::BlockMajor, 64, 48, 16, 32, 16),
      layout(MatrixOrder::BlockMajor, 64, 32, 32, 64, 16),
      layout(MatrixOrder::BlockMajorTransposed, 48, 64, 16, 32, 16),
  };
  for (const MatrixLayout& l : cases) {
    ASSERT_EQ(l.misfit(), "");
    // A set the size of elements() proves that at never repeats a coordinate. With the range
    // checks, at therefore reaches every element.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (uint32_t i = 0; i < l.elements(); ++i) {
      const C c = l.at(i);
      ASSERT_LT(c.row, l.rows);
      ASSERT_LT(c.column, l.columns);
      // The order is printed as its number to name the failing case.
      ASSERT_EQ(l.index(c.row, c.column), i) << static_cast<int>(l.order) << " " << i;
      seen.insert({c.row, c.column});
    }
    EXPECT_EQ(seen.size(), l.elements());
  }
}

TEST(MatrixLayouts, MisfitsNameEachBrokenBlockRule) {
  EXPECT_EQ(layout(MatrixOrder::AmpLeft, 3, 32).misfit(), "");
  EXPECT_NE(layout(MatrixOrder::AmpLeft, 3, 24).misfit(), "");
  // 48 columns are not a multiple of the 8-bit group of 32.
  EXPECT_NE(layout(MatrixOrder::AmpLeft, 3, 48, 32).misfit(), "");
  EXPECT_EQ(layout(MatrixOrder::BlockMajor, 32, 16, 16, 32, 16).misfit(), "");
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 48, 16, 16, 32, 16).misfit(), "");  // rows not whole blocks
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 32, 24, 16, 32, 16).misfit(), "");  // columns not whole blocks
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 32, 16, 16, 0, 16).misfit(), "");
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 32, 16, 16, 32, 0).misfit(), "");
  // A row block of 16 holds no whole group of 32.
  EXPECT_NE(layout(MatrixOrder::BlockMajor, 32, 16, 32, 16, 16).misfit(), "");  // block not whole groups
  // 70000 squared is about 4.9e9, which is past 32 bits.
  EXPECT_NE(layout(MatrixOrder::RowMajor, 70000, 70000).misfit(), "");
}

}  // namespace
}  // namespace vyr_sim
