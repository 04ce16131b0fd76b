/*
 * Tests for layer normalization binding and its cycle models. Builders produce valid operands for
 * each kind as dense FP16/FP32 tensors of rows x width, and each test changes one thing before
 * calling `call` through `bind_call`. The tests check the resulting symbols, arguments and cycle
 * counts against hand-worked sums. They also check the compilation units registered in
 * `KernelObjects`, the error reported for each rejected binding, and that a rejection registers
 * nothing. The cycle model cases cover zero rows, scalar and vector widths, and saturation.
 */
#include "vyr_codegen/kernel/normalization.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/kernel/family_testing.hpp"

namespace {

using namespace vyr_codegen::kernel::family_testing;
using namespace vyr_codegen::kernel::normalization;
using Kind = MidOperationKind;

// Row count used to drive the cycle models to saturation.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

const Kind kLayerNorm{Kind::LayerNorm{}};
const Kind kAddLayerNorm{Kind::AddLayerNorm{}};
const Kind kMoments{Kind::LayerNormMoments{}};
const Kind kAddMoments{Kind::AddLayerNormMoments{}};
// Builds an apply kind gathering statistics from `parts` parts.
Kind apply(uint16_t parts) { return Kind{Kind::LayerNormApply{parts}}; }

const TensorFormat kF16 = format(Precision::f16());
const TensorFormat kF32 = format(Precision::f32());

// Converts operands to storages and binds them. With no `objects` the binding registers no vertex.
KernelResult<KernelCall> bind_call(const Kind& kind, const std::vector<Operand>& inputs,
                                   const std::vector<Operand>& outputs, KernelObjects* objects = nullptr) {
  const auto in = storages(inputs);
  const auto out = storages(outputs);
  return call(kind, in, out, objects);
}

// Operands of each kind over rows x width elements; tests change one thing.
struct Operands {
  std::vector<Operand> inputs;
  std::vector<Operand> outputs;
};

// Inputs are the rows, then gamma and beta of one row width each; the output has the input's
// shape.
Operands layer_norm(uint32_t rows, uint32_t width) {
  return {{{kF16, dense({rows, width})}, {kF16, dense({width})}, {kF16, dense({width})}},
          {{kF16, dense({rows, width})}}};
}

// The residual goes in at input 1, where `whole_row` expects it.
Operands add_layer_norm(uint32_t rows, uint32_t width) {
  Operands o = layer_norm(rows, width);
  o.inputs.insert(o.inputs.begin() + 1, {kF16, dense({rows, width})});
  return o;
}

// Moments write two FP32 statistics per row.
Operands moments(uint32_t rows, uint32_t width) {
  return {{{kF16, dense({rows, width})}}, {{kF32, dense({rows, 2})}}};
}

// The second output is the residual sum, stored in the input's shape.
Operands add_moments(uint32_t rows, uint32_t width) {
  return {{{kF16, dense({rows, width})}, {kF16, dense({rows, width})}},
          {{kF32, dense({rows, 2})}, {kF16, dense({rows, width})}}};
}

// The statistics of `parts` parts precede the rows.
Operands apply_operands(uint32_t rows, uint32_t width, uint32_t parts) {
  // Statistics are shaped [parts, rows, 2], so their count is 2 x rows x parts, the gathered count
  // that the binding requires.
  return {{{kF16, dense({rows, width})},
           {kF16, dense({width})},
           {kF16, dense({width})},
           {kF32, dense({parts, rows, 2})}},
          {{kF16, dense({rows, width})}}};
}

// Both calls share one `KernelObjects`, so the expected units list both registrations in call
// order.
TEST(LayerNorm, WholeRows) {
  const Operands plain = layer_norm(8, 768);
  KernelObjects objects;
  // 8 x (72 x 32 + 66 + 1329 + 30 x 32 + 12 x 16 + 24) + 132.
  EXPECT_EQ(bind_call(kLayerNorm, plain.inputs, plain.outputs, &objects),
            KernelCall::make("layer_norm_f16", {8, 768}, 39132));
  const Operands add = add_layer_norm(8, 768);
  // 8 x (84 x 32 + 66 + 1386 + 42 x 32 + 30 x 16 + 24) + 132.
  EXPECT_EQ(bind_call(kAddLayerNorm, add.inputs, add.outputs, &objects),
            KernelCall::make("add_layer_norm_f16", {8, 768}, 48036));
  // Each registration is expected to yield a codelet unit and a wrapper unit, and the add flag
  // appears on both. No symbols are recorded.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"elementwise_f16.cpp", "layer_norm_f16_codelet", {"-O2", "-DVERTEX_LayerNormF16"}},
                {"layer_norm_f16.S", "layer_norm_f16_wrapper", {}},
                {"elementwise_f16.cpp",
                 "add_layer_norm_f16_codelet",
                 {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_WITH_ADD"}},
                {"layer_norm_f16.S", "add_layer_norm_f16_wrapper", {"-DNORM_WITH_ADD"}},
            }));
  EXPECT_TRUE(objects.symbols.empty());
}

