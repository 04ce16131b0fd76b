/*
 * Tests for the GEMM kernel binding. A GEMM is split into per-tile invocations, and each
 * invocation is checked and priced by `local_cycles`. `estimate` has to equal the saturating sum
 * of those prices, so several tests rebuild that sum from `invocations` and `local_cycles` and
 * compare. The remaining tests cover row counting from the element order, input padding, kernel
 * symbol names, the units `call` registers, and useful against issued flop counts. Kinds, formats,
 * extents and runs come from the shared testing helpers, and most expected numbers are worked out
 * by hand from the cycle formulas stated beside them.
 */
#include "vyr_codegen/kernel/gemm_kernels.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/kernel/testing.hpp"
#include "vyr_support/checked.hpp"

namespace {

using namespace vyr_codegen::kernel::testing;
using namespace vyr_codegen::kernel::gemm;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::kernel::build::KernelCompilation;
using vyr_codegen::kernel::build::KernelObjects;

// The error that most rejected kinds, axes and operand formats are compared against. Comparing a
// `KernelResult` with a `std::unexpected` compares only the error values.
const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
// Used to push inner blocks, columns and coordinates to the top of the 32-bit range, where
// saturation and overflow must show.
constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();

// Reads the `Gemm` payload of an invocation's kind, so tests can inspect the inner block, output
// columns and mode that the split wrote into it.
const MidOperationKind::Gemm& gemm_of(const MidOperationKind& kind) { return *kind.get_if<MidOperationKind::Gemm>(); }

// With one matrix the GEMM is not cut into chunks. The single invocation carries the whole inner
// extent 40 and all 20 columns, keeps the caller's Accumulate mode, and reads the caller's views
// unchanged. This holds both for a plain 2-D shape and for a leading batch axis of width one.
TEST(GemmInvocations, SingleMatrixIsOneInvocation) {
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0, GemmKernelMode::Accumulate);
  for (const Extents& output : {dense({64, 20}), dense({1, 64, 20})}) {
    const Extents left = output.size() == 3 ? dense({1, 64, 40}) : dense({64, 40});
    const Extents right = output.size() == 3 ? dense({1, 40, 20}) : dense({40, 20});
    const auto split = invocations(kind, left, right, output);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), 1u);
    const GemmInvocation& only = split->front();
    EXPECT_EQ(only.left, left);
    EXPECT_EQ(only.right, right);
    EXPECT_EQ(only.output, output);
    EXPECT_EQ(gemm_of(only.kind).inner_block, 40u);
    EXPECT_EQ(gemm_of(only.kind).output_columns, 20u);
    EXPECT_EQ(gemm_of(only.kind).mode, GemmKernelMode::Accumulate);
  }
}

// Inner extent 40 cuts into chunks 16, 16 and 8 starting at 0, 16 and 32. The 20 columns cut into
// 16 and 4 starting at 0 and 16. That gives 2 column chunks x 3 inner chunks x 2 batches = 12
// invocations. The mode is Initialize only on the first inner chunk, and later chunks accumulate
// into it.
TEST(GemmInvocations, BatchedSplitsColumnsThenInnerThenBatch) {
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0);
  const auto split = invocations(kind, dense({2, 8, 40}), dense({2, 40, 20}), dense({2, 8, 20}));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 12u);
  const uint32_t inner_starts[] = {0, 16, 32};
  const uint32_t inner_widths[] = {16, 16, 8};
  const uint32_t column_starts[] = {0, 16};
  const uint32_t column_widths[] = {16, 4};
  size_t n = 0;
  // The loop nest mirrors the expected order: the column chunk is outermost and the batch index
  // varies fastest, so `n` walks the result in sequence.
  for (size_t c = 0; c < 2; ++c) {
    for (size_t k = 0; k < 3; ++k) {
      for (uint32_t b = 0; b < 2; ++b) {
        const GemmInvocation& inv = (*split)[n++];
        const auto& g = gemm_of(inv.kind);
        EXPECT_EQ(g.inner_block, inner_widths[k]);
        EXPECT_EQ(g.output_columns, column_widths[c]);
        EXPECT_EQ(g.mode, k == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
        const uint32_t ks = inner_starts[k];
        const uint32_t cs = column_starts[c];
        // Each extent is {axis, start, logical end, stored end}. Dense views have equal ends. The
        // 8 rows are never split, so axis 1 of the output and the left view stays [0, 8).
        EXPECT_EQ(inv.output,
                  (Extents{{0, b, b + 1, b + 1}, {1, 0, 8, 8}, {2, cs, cs + column_widths[c], cs + column_widths[c]}}));
        EXPECT_EQ(inv.left,
                  (Extents{{0, b, b + 1, b + 1}, {1, 0, 8, 8}, {2, ks, ks + inner_widths[k], ks + inner_widths[k]}}));
        EXPECT_EQ(inv.right, (Extents{{0, b, b + 1, b + 1},
                                      {1, ks, ks + inner_widths[k], ks + inner_widths[k]},
                                      {2, cs, cs + column_widths[c], cs + column_widths[c]}}));
      }
    }
  }
}

