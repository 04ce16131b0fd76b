/*
 * Binds the three attention mid-operations to kernel calls. `call` dispatches on the operation
 * kind, and each binder checks operand counts, precisions, layouts and row counts before it
 * registers compilation units with the optional `KernelObjects`. It then returns a symbol, its
 * scalar arguments and a cycle estimate. FlashAttention first derives an `AttentionShape` from the
 * operand widths and names one vertex per shape. Softmax and merge check their workspaces through
 * `RowWorkspace` and choose a cycle model from the row count, the column counts and their flags.
 * Cycle arithmetic saturates at u64 max instead of wrapping.
 */
#include "vyr_codegen/kernel/attention.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vyr_codegen/kernel/cycle_math.hpp"
#include "vyr_codegen/kernel/extents.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::kernel::attention {

using binding::KernelError;
using gemm::AccumulationPrecision;
using tensor::layout::AmpOrder;
using tensor::layout::ShardExtent;
using namespace cycle_math;

namespace {

using Kind = MidOperationKind;
// Cost given to the split softmax form where it does not exist, so a comparison with it never
// picks that form.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }
std::unexpected<KernelError> overflow() { return std::unexpected(KernelError::element_count_overflow()); }

bool is_amp_left(const TensorStorage& s) { return s.format.layout.order.amp() == AmpOrder::Left; }
bool is_f16(const TensorStorage& s) { return s.format.precision.kind == Precision::Kind::F16; }
bool is_f32(const TensorStorage& s) { return s.format.precision.kind == Precision::Kind::F32; }

// Precondition: `s.extents` is non-empty; every caller checks this first.
uint32_t last_width(const TensorStorage& s) { return s.extents.back().physical_width(); }

// 1 / sqrt(width) in single precision.
float inverse_sqrt(uint32_t width) { return 1.0f / std::sqrt(static_cast<float>(width)); }

// The softmax workspaces, in the order the outputs follow output 0.
const RowWorkspace kSoftmaxWorkspaces[] = {
    {2, std::nullopt, Precision::f32()},
    {2, 3, Precision::f32()},
    {std::nullopt, 16, Precision::f16()},
};

// A row-major or AMP operand with the given last width whose other widths
// hold `rows` rows.
KernelResult<bool> holds_rows(const TensorStorage& s, uint32_t width, uint32_t rows) {
  // A width mismatch is a plain `false`, while a failure to count the rows (for example a row
  // product overflowing u32) is passed up as an error. A [65536, 65536, 64] operand therefore
  // yields `element_count_overflow`, not a mismatch.
  if (s.extents.empty() || last_width(s) != width) return false;
  const auto count = extents::physical_rows_u32(s.extents);
  if (!count) return std::unexpected(count.error());
  return *count == rows;
}

// Checks run in a fixed order: input arity, output count, precision (`unavailable`), then the
// shape checks in `attention_shape` (`requirement_mismatch`). A causal kind with correct
// precisions is a mismatch, but with an FP16 output it is `unavailable`, because the precision
// test comes first.
KernelResult<KernelCall> flash_attention(const Kind& kind, std::span<const TensorStorage> inputs,
                                         std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  if (inputs.size() != 3) return std::unexpected(KernelError::pointer_arity(3, inputs.size()));
  if (outputs.size() != 1) return mismatch();
  if (!is_f32(outputs[0]) || !std::all_of(inputs.begin(), inputs.end(), is_f16)) {
    return std::unexpected(KernelError::unavailable(kind));
  }
  const auto shape = attention_shape(kind, inputs);
  if (!shape) return std::unexpected(shape.error());
  return flash(*shape, objects);
}

// Split-row cost: 126 per group of 6 rows, plus 408, plus 6 per pair of rows times (41 per
// 48-column group of the padded block + 123). For 2 rows and 1024 padded columns: 126 + 408 + 6 x
// (41 x 22 + 123) = 6684.
uint64_t softmax_split_cost(uint64_t rows, uint64_t padded) {
  return sat_add(sat_mul(126, ceil_div(rows, 6)), 408,
                 sat_mul(6, ceil_div(rows, 2), sat_add(sat_mul(41, ceil_div(padded, 48)), 123)));
}

// Unsplit cost in groups of 6 rows, with `q` full 16-column chunks of the real columns. A full
// block of 32 rows and 64 columns gives 222 + 6 x 6 x (164 + 2 + 35) = 7458. A tail block of 50 of
// 64 columns has q = 3, h = 1, t = 1, p = 4 and beyond = 0. Its per-row cost is 123 + 10 + 2 + 10
// + 1 + 72 = 218, so the total is 234 + 36 x 218 = 8082.
uint64_t softmax_unsplit_cost(uint64_t rows, uint64_t columns, uint64_t padded) {
  if (rows == 0) return 0;
  const uint64_t q = columns / 16;
  if (columns == padded) {
    const uint64_t per_row = sat_add(sat_mul(41, q), 2 * iverson(q >= 1), 35);
    return sat_add(222, sat_mul(6, ceil_div(rows, 6), per_row));
  }
  const uint64_t h = (columns / 2) % 8;
  const uint64_t t = h + columns % 2;
  const uint64_t p = padded / 16;
  const uint64_t beyond = sat_sub(p, sat_add(q, 1));
  const uint64_t per_row = sat_add(sat_mul(41, q), 10 * iverson(q >= 1), 2 * iverson(h != 0), 10 * t,
                                   iverson(t != 8), iverson(p > sat_add(q, 1)), sat_mul(10, beyond), 72);
  return sat_add(234, sat_mul(6, ceil_div(rows, 6), per_row));
}

KernelResult<KernelCall> softmax(const Kind::AttentionSoftmax& kind, std::span<const TensorStorage> inputs,
                                 std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  const uint32_t h = kind.head_dimension;
  const uint32_t columns = kind.key_columns;
  const uint32_t padded = kind.padded_key_columns;
  const Precision out = outputs[0].format.precision;
  size_t workspaces = 0;
  // The output precision fixes how many workspaces follow output 0. FP16 and a full FP8 block need
  // the two FP32 workspaces. An FP8 tail block also needs the FP16 [rows, 16] one. An FP32 result
  // has no softmax kernel.
  switch (out.kind) {
    case Precision::Kind::F16: workspaces = 2; break;
    case Precision::Kind::F8F143: workspaces = columns == padded ? 2 : 3; break;
    case Precision::Kind::F32: return mismatch();
  }
  const bool fp8 = out.kind == Precision::Kind::F8F143;
  if (inputs.size() != 1) return std::unexpected(KernelError::pointer_arity(1, inputs.size()));
  if (outputs.size() != 1 + workspaces) return mismatch();
  // The row count comes from output 0 and is read before any operand is checked. `call` has
  // already rejected an empty output list, so `outputs[0]` exists here.
  const auto rows = gemm::gemm_rows(outputs[0]);
  if (!rows) return std::unexpected(rows.error());
  if (columns < 1 || columns > padded) return mismatch();
  if (fp8 && padded % 32 != 0) return mismatch();

  const TensorStorage& input = inputs[0];
  const TensorStorage& output = outputs[0];
  if (!is_f16(input) || !is_amp_left(input) || !is_amp_left(output) || last_width(output) != padded) {
    return mismatch();
  }
  const auto input_rows = holds_rows(input, padded, *rows);
  if (!input_rows) return std::unexpected(input_rows.error());
  if (!*input_rows) return mismatch();
  // Workspaces are matched by position against `kSoftmaxWorkspaces`, so their order in `outputs`
  // matters.
  for (size_t i = 0; i < workspaces; ++i) {
    if (!kSoftmaxWorkspaces[i].accepts(outputs[1 + i], *rows)) return mismatch();
  }

  const bool full = columns == padded;
  // Example: head 64 with 64 of 64 columns gives "attention_softmax_d64_p64_full". An FP8 scale of
  // -2 then appends "_f8_s-2". The replace turns that into "_sm2", since only the signed scale can
  // put a minus sign in the name.
  std::string symbol = fmt::format("attention_softmax_d{}_p{}_{}", h, padded, full ? "full" : "tail");
  if (fp8) {
    symbol = fmt::format("{}_f8_s{}", symbol, int{out.scale_exponent});
    std::replace(symbol.begin(), symbol.end(), '-', 'm');
  } else {
    symbol += "_f16";
  }
  // Registration happens only after every check has passed, so a rejected call leaves `objects`
  // untouched. The define `ATTENTION_OUTPUT_SCALE` keeps the raw signed exponent.
  if (objects != nullptr) {
    std::vector<std::string> flags{
        fmt::format("-DATTENTION_HEAD_DIMENSION={}", h),
        fmt::format("-DATTENTION_FULL_BLOCK={}", full ? 1 : 0),
        fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", padded),
        fmt::format("-DATTENTION_SCALE_BITS=0x{:08x}", std::bit_cast<uint32_t>(inverse_sqrt(h))),
        fmt::format("-DATTENTION_SOFTMAX_SYMBOL={}", symbol),
    };
    if (fp8) {
      flags.push_back("-DATTENTION_OUTPUT_F8");
      flags.push_back(fmt::format("-DATTENTION_OUTPUT_SCALE={}", int{out.scale_exponent}));
    }
    objects->add_compilation({"attention_softmax_f16.S", symbol, std::move(flags)});
  }
  const bool split = f16_softmax_split_rows(*rows, columns, padded);
  // Scalars are the row count, the real key columns and 1 when the split-row form is chosen.
  return KernelCall::make(std::move(symbol), {*rows, columns, split ? 1u : 0u},
                          softmax_output_cycles(*rows, columns, padded, fp8, split));
}

KernelResult<KernelCall> merge(const Kind& kind, const Kind::AttentionMerge& m,
                               std::span<const TensorStorage> inputs, std::span<const TensorStorage> outputs,
                               build::KernelObjects* objects) {
  const Precision::Kind out = outputs[0].format.precision.kind;
  const bool f16_out = out == Precision::Kind::F16;
  // FP8 output has no merge kernel, and an FP16 output must come from the final block. Any other
  // output precision takes the FP32-style path below.
  if (out == Precision::Kind::F8F143) return std::unexpected(KernelError::unavailable(kind));
  if (f16_out && !m.final_block) return std::unexpected(KernelError::unavailable(kind));
  // Only an FP16 merge of a later block reads the FP32 running result as a third input.
  const size_t expected_inputs = f16_out && !m.initial ? 3 : 2;
  if (inputs.size() != expected_inputs) {
    return std::unexpected(KernelError::pointer_arity(expected_inputs, inputs.size()));
  }
  if (outputs.size() != 1) return mismatch();
  const auto rows = gemm::gemm_rows(outputs[0]);
  if (!rows) return std::unexpected(rows.error());

  const uint32_t v = m.value_dimension;
  const uint32_t padded = m.padded_value_dimension;
  const auto v2 = vyr_support::checked_add<uint32_t>(v, 2);
  // FP32 rows hold V + 2 values rounded up to a multiple of 16: V = 64 gives 66, then 80. Overflow
  // in either step is reported before the check that 1 <= V <= padded.
  const auto row_width = v2 ? vyr_support::checked_align_up<uint32_t>(*v2, 16) : std::nullopt;
  if (!row_width) return overflow();
  if (v < 1 || v > padded) return mismatch();

  const TensorStorage& input = inputs[0];
  if (!is_f16(input) || !is_amp_left(input)) return mismatch();
  const auto input_rows = holds_rows(input, padded, *rows);
  if (!input_rows) return std::unexpected(input_rows.error());
  if (!*input_rows) return mismatch();

  const TensorStorage& output = outputs[0];
  if (!output.format.layout.order.is_row_major() || output.extents.empty() ||
      last_width(output) != (f16_out ? padded : *row_width)) {
    return mismatch();
  }
  // `inputs[1]` holds the FP32 statistics and must have the [2, rows] shape of the first softmax
  // workspace.
  if (!kSoftmaxWorkspaces[0].accepts(inputs[1], *rows)) return mismatch();
  if (f16_out && !m.initial) {
    const TensorStorage& partial = inputs[2];
    if (!is_f32(partial) || !partial.format.layout.order.is_row_major()) return mismatch();
    const auto partial_rows = holds_rows(partial, *row_width, *rows);
    if (!partial_rows) return std::unexpected(partial_rows.error());
    if (!*partial_rows) return mismatch();
  }

  // The compilation unit is named by `base`, while the exported symbol adds "_f16". The FP16 and
  // FP32 outputs produce different names.
  const std::string base = fmt::format("attention_merge_v{}_p{}_{}", v, padded, f16_out ? "out16" : "out32");
  std::string symbol = base + "_f16";
  if (objects != nullptr) {
    objects->add_compilation({"attention_merge_f16.S",
                              base,
                              {
                                  fmt::format("-DATTENTION_VALUE_DIMENSION={}", v),
                                  fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", padded),
                                  fmt::format("-DATTENTION_MERGE_SYMBOL={}", symbol),
                                  fmt::format("-DATTENTION_MERGE_OUTPUT_F16={}", f16_out ? 1 : 0),
                              }});
  }
  std::vector<uint32_t> scalars;
  // An FP16 merge of the initial block carries an extra leading 0. The scalars are then {0, 1,
  // final, rows}, and every other case has {initial, final, rows}.
  if (f16_out && m.initial) scalars.push_back(0);
  scalars.insert(scalars.end(), {m.initial ? 1u : 0u, m.final_block ? 1u : 0u, *rows});
  return KernelCall::make(std::move(symbol), std::move(scalars),
                          f16_attention_merge_cycles(*rows, v, m.initial, m.final_block, f16_out));
}

}  // namespace

