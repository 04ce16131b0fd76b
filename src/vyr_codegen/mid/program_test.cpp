/*
 * Tests the mid-level program model: equality of operation kinds, the variant order and which
 * kinds count as compute, the exact debug text of operations, kinds, values and inputs, and
 * copying of whole graphs. Values and operations come from the builders in testing.hpp.
 * repeat_kind makes Repeat kinds that differ only inside their nested body, so comparing two of
 * them shows whether equality reaches into nested regions. Debug strings are matched character for
 * character, so renaming or reordering a field in any debug form breaks these expectations. The
 * graph test shows that copying a graph copies nested Repeat bodies, while owner tile lists stay
 * shared through their shared_ptr.
 */
#include "vyr_codegen/mid/program.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;
using Kind = MidOperationKind;
using vyr_codegen::kernel::gemm::AccumulationPrecision;
using vyr_codegen::kernel::gemm::GemmKernelMode;
using vyr_codegen::kernel::gemm::GemmWeightLoad;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_support::debug;

// Builds a Repeat of count 3 with one carried input, no invariant inputs and one iterated sequence
// of three values, so the sequence length matches the count. The body takes arguments 1 and 2 and
// yields 3 from a single Gelu. Only body_source varies, so two results can differ only inside the
// body.
MidOperationKind repeat_kind(std::optional<OperationId> body_source) {
  MidRepeat r;
  r.count = 3;
  r.carried_inputs = 1;
  r.invariant_inputs = 0;
  r.iterated_inputs = {ids({4, 5, 6})};
  r.body.arguments = ids({1, 2});
  r.body.operations = {gelu(id(1), id(3), body_source)};
  r.body.yields = ids({3});
  return {Kind::Repeat{std::move(r)}};
}

TEST(MidOperationKind, EqualityComparesPayloadsDeeply) {
  // The mapping holds offsets {1} and a view with split 2, merge 0 and factor 4. The reversed copy
  // changes only the view's reversed flag, so the second check shows that equality looks inside
  // the optional view.
  Kind::Copy plain{{{1}, view(2, 0, 4, false)}, CopyPolicy::Automatic, PackingPolicy::Staged};
  Kind::Copy reversed = plain;
  reversed.mapping.view->reversed = true;
  EXPECT_EQ(MidOperationKind{plain}, MidOperationKind{plain});
  EXPECT_NE(MidOperationKind{plain}, MidOperationKind{reversed});

  // These two casts differ only in the scale exponent of the source precision (2 against 3), and
  // that alone makes them unequal.
  const MidOperationKind cast2{Kind::Cast{Precision::f8f143(2), Precision::f16()}};
  const MidOperationKind cast3{Kind::Cast{Precision::f8f143(3), Precision::f16()}};
  EXPECT_NE(cast2, cast3);
  EXPECT_EQ(cast2, (MidOperationKind{Kind::Cast{Precision::f8f143(2), Precision::f16()}}));

  EXPECT_EQ(repeat_kind(OperationId(1)), repeat_kind(OperationId(1)));
  EXPECT_NE(repeat_kind(OperationId(1)), repeat_kind(OperationId(2)));
  // A missing body source also differs from a present one.
  EXPECT_NE(repeat_kind(OperationId(1)), repeat_kind(std::nullopt));

  // Variants without fields compare by variant alone.
  EXPECT_EQ(MidOperationKind{Kind::Gelu{}}, MidOperationKind{Kind::Gelu{}});
  EXPECT_NE(MidOperationKind{Kind::Gelu{}}, MidOperationKind{Kind::Add{}});
}

TEST(MidOperationKind, VariantOrderIsTheVariantIndex) {
  // These indices fix the variant order: Copy 0, FillZero 1, Add 11, Rearrange 16, Repeat 17.
  // Inserting or moving an alternative changes them.
  EXPECT_EQ(MidOperationKind{Kind::Copy{}}.index(), 0u);
  EXPECT_EQ(MidOperationKind{Kind::FillZero{}}.index(), 1u);
  EXPECT_EQ(MidOperationKind{Kind::Add{}}.index(), 11u);
  EXPECT_EQ(MidOperationKind{Kind::Rearrange{}}.index(), 16u);
  EXPECT_EQ(repeat_kind(std::nullopt).index(), 17u);
  // is_compute is true for FillZero and Rearrange and false for Copy and Repeat. This matches the
  // split in validate.cpp, where compute_rules_hold covers every kind except Copy and Repeat.
  EXPECT_TRUE(MidOperationKind{Kind::FillZero{}}.is_compute());
  EXPECT_TRUE(MidOperationKind{Kind::Rearrange{}}.is_compute());
  EXPECT_FALSE(MidOperationKind{Kind::Copy{}}.is_compute());
  EXPECT_FALSE(repeat_kind(std::nullopt).is_compute());
}