// FP8 cuts the inner extent 40 into 32 and 8, and the 16 columns stay one chunk, so there are 2
// inner chunks x 2 batches = 4 invocations. Batches vary fastest, so index 2 is the second inner
// chunk of batch 0. Its left view covers inner coordinates [32, 40).
TEST(GemmInvocations, Fp8UsesInnerChunksOf32) {
  const auto split =
      invocations(gemm_kind(Precision::f8f143(0), 0, 0), dense({2, 8, 40}), dense({2, 40, 16}), dense({2, 8, 16}));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 4u);
  EXPECT_EQ(gemm_of((*split)[0].kind).inner_block, 32u);
  EXPECT_EQ(gemm_of((*split)[2].kind).inner_block, 8u);
  EXPECT_EQ((*split)[2].left[2], (ShardExtent{2, 32, 40, 40}));
}

// The left batch axis has width 1 against 3 on the right and the output. Every invocation reads
// left matrix 0, while the right and output views step through batches 0, 1 and 2.
TEST(GemmInvocations, WidthOneOperandAxisIsBroadcast) {
  const auto split =
      invocations(gemm_kind(Precision::f16(), 0, 0), dense({1, 8, 16}), dense({3, 16, 16}), dense({3, 8, 16}));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 3u);
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ((*split)[b].left[0], (ShardExtent{0, 0, 1, 1}));
    EXPECT_EQ((*split)[b].right[0], (ShardExtent{0, b, b + 1, b + 1}));
    EXPECT_EQ((*split)[b].output[0], (ShardExtent{0, b, b + 1, b + 1}));
  }
}

TEST(GemmInvocations, OperandsWithFewerLeadingAxesAlignFromTheEnd) {
  // Output [2, 3, M, N]; the left operand has one leading axis (the
  // output's second), the right operand none.
  const auto split =
      invocations(gemm_kind(Precision::f16(), 0, 0), dense({3, 4, 16}), dense({16, 16}), dense({2, 3, 4, 16}));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 6u);
  // Batch index 4 is digits (1, 1): the innermost leading axis varies fastest.
  const GemmInvocation& fifth = (*split)[4];
  // Both output leading axes sit at index 1, since 4 = 1 x 3 + 1. The left view's only leading
  // axis lines up with the output's second axis and takes that axis's index. The right operand has
  // no leading axes and is read whole.
  EXPECT_EQ(fifth.output[0], (ShardExtent{0, 1, 2, 2}));
  EXPECT_EQ(fifth.output[1], (ShardExtent{1, 1, 2, 2}));
  EXPECT_EQ(fifth.left[0], (ShardExtent{0, 1, 2, 2}));
  EXPECT_EQ(fifth.right, dense({16, 16}));
}

// There are 2 column chunks x 1 inner chunk x 2 batches = 4 invocations, and index 2 is the second
// column chunk of batch 0.
TEST(GemmInvocations, RestrictionKeepsLogicalEndsInsideTheChunk) {
  // 20 stored columns of which 10 hold data.
  const Extents output{{0, 0, 2, 2}, {1, 0, 8, 8}, {2, 0, 10, 20}};
  const auto split = invocations(gemm_kind(Precision::f16(), 0, 0), dense({2, 8, 16}), dense({2, 16, 20}), output);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 4u);
  // The first chunk [0, 16) keeps the logical end 10. The second chunk starts at 16, past the
  // data, so its logical end is pulled up to its start, 16, while the stored end stays 20. Its
  // `output_columns` of 4 come from the stored width 20 - 16.
  EXPECT_EQ((*split)[0].output[2], (ShardExtent{2, 0, 10, 16}));
  EXPECT_EQ((*split)[2].output[2], (ShardExtent{2, 16, 16, 20}));
  EXPECT_EQ(gemm_of((*split)[2].kind).output_columns, 4u);
}

// The cases are zero batch matrices, a zero inner extent, and zero output columns. Each splits
// into no invocations, and the estimate then sums nothing to 0 cycles rather than failing.
TEST(GemmInvocations, EmptyGemmsHaveNone) {
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0);
  const TensorFormat out = format(Precision::f16());
  struct Case {
    Extents left, right, output;
  };
  const Case cases[] = {
      {dense({0, 8, 16}), dense({0, 16, 16}), dense({0, 8, 16})},
      {dense({8, 0}), dense({0, 16}), dense({8, 16})},
      {dense({8, 16}), dense({16, 0}), dense({8, 0})},
  };
  for (const Case& c : cases) {
    const auto split = invocations(kind, c.left, c.right, c.output);
    ASSERT_TRUE(split);
    EXPECT_TRUE(split->empty());
    EXPECT_EQ(estimate(kind, {out, c.left}, {out, c.right}, {out, c.output}), 0u);
  }
}

// Each kind is rejected with `mismatch`. The causes are a linear inner axis, an output column axis
// three from the end of a 2-D view, an inner axis counted from the start, and a kind that is not a
// GEMM at all.
TEST(GemmInvocations, UnresolvableAxesAndOtherKinds) {
  MidOperationKind linear = gemm_kind(Precision::f16(), 0, 0);
  linear.get_if<MidOperationKind::Gemm>()->axes.left_inner = TensorAxis::linear();
  EXPECT_EQ(invocations(linear, dense({8, 16}), dense({16, 16}), dense({8, 16})), mismatch);
  MidOperationKind too_far = gemm_kind(Precision::f16(), 0, 0);
  too_far.get_if<MidOperationKind::Gemm>()->axes.output_column = TensorAxis::from_end(3);
  EXPECT_EQ(invocations(too_far, dense({8, 16}), dense({16, 16}), dense({8, 16})), mismatch);
  MidOperationKind from_start = gemm_kind(Precision::f16(), 0, 0);
  from_start.get_if<MidOperationKind::Gemm>()->axes.right_inner = TensorAxis::from_start(2);
  EXPECT_EQ(invocations(from_start, dense({8, 16}), dense({16, 16}), dense({8, 16})), mismatch);
  EXPECT_EQ(invocations(MidOperationKind{MidOperationKind::Add{}}, dense({8, 16}), dense({16, 16}), dense({8, 16})),
            mismatch);
}

