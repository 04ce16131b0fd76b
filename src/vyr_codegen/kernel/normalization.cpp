/*
 * Binds one layer normalization operation to a kernel call and estimates its cost in cycles.
 * `call` checks the operand counts first and then asks `binding::fp8_arguments` whether the FP8
 * kernel applies. If it does not, `call` counts the output's physical elements and passes that
 * count to `whole_row` (`LayerNorm`, `AddLayerNorm`) or to `distributed` (moments and apply). Each
 * path validates shapes, formats and padding before it registers a vertex in `objects`, so a
 * rejected call registers nothing (the FP8 path registers first). Each path then returns the
 * kernel symbol, its scalar arguments and a cycle figure from the saturating cycle models at the
 * end.
 */
#include "vyr_codegen/kernel/normalization.hpp"

#include <algorithm>
#include <ranges>

#include "vyr_codegen/kernel/cycle_math.hpp"
#include "vyr_codegen/kernel/extents.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::normalization {

using binding::KernelError;
using tensor::layout::AmpOrder;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using namespace cycle_math;

namespace {

using Kind = MidOperationKind;

// These wrap the two errors that most checks here return, so each check can return them directly.
std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }
std::unexpected<KernelError> overflow() { return std::unexpected(KernelError::element_count_overflow()); }

// How many input and output storages a kind must be bound with.
struct Arity {
  size_t inputs = 0;
  size_t outputs = 0;
};

// Any other kind gives no arity, which `call` reports as a requirement mismatch. The index order
// the code relies on: `AddLayerNorm` takes its residual at input 1, `LayerNormApply` takes its
// statistics at input 3, and `AddLayerNormMoments` takes the residual at input 1 and stores the
// sum at output 1.
std::optional<Arity> arity(const Kind& kind) {
  if (kind.is<Kind::AddLayerNorm>()) return Arity{4, 1};
  if (kind.is<Kind::LayerNorm>()) return Arity{3, 1};
  if (kind.is<Kind::LayerNormMoments>()) return Arity{1, 1};
  if (kind.is<Kind::AddLayerNormMoments>()) return Arity{2, 2};
  if (kind.is<Kind::LayerNormApply>()) return Arity{4, 1};
  return std::nullopt;
}

bool precision_is(const TensorStorage& s, Precision::Kind p) { return s.format.precision.kind == p; }
bool row_major(const TensorStorage& s) { return s.format.layout.order.is_row_major(); }
// Compares the whole extent lists, so two operands with equal logical shapes but different padding
// do not count as the same.
bool same_extents(const TensorStorage& a, const TensorStorage& b) { return std::ranges::equal(a.extents, b.extents); }

// Rows are vector rows when the row is long enough and a multiple of 8.
bool vector_rows(uint64_t w) { return w >= 96 && w % 8 == 0; }

// The statistics part of the whole-row kernels.
uint64_t statistics(uint64_t w) {
  // The statistics pass is shared by the plain, FP8 and moments cycle models. For width 768 it
  // costs 30 x 32 + 12 x 16 + 24 = 1176; for width 10 (scalar) it costs 48 x 1 = 48.
  return vector_rows(w) ? sat_add(sat_mul(30, ceil_div(w, 24)), sat_mul(12, ceil_div(w, 48)), 24)
                        : sat_mul(48, ceil_div(w, 12));
}