void AttentionShape::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("AttentionShape")
      .field("matrices", matrices)
      .field("query_rows", query_rows)
      .field("key_rows", key_rows)
      .field("query_dimension", query_dimension)
      .field("value_dimension", value_dimension)
      .field("scale", scale)
      .finish();
}

KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  // Each binder reads `outputs[0]`, so an empty output list is rejected before dispatch.
  if (outputs.empty()) return mismatch();
  if (kind.is<Kind::FlashAttention>()) return flash_attention(kind, inputs, outputs, objects);
  if (const auto* s = kind.get_if<Kind::AttentionSoftmax>()) return softmax(*s, inputs, outputs, objects);
  if (const auto* m = kind.get_if<Kind::AttentionMerge>()) return merge(kind, *m, inputs, outputs, objects);
  return mismatch();
}

KernelResult<AttentionShape> attention_shape(const MidOperationKind& kind, std::span<const TensorStorage> inputs) {
  const auto* attention = kind.get_if<Kind::FlashAttention>();
  // Only non-causal FlashAttention with FP32 accumulation has a shape. The caller must supply
  // three inputs, because `inputs[0..2]` are read without a count check.
  if (attention == nullptr || attention->options.causal || attention->accumulate != AccumulationPrecision::F32) return mismatch();
  const std::vector<uint32_t> q = inputs[0].widths();
  const std::vector<uint32_t> k = inputs[1].widths();
  const std::vector<uint32_t> v = inputs[2].widths();
  const size_t n = q.size();
  // All three operands have the same rank of at least 2 and share every leading width. Query and
  // key share the last width (the query dimension), and key and value share the second-to-last
  // (the key rows). For q [2, 3, 8, 32], k [2, 3, 24, 32], v [2, 3, 24, 16] the shape is {6, 8,
  // 24, 32, 16}.
  if (n < 2 || k.size() != n || v.size() != n) return mismatch();
  for (size_t i = 0; i + 2 < n; ++i) {
    if (q[i] != k[i] || q[i] != v[i]) return mismatch();
  }
  if (q[n - 1] != k[n - 1] || k[n - 2] != v[n - 2]) return mismatch();
  uint32_t matrices = 1;
  for (size_t i = 0; i + 2 < n; ++i) {
    const auto next = vyr_support::checked_mul<uint32_t>(matrices, q[i]);
    if (!next) return overflow();
    matrices = *next;
  }
  const graph::AttentionScale& given = attention->options.scale;
  // A scale given as raw float bits is used as is; otherwise it is 1 / sqrt of the query
  // dimension, 0.125 for 64.
  const float scale = given.kind == graph::AttentionScale::Kind::ValueBits
                          ? std::bit_cast<float>(given.bits)
                          : inverse_sqrt(q[n - 1]);
  return AttentionShape{matrices, q[n - 2], k[n - 2], q[n - 1], v[n - 1], scale};
}