TEST(MidOperation, DebugFormListsFieldsInOrder) {
  MidOperation op = gelu(id(2), id(3), OperationId(12));
  op.operands = {OperandIndexing::elementwise(0)};
  op.output_aliases = {{0, 0}};
  op.output_windows = {OperandWindow{{{1, 0, 4}}}};
  // A present source prints as Some(...). Aliases and window entries print as tuples.
  EXPECT_EQ(debug(op),
            "MidOperation { source: Some(OperationId(12)), inputs: [MidValueId(2)], results: [MidValueId(3)], "
            "kind: Gelu, operands: [Elementwise { result: 0 }], output_aliases: [(0, 0)], "
            "output_windows: [OperandWindow([(1, 0, 4)])] }");
}

TEST(MidModel, DebugForms) {
  EXPECT_EQ(debug(MidValueId(7)), "MidValueId(7)");
  EXPECT_EQ(debug(OperandIndexing::local(OperandWindow{{{0, 2, 5}, {1, 0, 3}}})),
            "Local(OperandWindow([(0, 2, 5), (1, 0, 3)]))");
  EXPECT_EQ(debug(OperandIndexing::fragment(OperandWindow{})), "Fragment(OperandWindow([]))");
  EXPECT_EQ(debug(MidOperationKind{Kind::Copy{offsets({1, 2}), CopyPolicy::DirectRetile, PackingPolicy::Direct}}),
            "Copy { mapping: CoordinateMapping { offsets: [1, 2], view: None }, policy: DirectRetile, "
            "packing: Direct }");
  EXPECT_EQ(debug(MidOperationKind{Kind::ReductionSum{4}}), "ReductionSum { partials: 4 }");
  EXPECT_EQ(debug(MidOperationKind{Kind::AttentionMerge{64, 80, true, false}}),
            "AttentionMerge { value_dimension: 64, padded_value_dimension: 80, initial: true, final_block: false }");
  EXPECT_EQ(debug(MidOperationKind{Kind::Cast{Precision::f8f143(-2), Precision::f32()}}),
            "Cast { from: F8F143 { scale_exponent: -2 }, to: F32 }");
  EXPECT_EQ(debug(repeat_kind(std::nullopt)),
            "Repeat(MidRepeat { count: 3, carried_inputs: 1, invariant_inputs: 0, "
            "iterated_inputs: [[MidValueId(4), MidValueId(5), MidValueId(6)]], body: MidRegion { "
            "arguments: [MidValueId(1), MidValueId(2)], operations: [MidOperation { source: None, "
            "inputs: [MidValueId(1)], results: [MidValueId(3)], kind: Gelu, operands: [], output_aliases: [], "
            "output_windows: [] }], yields: [MidValueId(3)] } })");
  EXPECT_EQ(debug(MidInput{"w", id(1), InputKind::Parameter}),
            "MidInput { name: \"w\", value: MidValueId(1), kind: Parameter }");
  // An OwnerMap with a null tile list prints as None. The default row_major() layout of f16 gives
  // tile_count 1 and replicas 1, as the tiling text shows.
  EXPECT_EQ(debug(MidValue{id(1), OwnerMap{2, nullptr}, f16({4, 8}), ValueId(3), id(0)}),
            "MidValue { id: MidValueId(1), owners: OwnerMap { rotation: 2, tiles: None }, tensor_type: TensorType { "
            "shape: TensorShape([4, 8]), format: TensorFormat { precision: F16, layout: Layout { order: RowMajor, "
            "tiling: TensorTiling { tile_count: 1, replicas: 1, axes: [AxisTiling { axis: FromEnd(2), partitions: 1, "
            "padding_groups: 1, block_size: 1, padding_multiple: 1, shard_padding_multiple: 1, padding: Reject, "
            "tile_stride: None }] }, memory_class: Vyr21Standard } } }, origin: ValueId(3), root: MidValueId(0) }");
  EXPECT_EQ(debug(MidOperationKind{Kind::FillZero{{0, 8, 2, 16}, true}}),
            "FillZero { range: StridedSpan { offset: 0, bytes: 8, rows: 2, stride: 16 }, padding_only: true }");
  Kind::Gemm gemm;
  // The fourth axis entry is nullopt and the fifth is 100, which print as valid_inner None and
  // valid_columns Some(100).
  gemm.axes = {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), std::nullopt, 100};
  gemm.multiply = Precision::f16();
  gemm.accumulate = AccumulationPrecision::F16;
  gemm.mode = GemmKernelMode::Accumulate;
  gemm.weights = GemmWeightLoad::Interleaved;
  gemm.inner_block = 64;
  gemm.output_columns = 128;
  EXPECT_EQ(debug(MidOperationKind{gemm}),
            "Gemm { axes: GemmAxes { left_inner: FromEnd(1), right_inner: FromEnd(2), output_column: FromEnd(1), "
            "valid_inner: None, valid_columns: Some(100) }, multiply: F16, accumulate: F16, mode: Accumulate, "
            "weights: Interleaved, inner_block: 64, output_columns: 128 }");
  // A default FlashAttention pins its defaults: not causal, scale InverseSqrtQueryWidth, F32
  // accumulation.
  EXPECT_EQ(debug(MidOperationKind{Kind::FlashAttention{}}),
            "FlashAttention { options: AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }, "
            "accumulate: F32 }");
  EXPECT_EQ(debug(MidOperationKind{Kind::AttentionSoftmax{64, 100, 112}}),
            "AttentionSoftmax { head_dimension: 64, key_columns: 100, padded_key_columns: 112 }");
  EXPECT_EQ(debug(MidOperationKind{Kind::LayerNormApply{2}}), "LayerNormApply { parts: 2 }");
  // A variant without fields prints only its name.
  EXPECT_EQ(debug(MidOperationKind{Kind::AddLayerNormMoments{}}), "AddLayerNormMoments");
  EXPECT_EQ(debug(CopyPolicy::StageLogicalThenTransform), "StageLogicalThenTransform");
  EXPECT_EQ(debug(PackingPolicy::Staged), "Staged");
}

