/*
 * Tests `pointwise::call` and its cycle models with GoogleTest. `bind_call` turns operand
 * descriptions into storages through the family testing helpers and binds them, optionally into a
 * `KernelObjects` whose registered units the tests compare. Expected cycle counts are worked by
 * hand from the model formulas, except in the FP8 binding test, which reuses `fp8_gelu_cycles` and
 * so checks only symbols and scalars there. The rejection tables also check that a failed bind
 * registers nothing.
 */
#include "vyr_codegen/kernel/pointwise.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/kernel/family_testing.hpp"

namespace {

using namespace vyr_codegen::kernel::family_testing;
using namespace vyr_codegen::kernel::pointwise;
using Kind = MidOperationKind;

// Large inputs use this to show that the models cap at the maximum instead of wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

const Kind kGelu{Kind::Gelu{}};
const Kind kBiasGelu{Kind::BiasGelu{}};
const Kind kAdd{Kind::Add{}};
const TensorFormat kF16 = format(Precision::f16());
const TensorFormat kF32 = format(Precision::f32());

// `objects` defaults to null, so nothing is registered unless a test passes its own collection.
KernelResult<KernelCall> bind_call(const Kind& kind, const std::vector<Operand>& inputs,
                                   const std::vector<Operand>& outputs, KernelObjects* objects = nullptr) {
  const auto in = storages(inputs);
  const auto out = storages(outputs);
  return call(kind, in, out, objects);
}

TEST(Gelu, F16WholeShard) {
  KernelObjects objects;
  // One worker of 3 pairs: 3 x 120 + 342.
  EXPECT_EQ(bind_call(kGelu, {{kF16, dense({6})}}, {{kF16, dense({6})}}, &objects),
            KernelCall::make("gelu_tanh_approx_f16", {6}, 702));
  // 462 x 8 + 330; the element count includes padding.
  EXPECT_EQ(bind_call(kGelu, {{kF16, padded({{8, 8}, {90, 96}})}}, {{kF16, padded({{8, 8}, {90, 96}})}}),
            KernelCall::make("gelu_tanh_approx_f16", {768}, 4026));
  // Only the first bind registered a unit, because the padded one passed no objects.
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{{"gelu_f16.S", "gelu_tanh_approx_f16", {}}}));

  // Seven elements is an odd count, so the FP16 kernel's even-count rule rejects it with a message
  // naming the kernel and the divisor.
  const auto odd = bind_call(kGelu, {{kF16, dense({7})}}, {{kF16, dense({7})}}, &objects);
  EXPECT_EQ(odd, std::unexpected(KernelError::unsupported_element_count("gelu_tanh_approx_f16", 7, 2)));
  EXPECT_EQ(odd.error().message(), "kernel gelu_tanh_approx_f16 requires an element count divisible by 2, got 7");
}

TEST(Gelu, F16LayoutChangeIsUnavailable) {
  // A layout change has no GeLU kernel: unavailable, not a mismatch.
  const TensorFormat amp_left = format(Precision::f16(), amp(AmpOrder::Left));
  // The first case changes the layout and the next two have an FP32 side; all three are
  // unavailable, not mismatches.
  EXPECT_EQ(bind_call(kGelu, {{kF16, dense({8, 64})}}, {{amp_left, dense({8, 64})}}), unavailable(kGelu));
  EXPECT_EQ(bind_call(kGelu, {{kF32, dense({8, 64})}}, {{kF16, dense({8, 64})}}), unavailable(kGelu));
  EXPECT_EQ(bind_call(kGelu, {{kF32, dense({8, 64})}}, {{kF32, dense({8, 64})}}), unavailable(kGelu));
}

TEST(BiasGelu, F16Rows) {
  KernelObjects objects;
  // 8 x (90 x 32 + 228) + 222.
  EXPECT_EQ(bind_call(kBiasGelu, {{kF16, dense({8, 768})}, {kF16, dense({768})}}, {{kF16, dense({8, 768})}},
                      &objects),
            KernelCall::make("bias_gelu_f16", {8, 768}, 25086));
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{{"gelu_f16.S", "bias_gelu_f16", {"-DGELU_WITH_BIAS"}}}));
}

