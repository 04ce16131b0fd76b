/*
 * Encodes the supervisor delay instruction and reports its error; message adds a prefix to the
 * text and debug_fmt shows it quoted.
 */
#include "vyr_target/vyr21/instruction.hpp"

namespace vyr_target::vyr21::instruction {

std::string InstructionError::message() const { return fmt::format("invalid supervisor instruction: {}", text_); }

void InstructionError::debug_fmt(vyr_support::DebugWriter& w) const {
  w.tuple("InstructionError").field(text_).finish();
}

std::expected<uint32_t, InstructionError> encode_delay_m(uint32_t cycles) {
  if (cycles == 0 || cycles > max_delay_cycles) return std::unexpected(InstructionError("processor delay range"));
  // The count is stored minus one, so 1..524288 fits in 0..0x7FFFF, below the low 19 bits that
  // 0x40A00000 leaves clear.
  return 0x40A00000u | (cycles - 1);
}

}  // namespace vyr_target::vyr21::instruction
