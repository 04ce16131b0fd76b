// The check that a compiled kernel object is a Vastorn ELF32 little-endian
// object the linker can read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyr_elf/error.hpp"

namespace vyr_elf {

struct ObjectSummary {
  std::string architecture;            // "Vastorn"
  std::vector<std::string> sections;   // section-header order; unreadable names left out
  std::vector<std::string> defined;    // sorted by bytes, duplicates kept
  std::vector<std::string> undefined;  // sorted by bytes, duplicates kept
  std::vector<uint32_t> relocation_types;  // distinct, ascending

  void debug_fmt(vyr_support::DebugWriter& w) const;
  bool operator==(const ObjectSummary&) const = default;
};

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes);

}  // namespace vyr_elf