// Shape errors fail the extent check or the bias-length check as mismatches, while the FP32 output
// is reported unavailable.
TEST(BiasGelu, F16Rejections) {
  const struct {
    const char* name;
    std::vector<Operand> inputs;
    std::vector<Operand> outputs;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"bias of another length", {{kF16, dense({8, 768})}, {kF16, dense({384})}}, {{kF16, dense({8, 768})}},
       mismatch()},
      {"input of another shape", {{kF16, dense({4, 768})}, {kF16, dense({768})}}, {{kF16, dense({8, 768})}},
       mismatch()},
      {"FP32 bias", {{kF16, dense({8, 768})}, {kF32, dense({768})}}, {{kF16, dense({8, 768})}}, mismatch()},
      {"FP32 output", {{kF16, dense({8, 768})}, {kF16, dense({768})}}, {{kF32, dense({8, 768})}},
       unavailable(kBiasGelu)},
      {"odd row", {{kF16, dense({8, 767})}, {kF16, dense({767})}}, {{kF16, dense({8, 767})}}, mismatch()},
  };
  // Each case must fail as listed and leave its fresh `objects` empty, because every path checks
  // before registering.
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(kBiasGelu, c.inputs, c.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

TEST(Gelu, Fp8Output) {
  const TensorFormat f8 = format(Precision::f8f143(-1));
  const TensorFormat f8_amp = format(Precision::f8f143(-1), amp(AmpOrder::Left));
  KernelObjects objects;
  // FP8 GeLU: the four FP8 scalars, then the input and output row widths.
  const auto gelu = bind_call(kGelu, {{kF16, dense({8, 768})}}, {{f8, dense({8, 768})}}, &objects);
  // The expected cycles come from the model itself, so this line checks the symbol and the
  // scalars, not the count.
  EXPECT_EQ(gelu, KernelCall::make("gelu_f8", {8, 768, 4294967295u, 0, 768, 768},
                                   fp8_gelu_cycles(8, 768, 768, false, false)));
  // FP8 bias GeLU: the four FP8 scalars and the output row width.
  const auto bias = bind_call(kBiasGelu, {{kF16, dense({4, 20})}, {kF16, dense({20})}}, {{f8_amp, dense({4, 32})}},
                              &objects);
  // With a bias, the input width is not passed: after the four FP8 scalars comes only the output's
  // physical width 32, though the input row holds 20.
  EXPECT_EQ(bias, KernelCall::make("bias_gelu_f8", {4, 20, 4294967295u, 1, 32}, fp8_gelu_cycles(4, 20, 32, true, true)));
  // The same assembly source is registered twice, under two symbols, with the bias define only on
  // the second.
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{{"gelu_f8.S", "gelu_f8", {}},
                                                           {"gelu_f8.S", "bias_gelu_f8", {"-DGELU_WITH_BIAS"}}}));
  // The bias must cover the logical row.
  EXPECT_EQ(bind_call(kBiasGelu, {{kF16, dense({4, 20})}, {kF16, dense({16})}}, {{f8_amp, dense({4, 32})}}),
            mismatch());
  // The FP8 checks pass their errors through.
  EXPECT_EQ(bind_call(kGelu, {{kF16, dense({8, 768})}}, {{format(Precision::f8f143(-33)), dense({8, 768})}}),
            std::unexpected(KernelError::fp8_scale(-33)));
  // A row width of 30 is refused by the FP8 argument checks as a mismatch.
  EXPECT_EQ(bind_call(kGelu, {{kF16, dense({8, 30})}}, {{f8, dense({8, 30})}}), mismatch());
}

