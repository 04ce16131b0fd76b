/*
 * Tests that pin StressRng to fixed reference outputs, so that any change to its mixing, to the
 * unbiased bounded draws, to coin or to the shuffle order shows. Each test builds a fresh
 * generator from a fixed seed and compares a short run of draws with literal values.
 */
#include "vyr_e2e_test/exchange_stress/generator.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_e2e_test::exchange_stress::StressRng;

// Expected values come from a separate big-integer model of the generator.

TEST(StressRng, OutputsOfKnownSeeds) {
  // Seed 0 is a valid starting state, and the generator still yields nonzero mixed outputs from
  // it.
  StressRng zero(0);
  EXPECT_EQ(zero.next(), 0x9a45cd888d59f0d6ULL);
  EXPECT_EQ(zero.next(), 0x01445b6a189663f5ULL);
  EXPECT_EQ(zero.next(), 0x1842218b97e7a496ULL);
  StressRng standard(0x5659523231000001ULL);
  EXPECT_EQ(standard.next(), 0x8e21354ffb1b739fULL);
  EXPECT_EQ(standard.next(), 0x32ce83cf26ecbee8ULL);
}

TEST(StressRng, SmallDraws) {
  StressRng wide(42);
  std::vector<uint64_t> drawn;
  // below and below32 use the same seed but draw from the full 64-bit output and the low 32 bits
  // respectively, so the two sequences differ.
  for (int i = 0; i < 8; ++i) drawn.push_back(wide.below(7));
  EXPECT_EQ(drawn, (std::vector<uint64_t>{5, 3, 5, 0, 3, 3, 6, 2}));
  StressRng narrow(42);
  std::vector<uint32_t> drawn32;
  for (int i = 0; i < 8; ++i) drawn32.push_back(narrow.below32(9));
  EXPECT_EQ(drawn32, (std::vector<uint32_t>{4, 2, 6, 4, 3, 2, 5, 0}));
}

TEST(StressRng, LargeBoundsRedrawBelowTheThreshold) {
  // With n just above half the range, about half of the outputs are redrawn.
  StressRng wide(1);
  std::vector<uint64_t> drawn;
  // A bound of 2^63 + 1 leaves almost half of the 64-bit outputs in the rejected range, so this
  // run also pins which outputs get redrawn. The 32-bit variant does the same against 2^31 + 1.
  for (int i = 0; i < 6; ++i) drawn.push_back(wide.below((1ULL << 63) + 1));
  EXPECT_EQ(drawn, (std::vector<uint64_t>{7183785917964349656ULL, 89281162653717348ULL, 7204196869563128509ULL,
                                          7825417434741854613ULL, 586930841709642309ULL, 1475398688767159459ULL}));
  StressRng narrow(1);
  std::vector<uint32_t> drawn32;
  for (int i = 0; i < 6; ++i) drawn32.push_back(narrow.below32((1u << 31) + 1));
  EXPECT_EQ(drawn32, (std::vector<uint32_t>{2039292739, 287036260, 668140101, 1876021323, 748669715, 1817372834}));
}

TEST(StressRng, CoinIsTrueOnEvenOutputs) {
  StressRng rng(7);
  std::vector<bool> coins;
  for (int i = 0; i < 8; ++i) coins.push_back(rng.coin());
  // coin reads the parity of one next() output, so each coin consumes exactly one draw.
  EXPECT_EQ(coins, (std::vector<bool>{false, true, false, false, true, false, false, true}));
}

TEST(StressRng, ShuffleSwapsUpwards) {
  StressRng rng(3);
  std::vector<int> items = {0, 1, 2, 3, 4, 5};
  rng.shuffle(items);
  // The shuffle walks i upwards from 1 and swaps items[i] with a draw in [0, i]. Any change in the
  // draw order would change this permutation.
  EXPECT_EQ(items, (std::vector<int>{2, 3, 0, 1, 5, 4}));
}

}  // namespace
