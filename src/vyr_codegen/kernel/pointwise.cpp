/*
 * Binds GeLU, bias-GeLU and addition operations to kernel calls, and estimates their cycle counts.
 * `call` checks the operation kind and the operand counts, then asks the binding helpers for FP8
 * arguments. When there are FP8 arguments, `fp8_gelu` handles the call. Otherwise the output's
 * physical element count goes to the FP16 GeLU, bias-GeLU or broadcast-add path. Each path
 * finishes its checks before touching `objects`, so a rejected call registers no compilation
 * units. The cycle models are plain functions of counts built on saturating helpers, and
 * `worker_split` models six workers sharing one row.
 */
#include "vyr_codegen/kernel/pointwise.hpp"

#include <algorithm>
#include <ranges>

#include "vyr_codegen/kernel/cycle_math.hpp"
#include "vyr_codegen/kernel/extents.hpp"

namespace vyr_codegen::kernel::pointwise {

using binding::KernelError;
using tensor::layout::AmpOrder;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using namespace cycle_math;

namespace {

using Kind = MidOperationKind;

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

// The costs of one odd-width GeLU form: the row's element pairs are dealt to
// six workers, eight pairs apart, and the slowest worker sets the pace.
struct WorkerCosts {
  uint64_t block = 0;    // per 48-pair block
  uint64_t pair = 0;     // per remaining pair
  uint64_t partial = 0;  // tail when pairs remain after the blocks
  uint64_t exact = 0;    // tail when the blocks cover every pair
};

// Returns the cost of the slowest of up to six workers for `n` elements taken as ceil(n/2) pairs.
// Worker w starts at pair 8w and sees q = pairs - 8w pairs. A worker with at least 8 pairs pays
// one block per 48 pairs begun after its first 8, then each leftover pair, then the partial or
// exact tail. For n = 100 (50 pairs), worker 0 has one block, 2 leftover pairs and the partial
// tail; worker 1 has q = 42, one block, nothing left and the exact tail.
uint64_t worker_split(uint64_t n, const WorkerCosts& k) {
  const uint64_t pairs = ceil_div(n, 2);
  uint64_t slowest = 0;
  for (uint64_t worker = 0; worker < 6; ++worker) {
    const uint64_t offset = 8 * worker;
    // Worker 0 always runs, so a row of one or two elements still pays the one-pair cost. A later
    // worker whose first pair lies past the row is idle, and so is every worker after it.
    if (worker > 0 && pairs <= offset) break;
    const uint64_t q = sat_sub(pairs, offset);
    // Any q from 8 to 55 counts as one block, so q = 42 gives blocks = 1, and `rest` saturates to
    // 0 instead of wrapping.
    const uint64_t blocks = q >= 8 ? (q - 8) / 48 + 1 : 0;
    const uint64_t rest = sat_sub(q, 48 * blocks);
    const uint64_t cost = sat_add(sat_mul(blocks, k.block), sat_mul(rest, k.pair), q > 48 * blocks ? k.partial : k.exact);
    slowest = std::max(slowest, cost);
  }
  return slowest;
}

// Widths aligned at the end: leading width-1 axes of the input are skipped,
// every later width must equal the output's and be nonzero.
bool broadcasts_to(const TensorStorage& input, const TensorStorage& output) {
  const std::vector<uint32_t> in = input.widths();
  const std::vector<uint32_t> out = output.widths();
  if (in.size() > out.size()) return false;
  const size_t shift = out.size() - in.size();
  size_t i = 0;
  while (i < in.size() && in[i] == 1) ++i;
  // Only a run of 1s at the front is skipped. Against output [2, 8, 768], input [1, 8, 768] passes
  // but [2, 1, 768] fails. An input made only of 1s passes, because nothing is left to compare.
  for (; i < in.size(); ++i) {
    if (in[i] == 0 || in[i] != out[shift + i]) return false;
  }
  return true;
}

// Scalars are the four FP8 arguments, then the input row's physical width (plain GeLU only), then
// the output row's physical width. With a bias, the second input's element count must equal the
// input row's logical width. The row count is the input's physical element count divided by its
// physical row width. The cycle model takes the logical input width, the physical output width and
// whether the output is in AMP-left order.
KernelResult<KernelCall> fp8_gelu(const Kind& kind, std::span<const TensorStorage> inputs, const TensorStorage& output,
                                  const std::array<uint32_t, 4>& fp8, build::KernelObjects* objects) {
  const bool bias = kind.is<Kind::BiasGelu>();
  const TensorStorage& input = inputs[0];
  std::vector<uint32_t> scalars(fp8.begin(), fp8.end());
  if (bias) {
    const auto b = extents::physical_elements_u32(inputs[1].extents);
    if (!b) return std::unexpected(b.error());
    if (input.extents.empty() || input.extents.back().logical_width() != *b) return mismatch();
  } else {
    if (input.extents.empty()) return mismatch();
    scalars.push_back(input.extents.back().physical_width());
  }
  if (output.extents.empty()) return mismatch();
  const uint32_t output_width = output.extents.back().physical_width();
  scalars.push_back(output_width);
  const auto count = extents::physical_elements_u32(input.extents);
  if (!count) return std::unexpected(count.error());
  const uint32_t input_width = input.extents.back().physical_width();
  // A zero-width row yields zero rows instead of a division by zero.
  const uint32_t rows = input_width == 0 ? 0 : *count / input_width;
  std::string symbol = bias ? "bias_gelu_f8" : "gelu_f8";
  if (objects != nullptr) {
    std::vector<std::string> defines;
    if (bias) defines.push_back("-DGELU_WITH_BIAS");
    objects->add_compilation({"gelu_f8.S", symbol, std::move(defines)});
  }
  const uint64_t cycles = fp8_gelu_cycles(rows, input.extents.back().logical_width(), output_width,
                                          output.format.layout.order.amp() == AmpOrder::Left, bias);
  return KernelCall::make(std::move(symbol), std::move(scalars), cycles);
}

// Both sides must be FP16 with identical layouts, or the kind is reported unavailable rather than
// mismatched. `elements` is the output's physical count, padding included, and it must be even.
KernelResult<KernelCall> f16_gelu(const Kind& kind, const TensorStorage& input, const TensorStorage& output,
                                  uint32_t elements, build::KernelObjects* objects) {
  if (input.format.precision.kind != Precision::Kind::F16 || output.format.precision.kind != Precision::Kind::F16 ||
      input.format.layout != output.format.layout) {
    return std::unexpected(KernelError::unavailable(kind));
  }
  if (elements % 2 != 0) {
    return std::unexpected(KernelError::unsupported_element_count("gelu_tanh_approx_f16", elements, 2));
  }
  if (objects != nullptr) objects->add_compilation({"gelu_f16.S", "gelu_tanh_approx_f16", {}});
  return KernelCall::make("gelu_tanh_approx_f16", {elements}, gelu_row_cycles(elements));
}

// `f16_row_width` supplies the row width w and reports its own errors. The input must have exactly
// the output's extents, and the bias exactly w elements. For [8, 768] this gives rows = 6144 / 768
// = 8.
KernelResult<KernelCall> f16_bias_gelu(const Kind& kind, std::span<const TensorStorage> inputs,
                                       const TensorStorage& output, uint32_t elements,
                                       build::KernelObjects* objects) {
  const auto w = binding::f16_row_width(kind, inputs, output);
  if (!w) return std::unexpected(w.error());
  if (!std::ranges::equal(inputs[0].extents, output.extents)) return mismatch();
  const auto b = extents::physical_elements_u32(inputs[1].extents);
  if (!b) return std::unexpected(b.error());
  if (*b != *w) return mismatch();
  if (objects != nullptr) objects->add_compilation({"gelu_f16.S", "bias_gelu_f16", {"-DGELU_WITH_BIAS"}});
  const uint32_t rows = elements / *w;
  return KernelCall::make("bias_gelu_f16", {rows, *w}, f16_bias_gelu_cycles(rows, *w));
}

// Only the output precision is checked, so an FP32 input can pass. The scalars are the output
// count followed by each input's physical count, and the cycle model uses these counts to tell
// full, tiled and other cases apart.
KernelResult<KernelCall> f16_add(const Kind& kind, std::span<const TensorStorage> inputs, const TensorStorage& output,
                                 uint32_t elements, build::KernelObjects* objects) {
  if (output.format.precision.kind != Precision::Kind::F16) return std::unexpected(KernelError::unavailable(kind));
  if (!broadcasts_to(inputs[0], output) || !broadcasts_to(inputs[1], output)) return mismatch();
  // A broadcast input holds at most the output's elements; counting before
  // registering keeps a failed call from registering anything.
  const auto a0 = extents::physical_elements_u32(inputs[0].extents);
  if (!a0) return std::unexpected(a0.error());
  const auto a1 = extents::physical_elements_u32(inputs[1].extents);
  if (!a1) return std::unexpected(a1.error());
  if (objects != nullptr) {
    // The register numbers go to the vertex registration in this order; the test expects them
    // emitted as $m3,$m4,$m2,$m5,$m6,$m7.
    static constexpr uint8_t kRegisters[] = {3, 4, 2, 5, 6, 7};
    objects->add_vertex("elementwise_f16.cpp", "add_f16", "AddF16", {"-O2", "-DVERTEX_AddF16"}, kRegisters,
                        "worker_call.S", {});
  }
  return KernelCall::make("add_f16", {elements, *a0, *a1}, f16_add_cycles(elements, *a0, *a1));
}

}  // namespace

// Checks run in a fixed order: the kind first, then the input count, then the single output. A
// wrong input count gives a `pointer_arity` error naming the expected and actual counts. The FP8
// check runs before any FP16 path, and its error is returned as is.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  const bool gelu = kind.is<Kind::Gelu>();
  if (!gelu && !kind.is<Kind::BiasGelu>() && !kind.is<Kind::Add>()) return mismatch();
  const size_t expected = gelu ? 1 : 2;
  if (inputs.size() != expected) return std::unexpected(KernelError::pointer_arity(expected, inputs.size()));
  if (outputs.size() != 1) return mismatch();
  const TensorStorage& output = outputs[0];
  const auto fp8 = binding::fp8_arguments(kind, inputs, output);
  if (!fp8) return std::unexpected(fp8.error());
  // `fp8` holds an optional argument set. Only a present set sends the call to the FP8 kernel;
  // otherwise the FP16 paths below run.
  if (*fp8) return fp8_gelu(kind, inputs, output, **fp8, objects);

