#include "sim/numbers.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace vyr_sim {

float f16_to_f32(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | mantissa << 13);
  if (exponent != 0) return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
  // Subnormal (or zero): mantissa x 2^-24, exact in single precision.
  const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  return sign ? -magnitude : magnitude;
}

uint16_t f32_to_f16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent == 0xFF) {
    if (mantissa == 0) return sign | 0x7C00;
    return static_cast<uint16_t>(sign | 0x7E00 | mantissa >> 13);
  }
  // Work on the magnitude as an integer count of 2^-24 units (the half
  // subnormal step) scaled by 2^13 so the rounding bits survive.
  const int32_t e = static_cast<int32_t>(exponent) - 127;
  if (e >= 16) return sign | 0x7C00;
  if (e >= -14) {
    // Normal half: 10 mantissa bits, round the 13 dropped bits.
    uint32_t h = static_cast<uint32_t>(e + 15) << 10 | mantissa >> 13;
    const uint32_t rest = mantissa & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // may carry into the exponent, up to infinity
    return static_cast<uint16_t>(sign | h);
  }
  if (e < -25) return sign;  // below half the smallest subnormal
  // Subnormal half: value = (1.mantissa) x 2^e = m24 x 2^-24 with m24 = full >> shift.
  const uint32_t full = mantissa | 0x800000;
  const uint32_t shift = static_cast<uint32_t>(-e - 1);  // 14..24
  uint32_t h = full >> shift;
  const uint32_t rest = full & ((1u << shift) - 1);
  const uint32_t half_way = 1u << (shift - 1);
  if (rest > half_way || (rest == half_way && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

float f8_value(uint8_t byte) {
  if (byte == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const int exponent = (byte >> 3) & 0xF;
  const int mantissa = byte & 7;
  const float magnitude =
      exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10) : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (byte & 0x80) ? -magnitude : magnitude;
}

uint8_t f8_from_f32(int32_t scale, float value) {
  // 2^-scale in single precision: infinite for scale -128, zero for very
  // large scales, as the format's own conversion defines it.
  const float s = scale <= -128 ? std::numeric_limits<float>::infinity() : std::ldexp(1.0f, -scale);
  const float y = value * s;
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  const uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float a = std::fabs(y);
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  if (a < 0x1p-7f) {
    const float n = std::nearbyint(a * 1024.0f);  // the default rounding: to nearest, ties to even
    const int k = static_cast<int>(std::fmin(n, 255.0f));
    if (k == 0) return 0x00;
    return static_cast<uint8_t>(sign | (k < 8 ? k : 8));
  }
  int e = std::ilogb(a);
  int n = static_cast<int>(std::nearbyint((std::ldexp(a, -e) - 1.0f) * 8.0f));
  if (n == 8) {
    n = 0;
    ++e;
  }
  const int field = e + 8;
  if (field > 15) return sign | 0x7F;
  return static_cast<uint8_t>(sign | field << 3 | n);
}

float scale_by_power_of_two(float value, int32_t exponent) { return std::ldexp(value, exponent); }

}  // namespace vyr_sim
