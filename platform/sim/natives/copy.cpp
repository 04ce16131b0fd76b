// Copy and fill routines. Elements move one at a time in ascending order, so
// an overlapping copy reads what earlier elements of the same call wrote.
// Cycles are this card's own estimate: a fixed call cost plus one cycle per
// 8 bytes moved.
#include <fmt/format.h>

#include "sim/natives.hpp"

namespace vyr_sim {

namespace {

uint64_t move_cycles(uint64_t bytes) { return 20 + (bytes + 7) / 8; }

// `rows` rows of `count` elements of `width` bytes; row r starts `stride`
// bytes after row r - 1 on each side.
NativeOutcome copy_rows(NativeCall& call, std::string_view routine, uint32_t width, uint64_t count, uint64_t rows,
                        uint64_t source_stride, uint64_t destination_stride) {
  const uint64_t destination = call.reg(2), source = call.reg(3);
  const uint64_t row_bytes = count * width;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t to = destination + r * destination_stride, from = source + r * source_stride;
    if (!call.accessible(to, row_bytes, width)) return operand_fault(routine, to, row_bytes);
    if (!call.accessible(from, row_bytes, width)) return operand_fault(routine, from, row_bytes);
  }
  // Every element is aligned to its width: it moves as one word access.
  TileMemory& memory = call.memory();
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t to = destination + r * destination_stride, from = source + r * source_stride;
    for (uint64_t e = 0; e < count; ++e) {
      const auto at = static_cast<uint32_t>(from + e * width), into = static_cast<uint32_t>(to + e * width);
      switch (width) {
        case 2:
          memory.write16(into, memory.read16(at));
          break;
        case 4:
          memory.write32(into, memory.read32(at));
          break;
        default:
          memory.write64(into, memory.read64(at));
          break;
      }
    }
  }
  return NativeOutcome::returns(move_cycles(row_bytes * rows) + 4 * rows);
}

// $m2 destination, $m3 source, $m4 element count.
NativeOutcome copy_u16(NativeCall& call) { return copy_rows(call, "static_copy_u16", 2, call.reg(4), 1, 0, 0); }
NativeOutcome copy_u32(NativeCall& call) { return copy_rows(call, "static_copy_u32", 4, call.reg(4), 1, 0, 0); }

// $m4 words div 6, $m5 words mod 6.
NativeOutcome copy_u64(NativeCall& call) {
  return copy_rows(call, "copy_u64", 8, 6ull * call.reg(4) + call.reg(5), 1, 0, 0);
}

// $m4 words per row, $m5 rows, $m6 source stride, $m7 destination stride (bytes).
NativeOutcome copy_strided_u32(NativeCall& call) {
  return copy_rows(call, "copy_strided_u32", 4, call.reg(4), call.reg(5), call.reg(6), call.reg(7));
}
NativeOutcome copy_strided_u64(NativeCall& call) {
  return copy_rows(call, "copy_strided_u64", 8, call.reg(4), call.reg(5), call.reg(6), call.reg(7));
}

NativeOutcome fill_rows(NativeCall& call, std::string_view routine, uint64_t words, uint64_t rows, uint64_t stride) {
  const uint64_t destination = call.reg(2);
  for (uint64_t r = 0; r < rows; ++r) {
    if (!call.accessible(destination + r * stride, 8 * words, 8)) return operand_fault(routine, destination + r * stride, 8 * words);
  }
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t w = 0; w < words; ++w) call.memory().write64(static_cast<uint32_t>(destination + r * stride + 8 * w), 0);
  }
  return NativeOutcome::returns(move_cycles(8 * words * rows) + 4 * rows);
}

// $m3 words div 6, $m4 words mod 6.
NativeOutcome fill_zero_u64(NativeCall& call) {
  return fill_rows(call, "fill_zero_u64", 6ull * call.reg(3) + call.reg(4), 1, 0);
}

// $m3 a, $m4 b, $m5 rows, $m6 stride (bytes), $m7 k: a row holds a * 6 / k + b
// words (k = 1 splits the words over the six workers, k = 6 the rows).
NativeOutcome fill_zero_strided_u64(NativeCall& call) {
  const uint32_t k = call.reg(7);
  if (k != 1 && k != 6) {
    return NativeOutcome::fault(BadAddress, fmt::format("fill_zero_strided_u64: worker split {} is neither 1 nor 6", k));
  }
  return fill_rows(call, "fill_zero_strided_u64", 6ull * call.reg(3) / k + call.reg(4), call.reg(5), call.reg(6));
}

constexpr NativeEntry entries[] = {
    {"static_copy_u16", copy_u16},
    {"static_copy_u32", copy_u32},
    {"copy_u64", copy_u64},
    {"copy_strided_u32", copy_strided_u32},
    {"copy_strided_u64", copy_strided_u64},
    {"fill_zero_u64", fill_zero_u64},
    {"fill_zero_strided_u64", fill_zero_strided_u64},
};

}  // namespace

std::span<const NativeEntry> copy_natives() { return entries; }

}  // namespace vyr_sim
