// The accelerator's 8-bit float (1 sign, 4 exponent bits with bias 8, 3
// mantissa bits; no infinities, 0x80 is NaN), scaled per tensor by a power of
// two.
#pragma once

#include <cstdint>

namespace vyr_codegen::f143 {

// The byte of `x` in a tensor with this scale exponent: x x 2^-scale_exponent
// rounded to nearest (ties to even), saturating at +-240.
uint8_t f143_from_f32(int8_t scale_exponent, float x);

}  // namespace vyr_codegen::f143
