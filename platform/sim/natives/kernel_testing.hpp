// Helpers of the kernel routine tests: halves and 8-bit floats written at
// storage indices, an exact comparison that reports every element whose
// bits differ, and a case's outcome checked against the fault it expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/natives.hpp"
#include "sim/numbers.hpp"
#include "sim/tile.hpp"

namespace vyr_sim::testing {

inline uint16_t half(float v) { return f32_to_f16(v); }

inline void put_half(Tile& tile, uint32_t base, uint32_t index, float v) { tile.memory.write16(base + 2 * index, half(v)); }
inline void put_halves(Tile& tile, uint32_t base, const std::vector<float>& values) {
  for (uint32_t i = 0; i < values.size(); ++i) put_half(tile, base, i, values[i]);
}
inline void put_zero_halves(Tile& tile, uint32_t base, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) tile.memory.write16(base + 2 * i, 0);
}
inline std::vector<uint16_t> halves(const Tile& tile, uint32_t base, uint32_t count) {
  std::vector<uint16_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = tile.memory.read16(base + 2 * i);
  return out;
}
inline std::vector<uint16_t> halves_of(const std::vector<float>& values) {
  std::vector<uint16_t> out;
  for (float v : values) out.push_back(half(v));
  return out;
}

// Every index whose stored bits differ, as text; empty when all agree.
template <class T>
std::string bit_mismatches(const std::vector<T>& expected, const std::vector<T>& actual) {
  std::string out;
  if (expected.size() != actual.size()) return fmt::format("{} elements, expected {}", actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) out += fmt::format("[{}] 0x{:x} != 0x{:x}; ", i, actual[i], expected[i]);
  }
  return out;
}

// A routine's outcome in the case `name`: with no `reason` it returns, with
// one it faults with exception 12 (a word or shape the routine was not built
// for) and exactly that reason. True when it faulted, so the case can check
// that nothing was written.
inline bool expect_returns_or_faults(const NativeOutcome& r, const std::string& reason, std::string_view name) {
  if (reason.empty()) {
    EXPECT_EQ(r.kind, NativeOutcome::Kind::Return) << name << ": " << r.reason;
    return false;
  }
  EXPECT_EQ(r.kind, NativeOutcome::Kind::Fault) << name;
  EXPECT_EQ(r.exception, static_cast<uint32_t>(InvalidInstruction)) << name;
  EXPECT_EQ(r.reason, reason) << name;
  return true;
}

}  // namespace vyr_sim::testing
