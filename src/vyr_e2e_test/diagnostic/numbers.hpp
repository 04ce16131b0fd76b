// Element encodings of host images and device memory: what the device stores
// for an f32 in each precision, and the way back. All encodings are
// little-endian: F32 binary32, F16 binary16 rounded to nearest-even, F8F143
// one byte with the tensor's scale exponent (0x80 reads back as NaN).
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_e2e_test/diagnostic/error.hpp"

namespace vyr_e2e_test::diagnostic {

using vyr_codegen::tensor::layout::Precision;

// binary16 bits of x, rounded to nearest-even; magnitudes of 65520 and above
// become infinities, NaN stays NaN.
uint16_t f16_bits_from_f32(float x);
// Inline: an output check decodes every element of a whole board's output.
inline float f32_from_f16_bits(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  const uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0) {
    // A multiple of 2^-24 below 2^-14: the product is exact (and no library
    // call, which a zero's decode would otherwise pay for).
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000 | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}
// The value of an F8F143 byte in a tensor with this scale exponent.
float f32_from_f143(int8_t scale_exponent, uint8_t byte);

// x as the device stores it in precision p.
float round_to_precision(float x, Precision p);

// Writes the p.bytes() bytes of x's encoding at `out`.
void encode_value(float x, Precision p, uint8_t* out);
// The value stored at `bytes`, which hold at least p.bytes() bytes. Inline:
// an output check decodes every element of a whole board's output.
inline float stored_value(const uint8_t* bytes, Precision p) {
  switch (p.kind) {
    case Precision::Kind::F32:
      return std::bit_cast<float>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                  static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    case Precision::Kind::F16: return f32_from_f16_bits(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
    case Precision::Kind::F8F143: return f32_from_f143(p.scale_exponent, bytes[0]);
  }
  return std::numeric_limits<float>::quiet_NaN();
}
// Decodes the first element of `bytes`; "truncated diagnostic value" when
// fewer bytes than one element are given.
std::expected<float, DiagnosticError> decode_value(std::span<const uint8_t> bytes, Precision p);

}  // namespace vyr_e2e_test::diagnostic
