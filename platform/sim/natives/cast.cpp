// Precision casts, run as vertex codelets through a worker wrapper.
//
// - CastF32ToF16 (in, out, E): E elements, rounded to nearest even.
// - the 8-bit casts (in, out, E, packed or s, t, p, width, last), whose
//   parameter words are the input's and the output's element sizes. s is the
//   input's scale exponent when the input is 8-bit (otherwise the packed row
//   shape: physical rows << 16 | logical rows, 0 when every row is real), t
//   the output's scale exponent when the output is 8-bit.
//   With last = 0 input and output keep one element order, and `width` is the
//   input's element count. With p = 0 the E elements convert one to one.
//   With p != 0 (half to 8-bit only) the order is a blocked one built from
//   panels of p 32-byte groups, and a group holds 16 halves but 32 bytes: each
//   output panel of p groups joins two input panels of p groups, so output
//   group m of a panel takes, for its first and its second 16 elements, group
//   m of the first and of the second input panel. In element indices, output
//   32pc + 32m + 16h + k (h < 2, k < 16) takes input 32pc + 16ph + 16m + k.
//   The input may lack the second half of its last panel (width = E - 16p);
//   outputs whose input index is not below `width` are zeros, not read.
//   Otherwise (last != 0) it turns row-major input rows of `last` elements
//   into an AMP left output whose rows are `last` rounded up to a 32-byte
//   group (E / that many rows; p, when not 0, must agree): columns from
//   `width` on and padding rows (row mod physical rows >= logical rows) are
//   written as zeros, not read.
// Elements go one at a time in ascending output order, so a cast whose output
// overlaps its input below it (a donated buffer) reads each input element
// before any later output element can overwrite it.
#include <fmt/format.h>

#include "sim/natives/operands.hpp"
#include "sim/numbers.hpp"

namespace vyr_sim {

namespace {

std::optional<ElementType> type_of(uint32_t bytes) {
  switch (bytes) {
    case 1:
      return ElementType::F8;
    case 2:
      return ElementType::F16;
    case 4:
      return ElementType::F32;
  }
  return std::nullopt;
}

struct Conversion {
  ElementType from, to;
  int32_t from_scale, to_scale;