KernelCall flash(const AttentionShape& shape, build::KernelObjects* objects) {
  // The key holds every shape field and the scale's bit pattern in 8 hex digits, so shapes that
  // differ only in scale get distinct symbols and vertices.
  const std::string key =
      fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.matrices, shape.query_rows, shape.key_rows,
                  shape.query_dimension, shape.value_dimension, std::bit_cast<uint32_t>(shape.scale));
  std::string symbol = fmt::format("flash_attention_online_f16_{}", key);
  if (objects != nullptr) {
    const std::string vertex = fmt::format("FlashAttentionOnlineF16_{}", key);
    static constexpr uint8_t kRegisters[] = {3, 4, 5, 2};
    objects->add_vertex("flash_attention_online_f16.cpp", symbol, vertex,
                        {
                            fmt::format("-DATTENTION_MATRICES={}", shape.matrices),
                            fmt::format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
                            fmt::format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
                            fmt::format("-DATTENTION_QUERY_DIMENSION={}", shape.query_dimension),
                            fmt::format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
                            fmt::format("-DATTENTION_SCALE={}", vyr_support::float_display(shape.scale, true)),
                            fmt::format("-DATTENTION_VERTEX_NAME={}", vertex),
                        },
                        kRegisters, "worker_call.S", {});
  }
  // The sum of the two dimensions is formed in u64 and the product saturates. For 1 x 16 x 16 x
  // (64 + 64): work = 131072, and ceil(131072 / 6) + 11 = 21857.
  const uint64_t work = sat_mul(4, shape.matrices, shape.query_rows, shape.key_rows,
                                uint64_t{shape.query_dimension} + shape.value_dimension);
  return KernelCall::make(std::move(symbol), {}, sat_add(ceil_div(work, 6), 11));
}

