/*
 * Table-driven checks of infer_shape. Each case gives an operation kind, its operand shapes, and
 * either the expected result dims or the exact InvalidShape message. check turns a case into a
 * ShapeMap keyed by ValueId(i) and an operand list, so a case can pass fewer identifiers than it
 * has shapes, or more than the map holds. Several cases pin the order in which a rule checks
 * things, because the first failing check decides the message.
 */
#include "vyr_codegen/graph/shape.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace {

using namespace vyr_codegen::graph;
using Dims = std::vector<uint32_t>;
using Kind = OperationKind;

// Operand i has identifier i and the i-th shape; `operands` counts how many
// identifiers are passed (by default all), so a rule can be shown a shorter
// list than it needs.
struct Case {
  const char* what;
  OperationKind kind;
  std::vector<Dims> shapes;
  std::expected<Dims, std::string> result;  // the shape, or the rule's message
  // When set, only the first `operands` identifiers are passed; a count above shapes.size() passes
  // identifiers that have no entry in the map, which must give the arity error.
  std::optional<size_t> operands = std::nullopt;
};

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  ShapeMap shapes;
  std::vector<ValueId> operands;
  for (size_t i = 0; i < c.shapes.size(); ++i) shapes.emplace(ValueId(i), TensorShape(c.shapes[i]));
  for (size_t i = 0; i < c.operands.value_or(c.shapes.size()); ++i) operands.push_back(ValueId(i));
  auto r = infer_shape(c.kind, operands, shapes);
  if (c.result) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dims, *c.result);
  } else {
    // The streamed text runs only when r unexpectedly holds a shape, and prints that shape.
    ASSERT_FALSE(r) << vyr_support::debug(*r);
    // Compares the whole GraphError, so both the InvalidShape kind and the exact message text must
    // match.
    EXPECT_EQ(r.error(), GraphError::invalid_shape(c.result.error()));
  }
}

std::unexpected<std::string> fails(std::string message) { return std::unexpected(std::move(message)); }
// Message for two aligned dimensions that differ with neither equal to 1; `l` is the one from the
// first operand, as in broadcast(3, 4) for {2, 3} + {4}.
std::unexpected<std::string> broadcast(uint32_t l, uint32_t r) {
  return fails(fmt::format("dimensions {} and {} cannot be broadcast", l, r));
}

const Kind gemm = Kind::Gemm{};
const Kind gemm_tl = Kind::Gemm{.transpose_left = true, .transpose_right = false};
const Kind gemm_tr = Kind::Gemm{.transpose_left = false, .transpose_right = true};

// Gemm multiplies the last two axes and broadcasts the rest: {3, 1, 4, 8} x {5, 8, 16} pairs batch
// {3, 1} with {5} to give {3, 5}, then 4x8 times 8x16 gives {3, 5, 4, 16}. The rank check comes
// before the inner check, and a rank-1 operand fails even when the inner sizes also differ.
TEST(InferShape, Gemm) {
  const Case cases[] = {
      {"batched left", gemm, {{2, 4, 8}, {8, 16}}, Dims{2, 4, 16}},
      {"plain", gemm, {{4, 8}, {8, 16}}, Dims{4, 16}},
      {"inner mismatch", gemm, {{4, 8}, {9, 16}}, fails("GEMM inner dimensions do not match")},
      {"transposed left", gemm_tl, {{8, 4}, {8, 16}}, Dims{4, 16}},
      {"transposed right", gemm_tr, {{4, 8}, {16, 8}}, Dims{4, 16}},
      {"both transposed", Kind::Gemm{true, true}, {{8, 4}, {16, 8}}, Dims{4, 16}},
      {"transposed left reads the swapped axes", gemm_tl, {{4, 8}, {8, 16}}, fails("GEMM inner dimensions do not match")},
      {"batch mismatch", gemm, {{3, 4, 8}, {2, 8, 16}}, broadcast(3, 2)},
      {"batch broadcast", gemm, {{3, 1, 4, 8}, {5, 8, 16}}, Dims{3, 5, 4, 16}},
      {"rank 1 before inner", gemm, {{8}, {9, 16}}, fails("GEMM inputs must have rank at least two")},
      {"rank 1 right", gemm, {{4, 8}, {8}}, fails("GEMM inputs must have rank at least two")},
      {"single operand", gemm, {{4, 8}}, fails("wrong input arity")},
      {"operand without a shape", gemm, {{4, 8}}, fails("wrong input arity"), 2},
  };
  for (const Case& c : cases) check(c);
}

