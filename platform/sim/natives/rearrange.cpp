// Rearrangements between row-major storage and the blocked orders, as the
// hand-written routines (a shape in their parameter words, the order in
// their marker) and as vertex codelets (shape, order and blocks in their
// parameter words).
//
// Pack (row-major to blocked): registers or arguments in, out, Lr, Pr, order
// index, Lc, Pc, M. The input is M row-major matrices of Lr x Lc (no
// padding); the output M matrices of Pr x Pc in the blocked order. Output
// elements outside Lr x Lc are written as zeros. Order index 0 is AMP left
// (its column panels run over all M matrices' rows, as if they were one
// matrix of M x Pr rows), 1 AMP transposed right, 2 block-major with the
// routine's or codelet's blocks.
// Unpack (blocked to row-major): in, out, M, Lr, Pr, Lc, Pc with the output's
// rows and columns; the input is M matrices of the parameter words' physical
// rows x columns in order 1 (AMP transposed left), 2 (block-major) or 3
// (block-major transposed). Output elements outside Lr x Lc are zeros.
#include <fmt/format.h>

#include <array>
#include <expected>

#include "sim/natives/operands.hpp"

namespace vyr_sim {

namespace {

struct Shape {
  uint32_t logical_rows, rows, logical_columns, columns, matrices;
};

// The blocked layout of one matrix (or, for AMP left, of all M stacked).
struct Blocked {
  MatrixLayout layout;
  bool stacked;  // AMP left: one layout over M x rows

