/*
 * Checks the element encodings. The f16 encoder is checked at its round-to-nearest-even boundaries
 * and the decoder on each value class. All 65536 half codes are round-tripped. F8F143 is decoded
 * from a table and round-tripped at several scale exponents, with saturation and NaN kept.
 * encode_value is checked for little-endian byte order, and decode_value for its truncation check.
 */
#include "vyr_e2e_test/diagnostic/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "vyr_codegen/f143.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;

// Comparing bit patterns tells apart -0 from +0 and fixes a NaN's payload, which float equality
// cannot.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

struct HalfCase {
  float value;
  uint16_t half;
};

TEST(F16, EncodesWithRoundToNearestEven) {
  // Ties are tried at three scales: the subnormal unit 2^-24, the unit 2^-10 at 1.0, and the
  // overflow threshold at 65520.
  const HalfCase cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65519.996f, 0x7BFF},  // just below the halfway point to 2^16
      {65520.0f, 0x7C00},    // halfway rounds to the even (infinite) code
      {-65520.0f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {0x1p-14f, 0x0400},                // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},     // halfway below it rounds up to even 1024
      {0x1p-14f - 0x1p-24f, 0x03FF},     // largest subnormal
      {0x1p-24f, 0x0001},                // smallest subnormal
      {0x1p-25f, 0x0000},                // halfway to zero: even
      {0x1.8p-25f, 0x0001},              // above halfway
      {0x1.8p-24f, 0x0002},              // 1.5 units: even
      {1.0f + 0x1p-11f, 0x3C00},         // tie: down to even
      {1.0f + 0x1.8p-10f, 0x3C02},       // 1.5 units: tie up to even
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
      {2047.0f / 1024.0f + 0x1p-11f, 0x4000},  // carry into the exponent
  };
  for (const HalfCase& c : cases) {
    EXPECT_EQ(f16_bits_from_f32(c.value), c.half) << c.value;
  }
  // NaN is checked by class only, an all-ones exponent with a nonzero mantissa, not by one
  // payload.
  const uint16_t nan = f16_bits_from_f32(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x3FF, 0);
}

TEST(F16, DecodesEveryClass) {
  EXPECT_EQ(f32_from_f16_bits(0x3C00), 1.0f);
  EXPECT_EQ(f32_from_f16_bits(0x7BFF), 65504.0f);
  EXPECT_EQ(f32_from_f16_bits(0x0001), 0x1p-24f);
  EXPECT_EQ(f32_from_f16_bits(0x03FF), 0x1p-14f - 0x1p-24f);
  // -0.0f equals 0.0f as floats, so only the bits show that the sign survives.
  EXPECT_EQ(bits(f32_from_f16_bits(0x8000)), 0x80000000u);
  EXPECT_EQ(f32_from_f16_bits(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(f32_from_f16_bits(0x7E00)));
}

TEST(F16, EveryHalfRoundTrips) {
  // Every non-NaN half, zeros and infinities included, must re-encode to its own code and pass f16
  // rounding unchanged in its bits.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float v = f32_from_f16_bits(static_cast<uint16_t>(h));
    if (std::isnan(v)) continue;
    ASSERT_EQ(f16_bits_from_f32(v), h) << std::hex << h;
    ASSERT_EQ(bits(round_to_precision(v, Precision::f16())), bits(v));
  }
  // 0.1 is 1.6 * 2^-4, and 0.6 * 1024 = 614.4 rounds to 614, so the half is 1638/16384 =
  // 0.0999755859375.
  EXPECT_EQ(round_to_precision(0.1f, Precision::f16()), 0.0999755859375f);
  EXPECT_EQ(round_to_precision(0.1f, Precision::f32()), 0.1f);
}

struct ByteCase {
  uint8_t byte;
  int8_t scale;
  float value;
};