// Rows are the input's physical element count divided by its last physical width. The four scalars
// from the FP8 check become the call's arguments unchanged. Only an AMP-left output order selects
// the costlier panel store in the cycle model.
KernelResult<KernelCall> fp8_layer_norm(std::span<const TensorStorage> inputs, const TensorStorage& output,
                                        const std::array<uint32_t, 4>& scalars, build::KernelObjects* objects) {
  // The FP8 arguments have bounded the input already, so registering first
  // changes nothing about which calls succeed.
  if (objects != nullptr) {
    objects->add_vertex("elementwise_f16.cpp", "layer_norm_f8", "LayerNormF16",
                        {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_FP8"}, {}, "layer_norm_f16.S", {"-DNORM_FP8"});
  }
  const TensorStorage& input = inputs[0];
  if (input.extents.empty()) return mismatch();
  const auto count = extents::physical_elements_u32(input.extents);
  if (!count) return std::unexpected(count.error());
  const uint32_t width = input.extents.back().physical_width();
  // A zero-width last axis gives zero rows instead of a division by zero.
  const uint32_t rows = width == 0 ? 0 : *count / width;
  return KernelCall::make("layer_norm_f8", {scalars.begin(), scalars.end()},
                          fp8_layernorm_cycles(rows, width, output.format.layout.order.amp() == AmpOrder::Left));
}

// The row width comes from `binding::f16_row_width`, and `elements` is the output's physical
// count. For an 8 x 768 output this gives rows = 6144 / 768 = 8, and the call carries the
// arguments {8, 768}.
KernelResult<KernelCall> whole_row(const Kind& kind, std::span<const TensorStorage> inputs,
                                   const TensorStorage& output, uint32_t elements, build::KernelObjects* objects) {
  const bool add = kind.is<Kind::AddLayerNorm>();
  const auto w = binding::f16_row_width(kind, inputs, output);
  if (!w) return std::unexpected(w.error());
  // The row kernels normalize the whole stored row: no padding in it.
  if (output.extents.empty() || output.extents.back().physical_width() != *w) return mismatch();
  // The add form needs the input and the residual to have the output's extents exactly, padding
  // included.
  if (add && (!same_extents(inputs[0], output) || !same_extents(inputs[1], output))) return mismatch();
  const std::string symbol = add ? "add_layer_norm_f16" : "layer_norm_f16";
  // The add form passes `-DNORM_WITH_ADD` to both the codelet and its wrapper. The plain form
  // gives the wrapper no extra flags.
  if (objects != nullptr) {
    std::vector<std::string> defines{"-O2", "-DVERTEX_LayerNormF16"};
    std::vector<std::string> wrapper;
    if (add) {
      defines.push_back("-DNORM_WITH_ADD");
      wrapper.push_back("-DNORM_WITH_ADD");
    }
    objects->add_vertex("elementwise_f16.cpp", symbol, "LayerNormF16", std::move(defines), {}, "layer_norm_f16.S",
                        std::move(wrapper));
  }
  const uint32_t rows = elements / *w;
  return KernelCall::make(symbol, {rows, *w}, layernorm_cycles(rows, *w, add));
}

// Serves the moments, add-moments and apply kinds. All three share the input checks up to the
// width rule, then split into the apply branch or the moments branch.
KernelResult<KernelCall> distributed(const Kind& kind, std::span<const TensorStorage> inputs,
                                     std::span<const TensorStorage> outputs, uint32_t elements,
                                     build::KernelObjects* objects) {
  const TensorStorage& input = inputs[0];
  const TensorStorage& output = outputs[0];
  const bool add = kind.is<Kind::AddLayerNormMoments>();
  if (add) {
    const TensorStorage& residual = inputs[1];
    const TensorStorage& sum = outputs[1];
    // The residual and the stored sum must copy the input's extents and format exactly.
    if (!same_extents(residual, input) || !same_extents(sum, input) || sum.format != input.format ||
        residual.format != input.format) {
      return mismatch();
    }
  }
  if (input.extents.empty()) return mismatch();
  // Rows come from the logical count, so padding of the leading axes is excluded. For example, 6
  // logical rows padded to 8 at width 64 give 384 / 64 = 6 rows.
  const auto logical = extents::logical_elements_u32(input.extents);
  if (!logical) return overflow();
  const ShardExtent& last = input.extents.back();
  const uint32_t wl = last.logical_width();
  if (wl == 0) return mismatch();
  const uint32_t rows = *logical / wl;
  // Each row has two statistics. This overflow check comes before the width rule, so 2^31 rows of
  // width 1 report an overflow, not a mismatch.
  const auto statistics_count = vyr_support::checked_mul<uint32_t>(2, rows);
  if (!statistics_count) return overflow();
  // The row width must be a multiple of 4, the last axis must be unpadded, the input must be FP16,
  // and both the input and the output must be row-major.
  if (wl % 4 != 0 || last.physical_end != last.logical_end || !precision_is(input, Precision::Kind::F16) ||
      !row_major(input) || !row_major(output)) {
    return mismatch();
  }

  if (const auto* apply = kind.get_if<Kind::LayerNormApply>()) {
    // The gathered count is 2 x rows x parts. It is checked for overflow before the zero-parts
    // test, so zero parts pass this check with a product of 0 and are rejected just after.
    const auto gathered = vyr_support::checked_mul<uint32_t>(*statistics_count, apply->parts);
    if (!gathered) return overflow();
    if (apply->parts == 0) return mismatch();
    const TensorStorage& statistics = inputs[3];
    if (!precision_is(output, Precision::Kind::F16) || !precision_is(inputs[1], Precision::Kind::F16) ||
        !precision_is(inputs[2], Precision::Kind::F16) || !precision_is(statistics, Precision::Kind::F32) ||
        statistics.extents.empty()) {
      return mismatch();
    }
    const auto statistics_elements = extents::logical_elements_u32(statistics.extents);
    if (!statistics_elements) return overflow();
    // The output's physical count must equal the input's logical count, and its logical row width
    // must match the input's. For 8 x 768 rows with 3 parts, the statistics must hold 2 x 8 x 3 =
    // 48 elements.
    if (*statistics_elements != *gathered || output.extents.empty() || *logical != elements ||
        output.extents.back().logical_width() != wl) {
      return mismatch();
    }
    if (objects != nullptr) {
      // Only the apply vertex gets a register list; the other registrations here pass an empty
      // one.
      static constexpr uint8_t kRegisters[] = {3, 4, 5, 6, 2, 7, 8, 9};
      objects->add_vertex("layer_norm_distributed.cpp", "layer_norm_apply", "LayerNormApply",
                          {"-O2", "-DVERTEX_LayerNormApply"}, kRegisters, "worker_call.S", {});
    }
    return KernelCall::make("layer_norm_apply", {rows, wl, apply->parts},
                            f16_layernorm_apply_cycles(rows, wl, apply->parts));
  }

  // Moments output is FP32 with a physical row of 2. Its physical count must be exactly 2 x rows,
  // for example 16 elements for 8 rows.
  if (elements != *statistics_count || !precision_is(output, Precision::Kind::F32) || output.extents.empty() ||
      output.extents.back().physical_width() != 2) {
    return mismatch();
  }
  if (add) {
    // The residual sum is stored back in the input's shape: no padding at all.
    const auto physical = extents::physical_elements_u32(input.extents);
    if (!physical) return std::unexpected(physical.error());
    if (*physical != *logical) return mismatch();
  }
  // The add form passes `-DNORM_STORE_SUM` to both the codelet and its wrapper.
  const std::string symbol = add ? "add_layer_norm_moments" : "layer_norm_moments";
  if (objects != nullptr) {
    std::vector<std::string> defines{"-O2", "-DVERTEX_LayerNormMoments"};
    std::vector<std::string> wrapper;
    if (add) {
      defines.push_back("-DNORM_STORE_SUM");
      wrapper.push_back("-DNORM_STORE_SUM");
    }
    objects->add_vertex("layer_norm_distributed.cpp", symbol, "LayerNormMoments", std::move(defines), {},
                        "layer_norm_moments.S", std::move(wrapper));
  }
  return KernelCall::make(symbol, {rows, wl}, f16_layernorm_moments_cycles(rows, wl, add));
}

}  // namespace

// The order of checks fixes which error is reported. An unknown kind comes first, then a wrong
// input count (reported with the expected and actual counts), then a wrong output count, then any
// error from the FP8 check. The FP8 path returns before the output's element count is computed.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  const auto expected = arity(kind);
  if (!expected) return mismatch();
  if (inputs.size() != expected->inputs) {
    return std::unexpected(KernelError::pointer_arity(expected->inputs, inputs.size()));
  }
  if (outputs.size() != expected->outputs) return mismatch();
  // An error from the FP8 check passes through unchanged. A present value sends the call to the
  // FP8 kernel with its four scalars.
  const auto fp8 = binding::fp8_arguments(kind, inputs, outputs[0]);
  if (!fp8) return std::unexpected(fp8.error());
  if (*fp8) return fp8_layer_norm(inputs, outputs[0], **fp8, objects);

  const auto elements = extents::physical_elements_u32(outputs[0].extents);
  if (!elements) return std::unexpected(elements.error());
  if (kind.is<Kind::LayerNorm>() || kind.is<Kind::AddLayerNorm>()) {
    return whole_row(kind, inputs, outputs[0], *elements, objects);
  }
  return distributed(kind, inputs, outputs, *elements, objects);
}