TEST(MidGraph, CloneIsDeepAndEqual) {
  // The graph allows 4 tiles, and both values are row-sharded over 4 tiles, so they fit that
  // limit.
  GraphBuilder b(4);
  const MidValueId x = b.input(f16({4, 8}, row_major(4)));
  const MidValueId y = b.value(f16({4, 8}, row_major(4)));
  // y gets an explicit tile list so the copy below can be checked for sharing it.
  b.graph.values[y.index()].owners.tiles = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{3, 2, 1, 0});
  b.add(operation(repeat_kind(OperationId(1)), {x}, {y}));
  b.graph.outputs = {y};
  b.graph.estimate.cost.cycles = 99;

  MidGraph clone = b.graph;
  EXPECT_EQ(clone, b.graph);
  // Owner maps share their tile lists.
  EXPECT_EQ(clone.values[y.index()].owners.tiles.get(), b.graph.values[y.index()].owners.tiles.get());

  // Changing the clone's nested body leaves the original alone.
  clone.operations[0].kind.get_if<Kind::Repeat>()->repeat.body.operations[0].source = OperationId(5);
  EXPECT_NE(clone, b.graph);
  // The original still equals a fresh repeat_kind(1), so the change to the clone did not reach the
  // original's body.
  EXPECT_EQ(b.graph.operations[0].kind, repeat_kind(OperationId(1)));

  MidGraph other = b.graph;
  // tile_count takes part in graph equality.
  other.tile_count = 8;
  EXPECT_NE(other, b.graph);
  other = b.graph;
  // The estimate's peak figures also take part in equality, and not only its cost.
  other.estimate.peaks.total = 1;
  EXPECT_NE(other, b.graph);
}

}  // namespace