// The invocation count must fit 32 bits, and reaching 2^32 in either way is an overflow error
// rather than a wrapped count.
TEST(GemmInvocations, CountsBeyond32BitsAreErrors) {
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0);
  const auto overflow = std::unexpected(KernelError::element_count_overflow());
  // 2^32 batch matrices.
  EXPECT_EQ(invocations(kind, dense({8, 16}), dense({16, 16}), dense({65536, 65536, 8, 16})), overflow);
  // 2^16 batches times 2^16 inner chunks of 16.
  EXPECT_EQ(invocations(kind, dense({8, 1u << 20}), dense({1u << 20, 16}), dense({65536, 8, 16})), overflow);
}

// Each case uses the dense view [2, 3, 5]. Row-major order leaves the last axis out of the rows,
// giving 2 x 3 = 6. Block-major order leaves out the axis before it, giving 2 x 5 = 10. The
// transposed block order and the other AMP orders give 6 or 10 as listed.
TEST(GemmRows, RowAxesFollowTheElementOrder) {
  struct Case {
    ElementOrder order;
    uint32_t rows;
  };
  const Case cases[] = {
      {ElementOrder::row_major(), 6},
      {block_matrix(16), 10},
      {ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 16, 16}), 6},
      {ElementOrder::amp(AmpOrder::Left), 6},
      {ElementOrder::amp(AmpOrder::TransposedLeft), 10},
      {ElementOrder::amp(AmpOrder::TransposedRight), 6},
  };
  const Extents extents = dense({2, 3, 5});
  for (const Case& c : cases) {
    const TensorFormat f = format(Precision::f16(), c.order);
    EXPECT_EQ(gemm_rows({f, extents}), c.rows) << vyr_support::debug(c.order);
  }
}

// Rows are missing in four cases: when there are no axes, when a block order has no axis before
// the last, when any width is zero, and when the product passes 32 bits (65536 x 65536). A 1-D
// row-major view has an empty row product, which is 1.
TEST(GemmRows, MissingRows) {
  const auto missing = std::unexpected(KernelError::missing_gemm_rows());
  const TensorFormat row_major = format(Precision::f16());
  const TensorFormat block = format(Precision::f16(), block_matrix(16));
  EXPECT_EQ(gemm_rows({row_major, Extents{}}), missing);
  EXPECT_EQ(gemm_rows({block, dense({16})}), missing);
  EXPECT_EQ(gemm_rows({row_major, dense({16})}), 1u);
  EXPECT_EQ(gemm_rows({row_major, dense({0, 16})}), missing);
  EXPECT_EQ(gemm_rows({row_major, dense({65536, 65536, 16})}), missing);
}

// Every expected value fits 24 cycles per row plus 184 per 16-row group a worker touches. For
// example, rows 44 to 64 span three groups, giving 21 x 24 + 3 x 184 = 1056. Rows 0 to 21 span two
// groups, giving 22 x 24 + 2 x 184 = 896.
TEST(GemmPackedCycles, SlowestOfSixWorkers) {
  // 128 rows: workers of 22, 22, 21, 21, 21, 21 rows from rows 0, 22, 44,
  // 65, 86, 107 cost 896, 896, 1056, 872, 872, 872.
  EXPECT_EQ(f16_packed_gemm_cycles(128), 1056u);
  EXPECT_EQ(f16_packed_gemm_cycles(0), 0u);
  EXPECT_EQ(f16_packed_gemm_cycles(1), 24u + 184u);
  // Six single rows: worker 5 touches one group like the others.
  EXPECT_EQ(f16_packed_gemm_cycles(6), 208u);
  // 16 rows each, every worker aligned to a group.
  EXPECT_EQ(f16_packed_gemm_cycles(96), 24u * 16 + 184u);
}

// An FP16 invocation writing standard memory may contract at most 16 and must not accumulate.
// Breaking either rule makes it a mismatch unless the output is interleaved. The allowed case
// costs 1 x (ceil(1 x 1 / 4) + ceil(1063 / 4)) + 294 = 1 + 266 + 294 = 561.
TEST(GemmLocalCycles, MemoryClassOfDeepOrAccumulatingInvocations) {
  const TensorFormat standard = format(Precision::f16());
  const TensorFormat interleaved = format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved);
  const Extents out = dense({1, 1});
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 32, 1), {standard, out}), mismatch);
  EXPECT_TRUE(local_cycles(gemm_kind(Precision::f16(), 32, 1), {interleaved, out}));
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 1), {standard, out}), 561u);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 1, GemmKernelMode::Accumulate), {standard, out}), mismatch);
  // FP8 invocations may contract 32 before they need interleaved memory.
  EXPECT_TRUE(local_cycles(gemm_kind(Precision::f8f143(0), 32, 1), {standard, out}));
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(0), 33, 1), {standard, out}), mismatch);
}

