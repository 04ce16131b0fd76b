/*
 * Encodes supervisor instructions into a growing word list, checking operand ranges and returning
 * an Instruction-kind error when an operand does not fit; the encoders add no word on error. A
 * branch is emitted with a zero target and later patched through its word index. A data block
 * leaves a placeholder word and is appended after the code by finish, which must run last because
 * it computes addresses from the final word count.
 */
#include "vyr_codegen/supervisor/code.hpp"

#include <algorithm>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::supervisor {

namespace {

using vyr_target::vyr21::instruction::InstructionError;

constexpr uint32_t setzi_word = 0x19000000;
constexpr uint32_t setzi_limit = 0x100000;
constexpr uint32_t shift_left_12 = 0x4200A00C;
constexpr uint32_t add_word = 0x22000000;
constexpr uint32_t add_stack_word = 0x22BB0000;
constexpr uint32_t call_word = 0x18900000;
constexpr uint32_t routine_call_word = 0x18A00000;
constexpr uint32_t barrier_call_word = 0x18700000;
constexpr uint32_t branch_word = 0x13000000;  // register number in bits 20..23
constexpr uint32_t load_word = 0x01B0F000;
constexpr uint32_t store_word = 0x4FB0F000;
constexpr uint32_t max_slot = 0xFFF;
constexpr uint32_t max_register = 15;

// Code targets: a multiple of 4 below 0x200000.
constexpr bool code_target(uint32_t target) { return (target & 0xFFE00003) == 0; }

std::unexpected<CodegenError> instruction(std::string_view text) {
  return std::unexpected(CodegenError(InstructionError(text)));
}

}  // namespace

std::vector<uint8_t> little_endian_bytes(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  }
  return bytes;
}

CodegenResult<uint32_t> TileCode::address(uint64_t index, uint32_t code_address) {
  // The checks run in this order, so an index above 32 bits reports the first message. Above
  // 0x3FFFFFFF, 4 * index would exceed 32 bits. Index 0x3FFFFFFF at address 3 gives 0xFFFFFFFF; at
  // address 4 it overflows.
  if (index > UINT32_MAX) return invalid_program("generated code exceeds u32");
  if (index > 0x3FFFFFFF) return invalid_program("generated code size overflow");
  const uint64_t sum = uint64_t{code_address} + 4 * index;
  if (sum > UINT32_MAX) return invalid_program("generated code address overflow");
  return static_cast<uint32_t>(sum);
}

CodegenResult<void> TileCode::setzi(uint32_t r, uint32_t value) {
  if (r > max_register) return instruction("setzi operand");
  // Short form: 0xFFFFF into register 15 gives 0x19000000 + 0xF00000 + 0xFFFFF = 0x19FFFFFF.
  if (value < setzi_limit) {
    word(setzi_word + (r << 20) + value);
    return {};
  }
  // Long form: the upper 20 bits are loaded, shifted left by 12, and the low 12 bits are added.
  // For example, 0x100000 into register 5 gives 0x19500100, 0x4255A00C, 0x22550000.
  word(setzi_word | (r << 20) | (value >> 12));
  word(shift_left_12 | (r << 20) | (r << 16));
  word(add_word | (r << 20) | (r << 16) | (value & 0xFFF));
  return {};
}

CodegenResult<void> TileCode::call_with(uint32_t form, uint32_t target) {
  // The target must be 4-aligned and below 0x200000, so target >> 2 fits the low 19 bits; 0x4C0C0
  // gives 0x13030.
  if (!code_target(target)) return instruction("call operand");
  word(form | (target >> 2));
  return {};
}

CodegenResult<void> TileCode::call(uint32_t target) { return call_with(call_word, target); }

CodegenResult<void> TileCode::routine_call(uint32_t target) { return call_with(routine_call_word, target); }

CodegenResult<void> TileCode::barrier_call(uint32_t target) { return call_with(barrier_call_word, target); }

CodegenResult<void> TileCode::jump(uint32_t target) {
  // Clobbers register 0; the address takes one or three words depending on its size.
  if (auto r = setzi(0, target); !r) return r;
  word(words::jump);
  return {};
}

CodegenResult<void> TileCode::add_immediate(int64_t value) {
  if (value < INT16_MIN || value > INT16_MAX) return instruction("add immediate operand");
  // Masking keeps the two's-complement low half, so -32768 encodes as 0x8000.
  word(add_stack_word | (static_cast<uint32_t>(value) & 0xFFFF));
  return {};
}

void TileCode::add_chunked(uint32_t r, int64_t value) {
  if (r > max_register) vyr_support::fatal("added register is a supervisor register");
  // Zero emits nothing; 70000 becomes additions of 32767, 32767 and 4466. A register above 15
  // stops with a fatal error instead of returning a result.
  while (value != 0) {
    const int64_t chunk = std::clamp<int64_t>(value, INT16_MIN, INT16_MAX);
    word(add_word | (r << 20) | (r << 16) | (static_cast<uint32_t>(chunk) & 0xFFFF));
    value -= chunk;
  }
}

CodegenResult<void> TileCode::load_slot(uint32_t r, uint32_t slot) {
  if (r > max_register || slot > max_slot) return instruction("ld32 operand");
  word(load_word + (r << 16) + slot);
  return {};
}

CodegenResult<void> TileCode::store_slot(uint32_t slot) {
  if (slot > max_slot) return instruction("st32 operand");
  word(store_word | slot);
  return {};
}

size_t TileCode::pending_branch(uint32_t r) {
  word(branch_word | (r << 20));
  // The register is not range-checked here; the target bits stay zero until complete_branch.
  return words.size() - 1;
}

CodegenResult<void> TileCode::complete_branch(size_t index, uint32_t target) {
  if (!code_target(target)) return instruction("brz operand");
  // ORs the target into the pending word, so each branch can be completed only once; on a bad
  // target the word keeps its zero target.
  words[index] |= target >> 2;
  return {};
}

void TileCode::data_block(uint32_t r, uint32_t placeholder, std::vector<uint32_t> block) {
  // The placeholder's index is recorded before the word is appended, so it points at that word.
  data.push_back({words.size(), r, std::move(block)});
  word(placeholder);
}

CodegenResult<std::vector<uint8_t>> TileCode::finish(uint32_t code_address) {
  for (DataBlock& block : data) {
    // Each block's address follows the code and every earlier block, because earlier blocks are
    // appended before the next address is taken; the address must fit the one-word setzi form.
    VYR_TRY_ASSIGN(at, next_address(code_address));
    if (block.register_number > max_register || at >= setzi_limit) return instruction("setzi operand");
    words[block.placeholder] = setzi_word + (block.register_number << 20) + at;
    words.insert(words.end(), block.words.begin(), block.words.end());
  }
  return little_endian_bytes(words);
}

}  // namespace vyr_codegen::supervisor
