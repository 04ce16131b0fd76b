/*
 * Exercises HighGraph through its public builder calls: identifier numbering, the debug form of a
 * whole graph, the order in which errors are reported, the shape rules of each operator, output
 * replacement, the operation-kind variant, and identifier limits. Most failure tests copy the
 * graph first and compare afterwards, checking that a rejected call leaves it unchanged. The
 * helpers ok and failure unwrap a builder result and record a test failure on the unexpected
 * branch instead of aborting, so the remaining checks still run.
 */
#include "vyr_codegen/graph/graph.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::graph;
using Dims = std::vector<uint32_t>;

ValueId ok(std::expected<ValueId, GraphError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r.value_or(ValueId(0xFFFFFFFF));
}

GraphError failure(std::expected<ValueId, GraphError> r) {
  if (r) {
    ADD_FAILURE() << "unexpected success: " << vyr_support::debug(*r);
    // Returns some error so the caller's comparison still runs; ADD_FAILURE has already marked the
    // test failed.
    return GraphError::empty_name();
  }
  return r.error();
}

TEST(HighGraph, StartsEmpty) {
  HighGraph g;
  // A default graph has its counters at zero and every container empty; next_sequence is not part
  // of this debug form.
  EXPECT_EQ(vyr_support::debug(g),
            "HighGraph { inputs: [], sequences: [], operations: [], outputs: [], shapes: {}, next_operation: 0, "
            "next_value: 0 }");
}

TEST(HighGraph, FirstIdentifiers) {
  HighGraph g;
  ValueId x = ok(g.host_input("x", {4, 8}));
  ValueId w = ok(g.parameter("w", {8, 16}));
  // Inputs and operation results draw on one value counter in creation order: x is 0, w is 1 and
  // the gemm result is 2.
  EXPECT_EQ(x, ValueId(0));
  EXPECT_EQ(w, ValueId(1));
  ValueId y = ok(g.gemm(x, w));
  EXPECT_EQ(y, ValueId(2));
  ASSERT_EQ(g.operations.size(), 1u);
  EXPECT_EQ(g.operations[0].id, OperationId(0));
  // next() is the identifier still to be issued, so one operation and three values leave 1 and 3.
  EXPECT_EQ(g.next_operation.next(), 1u);
  EXPECT_EQ(g.next_value.next(), 3u);

  EXPECT_EQ(g.inputs[0], (GraphInput{"x", TensorShape{4, 8}, ValueId(0), InputKind::HostInput}));
  EXPECT_EQ(g.inputs[1], (GraphInput{"w", TensorShape{8, 16}, ValueId(1), InputKind::Parameter}));
  EXPECT_EQ(g.operations[0], (Operation{{x, w}, {y}, OperationKind::Gemm{}, OperationId(0)}));
  // [4, 8] times [8, 16] contracts the shared 8, giving [4, 16].
  EXPECT_EQ(g.value_shape(y), (TensorShape{4, 16}));
  // ValueId(3) was never issued, so it has no shape.
  EXPECT_EQ(g.value_shape(ValueId(3)), std::nullopt);

  EXPECT_EQ(vyr_support::debug(g.inputs[1]),
            "GraphInput { name: \"w\", shape: TensorShape([8, 16]), value: ValueId(1), kind: Parameter }");
  EXPECT_EQ(vyr_support::debug(g.operations[0]),
            "Operation { inputs: [ValueId(0), ValueId(1)], outputs: [ValueId(2)], kind: Gemm { transpose_left: false, "
            "transpose_right: false }, id: OperationId(0) }");
  EXPECT_EQ(vyr_support::debug(g),
            "HighGraph { inputs: [GraphInput { name: \"x\", shape: TensorShape([4, 8]), value: ValueId(0), kind: "
            "HostInput }, GraphInput { name: \"w\", shape: TensorShape([8, 16]), value: ValueId(1), kind: Parameter }], "
            "sequences: [], operations: [Operation { inputs: [ValueId(0), ValueId(1)], outputs: [ValueId(2)], kind: "
            "Gemm { transpose_left: false, transpose_right: false }, id: OperationId(0) }], outputs: [], shapes: "
            "{ValueId(0): TensorShape([4, 8]), ValueId(1): TensorShape([8, 16]), ValueId(2): TensorShape([4, 16])}, "
            "next_operation: 1, next_value: 3 }");
}

TEST(HighGraph, InputWithEmptyNameChangesNothing) {
  HighGraph g;
  const HighGraph before = g;
  // The name is rejected before any identifier is issued, which is why the next parameter still
  // gets ValueId(0).
  EXPECT_EQ(failure(g.host_input("", {2})), GraphError::empty_name());
  EXPECT_EQ(failure(g.input("", InputKind::Parameter, {2})).message(), "graph name must not be empty");
  EXPECT_EQ(g, before);
  EXPECT_EQ(ok(g.parameter("w", {2})), ValueId(0));
  // Names need not be unique.
  EXPECT_EQ(ok(g.parameter("w", {3})), ValueId(1));
}