bool RowWorkspace::accepts(const TensorStorage& storage, uint32_t rows) const {
  if (storage.format.precision != precision || !storage.format.layout.order.is_row_major()) return false;
  std::span<const ShardExtent> axes = storage.extents;
  // The fixed first and last axes are removed before counting, and each must exist with exactly
  // its width. The rows are the product of the remaining physical widths, padding included. No
  // remaining axes count as 1 row, so a lone [2] workspace with a leading 2 holds 1 row. A u32
  // overflow rejects the operand instead of wrapping.
  if (leading) {
    if (axes.empty() || axes.front().physical_width() != *leading) return false;
    axes = axes.subspan(1);
  }
  if (trailing) {
    if (axes.empty() || axes.back().physical_width() != *trailing) return false;
    axes = axes.first(axes.size() - 1);
  }
  uint32_t count = 1;
  for (const ShardExtent& e : axes) {
    const auto next = vyr_support::checked_mul<uint32_t>(count, e.physical_width());
    if (!next) return false;
    count = *next;
  }
  return count == rows;
}

uint64_t softmax_output_cycles(uint32_t rows, uint32_t key_columns, uint32_t padded_key_columns, bool fp8_output,
                               bool split) {
  uint64_t base = 0;
  if (!split) {
    base = softmax_unsplit_cost(rows, key_columns, padded_key_columns);
  } else {
    // The split form needs at least 128 key columns and one row; otherwise it costs `kMax`, and
    // the saturating add below keeps it there.
    base = key_columns >= 128 && rows >= 1 ? softmax_split_cost(rows, padded_key_columns) : kMax;
  }
  if (!fp8_output) return base;
  // The FP8 stage follows the form's grouping: 6 rows and 16 columns unsplit, 2 rows and 48
  // columns split. For 32 unsplit rows of 64 columns it adds 6 x 6 x (7 x 4 + 8) = 1296.
  const uint64_t m = split ? 2 : 6;
  const uint64_t w = split ? 48 : 16;
  return sat_add(base, sat_mul(6, ceil_div(rows, m), sat_add(sat_mul(7, ceil_div(padded_key_columns, w)), 8)));
}

