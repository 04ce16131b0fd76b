#include "sim/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vyr_sim {
namespace {

TEST(HalfCodec, DecodesEveryClass) {
  const std::pair<uint16_t, float> cases[] = {
      {0x0000, 0.0f},          {0x3C00, 1.0f},         {0xC000, -2.0f},      {0x3555, 0.333251953125f},
      {0x7BFF, 65504.0f},      {0x0400, 0x1p-14f},     {0x0001, 0x1p-24f},   {0x03FF, 1023 * 0x1p-24f},
      {0x7C00, INFINITY},      {0xFC00, -INFINITY},    {0xBEEF, -1.7333984375f},
  };
  for (auto [half, value] : cases) EXPECT_EQ(f16_to_f32(half), value) << std::hex << half;
  EXPECT_TRUE(std::signbit(f16_to_f32(0x8000)));
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
  EXPECT_TRUE(std::isnan(f16_to_f32(0xFC01)));
}

TEST(HalfCodec, RoundsToNearestEvenAtEveryBoundary) {
  const std::pair<float, uint16_t> cases[] = {
      {1.0f, 0x3C00},
      {1.0f + 0x1p-11f, 0x3C00},                 // tie between 0x3C00 and 0x3C01: even
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},      // just above the tie
      {1.0f + 3 * 0x1p-11f, 0x3C02},             // tie between 0x3C01 and 0x3C02: even
      {1.0f + 0x1p-11f - 0x1p-22f, 0x3C00},      // just below the tie
      {2.0f - 0x1p-12f, 0x4000},                 // carries into the exponent
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},                        // below the halfway point to 65536
      {65520.0f, 0x7C00},                        // the tie rounds to infinity
      {1e9f, 0x7C00},
      {-1e9f, 0xFC00},
      {0x1p-14f, 0x0400},                        // smallest normal
      {0x1p-24f, 0x0001},                        // smallest subnormal
      {0x1p-25f, 0x0000},                        // tie to even (zero)
      {0x1p-25f + 0x1p-40f, 0x0001},             // just above the tie
      {3 * 0x1p-25f, 0x0002},                    // tie between 1 and 2: even
      {1023.5f * 0x1p-24f, 0x0400},              // subnormal rounds up into the smallest normal
      {-0.0f, 0x8000},
      {1e-30f, 0x0000},
      {INFINITY, 0x7C00},
  };
  for (auto [value, half] : cases) EXPECT_EQ(f32_to_f16(value), half) << value;
}

TEST(HalfCodec, NaNStaysNaNAndEveryHalfRoundTrips) {
  EXPECT_EQ(f32_to_f16(std::numeric_limits<float>::quiet_NaN()) & 0x7E00, 0x7E00);
  // A signalling payload whose top bits would be lost still gives a NaN.
  EXPECT_EQ(f32_to_f16(std::bit_cast<float>(0xFF800001u)) & 0xFE00, 0xFE00);
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float v = f16_to_f32(static_cast<uint16_t>(h));
    if (std::isnan(v)) continue;
    ASSERT_EQ(f32_to_f16(v), h) << std::hex << h;
  }
}

// The 8-bit format's own table of conversions and values.
TEST(EightBitFloat, EncodesTheFormatTable) {
  struct Case {
    float x;
    uint8_t code;
    float value;
  };
  const Case cases[] = {
      {1.0f, 0x40, 1.0f},        {-1.0f, 0xC0, -1.0f},       {0.5f, 0x38, 0.5f},
      {3.0f, 0x4C, 3.0f},        {-2.5f, 0xCA, -2.5f},       {0.1f, 0x25, 0.1015625f},
      {1.0625f, 0x40, 1.0f},     {1.1875f, 0x42, 1.25f},     {1.9375f, 0x48, 2.0f},
      {232.0f, 0x7E, 224.0f},    {239.0f, 0x7F, 240.0f},     {240.0f, 0x7F, 240.0f},
      {1000.0f, 0x7F, 240.0f},   {INFINITY, 0x7F, 240.0f},   {-300.0f, 0xFF, -240.0f},
      {-INFINITY, 0xFF, -240.0f}, {0x1p-7f, 0x08, 0x1p-7f},  {0.0078f, 0x08, 0x1p-7f},
      {0x1p-10f, 0x01, 0x1p-10f}, {3 * 0x1p-10f, 0x03, 3 * 0x1p-10f},
      {0x1p-11f, 0x00, 0.0f},    {3 * 0x1p-11f, 0x02, 2 * 0x1p-10f},
      {0.0001f, 0x00, 0.0f},     {-0.0001f, 0x00, 0.0f},     {-0.0f, 0x00, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f8_from_f32(0, c.x), c.code) << c.x;
    EXPECT_EQ(f8_value(c.code), c.value) << c.x;
  }
  EXPECT_EQ(f8_from_f32(0, NAN), 0x80);
  EXPECT_TRUE(std::isnan(f8_value(0x80)));
}

TEST(EightBitFloat, ScalesByThePowerOfTwo) {
  EXPECT_EQ(f8_from_f32(2, 4.0f), 0x40);
  EXPECT_EQ(f8_from_f32(-3, 1.0f), 0x58);
  EXPECT_EQ(f8_value(0x58), 8.0f);
  EXPECT_EQ(f8_from_f32(4, 100.0f), 0x54);
  EXPECT_EQ(f8_value(0x54), 6.0f);
  EXPECT_EQ(f8_from_f32(-128, 1e-30f), 0x7F);
  EXPECT_EQ(f8_from_f32(-128, -1.0f), 0xFF);
  EXPECT_EQ(f8_from_f32(-128, 0.0f), 0x80);
  EXPECT_EQ(f8_from_f32(127, 1.0f), 0x00);
}

TEST(EightBitFloat, EveryCodeDecodesAndEncodesBack) {
  for (uint32_t b = 0; b < 256; ++b) {
    if (b == 0x80) continue;
    const float v = f8_value(static_cast<uint8_t>(b));
    // Normal codes grow by one mantissa step, subnormals by 2^-10.
    if ((b & 0x7F) != 0 && (b & 0x7F) != 0x7F) {
      const float next = f8_value(static_cast<uint8_t>(b + 1));
      EXPECT_GT(std::fabs(next), std::fabs(v)) << b;
    }
    EXPECT_EQ(f8_from_f32(0, v), b == 0 ? 0 : b) << b;
  }
  EXPECT_EQ(f8_value(0x7F), 240.0f);
  EXPECT_EQ(f8_value(0x07), 7 * 0x1p-10f);
  EXPECT_EQ(f8_value(0x09), 0x1p-7f * 1.125f);
}

}  // namespace
}  // namespace vyr_sim
