/*
 * Drives append on a fixed [32, 64] by [64, 48] product over four tiles and checks the exact
 * operation sequence it produces: a bare GEMM when the operands are already in kernel types,
 * conversion copies and casts before it, slicing copies and a ReductionSum after it for split
 * partial sums, and a final copy only when the requested layout differs.
 */
#include "vyr_codegen/planner/gemm/append.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/planner/construction.hpp"

namespace {

using namespace vyr_codegen::planner::gemm;
using vyr_codegen::graph::OperationId;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::CoordinateMapping;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::tensor::TensorShape;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::owners::OwnerMap;
namespace construction = vyr_codegen::planner::construction;

// Fixed ids the expectations compare against: every appended operation must record kSource, result
// values record kOutput, and casts record the operand's own origin.
const OperationId kSource(7);
const ValueId kLeft(1), kRight(2), kOutput(5);

// x [32, 64] times w [64, 48] on four tiles, both stored in the kernel's
// layouts unless a test says otherwise.
struct Product {
  // Holds the fragment under test; left and right are values 0 and 1, so the first value append
  // adds is 2.
  MidGraph fragment;
  MidValueId left, right;
  GemmChoice choice;

  // `stored` is the precision the operands arrive in and `kernel` the one the GEMM takes; layouts
  // start equal to the kernel's, so by default only precision can differ.
  Product(Precision stored = Precision::f16(), Precision kernel = Precision::f16()) {
    fragment.tile_count = 4;
    choice.operands = {TensorType::make({32, 64}, kernel, Layout::amp_left(16, 4)),
                       TensorType::make({64, 48}, kernel, Layout::block_major_matrix(16, 4))};
    choice.output = TensorType::make({32, 48}, Precision::f16(), Layout::amp_left(16, 4));
    choice.inner_block = 64;
    choice.output_columns = 48;
    left = construction::value(fragment, kLeft, with(choice.operands[0], stored), OwnerMap{});
    right = construction::value(fragment, kRight, with(choice.operands[1], stored), OwnerMap{});
  }

  // A copy of t with only its precision replaced.
  static TensorType with(TensorType t, Precision p) {
    t.format.precision = p;
    return t;
  }

  // Output shape [32, 48]; no transposes unless asked.
  MidValueId run(std::optional<Layout> requested = std::nullopt, bool tl = false, bool tr = false) {
    return append(fragment, {left, right}, choice, tl, tr, TensorShape{32, 48}, kSource, kOutput, requested);
  }

