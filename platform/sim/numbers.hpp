// The card's own number formats: IEEE half precision and the 8-bit float
// (1 sign, 4 exponent bits with bias 8, 3 mantissa bits; no infinities, 0x80
// is NaN, 0x7F/0xFF are +-240 and where larger magnitudes saturate). Kernels
// accumulate in single precision and store through these codecs.
#pragma once

#include <cstdint>

namespace vyr_sim {

float f16_to_f32(uint16_t half);
// Round to nearest, ties to even. NaN stays NaN (quiet, sign and the top
// payload bits kept); magnitudes past the largest half overflow to infinity.
uint16_t f32_to_f16(float value);

// The value of an 8-bit float byte, without its tensor's scale.
float f8_value(uint8_t byte);
// The byte of `value` in a tensor whose elements mean byte value x 2^scale.
uint8_t f8_from_f32(int32_t scale, float value);

// value x 2^exponent in single precision, exact unless the result leaves the
// normal range (then rounded as single-precision arithmetic rounds).
float scale_by_power_of_two(float value, int32_t exponent);

}  // namespace vyr_sim