// The FP8 scale error carries twice the scale: 16 reports 32 and -17 reports -34. Scale 15 is
// accepted here, and -16 is accepted in the `call` tests. The remaining rejections are an FP8
// multiply with FP32 accumulation, an FP32 output, an FP32 multiply and a non-GEMM kind. An output
// with no axes fails for lack of rows rather than as a mismatch.
TEST(GemmLocalCycles, OperandRules) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  const Extents out = dense({8, 16});
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(16), 16, 16), {f16, out}),
            std::unexpected(KernelError::fp8_scale(32)));
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(-17), 16, 16), {f16, out}),
            std::unexpected(KernelError::fp8_scale(-34)));
  EXPECT_TRUE(local_cycles(gemm_kind(Precision::f8f143(15), 16, 16), {f16, out}));
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(0), 16, 16, GemmKernelMode::Initialize, GemmWeightLoad::Standard,
                                   AccumulationPrecision::F32),
                         {f16, out}),
            mismatch);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(0), 16, 16), {f32, out}), mismatch);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f32(), 16, 16), {f32, out}), mismatch);
  EXPECT_EQ(local_cycles(MidOperationKind{MidOperationKind::Gelu{}}, {f16, out}), mismatch);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 16), {f16, Extents{}}),
            std::unexpected(KernelError::missing_gemm_rows()));
}

// The packed output [16, 128] in block order has 128 rows, and `f16_packed_gemm_cycles(128)` is
// 1056. Inner 64 makes four blocks of 16, and 16 columns make one column block. Interleaved
// weights lower the per-block overhead from 202 to 170.
TEST(GemmLocalCycles, CycleModels) {
  const TensorFormat standard = format(Precision::f16());
  const TensorFormat packed = format(Precision::f16(), block_matrix(64), MemoryClass::Vyr21Interleaved);
  // Packed FP16: 4 x 1 x (1056 + 202) + 342.
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 64, 16), {packed, dense({16, 128})}), 5374u);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 64, 16, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved),
                         {packed, dense({16, 128})}),
            4u * (1056 + 170) + 342);
  // Unpacked, interleaved weights: kb x cb x (4R + 160) + 294.
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 32, GemmKernelMode::Initialize, GemmWeightLoad::Interleaved),
                         {standard, dense({4, 32})}),
            2u * (16 + 160) + 294);
  // Unpacked, standard weights: kb x (ceil(R x C / 4) + ceil(1063 cb / 4)) + 294.
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 1), {standard, dense({1, 1})}), 561u);
  // Five rows of 20 columns need ceil(100 / 4) = 25. The 20 columns make two column blocks, giving
  // ceil(2 x 1063 / 4) = ceil(531.5) = 532.
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), 16, 20), {standard, dense({5, 20})}), 25u + 532 + 294);
  // FP8 halves the inner extent before it is cut into blocks of 16; an FP8
  // multiply never uses the packed model.
  const TensorFormat interleaved = format(Precision::f16(), block_matrix(64), MemoryClass::Vyr21Interleaved);
  // Inner 64 halves to 32, which is two blocks of 16. Then 128 rows x 16 columns / 4 = 512 and
  // ceil(1063 / 4) = 266, priced by the unpacked standard-weight formula.
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f8f143(0), 64, 16), {interleaved, dense({16, 128})}),
            2u * (512 + 266) + 294);
}

// The largest inner block and column count over 65536 rows overflow any 64-bit product, and the
// price clamps to the maximum instead of wrapping.
TEST(GemmLocalCycles, Saturates) {
  const TensorFormat interleaved = format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved);
  EXPECT_EQ(local_cycles(gemm_kind(Precision::f16(), u32_max, u32_max), {interleaved, dense({65536, 65535})}),
            std::numeric_limits<uint64_t>::max());
}

TEST(GemmEstimate, SumsTheInvocations) {
  const TensorFormat f16 = format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved);
  const Extents left = dense({2, 8, 40});
  const Extents right = dense({2, 40, 20});
  const Extents output = dense({2, 8, 20});
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0);
  uint64_t expected = 0;
  const auto split = invocations(kind, left, right, output);
  ASSERT_TRUE(split);
  for (const GemmInvocation& inv : *split) {
    // Each invocation is priced with the output format and its own output view. Interleaved memory
    // here lets the accumulating chunks pass.
    expected += *local_cycles(inv.kind, {f16, inv.output});
  }
  EXPECT_EQ(estimate(kind, {f16, left}, {f16, right}, {f16, output}), expected);
  // Column chunks of 16 and 4 with R = 8: ceil(8 x 16 / 4) = 32 and
  // ceil(8 x 4 / 4) = 8, plus ceil(1063 / 4) = 266 each, over three inner
  // chunks and two batches.
  EXPECT_EQ(expected, 6u * (32 + 266 + 294) + 6u * (8 + 266 + 294));
  // The first error ends the estimate: accumulating chunks need interleaved
  // memory.
  const TensorFormat standard = format(Precision::f16());
  EXPECT_EQ(estimate(kind, {standard, left}, {standard, right}, {standard, output}), mismatch);
}

