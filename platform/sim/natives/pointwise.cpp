// Pointwise kernels: GeLU (tanh form) with half-precision or 8-bit output,
// with or without a bias, and the broadcasting addition codelet.
//
// GeLU's two constants come from the routine's own coefficient table (its
// parameter word names it): gelu(v) = 0.5 v (1 + tanh(c0 (v + c1 v v v))) in
// single precision. A bias is added first, in single precision, and GeLU
// takes that sum as it is: the fused kernel never stores the sum, so it is not
// rounded to half precision (only the GeLU result is, or to 8 bits).
//
// - gelu_tanh_approx_f16: $m2 output, $m3 input, $m4 elements.
// - bias_gelu_f16: $m2 output, $m3 input, $m4 bias; $m5 rows, $m6 row width.
// - gelu_f8: $m2 output, $m3 input; $m4 rows, $m5 width W, $m6 scale exponent,
//   $m7 AMP output, $m8 input row stride, $m9 output row width.
// - bias_gelu_f8: $m2 output, $m3 input, $m4 bias; $m5 rows, $m6 W, $m7 scale
//   exponent, $m8 AMP output, $m9 output row width (input rows are W wide).
//   8-bit outputs are rows of the output width, row-major or in AMP left
//   order (groups of 32); columns from W on are written as zeros.
// - the AddF16 codelet (a, b, out, E, a0, a1): out[i] = a[i mod a0] + b[i mod a1].
#include <fmt/format.h>

#include <cmath>

#include "sim/natives/operands.hpp"
#include "sim/numbers.hpp"