TEST(HighGraph, OperandsAreCheckedInOrderBeforeTheShapeRule) {
  HighGraph g;
  ValueId a = ok(g.host_input("a", {4, 8}));
  ValueId b = ok(g.host_input("b", {9, 16}));
  const HighGraph before = g;
  // Operands are checked left to right: with both unknown the error names 7, and with a known left
  // operand it names 8.
  EXPECT_EQ(failure(g.gemm(ValueId(7), ValueId(8))), GraphError::unknown_value(ValueId(7)));
  EXPECT_EQ(failure(g.gemm(a, ValueId(8))), GraphError::unknown_value(ValueId(8)));
  EXPECT_EQ(failure(g.layer_norm(a, ValueId(5), ValueId(6))).message(),
            "value ValueId(5) is not available in this operation list");
  // [4, 8] times [9, 16] puts 8 against 9; this shape error comes only once both operands resolve.
  EXPECT_EQ(failure(g.gemm(a, b)).message(), "operation has invalid shapes: GEMM inner dimensions do not match");
  EXPECT_EQ(g, before);
  // No counter advanced on any of the failures.
  EXPECT_EQ(g.next_operation.next(), 0u);
  EXPECT_EQ(g.next_value.next(), 2u);
}

TEST(HighGraph, AddBroadcasts) {
  struct Case {
    Dims a, b;
    std::expected<Dims, std::string> result;
  };
  const Case cases[] = {
      {{4, 1, 8}, {3, 1}, Dims{4, 3, 8}},
      {{2, 3}, {4}, std::unexpected("operation has invalid shapes: dimensions 3 and 4 cannot be broadcast")},
      {{5, 2, 3}, {4, 1, 3}, std::unexpected("operation has invalid shapes: dimensions 5 and 4 cannot be broadcast")},
  };
  for (const Case& c : cases) {
    HighGraph g;
    ValueId a = ok(g.host_input("a", TensorShape(c.a)));
    ValueId b = ok(g.host_input("b", TensorShape(c.b)));
    const HighGraph before = g;
    auto r = g.add(a, b);
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(g.value_shape(*r), TensorShape(*c.result));
      EXPECT_EQ(g.operations.back().kind, OperationKind(OperationKind::Add{}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.result.error());
      EXPECT_EQ(g, before);
    }
  }
}

TEST(HighGraph, SplitHeads) {
  HighGraph g;
  ValueId m = ok(g.host_input("m", {8, 12}));
  ValueId x = ok(g.host_input("x", {2, 8, 12}));
  const HighGraph before = g;
  const GraphError rank = GraphError::invalid_shape("split_heads requires [batch, rows, channels] input");
  const GraphError view = GraphError::invalid_shape("view axes, factor, or output dimensions are invalid");
  // A rank-2 input fails the rank check before the view is attempted.
  EXPECT_EQ(failure(g.split_heads(m, 4)), rank);
  EXPECT_EQ(rank.message(), "operation has invalid shapes: split_heads requires [batch, rows, channels] input");
  // 12 channels don't split into 5 heads, and a factor of 0 is rejected as well; both give the
  // view error.
  EXPECT_EQ(failure(g.split_heads(x, 5)), view);
  EXPECT_EQ(failure(g.split_heads(x, 0)), view);
  // An unknown operand is reported ahead of any shape check.
  EXPECT_EQ(failure(g.split_heads(ValueId(9), 4)), GraphError::unknown_value(ValueId(9)));
  EXPECT_EQ(g, before);

  ValueId h = ok(g.split_heads(x, 4));
  // [2, 8, 12] with 4 heads: channels 12 / 4 = 3 and batch 2 x 4 = 8, giving [8, 8, 3].
  EXPECT_EQ(g.value_shape(h), (TensorShape{8, 8, 3}));
  const AxisFactorView expected{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
  EXPECT_EQ(g.operations.back(), (Operation{{x}, {h}, OperationKind::View{expected}, OperationId(0)}));

  // The reversed view stacks the heads back onto the channels.
  ValueId back = ok(g.view(h, AxisFactorView{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = true}));
  // The reversed view divides axis 0 by 4 (8 to 2) and multiplies axis 2 by 4 (3 to 12), restoring
  // [2, 8, 12].
  EXPECT_EQ(g.value_shape(back), (TensorShape{2, 8, 12}));
}

TEST(HighGraph, OtherOperators) {
  HighGraph g;
  ValueId a = ok(g.host_input("a", {8, 4}));
  ValueId b = ok(g.parameter("b", {16, 8}));
  // [8, 4] transposed is [4, 8] and [16, 8] transposed is [8, 16], so the product is [4, 16].
  ValueId t = ok(g.gemm_with_options(a, b, true, true));
  EXPECT_EQ(g.value_shape(t), (TensorShape{4, 16}));
  EXPECT_EQ(g.operations.back().kind, OperationKind(OperationKind::Gemm{true, true}));

  ValueId s = ok(g.parameter("s", {16}));
  // Scale and bias may be the same value; inputs keep operand order and the duplicate.
  ValueId n = ok(g.layer_norm(t, s, s));
  EXPECT_EQ(g.operations.back().inputs, (std::vector<ValueId>{t, s, s}));
  ValueId e = ok(g.gelu(n));
  // Axis 1 from 4 for 8 of gelu's [4, 16] result gives [4, 8].
  ValueId c = ok(g.slice(e, 1, 4, 8));
  EXPECT_EQ(g.value_shape(c), (TensorShape{4, 8}));
  EXPECT_EQ(vyr_support::debug(g.operations.back().kind), "Slice { axis: 1, start: 4, len: 8 }");

  ValueId q = ok(g.host_input("q", {2, 5, 8}));
  ValueId f = ok(g.flash_attention(q, q, q));
  EXPECT_EQ(g.value_shape(f), (TensorShape{2, 5, 8}));
  EXPECT_EQ(vyr_support::debug(g.operations.back().kind),
            "FlashAttention(AttentionOptions { causal: false, scale: InverseSqrtQueryWidth })");
  // gemm, layer_norm, gelu, slice and attention took operation identifiers 0 to 4; inputs do not
  // advance the operation counter.
  EXPECT_EQ(g.operations.back().id, OperationId(4));
}

TEST(HighGraph, SetOutputs) {
  HighGraph g;
  ValueId a = ok(g.host_input("a", {2}));
  ValueId b = ok(g.host_input("b", {2}));
  ASSERT_TRUE(g.set_outputs({a}));
  // ValueId(5) is the first unknown value, so it is the one reported, and the outputs {a} remain.
  auto r = g.set_outputs({b, ValueId(5), ValueId(6)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GraphError::unknown_value(ValueId(5)));
  EXPECT_EQ(g.outputs, std::vector<ValueId>{a});
  // The last call wins.
  ASSERT_TRUE(g.set_outputs({b, a}));
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{b, a}));
}