// Extents [start, start + w) on every axis, each padded by `padding`.
Extents offset(const std::vector<uint32_t>& widths, uint32_t start, uint32_t padding) {
  // Axis indices follow vector positions. The logical end is start plus width, and the stored end
  // adds `padding` beyond it, which gives the split ragged logical ends to carry.
  Extents e;
  for (size_t i = 0; i < widths.size(); ++i) {
    e.push_back({static_cast<uint16_t>(i), start, start + widths[i], start + widths[i] + padding});
  }
  return e;
}

// The estimate prices runs of alike invocations once; it must still equal
// the saturating sum of every invocation priced alone, or the first error of
// one in invocation order. The cases put chunk counts on each side of every
// run boundary (one, two, three and more inner chunks; a full or a ragged
// last column chunk; one or more batch matrices), and include element
// orders whose rows do and do not count the column axis.
TEST(GemmEstimate, EqualsEveryInvocationPricedAlone) {
  // Row-major and transposed-left orders count rows over different axes. The block order takes the
  // packed model. Standard memory rejects deep or accumulating chunks, which supplies the error
  // cases.
  const TensorFormat formats[] = {
      format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved),
      format(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft), MemoryClass::Vyr21Interleaved),
      format(Precision::f16(), block_matrix(64), MemoryClass::Vyr21Interleaved),
      format(Precision::f16()),
  };
  const Precision multiplies[] = {Precision::f16(), Precision::f8f143(0)};
  size_t failures = 0;
  size_t priced = 0;
  for (const TensorFormat& out : formats) {
    for (const Precision multiply : multiplies) {
      for (const GemmKernelMode mode : {GemmKernelMode::Initialize, GemmKernelMode::Accumulate}) {
        for (const uint32_t batches : {1u, 2u, 3u}) {
          // The inner widths sit around the FP16 chunk of 16 and the FP8 chunk of 32, so runs come
          // out with one, two, three or more chunks and a full or ragged last chunk.
          for (const uint32_t inner : {16u, 17u, 32u, 40u, 48u, 65u, 97u}) {
            for (const uint32_t columns : {16u, 20u, 32u, 33u, 48u}) {
              for (const uint32_t padding : {0u, 3u}) {
                const uint32_t rows = 5;
                const Extents left = offset({batches, rows, inner}, 2, padding);
                const Extents right = offset({batches, inner, columns}, 2, padding);
                const Extents output = offset({batches, rows, columns}, 2, padding);
                const MidOperationKind kind = gemm_kind(multiply, 0, 0, mode);
                SCOPED_TRACE(testing::Message() << "batches " << batches << " inner " << inner << " columns "
                                                << columns << " padding " << padding);
                // The running sum starts at zero. The first failing invocation replaces it with
                // that error and stops, which is the rule the estimate must follow.
                KernelResult<uint64_t> expected = uint64_t{0};
                const auto split = invocations(kind, left, right, output);
                ASSERT_TRUE(split);
                for (const GemmInvocation& inv : *split) {
                  const auto cycles = local_cycles(inv.kind, {out, inv.output});
                  if (!cycles) {
                    expected = std::unexpected(cycles.error());
                    break;
                  }
                  expected = vyr_support::saturating_add(*expected, *cycles);
                }
                EXPECT_EQ(estimate(kind, {out, left}, {out, right}, {out, output}), expected);
                // Each case is counted as priced or failed, so the checks below can prove that
                // both paths were exercised.
                ++(expected ? priced : failures);
              }
            }
          }
        }
      }
    }
  }
  // Both outcomes occur, so a wrong error or a wrong sum would show.
  EXPECT_GT(priced, 100u);
  EXPECT_GT(failures, 100u);
}

// Runs of 2^31 invocations, too many to price one by one: the run sizes
// multiply in full, and a sum past 64 bits saturates instead of wrapping.
TEST(GemmEstimate, LargeRunsCountEveryInvocationAndSaturate) {
  const TensorFormat interleaved = format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved);
  const MidOperationKind kind = gemm_kind(Precision::f16(), 0, 0);
  // Only the row count varies. The shapes fix 4096 / 16 = 256 column chunks, 2048 / 16 = 128 inner
  // chunks and 256 x 256 = 65536 matrices, which is 2^31 invocations.
  const auto estimate_rows = [&](uint32_t rows) {
    return estimate(kind, {interleaved, dense({256, 256, rows, 2048})}, {interleaved, dense({256, 256, 2048, 4096})},
                    {interleaved, dense({256, 256, rows, 4096})});
  };
  // 256 column chunks x 128 inner chunks x 65536 matrices, each chunk full:
  // ceil(R x 16 / 4) + ceil(1063 / 4) + 294 cycles apiece.
  const uint64_t invocations = uint64_t{1} << 31;
  // With 2^20 rows each chunk costs 2^20 x 16 / 4 = 2^22 + 266 + 294. That is about 2^53 in total,
  // which still fits 64 bits exactly.
  EXPECT_EQ(estimate_rows(1u << 20), invocations * ((uint64_t{1} << 22) + 266 + 294));
  // With 2^32 - 1 rows each chunk costs about 2^34, and over 2^31 invocations the total passes
  // 2^64, so the estimate saturates.
  EXPECT_EQ(estimate_rows(u32_max), std::numeric_limits<uint64_t>::max());
}

