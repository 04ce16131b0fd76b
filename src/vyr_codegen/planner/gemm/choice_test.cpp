/*
 * Tests the compact GEMM storage formats and the choice helpers against hand-built expected
 * values. The compact-format cases trace how a shape is cut into blocks per axis and spread over
 * tiles: the smallest largest shard wins, and on a tie the fewest groups are kept.
 * `output_layouts` is checked against `compact_format` in the left role, first not transposed and
 * then transposed. The remaining cases table the 32-bit word alignment of shards, the steps
 * `preparation` returns, and the axes, precisions and weight-load mode that `gemm_kind` derives
 * from a choice.
 */
#include "vyr_codegen/planner/gemm/choice.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::planner::gemm;
using vyr_codegen::kernel::gemm::AccumulationPrecision;
using vyr_codegen::kernel::gemm::GemmAxes;
using vyr_codegen::kernel::gemm::GemmKernelMode;
using vyr_codegen::kernel::gemm::GemmWeightLoad;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorTiling;

// Builds an FP16 operand of the given shape on one row-sharded tile; the format tests take its
// shape, and the precision and tile count are passed to `compact_format` separately.
TensorType f16(std::vector<uint32_t> dims) {
  return TensorType::make(std::move(dims), Precision::f16(), Layout::row_sharded(1));
}

// A 16x16 operand is one 16-element block on each axis, so it takes a single tile although 64 are
// offered; each axis has one partition with stride 1.
TEST(CompactFormat, SmallRightRoleOperandTakesOneTile) {
  const TensorFormat f = compact_format(f16({16, 16}), false, false, Precision::f16(), 64);
  // For the right role the last axis (columns) is listed first and the second-to-last (rows)
  // second, each in 16-element blocks.
  const Layout expected{ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16}),
                        TensorTiling{1, 1,
                                     {zero_padded_tiling(TensorAxis::from_end(1), 1, 16, 1),
                                      zero_padded_tiling(TensorAxis::from_end(2), 1, 16, 1)}},
                        MemoryClass::Vyr21Standard};
  EXPECT_EQ(f, (TensorFormat{Precision::f16(), expected}));
}

// On a tie the single row partition is kept, so the 8 tiles all go to the columns (stride 1) and
// the one row partition carries stride 8.
TEST(CompactFormat, LeftRoleKeepsTheFewestGroupsOfTheSmallestShard) {
  // Rows in words of 2 elements (32 blocks), columns in 16 (8 blocks) on 8
  // tiles: one, two, four and eight row groups all give 1024-element shards.
  const TensorFormat f = compact_format(f16({64, 128}), true, false, Precision::f16(), 8);
  const Layout expected{ElementOrder::amp(AmpOrder::Left),
                        TensorTiling{8, 1,
                                     {zero_padded_tiling(TensorAxis::from_end(2), 1, 2, 8),
                                      zero_padded_tiling(TensorAxis::from_end(1), 8, 16, 1)}},
                        MemoryClass::Vyr21Standard};
  EXPECT_EQ(f.layout, expected);
}

// FP8 packs 4 elements per word, so 128 columns make 32 blocks; 64 rows in 32-element blocks make
// only 2. One group of 2 row partitions gives 32x128 = 4096-element shards, while two column
// groups give 32x64 = 2048.
TEST(CompactFormat, TransposedLeftRoleInFp8) {
  // Columns in words of 4 elements (32 blocks), rows in 32 (2 blocks) on 4
  // tiles: two column groups of two row partitions beat one group.
  const TensorFormat f = compact_format(f16({64, 128}), true, true, Precision::f8f143(-2), 4);
  const Layout expected{ElementOrder::amp(AmpOrder::TransposedLeft),
                        TensorTiling{4, 1,
                                     {zero_padded_tiling(TensorAxis::from_end(1), 2, 4, 2),
                                      zero_padded_tiling(TensorAxis::from_end(2), 2, 32, 1)}},
                        MemoryClass::Vyr21Standard};
  EXPECT_EQ(f, (TensorFormat{Precision::f8f143(-2), expected}));
}

