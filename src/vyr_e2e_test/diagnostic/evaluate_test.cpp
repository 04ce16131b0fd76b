/*
 * Checks the host reference evaluator case by case: each test builds a small graph through
 * Evaluation, seeds its inputs' host tensors, runs evaluate_operations and compares the results
 * with values worked out by hand. Precision maps are filled only in the tests about rounding, so
 * the rest check plain f32 arithmetic. Some tests hand-build Operation lists and pass them
 * straight to run. That lets them reach options, shapes and ids the graph builder does not
 * produce, and lets the error tests place operands in the map with no graph behind them.
 */
#include "vyr_e2e_test/diagnostic/evaluate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vyr_e2e_test/diagnostic/numbers.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;
using vyr_codegen::graph::AttentionOptions;
using vyr_codegen::graph::AttentionScale;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationId;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::RegionBuilder;
using vyr_codegen::graph::RepeatArguments;
using vyr_codegen::graph::ValueSequenceId;
using vyr_codegen::tensor::view::AxisFactorView;

// Builds a host tensor from a shape and row-major values; the value count is not checked against
// the shape, so each caller must pass shape.elements() values.
HostTensor tensor(std::vector<uint32_t> shape, std::vector<float> values) {
  return {TensorShape(std::move(shape)), std::move(values)};
}

// A graph's inputs with their host tensors.
struct Evaluation {
  HighGraph graph;
  TensorMap tensors;
  // Result precisions keyed by value id; a value with no entry keeps its f32 result.
  ValuePrecisions values;
  // Operand precisions keyed by the id of the GEMM operation, not by its result value.
  MultiplyPrecisions multiplies;

  // Registers a host input in the graph and stores its tensor under the returned id, which meets
  // evaluate_operations' rule that every operand is already in the map; value() throws if the
  // graph rejects the input.
  ValueId input(const std::string& name, HostTensor t) {
    ValueId id = graph.host_input(name, t.shape).value();
    tensors.emplace(id, std::move(t));
    return id;
  }
  std::expected<void, vyr_support::AnyError> run() {
    return evaluate_operations(graph.operations, graph, tensors, values, multiplies);
  }
  // Runs a caller-built list against the same map, so values from an earlier run stay available as
  // operands.
  std::expected<void, vyr_support::AnyError> run(const std::vector<Operation>& operations) {
    return evaluate_operations(operations, graph, tensors, values, multiplies);
  }
  const HostTensor& at(ValueId id) const { return tensors.at(id); }
};

// Turns an outcome into one string, so success and error messages compare in the same EXPECT_EQ.
std::string error_text(const std::expected<void, vyr_support::AnyError>& r) {
  return r ? "success" : r.error().message();
}

// Left batch dims {2, 1} and right {3} broadcast to {2, 3}, giving six products of a 4 x 8 matrix
// by an 8 x 5 one.
TEST(EvaluateGemm, BroadcastBatches) {
  Evaluation e;
  // Left matrix i is (i + 1) times the 4 x 8 identity; right matrix j holds
  // 100 j + 10 k + c at (k, c).
  std::vector<float> left(2 * 4 * 8, 0.0f);
  for (int i = 0; i < 2; ++i)
    for (int r = 0; r < 4; ++r) left[i * 32 + r * 8 + r] = static_cast<float>(i + 1);
  std::vector<float> right(3 * 8 * 5);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 8; ++k)
      for (int c = 0; c < 5; ++c) right[j * 40 + k * 5 + c] = static_cast<float>(100 * j + 10 * k + c);
  ValueId l = e.input("l", tensor({2, 1, 4, 8}, left));
  ValueId r = e.input("r", tensor({3, 8, 5}, right));
  ValueId out = e.graph.gemm(l, r).value();
  ASSERT_TRUE(e.run());
  const HostTensor& y = e.at(out);
  EXPECT_EQ(y.shape, TensorShape({2, 3, 4, 5}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int row = 0; row < 4; ++row)
        for (int c = 0; c < 5; ++c) {
          // Left matrix i picks row `row` of right matrix j and scales it by i + 1; e.g. i 1, j 2,
          // row 3, c 4 sits at flat index 119 and holds 2 x 234 = 468.
          EXPECT_EQ(y.values[((i * 3 + j) * 4 + row) * 5 + c], static_cast<float>((i + 1) * (100 * j + 10 * row + c)))
              << i << j << row << c;
        }
}