bool f16_softmax_split_rows(uint64_t rows, uint64_t key_columns, uint64_t padded_key_columns) {
  // The comparison is strict, so a tie keeps the unsplit form.
  return key_columns >= 128 && rows >= 1 &&
         softmax_split_cost(rows, padded_key_columns) < softmax_unsplit_cost(rows, key_columns, padded_key_columns);
}

uint64_t f16_attention_merge_cycles(uint32_t rows, uint32_t value_dimension, bool initial, bool final_block,
                                    bool f16_output) {
  if (rows == 0) return 0;
  const uint64_t q = value_dimension / 16;
  const uint64_t o = iverson(f16_output);
  const uint64_t f = iverson(final_block);
  const uint64_t pairs = ceil_div(value_dimension, 2);
  // Per-row cost with q = V / 16, o = FP16 output, f = final block and pairs = ceil(V / 2). The
  // initial FP16 final merge of 32 rows with V = 64 has per-row 3 + 3 + 12 + 24 + 1 + 5 x 32 =
  // 203, for a total of 222 + 36 x 203 = 7530.
  const uint64_t per_row = initial ? 3 * o + 3 * f + 3 * q + 24 + iverson(q >= 1) + (4 + o) * pairs
                                   : 3 * o + 5 * f + 3 * q + 31 + iverson(q >= 1) + (6 + o) * pairs;
  return sat_add(222, sat_mul(6, ceil_div(rows, 6), per_row));
}

}  // namespace vyr_codegen::kernel::attention
