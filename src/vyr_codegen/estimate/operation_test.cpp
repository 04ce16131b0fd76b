#include "vyr_codegen/estimate/operation.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::estimate::mid;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::OperationId;
using vyr_codegen::mid::CoordinateMapping;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidRepeat;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::mid::OperandWindow;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::mid::WindowEntry;
using vyr_codegen::mid::testing::GraphBuilder;
using vyr_codegen::storage::TensorStorage;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;
using vyr_codegen::tensor::view::AxisFactorView;
using Extents = std::vector<ShardExtent>;

TensorType f32(std::vector<uint32_t> dims, Layout layout) {
  return TensorType::make(std::move(dims), Precision::f32(), std::move(layout));
}
TensorType f16(std::vector<uint32_t> dims, Layout layout) {
  return TensorType::make(std::move(dims), Precision::f16(), std::move(layout));
}

Layout ordered(Layout layout, ElementOrder order) {
  layout.order = std::move(order);
  return layout;
}

MidOperation copy_of(MidValueId from, MidValueId to, CopyPolicy policy = CopyPolicy::Automatic,
                     PackingPolicy packing = PackingPolicy::Direct, CoordinateMapping mapping = {}) {
  return vyr_codegen::mid::testing::copy(from, to, std::move(mapping), policy, packing);
}

// A copy from a value of type `from` to one of type `to` on `tiles` tiles.
struct CopyCase {
  GraphBuilder g;
  MidValueId source;
  MidValueId destination;

  CopyCase(uint16_t tiles, TensorType from, TensorType to, OwnerMap to_owners = {}) : g(tiles) {
    source = g.value(std::move(from));
    destination = g.value(std::move(to));
    g.graph.values[destination.index()].owners = std::move(to_owners);
  }
  std::optional<OperationCost> cost(const MidOperation& op) const {
    return operation_cost(op, g.graph.values, g.graph.tile_count);
  }
  const MidValue& value(MidValueId v) const { return g.graph.values[v.index()]; }
  Extents whole(MidValueId v) const { return *OperandWindow{}.local_extents(value(v).tensor_type, true); }
};

TEST(OperationCost, RepeatCostsNothing) {
  MidOperation repeat = vyr_codegen::mid::testing::operation({MidOperationKind::Repeat{MidRepeat{}}}, {}, {});
  EXPECT_EQ(operation_cost(repeat, {}, 4), OperationCost{});
}

TEST(OperationCost, NothingWithoutAResult) {
  CopyCase c(1, f16({4, 4}, Layout{}), f16({4, 4}, Layout{}));
  MidOperation op = copy_of(c.source, c.destination);
  op.results.clear();
  EXPECT_EQ(c.cost(op), std::nullopt);
  // An output window naming an axis the result does not have.
  op = copy_of(c.source, c.destination);
  op.output_windows = {OperandWindow{{WindowEntry{7, 0, 1}}}};
  EXPECT_EQ(c.cost(op), std::nullopt);
}

TEST(OperationCost, ExchangedCopy) {
  CopyCase c(4, f32({8, 4}, Layout::row_sharded(2)), f32({8, 4}, Layout::row_sharded(4)));
  // Payload 64, control cycles 7, grid fragments 2: the exchange is
  // max(16, 7) + 600 = 616 and its price (64, 1 fragment, 2 controls) 616
  // cycles and 76 bytes; 32 local bytes in one piece add 4 + 288.
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination)), (OperationCost{{908, 616}, {}, 76}));
  // A local-kernel copy cannot exchange.
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination, CopyPolicy::LocalKernel)), std::nullopt);
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination, CopyPolicy::GatherThenMulticast)), std::nullopt);
}