TEST(EvaluateGemm, TransposedOperands) {
  Evaluation e;
  ValueId a = e.input("a", tensor({2, 3}, {1, 2, 3, 4, 5, 6}));
  ValueId b = e.input("b", tensor({2, 3}, {1, 0, 1, 0, 1, 0}));
  // The third and fourth arguments transpose the left and right operand: a bᵀ is 2 x 2, aᵀ b is 3
  // x 3.
  ValueId abt = e.graph.gemm_with_options(a, b, false, true).value();
  ValueId atb = e.graph.gemm_with_options(a, b, true, false).value();
  ASSERT_TRUE(e.run());
  // Row 0 of a dotted with b's rows gives 1 + 3 = 4 and 2.
  EXPECT_EQ(e.at(abt), tensor({2, 2}, {4, 2, 10, 5}));
  EXPECT_EQ(e.at(atb), tensor({3, 3}, {1, 4, 1, 2, 5, 2, 3, 6, 3}));
}

TEST(EvaluateGemm, MultiplyPrecisionRoundsOperandsOnly) {
  Evaluation e;
  // An f16 value, so the only further rounding the products can see is the one the multiply
  // precision applies.
  const float f16_value = round_to_precision(1.1f, Precision::f16());
  ValueId a = e.input("a", tensor({1, 1}, {f16_value}));
  ValueId b = e.input("b", tensor({1, 1}, {1.0f}));
  ValueId rounded = e.graph.gemm(a, b).value();
  ValueId plain = e.graph.gemm(a, b).value();
  // Only the first GEMM gets an entry; the second, with the same operands, shows what no entry
  // gives.
  e.multiplies.emplace(e.graph.operations[0].id, Precision::f8f143(0));
  ASSERT_TRUE(e.run());
  // The operand rounded to the f8 precision, times 1, gives 1.125; the result has no value
  // precision and is not rounded again.
  EXPECT_EQ(e.at(rounded).values[0], 1.125f);
  EXPECT_EQ(e.at(plain).values[0], f16_value);
  EXPECT_EQ(e.at(a).values[0], f16_value);  // the operand itself is untouched
}

TEST(EvaluateResults, ValuePrecisionRoundsResults) {
  Evaluation e;
  ValueId a = e.input("a", tensor({3}, {0.1f, 0.2f, 1000.0f}));
  ValueId b = e.input("b", tensor({3}, {0.0f, 0.0f, 0.0f}));
  ValueId f16 = e.graph.add(a, b).value();
  ValueId f32 = e.graph.add(a, b).value();
  ValueId none = e.graph.add(a, b).value();
  ValueId f8 = e.graph.add(a, b).value();
  // Four identical sums that differ only in their entry: f16, explicit f32, none and f8.
  e.values = {{f16, Precision::f16()}, {f32, Precision::f32()}, {f8, Precision::f8f143(0)}};
  ASSERT_TRUE(e.run());
  // f16 rounding moves 0.1 and 0.2 to their nearest f16 values and keeps 1000 exactly; f32 and no
  // entry leave the sums as computed; the f8 entry gives 1000 back as 240.
  EXPECT_EQ(e.at(f16).values, (std::vector<float>{0.0999755859375f, 0.199951171875f, 1000.0f}));
  EXPECT_EQ(e.at(f32).values, (std::vector<float>{0.1f, 0.2f, 1000.0f}));
  EXPECT_EQ(e.at(none).values, (std::vector<float>{0.1f, 0.2f, 1000.0f}));
  EXPECT_EQ(e.at(f8).values, (std::vector<float>{0.1015625f, 0.203125f, 240.0f}));
}

TEST(EvaluateElementwise, Gelu) {
  Evaluation e;
  ValueId x = e.input("x", tensor({4}, {0.0f, -100.0f, 1.0f, -1.0f}));
  ValueId y = e.graph.gelu(x).value();
  ASSERT_TRUE(e.run());
  const auto& v = e.at(y).values;
  // Bits are compared because 0.0f == -0.0f, so only the sign bit shows that GeLU(-100) returned
  // -0 rather than 0.
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(v[1]), 0x80000000u);  // -0
  // These are the values of the tanh form 0.5 x (1 + tanh(sqrt(2/pi)(x + 0.044715 x^3))); the erf
  // form would give 0.84134 at 1. GeLU(-1) equals GeLU(1) - 1.
  EXPECT_NEAR(v[2], 0.8411920f, 1e-6);
  EXPECT_NEAR(v[3], -0.1588080f, 1e-6);
}

