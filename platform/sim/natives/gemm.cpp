// Matrix products. The specialised kernel's marker says whether it
// initialises (gemm_init) or accumulates into (gemm_accumulate) its output;
// its parameter words are the 8-bit flag, rows R, output columns C, inner
// block K and output group G, then the call of the dispatcher (parameters:
// the 8-bit flag and the interleaved-weights flag, which changes no number)
// and the address of the worker (parameters: the 8-bit flag, G and the
// group's shift log2(max(G, 16)) - 4, then calls of its inner loop, whose
// parameter is the 8-bit flag, and of its output step, whose parameters are
// G and the shift). The card checks that every one of these words names the
// routine and repeats the value the kernel was built with. A dispatcher built
// for interleaved weights (flag 1) needs the right operand wholly in
// interleaved memory (0x80000 on); one built for standard weights reads it
// from either region.
//
// Operands: $m2 output, $m3 left, $m4 right; 8-bit products also take $m5,
// the hardware scale (twice the operands' scale exponent). The card works on
// the storage bytes:
// - left: R x K in AMP left order (groups of E = 16 halves or 32 bytes);
// - right: K x C block-major, one block row of K rows and 16-column blocks;
// - output (half precision): R x C in AMP left order or, with G != 0, packed:
//   16-row blocks of G columns, the kernel's C columns a window of one block
//   column (the block-major transposed order with blocks G x 16).
// Every product is exact in single precision; each output element sums its
// K products in ascending inner order from 0, scales the sum by 2^scale, adds
// it to the old output when accumulating and rounds once to half precision.
// Operands are gathered into row-major single-precision matrices first; the
// summation order stays the scalar one, so results do not depend on how the
// loops are vectorised.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <expected>

#include "routine_markers.hpp"
#include "sim/natives/operands.hpp"
#include "sim/numbers.hpp"

