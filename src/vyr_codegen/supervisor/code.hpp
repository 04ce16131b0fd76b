// Supervisor code under construction: the instruction encoders, branches whose
// target is filled in later, and data blocks appended after the code.
//
// Register 11 is the stack pointer; loop state lives in 32-bit slots above
// it (slot k at byte offset 4k). Register 0 is the scratch register of loops
// and jumps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/supervisor/words.hpp"

namespace vyr_codegen::supervisor {

// The words as little-endian bytes, the form in which tile memory holds code
// and tables.
std::vector<uint8_t> little_endian_bytes(std::span<const uint32_t> words);

// Words appended after the code; the placeholder word becomes a load of the
// block's address into `register_number`.
struct DataBlock {
  size_t placeholder = 0;
  uint32_t register_number = 0;
  std::vector<uint32_t> words;

  bool operator==(const DataBlock&) const = default;
};

class TileCode {
 public:
  std::vector<uint32_t> words;
  std::vector<DataBlock> data;

  // Tile address of word `index` of code placed at `code_address`.
  static CodegenResult<uint32_t> address(uint64_t index, uint32_t code_address);
  // Tile address of the next word.
  CodegenResult<uint32_t> next_address(uint32_t code_address) const { return address(words.size(), code_address); }

  void word(uint32_t w) { words.push_back(w); }
  // Register `r` (at most 15) set to `value`: one word below 0x100000, else
  // three (upper bits, shift left by 12, add the low 12 bits).
  CodegenResult<void> setzi(uint32_t r, uint32_t value);
  // Calls of a runtime entry point.
  CodegenResult<void> call(uint32_t target);
  // Calls of kernels, copy routines, cycle samples and exchange rows.
  CodegenResult<void> routine_call(uint32_t target);
  // Call of the worker barrier.
  CodegenResult<void> barrier_call(uint32_t target);
  // Register 0 set to `target`, then a jump to it.
  CodegenResult<void> jump(uint32_t target);
  // Adds a signed 16-bit value to register 11.
  CodegenResult<void> add_immediate(int64_t value);
  // Adds `value` to register `r` (at most 15) in additions of -32768..=32767.
  void add_chunked(uint32_t r, int64_t value);
  // Register `r` loaded from slot `slot`.
  CodegenResult<void> load_slot(uint32_t r, uint32_t slot);
  // Register 0 stored into slot `slot`.
  CodegenResult<void> store_slot(uint32_t slot);
  // A branch when register `r` (0 or 2) is zero, target still unknown; returns
  // its word index for `complete_branch`.
  size_t pending_branch(uint32_t r);
  CodegenResult<void> complete_branch(size_t index, uint32_t target);
  // A data block loaded into `r` by `placeholder`, a word added here.
  void data_block(uint32_t r, uint32_t placeholder, std::vector<uint32_t> block);
  // Appends the data blocks in creation order, fills their placeholders and
  // returns the code as little-endian bytes.
  CodegenResult<std::vector<uint8_t>> finish(uint32_t code_address);

 private:
  CodegenResult<void> call_with(uint32_t form, uint32_t target);
};

}  // namespace vyr_codegen::supervisor