// The cost per row is a normalize term, a fixed cost and a statistics term; the constant 132
// covers the whole call. For 8 rows of 768 without add: (72 x 32 + 66) + 1329 + 1176 = 4875 per
// row, so 8 x 4875 + 132 = 39132.
uint64_t layernorm_cycles(uint64_t rows, uint64_t row_width, bool add) {
  const uint64_t w = row_width;
  const bool vector = vector_rows(w);
  uint64_t per_row = 0;
  if (!add) {
    const uint64_t a = w % 4 == 0 ? sat_add(sat_mul(72, ceil_div(w, 24)), 66) : sat_mul(60, ceil_div(w, 12));
    per_row = sat_add(a, vector ? 1329 : 1200, statistics(w));
  } else {
    const uint64_t a = w % 4 == 0 ? sat_add(sat_mul(84, ceil_div(w, 24)), 66) : sat_mul(72, ceil_div(w, 12));
    const uint64_t b = vector ? sat_add(sat_mul(42, ceil_div(w, 24)), sat_mul(30, ceil_div(w, 48)), 24)
                              : sat_mul(72, ceil_div(w, 12));
    per_row = sat_add(a, vector ? 1386 : 1290, b);
  }
  return sat_add(sat_mul(rows, per_row), 132);
}

// Same row cost as the plain model, but the normalize term is always 60 per 12 elements, and each
// row adds a store term. For 8 rows of 768 with a row-major store: 8 x 6345 + 132 + 8 x (6 x 32 +
// 270) = 54588.
uint64_t fp8_layernorm_cycles(uint64_t rows, uint64_t row_width, bool amp_left_output) {
  const uint64_t w = row_width;
  const uint64_t per_row = sat_add(sat_mul(60, ceil_div(w, 12)), vector_rows(w) ? 1329 : 1200, statistics(w));
  // A single row never pays the AMP-left panel cost, even when the output order is AMP left.
  const uint64_t c = amp_left_output && rows >= 2 ? 162 : 6;
  return sat_add(sat_mul(rows, per_row), 132, sat_mul(rows, sat_add(sat_mul(c, ceil_div(w, 24)), 270)));
}