  // at() turns an out-of-range index into a thrown exception, which the test reports as a failure,
  // rather than undefined behaviour.
  const MidOperation& op(size_t i) const { return fragment.operations.at(i); }
  const TensorType& type(MidValueId v) const { return fragment.values.at(v.index()).tensor_type; }
};

// The GEMM operation append is expected to build: both inputs indexed locally, no transposes.
MidOperation gemm_operation(const GemmChoice& choice, MidValueId a, MidValueId b, MidValueId r) {
  MidOperation op;
  op.source = kSource;
  op.inputs = {a, b};
  op.results = {r};
  op.kind = gemm_kind(choice, false, false);
  op.operands = {OperandIndexing::local({}), OperandIndexing::local({})};
  return op;
}

// Operands already in kernel types and precision need no conversion: one operation, whose result
// is value 2 in choice.output.
TEST(AppendGemm, OperandsInKernelTypesAddOnlyTheGemm) {
  Product s;
  const MidValueId r = s.run();
  EXPECT_EQ(r, MidValueId(2));
  ASSERT_EQ(s.fragment.operations.size(), 1u);
  EXPECT_EQ(s.op(0), gemm_operation(s.choice, s.left, s.right, r));
  EXPECT_EQ(s.fragment.values[2].origin, kOutput);
  EXPECT_EQ(s.type(r), s.choice.output);
}

// Requesting the GEMM's own layout adds nothing; a row-sharded request adds one copy from value 2,
// still recorded against kSource and kOutput.
TEST(AppendGemm, RequestedLayoutAddsTheFinalConversionOnlyWhenItDiffers) {
  Product same;
  EXPECT_EQ(same.run(Layout::amp_left(16, 4)), MidValueId(2));
  EXPECT_EQ(same.fragment.operations.size(), 1u);

  Product other;
  const MidValueId r = other.run(Layout::row_sharded(4));
  ASSERT_EQ(other.fragment.operations.size(), 2u);
  EXPECT_TRUE(other.op(1).kind.is<MidOperationKind::Copy>());
  EXPECT_EQ(other.op(1).inputs, std::vector<MidValueId>{MidValueId(2)});
  EXPECT_EQ(other.op(1).source, kSource);
  EXPECT_EQ(other.type(r), TensorType::make({32, 48}, Precision::f16(), Layout::row_sharded(4)));
  EXPECT_EQ(other.fragment.values[r.index()].origin, kOutput);
}

// Converted while still F16, then cast: the left operand goes through the staging layout and the
// kernel layout before its cast, and the right, already in the kernel layout, is only cast.
TEST(AppendGemm, Fp16OperandsOfAnFp8GemmAreConvertedThenCast) {
  Product s(Precision::f16(), Precision::f8f143(-1));
  // The left operand arrives row-major: converted in FP16, then cast.
  s.fragment.values[s.left.index()].tensor_type =
      TensorType::make({32, 64}, Precision::f16(), Layout::row_sharded(4));
  s.choice.staging[0] = Layout::row_sharded(2);
  const MidValueId r = s.run();
  // staging copy, kernel-layout copy, cast (left); cast (right); gemm.
  ASSERT_EQ(s.fragment.operations.size(), 5u);
  EXPECT_EQ(s.type(s.op(0).results[0]), TensorType::make({32, 64}, Precision::f16(), Layout::row_sharded(2)));
  EXPECT_EQ(s.type(s.op(1).results[0]), TensorType::make({32, 64}, Precision::f16(), Layout::amp_left(16, 4)));
  // Both casts go from F16 into the kernel's F8 precision, so one expected kind serves both.
  const MidOperationKind cast{MidOperationKind::Cast{Precision::f16(), Precision::f8f143(-1)}};
  EXPECT_EQ(s.op(2).kind, cast);
  EXPECT_EQ(s.op(2).inputs, s.op(1).results);
  EXPECT_EQ(s.op(2).operands, std::vector<OperandIndexing>{OperandIndexing::local({})});
  EXPECT_EQ(s.type(s.op(2).results[0]), s.choice.operands[0]);
  // Cast results take the graph operand's origin, not the GEMM output's.
  EXPECT_EQ(s.fragment.values[s.op(2).results[0].index()].origin, kLeft);
  EXPECT_EQ(s.op(3).kind, cast);
  EXPECT_EQ(s.op(3).inputs, std::vector<MidValueId>{s.right});
  EXPECT_EQ(s.fragment.values[s.op(3).results[0].index()].origin, kRight);
  EXPECT_EQ(s.op(4), gemm_operation(s.choice, s.op(2).results[0], s.op(3).results[0], r));
}

// Equal F8 scales add nothing; scales 1 and 2 differ, so each operand is cast and the GEMM
// follows: three operations.
TEST(AppendGemm, Fp8ScalesThatDifferAreCast) {
  Product same(Precision::f8f143(2), Precision::f8f143(2));
  same.run();
  EXPECT_EQ(same.fragment.operations.size(), 1u);
  Product other(Precision::f8f143(1), Precision::f8f143(2));
  other.run();
  ASSERT_EQ(other.fragment.operations.size(), 3u);
  EXPECT_EQ(other.op(0).kind, (MidOperationKind{MidOperationKind::Cast{Precision::f8f143(1), Precision::f8f143(2)}}));
}

// With swapped operands the kernel types are exchanged, so the stored values no longer match them
// and both need a copy; kernel input 0 is converted first, and it reads s.right.
TEST(AppendGemm, SwappedReadsTheRightOperandAsKernelLeft) {
  Product s;
  s.choice.swapped = true;
  s.choice.operands = {TensorType::make({64, 48}, Precision::f16(), Layout::amp_left(16, 4)),
                       TensorType::make({32, 64}, Precision::f16(), Layout::block_major_matrix(16, 4))};
  const MidValueId r = s.run();
  // Both operands are converted: the right one first.
  ASSERT_EQ(s.fragment.operations.size(), 3u);
  EXPECT_EQ(s.op(0).inputs, std::vector<MidValueId>{s.right});
  EXPECT_EQ(s.op(1).inputs, std::vector<MidValueId>{s.left});
  EXPECT_EQ(s.op(2).inputs, (std::vector<MidValueId>{s.op(0).results[0], s.op(1).results[0]}));
  EXPECT_EQ(s.op(2).results, std::vector<MidValueId>{r});
  EXPECT_EQ(s.op(2).kind, gemm_kind(s.choice, false, false));
}

// Two partial sums stacked in front, in the same element order as the reduction layout: no
// reorder, so the GEMM is followed by the two slice copies and the ReductionSum.
TEST(AppendGemm, TwoPartialSumsAreReduced) {
  Product s;
  // Partial sums over the inner dimension, stacked in front; reduced into a
  // layout of the same element order.
  Layout partial = Layout::amp_left(16, 4);
  s.choice.output = TensorType::make({2, 32, 48}, Precision::f16(), partial);
  s.choice.reduction = Layout::amp_left(16, 2);
  const MidValueId r = s.run();
  ASSERT_EQ(s.fragment.operations.size(), 4u);
  const MidValueId partials = s.op(0).results[0];
  EXPECT_EQ(s.op(1).inputs, std::vector<MidValueId>{partials});
  // Slice 0 is copied without offsets, hence the default mapping.
  EXPECT_EQ(s.op(1).kind.get_if<MidOperationKind::Copy>()->mapping, CoordinateMapping{});
  EXPECT_EQ(s.type(s.op(1).results[0]), TensorType::make({1, 32, 48}, Precision::f16(), Layout::amp_left(16, 2)));
  EXPECT_EQ(s.op(2).inputs, std::vector<MidValueId>{partials});
  // Slice 1 starts one step along the partial axis: offsets {1, 0, 0}.
  EXPECT_EQ(s.op(2).kind.get_if<MidOperationKind::Copy>()->mapping, (CoordinateMapping{{1, 0, 0}, std::nullopt}));
  EXPECT_EQ(s.type(s.op(2).results[0]), TensorType::make({1, 32, 48}, Precision::f16(), Layout::amp_left(16, 2)));
  EXPECT_EQ(s.op(3).kind, (MidOperationKind{MidOperationKind::ReductionSum{2}}));
  EXPECT_EQ(s.op(3).inputs, (std::vector<MidValueId>{s.op(1).results[0], s.op(2).results[0]}));
  EXPECT_EQ(s.op(3).operands, (std::vector<OperandIndexing>{OperandIndexing::local({}), OperandIndexing::local({})}));
  EXPECT_EQ(s.op(3).results, std::vector<MidValueId>{r});
  EXPECT_EQ(s.type(r), TensorType::make({32, 48}, Precision::f16(), Layout::amp_left(16, 2)));
  EXPECT_EQ(s.fragment.values[r.index()].origin, kOutput);
}

// Three partials in amp order and the interleaved memory class, reduced row-major: they are first
// copied into row-major order with the standard memory class, so five operations in all.
TEST(AppendGemm, PartialsInAnotherOrderAreReorderedFirst) {
  Product s;
  s.choice.output = TensorType::make({3, 32, 48}, Precision::f16(), Layout::amp_left(16, 4));
  s.choice.output.format.layout.memory_class = MemoryClass::Vyr21Interleaved;
  s.choice.reduction = Layout::row_sharded(2);
  s.run();
  ASSERT_EQ(s.fragment.operations.size(), 5u);
  // Expected reordered layout: the base amp layout, whose memory class is expected to be the
  // standard one, with shard padding multiple 8 on its FromEnd(1) axis and row-major order.
  Layout reordered = Layout::amp_left(16, 4);
  reordered.tiling.axes[1].shard_padding_multiple = 8;  // the FromEnd(1) axis
  reordered.order = ElementOrder::row_major();
  EXPECT_EQ(s.type(s.op(1).results[0]), TensorType::make({3, 32, 48}, Precision::f16(), reordered));
  // Op 3 copies the remaining 3 − 1 = 2 partials.
  EXPECT_EQ(s.type(s.op(3).results[0]), TensorType::make({2, 32, 48}, Precision::f16(), Layout::row_sharded(2)));
  EXPECT_EQ(s.op(4).kind, (MidOperationKind{MidOperationKind::ReductionSum{3}}));
}

}  // namespace
