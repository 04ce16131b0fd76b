/*
 * Pins the observable behaviour of the kernel binding vocabulary: the message and debug text of
 * every `KernelError` variant, the debug forms and ordering of `KernelCall`, `PaddingRequirement`
 * and `MemoryOperand`, and the operand checks of `fp8_arguments` and `f16_row_width`. The helpers
 * `format` and `dense` build a format and unpadded extents, so each case can change one property
 * of an otherwise valid operand. Operand cases compare whole `KernelResult` values, so they fix
 * which error variant wins as well as whether a call fails.
 */
#include "vyr_codegen/kernel/binding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::kernel::binding;
using vyr_codegen::low::storage::AddressError;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::Layout;
using Kind = MidOperationKind;
using Extents = std::vector<ShardExtent>;

// Only the element order is varied; the other two layout parts stay empty, and the default of
// row-major is the order the FP8 and FP16 element-wise kernels accept.
TensorFormat format(Precision p, ElementOrder order = ElementOrder::row_major()) {
  return {p, Layout{std::move(order), {}, {}}};
}

// Extents [0, w) on every axis, without padding.
Extents dense(std::vector<uint32_t> widths) {
  Extents e;
  // Axis i gets index i, start 0 and logical_end = physical_end = width, so logical and physical
  // widths agree; dense({3, 20}) gives axis 0 as [0, 3) and axis 1 as [0, 20).
  for (size_t i = 0; i < widths.size(); ++i) e.push_back({static_cast<uint16_t>(i), 0, widths[i], widths[i]});
  return e;
}

// Each case fixes the message, the debug form and a null cause, including the Storage and Address
// variants, which print their inner error's message instead of exposing it as a cause.
TEST(KernelError, MessagesAndDebugForms) {
  const struct {
    KernelError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {KernelError::requirement_mismatch(), "kernel requirements do not match the tile-kernel family",
       "RequirementMismatch"},
      {KernelError::fp8_scale(-34), "FP8 hardware scale -34 is outside -32..=31", "Fp8Scale(-34)"},
      // The actual count comes first in the text.
      {KernelError::pointer_arity(2, 3), "kernel run has 3 pointer operands, ABI requires 2",
       "PointerArity { expected: 2, actual: 3 }"},
      {KernelError::unavailable(Kind{Kind::Gelu{}}), "kernel Gelu has no device implementation", "Unavailable(Gelu)"},
      {KernelError::missing_rearrangement(Precision::f16(), ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Left)),
       "missing rearrangement kernel for F16: RowMajor -> Amp(Left)",
       "MissingRearrangement { precision: F16, from: RowMajor, to: Amp(Left) }"},
      {KernelError::missing_gemm_rows(), "GEMM output view does not have a matrix row axis", "MissingGemmRows"},
      {KernelError::element_count_overflow(), "kernel element count overflowed", "ElementCountOverflow"},
      // The symbol, then the divisor, then the count.
      {KernelError::unsupported_element_count("fill_zero_u64", 12, 8),
       "kernel fill_zero_u64 requires an element count divisible by 8, got 12",
       "UnsupportedElementCount { symbol: \"fill_zero_u64\", count: 12, divisor: 8 }"},
      {KernelError::storage(vyr_codegen::storage::StorageError::wrong_shard()),
       "view does not refer to the supplied shard", "Storage(WrongShard)"},
      {KernelError::address(AddressError::unplaced_shard(9)), "shard 9 has no assigned address",
       "Address(UnplacedShard(9))"},
      {KernelError::address(AddressError::overflow()), "storage address arithmetic overflowed", "Address(Overflow)"},
      {KernelError::fragmented_view(4, 2), "kernel operand view of shard 4 has 2 physical byte spans",
       "FragmentedView { shard: 4, spans: 2 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // The streamed message names the failing case, since the loop runs every variant through the
    // same assertions.
    EXPECT_EQ(c.error.cause(), nullptr) << c.message;
  }
  // Equality compares the whole variant value, so the same fields in swapped positions, as in
  // pointer_arity(2, 3) and (3, 2), are different errors.
  EXPECT_EQ(KernelError::pointer_arity(2, 3), KernelError::pointer_arity(2, 3));
  EXPECT_NE(KernelError::pointer_arity(2, 3), KernelError::pointer_arity(3, 2));
  EXPECT_NE(KernelError::unavailable(Kind{Kind::Gelu{}}), KernelError::unavailable(Kind{Kind::Add{}}));
}

