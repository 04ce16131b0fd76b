/*
 * Exercises the exchange-test routines through invoke: the word comparison passes on matching
 * counted words, traps with DebugBreak on the first difference and faults on bad operands, while
 * the delay charges per iteration.
 */
#include <gtest/gtest.h>

#include "sim/natives.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

TEST(TestRoutineNatives, AssertEqualPassesOnEqualWordsAndTrapsOnTheFirstDifference) {
  Tile tile(0);
  put(tile, 0x60000, {1, 2, 3});
  put(tile, 0x61000, {1, 2, 3});
  EXPECT_EQ(invoke(tile, 0xF8000200, {0x60000, 0x60000, 0x61000, 3}).kind, NativeOutcome::Kind::Return);
  // Only the counted words are compared.
  put(tile, 0x61000, {1, 2, 4});
  EXPECT_EQ(invoke(tile, 0xF8000200, {0x60000, 0x60000, 0x61000, 2}).kind, NativeOutcome::Kind::Return);
  const NativeOutcome out = invoke(tile, 0xF8000200, {0x60000, 0x60000, 0x61000, 3});
  EXPECT_EQ(out.kind, NativeOutcome::Kind::Fault);
  EXPECT_EQ(out.exception, static_cast<uint32_t>(DebugBreak));
  // Word 2 lies 8 bytes past $m3, hence 0x60008.
  EXPECT_EQ(out.reason, "static_assert_equal_u32: word 2 at 0x60008 holds 0x00000003, expected 0x00000004");
  // The receive address in $m2 alone does not count: $m3 is what is compared.
  EXPECT_EQ(invoke(tile, 0xF8000200, {0x61000, 0x60000, 0x60000, 3}).kind, NativeOutcome::Kind::Return);
  // Two words from 0xE7FFC need 8 bytes and run past the memory's end at 0xE8000, so the bounds
  // check faults before any comparison.
  EXPECT_EQ(invoke(tile, 0xF8000200, {0x60000, 0xE7FFC, 0x60000, 2}).exception, static_cast<uint32_t>(BadAddress));
}

TEST(TestRoutineNatives, WorkerDelayChargesItsIterations) {
  Tile tile(0);
  const uint64_t one = invoke(tile, 0xF8000201, {0x60000, 0x60000, 1}).cycles;
  const uint64_t hundred = invoke(tile, 0xF8000201, {0x60000, 0x60000, 100}).cycles;
  // The difference cancels the fixed 10 cycles, leaving six per extra iteration counted in $m4,
  // the third register.
  EXPECT_EQ(hundred - one, 99u * 6u);
}

}  // namespace
}  // namespace vyr_sim