TEST(AddKernel, FullAndBroadcast) {
  KernelObjects objects;
  // 504 + 18 x 256.
  EXPECT_EQ(bind_call(kAdd, {{kF16, dense({8, 768})}, {kF16, dense({8, 768})}}, {{kF16, dense({8, 768})}}, &objects),
            KernelCall::make("add_f16", {6144, 6144, 6144}, 5112));
  // A [768] vector tiles the output 8 times: 504 + 234 x 7 + 18 x 8 x 32.
  EXPECT_EQ(bind_call(kAdd, {{kF16, dense({8, 768})}, {kF16, dense({768})}}, {{kF16, dense({8, 768})}}),
            KernelCall::make("add_f16", {6144, 6144, 768}, 6750));
  // One vertex registration yields two units: the compiled source, and a worker-call wrapper whose
  // flags carry the registers in the order given. The second bind passed no objects, so it added
  // nothing.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"elementwise_f16.cpp", "add_f16_codelet", {"-O2", "-DVERTEX_AddF16"}},
                {"worker_call.S", "add_f16_wrapper", worker_flags("add_f16", "AddF16", "$m3,$m4,$m2,$m5,$m6,$m7", 32)},
            }));
}

// Each case goes through `broadcasts_to`. [1, 1, 768] has three axes against two; [8, 1] fails
// because its 1 is not leading; [0, 768] fails on the zero width; [1, 1] passes with every axis
// skipped.
TEST(AddKernel, BroadcastRules) {
  const struct {
    const char* name;
    std::vector<uint32_t> input;
    bool fits;
  } cases[] = {
      {"same shape", {8, 768}, true},
      {"leading 1", {1, 768}, true},
      {"fewer axes", {768}, true},
      {"leading 1s beyond the output", {1, 1, 768}, false},
      {"more axes", {2, 8, 768}, false},
      {"trailing 1", {8, 1}, false},
      {"zero width", {0, 768}, false},
      {"other width", {8, 384}, false},
      {"only 1s", {1, 1}, true},
  };
  for (const auto& c : cases) {
    // The candidate shape is the second input here, against an [8, 768] output, and any failure
    // must be a mismatch.
    const auto result = bind_call(kAdd, {{kF16, dense({8, 768})}, {kF16, dense(c.input)}}, {{kF16, dense({8, 768})}});
    EXPECT_EQ(result.has_value(), c.fits) << c.name;
    if (!c.fits) {
      EXPECT_EQ(result, mismatch()) << c.name;
    }
    // Either input may be the broadcast one.
    const auto swapped = bind_call(kAdd, {{kF16, dense(c.input)}, {kF16, dense({8, 768})}}, {{kF16, dense({8, 768})}});
    // The swapped bind must give the same outcome, because both inputs go through the same check.
    EXPECT_EQ(swapped.has_value(), c.fits) << c.name;
  }
  // A three-axis output accepts a broadcast along its leading axes only.
  EXPECT_TRUE(bind_call(kAdd, {{kF16, dense({2, 8, 768})}, {kF16, dense({1, 8, 768})}}, {{kF16, dense({2, 8, 768})}}));
  EXPECT_EQ(bind_call(kAdd, {{kF16, dense({2, 8, 768})}, {kF16, dense({2, 1, 768})}}, {{kF16, dense({2, 8, 768})}}),
            mismatch());
  // Only the output precision is checked.
  EXPECT_TRUE(bind_call(kAdd, {{kF32, dense({8, 768})}, {kF16, dense({768})}}, {{kF16, dense({8, 768})}}));
  EXPECT_EQ(bind_call(kAdd, {{kF16, dense({8, 768})}, {kF16, dense({768})}}, {{kF32, dense({8, 768})}}),
            unavailable(kAdd));
}