TEST(OperationCost, ControlCyclesCanSetTheExchangeBase) {
  // The rows of [8, 1] F16 go from 2 shards to 4: tile 1 sends 8 bytes in 2
  // fragments (2 payload cycles) but needs 7 control cycles, so the base is
  // 7 + 600 = 607, above the price (8 bytes, 1 fragment, 2 controls) of
  // max(2, 6) + 600 = 606 cycles and 4 x (1 + 18) = 76 bytes. Tile 0 keeps
  // 4 bytes in one piece: 1 + 288.
  CopyCase c(4, f16({8, 1}, Layout::row_sharded(2)), f16({8, 1}, Layout::row_sharded(4)));
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination)), (OperationCost{{1 + 607 + 288, 607}, {}, 76}));
}

TEST(OperationCost, GatheredBytesAreAtLeastTheDestinationsShard) {
  // Four source shards of 2048 bytes gathered into one destination shard of
  // 8192 bytes: per = ceil(8192 x 1 / 4) = 2048, at most the source's 2048,
  // then raised to 8192. Tilings differ and nothing is AMP: 32 fragments;
  // the price of (8192, 1, 32) is max(2048, 96) + 600 = 2648 cycles and
  // 4 x (1 + 288) = 1156 bytes; locally 8192 / 8 = 1024 cycles in one piece.
  CopyCase c(4, f16({4096}, Layout::logical_linear(4, 1024)), f16({4, 1024}, Layout{}));
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination)), (OperationCost{{1024 + 2648 + 288, 2648}, {}, 1156}));
}

TEST(OperationCost, LocalCopyHasNoExchange) {
  CopyCase c(4, f32({8, 4}, Layout::row_sharded(4)), f32({8, 4}, Layout::row_sharded(4)));
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination)), (OperationCost{{4 + 288, 0}, {}, 0}));
}

TEST(OperationCost, FactorViewCopyIsGathered) {
  const TensorType t = f16({4, 500}, Layout::row_sharded(4));
  CopyCase c(4, t, t);
  const CoordinateMapping viewed{{}, AxisFactorView{0, 1, 1, false}};
  // 1000 bytes in ceil(1000 / 256) = 4 fragments: 850 cycles, 148 bytes.
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination, CopyPolicy::Automatic, PackingPolicy::Direct, viewed)),
            (OperationCost{{125 + 850 + 288, 850}, {}, 148}));
  // Without the view the same copy stays on its tiles.
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination))->cost.exchange, 0u);
}

TEST(OperationCost, GatherFragmentsOfLinearIntoAmp) {
  // Ranks differ, so the traffic model does not apply and the copy is
  // gathered: 2048 bytes per destination shard.
  const TensorType linear = f16({4096}, Layout::logical_linear(4, 1024));
  CopyCase amp(4, linear, f16({4, 1024}, Layout::amp_left(32, 4)));
  // One fragment per 32 bytes: 64 fragments, 1112 cycles, 2308 bytes.
  EXPECT_EQ(amp.cost(copy_of(amp.source, amp.destination)), (OperationCost{{256 + 1112 + 288, 1112}, {}, 2308}));
  CopyCase rows(4, linear, f16({4, 1024}, Layout::row_sharded(4)));
  // One fragment per 256 bytes: 8 fragments, the same cycles, 292 bytes.
  EXPECT_EQ(rows.cost(copy_of(rows.source, rows.destination)), (OperationCost{{256 + 1112 + 288, 1112}, {}, 292}));
}

TEST(OperationCost, UnalignedStagedTransformNeedsARowMajorOrSameOrderDestination) {
  const TensorType bytes = TensorType::make({1, 3}, Precision::f8f143(0), Layout{});
  TensorType amp = bytes;
  amp.format.layout.order = ElementOrder::amp(AmpOrder::Left);
  CopyCase to_amp(2, bytes, amp, OwnerMap::from_tiles({1}));
  EXPECT_EQ(to_amp.cost(copy_of(to_amp.source, to_amp.destination, CopyPolicy::Automatic, PackingPolicy::Staged)),
            std::nullopt);
  CopyCase to_rows(2, bytes, bytes, OwnerMap::from_tiles({1}));
  EXPECT_NE(to_rows.cost(copy_of(to_rows.source, to_rows.destination, CopyPolicy::StageLogicalThenTransform,
                                 PackingPolicy::Staged)),
            std::nullopt);
}

