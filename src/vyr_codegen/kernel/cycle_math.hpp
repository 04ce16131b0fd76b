// The arithmetic of the kernel cycle models: unsigned 64-bit, every sum and
// product saturating at 2^64 - 1. The operands are never negative.
#pragma once

#include <concepts>
#include <cstdint>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::cycle_math {

template <std::integral... T>
constexpr uint64_t sat_add(uint64_t a, T... rest) {
  ((a = vyr_support::saturating_add<uint64_t>(a, static_cast<uint64_t>(rest))), ...);
  return a;
}

template <std::integral... T>
constexpr uint64_t sat_mul(uint64_t a, T... rest) {
  ((a = vyr_support::saturating_mul<uint64_t>(a, static_cast<uint64_t>(rest))), ...);
  return a;
}

// a - b, or 0 when b > a: the max(a - b, 0) of the models.
constexpr uint64_t sat_sub(uint64_t a, uint64_t b) { return vyr_support::saturating_sub(a, b); }

// ceil(a / b), b > 0.
constexpr uint64_t ceil_div(uint64_t a, uint64_t b) { return vyr_support::div_ceil(a, b); }

// [x] of the models: 1 when x holds, else 0.
constexpr uint64_t iverson(bool x) { return x ? 1 : 0; }

}  // namespace vyr_codegen::kernel::cycle_math