  void move(TileMemory& memory, uint32_t source, uint32_t destination) const {
    const float v = load_elements(memory, source, 1, from, from_scale)[0];
    store_elements(memory, destination, std::span<const float>(&v, 1), to, to_scale);
  }
  void zero(TileMemory& memory, uint32_t destination) const {
    const float v = 0.0f;
    store_elements(memory, destination, std::span<const float>(&v, 1), to, to_scale);
  }
};

// The input index of output element j when panels of p groups of 16 halves
// become panels of p groups of 32 bytes (see the top of the file).
uint64_t regrouped(uint64_t j, uint64_t p) {
  const uint64_t panel = j / (32 * p), r = j % (32 * p);
  return 32 * p * panel + 16 * p * (r % 32 / 16) + 16 * (r / 32) + r % 16;
}

// A cast that keeps the element order: E outputs from `width` inputs, one to
// one (p = 0) or regrouped into panels of p groups.
NativeOutcome same_order(CodeletCall& codelet, std::string_view routine, const Conversion& k, uint64_t n,
                         uint64_t width, uint32_t p) {
  if (p != 0 && (k.from != ElementType::F16 || k.to != ElementType::F8)) {
    return bad_shape(routine, fmt::format("panel rows {} need a half input and an 8-bit output", p));
  }
  if (p != 0 && n % (32ull * p) != 0) return bad_shape(routine, fmt::format("{} elements are no panels of {} groups of 32", n, p));
  if (width != n && (p == 0 || width + 16ull * p != n)) {
    return bad_shape(routine, fmt::format("an input of {} elements for {} outputs (panel rows {})", width, n, p));
  }
  const uint32_t in = codelet.argument(0), out = codelet.argument(1);
  const uint32_t si = element_bytes(k.from), so = element_bytes(k.to);
  if (auto fault = check_operands(codelet.call(), routine, {{"output", out, n * so, so}, {"input", in, width * si, si}})) {
    return *fault;
  }
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t i = p == 0 ? j : regrouped(j, p);
    const auto destination = static_cast<uint32_t>(out + j * so);
    if (i < width) {
      k.move(codelet.memory(), static_cast<uint32_t>(in + i * si), destination);
    } else {
      k.zero(codelet.memory(), destination);
    }
  }
  return NativeOutcome::returns(kernel_cycles(60, n, 4));
}

NativeOutcome cast_f32_f16(CodeletCall& codelet) {
  const uint64_t n = codelet.argument(2);
  return same_order(codelet, "cast_f32_f16", {ElementType::F32, ElementType::F16, 0, 0}, n, n, 0);
}

NativeOutcome cast_f8(CodeletCall& codelet) {
  constexpr std::string_view routine = "cast_f8";
  const auto input_bytes = codelet.parameter(0), output_bytes = codelet.parameter(1);
  const auto from = input_bytes ? type_of(*input_bytes) : std::nullopt;
  const auto to = output_bytes ? type_of(*output_bytes) : std::nullopt;
  if (!from || !to) return bad_shape(routine, "element sizes missing or not 1, 2 or 4");
  const uint64_t n = codelet.argument(2);
  const uint32_t second = codelet.argument(3), panel_rows = codelet.argument(5);
  const uint32_t width = codelet.argument(6), last = codelet.argument(7);
  const Conversion k{*from, *to, *from == ElementType::F8 ? static_cast<int32_t>(second) : 0,
                     *to == ElementType::F8 ? static_cast<int32_t>(codelet.argument(4)) : 0};
  if (last == 0) return same_order(codelet, routine, k, n, width, panel_rows);

  const uint32_t e = group_elements(*to);
  const uint64_t columns = (static_cast<uint64_t>(last) + e - 1) / e * e;
  if (n % columns != 0 || width > last) {
    return bad_shape(routine, fmt::format("{} elements are no rows of {} (width {}, input rows of {})", n, columns, width, last));
  }
  const uint64_t rows = n / columns;
  if (panel_rows != 0 && panel_rows != rows) {
    return bad_shape(routine, fmt::format("{} panel rows, but {} elements make {}", panel_rows, n, rows));
  }
  const uint32_t packed = *from == ElementType::F8 ? 0 : second;
  const uint32_t physical_rows = packed >> 16, logical_rows = packed & 0xFFFF;
  const MatrixLayout output{MatrixOrder::AmpLeft, static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), e, 0, 0};
  if (std::string why = output.misfit(); !why.empty()) return bad_shape(routine, why);
  const uint32_t in = codelet.argument(0), out = codelet.argument(1);
  const uint32_t si = element_bytes(*from), so = element_bytes(*to);
  if (auto fault = check_operands(codelet.call(), routine, {{"output", out, n * so, so}, {"input", in, rows * last * si, si}})) {
    return *fault;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const MatrixCoordinate c = output.at(i);
    const bool real = c.column < width && (physical_rows == 0 || c.row % physical_rows < logical_rows);
    const uint32_t destination = out + i * so;
    if (real) {
      k.move(codelet.memory(), static_cast<uint32_t>(in + (static_cast<uint64_t>(c.row) * last + c.column) * si), destination);
    } else {
      k.zero(codelet.memory(), destination);
    }
  }
  return NativeOutcome::returns(kernel_cycles(60, n, 4));
}

// The half-to-8-bit cast (built for 2-byte inputs and 1-byte outputs) has a
// wrapper of its own; the other 8-bit casts run through worker_call.
std::string_view cast_f8_wrapper(const CodeletCall& codelet) {
  return codelet.parameter(0) == 2u && codelet.parameter(1) == 1u ? "cast_f8_call" : "worker_call";
}

constexpr CodeletEntry codelets[] = {
    {"codelet_cast_f32_f16", cast_f32_f16, 0},
    {"codelet_cast_f8", cast_f8, 2, cast_f8_wrapper},
};

}  // namespace

std::span<const CodeletEntry> cast_codelets() { return codelets; }

}  // namespace vyr_sim