TEST(KernelCall, MakeReadsNoPadding) {
  // Whatever scalars are passed, `make` leaves the padding as None, and the debug form lists the
  // scalars in the order given.
  const KernelCall call = KernelCall::make("reduce_sum_f16", {3, 4096}, 9078);
  EXPECT_TRUE(call.padding.is_none());
  EXPECT_EQ(vyr_support::debug(call),
            "KernelCall { symbol: \"reduce_sum_f16\", scalars: [3, 4096], padding: None, cycles: 9078 }");
}

TEST(PaddingRequirement, DebugForms) {
  EXPECT_EQ(vyr_support::debug(PaddingRequirement::none()), "None");
  // ShardExtent is brace-initialised as axis, start, logical_end, physical_end, which the debug
  // text below spells out.
  const Extents region{{0, 12, 16, 16}};
  EXPECT_EQ(vyr_support::debug(PaddingRequirement::regions({region})),
            "Regions([[ShardExtent { axis: 0, start: 12, logical_end: 16, physical_end: 16 }]])");
  EXPECT_EQ(vyr_support::debug(PaddingRequirement::operands(region, {})),
            "Operands { left: [ShardExtent { axis: 0, start: 12, logical_end: 16, physical_end: 16 }], right: [] }");
  // Operands is positional, so a region on the left operand and the same region on the right are
  // unequal.
  EXPECT_NE(PaddingRequirement::operands(region, {}), PaddingRequirement::operands({}, region));
}

TEST(MemoryOperand, DebugFormsAndOrder) {
  EXPECT_EQ(vyr_support::debug(MemoryOperand::output(0)), "Output(0)");
  EXPECT_EQ(vyr_support::debug(MemoryOperand::input(3)), "Input(3)");
  // The defaulted ordering compares kind before index, and Output is 0 while Input is 1, so every
  // output operand sorts before every input whatever the indices.
  EXPECT_LT(MemoryOperand::output(7), MemoryOperand::input(0));
}

// An output that is not FP8, or an FP8 output of a kind with no FP8 kernel, is success with an
// empty optional rather than an error.
TEST(Fp8Arguments, AbsentWithoutAnFp8Output) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents x = dense({3, 20});
  const TensorStorage inputs[] = {{f16, x}};
  auto r = fp8_arguments(Kind{Kind::Gelu{}}, inputs, {f16, x});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // An FP8 output of a kind without an FP8 kernel.
  const TensorFormat f8 = format(Precision::f8f143(0));
  r = fp8_arguments(Kind{Kind::Add{}}, inputs, {f8, x});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// The accepted hardware scale is -32..31; -33 and 32 fail and carry the offending scale. The
// accepted -32 appears as the scalar 4294967264, that is 2^32 - 32 in two's complement, after rows
// 3 and row width 20 of dense({3, 20}) and before AMP flag 0.
TEST(Fp8Arguments, ScaleRange) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents x = dense({3, 20});
  const TensorStorage inputs[] = {{f16, x}};
  const TensorFormat below = format(Precision::f8f143(-33));
  EXPECT_EQ(fp8_arguments(Kind{Kind::Gelu{}}, inputs, {below, x}), std::unexpected(KernelError::fp8_scale(-33)));
  const TensorFormat above = format(Precision::f8f143(32));
  EXPECT_EQ(fp8_arguments(Kind{Kind::LayerNorm{}}, inputs, {above, x}), std::unexpected(KernelError::fp8_scale(32)));
  const TensorFormat lowest = format(Precision::f8f143(-32));
  auto r = fp8_arguments(Kind{Kind::BiasGelu{}}, inputs, {lowest, x});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (std::array<uint32_t, 4>{3, 20, 4294967264u, 0}));
}

// With an AMP-left output the reported row width stays the input's logical 20 while the output row
// is 32 wide, and the AMP flag becomes 1; an AMP-left output whose row equals the input's 20 is a
// mismatch.
TEST(Fp8Arguments, AmpLeftOutputRoundsTheRowTo32) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents x = dense({3, 20});
  const TensorStorage inputs[] = {{f16, x}};
  const TensorFormat amp = format(Precision::f8f143(2), ElementOrder::amp(AmpOrder::Left));
  const Extents wide = dense({3, 32});
  auto r = fp8_arguments(Kind{Kind::Gelu{}}, inputs, {amp, wide});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, (std::array<uint32_t, 4>{3, 20, 2, 1}));
  EXPECT_EQ(fp8_arguments(Kind{Kind::Gelu{}}, inputs, {amp, x}), std::unexpected(KernelError::requirement_mismatch()));
}

