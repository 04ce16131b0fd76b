#include "vyr_e2e_test/diagnostic/numbers.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "vyr_codegen/f143.hpp"

namespace vyr_e2e_test::diagnostic {

uint16_t f16_bits_from_f32(float x) {
  const uint32_t u = std::bit_cast<uint32_t>(x);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000);
  const uint32_t a = u & 0x7FFFFFFF;
  if (a > 0x7F800000) return sign | 0x7E00;  // NaN
  // 65520 lies halfway between the largest finite half (65504) and 2^16.
  if (a >= 0x477FF000) return sign | 0x7C00;
  if (a < 0x38800000) {
    // Below the smallest normal half (2^-14): a multiple of 2^-24. Scaling by
    // 2^24 is exact; the integer rounding is the only rounding (1024 is the
    // smallest normal's code).
    const float n = std::nearbyint(std::fabs(x) * 16777216.0f);
    return sign | static_cast<uint16_t>(n);
  }
  // Rebias the exponent (127 -> 15) and round the 13 dropped mantissa bits to
  // nearest-even; a carry moves into the exponent.
  uint32_t h = a - (112u << 23);
  h += 0x0FFF + ((h >> 13) & 1);
  return sign | static_cast<uint16_t>(h >> 13);
}

float f32_from_f143(int8_t scale_exponent, uint8_t byte) {
  if (byte == 0x80) return std::bit_cast<float>(0x7FC00000u);
  const uint32_t e = (byte >> 3) & 0xF;
  const float m = static_cast<float>(byte & 7);
  float magnitude = e != 0 ? (1.0f + m / 8.0f) * std::ldexp(1.0f, static_cast<int>(e) - 8) : m * std::ldexp(1.0f, -10);
  if ((byte & 0x80) != 0) magnitude = -magnitude;
  return magnitude * std::ldexp(1.0f, scale_exponent);
}

float round_to_precision(float x, Precision p) {
  switch (p.kind) {
    case Precision::Kind::F32: return x;
    case Precision::Kind::F16: return f32_from_f16_bits(f16_bits_from_f32(x));
    case Precision::Kind::F8F143:
      return f32_from_f143(p.scale_exponent, vyr_codegen::f143::f143_from_f32(p.scale_exponent, x));
  }
  return x;
}

void encode_value(float x, Precision p, uint8_t* out) {
  switch (p.kind) {
    case Precision::Kind::F32: {
      const uint32_t u = std::bit_cast<uint32_t>(x);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
      return;
    }
    case Precision::Kind::F16: {
      const uint16_t h = f16_bits_from_f32(x);
      out[0] = static_cast<uint8_t>(h);
      out[1] = static_cast<uint8_t>(h >> 8);
      return;
    }
    case Precision::Kind::F8F143: out[0] = vyr_codegen::f143::f143_from_f32(p.scale_exponent, x); return;
  }
}

std::expected<float, DiagnosticError> decode_value(std::span<const uint8_t> bytes, Precision p) {
  if (bytes.size() < p.bytes()) return std::unexpected(DiagnosticError::plain(DiagnosticError::Kind::TruncatedValue));
  return stored_value(bytes.data(), p);
}

}  // namespace vyr_e2e_test::diagnostic
