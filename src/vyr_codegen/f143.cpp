#include "vyr_codegen/f143.hpp"

#include <cmath>

namespace vyr_codegen::f143 {
namespace {

// Round to nearest integer, ties to even, in single precision.
float round_even(float v) { return std::nearbyint(v); }

}  // namespace

uint8_t f143_from_f32(int8_t scale_exponent, float x) {
  // 2^-scale in single precision: 2^128 does not fit and becomes +infinity.
  float s = std::ldexp(1.0f, -static_cast<int>(scale_exponent));
  float y = x * s;
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  float a = std::fabs(y);
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  if (a < 0.0078125f) {
    float n = round_even(a * 1024.0f);
    if (n > 255.0f) n = 255.0f;
    uint8_t m = static_cast<uint8_t>(n);
    if (m == 0) return 0x00;
    return sign | (m < 8 ? m : uint8_t{8});
  }
  int e = std::ilogb(a);  // 2^e <= a < 2^(e+1), e in -7..7
  float n = round_even((std::ldexp(a, -e) - 1.0f) * 8.0f);
  int mantissa = static_cast<int>(n);
  int field = e + 8;
  if (mantissa == 8) {
    mantissa = 0;
    field += 1;
  }
  if (field > 15) return sign | 0x7F;
  return static_cast<uint8_t>(sign | (field << 3) | mantissa);
}

}  // namespace vyr_codegen::f143
