/*
 * Tests the GEMM tile assignments of one search point on small f16 problems whose inputs are
 * row-sharded over one tile. Each test builds a GemmProblem through problem(), then asks
 * assignments or assignment_groups for one grid, batch tiling and swap setting. It checks the
 * resulting tilings, per-tile inner and column sizes, memory classes and reduction layouts.
 * Expected values follow from the six nesting numberings, the rounding of inner and column extents
 * to 16-element blocks, and the rule that only a split inner dimension brings reduction layouts.
 */
#include <gtest/gtest.h>

#include "vyr_codegen/planner/gemm/problem.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorTiling;

// Builds an untransposed f16 GemmProblem on `tiles` tiles. If make fails, it records a test
// failure and returns a default problem, so the calling test still runs and fails visibly.
GemmProblem problem(std::vector<uint32_t> left, std::vector<uint32_t> right, std::vector<uint32_t> out,
                    uint16_t tiles = 64) {
  PipelineConfig c;
  c.tiles = tiles;
  const Operation op{{ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{false, false}, {}};
  auto p = GemmProblem::make(op, TensorType::make(std::move(left), Precision::f16(), Layout::row_sharded(1)),
                             TensorType::make(std::move(right), Precision::f16(), Layout::row_sharded(1)),
                             TensorShape(std::move(out)), c);
  if (!p) ADD_FAILURE() << p.error().message();
  return p.value_or(GemmProblem{});
}

const Layout kRequested = Layout::row_sharded(4);
const auto e = TensorAxis::from_end;

TEST(GemmAssignments, OneTileGridGivesOneChoice) {
  const GemmProblem p = problem({32, 64}, {64, 48}, {32, 48});
  // A 1x1x1 grid has one nesting, and with one inner group its reduction list is only nullopt,
  // hence exactly one choice.
  const auto choices = p.assignments(false, 0, Grid{1, 1, 1}, kRequested, MemoryClass::Vyr21Interleaved);
  ASSERT_EQ(choices.size(), 1u);
  const GemmChoice expected{
      {TensorType{{32, 64},
                  {Precision::f16(),
                   Layout{ElementOrder::amp(AmpOrder::Left),
                          TensorTiling{1, 1, {zero_padded_tiling(e(2), 1, 1, 1), zero_padded_tiling(e(1), 1, 64, 1)}},
                          MemoryClass::Vyr21Standard}}},
       TensorType{{64, 48},
                  {Precision::f16(),
                   Layout{ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 64, 16}),
                          TensorTiling{1, 1, {zero_padded_tiling(e(1), 1, 48, 1), zero_padded_tiling(e(2), 1, 64, 1)}},
                          MemoryClass::Vyr21Interleaved}}}},
      // 64 inner elements per tile exceed one block: the output accumulates
      // in interleaved memory.
      TensorType{{32, 48},
                 {Precision::f16(),
                  Layout{ElementOrder::amp(AmpOrder::Left),
                         TensorTiling{1, 1, {zero_padded_tiling(e(2), 1, 1, 1), zero_padded_tiling(e(1), 1, 48, 1)}},
                         MemoryClass::Vyr21Interleaved}}},
      {std::nullopt, std::nullopt},
      std::nullopt,
      64,
      48,
      false};
  EXPECT_EQ(choices[0], expected);
}

TEST(GemmAssignments, PerTileInnerAndColumnsAndTheOutputClass) {
  const GemmProblem p = problem({32, 40}, {40, 100}, {32, 100});
  // 40 inner = 3 blocks over 2 groups: 32 per tile; 100 columns = 7 blocks
  // over 3 groups: 48 per tile.
  auto choices = p.assignments(false, 0, Grid{1, 3, 2}, kRequested, MemoryClass::Vyr21Standard);
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices[0].inner_block, 32u);
  EXPECT_EQ(choices[0].output_columns, 48u);
  EXPECT_EQ(choices[0].output.format.layout.memory_class, MemoryClass::Vyr21Interleaved);
  // 16 inner elements per tile fit one block: standard memory.
  choices = p.assignments(false, 0, Grid{1, 1, 3}, kRequested, MemoryClass::Vyr21Standard);
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices[0].inner_block, 16u);
  EXPECT_EQ(choices[0].output.format.layout.memory_class, MemoryClass::Vyr21Standard);
}

