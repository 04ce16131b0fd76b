/*
 * Tests GemmProblem::make and parameter_flags on small shapes. A helper builds problems from dims,
 * precision and tile count, and the batch-tiling tests compare whole tiling lists against entries
 * built by a second helper. They cover the precision table, the inner extent under transposes, and
 * alignment blocks from FP8 strides on either operand. They also cover broadcast axes, nested
 * batch axes sharing tiles, the four compact layouts, and one flag per input.
 */
#include "vyr_codegen/planner/gemm/problem.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/planner/testing.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::ValueId;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::planner::testing::ok;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorAxis;

// Inputs are values 0 and 1 and the output value 2.
Operation gemm_op(bool tl = false, bool tr = false) {
  return Operation{{ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{tl, tr}, {}};
}

// All operands use one row-sharded layout, so only dims and precision vary between cases.
TensorType typed(std::vector<uint32_t> dims, Precision p = Precision::f16()) {
  return TensorType::make(std::move(dims), p, Layout::row_sharded(1));
}

PipelineConfig tiles(uint16_t n) {
  PipelineConfig c;
  c.tiles = n;
  return c;
}

// A failed make is reported but a default problem is returned, so the remaining expectations still
// run and fail visibly.
GemmProblem make(std::vector<uint32_t> left, std::vector<uint32_t> right, std::vector<uint32_t> out,
                 Precision p = Precision::f16(), uint16_t n = 64, Operation op = gemm_op()) {
  auto r = GemmProblem::make(op, typed(std::move(left), p), typed(std::move(right), p), TensorShape(std::move(out)),
                             tiles(n));
  if (!r) ADD_FAILURE() << r.error().message();
  return r.value_or(GemmProblem{});
}

// Builds the expected tiling the way make does: the block fills both size fields and padding is
// rejected.
AxisTiling batch(uint16_t from_end, uint16_t partitions, uint32_t block) {
  return AxisTiling{TensorAxis::from_end(from_end), partitions, 1, block, block, 1, Padding::Reject, std::nullopt};
}

TEST(GemmProblem, PrecisionRule) {
  struct Case {
    Precision left, right;
    std::optional<Precision> gemm;
  };
  // Shapes stay fixed, so each row checks only the precision rule; null marks an unimplemented
  // pair.
  const Case cases[] = {
      {Precision::f16(), Precision::f16(), Precision::f16()},
      {Precision::f16(), Precision::f8f143(-3), Precision::f8f143(-3)},
      {Precision::f8f143(-3), Precision::f16(), Precision::f8f143(-3)},
      {Precision::f8f143(2), Precision::f8f143(2), Precision::f8f143(2)},
      {Precision::f8f143(-3), Precision::f8f143(2), std::nullopt},
      {Precision::f32(), Precision::f16(), std::nullopt},
      {Precision::f16(), Precision::f32(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = GemmProblem::make(gemm_op(), typed({32, 64}, c.left), typed({64, 48}, c.right), {32, 48}, tiles(4));
    if (c.gemm) {
      ASSERT_TRUE(r) << vyr_support::debug(c.left) << vyr_support::debug(c.right);
      EXPECT_EQ(r->precision, *c.gemm);
    } else {
      ASSERT_FALSE(r) << vyr_support::debug(c.left) << vyr_support::debug(c.right);
      EXPECT_EQ(r.error(), PlanningError::unimplemented("FP32 GEMM or independent FP8 operand scales"));
      // The message appends a fixed suffix to the given description.
      EXPECT_EQ(r.error().message(), "FP32 GEMM or independent FP8 operand scales construction is not implemented");
    }
  }
}

TEST(GemmProblem, InnerExtentAndFlags) {
  const GemmProblem plain = make({32, 64}, {64, 48}, {32, 48});
  EXPECT_EQ(plain.inner, 64u);
  EXPECT_FALSE(plain.transpose_left);
  // Both transposed: left {64, 32} still contracts 64, and the output shape is copied unchanged.
  const GemmProblem transposed = make({64, 32}, {48, 64}, {32, 48}, Precision::f16(), 64, gemm_op(true, true));
  EXPECT_EQ(transposed.inner, 64u);
  EXPECT_TRUE(transposed.transpose_left);
  EXPECT_TRUE(transposed.transpose_right);
  EXPECT_EQ(transposed.tiles, 64);
  EXPECT_EQ(transposed.output_shape, (TensorShape{32, 48}));
}

TEST(GemmProblem, MatrixOutputHasOneBatchTiling) {
  // A rank-2 output has no batch axes, so only the seed tiling of one tile with no axes remains.
  EXPECT_EQ(make({32, 64}, {64, 48}, {32, 48}).batch_tilings, (std::vector<BatchTiling>{{1, {}}}));
}

TEST(GemmProblem, BatchAxisSplitsByDistinctCounts) {
  // Extent 3, FP16 with an even trailing product: block 1.
  EXPECT_EQ(make({3, 32, 64}, {64, 48}, {3, 32, 48}).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}, {2, {batch(3, 2, 1)}}, {3, {batch(3, 3, 1)}}}));
}