// Only the kinds themselves convert: a stray flag or number is no operation.
static_assert(std::is_convertible_v<OperationKind::Gelu, OperationKind>);
static_assert(!std::is_convertible_v<bool, OperationKind>);
static_assert(!std::is_convertible_v<uint32_t, OperationKind>);

TEST(HighGraph, DebugFormsOfKinds) {
  struct Case {
    OperationKind kind;
    const char* debug;
  };
  // In tag order.
  const Case cases[] = {
      {OperationKind::Gemm{false, true}, "Gemm { transpose_left: false, transpose_right: true }"},
      {OperationKind::Gelu{}, "Gelu"},
      {OperationKind::LayerNorm{}, "LayerNorm"},
      {OperationKind::Add{}, "Add"},
      {OperationKind::View{{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = true}},
       "View(AxisFactorView { split_axis: 2, merge_axis: 0, factor: 4, reversed: true })"},
      {OperationKind::Slice{1, 2, 3}, "Slice { axis: 1, start: 2, len: 3 }"},
      {OperationKind::FlashAttention{{true, AttentionScale::value_bits(0x3F800000)}},
       "FlashAttention(AttentionOptions { causal: true, scale: ValueBits(1065353216) })"},
      {OperationKind::Repeat{{ValueSequenceId(1)},
                             Region{{ValueId(4)}, {}, {ValueId(4)}, {{ValueId(4), TensorShape{2}}}},
                             1,
                             0,
                             3},
       "Repeat { sequences: [ValueSequenceId(1)], body: Region { parameters: [ValueId(4)], operations: [], yields: "
       "[ValueId(4)], shapes: {ValueId(4): TensorShape([2])} }, carried_count: 1, invariant_count: 0, count: 3 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(vyr_support::debug(c.kind), c.debug);
  // tag() is the variant index, so one case per alternative in declaration order checks tags 0
  // through 7.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].kind.tag(), i);
}

TEST(HighGraphDeathTest, IdentifierLimits) {
  HighGraph values;
  // with_limit(1) lets the counter issue one identifier; the next issue aborts with the counter's
  // message.
  values.next_value = IdCounter::with_limit(1);
  ValueId x = ok(values.host_input("x", {2}));
  EXPECT_DEATH((void)values.host_input("y", {2}), "too many values");
  // gelu dies too, because its result needs a new value identifier.
  EXPECT_DEATH((void)values.gelu(x), "too many values");

  HighGraph operations;
  operations.next_operation = IdCounter::with_limit(1);
  ValueId y = ok(operations.host_input("y", {2}));
  ValueId z = ok(operations.gelu(y));
  // Inputs use only the value counter, so the second gelu is what exceeds the operation limit.
  EXPECT_DEATH((void)operations.gelu(z), "too many operations");
}

}  // namespace