// A sum that the device stores has a precision entry and is rounded before
// GeLU; a sum fused into GeLU (bias-GeLU) has none and GeLU takes it as summed.
// 1 + 2^-11 is no half: GeLU of it rounds to the half 0x3ABC, GeLU of the
// rounded sum 1 to 0x3ABB.
TEST(EvaluateElementwise, GeluOfAStoredSumSeesItRounded) {
  for (const bool stored : {false, true}) {
    Evaluation e;
    ValueId x = e.input("x", tensor({1}, {1.0f}));
    ValueId b = e.input("b", tensor({1}, {0x1p-11f}));
    ValueId sum = e.graph.add(x, b).value();
    ValueId y = e.graph.gelu(sum).value();
    // y is stored as f16 in both passes, so both compare halves; only the sum's entry changes
    // between them.
    e.values = {{y, Precision::f16()}};
    if (stored) e.values.emplace(sum, Precision::f16());
    ASSERT_TRUE(e.run());
    // 1 + 2^-11 lies halfway between the halves 1 and 1 + 2^-10, and rounding to even gives 1.
    EXPECT_EQ(e.at(sum).values[0], stored ? 1.0f : 1.0f + 0x1p-11f);
    EXPECT_EQ(f16_bits_from_f32(e.at(y).values[0]), stored ? 0x3ABB : 0x3ABC) << stored;
  }
}

TEST(EvaluateElementwise, LayerNorm) {
  Evaluation e;
  ValueId x = e.input("x", tensor({2, 4}, {1, 2, 3, 4, 3, 3, 3, 3}));
  ValueId scale = e.input("scale", tensor({4}, {1, 1, 2, 1}));
  ValueId bias = e.input("bias", tensor({4}, {0, 0, 0, 10}));
  // Scale and bias apply per last-axis entry: entry 2 is doubled and entry 3 gets 10 added.
  ValueId y = e.graph.layer_norm(x, scale, bias).value();
  ASSERT_TRUE(e.run());
  const auto& v = e.at(y).values;
  // Mean 2.5, variance 1.25 over the row (divided by 4, not 3).
  const float expected[] = {-1.3416402f, -0.4472134f, 0.8944268f, 11.3416402f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(v[i], expected[i], 2e-6) << i;
  // A row of equal values gives the bias.
  EXPECT_EQ(std::vector<float>(v.begin() + 4, v.end()), (std::vector<float>{0, 0, 0, 10}));
}

TEST(EvaluateElementwise, AddBroadcasts) {
  Evaluation e;
  ValueId a = e.input("a", tensor({4, 1}, {10, 20, 30, 40}));
  ValueId b = e.input("b", tensor({3}, {1, 2, 3}));
  // {4, 1} and {3} broadcast to {4, 3}: element (r, c) is a[r] + b[c].
  ValueId y = e.graph.add(a, b).value();
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.at(y), tensor({4, 3}, {11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43}));

  // The free add helper: last axes 3 and 4 differ and neither is 1, so it fails.
  auto sum = add(tensor({2, 3}, std::vector<float>(6)), tensor({4}, std::vector<float>(4)));
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "diagnostic broadcast shapes are incompatible");
}