TEST(OperationCost, LocalKernelUnpackCostsOnlyTheRearrangement) {
  const Layout blocked = Layout::block_major_matrix(16, 1);
  CopyCase c(1, f16({32, 64}, blocked), f16({32, 64}, ordered(blocked, ElementOrder::row_major())));
  const Extents e = c.whole(c.source);
  TensorType rows = c.value(c.source).tensor_type;
  rows.format.layout.order = ElementOrder::row_major();
  ASSERT_TRUE(vyr_codegen::kernel::rearrange::can_unpack(TensorStorage{c.value(c.source).tensor_type.format, e}));
  auto estimate = vyr_codegen::kernel::rearrange::estimate(TensorStorage{c.value(c.source).tensor_type.format, e},
                                                           TensorStorage{rows.format, e});
  ASSERT_TRUE(estimate);
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination, CopyPolicy::LocalKernel)), (OperationCost{{*estimate, 0}, {}, 0}));
}

TEST(OperationCost, TablePathRearrangementNeedsTheDestinationAsScratch) {
  // F32 has no rearrangement kernel: the staged copy into AMP goes through
  // the table path with the destination's largest shard as scratch.
  const TensorType rows = f32({5, 8}, Layout::row_sharded(2));
  const TensorType amp = f32({5, 8}, Layout::amp_left(8, 2));
  CopyCase c(2, rows, amp);
  ASSERT_FALSE(
      vyr_codegen::kernel::rearrange::supported(ElementOrder::row_major(), amp.format.layout.order, Precision::f32()));
  const Extents e = c.whole(c.destination);
  Extents logical = e;
  for (ShardExtent& x : logical) x.physical_end = x.logical_end;
  TensorType rows_of_amp = amp;
  rows_of_amp.format.layout.order = ElementOrder::row_major();
  auto table = vyr_codegen::kernel::copy::rearrangement_cycles(TensorStorage{rows_of_amp.format, logical},
                                                               TensorStorage{amp.format, e});
  ASSERT_TRUE(table);
  // 96 local bytes (3 rows of 8) in one piece.
  const uint64_t local = 12 + 288;
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination, CopyPolicy::Automatic, PackingPolicy::Staged)),
            (OperationCost{{local + *table, 0}, {96, 0}, 0}));
  // Direct packing into a blocked order does not rearrange.
  EXPECT_EQ(c.cost(copy_of(c.source, c.destination)), (OperationCost{{local, 0}, {}, 0}));
}

// A GEMM [2, 8, 40] x [2, 40, 20] on one tile, in the given memory class.
struct GemmCase {
  GraphBuilder g{1};
  MidValueId left, right, output;
  MidOperation op;

  explicit GemmCase(MemoryClass memory_class) {
    Layout layout;
    layout.memory_class = memory_class;
    left = g.value(f16({2, 8, 40}, layout));
    right = g.value(f16({2, 40, 20}, layout));
    output = g.value(f16({2, 8, 20}, layout));
    const vyr_codegen::kernel::gemm::GemmAxes axes{TensorAxis::from_end(1), TensorAxis::from_end(2),
                                                   TensorAxis::from_end(1), std::nullopt, std::nullopt};
    op = vyr_codegen::mid::testing::operation(
        {MidOperationKind::Gemm{axes, Precision::f16(), vyr_codegen::kernel::gemm::AccumulationPrecision::F16,
                                vyr_codegen::kernel::gemm::GemmKernelMode::Initialize,
                                vyr_codegen::kernel::gemm::GemmWeightLoad::Standard, 0, 0}},
        {left, right}, {output});
  }
  const TensorType& type(MidValueId v) const { return g.graph.values[v.index()].tensor_type; }
};

