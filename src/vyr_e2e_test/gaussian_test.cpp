/*
 * Pins the sampler down through table edges, golden bit patterns, the seed XOR index state,
 * independence from order and thread, and the first two moments over 20000 samples. Samples are
 * compared as raw float bits, so equality is exact.
 */
#include "vyr_e2e_test/gaussian.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using vyr_e2e_test::gaussian;
using vyr_e2e_test::ziggurat_tables;

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(Gaussian, TellingTableEntries) {
  const auto& t = ziggurat_tables();
  EXPECT_DOUBLE_EQ(t.x[0], 3.91075795953709);
  EXPECT_EQ(t.x[1], 3.654152885361009);
  EXPECT_DOUBLE_EQ(t.x[2], 3.4492782985609645);
  EXPECT_DOUBLE_EQ(t.x[255], 0.2152418959132738);
  EXPECT_EQ(t.x[256], 0.0);
  // Given to 15 significant digits.
  EXPECT_NEAR(t.f[0], 0.000477467764586655, 1e-18);
  EXPECT_NEAR(t.f[1], 0.001260285930498598, 1e-18);
  EXPECT_EQ(t.f[256], 1.0);
}

struct Golden {
  uint64_t seed;
  uint64_t index;
  uint32_t bits;
};

TEST(Gaussian, GoldenSamples) {
  // Drawn by an independent implementation of the same generator; index 10
  // and 4382 of seed 7 take the wedge test and the tail.
  const Golden cases[] = {
      {0, 0, 0x3f6f0feb},
      {0, 1, 0x3e146671},
      {0x444941474E4F5354, 0, 0x3f2e8d53},
      {0x444941474E4F5354, 5, 0xbf613d65},
      {12345, 678, 0x3eba6027},
      {7, 0, 0xbe4d51c3},
      {7, 10, 0x3dece74e},
      {7, 4382, 0xc09118f0},
  };
  for (const Golden& g : cases) {
    EXPECT_EQ(bits(gaussian(g.seed, g.index)), g.bits) << g.seed << " " << g.index;
  }
}

TEST(Gaussian, StateIsSeedXorIndex) {
  EXPECT_EQ(bits(gaussian(1, 0)), bits(gaussian(0, 1)));
  // ~0 XOR (~0 - 1) is 1, the same state as 0 XOR 1.
  EXPECT_EQ(bits(gaussian(~0ULL, ~0ULL - 1)), bits(gaussian(0, 1)));
  EXPECT_NE(bits(gaussian(0, 0)), bits(gaussian(0, 1)));
}

TEST(Gaussian, SameSampleOnEveryThreadAndInAnyOrder) {
  std::vector<float> forward(512);
  for (uint64_t i = 0; i < forward.size(); ++i) forward[i] = gaussian(99, i);
  std::vector<float> backward(512);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&backward, t] {
      // Thread t writes indices 511 - t, 507 - t, and so on down below 4. Because i is unsigned,
      // the next subtraction wraps past size and ends the loop. The four threads write disjoint
      // elements.
      for (uint64_t i = backward.size() - 1 - t; i < backward.size(); i -= 4) backward[i] = gaussian(99, i);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(bits(forward[i]), bits(backward[i])) << i;
}

TEST(Gaussian, MomentsOfAStandardNormal) {
  double sum = 0.0;
  double squares = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double v = gaussian(99, i);
    sum += v;
    squares += v * v;
  }
  // With n = 20000, the mean's standard error is 1/sqrt(20000) ≈ 0.0071, so 0.02 allows about 2.8
  // of them.
  EXPECT_NEAR(sum / n, 0.0, 0.02);
  EXPECT_NEAR(std::sqrt(squares / n), 1.0, 0.02);
}

}  // namespace