namespace vyr_sim {

namespace {

struct Coefficients {
  float c0, c1;
  float gelu(float v) const { return 0.5f * v * (1.0f + std::tanh(c0 * (v + c1 * v * (v * v)))); }
};

std::optional<Coefficients> coefficients(NativeCall& call) {
  const auto table = call.parameter(0);
  if (!table || !call.accessible(*table, 8, 4)) return std::nullopt;
  const std::vector<float> c = load_elements(call.tile().memory, *table, 2, ElementType::F32);
  return Coefficients{c[0], c[1]};
}

NativeOutcome gelu_f16(NativeCall& call) {
  constexpr std::string_view routine = "gelu_tanh_approx_f16";
  const auto k = coefficients(call);
  if (!k) return bad_shape(routine, "coefficient table outside tile memory");
  const uint64_t n = call.reg(4);
  if (auto fault = check_operands(call, routine, {{"output", call.reg(2), 2 * n, 2}, {"input", call.reg(3), 2 * n, 2}})) {
    return *fault;
  }
  std::vector<float> v = load_elements(call.memory(), call.reg(3), n, ElementType::F16);
  for (float& x : v) x = k->gelu(x);
  store_elements(call.memory(), call.reg(2), v, ElementType::F16);
  return NativeOutcome::returns(kernel_cycles(100, n, 1));
}

NativeOutcome bias_gelu_f16(NativeCall& call) {
  constexpr std::string_view routine = "bias_gelu_f16";
  const auto k = coefficients(call);
  if (!k) return bad_shape(routine, "coefficient table outside tile memory");
  const uint64_t rows = call.reg(5), width = call.reg(6), n = rows * width;
  if (auto fault = check_operands(call, routine,
                                  {{"output", call.reg(2), 2 * n, 2},
                                   {"input", call.reg(3), 2 * n, 2},
                                   {"bias", call.reg(4), 2 * width, 2}})) {
    return *fault;
  }
  std::vector<float> v = load_elements(call.memory(), call.reg(3), n, ElementType::F16);
  const std::vector<float> bias = load_elements(call.memory(), call.reg(4), width, ElementType::F16);
  for (uint64_t i = 0; i < n; ++i) v[i] = k->gelu(v[i] + bias[i % width]);
  store_elements(call.memory(), call.reg(2), v, ElementType::F16);
  return NativeOutcome::returns(kernel_cycles(100, n, 1));
}

struct F8Shape {
  uint32_t rows, width, input_stride, output_width;
  int32_t scale;
  bool amp;
};

// GeLU into 8-bit rows, with a bias or without.
NativeOutcome gelu_to_f8(NativeCall& call, std::string_view routine, const F8Shape& s, std::optional<uint32_t> bias_at) {
  const auto k = coefficients(call);
  if (!k) return bad_shape(routine, "coefficient table outside tile memory");
  if (s.width > s.output_width || s.width > s.input_stride) {
    return bad_shape(routine, fmt::format("width {} exceeds a row of {} or {}", s.width, s.input_stride, s.output_width));
  }
  const MatrixLayout output{s.amp ? MatrixOrder::AmpLeft : MatrixOrder::RowMajor, s.rows, s.output_width, 32, 0, 0};
  if (std::string why = output.misfit(); !why.empty()) return bad_shape(routine, why);
  const uint64_t in = static_cast<uint64_t>(s.rows) * s.input_stride;
  if (auto fault = check_operands(call, routine, {{"output", call.reg(2), output.elements(), 1}, {"input", call.reg(3), 2 * in, 2}})) {
    return *fault;
  }
  if (bias_at) {
    if (auto fault = check_operands(call, routine, {{"bias", *bias_at, 2ull * s.width, 2}})) return *fault;
  }
  const std::vector<float> x = load_elements(call.memory(), call.reg(3), in, ElementType::F16);
  const std::vector<float> bias = bias_at ? load_elements(call.memory(), *bias_at, s.width, ElementType::F16)
                                          : std::vector<float>();
  std::vector<float> values(output.elements(), 0.0f);
  for (uint32_t r = 0; r < s.rows; ++r) {
    for (uint32_t c = 0; c < s.width; ++c) {
      float v = x[static_cast<size_t>(r) * s.input_stride + c];
      if (bias_at) v += bias[c];
      values[static_cast<size_t>(r) * s.output_width + c] = k->gelu(v);
    }
  }
  store_matrix(call.memory(), call.reg(2), output, values, ElementType::F8, s.scale);
  return NativeOutcome::returns(kernel_cycles(100, output.elements(), 1));
}

NativeOutcome gelu_f8(NativeCall& call) {
  const F8Shape s{call.reg(4), call.reg(5), call.reg(8), call.reg(9), static_cast<int32_t>(call.reg(6)), call.reg(7) != 0};
  return gelu_to_f8(call, "gelu_f8", s, std::nullopt);
}

NativeOutcome bias_gelu_f8(NativeCall& call) {
  const F8Shape s{call.reg(5), call.reg(6), call.reg(6), call.reg(9), static_cast<int32_t>(call.reg(7)), call.reg(8) != 0};
  return gelu_to_f8(call, "bias_gelu_f8", s, call.reg(4));
}

NativeOutcome add_f16(CodeletCall& codelet) {
  constexpr std::string_view routine = "add_f16";
  const uint32_t a = codelet.argument(0), b = codelet.argument(1), out = codelet.argument(2);
  const uint64_t n = codelet.argument(3), na = codelet.argument(4), nb = codelet.argument(5);
  if (n != 0 && (na == 0 || nb == 0)) return bad_shape(routine, "an empty operand");
  if (auto fault = check_operands(codelet.call(), routine,
                                  {{"output", out, 2 * n, 2}, {"first operand", a, 2 * na, 2}, {"second operand", b, 2 * nb, 2}})) {
    return *fault;
  }
  const std::vector<float> x = load_elements(codelet.memory(), a, na, ElementType::F16);
  const std::vector<float> y = load_elements(codelet.memory(), b, nb, ElementType::F16);
  std::vector<float> sum(n);
  for (uint64_t i = 0; i < n; ++i) sum[i] = x[i % na] + y[i % nb];
  store_elements(codelet.memory(), out, sum, ElementType::F16);
  return NativeOutcome::returns(kernel_cycles(60, n, 4));
}

constexpr NativeEntry entries[] = {
    {"gelu_tanh_approx_f16", gelu_f16},
    {"bias_gelu_f16", bias_gelu_f16},
    {"gelu_f8", gelu_f8},
    {"bias_gelu_f8", bias_gelu_f8},
};

constexpr CodeletEntry codelets[] = {{"codelet_add_f16", add_f16, 0}};

}  // namespace

std::span<const NativeEntry> pointwise_natives() { return entries; }
std::span<const CodeletEntry> pointwise_codelets() { return codelets; }

}  // namespace vyr_sim