  uint64_t index(const Shape& s, uint32_t m, uint32_t r, uint32_t c) const {
    if (stacked) return layout.index(m * s.rows + r, c);
    return static_cast<uint64_t>(m) * s.rows * s.columns + layout.index(r, c);
  }
};

std::expected<Blocked, std::string> blocked(uint32_t index, bool unpack, const Shape& s, ElementType type, uint32_t rb,
                                            uint32_t cb) {
  const uint32_t e = group_elements(type);
  const uint64_t stacked_rows = static_cast<uint64_t>(s.matrices) * s.rows;
  MatrixLayout l;
  bool stacked = false;
  if (!unpack && index == 0) {
    if (stacked_rows > UINT32_MAX) return std::unexpected("too many rows");
    l = {MatrixOrder::AmpLeft, static_cast<uint32_t>(stacked_rows), s.columns, e, 0, 0};
    stacked = true;
  } else if (!unpack && index == 1) {
    l = {MatrixOrder::AmpTransposedRight, s.rows, s.columns, e, 0, 0};
  } else if (unpack && index == 1) {
    l = {MatrixOrder::AmpTransposedLeft, s.rows, s.columns, e, 0, 0};
  } else if (index == 2) {
    l = {MatrixOrder::BlockMajor, s.rows, s.columns, e, rb, cb};
  } else if (unpack && index == 3) {
    l = {MatrixOrder::BlockMajorTransposed, s.rows, s.columns, e, rb, cb};
  } else {
    return std::unexpected(fmt::format("no {} order {}", unpack ? "unpacking" : "packing", index));
  }
  if (std::string why = l.misfit(); !why.empty()) return std::unexpected(why);
  if (stacked_rows * s.columns > UINT32_MAX) return std::unexpected("too many elements");
  return Blocked{l, stacked};
}

NativeOutcome pack(NativeCall& call, std::string_view routine, ElementType type, uint32_t in, uint32_t out, const Shape& s,
                   uint32_t index, uint32_t rb, uint32_t cb) {
  if (s.logical_rows > s.rows || s.logical_columns > s.columns) {
    return bad_shape(routine, fmt::format("logical {} x {} exceeds {} x {}", s.logical_rows, s.logical_columns, s.rows, s.columns));
  }
  const auto b = blocked(index, false, s, type, rb, cb);
  if (!b) return bad_shape(routine, b.error());
  const uint32_t size = element_bytes(type);
  const uint64_t total = static_cast<uint64_t>(s.matrices) * s.rows * s.columns;
  const uint64_t source = static_cast<uint64_t>(s.matrices) * s.logical_rows * s.logical_columns;
  if (auto fault = check_operands(call, routine, {{"output", out, total * size, size}, {"input", in, source * size, size}})) {
    return *fault;
  }
  const std::vector<float> x = load_elements(call.memory(), in, source, type);
  std::vector<float> y(total, 0.0f);
  for (uint32_t m = 0; m < s.matrices; ++m) {
    for (uint32_t r = 0; r < s.logical_rows; ++r) {
      for (uint32_t c = 0; c < s.logical_columns; ++c) {
        y[b->index(s, m, r, c)] = x[(static_cast<uint64_t>(m) * s.logical_rows + r) * s.logical_columns + c];
      }
    }
  }
  store_elements(call.memory(), out, y, type);
  return NativeOutcome::returns(kernel_cycles(60, total, 4));
}

// Pack routines: $m2 out, $m3 in, $m4 Lr, $m5 Pr, $m6 order index, $m7 Lc,
// $m8 Pc, $m9 M; parameter words a, b, c, d (the shape the routine was
// built for: b and d must be Pr and Pc).
NativeOutcome pack_routine(NativeCall& call, std::string_view routine, ElementType type, uint32_t index, bool block_major) {
  const Shape s{call.reg(4), call.reg(5), call.reg(7), call.reg(8), call.reg(9)};
  const auto built_rows = call.parameter(1), built_columns = call.parameter(3);
  if (!built_rows || !built_columns || *built_rows != s.rows || *built_columns != s.columns) {
    return bad_shape(routine, fmt::format("built for another shape than {} x {}", s.rows, s.columns));
  }
  if (call.reg(6) != index) return bad_shape(routine, fmt::format("order index {} is not {}", call.reg(6), index));
  // The block-major routines write blocks of all physical rows x 16 columns.
  return pack(call, routine, type, call.reg(3), call.reg(2), s, index, block_major ? s.rows : 0, block_major ? 16 : 0);
}

NativeOutcome amp_left_f16(NativeCall& call) { return pack_routine(call, "rearrange_amp_left_f16", ElementType::F16, 0, false); }
NativeOutcome transposed_right_f16(NativeCall& call) {
  return pack_routine(call, "rearrange_transposed_right_f16", ElementType::F16, 1, false);
}
NativeOutcome block_major_f16(NativeCall& call) {
  return pack_routine(call, "rearrange_block_major_f16", ElementType::F16, 2, true);
}
NativeOutcome block_major_f8(NativeCall& call) { return pack_routine(call, "rearrange_block_major_f8", ElementType::F8, 2, true); }

NativeOutcome unpack(NativeCall& call, std::string_view routine, uint32_t in, uint32_t out, const Shape& output,
                     uint32_t source_rows, uint32_t source_columns, uint32_t index, uint32_t rb, uint32_t cb) {
  const Shape source{output.logical_rows, source_rows, output.logical_columns, source_columns, output.matrices};
  if (output.logical_rows > std::min(output.rows, source_rows) ||
      output.logical_columns > std::min(output.columns, source_columns)) {
    return bad_shape(routine, fmt::format("logical {} x {} exceeds {} x {} or the source's {} x {}", output.logical_rows,
                                          output.logical_columns, output.rows, output.columns, source_rows, source_columns));
  }
  const auto b = blocked(index, true, source, ElementType::F16, rb, cb);
  if (!b) return bad_shape(routine, b.error());
  const uint64_t total = static_cast<uint64_t>(output.matrices) * output.rows * output.columns;
  const uint64_t stored = static_cast<uint64_t>(output.matrices) * source_rows * source_columns;
  if (auto fault = check_operands(call, routine, {{"output", out, 2 * total, 2}, {"input", in, 2 * stored, 2}})) {
    return *fault;
  }
  const std::vector<float> x = load_elements(call.memory(), in, stored, ElementType::F16);
  std::vector<float> y(total, 0.0f);
  for (uint32_t m = 0; m < output.matrices; ++m) {
    for (uint32_t r = 0; r < output.logical_rows; ++r) {
      for (uint32_t c = 0; c < output.logical_columns; ++c) {
        y[(static_cast<uint64_t>(m) * output.rows + r) * output.columns + c] = x[b->index(source, m, r, c)];
      }
    }
  }
  store_elements(call.memory(), out, y, ElementType::F16);
  return NativeOutcome::returns(kernel_cycles(60, total, 4));
}

// $m2 out, $m3 in, $m4 M, $m5 Lr, $m6 Pr, $m7 Lc, $m8 Pc; parameter words
// the source's logical and physical rows and columns.
NativeOutcome unpack_transposed_amp_f16(NativeCall& call) {
  constexpr std::string_view routine = "unpack_transposed_amp_f16";
  const auto rows = call.parameter(1), columns = call.parameter(3);
  if (!rows || !columns) return bad_shape(routine, "parameters outside tile memory");
  const Shape output{call.reg(5), call.reg(6), call.reg(7), call.reg(8), call.reg(4)};
  return unpack(call, routine, call.reg(3), call.reg(2), output, *rows, *columns, 1, 0, 0);
}

// Codelet parameter words: a, b, c, d, order, inner dimension, row block,
// column block (pack) or a, b, c, d, order, row block, column block (unpack).
std::optional<std::array<uint32_t, 8>> codelet_parameters(const CodeletCall& codelet, uint32_t count) {
  std::array<uint32_t, 8> p{};
  for (uint32_t i = 0; i < count; ++i) {
    const auto word = codelet.parameter(i);
    if (!word) return std::nullopt;
    p[i] = *word;
  }
  return p;
}

NativeOutcome pack_codelet(CodeletCall& codelet, std::string_view routine, ElementType type) {
  const auto p = codelet_parameters(codelet, 8);
  if (!p) return bad_shape(routine, "parameters outside tile memory");
  const Shape s{codelet.argument(2), codelet.argument(3), codelet.argument(5), codelet.argument(6), codelet.argument(7)};
  if (codelet.argument(4) != (*p)[4]) {
    return bad_shape(routine, fmt::format("order index {} is not the codelet's {}", codelet.argument(4), (*p)[4]));
  }
  return pack(codelet.call(), routine, type, codelet.argument(0), codelet.argument(1), s, (*p)[4], (*p)[6], (*p)[7]);
}

NativeOutcome rearrange_f16(CodeletCall& codelet) { return pack_codelet(codelet, "rearrange_row_major_to_amp_f16", ElementType::F16); }
NativeOutcome rearrange_f8(CodeletCall& codelet) { return pack_codelet(codelet, "rearrange_row_major_to_amp_f8", ElementType::F8); }

NativeOutcome unpack_codelet(CodeletCall& codelet) {
  constexpr std::string_view routine = "unpack_amp_to_row_major_f16";
  const auto p = codelet_parameters(codelet, 7);
  if (!p) return bad_shape(routine, "parameters outside tile memory");
  const Shape output{codelet.argument(3), codelet.argument(4), codelet.argument(5), codelet.argument(6), codelet.argument(2)};
  return unpack(codelet.call(), routine, codelet.argument(0), codelet.argument(1), output, (*p)[1], (*p)[3], (*p)[4],
                (*p)[5], (*p)[6]);
}

constexpr NativeEntry entries[] = {
    {"rearrange_amp_left_f16", amp_left_f16},
    {"rearrange_transposed_right_f16", transposed_right_f16},
    {"rearrange_block_major_f16", block_major_f16},
    {"unpack_transposed_amp_f16", unpack_transposed_amp_f16},
    {"rearrange_block_major_f8", block_major_f8},
};

constexpr CodeletEntry codelets[] = {
    {"codelet_rearrange_f16", rearrange_f16, 8},
    {"codelet_rearrange_f8", rearrange_f8, 8},
    {"codelet_unpack_amp_f16", unpack_codelet, 7},
};

}  // namespace

std::span<const NativeEntry> rearrange_natives() { return entries; }
std::span<const CodeletEntry> rearrange_codelets() { return codelets; }

}  // namespace vyr_sim