  const auto elements = extents::physical_elements_u32(output.extents);
  if (!elements) return std::unexpected(elements.error());
  if (gelu) return f16_gelu(kind, inputs[0], output, *elements, objects);
  if (kind.is<Kind::BiasGelu>()) return f16_bias_gelu(kind, inputs, output, *elements, objects);
  return f16_add(kind, inputs, output, *elements, objects);
}

// Counts that are a multiple of 16 cost 462 per 96 elements begun, plus 330; 768 gives 8 x 462 +
// 330 = 4026. Other nonzero counts go through the six-worker model.
uint64_t gelu_row_cycles(uint64_t elements) {
  if (elements == 0) return 0;
  if (elements % 16 == 0) return sat_add(sat_mul(462, ceil_div(elements, 96)), 330);
  return worker_split(elements, {480, 120, 342, 330});
}

// Widths divisible by 4 cost 90 per 24 columns begun plus 228 per row. Other widths cost the
// worker model less 186, per row. Both forms add 222 once. Width 102 over 3 rows: worker 0 has 51
// pairs, 534 + 3 x 138 + 462 = 1410, so the total is 3 x 1224 + 222 = 3894.
uint64_t f16_bias_gelu_cycles(uint64_t rows, uint64_t row_width) {
  if (rows == 0) return 0;
  if (row_width % 4 == 0) return sat_add(sat_mul(rows, sat_add(sat_mul(90, ceil_div(row_width, 24)), 228)), 222);
  return sat_add(sat_mul(rows, sat_sub(worker_split(row_width, {534, 138, 462, 426}), 186)), 222);
}