TEST(LayerNorm, Fp8Output) {
  Operands rows = layer_norm(8, 768);
  rows.outputs[0].format = format(Precision::f8f143(-3));
  // The FP8 form uses 60 per 12 elements in place of the plain normalize term, and adds a
  // row-major store of 6 per 24 elements plus 270 per row.
  KernelObjects objects;
  // 8 x (60 x 64 + 1329 + 1176) + 132 + 8 x (6 x 32 + 270).
  EXPECT_EQ(bind_call(kLayerNorm, rows.inputs, rows.outputs, &objects),
            KernelCall::make("layer_norm_f8", {8, 768, 4294967293u, 0}, 54588));
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"elementwise_f16.cpp", "layer_norm_f8_codelet", {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_FP8"}},
                {"layer_norm_f16.S", "layer_norm_f8_wrapper", {"-DNORM_FP8"}},
            }));
  // An AMP left output of two or more rows pays the panel store per row.
  Operands panels = rows;
  // With AMP-left order and 8 rows, the store term becomes 8 x (162 x 32 + 270) = 43632 in place
  // of 3696, giving 94524.
  panels.outputs[0].format = format(Precision::f8f143(-3), amp(AmpOrder::Left));
  EXPECT_EQ(bind_call(kLayerNorm, panels.inputs, panels.outputs),
            KernelCall::make("layer_norm_f8", {8, 768, 4294967293u, 1}, 94524));
  // The FP8 checks pass their errors through.
  Operands scale = rows;
  // An out-of-range scale makes the FP8 check fail, and that error is returned unchanged.
  scale.outputs[0].format = format(Precision::f8f143(-33));
  EXPECT_EQ(bind_call(kLayerNorm, scale.inputs, scale.outputs),
            std::unexpected(KernelError::fp8_scale(-33)));
}

TEST(LayerNorm, Distributed) {
  KernelObjects objects;
  // Moments over 8 rows of 768 need an FP32 [8, 2] output.
  const Operands plain = moments(8, 768);
  // 8 x (30 x 32 + 12 x 16 + 24 + 1080) + 126.
  EXPECT_EQ(bind_call(kMoments, plain.inputs, plain.outputs, &objects),
            KernelCall::make("layer_norm_moments", {8, 768}, 18174));
  const Operands add = add_moments(8, 768);
  // The same plus 8 x (24 x 16 + 108).
  EXPECT_EQ(bind_call(kAddMoments, add.inputs, add.outputs, &objects),
            KernelCall::make("add_layer_norm_moments", {8, 768}, 22110));
  // Three parts need 48 FP32 statistics, and the part count appears as the third argument.
  const Operands gathered = apply_operands(8, 768, 3);
  // 8 x (54 x 3 + 402 + 72 x 32) + 774.
  EXPECT_EQ(bind_call(apply(3), gathered.inputs, gathered.outputs, &objects),
            KernelCall::make("layer_norm_apply", {8, 768, 3}, 23718));
  // The apply wrapper's expected flags list the registers in the same order as the binding's
  // register list.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"layer_norm_distributed.cpp", "layer_norm_moments_codelet", {"-O2", "-DVERTEX_LayerNormMoments"}},
                {"layer_norm_moments.S", "layer_norm_moments_wrapper", {}},
                {"layer_norm_distributed.cpp",
                 "add_layer_norm_moments_codelet",
                 {"-O2", "-DVERTEX_LayerNormMoments", "-DNORM_STORE_SUM"}},
                {"layer_norm_moments.S", "add_layer_norm_moments_wrapper", {"-DNORM_STORE_SUM"}},
                {"layer_norm_distributed.cpp", "layer_norm_apply_codelet", {"-O2", "-DVERTEX_LayerNormApply"}},
                {"worker_call.S", "layer_norm_apply_wrapper",
                 worker_flags("layer_norm_apply", "LayerNormApply", "$m3,$m4,$m5,$m6,$m2,$m7,$m8,$m9", 32)},
            }));
}

