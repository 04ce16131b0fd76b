/*
 * Checks f143_from_f32 against hand-computed codes, against scale exponents including those where
 * 2^-scale overflows single precision, and by decoding every code but NaN and encoding it again.
 */
#include "vyr_codegen/f143.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vyr_codegen::f143::f143_from_f32;

TEST(F143, EncodesTheTabulatedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    uint8_t code;
  };
  // 1.9375 gives mantissa 7.5, which rounds to 8 and carries into the exponent field; 1.0625 gives
  // 0.5, which rounds to even 0.
  const Case cases[] = {
      {1.0f, 0x40},    {-1.0f, 0xC0},   {0.5f, 0x38},     {3.0f, 0x4C},           {-2.5f, 0xCA},
      {0.1f, 0x25},    {1.0625f, 0x40}, {1.1875f, 0x42},  {1.9375f, 0x48},        {232.0f, 0x7E},
      {239.0f, 0x7F},  {240.0f, 0x7F},  {1000.0f, 0x7F},  {inf, 0x7F},            {-300.0f, 0xFF},
      {-inf, 0xFF},    {0.0078125f, 0x08}, {0.0078f, 0x08}, {std::ldexp(1.0f, -10), 0x01},
      {3 * std::ldexp(1.0f, -10), 0x03}, {std::ldexp(1.0f, -11), 0x00}, {3 * std::ldexp(1.0f, -11), 0x02},
      {0.0001f, 0x00}, {-0.0001f, 0x00}, {-0.0f, 0x00},   {0.0f, 0x00},
      {std::numeric_limits<float>::quiet_NaN(), 0x80},
  };
  for (const Case& c : cases) EXPECT_EQ(f143_from_f32(0, c.x), c.code) << c.x;
}

TEST(F143, ScaleExponents) {
  EXPECT_EQ(f143_from_f32(2, 4.0f), 0x40);
  EXPECT_EQ(f143_from_f32(-3, 1.0f), 0x58);
  // 100 × 2^-4 = 6.25 = 1.5625 × 2^2: the mantissa 4.5 rounds to even 4, the field is 2 + 8 = 10.
  EXPECT_EQ(f143_from_f32(4, 100.0f), 0x54);
  EXPECT_EQ(f143_from_f32(127, 1.0f), 0x00);
  // 2^128 is infinite in single precision: every finite nonzero value
  // saturates, and zero times infinity is NaN.
  EXPECT_EQ(f143_from_f32(-128, 1e-30f), 0x7F);
  EXPECT_EQ(f143_from_f32(-128, -1e-30f), 0xFF);
  EXPECT_EQ(f143_from_f32(-128, 0.0f), 0x80);
}

TEST(F143, EveryCodeRoundTripsThroughItsValue) {
  for (int code = 0; code < 256; ++code) {
    if (code == 0x80) continue;
    int sign = code & 0x80 ? -1 : 1;
    int e = (code >> 3) & 15;
    int m = code & 7;
    // Field 0 holds m × 2^-10, matching the encoder's small-value branch.
    float value = e == 0 ? m * std::ldexp(1.0f, -10) : std::ldexp(1.0f + m / 8.0f, e - 8);
    uint8_t expected = value == 0.0f ? 0x00 : static_cast<uint8_t>(code);
    EXPECT_EQ(f143_from_f32(0, sign * value), expected) << code;
  }
}

}  // namespace
