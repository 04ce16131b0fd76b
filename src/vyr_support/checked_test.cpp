/*
 * Tests the checked and saturating integer helpers at the edges of their ranges. Each checked
 * overflow comes back as nullopt, and the value just inside the limit still comes back. Saturating
 * results clamp to the type's maximum or to zero.
 */
#include "vyr_support/checked.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_support;

TEST(Checked, OverflowIsReported) {
  EXPECT_EQ(checked_add<uint32_t>(0xFFFFFFFFu, 1u), std::nullopt);
  EXPECT_EQ(checked_add<uint32_t>(0xFFFFFFFEu, 1u), 0xFFFFFFFFu);
  EXPECT_EQ(checked_mul<uint32_t>(0x10000u, 0x10000u), std::nullopt);
  EXPECT_EQ(checked_mul<uint32_t>(0x10000u, 0xFFFFu), 0xFFFF0000u);
  EXPECT_EQ(checked_sub<uint32_t>(1u, 2u), std::nullopt);
  EXPECT_EQ(checked_div<uint32_t>(1u, 0u), std::nullopt);
  // 0xFFFFFFF1 % 16 is 1, so 15 must be added, giving 0x100000000, one past the uint32 maximum.
  EXPECT_EQ(checked_align_up<uint32_t>(0xFFFFFFF1u, 16u), std::nullopt);
  EXPECT_EQ(checked_align_up<uint32_t>(17u, 16u), 32u);
  EXPECT_EQ(checked_align_up<uint32_t>(32u, 16u), 32u);
}

TEST(Checked, SaturatingCostArithmetic) {
  constexpr uint64_t max = UINT64_MAX;
  EXPECT_EQ(saturating_add<uint64_t>(max, 1), max);
  // (max / 2) * 3 is about 1.5 times max, so the product clamps to max.
  EXPECT_EQ(saturating_mul<uint64_t>(max / 2, 3), max);
  EXPECT_EQ(saturating_sub<uint64_t>(1, 5), 0u);
  EXPECT_EQ(saturating_add<uint64_t>(2, 3), 5u);
}

TEST(Checked, Conversions) {
  EXPECT_EQ(checked_cast<uint16_t>(65536u), std::nullopt);
  EXPECT_EQ(checked_cast<uint16_t>(65535u), 65535);
  // std::in_range rejects -1 for an unsigned target instead of letting it wrap to 0xFFFFFFFF.
  EXPECT_EQ(checked_cast<uint32_t>(-1), std::nullopt);
  EXPECT_EQ(saturating_cast<uint8_t>(300), 255);
  EXPECT_EQ(saturating_cast<uint8_t>(-3), 0);
  EXPECT_EQ(div_ceil<uint32_t>(7, 2), 4u);
  EXPECT_TRUE(is_power_of_two(64u));
  EXPECT_FALSE(is_power_of_two(0u));
  EXPECT_FALSE(is_power_of_two(3u));
}

}  // namespace