TEST(GemmProblem, OddStridesNeedWholeWordsOfBatchEntries) {
  // FP8 left slices of 3 x 3 bytes start on any byte: blocks of 4 entries.
  EXPECT_EQ(make({8, 3, 3}, {3, 4}, {8, 3, 4}, Precision::f8f143(0)).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}, {2, {batch(3, 2, 4)}}}));
  // An extent that is not a multiple of its block is never split.
  EXPECT_EQ(make({5, 3, 3}, {3, 4}, {5, 3, 4}, Precision::f8f143(0)).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}}));
  // Slices of 2 x 3 bytes start on half-words: blocks of 2.
  EXPECT_EQ(make({4, 2, 3}, {3, 4}, {4, 2, 4}, Precision::f8f143(0)).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}, {2, {batch(3, 2, 2)}}}));
  // The right operand's stride counts too, the larger block wins.
  EXPECT_EQ(make({4, 2, 4}, {4, 3, 3}, {4, 2, 3}, Precision::f8f143(0)).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}}));
}

TEST(GemmProblem, BroadcastBatchAxesHaveBlockOne) {
  // Extent 1 makes word_block return 1 and gives one block, so the only tiling is unsplit.
  EXPECT_EQ(make({1, 3, 3}, {3, 4}, {1, 3, 4}, Precision::f8f143(0)).batch_tilings,
            (std::vector<BatchTiling>{{1, {batch(3, 1, 1)}}}));
}

TEST(GemmProblem, NestedBatchAxesShareTheTiles) {
  // Two batch axes of 4 (1, 2 or 4 groups) and 3 on 8 tiles: the second may
  // use 8 / b tiles.
  const auto tilings = make({4, 3, 32, 64}, {64, 48}, {4, 3, 32, 48}, Precision::f16(), 8).batch_tilings;
  std::vector<uint16_t> counts;
  for (const BatchTiling& t : tilings) counts.push_back(t.tile_count);
  // First axis gives counts 1, 2, 4; the second then gets limits 8, 4, 2, giving {1,2,3}, {1,2,3}
  // and {1,2}, multiplied into these tile counts.
  EXPECT_EQ(counts, (std::vector<uint16_t>{1, 2, 3, 2, 4, 6, 4, 8}));
  // Entry 5 is 2 partitions of the first batch axis (from_end 4) times 3 of the second (from_end
  // 3).
  EXPECT_EQ(tilings[5], (BatchTiling{6, {batch(4, 2, 1), batch(3, 3, 1)}}));
}

TEST(GemmProblem, CompactLayoutsPerRole) {
  // transpose_left only, on 8 tiles, so the swapped entries must flip exactly the left transpose.
  const GemmProblem p = make({64, 32}, {48, 64}, {32, 48}, Precision::f16(), 8, gemm_op(true, false));
  const TensorType left = typed({64, 32});
  const TensorType right = typed({48, 64});
  EXPECT_EQ(p.compact_layouts[0], compact_format(left, true, true, Precision::f16(), 8).layout);
  EXPECT_EQ(p.compact_layouts[1], compact_format(right, false, false, Precision::f16(), 8).layout);
  EXPECT_EQ(p.compact_layouts[2], compact_format(left, false, false, Precision::f16(), 8).layout);
  EXPECT_EQ(p.compact_layouts[3], compact_format(right, true, true, Precision::f16(), 8).layout);
}

TEST(ParameterFlags, OnePerInputInOrder) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  const ValueId w = ok(g.parameter("w", {8, 8}));
  ok(g.gemm(x, w));
  // Reusing one parameter for both inputs yields two true flags, not one.
  ok(g.gemm(w, w));
  EXPECT_EQ(parameter_flags(g, g.operations[0]), (std::vector<ParameterFlag>{{false, x}, {true, w}}));
  EXPECT_EQ(parameter_flags(g, g.operations[1]), (std::vector<ParameterFlag>{{true, w}, {true, w}}));
}

}  // namespace
