// What tile debug access reads: the exception code of a tile context and the
// exchange receive error of a tile. Both are values, not errors.
#pragma once

#include <cstdint>
#include <string_view>

#include "vyr_support/debug.hpp"

namespace vyr_driver {

// Bits 4 to 7 of a context's status word.
enum class TileException : uint8_t {
  None,
  RetirementBreak,
  PatchedBreak0,
  PatchedBreak1,
  BreakOnSync,
  FloatingPoint,
  MemoryConflict,
  InvalidExchangeConfiguration,
  InvalidMemoryAddress,
  InvalidOperand,
  InvalidProgramCounter,
  DataBreak,
  InvalidInstruction,
  ExchangeError,
  MemoryError,
  InstructionBreak,
};

TileException tile_exception_from_status(uint32_t status);
// "TEXCPT_NONE", "TEXCPT_RBRK", ...
std::string_view display(TileException exception);
void debug_fmt(vyr_support::DebugWriter& w, TileException exception);

// Bits 27 to 29 of the tile state register.
enum class TileExchangeReceiveError : uint8_t {
  None,
  InstructionClash,
  InstructionFetchClash,
  Address,
  Workers,
  DataBreak,
  Configuration,
  Modification,
};

void debug_fmt(vyr_support::DebugWriter& w, TileExchangeReceiveError error);

// Debug instruction words.
namespace tdi {
inline constexpr uint32_t read_m = 0x43008070;       // debug data <- $m r, with r << 20
inline constexpr uint32_t set_m0 = 0x41000070;       // $m0 <- debug data
inline constexpr uint32_t set_m1 = 0x41010070;       // $m1 <- debug data
inline constexpr uint32_t load_word = 0x01F01000;    // $m0 <- word at $m1
inline constexpr uint32_t store_word = 0x4F10F000;   // word at $m1 <- $m0
inline constexpr uint32_t read_pc = 0x41000000;      // $m0 <- program counter
inline constexpr uint32_t read_status = 0x41000001;  // $m0 <- status word
}  // namespace tdi

}  // namespace vyr_driver