// For 8 rows of 768: 8 x (1176 + 1080) + 126 = 18174. The add form adds 8 x (24 x 16 + 108) =
// 3936.
uint64_t f16_layernorm_moments_cycles(uint64_t rows, uint64_t row_width, bool add) {
  const uint64_t w = row_width;
  uint64_t total = sat_add(sat_mul(rows, sat_add(statistics(w), 1080)), 126);
  if (add) total = sat_add(total, sat_mul(rows, sat_add(sat_mul(24, ceil_div(w, 48)), 108)));
  return total;
}

// The gathered term grows by 54 per part. For 8 rows of 768 with 3 parts: 8 x (162 + 402 + 72 x
// 32) + 774 = 23718. A width that is not a multiple of 4 takes the scalar branch with constant
// 558.
uint64_t f16_layernorm_apply_cycles(uint64_t rows, uint32_t row_width, uint16_t parts) {
  const uint64_t w = row_width;
  const uint64_t gathered = sat_mul(54, parts);
  if (w % 4 == 0) {
    return sat_add(sat_mul(rows, sat_add(gathered, 402, sat_mul(72, ceil_div(w, 24)))), 774);
  }
  return sat_add(sat_mul(rows, sat_add(gathered, 324, sat_mul(60, ceil_div(w, 12)))), 558);
}

}  // namespace vyr_codegen::kernel::normalization