// 64 rows in 16-element blocks give 4 partitions and 32 columns give 2, so 4 x 2 fills all 8 tiles
// with 256-element shards; the column axis steps by the row partition count (stride 4).
TEST(CompactFormat, TransposedRightRole) {
  // m = 1: rows split in 16-element blocks (4 blocks), columns in 16 (2).
  const TensorFormat f = compact_format(f16({64, 32}), false, true, Precision::f16(), 8);
  const Layout expected{ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 16, 16}),
                        TensorTiling{8, 1,
                                     {zero_padded_tiling(TensorAxis::from_end(2), 4, 16, 1),
                                      zero_padded_tiling(TensorAxis::from_end(1), 2, 16, 4)}},
                        MemoryClass::Vyr21Standard};
  EXPECT_EQ(f.layout, expected);
}

TEST(CompactFormatDeathTest, NeedsTwoAxes) {
  // A one-axis shape has no row/column pair, and the call aborts with this message.
  EXPECT_DEATH(compact_format(f16({64}), true, false, Precision::f16(), 8), "fewer than two axes");
}

TEST(OutputLayouts, CompactLeftRoleNotTransposedThenTransposed) {
  // Entry 0 must be exactly the untransposed left-role compact layout in FP16.
  const auto layouts = output_layouts(f16({64, 128}), 8);
  EXPECT_EQ(layouts[0], compact_format(f16({64, 128}), true, false, Precision::f16(), 8).layout);
  // Transposed: columns in words (64 blocks), rows in 16 (4 blocks): two
  // column groups of four row partitions.
  const Layout expected{ElementOrder::amp(AmpOrder::TransposedLeft),
                        TensorTiling{8, 1,
                                     {zero_padded_tiling(TensorAxis::from_end(1), 2, 2, 4),
                                      zero_padded_tiling(TensorAxis::from_end(2), 4, 16, 1)}},
                        MemoryClass::Vyr21Standard};
  EXPECT_EQ(layouts[1], expected);
}