// The logical inner ends are 10 on the left and 12 on the right, and both are stored to 16. The
// required region is [12, 16), from the larger logical end to the stored end. The expected left
// row axis is narrowed to its 6 logical rows, while the right column axis keeps its stored end 32.
TEST(GemmInputPadding, InnerAxisPaddingBothOperandsHold) {
  const GemmAxes axes = matrix_axes();
  const Extents left{{0, 0, 6, 8}, {1, 0, 10, 16}};
  const Extents right{{0, 0, 12, 16}, {1, 0, 20, 32}};
  const auto padding = input_padding(left, right, axes, 64);
  ASSERT_TRUE(padding);
  EXPECT_EQ(*padding, PaddingRequirement::operands(Extents{{0, 0, 6, 6}, {1, 12, 12, 16}},
                                                   Extents{{0, 12, 12, 16}, {1, 0, 20, 32}}));
}

TEST(GemmInputPadding, NoneCases) {
  const GemmAxes axes = matrix_axes();
  // No padding on the inner axis.
  EXPECT_EQ(input_padding(dense({8, 16}), dense({16, 8}), axes, 16), PaddingRequirement::none());
  // The operands start at different inner coordinates.
  EXPECT_EQ(input_padding(Extents{{0, 0, 8, 8}, {1, 0, 10, 16}}, Extents{{0, 4, 10, 16}, {1, 0, 8, 8}}, axes, 16),
            PaddingRequirement::none());
  // The invocation's inner block ends before the padding.
  EXPECT_EQ(input_padding(Extents{{0, 0, 8, 8}, {1, 0, 10, 16}}, Extents{{0, 0, 12, 16}, {1, 0, 8, 8}}, axes, 12),
            PaddingRequirement::none());
}

// Inner coordinates start just below the 32-bit maximum. An inner block of 8 from there cannot be
// expressed, so the result is an overflow. Separately, a linear right inner axis cannot be
// resolved and is a mismatch.
TEST(GemmInputPadding, Failures) {
  GemmAxes axes = matrix_axes();
  const Extents high{{0, 0, 8, 8}, {1, u32_max - 4, u32_max - 2, u32_max}};
  const Extents high_right{{0, u32_max - 4, u32_max - 2, u32_max}, {1, 0, 8, 8}};
  EXPECT_EQ(input_padding(high, high_right, axes, 8), std::unexpected(KernelError::element_count_overflow()));
  axes.right_inner = TensorAxis::linear();
  EXPECT_EQ(input_padding(dense({8, 16}), dense({16, 8}), axes, 16), mismatch);
}

// Names follow the order multiply, mode, `rows`, optional `interleaved`, optional `packed<group>`,
// then `k<inner>`, `c<columns>` and `r<rows>`. An output group of 0 drops the `packed` part, and
// the FP8 scale never appears in the name.
TEST(GemmSymbols, Names) {
  EXPECT_EQ(
      specialized_gemm_symbol(Precision::f16(), GemmWeightLoad::Standard, GemmKernelMode::Initialize, 64, 16, 128, 64),
      "gemm_f16_init_rows_packed64_k64_c16_r128");
  EXPECT_EQ(
      specialized_gemm_symbol(Precision::f16(), GemmWeightLoad::Standard, GemmKernelMode::Initialize, 64, 16, 128, 0),
      "gemm_f16_init_rows_k64_c16_r128");
  EXPECT_EQ(specialized_gemm_symbol(Precision::f8f143(-3), GemmWeightLoad::Interleaved, GemmKernelMode::Accumulate, 32,
                                    8, 4, 16),
            "gemm_f8_accumulate_rows_interleaved_packed16_k32_c8_r4");
}

TEST(GemmSymbolsDeathTest, Fp32IsUnreachable) {
  EXPECT_DEATH(
      specialized_gemm_symbol(Precision::f32(), GemmWeightLoad::Standard, GemmKernelMode::Initialize, 16, 16, 16, 0),
      "FP32 GEMM is unsupported");
}

// Two inputs with two outputs, or with none, are rejected as a mismatch rather than as an arity
// error.
TEST(GemmCall, OperandCounts) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents m = dense({8, 16});
  const MidOperationKind kind = gemm_kind(Precision::f16(), 16, 16);
  const TensorStorage three[] = {{f16, m}, {f16, m}, {f16, m}};
  const TensorStorage two[] = {{f16, m}, {f16, m}};
  const auto arity = call(kind, three, std::span(three).first(1), nullptr);
  EXPECT_EQ(arity, std::unexpected(KernelError::pointer_arity(2, 3)));
  EXPECT_EQ(arity.error().message(), "kernel run has 3 pointer operands, ABI requires 2");
  EXPECT_EQ(call(kind, two, two, nullptr), mismatch);
  EXPECT_EQ(call(kind, two, {}, nullptr), mismatch);
}

