// Supervisor instruction encodings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyr_support/error.hpp"

namespace vyr_target::vyr21::instruction {

class InstructionError final : public vyr_support::Error {
 public:
  explicit InstructionError(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const InstructionError& other) const { return text_ == other.text_; }

 private:
  std::string_view text_;  // always a static text
};

inline constexpr uint32_t max_delay_cycles = 0x80000;

// The instruction that delays the processor by `cycles` (1..=524288).
std::expected<uint32_t, InstructionError> encode_delay_m(uint32_t cycles);

}  // namespace vyr_target::vyr21::instruction