// Picks one of four forms from the output count e and input counts a and b. `full` means both
// inputs match e. `tiled` means one input matches e and the smaller count m divides e, so the
// smaller input repeats e / m times. When all counts are 0, full holds and the first form gives
// 504.
uint64_t f16_add_cycles(uint64_t output_elements, uint64_t input0_elements, uint64_t input1_elements) {
  const uint64_t e = output_elements;
  const uint64_t a = input0_elements;
  const uint64_t b = input1_elements;
  const uint64_t m = std::min(a, b);
  const bool full = a == e && b == e;
  const bool tiled = (a == e || b == e) && m != 0 && e % m == 0;
  // This form applies when all counts are multiples of 4 and the case is full or tiled. It costs
  // 504, plus 234 per repeat after the first, plus 18 per 24 elements begun in each repeat. A
  // [768] vector over 6144 outputs gives 504 + 234 x 7 + 18 x 8 x 32 = 6750.
  if (e % 4 == 0 && a % 4 == 0 && b % 4 == 0 && (full || tiled)) {
    const uint64_t q = full ? 1 : e / m;
    const uint64_t n = full ? e : m;
    return sat_add(504, sat_mul(234, sat_sub(q, 1)), sat_mul(18, q, ceil_div(n, 24)));
  }
  // When any count is odd, a single element costs 582. Otherwise the cost is 780 plus 192 per 12
  // outputs begun, and a tiled case adds 60 per extra repeat, doubled when m is 1. For (7, 7, 1):
  // 780 + 192 + 60 x 6 x 2 = 1692.
  if (e % 2 != 0 || a % 2 != 0 || b % 2 != 0) {
    if (e == 1) return 582;
    uint64_t cycles = sat_add(780, sat_mul(192, ceil_div(e, 12)));
    if (tiled && !full) cycles = sat_add(cycles, sat_mul(60, sat_sub(e / m, 1), ceil_div(2, m)));
    return cycles;
  }
  // Here every count is even but the multiple-of-4 form did not apply. Untiled inputs use the flat
  // form, such as (12, 10, 10): 522 + 36. Tiled ones pay per repeat, such as (12, 12, 6): 2 x (36
  // + 180) + 420.
  if (full || !tiled) return sat_add(522, sat_mul(36, ceil_div(e, 12)));
  return sat_add(sat_mul(e / m, sat_add(sat_mul(36, ceil_div(m, 12)), 180)), 420);
}