// The output [8, 16] has 8 rows, so the symbol ends in `r8`. Its cost is ceil(8 x 16 / 4) = 32
// plus 266 plus 294. FP16 passes no scalars. The padding is the shared inner region [10, 16) of
// the two operands.
TEST(GemmCall, UnpackedF16) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents left{{0, 0, 8, 8}, {1, 0, 10, 16}};
  const Extents right{{0, 0, 10, 16}, {1, 0, 16, 16}};
  const Extents output = dense({8, 16});
  const TensorStorage inputs[] = {{f16, left}, {f16, right}};
  const TensorStorage outputs[] = {{f16, output}};
  KernelObjects objects;
  const auto result = call(gemm_kind(Precision::f16(), 16, 16), inputs, outputs, &objects);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->symbol, "gemm_f16_init_rows_k16_c16_r8");
  EXPECT_TRUE(result->scalars.empty());
  EXPECT_EQ(result->cycles, 32u + 266 + 294);
  EXPECT_EQ(result->padding, PaddingRequirement::operands(Extents{{0, 0, 8, 8}, {1, 10, 10, 16}},
                                                          Extents{{0, 10, 10, 16}, {1, 0, 16, 16}}));
  const std::vector<std::string> worker{"-DGEMM_WORKER_SYMBOL=gemm_f16_packed0_worker",
                                        "-DGEMM_WORKER_OUTPUT_SYMBOL=gemm_f16_packed0_worker_output",
                                        "-DGEMM_WORKER_INNER_SYMBOL=gemm_f16_packed0_worker_inner"};
  // Builds a flag list with the three worker-symbol definitions placed between the unit's leading
  // and trailing flags.
  auto with_worker = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), worker.begin(), worker.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A single source is built three ways: as a dispatcher, as a worker for output group 0, and as
  // the specialised unit. The unit names say `packed0` even though the symbol omits a group of 0.
  // The specialised unit defines both the init and the accumulate symbol.
  const std::vector<KernelCompilation> units{
      {"gemm_f16_amp.S", "gemm_f16_dispatch", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"}},
      {"gemm_f16_amp.S", "gemm_f16_packed0_worker",
       with_worker({}, {"-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=0", "-DGEMM_OUTPUT_GROUP_SHIFT=0"})},
      {"gemm_f16_amp.S", "gemm_f16_packed0_k16_c16_r8",
       with_worker({}, {"-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch", "-DGEMM_OUTPUT_GROUP=0", "-DGEMM_ROWS=8",
                        "-DGEMM_OUTPUT_COLUMNS=16", "-DGEMM_INNER_BLOCK_DIMENSION=16",
                        "-DGEMM_INIT_SYMBOL=gemm_f16_init_rows_k16_c16_r8",
                        "-DGEMM_ACCUMULATE_SYMBOL=gemm_f16_accumulate_rows_k16_c16_r8"})},
  };
  EXPECT_EQ(objects.units, units);
  // Symbols are recorded by selection, not by the family.
  EXPECT_TRUE(objects.symbols.empty());
  // The same call without objects.
  EXPECT_EQ(call(gemm_kind(Precision::f16(), 16, 16), inputs, outputs, nullptr), result);
}

// The block-order output [16, 128] has 128 rows and output group 64.
TEST(GemmCall, PackedInterleavedFp8) {
  const TensorFormat f8 = format(Precision::f8f143(-8));
  const TensorFormat out = format(Precision::f16(), block_matrix(64), MemoryClass::Vyr21Interleaved);
  const Extents left{{0, 0, 128, 128}, {1, 0, 20, 32}};
  const Extents right{{0, 0, 20, 32}, {1, 0, 16, 16}};
  const Extents output = dense({16, 128});
  const TensorStorage inputs[] = {{f8, left}, {f8, right}};
  const TensorStorage outputs[] = {{out, output}};
  KernelObjects objects;
  const auto result =
      call(gemm_kind(Precision::f8f143(-8), 32, 16, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved), inputs,
           outputs, &objects);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->symbol, "gemm_f8_accumulate_rows_interleaved_packed64_k32_c16_r128");
  // The scale -8 travels as twice its value, -16, in 32-bit two's complement: 2^32 - 16 =
  // 4294967280.
  EXPECT_EQ(result->scalars, (std::vector<uint32_t>{4294967280u}));
  // FP8 kernels read no input padding.
  EXPECT_TRUE(result->padding.is_none());
  ASSERT_EQ(objects.units.size(), 3u);
  // FP8 units open with the native-FP8 flag, and interleaved weights add their own flag and give
  // the dispatcher its own name.
  EXPECT_EQ(objects.units[0], (KernelCompilation{"gemm_f16_amp.S",
                                                 "gemm_f8_interleaved_dispatch",
                                                 {"-DGEMM_NATIVE_FP8=1", "-DGEMM_DISPATCH_ONLY=1",
                                                  "-DGEMM_DISPATCH_SYMBOL=gemm_f8_interleaved_dispatch",
                                                  "-DGEMM_INTERLEAVED_WEIGHTS=1"}}));
  EXPECT_EQ(objects.units[1].name, "gemm_f8_packed64_worker");
  EXPECT_EQ(objects.units[1].flags.front(), "-DGEMM_NATIVE_FP8=1");
  // Output group 64 gives the worker a shift of 2, against 0 for group 0 in the FP16 test.
  EXPECT_EQ(objects.units[1].flags.back(), "-DGEMM_OUTPUT_GROUP_SHIFT=2");
  EXPECT_EQ(objects.units[2].name, "gemm_f8_interleaved_packed64_k32_c16_r128");
  EXPECT_EQ(objects.units[2].flags[5], "-DGEMM_OUTPUT_GROUP=64");
  EXPECT_EQ(objects.units[2].flags.back(),
            "-DGEMM_ACCUMULATE_SYMBOL=gemm_f8_accumulate_rows_interleaved_packed64_k32_c16_r128");
}