// With 6 logical rows padded to 8 at width 64, the binding counts 384 / 64 = 6 rows and needs 12
// statistics, which the dense [6, 2] output holds.
TEST(LayerNorm, DistributedRowsAreLogical) {
  // Padding of the leading axes is not part of the rows of the plain
  // moments kernel; the output holds the statistics of the logical rows.
  Operands o = moments(6, 64);
  o.inputs[0].extents = padded({{6, 8}, {64, 64}});
  o.outputs[0].extents = dense({6, 2});
  EXPECT_EQ(bind_call(kMoments, o.inputs, o.outputs), KernelCall::make("layer_norm_moments", {6, 64},
                                                                       f16_layernorm_moments_cycles(6, 64, false)));
  // The residual sum of the add form is stored in the input's shape: no
  // padding anywhere.
  Operands add = add_moments(6, 64);
  // Every add-form operand gets the same padding, so the shape checks pass. The sum's check then
  // finds 512 physical elements against 384 logical ones.
  for (Operand* x : {&add.inputs[0], &add.inputs[1], &add.outputs[1]}) x->extents = padded({{6, 8}, {64, 64}});
  add.outputs[0].extents = dense({6, 2});
  EXPECT_EQ(bind_call(kAddMoments, add.inputs, add.outputs), mismatch());
}