// Gelu keeps its first operand's shape and ignores any others. Add aligns shapes from the right:
// {4, 1, 8} and {3, 1} pair as 8/1, 1/3 and 4/absent, giving {4, 3, 8}. Repeat fails whatever its
// operands.
TEST(InferShape, GeluAddViewSliceRepeat) {
  // Splits axis 2 by the factor and merges the factor into axis 0: {2, 8, 12} becomes {2*4, 8,
  // 12/4} = {8, 8, 3}.
  const AxisFactorView heads4{.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = false};
  // 12 does not divide by 5, and the case expects the view error.
  const AxisFactorView heads5{.split_axis = 2, .merge_axis = 0, .factor = 5, .reversed = false};
  // Slice cases read as {axis, start, length}: {1, 2, 8} keeps entries 2 to 9 of axis 1's 10; {1,
  // 3, 8} would end at 11. Start 4294967295 plus length 2 wraps to 1 in 32 bits, which lies inside
  // 10 and must still fail.
  const Case cases[] = {
      {"gelu", Kind::Gelu{}, {{3, 7}}, Dims{3, 7}},
      {"gelu ignores extra operands", Kind::Gelu{}, {{3, 7}, {1}}, Dims{3, 7}},
      {"gelu without operand", Kind::Gelu{}, {}, fails("wrong input arity")},
      {"add", Kind::Add{}, {{4, 1, 8}, {3, 1}}, Dims{4, 3, 8}},
      {"add mismatch", Kind::Add{}, {{2, 3}, {4}}, broadcast(3, 4)},
      {"add outermost mismatch", Kind::Add{}, {{5, 2, 3}, {4, 1, 3}}, broadcast(5, 4)},
      {"add one operand", Kind::Add{}, {{2, 3}}, fails("wrong input arity")},
      {"view", Kind::View{heads4}, {{2, 8, 12}}, Dims{8, 8, 3}},
      {"view factor 5", Kind::View{heads5}, {{2, 8, 12}}, fails("view axes, factor, or output dimensions are invalid")},
      {"slice", Kind::Slice{1, 2, 8}, {{4, 10}}, Dims{4, 8}},
      {"slice to the end", Kind::Slice{0, 0, 4}, {{4, 10}}, Dims{4, 10}},
      {"slice past the end", Kind::Slice{1, 3, 8}, {{4, 10}}, fails("slice lies outside its input")},
      {"slice of length 0", Kind::Slice{1, 2, 0}, {{4, 10}}, fails("slice lies outside its input")},
      {"slice axis out of range", Kind::Slice{2, 0, 1}, {{4, 10}}, fails("slice lies outside its input")},
      {"slice end overflows", Kind::Slice{1, 4294967295u, 2}, {{4, 10}}, fails("slice lies outside its input")},
      {"repeat", Kind::Repeat{}, {{4}}, fails("repeat result shapes are defined by carried values")},
      {"repeat without operands", Kind::Repeat{}, {}, fails("repeat result shapes are defined by carried values")},
  };
  for (const Case& c : cases) check(c);
}

// Scale and bias pass when their last dimension equals the input's last and every other dimension
// is 1. A rank-0 input fails on its missing axis before the operands' shapes are judged.
TEST(InferShape, LayerNorm) {
  const Kind ln = Kind::LayerNorm{};
  const std::string vectors = "layernorm scale/bias must be last-axis vectors";
  const Case cases[] = {
      {"vector and row", ln, {{2, 5, 64}, {64}, {1, 64}}, Dims{2, 5, 64}},
      {"leading ones", ln, {{2, 5, 64}, {1, 1, 64}, {64}}, Dims{2, 5, 64}},
      {"rank 1 input", ln, {{64}, {64}, {64}}, Dims{64}},
      {"short scale", ln, {{2, 5, 64}, {32}, {64}}, fails(vectors)},
      {"matrix scale", ln, {{2, 5, 64}, {2, 32}, {64}}, fails(vectors)},
      {"transposed scale", ln, {{2, 5, 64}, {64, 2}, {64}}, fails(vectors)},
      {"scalar scale", ln, {{2, 5, 64}, {}, {64}}, fails(vectors)},
      {"scale with more elements", ln, {{2, 5, 64}, {2, 64}, {64}}, fails(vectors)},
      {"bad bias", ln, {{2, 5, 64}, {64}, {2, 64}}, fails(vectors)},
      {"rank 0 input", ln, {{}, {1}, {1}}, fails("layernorm needs an axis")},
      // The scale is checked before the bias is fetched.
      {"bad scale, no bias", ln, {{2, 5, 64}, {32}}, fails(vectors)},
      {"good scale, no bias", ln, {{2, 5, 64}, {64}}, fails("wrong input arity")},
      {"no scale", ln, {{2, 5, 64}}, fails("wrong input arity")},
      // 3 x 2863311531 x 2^31 = 2^64 + 2^31: a wrapping product would equal
      // the width.
      {"scale whose product wraps to the width", ln, {{2, 2147483648u}, {3, 2863311531u, 2147483648u}, {2147483648u}},
       fails(vectors)},
  };
  for (const Case& c : cases) check(c);
}