// Scale -16, the lowest that `local_cycles` accepts, is passed as -32, which is 2^32 - 32 =
// 4294967264. Scale 16 is rejected with the doubled value in the error.
TEST(GemmCall, Fp8ScaleScalar) {
  const TensorFormat f8 = format(Precision::f8f143(-16));
  const TensorFormat f16 = format(Precision::f16());
  const TensorStorage inputs[] = {{f8, dense({8, 16})}, {f8, dense({16, 16})}};
  const Extents output = dense({8, 16});
  const TensorStorage outputs[] = {{f16, output}};
  const auto bound = call(gemm_kind(Precision::f8f143(-16), 16, 16), inputs, outputs, nullptr);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->scalars, (std::vector<uint32_t>{4294967264u}));
  EXPECT_EQ(call(gemm_kind(Precision::f8f143(16), 16, 16), inputs, outputs, nullptr),
            std::unexpected(KernelError::fp8_scale(32)));
}

// `call` registers its three units before it resolves the padding axes. When the linear inner axis
// then fails, the units stay in `objects` even though the call returns an error.
TEST(GemmCall, PaddingErrorKeepsTheRegisteredUnits) {
  const TensorFormat f16 = format(Precision::f16());
  MidOperationKind kind = gemm_kind(Precision::f16(), 16, 16);
  kind.get_if<MidOperationKind::Gemm>()->axes.left_inner = TensorAxis::linear();
  const Extents m = dense({8, 16});
  const TensorStorage inputs[] = {{f16, m}, {f16, m}};
  const TensorStorage outputs[] = {{f16, m}};
  KernelObjects objects;
  EXPECT_EQ(call(kind, inputs, outputs, &objects), mismatch);
  EXPECT_EQ(objects.units.size(), 3u);
}

// Useful work uses the logical extents: 6 rows, 10 columns and 20 inner give 2 x 6 x 10 x 20.
// Issued work uses the kind's inner block 32, the 8 stored rows and 16 output columns.
TEST(GemmProductFlops, CountsUsefulAndIssuedWork) {
  MidOperationKind kind = gemm_kind(Precision::f16(), 32, 16);
  const TensorFormat f16 = format(Precision::f16());
  const Extents left{{0, 0, 6, 8}, {1, 0, 20, 32}};
  const Extents right{{0, 0, 20, 32}, {1, 0, 10, 16}};
  const Extents output{{0, 0, 6, 8}, {1, 0, 10, 16}};
  auto flops = product_flops(run(kind, {view(0, left), view(1, right)}, {f16, f16}, {view(2, output)}, {f16}));
  ASSERT_TRUE(flops);
  EXPECT_EQ(*flops, (std::pair<uint64_t, uint64_t>{2 * 6 * 10 * 20, 2 * 32 * 8 * 16}));
  // The valid bounds cap the logical ends, min(20, 16) = 16 and min(10, 8) = 8, so useful work
  // becomes 2 x 6 x 8 x 16.
  kind.get_if<MidOperationKind::Gemm>()->axes.valid_inner = 16;
  kind.get_if<MidOperationKind::Gemm>()->axes.valid_columns = 8;
  flops = product_flops(run(kind, {view(0, left), view(1, right)}, {f16, f16}, {view(2, output)}, {f16}));
  ASSERT_TRUE(flops);
  EXPECT_EQ(flops->first, 2u * 6 * 8 * 16);
  // A bound below a view's start counts nothing.
  kind.get_if<MidOperationKind::Gemm>()->axes.valid_columns = 0;
  flops = product_flops(run(kind, {view(0, left), view(1, right)}, {f16, f16}, {view(2, output)}, {f16}));
  ASSERT_TRUE(flops);
  EXPECT_EQ(flops->first, 0u);
}

TEST(GemmProductFlops, RightColumnAxisBesideTheInnerOne) {
  // A transposed right operand [N, K]: its inner axis is the last one and
  // its column axis the one before.
  MidOperationKind kind = gemm_kind(Precision::f16(), 16, 16);
  kind.get_if<MidOperationKind::Gemm>()->axes.right_inner = TensorAxis::from_end(1);
  const TensorFormat f16 = format(Precision::f16());
  const Extents right{{0, 0, 4, 16}, {1, 0, 16, 16}};
  const auto flops =
      product_flops(run(kind, {view(0, dense({8, 16})), view(1, right)}, {f16, f16}, {view(2, dense({8, 16}))}, {f16}));
  ASSERT_TRUE(flops);
  // Taking the right operand's columns from the axis before its inner one gives N = 4 logical
  // columns, so the count is 2 x 8 x 4 x 16.
  EXPECT_EQ(flops->first, 2u * 8 * 4 * 16);
}

// A non-GEMM kind and an output column axis five from the start of a 2-D view both fail as a
// mismatch instead of counting anything.
TEST(GemmProductFlops, Failures) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents m = dense({8, 16});
  EXPECT_EQ(product_flops(run(MidOperationKind{MidOperationKind::Add{}}, {view(0, m), view(1, m)}, {f16, f16},
                              {view(2, m)}, {f16})),
            mismatch);
  MidOperationKind kind = gemm_kind(Precision::f16(), 16, 16);
  kind.get_if<MidOperationKind::Gemm>()->axes.output_column = TensorAxis::from_start(5);
  EXPECT_EQ(product_flops(run(kind, {view(0, m), view(1, m)}, {f16, f16}, {view(2, m)}, {f16})), mismatch);
}

}  // namespace
