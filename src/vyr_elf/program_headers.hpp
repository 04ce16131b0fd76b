// The program headers of an ELF file of either class (32- or 64-bit) and
// either byte order: all that a loader of executables needs, for files that
// come from outside the project's own toolchain.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vyr_elf/error.hpp"

namespace vyr_elf::object {

struct ProgramHeader {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t virtual_address = 0;
  uint64_t file_size = 0;
  uint64_t memory_size = 0;
  bool operator==(const ProgramHeader&) const = default;
};

// Every program header in file order; each one's file bytes are checked to
// lie inside `bytes`.
std::expected<std::vector<ProgramHeader>, ObjectError> program_headers(std::span<const uint8_t> bytes);

}  // namespace vyr_elf::object
