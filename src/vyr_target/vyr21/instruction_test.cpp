/*
 * Checks encode_delay_m at both ends of its range, and checks that every out-of-range count gives
 * the same error text and debug form.
 */
#include "vyr_target/vyr21/instruction.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_target::vyr21::instruction;

TEST(EncodeDelay, Range) {
  EXPECT_EQ(encode_delay_m(1), 0x40A00000u);
  EXPECT_EQ(encode_delay_m(2), 0x40A00001u);
  EXPECT_EQ(encode_delay_m(524288), 0x40A00000u | 0x7FFFFu);
  // Zero, one past the maximum and the largest uint32_t must all fail.
  for (uint32_t cycles : {0u, 524289u, 0xFFFFFFFFu}) {
    auto r = encode_delay_m(cycles);
    ASSERT_FALSE(r) << cycles;
    EXPECT_EQ(r.error().message(), "invalid supervisor instruction: processor delay range");
    EXPECT_EQ(vyr_support::debug(r.error()), "InstructionError(\"processor delay range\")");
  }
}

}  // namespace