TEST(OperationCost, GemmIsPricedOverItsOperandWindows) {
  GemmCase c(MemoryClass::Vyr21Interleaved);
  // The left operand read through an absolute window of its inner axis, the
  // right through a window relative to its shard; a third input without an
  // indexing rule is not read.
  c.op.operands = {OperandIndexing::local(OperandWindow{{WindowEntry{2, 0, 24}}}),
                   OperandIndexing::fragment(OperandWindow{{WindowEntry{1, 16, 40}}})};
  c.op.inputs.push_back(c.g.value(f16({3}, Layout{})));
  const Extents left{{0, 0, 2, 2}, {1, 0, 8, 8}, {2, 0, 24, 24}};
  const Extents right{{0, 0, 2, 2}, {1, 16, 40, 40}, {2, 0, 20, 20}};
  const Extents output{{0, 0, 2, 2}, {1, 0, 8, 8}, {2, 0, 20, 20}};
  auto expected = vyr_codegen::kernel::gemm::estimate(
      c.op.kind, {c.type(c.left).format, left}, {c.type(c.right).format, right}, {c.type(c.output).format, output});
  ASSERT_TRUE(expected);
  ASSERT_GT(*expected, 0u);
  EXPECT_EQ(operation_cost(c.op, c.g.graph.values, 1), (OperationCost{{*expected, 0}, {}, 0}));
}

TEST(OperationCost, KernelErrorsLeaveNoCost) {
  // The kernel needs interleaved memory for these operands.
  GemmCase c(MemoryClass::Vyr21Standard);
  c.op.operands = {OperandIndexing::elementwise(0), OperandIndexing::elementwise(0)};
  EXPECT_EQ(operation_cost(c.op, c.g.graph.values, 1), std::nullopt);
  // A window that fits no shard of the operand.
  GemmCase w(MemoryClass::Vyr21Interleaved);
  w.op.operands = {OperandIndexing::local(OperandWindow{{WindowEntry{2, 30, 50}}}), OperandIndexing::elementwise(0)};
  EXPECT_EQ(operation_cost(w.op, w.g.graph.values, 1), std::nullopt);
}

TEST(OperationCost, OtherComputeKindsArePricedBySelection) {
  GraphBuilder g(2);
  const MidValueId y = g.value(f32({8, 64}, Layout::row_sharded(2)));
  const MidOperation fill = vyr_codegen::mid::testing::operation(
      {MidOperationKind::FillZero{vyr_codegen::storage::traversal::StridedSpan{0, 256, 4, 256}, false}}, {}, {y});
  const Extents out = g.graph.values[y.index()]
                          .tensor_type.format.layout.maximum_extents(g.graph.values[y.index()].tensor_type.shape)
                          .value();
  const TensorStorage outputs[] = {{g.graph.values[y.index()].tensor_type.format, out}};
  auto call = vyr_codegen::kernel::binding::KernelCall::select(fill.kind, {}, outputs, nullptr);
  ASSERT_TRUE(call);
  EXPECT_EQ(operation_cost(fill, g.graph.values, 2), (OperationCost{{call->cycles, 0}, {}, 0}));
}

TEST(RegionProgram, ArgumentsBecomeUnnamedHostInputs) {
  GraphBuilder g(4);
  const MidValueId a = g.value(f16({4, 4}, Layout::row_sharded(4)));
  const MidValueId b = g.value(f16({4, 4}, Layout::row_sharded(4)));
  const MidValueId c = g.value(f16({4, 4}, Layout::row_sharded(4)));
  const MidOperation op = copy_of(a, c);
  const MidValueId arguments[] = {a, b};
  const MidValueId yields[] = {c};
  const MidOperation operations[] = {op};
  const MidGraph program = region_program(16, arguments, operations, yields, g.graph.values);
  EXPECT_EQ(program.inputs, (std::vector<MidInput>{{"", a, InputKind::HostInput}, {"", b, InputKind::HostInput}}));
  EXPECT_EQ(program.values, g.graph.values);
  EXPECT_EQ(program.operations, std::vector<MidOperation>{op});
  EXPECT_EQ(program.outputs, std::vector<MidValueId>{c});
  EXPECT_EQ(program.estimate, MidEstimate{});
  EXPECT_EQ(program.tile_count, 16);
}

}  // namespace