// Every case breaks exactly one rule of an otherwise valid Gelu run, and each must fail with
// RequirementMismatch, not with any other variant.
TEST(Fp8Arguments, OperandChecks) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  const TensorFormat f16_amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const TensorFormat f8 = format(Precision::f8f143(0));
  const TensorFormat f8_block = format(Precision::f8f143(0), ElementOrder::block_major(BlockMajorOrder{}));
  const Extents x = dense({3, 20});
  // Axis 1 has logical width 18 and physical width 20, so the row carries two padding elements.
  const Extents padded_row{{0, 0, 3, 3}, {1, 0, 18, 20}};
  const Extents narrow = dense({3, 18});
  // Both axes have the same widths as x (3 and 20), but axis 0 starts at 1, so the mismatch case
  // shows that matching widths alone do not pass the check.
  const Extents other_rows{{0, 1, 4, 4}, {1, 0, 20, 20}};
  const Extents flat = dense({60});
  const Extents no_axes;
  // A zero-width row is rejected even though input and output agree.
  const Extents empty_row = dense({3, 0});
  const Kind gelu{Kind::Gelu{}};
  const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
  struct Case {
    const char* name;
    std::vector<TensorStorage> inputs;
    TensorStorage output;
  };
  const Case cases[] = {
      {"no inputs", {}, {f8, x}},
      {"input without axes", {{f16, no_axes}}, {f8, x}},
      {"output without axes", {{f16, x}}, {f8, no_axes}},
      {"empty row", {{f16, empty_row}}, {f8, empty_row}},
      {"row width not a multiple of 4", {{f16, narrow}}, {f8, narrow}},
      {"padded row", {{f16, padded_row}}, {f8, padded_row}},
      {"block-major output", {{f16, x}}, {f8_block, x}},
      {"different axis counts", {{f16, x}}, {f8, flat}},
      {"different output row width", {{f16, x}}, {f8, narrow}},
      {"different leading axes", {{f16, x}}, {f8, other_rows}},
      {"FP32 input", {{f32, x}}, {f8, x}},
      {"second input not row-major", {{f16, x}, {f16_amp, x}}, {f8, x}},
  };
  // The case name is streamed so a failure shows which rule did not produce a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(fp8_arguments(gelu, c.inputs, c.output), mismatch) << c.name;
  }
}

// 65536 × 65536 = 2^32 elements, one more than a uint32_t holds; the scale -40 is also out of
// range, so the expected ElementCountOverflow fixes that the count is checked before the scale.
TEST(Fp8Arguments, ElementCountOverflowComesBeforeTheScale) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f8 = format(Precision::f8f143(-40));
  const Extents huge = dense({65536, 65536});
  const TensorStorage inputs[] = {{f16, huge}};
  EXPECT_EQ(fp8_arguments(Kind{Kind::Gelu{}}, inputs, {f8, huge}),
            std::unexpected(KernelError::element_count_overflow()));
}

// The last axis spans start 16, logical_end 26, physical_end 32, so its logical width 10 is
// returned, not the physical width 16.
TEST(F16RowWidth, LogicalWidthOfTheLastAxis) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents out{{0, 0, 4, 4}, {1, 16, 26, 32}};
  const TensorStorage inputs[] = {{f16, out}};
  EXPECT_EQ(f16_row_width(Kind{Kind::Add{}}, inputs, {f16, out}), 10u);
}

TEST(F16RowWidth, Failures) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  const TensorFormat f16_amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  // Logical width 7 inside a physical width of 8.
  const Extents odd{{0, 0, 7, 8}};
  const Extents even = dense({8});
  const Extents none;
  const Kind add{Kind::Add{}};
  const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
  const TensorStorage f16_inputs[] = {{f16, even}};
  const TensorStorage f32_inputs[] = {{f32, even}};
  // An output row of odd logical width 7 is rejected, even though its physical width 8 is even.
  EXPECT_EQ(f16_row_width(add, f16_inputs, {f16, odd}), mismatch);
  // An output with no axes has no row to measure.
  EXPECT_EQ(f16_row_width(add, f16_inputs, {f16, none}), mismatch);
  EXPECT_EQ(f16_row_width(add, f16_inputs, {f16_amp, even}), mismatch);
  // An FP32 input with an FP16 output is an operand mismatch, while an FP32 output below is a
  // different error.
  EXPECT_EQ(f16_row_width(add, f32_inputs, {f16, even}), mismatch);
  // An FP32 output reports Unavailable carrying the kind, which separates "no FP16 kernel for this
  // output" from malformed operands.
  const auto unavailable = f16_row_width(add, f16_inputs, {f32, even});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), KernelError::unavailable(add));
  EXPECT_EQ(unavailable.error().message(), "kernel Add has no device implementation");
}

}  // namespace