TEST(EvaluateHelpers, BroadcastShapeAndDecodeIndex) {
  // Right-aligned: {2, 1, 4} against {3, 1} pairs 4 with 1, 1 with 3 and 2 with nothing, giving
  // {2, 3, 4}; an empty list is rank 0 and broadcasts to the other shape.
  EXPECT_EQ(broadcast_shape(std::vector<uint32_t>{2, 1, 4}, std::vector<uint32_t>{3, 1}).value(),
            (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(broadcast_shape(std::vector<uint32_t>{}, std::vector<uint32_t>{5}).value(), (std::vector<uint32_t>{5}));
  EXPECT_FALSE(broadcast_shape(std::vector<uint32_t>{2}, std::vector<uint32_t>{3}));
  // With strides 12, 4, 1 for {2, 3, 4}: 23 = 1 x 12 + 2 x 4 + 3.
  EXPECT_EQ(decode_index(23, std::vector<uint32_t>{2, 3, 4}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(decode_index(4, std::vector<uint32_t>{2, 3, 4}), (std::vector<uint64_t>{0, 1, 0}));
}

TEST(EvaluateView, SplitHeadsAndItsInverse) {
  Evaluation e;
  ValueId x = e.input("x", tensor({1, 2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}));
  // Splitting width 4 into 2 heads moves each head's two columns into its own {2, 2} block: head 0
  // holds columns 0-1 of both rows, head 1 holds columns 2-3.
  ValueId heads = e.graph.split_heads(x, 2).value();
  ValueId back = e.graph.view(heads, AxisFactorView{2, 0, 2, true}).value();
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.at(heads), tensor({2, 2, 2}, {0, 1, 4, 5, 2, 3, 6, 7}));
  // The AxisFactorView is checked only by its effect: it must undo the split exactly.
  EXPECT_EQ(e.at(back), e.at(x));
}

TEST(EvaluateView, SliceTakesARangeOfOneAxis) {
  Evaluation e;
  std::vector<float> values(24);
  for (int i = 0; i < 24; ++i) values[i] = static_cast<float>(i);
  ValueId x = e.input("x", tensor({2, 4, 3}, values));
  // Axis 1, starting at 1, two entries: rows 1 and 2 of each 4 x 3 block, so elements 3-8 and
  // 15-20.
  ValueId y = e.graph.slice(x, 1, 1, 2).value();
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.at(y), tensor({2, 2, 3}, {3, 4, 5, 6, 7, 8, 15, 16, 17, 18, 19, 20}));
}

// Builds a FlashAttention operation directly, so options that the builder's flash_attention does
// not take can be set, and the output id is the caller's.
Operation attention_operation(std::vector<ValueId> inputs, ValueId out, AttentionOptions options) {
  return Operation{std::move(inputs), {out}, OperationKind::FlashAttention{options}, OperationId(0)};
}

TEST(EvaluateAttention, SoftmaxWeightsValueRows) {
  Evaluation e;
  ValueId q = e.input("q", tensor({1, 2, 1}, {std::log(3.0f), 0.0f}));
  ValueId k = e.input("k", tensor({1, 2, 1}, {1.0f, 0.0f}));
  ValueId v = e.input("v", tensor({1, 2, 2}, {1, 2, 5, 6}));
  ValueId plain = e.graph.flash_attention(q, k, v).value();
  // Hand-picked output ids for the hand-built operations; the second run adds them to the map
  // beside the graph's results.
  const ValueId causal(100);
  const ValueId zero_scale(101);
  ASSERT_TRUE(e.run());
  ASSERT_TRUE(e.run({attention_operation({q, k, v}, causal, {true, AttentionScale::inverse_sqrt_query_width()}),
                     attention_operation({q, k, v}, zero_scale, {false, AttentionScale::value_bits(0)})}));
  // Row 0 weighs the keys 3 : 1, row 1 evenly.
  const auto& y = e.at(plain);
  EXPECT_EQ(y.shape, TensorShape({1, 2, 2}));
  // Scale 1 at width 1: row 0's scores ln 3 and 0 weigh [1, 2] and [5, 6] as 3 : 1, giving [2, 3];
  // row 1's scores are both 0, giving the mean [3, 4].
  const float expected[] = {2, 3, 3, 4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y.values[i], expected[i], 1e-5) << i;
  // Causal: query row 0 sees only key 0.
  EXPECT_EQ(e.at(causal), tensor({1, 2, 2}, {1, 2, 3, 4}));
  // The value_bits(0) scale weighs both keys evenly in each row, so both rows are the mean [3, 4].
  EXPECT_EQ(e.at(zero_scale), tensor({1, 2, 2}, {3, 4, 3, 4}));
}

TEST(EvaluateAttention, ScaleIsInverseSqrtOfQueryWidth) {
  Evaluation e;
  // Width 4: scores q.k = 4 ln 3 and 0 scaled by 1/2 weigh the keys 9 : 1.
  const float l = std::log(3.0f);
  ValueId q = e.input("q", tensor({1, 1, 4}, {l, l, l, l}));
  ValueId k = e.input("k", tensor({1, 2, 4}, {1, 1, 1, 1, 0, 0, 0, 0}));
  ValueId v = e.input("v", tensor({1, 2, 1}, {10, 0}));
  ValueId y = e.graph.flash_attention(q, k, v).value();
  ASSERT_TRUE(e.run());
  // Unscaled, the weights would be 81 : 1 and the result 810 / 82 ≈ 9.88, outside the tolerance.
  EXPECT_NEAR(e.at(y).values[0], 9.0f, 1e-4);
}

TEST(EvaluateErrors, MessagesInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<HostTensor> operands;
    OperationKind kind;
    const char* expected;
  };
  // Small operands reused across cases: m23 a matrix, v3 a vector, and b2 and b3 batched matrices
  // with batch 2 and 3.
  const HostTensor m23 = tensor({2, 3}, std::vector<float>(6));
  const HostTensor v3 = tensor({3}, std::vector<float>(3));
  const HostTensor b2 = tensor({2, 2, 3}, std::vector<float>(12));
  const HostTensor b3 = tensor({3, 3, 2}, std::vector<float>(18));
  const OperationKind attention = OperationKind::FlashAttention{};
  // Each case breaks one rule while the earlier checks pass, so the expected message pins the
  // check order; in query, for example, key and value are also rank two, yet the query's error
  // comes first. The success rows mark each rule's edge: a transposed right operand makes the
  // inner sizes match, and the value's width may differ from the query's.
  const Case cases[] = {
      {"vector left", {v3, m23}, OperationKind::Gemm{}, "GEMM diagnostic operands must have rank at least two"},
      {"vector right", {m23, v3}, OperationKind::Gemm{}, "GEMM diagnostic operands must have rank at least two"},
      {"inner", {m23, m23}, OperationKind::Gemm{}, "GEMM diagnostic inner dimensions differ"},
      {"inner transposed", {m23, m23}, OperationKind::Gemm{false, true}, "success"},
      {"batch", {b2, b3}, OperationKind::Gemm{}, "diagnostic broadcast shapes are incompatible"},
      {"add", {m23, tensor({4}, std::vector<float>(4))}, OperationKind::Add{}, "diagnostic broadcast shapes are incompatible"},
      {"view", {b2}, OperationKind::View{AxisFactorView{2, 0, 0, false}}, "invalid diagnostic view"},
      {"query", {m23, m23, m23}, attention, "attention query must have rank three"},
      {"key", {b2, m23, m23}, attention, "attention key must have rank three"},
      {"value", {b2, b2, m23}, attention, "attention value must have rank three"},
      {"batch differs", {b2, b3, b3}, attention, "attention diagnostic shapes are incompatible"},
      {"width differs", {b2, tensor({2, 2, 4}, std::vector<float>(16)), b2}, attention,
       "attention diagnostic shapes are incompatible"},
      {"rows differ", {b2, b2, tensor({2, 3, 3}, std::vector<float>(18))}, attention,
       "attention diagnostic shapes are incompatible"},
      {"attention fits", {b2, b2, tensor({2, 2, 5}, std::vector<float>(20))}, attention, "success"},
  };
  for (const Case& c : cases) {
    Evaluation e;
    std::vector<ValueId> inputs;
    for (size_t i = 0; i < c.operands.size(); ++i) {
      // Operands go into the map under ids 0 to n - 1, with no graph behind them.
      inputs.push_back(ValueId(static_cast<uint32_t>(i)));
      e.tensors.emplace(inputs.back(), c.operands[i]);
    }
    const ValueId out(50);
    EXPECT_EQ(error_text(e.run({Operation{inputs, {out}, c.kind, OperationId(0)}})), c.expected) << c.name;
    // The output appears in the map exactly when the operation succeeds.
    EXPECT_EQ(e.tensors.contains(out), std::string(c.expected) == "success") << c.name;
  }
}

TEST(EvaluateRepeat, IterationsSeeTheirOwnSequenceEntries) {
  Evaluation e;
  ValueId x = e.input("x", tensor({2}, {1, 2}));
  ValueId inv = e.input("inv", tensor({2}, {10, 20}));
  std::vector<ValueId> entries;
  // Four sequence entries, s0 to s3, each holding t + 1 in both elements.
  for (int t = 0; t < 4; ++t) entries.push_back(e.input("s" + std::to_string(t), tensor({2}, {float(t + 1), float(t + 1)})));
  ValueSequenceId seq = e.graph.value_sequence("s", entries).value();
  std::vector<ValueId> body_values;
  // Three iterations, with carried x, invariant inv and the sequence, whose entry t the body sees
  // in iteration t.
  auto out = e.graph.repeat(3, {x}, {inv}, {seq},
                            [&](RegionBuilder& r, const RepeatArguments& a)
                                -> std::expected<std::vector<ValueId>, vyr_codegen::graph::GraphError> {
                              ValueId y = r.add(a.carried[0], a.sequences[0]).value();
                              ValueId z = r.add(y, a.invariants[0]).value();
                              body_values = {y, z};
                              return std::vector<ValueId>{z};
                            });
  ASSERT_TRUE(out);
  // For element 0: 1 + 6 + 3 x 10 = 37.
  ASSERT_TRUE(e.run());
  // x + (1 + 2 + 3) + 3 x invariant; entry 3 is never read.
  EXPECT_EQ(e.at((*out)[0]), tensor({2}, {37, 68}));
  // Values defined in the body must not leak into the top-level map.
  for (ValueId v : body_values) EXPECT_FALSE(e.tensors.contains(v));
}

TEST(EvaluateRepeat, BodyErrorIsReturnedUnchanged) {
  Evaluation e;
  ValueId x = e.input("x", tensor({3}, {1, 2, 3}));
  auto out = e.graph.repeat(2, {x}, {}, {},
                            [](RegionBuilder& r, const RepeatArguments& a)
                                -> std::expected<std::vector<ValueId>, vyr_codegen::graph::GraphError> {
                              // append_operation with an explicit result shape lets the body hold
                              // a GEMM of rank-1 operands, which only evaluation rejects.
                              auto y = r.append_operation(OperationKind::Gemm{}, {a.carried[0], a.carried[0]},
                                                          {TensorShape({3})});
                              if (!y) return std::unexpected(y.error());
                              return std::vector<ValueId>{(*y)[0]};
                            });
  ASSERT_TRUE(out);
  // The body's error comes out with its own message, not wrapped in a repeat message.
  EXPECT_EQ(error_text(e.run()), "GEMM diagnostic operands must have rank at least two");
}

// The evaluator multiplies matrices for a GEMM and an attention, at the top
// level or in a repeat body at any depth, and for nothing else.
TEST(EvaluateProducts, OnlyGemmsAndAttentionsMultiply) {
  using vyr_codegen::graph::Region;
  // Operations with no operands or results: multiplies_matrices is given only kinds to inspect,
  // and these operations are never evaluated.
  const auto op = [](OperationKind kind) { return Operation{{}, {}, std::move(kind), OperationId(0)}; };
  const auto repeat = [&](std::vector<Operation> body) {
    // Wraps a body in a Repeat kind; the walk has to descend into the region's operations to find
    // the products.
    return op(OperationKind::Repeat{{}, Region{{}, std::move(body), {}, {}}, 0, 0, 1});
  };
  const std::vector<Operation> elementwise = {op(OperationKind::Gelu{}),      op(OperationKind::LayerNorm{}),
                                              op(OperationKind::Add{}),       op(OperationKind::View{}),
                                              op(OperationKind::Slice{})};
  std::vector<Operation> then_gemm = elementwise;
  then_gemm.push_back(op(OperationKind::Gemm{}));
  const struct {
    const char* name;
    std::vector<Operation> operations;
    bool multiplies;
  } cases[] = {
      {"nothing", {}, false},
      {"element-wise only", elementwise, false},
      {"a GEMM after them", then_gemm, true},
      {"a transposed GEMM", {op(OperationKind::Gemm{true, false})}, true},
      {"an attention", {op(OperationKind::FlashAttention{})}, true},
      {"a repeat of element-wise operations", {repeat(elementwise)}, false},
      {"a GEMM in a repeat", {op(OperationKind::Add{}), repeat(then_gemm)}, true},
      {"an attention two repeats down", {repeat({repeat({op(OperationKind::FlashAttention{})})})}, true},
      {"an empty repeat", {repeat({})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(multiplies_matrices(c.operations), c.multiplies) << c.name;
}

}  // namespace