// Each case binds into a fresh `KernelObjects` and expects both the stated error and no registered
// units.
TEST(LayerNorm, Rejections) {
  // Takes the operands by value, so each case edits its own copy and the shared baselines stay
  // unchanged.
  auto change = [](Operands o, auto f) {
    f(o);
    return o;
  };
  const Operands norm = layer_norm(8, 768);
  const Operands add = add_layer_norm(8, 768);
  const Operands mom = moments(8, 768);
  const Operands addm = add_moments(8, 768);
  const Operands app = apply_operands(8, 768, 3);
  const auto f8 = format(Precision::f8f143(0));
  const struct {
    const char* name;
    Kind kind;
    Operands ops;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"other kind", Kind{Kind::Gelu{}}, norm, mismatch()},
      {"layer norm with four inputs", kLayerNorm, add, arity(3, 4)},
      {"add moments with one output", kAddMoments, change(addm, [](Operands& o) { o.outputs.pop_back(); }),
       mismatch()},
      {"apply with three inputs", apply(3), change(app, [](Operands& o) { o.inputs.pop_back(); }), arity(4, 3)},
      // Only LayerNorm has an FP8 kernel.
      {"add layer norm with FP8 output", kAddLayerNorm,
       change(add, [&](Operands& o) { o.outputs[0].format = f8; }), unavailable(kAddLayerNorm)},
      {"layer norm with FP32 output", kLayerNorm,
       change(norm, [](Operands& o) { o.outputs[0].format = kF32; }), unavailable(kLayerNorm)},
      {"odd row width", kLayerNorm,
       change(norm, [](Operands& o) { o.outputs[0].extents = dense({8, 767}); }), mismatch()},
      {"padded output row", kLayerNorm,
       change(norm, [](Operands& o) { o.outputs[0].extents = padded({{8, 8}, {760, 768}}); }), mismatch()},
      {"padded add output row", kAddLayerNorm,
       change(add, [](Operands& o) { o.outputs[0].extents = padded({{8, 8}, {760, 768}}); }), mismatch()},
      {"add residual of another shape", kAddLayerNorm,
       change(add, [](Operands& o) { o.inputs[1].extents = dense({8, 384}); }), mismatch()},
      {"add input of another shape", kAddLayerNorm,
       change(add, [](Operands& o) { o.inputs[0].extents = padded({{8, 8}, {768, 800}}); }), mismatch()},
      {"FP32 gamma", kLayerNorm, change(norm, [](Operands& o) { o.inputs[1].format = kF32; }), mismatch()},
      // Moments produce FP32 [rows, 2].
      {"moments with FP16 output", kMoments, change(mom, [](Operands& o) { o.outputs[0].format = kF16; }),
       mismatch()},
      {"moments output width", kMoments, change(mom, [](Operands& o) { o.outputs[0].extents = dense({8, 3}); }),
       mismatch()},
      {"moments output rows", kMoments, change(mom, [](Operands& o) { o.outputs[0].extents = dense({4, 2}); }),
       mismatch()},
      {"moments row width 6", kMoments,
       change(mom,
              [](Operands& o) {
                // Width 6 is not a multiple of 4; the 16 statistics fit easily, so the width rule
                // is what rejects it.
                o.inputs[0].extents = dense({8, 6});
              }),
       mismatch()},
      {"moments without row width", kMoments,
       change(mom, [](Operands& o) { o.inputs[0].extents = padded({{8, 8}, {0, 8}}); }), mismatch()},
      {"moments input without axes", kMoments, change(mom, [](Operands& o) { o.inputs[0].extents = {}; }),
       mismatch()},
      {"moments padded row", kMoments,
       change(mom, [](Operands& o) { o.inputs[0].extents = padded({{8, 8}, {764, 768}}); }), mismatch()},
      {"moments FP32 input", kMoments, change(mom, [](Operands& o) { o.inputs[0].format = kF32; }), mismatch()},
      {"moments AMP input", kMoments,
       change(mom, [](Operands& o) { o.inputs[0].format = format(Precision::f16(), amp(AmpOrder::Left)); }),
       mismatch()},
      {"moments logical count overflow", kMoments,
       change(mom, [](Operands& o) { o.inputs[0].extents = dense({65536, 65536}); }), overflow()},
      // 2^31 rows of width 1: the statistics count overflows before the
      // width is found wanting.
      {"moments statistics overflow", kMoments,
       change(mom, [](Operands& o) { o.inputs[0].extents = dense({2147483648u, 1}); }), overflow()},
      {"add moments residual shape", kAddMoments,
       change(addm, [](Operands& o) { o.inputs[1].extents = dense({4, 768}); }), mismatch()},
      {"add moments sum shape", kAddMoments,
       change(addm, [](Operands& o) { o.outputs[1].extents = dense({4, 768}); }), mismatch()},
      {"add moments sum format", kAddMoments,
       change(addm, [](Operands& o) { o.outputs[1].format = kF32; }), mismatch()},
      {"add moments residual format", kAddMoments,
       change(addm, [](Operands& o) { o.inputs[1].format = format(Precision::f16(), amp(AmpOrder::Left)); }),
       mismatch()},
      {"apply without parts", apply(0), apply_operands(8, 768, 0), mismatch()},
      {"apply statistics count", apply(3), apply_operands(8, 768, 2), mismatch()},
      {"apply FP16 statistics", apply(3), change(app, [](Operands& o) { o.inputs[3].format = kF16; }),
       mismatch()},
      {"apply FP32 beta", apply(3), change(app, [](Operands& o) { o.inputs[2].format = kF32; }), mismatch()},
      {"apply FP32 output", apply(3), change(app, [](Operands& o) { o.outputs[0].format = kF32; }), mismatch()},
      {"apply statistics without axes", apply(3), change(app, [](Operands& o) { o.inputs[3].extents = {}; }),
       mismatch()},
      {"apply output count", apply(3), change(app, [](Operands& o) { o.outputs[0].extents = dense({4, 768}); }),
       mismatch()},
      {"apply output row width", apply(3),
       change(app, [](Operands& o) { o.outputs[0].extents = padded({{8, 8}, {764, 768}}); }), mismatch()},
      // 2 x 65536 rows x 65535 parts does not fit 32 bits.
      {"apply statistics overflow", apply(65535), apply_operands(65536, 4, 1), overflow()},
  };
  // Streaming the case name identifies which entry failed.
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(c.kind, c.ops.inputs, c.ops.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

// Each expected value is a hand-worked sum of the model's terms or a known constant.
TEST(LayerNorm, CycleModels) {
  const struct {
    const char* name;
    uint64_t cycles;
    uint64_t expected;
  } cases[] = {
      // No rows: the constant term alone.
      {"layer norm, no rows", layernorm_cycles(0, 768, false), 132},
      {"add layer norm, no rows", layernorm_cycles(0, 768, true), 132},
      {"FP8, no rows", fp8_layernorm_cycles(0, 768, true), 132},
      {"moments, no rows", f16_layernorm_moments_cycles(0, 768, true), 126},
      {"apply, no rows", f16_layernorm_apply_cycles(0, 768, 4), 774},
      {"apply, odd width, no rows", f16_layernorm_apply_cycles(0, 10, 4), 558},
      // Scalar rows (width 10): 60 + 1200 + 48, and 72 + 1290 + 72.
      {"layer norm, scalar rows", layernorm_cycles(1, 10, false), 1440},
      {"add layer norm, scalar rows", layernorm_cycles(1, 10, true), 1566},
      // Width 96 is the first vector width, 88 is not one.
      {"layer norm, width 96", layernorm_cycles(1, 96, false), 132 + 72 * 4 + 66 + 1329 + 30 * 4 + 12 * 2 + 24},
      {"layer norm, width 88", layernorm_cycles(1, 88, false), 132 + 72 * 4 + 66 + 1200 + 48 * 8},
      // A single FP8 row to AMP left pays the row-major store.
      {"FP8, one AMP row", fp8_layernorm_cycles(1, 768, true), fp8_layernorm_cycles(1, 768, false)},
      {"moments, scalar rows", f16_layernorm_moments_cycles(2, 12, false), 2 * (48 + 1080) + 126},
      {"apply, odd width", f16_layernorm_apply_cycles(1, 10, 1), 54 + 324 + 60 + 558},
      {"saturated", layernorm_cycles(kMax, 768, false), kMax},
      {"saturated apply", f16_layernorm_apply_cycles(kMax, 768, 1), kMax},
  };
  // Each case compares the computed cycles with the expected value and names the case on failure.
  for (const auto& c : cases) EXPECT_EQ(c.cycles, c.expected) << c.name;
}

}  // namespace