// FP16 is 2 bytes and FP8 1 byte, so for example 9 FP16 elements (18 bytes) per shard fail and 4
// (8 bytes) pass. A single tile and FP32 always pass.
TEST(WordAlignedShards, WholeWordsOnEveryTile) {
  struct Case {
    const char* what;
    TensorType type;
    bool aligned;
  };
  // Retargeting the first tiled axis to the third-from-last axis, which a two-axis shape lacks,
  // makes the layout fail to resolve, so the check reports false.
  Layout out_of_range = Layout::row_sharded(2);
  out_of_range.tiling.axes[0].axis = TensorAxis::from_end(3);
  const Case cases[] = {
      {"odd FP16 count per tile", TensorType::make({6, 3}, Precision::f16(), Layout::row_sharded(2)), false},
      {"even FP16 count per tile", TensorType::make({4, 2}, Precision::f16(), Layout::row_sharded(2)), true},
      {"one tile", TensorType::make({6, 3}, Precision::f16(), Layout::row_sharded(1)), true},
      {"three bytes", TensorType::make({4, 3}, Precision::f8f143(0), Layout::row_sharded(4)), false},
      {"four bytes", TensorType::make({4, 4}, Precision::f8f143(0), Layout::row_sharded(4)), true},
      {"FP32", TensorType::make({4, 3}, Precision::f32(), Layout::row_sharded(4)), true},
      {"unresolvable", TensorType::make({4, 4}, Precision::f16(), out_of_range), false},
      // Six elements per tile over two rows of three: 12 bytes in all.
      {"linear shard across rows", TensorType::make({4, 3}, Precision::f16(), Layout::logical_linear(2, 6)), true},
      {"linear shard of nine", TensorType::make({3, 6}, Precision::f16(), Layout::logical_linear(2, 9)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(word_aligned_shards(c.type), c.aligned) << c.what;
}

// Operand 0 has no staging and gets one step, its kernel layout. Operand 1 gets its staging layout
// and then its kernel layout. Every step carries the requested FP16, not the operands' FP8
// precision.
TEST(GemmChoice, PreparationStagesThenKernelLayoutInTheSourcePrecision) {
  GemmChoice choice;
  choice.operands = {TensorType::make({32, 64}, Precision::f8f143(1), Layout::amp_left(32, 2)),
                     TensorType::make({64, 48}, Precision::f8f143(1), Layout::block_major_matrix(32, 2))};
  choice.staging[1] = Layout::row_sharded(4);
  EXPECT_EQ(choice.preparation(0, Precision::f16()),
            (std::vector<TensorType>{TensorType::make({32, 64}, Precision::f16(), Layout::amp_left(32, 2))}));
  EXPECT_EQ(choice.preparation(1, Precision::f16()),
            (std::vector<TensorType>{TensorType::make({64, 48}, Precision::f16(), Layout::row_sharded(4)),
                                     TensorType::make({64, 48}, Precision::f16(), Layout::block_major_matrix(32, 2))}));
}

// Checks the axes per swap and transposition flag, and that the other fields follow the operand
// types and tile sizes rather than the flags.
TEST(GemmKind, AxesAccumulationAndWeights) {
  GemmChoice choice;
  choice.operands = {TensorType::make({32, 64}, Precision::f16(), Layout::amp_left(16, 2)),
                     TensorType::make({64, 48}, Precision::f16(), Layout::block_major_matrix(16, 2))};
  choice.inner_block = 32;
  choice.output_columns = 48;
  struct Case {
    bool swapped, tl, tr;
    GemmAxes axes;
  };
  const auto e = [](uint16_t n) { return TensorAxis::from_end(n); };
  // Unswapped, transpose_left moves the first axis from the last dimension to the second-to-last,
  // and transpose_right moves the second the other way. Swapping sets the third axis to e(2) and
  // exchanges the roles of the first two; the last two entries stay unset throughout.
  const Case cases[] = {
      {false, false, false, {e(1), e(2), e(1), std::nullopt, std::nullopt}},
      {false, true, false, {e(2), e(2), e(1), std::nullopt, std::nullopt}},
      {false, false, true, {e(1), e(1), e(1), std::nullopt, std::nullopt}},
      // Swapped: kernel-left is the graph's right operand, transposed.
      {true, false, false, {e(2), e(1), e(2), std::nullopt, std::nullopt}},
      {true, false, true, {e(1), e(1), e(2), std::nullopt, std::nullopt}},
      {true, true, false, {e(2), e(2), e(2), std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    choice.swapped = c.swapped;
    const auto kind = gemm_kind(choice, c.tl, c.tr);
    const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
    ASSERT_NE(gemm, nullptr);
    EXPECT_EQ(gemm->axes, c.axes) << c.swapped << c.tl << c.tr;
    EXPECT_EQ(gemm->multiply, Precision::f16());
    EXPECT_EQ(gemm->accumulate, AccumulationPrecision::F32);
    EXPECT_EQ(gemm->mode, GemmKernelMode::Initialize);
    EXPECT_EQ(gemm->weights, GemmWeightLoad::Standard);
    EXPECT_EQ(gemm->inner_block, 32u);
    EXPECT_EQ(gemm->output_columns, 48u);
  }
  // The multiply precision follows the kernel-left operand (FP8 here, accumulating in F16 rather
  // than F32), and the weight-load mode follows the kernel-right operand's memory class.
  choice.operands[0].format.precision = Precision::f8f143(3);
  choice.operands[1].format.layout.memory_class = MemoryClass::Vyr21Interleaved;
  const auto kind = gemm_kind(choice, false, false);
  const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
  ASSERT_NE(gemm, nullptr);
  EXPECT_EQ(gemm->multiply, Precision::f8f143(3));
  EXPECT_EQ(gemm->accumulate, AccumulationPrecision::F16);
  EXPECT_EQ(gemm->weights, GemmWeightLoad::Interleaved);
}

}  // namespace