TEST(F8F143, DecodesBytes) {
  // Following the decoder, bit 7 is the sign, bits 3-6 the exponent e and bits 0-2 the mantissa m.
  // The value is (1+m/8)*2^(e-8), or m*2^-10 when e is 0, times 2^scale. For example, 0x7F has e =
  // 15 and m = 7, giving 1.875*128 = 240.
  const ByteCase cases[] = {
      {0x00, 0, 0.0f},   {0x40, 0, 1.0f},    {0x40, -2, 0.25f},    {0xC4, 0, -1.5f},   {0x7F, 0, 240.0f},
      {0x7F, 3, 1920.0f}, {0xFF, 0, -240.0f}, {0x01, 0, 0x1p-10f}, {0x07, 0, 0x7p-10f}, {0x08, 0, 0x1p-7f},
      {0x87, 1, -0x7p-9f},
  };
  for (const ByteCase& c : cases) {
    EXPECT_EQ(f32_from_f143(c.scale, c.byte), c.value) << int(c.byte) << " " << int(c.scale);
  }
  // At the extreme scales too, 0x80 gives the canonical quiet NaN bits and 0x00 gives +0.
  for (int8_t scale : {int8_t{-128}, int8_t{0}, int8_t{127}}) {
    EXPECT_EQ(bits(f32_from_f143(scale, 0x80)), 0x7FC00000u);
    EXPECT_EQ(bits(f32_from_f143(scale, 0x00)), 0u);
  }
}

TEST(F8F143, EveryByteButNanRoundTrips) {
  // The encoder must invert the decoder for every byte but 0x80 at each scale, and rounding must
  // leave decoded values unchanged.
  for (int8_t scale : {int8_t{-3}, int8_t{0}, int8_t{5}}) {
    for (uint32_t b = 0; b <= 0xFF; ++b) {
      if (b == 0x80) continue;
      const float v = f32_from_f143(scale, static_cast<uint8_t>(b));
      EXPECT_EQ(vyr_codegen::f143::f143_from_f32(scale, v), b) << b << " " << int(scale);
      EXPECT_EQ(bits(round_to_precision(v, Precision::f8f143(scale))), bits(v));
    }
  }
}

TEST(F8F143, RoundingSaturatesAndKeepsNan) {
  for (int8_t e : {int8_t{-4}, int8_t{0}, int8_t{6}}) {
    const float unit = std::ldexp(1.0f, e);
    // 1000 units exceed the largest magnitude of 240 units and saturate instead of becoming
    // infinite.
    EXPECT_EQ(round_to_precision(1000.0f * unit, Precision::f8f143(e)), 240.0f * unit);
    EXPECT_EQ(round_to_precision(-1000.0f * unit, Precision::f8f143(e)), -240.0f * unit);
    EXPECT_TRUE(std::isnan(round_to_precision(std::numeric_limits<float>::quiet_NaN(), Precision::f8f143(e))));
    // Near 1 the step is 1/8, and 1.1 is closer to 1.125 (0.025 away) than to 1.0.
    EXPECT_EQ(round_to_precision(1.1f * unit, Precision::f8f143(e)), 1.125f * unit);
  }
}

TEST(EncodeValue, LittleEndianBytes) {
  // 0xEE filler shows that only p.bytes() bytes are written.
  std::vector<uint8_t> out(4, 0xEE);
  encode_value(1.0f, Precision::f32(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  out.assign(4, 0xEE);
  encode_value(-2.0f, Precision::f16(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0xC0, 0xEE, 0xEE}));
  out.assign(4, 0xEE);
  encode_value(-1.5f, Precision::f8f143(0), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0xC4, 0xEE, 0xEE, 0xEE}));
}

TEST(DecodeValue, ReadsTheFirstElementAndRejectsShortInput) {
  const std::vector<uint8_t> bytes = {0x00, 0x3C, 0x80, 0x3F, 0x55};
  EXPECT_EQ(decode_value(bytes, Precision::f16()).value(), 1.0f);
  // Bytes 3C 80 3F 55 read little-endian give 0x553F803C.
  EXPECT_EQ(decode_value(std::span(bytes).subspan(1, 4), Precision::f32()).value(), std::bit_cast<float>(0x553F803Cu));
  EXPECT_EQ(decode_value(std::span(bytes).subspan(4, 1), Precision::f8f143(0)).value(), f32_from_f143(0, 0x55));

  struct Short {
    size_t size;
    Precision precision;
  };
  // One byte short of each width fails, including an empty span for the one-byte precision; the
  // exact widths below succeed.
  for (const Short& s : {Short{1, Precision::f16()}, Short{3, Precision::f32()}, Short{0, Precision::f8f143(0)}}) {
    auto r = decode_value(std::span(bytes).first(s.size), s.precision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "truncated diagnostic value");
  }
  EXPECT_TRUE(decode_value(std::span(bytes).first(2), Precision::f16()));
  EXPECT_TRUE(decode_value(std::span(bytes).first(4), Precision::f32()));
  EXPECT_TRUE(decode_value(std::span(bytes).first(1), Precision::f8f143(0)));
}

}  // namespace