// For each row, six workers start 32 elements apart. Each pays per input group and step, plus 42
// for each output group-or-step beyond the input's (a group counting as 8), plus 24 per 8 of
// those. For 20 input and 32 output elements, the input has 0 groups and 5 steps and the output 1
// group and 0 steps, so r = 3 and worker 0 costs 5 x 156 + 126 + 24 = 930. Four rows give 4 x (930
// + 186 + 12) + 300 = 4812.
uint64_t fp8_gelu_cycles(uint64_t rows, uint64_t input_width, uint64_t output_width, bool amp_left_output, bool bias) {
  const uint64_t k1 = bias ? 1104 : 1002;
  const uint64_t k2 = bias ? 174 : 156;
  // Full 192-element groups of a row, then the 4-element steps of at most 32
  // further elements.
  const auto groups = [](uint64_t x) -> uint64_t { return x >= 32 ? (x - 32) / 192 + 1 : 0; };
  const auto steps = [&](uint64_t x) -> uint64_t {
    return ceil_div(std::min<uint64_t>(sat_sub(x, sat_mul(192, groups(x))), 32), 4);
  };
  const auto cost = [&](uint64_t x, uint64_t y) {
    const uint64_t r = sat_sub(sat_add(sat_mul(8, groups(y)), steps(y)), sat_add(sat_mul(8, groups(x)), steps(x)));
    return sat_add(sat_mul(k1, groups(x)), sat_mul(k2, steps(x)), sat_mul(42, r), sat_mul(24, ceil_div(r, 8)));
  };
  uint64_t slowest = 0;
  for (uint64_t k = 0; k < 6; ++k) {
    // Worker k sees both widths reduced by 32k, saturating at 0, so a worker past the row costs 0.
    slowest = std::max(slowest, cost(sat_sub(input_width, 32 * k), sat_sub(output_width, 32 * k)));
  }
  // The per-row overhead depends on the bias, and adds 12 for AMP-left output. With zero rows,
  // only the fixed 300 or 330 remains.
  const uint64_t per_row = sat_add(slowest, bias ? 198 : 186, amp_left_output ? 12 : 0);
  return sat_add(sat_mul(rows, per_row), bias ? 330 : 300);
}

}  // namespace vyr_codegen::kernel::pointwise
