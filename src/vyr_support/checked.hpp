// Checked and saturating integer arithmetic. Layout and address arithmetic is
// checked (an overflow becomes the caller's error), cost arithmetic saturates.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace vyr_support {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_div(T a, T b) {
  if (b == 0) return std::nullopt;
  return static_cast<T>(a / b);
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return b > a ? T{0} : static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Rounds a up to a multiple of b (b > 0); nullopt on overflow.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T a, T b) {
  T rem = a % b;
  if (rem == 0) return a;
  return checked_add<T>(a, static_cast<T>(b - rem));
}

// Ceiling division (b > 0).
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

// Conversion that fails instead of wrapping or truncating.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Conversion that clamps into the target range.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

template <std::unsigned_integral T>
constexpr bool is_power_of_two(T v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace vyr_support