TEST(GemmAssignments, StrideTriplesOfTheSixNestings) {
  const GemmProblem p = problem({64, 64}, {64, 64}, {64, 64});
  const auto strides = [&](Grid grid) {
    std::vector<std::array<uint16_t, 3>> out;
    // A nesting with several reduction layouts yields consecutive choices with equal strides, so
    // dropping repeats leaves one triple per nesting.
    for (const GemmChoice& c : p.assignments(false, 0, grid, kRequested, MemoryClass::Vyr21Standard)) {
      const auto& left = c.operands[0].format.layout.tiling.axes;
      const auto& right = c.operands[1].format.layout.tiling.axes;
      // s_r is read from the left operand's row axis, s_c from the right operand's column axis and
      // s_k from the left operand's inner axis.
      const std::array<uint16_t, 3> s{*left[0].tile_stride, *right[0].tile_stride, *left[1].tile_stride};
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  };
  // (s_r, s_c, s_k) with one column group: only two numberings.
  EXPECT_EQ(strides(Grid{2, 1, 3}), (std::vector<std::array<uint16_t, 3>>{{3, 1, 1}, {1, 1, 2}}));
  // A 1x1x1 grid gives every stride as 1 in all six orders, so a single triple remains.
  EXPECT_EQ(strides(Grid{1, 1, 1}), (std::vector<std::array<uint16_t, 3>>{{1, 1, 1}}));
  // Rows numbered before columns give columns stride 2; columns numbered first give rows stride 3.
  // The inner dimension has one group and stays at 1.
  EXPECT_EQ(strides(Grid{2, 3, 1}),
            (std::vector<std::array<uint16_t, 3>>{{3, 1, 1}, {1, 2, 1}}));
  // All six orders differ here. For example, {C,K,R} numbers columns 1, inner 3 and rows 2*... no:
  // inner 3 and rows 3*4 = 12.
  EXPECT_EQ(strides(Grid{2, 3, 4}),
            (std::vector<std::array<uint16_t, 3>>{{12, 1, 3}, {3, 1, 6}, {1, 8, 2}, {1, 2, 6}, {4, 8, 1}, {12, 4, 1}}));
}

TEST(GemmAssignments, ReductionOnlyWithSplitInner) {
  const GemmProblem p = problem({32, 64}, {64, 48}, {32, 48});
  // With one inner group no choice carries a reduction and the output keeps its own shape.
  for (const GemmChoice& c : p.assignments(false, 0, Grid{2, 3, 1}, kRequested, MemoryClass::Vyr21Standard)) {
    EXPECT_EQ(c.reduction, std::nullopt);
    EXPECT_EQ(c.output.shape, (TensorShape{32, 48}));
  }
  // Two inner groups: each choice carries a reduction, and the output gains a leading axis of 2,
  // tiled one slice per group with stride 1.
  const auto split = p.assignments(false, 0, Grid{1, 1, 2}, kRequested, MemoryClass::Vyr21Standard);
  ASSERT_FALSE(split.empty());
  for (const GemmChoice& c : split) {
    EXPECT_NE(c.reduction, std::nullopt);
    EXPECT_EQ(c.output.shape, (TensorShape{2, 32, 48}));
    EXPECT_EQ(c.output.format.layout.tiling.axes[0],
              (AxisTiling{TensorAxis::from_start(0), 2, 1, 1, 1, 1, Padding::Reject, 1}));
  }
}

TEST(GemmAssignments, ReductionLayoutsInOrder) {
  const GemmProblem p = problem({32, 64}, {64, 48}, {32, 48});
  // The requested layout comes last when its order is the kernel output's.
  Layout requested{ElementOrder::amp(AmpOrder::Left),
                   TensorTiling{4, 1, {zero_padded_tiling(e(2), 4, 1, 1)}},
                   MemoryClass::Vyr21Standard};
  // Grid 1x1x2 has a single nesting with equal row and column strides, so the reduction rows take
  // stride pc and the columns stride 1. The partitionings 1x1, 2x1 and 1x2 each appear before
  // their row-major twins.
  const auto choices = p.assignments(false, 0, Grid{1, 1, 2}, requested, MemoryClass::Vyr21Standard);
  std::vector<Layout> layouts;
  for (const GemmChoice& c : choices) layouts.push_back(*c.reduction);
  const auto amp = [](uint16_t pr, uint16_t pc) {
    // Rows keep the kernel output's single-row blocks; only their partition count and stride
    // change.
    AxisTiling rows = zero_padded_tiling(e(2), pr, 1, pc);
    AxisTiling columns{e(1), pc, 1, 16, 16, 16, Padding::Zero, 1};
    return Layout{ElementOrder::amp(AmpOrder::Left), TensorTiling{static_cast<uint16_t>(pr * pc), 1, {rows, columns}},
                  MemoryClass::Vyr21Standard};
  };
  // The twin keeps the tiling but turns row-major, with single-element row blocks and 8-element
  // column blocks.
  const auto twin = [](Layout l) {
    l.order = ElementOrder::row_major();
    l.tiling.axes[0].block_size = l.tiling.axes[0].padding_multiple = l.tiling.axes[0].shard_padding_multiple = 1;
    l.tiling.axes[1].block_size = l.tiling.axes[1].padding_multiple = l.tiling.axes[1].shard_padding_multiple = 8;
    return l;
  };
  EXPECT_EQ(layouts, (std::vector<Layout>{amp(1, 1), twin(amp(1, 1)), amp(2, 1), twin(amp(2, 1)), amp(1, 2),
                                          twin(amp(1, 2)), requested}));
}

// Nestings share reduction layouts by which of rows and columns they number
// first: every choice's reduction numbers its row and column groups in its
// own nesting's order, on both sides of the comparison.
TEST(GemmAssignments, ReductionStridesFollowEachNesting) {
  const GemmProblem p = problem({64, 64}, {64, 64}, {64, 64});
  bool rows_first = false, columns_first = false;
  for (const Grid grid : {Grid{2, 3, 4}, Grid{3, 2, 2}, Grid{1, 4, 2}, Grid{4, 1, 2}}) {
    for (const GemmChoice& c : p.assignments(false, 0, grid, kRequested, MemoryClass::Vyr21Standard)) {
      ASSERT_TRUE(c.reduction);
      const auto& out = c.output.format.layout.tiling.axes;
      const auto& red = c.reduction->tiling.axes;
      ASSERT_GE(red.size(), 2u);
      // out[0] is the inner-group axis, so out[1] and out[2] are the output's row and column axes.
      if (*out[1].tile_stride < *out[2].tile_stride) {
        rows_first = true;
        EXPECT_EQ(red[0].tile_stride, 1);
        // Rows numbered first: the columns step over all row partitions, including any inner
        // groups folded into rows.
        EXPECT_EQ(red[1].tile_stride, red[0].partitions);
      } else {
        columns_first = true;
        // Columns numbered first: the rows step over all column partitions.
        EXPECT_EQ(red[0].tile_stride, red[1].partitions);
        EXPECT_EQ(red[1].tile_stride, 1);
      }
    }
  }
  // The grids must produce both numberings, or one of the branches above would go untested.
  EXPECT_TRUE(rows_first && columns_first);
}

// Groups of one search point with the same reduction list number have equal
// reduction lists, and groups with different numbers have different lists
// somewhere: the number tells the lists apart without comparing them. Grids
// on both sides of one group in every dimension, with and without a batch
// tiling and the swap.
TEST(GemmAssignments, ReductionListNumbersNameEqualLists) {
  const GemmProblem p = problem({2, 64, 64}, {64, 64}, {2, 64, 64});
  // A batched left operand gives more than one batch tiling, so batch axes also enter the
  // reduction lists.
  ASSERT_GT(p.batch_tilings.size(), 1u);
  const Grid grids[] = {{1, 1, 1}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {2, 2, 1},
                        {2, 1, 2}, {1, 2, 2}, {2, 2, 2}, {3, 2, 2}, {2, 3, 4}};
  size_t differing = 0;
  for (const bool swapped : {false, true}) {
    for (size_t batch = 0; batch < p.batch_tilings.size(); ++batch) {
      for (const Grid& grid : grids) {
        const auto groups = p.assignment_groups(swapped, batch, grid, MemoryClass::Vyr21Standard);
        for (const ChoiceGroup& a : groups) {
          // The list number takes only the values 0 and 1.
          EXPECT_LT(a.reduction_list, 2);
          for (const ChoiceGroup& b : groups) {
            if (a.reduction_list == b.reduction_list) {
              EXPECT_EQ(a.reductions, b.reductions) << grid.rows << "x" << grid.columns << "x" << grid.inner;
            } else {
              // Each unequal pair with different numbers is counted from both sides.
              differing += a.reductions != b.reductions;
            }
          }
        }
      }
    }
  }
  // At least one pair with different numbers differs, so the two numbers do not always name the
  // same list.
  EXPECT_GT(differing, 0u);
}

TEST(GemmAssignments, ReductionLayoutsNeedDataOnEveryTile) {
  // 16 columns: two 16-column shards leave a tile empty, two 8-column
  // row-major shards do not; one row is too few for two row groups; a
  // requested layout of another order or a single linear tiling is not
  // offered.
  const GemmProblem p = problem({1, 64}, {64, 16}, {1, 16});
  for (const Layout& requested : {Layout::row_sharded(1), Layout{ElementOrder::amp(AmpOrder::Left),
                                                                 Layout::logical_linear(2, 4).tiling,
                                                                 MemoryClass::Vyr21Standard}}) {
    // Only partitionings 1x1 and 1x2 fit one row. 1x1 gives an amp layout and its twin, and of 1x2
    // only the twin fills both tiles. Neither requested layout joins the list.
    const auto choices = p.assignments(false, 0, Grid{1, 1, 2}, requested, MemoryClass::Vyr21Standard);
    std::vector<std::pair<bool, uint16_t>> kinds;
    for (const GemmChoice& c : choices) {
      // Every reduction here is a layout, because the grid splits the inner dimension.
      kinds.emplace_back(c.reduction->order.is_row_major(), c.reduction->tiling.tile_count);
    }
    EXPECT_EQ(kinds, (std::vector<std::pair<bool, uint16_t>>{{false, 1}, {true, 1}, {true, 2}}));
  }
}

TEST(GemmAssignments, TooManyInnerElementsPerTile) {
  // 65536 inner elements on one tile: nothing; split in two: fine.
  const GemmProblem p = problem({16, 65536}, {65536, 16}, {16, 16});
  // 65536 inner elements are 4096 blocks on one tile, which exceeds 65535. Over two groups each
  // tile gets 32768.
  EXPECT_TRUE(p.assignments(false, 0, Grid{1, 1, 1}, kRequested, MemoryClass::Vyr21Standard).empty());
  EXPECT_FALSE(p.assignments(false, 0, Grid{1, 1, 2}, kRequested, MemoryClass::Vyr21Standard).empty());
  const GemmProblem q = problem({16, 65535}, {65535, 16}, {16, 16});
  // 65535 rounds up to 65536 in 16-element blocks.
  EXPECT_TRUE(q.assignments(false, 0, Grid{1, 1, 1}, kRequested, MemoryClass::Vyr21Standard).empty());
  // 65520 is 4095 blocks of 16, the largest block multiple not above 65535.
  const GemmProblem r = problem({16, 65520}, {65520, 16}, {16, 16});
  EXPECT_FALSE(r.assignments(false, 0, Grid{1, 1, 1}, kRequested, MemoryClass::Vyr21Standard).empty());
}

TEST(GemmAssignments, BatchAxesAreTiledOrReplicated) {
  // [2, 32, 64] x [64, 48]: the right operand has no batch axis.
  const GemmProblem p = problem({2, 32, 64}, {64, 48}, {2, 32, 48});
  ASSERT_EQ(p.batch_tilings.size(), 2u);
  // Batch tiling 1 splits the batch axis in two. Grid 1x2x1 has two tiles per batch group, so the
  // batch axis is numbered with stride 2 over four tiles in all.
  const auto choices = p.assignments(false, 1, Grid{1, 2, 1}, kRequested, MemoryClass::Vyr21Standard);
  ASSERT_FALSE(choices.empty());
  const GemmChoice& c = choices[0];
  // Axis 3 from the end, in two partitions, with tile stride 2.
  const AxisTiling placed{e(3), 2, 1, 1, 1, 1, Padding::Reject, 2};
  EXPECT_EQ(c.operands[0].format.layout.tiling.axes.back(), placed);
  EXPECT_EQ(c.operands[0].format.layout.tiling.replicas, 2);  // the two column groups
  EXPECT_EQ(c.operands[1].format.layout.tiling.axes.size(), 2u);
  EXPECT_EQ(c.operands[1].format.layout.tiling.replicas, 2);  // broadcast over both batch groups
  EXPECT_EQ(c.output.format.layout.tiling.axes.back(), placed);
  EXPECT_EQ(c.output.format.layout.tiling.tile_count, 4);
}

TEST(GemmAssignments, SwappedKernelReadsTheRightOperandFirst) {
  const GemmProblem p = problem({32, 64}, {64, 48}, {32, 48});
  // Swapped kernel rows come from the right operand's 48 columns, in row blocks of 2; kernel
  // columns come from the left operand's 32 rows, so w is 32.
  const auto choices = p.assignments(true, 0, Grid{1, 1, 1}, kRequested, MemoryClass::Vyr21Standard);
  ASSERT_EQ(choices.size(), 1u);
  const GemmChoice& c = choices[0];
  EXPECT_TRUE(c.swapped);
  // Kernel-left is w [64, 48], read transposed (rows on the last axis).
  EXPECT_EQ(c.operands[0].shape, (TensorShape{64, 48}));
  EXPECT_EQ(c.operands[0].format.layout.order, ElementOrder::amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(c.operands[0].format.layout.tiling.axes,
            (std::vector<AxisTiling>{zero_padded_tiling(e(1), 1, 2, 1), zero_padded_tiling(e(2), 1, 64, 1)}));
  EXPECT_EQ(c.operands[1].shape, (TensorShape{32, 64}));
  // The kernel's right operand is the left input. Its inner axis is last, so it is read as a
  // transposed matrix.
  EXPECT_EQ(c.operands[1].format.layout.order,
            ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 64, 16}));
  EXPECT_EQ(c.operands[1].format.layout.tiling.axes,
            (std::vector<AxisTiling>{zero_padded_tiling(e(2), 1, 32, 1), zero_padded_tiling(e(1), 1, 64, 1)}));
  EXPECT_EQ(c.output.format.layout.order, ElementOrder::amp(AmpOrder::TransposedLeft));
  // The swapped output puts rows on the last axis in blocks of 2 and columns on the axis before it
  // in one 32-column block.
  EXPECT_EQ(c.output.format.layout.tiling.axes, (std::vector<AxisTiling>{zero_padded_tiling(e(1), 1, 2, 1), zero_padded_tiling(e(2), 1, 32, 1)}));
}

}  // namespace