// Query [batch..., Sq, D], key [batch..., Sk, D] and value [batch..., Sk, Dv] give [batch..., Sq,
// Dv]. Key and value batches broadcast first, then with the query's: {4} and {1} give {4}, and {2,
// 1} with {4} gives {2, 4}. The rank check comes first; "rank 1 query" also has mismatched
// dimensions.
TEST(InferShape, FlashAttention) {
  const Kind fa = Kind::FlashAttention{};
  const std::string mismatch = "FlashAttention head or sequence dimensions do not match";
  const Case cases[] = {
      {"equal batches", fa, {{8, 128, 64}, {8, 256, 64}, {8, 256, 32}}, Dims{8, 128, 32}},
      {"broadcast batches", fa, {{2, 1, 128, 64}, {4, 256, 64}, {1, 256, 64}}, Dims{2, 4, 128, 64}},
      {"rank 2", fa, {{128, 64}, {256, 64}, {256, 16}}, Dims{128, 16}},
      {"sequence mismatch", fa, {{8, 128, 64}, {8, 256, 64}, {8, 255, 64}}, fails(mismatch)},
      {"head mismatch", fa, {{8, 128, 64}, {8, 256, 32}, {8, 256, 64}}, fails(mismatch)},
      {"rank 1 value", fa, {{8, 128, 64}, {8, 256, 64}, {64}}, fails("FlashAttention inputs must have rank at least two")},
      {"rank 1 query", fa, {{64}, {8, 256, 32}, {8, 255, 64}}, fails("FlashAttention inputs must have rank at least two")},
      {"key and value batches", fa, {{2, 128, 64}, {3, 256, 64}, {4, 256, 64}}, broadcast(3, 4)},
      {"query and key-value batches", fa, {{2, 128, 64}, {3, 256, 64}, {3, 256, 64}}, broadcast(2, 3)},
      {"two operands", fa, {{8, 128, 64}, {8, 256, 64}}, fails("wrong input arity")},
  };
  for (const Case& c : cases) check(c);
}

// The scale is given as raw float bits, so zeros, subnormals, infinities and NaNs can be set
// exactly. Only finite values above zero pass, the smallest subnormal included.
TEST(InferShape, AttentionScale) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct ScaleCase {
    uint32_t bits;
    bool passes;
  };
  const ScaleCase cases[] = {
      {std::bit_cast<uint32_t>(1.0f), true},
      {0x00000001u, true},  // smallest positive subnormal
      {std::bit_cast<uint32_t>(std::numeric_limits<float>::max()), true},
      {0x00000000u, false},
      {0x80000000u, false},  // negative zero
      {std::bit_cast<uint32_t>(-1.0f), false},
      {0x80000001u, false},  // negative subnormal
      {std::bit_cast<uint32_t>(inf), false},
      {std::bit_cast<uint32_t>(-inf), false},
      {std::bit_cast<uint32_t>(nan), false},
      {0x7F800001u, false},  // signalling NaN
      {0xFFFFFFFFu, false},  // negative NaN
  };
  for (const ScaleCase& s : cases) {
    // Each scale is tried on shapes that pass without it, so the scale alone decides the outcome.
    const Kind fa = Kind::FlashAttention{AttentionOptions{false, AttentionScale::value_bits(s.bits)}};
    check({"scale", fa, {{8, 128, 64}, {8, 256, 64}, {8, 256, 32}},
           s.passes ? std::expected<Dims, std::string>(Dims{8, 128, 32})
                    : fails("attention scale must be finite and positive")});
  }
  // The scale is checked after the head and sequence dimensions.
  check({"scale after dimensions", Kind::FlashAttention{AttentionOptions{false, AttentionScale::value_bits(0)}},
         {{8, 128, 64}, {8, 256, 64}, {8, 255, 64}}, fails("FlashAttention head or sequence dimensions do not match")});
  // Causal plays no part in the shape.
  check({"causal", Kind::FlashAttention{AttentionOptions{true, {}}}, {{8, 128, 64}, {8, 256, 64}, {8, 256, 32}},
         Dims{8, 128, 32}});
}

}  // namespace