namespace vyr_sim {

namespace {

struct GemmShape {
  bool f8 = false;
  uint32_t rows = 0, columns = 0, inner = 0, group = 0;
};

// log2(max(group, 16)) - 4, rounded down.
uint32_t group_shift(uint32_t group) { return static_cast<uint32_t>(std::bit_width(std::max(group, 16u))) - 5; }

// A routine of the GEMM family at `address` whose marker and parameter words
// must be `expected`; the fault names the kernel, the routine, the word and
// what it expected.
std::optional<NativeOutcome> expect_routine(NativeCall& call, std::string_view kernel, std::string_view name,
                                            uint32_t address, std::initializer_list<uint32_t> expected) {
  const auto fault = [&](std::string_view why) { return bad_shape(kernel, fmt::format("{} at 0x{:x}: {}", name, address, why)); };
  const uint32_t marker = *vyr_platform::marker_word(name);
  if (!call.accessible(address, 4ull * (1 + expected.size()), 4)) {
    return fault(fmt::format("{} words outside tile memory or misaligned, expected its marker 0x{:08x} and {} parameters",
                             1 + expected.size(), marker, expected.size()));
  }
  if (const uint32_t word = call.memory().read32(address); word != marker) {
    return fault(fmt::format("holds 0x{:08x}, expected its marker 0x{:08x}", word, marker));
  }
  uint32_t i = 0;
  for (uint32_t want : expected) {
    const uint32_t at = address + 4 + 4 * i;
    if (const uint32_t word = call.memory().read32(at); word != want) {
      return fault(fmt::format("parameter {} at 0x{:x} is 0x{:x}, expected 0x{:x}", i + 1, at, word, want));
    }
    ++i;
  }
  return std::nullopt;
}

// Tile memory from this address on is interleaved memory, below it standard
// memory.
constexpr uint32_t interleaved_memory = 0x80000;

// The dispatcher, as the kernel's words name it: its address and its
// interleaved-weights flag (0 or 1).
struct Dispatcher {
  uint32_t address;
  uint32_t interleaved;
};

// The dispatcher call and the worker address after the kernel's shape, and
// the worker's own calls; the dispatcher when they are the kernel's own.
std::expected<Dispatcher, NativeOutcome> check_routines(NativeCall& call, std::string_view routine, uint32_t f8,
                                                        uint32_t group) {
  const auto word = [&](uint32_t at) { return call.memory().read32(at); };
  const auto fault = [&](std::string_view why) { return std::unexpected(bad_shape(routine, why)); };
  const uint64_t dispatch_at = parameter_address(call, 5), worker_at = parameter_address(call, 6);
  const auto dispatch = call.parameter(5), worker = call.parameter(6);
  if (!dispatch) {
    return fault(fmt::format("parameter 6 (dispatcher call) at 0x{:x} outside tile memory, expected a call of "
                             "gemm_dispatch",
                             dispatch_at));
  }
  const auto dispatcher = call_target(*dispatch);
  if (!dispatcher) {
    return fault(fmt::format("parameter 6 (dispatcher call) at 0x{:x} is 0x{:08x}, expected a call of gemm_dispatch",
                             dispatch_at, *dispatch));
  }
  if (auto f = expect_routine(call, routine, "gemm_dispatch", *dispatcher, {f8})) return std::unexpected(*f);
  const uint32_t flag_at = *dispatcher + 8;
  if (!call.accessible(flag_at, 4, 4)) {
    return fault(fmt::format("gemm_dispatch at 0x{:x}: parameter 2 (interleaved weights) at 0x{:x} outside tile "
                             "memory, expected 0x0 or 0x1",
                             *dispatcher, flag_at));
  }
  if (word(flag_at) > 1) {
    return fault(fmt::format("gemm_dispatch at 0x{:x}: parameter 2 (interleaved weights) at 0x{:x} is 0x{:x}, "
                             "expected 0x0 or 0x1",
                             *dispatcher, flag_at, word(flag_at)));
  }
  if (!worker) {
    return fault(fmt::format("parameter 7 (worker address) at 0x{:x} outside tile memory, expected the address of "
                             "gemm_worker",
                             worker_at));
  }
  const uint32_t shift = group_shift(group);
  if (auto f = expect_routine(call, routine, "gemm_worker", *worker, {f8, group, shift})) return std::unexpected(*f);
  const auto inner = call_target(word(*worker + 16)), output = call_target(word(*worker + 20));
  if (!inner || !output) {
    return fault(fmt::format("gemm_worker at 0x{:x}: words at 0x{:x} are 0x{:08x} 0x{:08x}, expected calls of "
                             "gemm_worker_inner and gemm_worker_output",
                             *worker, *worker + 16, word(*worker + 16), word(*worker + 20)));
  }
  if (auto f = expect_routine(call, routine, "gemm_worker_inner", *inner, {f8})) return std::unexpected(*f);
  if (auto f = expect_routine(call, routine, "gemm_worker_output", *output, {group, shift})) return std::unexpected(*f);
  return Dispatcher{*dispatcher, word(flag_at)};
}

// The interleaved build reads its right operand (the weights) from
// interleaved memory alone: the operand must lie wholly at or above
// 0x80000. The standard build reads either region, so standard-class weights
// placed high (when nothing fits below) are as good as low ones.
std::optional<NativeOutcome> check_weights(std::string_view routine, const Dispatcher& d, uint64_t right,
                                           uint64_t bytes) {
  if (d.interleaved == 0 || right >= interleaved_memory) return std::nullopt;
  return bad_shape(routine, fmt::format("gemm_dispatch at 0x{:x}: parameter 2 (interleaved weights) at 0x{:x} is 0x1 "
                                        "with the right operand of {} bytes at 0x{:x}, expected 0x0 (the standard "
                                        "build) for a right operand below 0x{:x}",
                                        d.address, d.address + 8, bytes, right, interleaved_memory));
}

NativeOutcome gemm(NativeCall& call, std::string_view routine, bool accumulate) {
  uint32_t p[5];
  for (uint32_t i = 0; i < 5; ++i) {
    const auto word = call.parameter(i);
    if (!word) {
      return bad_shape(routine, fmt::format("parameter {} at 0x{:x} outside tile memory, expected the kernel's shape",
                                            i + 1, parameter_address(call, i)));
    }
    p[i] = *word;
  }
  if (p[0] > 1) {
    return bad_shape(routine, fmt::format("parameter 1 (8-bit flag) at 0x{:x} is 0x{:x}, expected 0x0 or 0x1",
                                          parameter_address(call, 0), p[0]));
  }
  const auto dispatcher = check_routines(call, routine, p[0], p[4]);
  if (!dispatcher) return dispatcher.error();
  const GemmShape s{p[0] != 0, p[1], p[2], p[3], p[4]};
  const ElementType operand = s.f8 ? ElementType::F8 : ElementType::F16;
  const uint32_t e = group_elements(operand);
  const int32_t scale = s.f8 ? static_cast<int32_t>(call.reg(5)) : 0;
  if (s.f8 && (scale < -32 || scale > 31)) {
    return bad_shape(routine, fmt::format("register $m5 (hardware scale) is 0x{:x} ({}), expected -32 to 31",
                                          call.reg(5), scale));
  }
  if (s.rows == 0 || s.columns == 0 || s.inner == 0) {
    return bad_shape(routine, fmt::format("shape of {} rows, {} columns and inner block {}, expected none of them 0",
                                          s.rows, s.columns, s.inner));
  }

  const MatrixLayout left{MatrixOrder::AmpLeft, s.rows, s.inner, e, 0, 0};
  const MatrixLayout right{MatrixOrder::BlockMajor, s.inner, s.columns, e, s.inner, 16};
  MatrixLayout output{MatrixOrder::AmpLeft, s.rows, s.columns, 16, 0, 0};
  if (s.group != 0) {
    if (s.columns > s.group) {
      return bad_shape(routine, fmt::format("{} columns, expected at most the output group's {}", s.columns, s.group));
    }
    output = MatrixLayout{MatrixOrder::BlockMajorTransposed, s.rows, s.group, 16, s.group, 16};
  }
  for (const MatrixLayout* l : {&left, &right, static_cast<const MatrixLayout*>(&output)}) {
    if (std::string why = l->misfit(); !why.empty()) return bad_shape(routine, why);
  }
  const uint32_t size = element_bytes(operand);
  // The last element lies highest in every output order.
  const uint64_t output_elements = static_cast<uint64_t>(output.index(s.rows - 1, s.columns - 1)) + 1;
  if (auto fault = check_operands(call, routine,
                                  {{"output", call.reg(2), 2 * output_elements, 2},
                                   {"left operand", call.reg(3), left.elements() * size, size},
                                   {"right operand", call.reg(4), right.elements() * size, size}})) {
    return *fault;
  }
  if (auto fault = check_weights(routine, *dispatcher, call.reg(4), right.elements() * size)) return *fault;

  const std::vector<float> a = load_matrix(call.memory(), call.reg(3), left, operand);
  const std::vector<float> b = load_matrix(call.memory(), call.reg(4), right, operand);
  TileMemory& memory = call.memory();
  const uint32_t out = call.reg(2);
  std::vector<float> sum(s.columns);
  for (uint32_t i = 0; i < s.rows; ++i) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (uint32_t k = 0; k < s.inner; ++k) {
      const float x = a[static_cast<size_t>(i) * s.inner + k];
      const float* row = b.data() + static_cast<size_t>(k) * s.columns;
      for (uint32_t j = 0; j < s.columns; ++j) sum[j] += x * row[j];
    }
    for (uint32_t j = 0; j < s.columns; ++j) {
      const uint32_t at = out + 2 * output.index(i, j);
      float value = scale_by_power_of_two(sum[j], scale);
      if (accumulate) value = f16_to_f32(memory.read16(at)) + value;
      memory.write16(at, f32_to_f16(value));
    }
  }
  const uint64_t work = 2ull * s.rows * s.inner * s.columns;
  return NativeOutcome::returns(kernel_cycles(100, work, 128));
}

NativeOutcome gemm_init(NativeCall& call) { return gemm(call, "gemm_init", false); }
NativeOutcome gemm_accumulate(NativeCall& call) { return gemm(call, "gemm_accumulate", true); }

constexpr NativeEntry entries[] = {
    {"gemm_init", gemm_init},
    {"gemm_accumulate", gemm_accumulate},
};

}  // namespace

std::span<const NativeEntry> gemm_natives() { return entries; }

}  // namespace vyr_sim