// The kind is checked first, then the input count, then the output count. So a wrong input count
// reports arity even when the outputs are fine, and no case registers anything.
TEST(Pointwise, OperandCounts) {
  const std::vector<Operand> one{{kF16, dense({8})}};
  const std::vector<Operand> two{{kF16, dense({8})}, {kF16, dense({8})}};
  const std::vector<Operand> none;
  const struct {
    const char* name;
    Kind kind;
    const std::vector<Operand>& inputs;
    const std::vector<Operand>& outputs;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"GeLU with two inputs", kGelu, two, one, arity(1, 2)},
      {"add with one input", kAdd, one, one, arity(2, 1)},
      {"bias GeLU with one input", kBiasGelu, one, one, arity(2, 1)},
      {"two outputs", kGelu, one, two, mismatch()},
      {"no outputs", kAdd, two, none, mismatch()},
      {"other kind", Kind{Kind::LayerNorm{}}, one, one, mismatch()},
  };
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(c.kind, c.inputs, c.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

// The 200-element GeLU is not a multiple of 16, so the worker model applies to its 100 pairs.
// Worker 0 has two 48-pair blocks and 4 more pairs: 2 x 480 + 4 x 120 + 342 = 1782. Worker 1's 92
// pairs fit two blocks exactly, at 1290. The saturated GeLU passes the largest multiple of 16,
// whose block product overflows and caps at kMax.
TEST(Pointwise, CycleModels) {
  const struct {
    const char* name;
    uint64_t cycles;
    uint64_t expected;
  } cases[] = {
      {"GeLU, nothing", gelu_row_cycles(0), 0},
      {"GeLU, 16-element rows", gelu_row_cycles(96), 462 + 330},
      // 50 pairs: worker 0 has one 48-pair block and 2 more pairs.
      {"GeLU, 100 elements", gelu_row_cycles(100), 480 + 2 * 120 + 342},
      // 19 pairs: a block covers worker 0's pairs exactly; so for worker 1.
      {"GeLU, 38 elements", gelu_row_cycles(38), 480 + 330},
      {"GeLU, 200 elements", gelu_row_cycles(200), 1782},
      {"GeLU, saturated", gelu_row_cycles(kMax - kMax % 16), kMax},
      {"bias GeLU, no rows", f16_bias_gelu_cycles(0, 768), 0},
      // Width 10: one worker of 5 pairs, 5 x 138 + 462, less 186.
      {"bias GeLU, odd width", f16_bias_gelu_cycles(2, 10), 2 * (5 * 138 + 462 - 186) + 222},
      {"bias GeLU, 102 columns", f16_bias_gelu_cycles(3, 102), 3894},
      {"add, full", f16_add_cycles(6144, 6144, 6144), 5112},
      {"add, one element", f16_add_cycles(1, 1, 1), 582},
      // Odd and tiled by a scalar: 780 + 192 + 60 x 6 x 2.
      {"add, odd tiled", f16_add_cycles(7, 7, 1), 1692},
      {"add, odd full", f16_add_cycles(7, 7, 7), 780 + 192},
      {"add, even full", f16_add_cycles(6, 6, 6), 522 + 36},
      {"add, even tiled", f16_add_cycles(12, 12, 6), 2 * (36 + 180) + 420},
      {"add, even untiled", f16_add_cycles(12, 10, 10), 522 + 36},
      {"add, nothing", f16_add_cycles(0, 0, 0), 504},
      {"FP8 GeLU, no rows", fp8_gelu_cycles(0, 768, 768, true, false), 300},
      {"FP8 bias GeLU, no rows", fp8_gelu_cycles(0, 768, 768, true, true), 330},
      {"FP8 GeLU", fp8_gelu_cycles(8, 768, 768, false, false), 33852},
      {"FP8 bias GeLU to AMP", fp8_gelu_cycles(8, 768, 768, true, true), 37338},
      // The output row is longer than the input row: extra groups.
      {"FP8 GeLU, padded output", fp8_gelu_cycles(4, 20, 32, true, false), 4812},
      {"FP8 GeLU, saturated", fp8_gelu_cycles(kMax, 768, 768, false, false), kMax},
  };
  // For FP8 GeLU at width 768, every worker's reduced width, from 768 down to 608, still counts 4
  // groups and no steps, so each costs 4 x 1002 = 4008. Eight rows give 8 x (4008 + 186) + 300 =
  // 33852. With a bias and AMP-left output: 8 x (4 x 1104 + 198 + 12) + 330 = 37338.
  for (const auto& c : cases) EXPECT_EQ(c.cycles, c.expected) << c.name;
}

}  // namespace
