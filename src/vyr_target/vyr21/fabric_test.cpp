/*
 * Tests the k537 logical-to-physical table, Topology built from that table and from small
 * hand-made lists, the error texts, and the timing model. Timing is checked at a few fixed values
 * and by comparing time_to_mux with a separately written formula for every sender and receiver on
 * the board.
 */
#include "vyr_target/vyr21/fabric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "vyr_target/k537.hpp"

namespace {

using namespace vyr_target::vyr21::fabric;
using vyr_target::k537::logical_to_physical;

TEST(K537, TellingTableEntries) {
  // Example: logical 46 starts the second strip, so q is 1 and row 0 reverses to 22, giving 22 *
  // 64 + 1 = 1409.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 0},       {1, 2},      {2, 64},    {3, 66},    {44, 1408},
                                                 {45, 1410},   {46, 1409},  {47, 1411}, {91, 3},    {92, 4},
                                                 {93, 6},      {1470, 61},  {1471, 63}};
  for (auto [logical, physical] : cases) EXPECT_EQ(logical_to_physical(logical), physical) << logical;
}

TEST(K537, BoardIsAPermutation) {
  const Topology& board = Topology::k537();
  ASSERT_EQ(board.size(), 1472u);
  std::vector<uint16_t> ids = board.physical();
  // After sorting, each id equals its index, so the board uses every id from 0 to 1471 exactly
  // once.
  std::sort(ids.begin(), ids.end());
  for (uint16_t i = 0; i < 1472; ++i) EXPECT_EQ(ids[i], i);
}

TEST(Topology, PairingOnTheBoard) {
  const Topology& board = Topology::k537();
  for (uint16_t l = 0; l < 1472; ++l) {
    auto partner = board.paired_logical(l);
    ASSERT_TRUE(partner) << l;
    // Logical tiles alternate between the two tiles of a pair, so the partner of l is l ^ 1.
    EXPECT_EQ(*partner, l ^ 1);
  }
  EXPECT_EQ(board.paired_logical(1472).error(), TopologyError::tile(1472));
}

TEST(Topology, InvalidMappings) {
  EXPECT_EQ(Topology::make({}).error(), TopologyError::invalid_mapping());
  // A duplicate id is rejected even when the two copies are not next to each other.
  EXPECT_EQ(Topology::make({5, 9, 5}).error(), TopologyError::invalid_mapping());
  auto single = Topology::make({7});
  ASSERT_TRUE(single);
  // The partner of physical 7 would be 5, which is absent, so pairing fails with a Tile error.
  EXPECT_EQ(single->paired_logical(0).error(), TopologyError::tile(0));
}

TEST(Topology, PairedLogicalTakesTheLowestMatch) {
  // Tile 0 is id 9, whose partner 11 is logical 3; tile 1 is id 0, whose partner 2 is logical 2.
  auto t = Topology::make({9, 0, 2, 11});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->paired_logical(0), 3);
  EXPECT_EQ(t->paired_logical(1), 2);
  EXPECT_EQ(t->paired_logical(2), 1);
}

TEST(Topology, ErrorTexts) {
  EXPECT_EQ(TopologyError::tile(1472).message(), "logical tile 1472 is out of range");
  EXPECT_EQ(TopologyError::invalid_mapping().message(), "tile mapping must be nonempty and injective");
  EXPECT_EQ(vyr_support::debug(TopologyError::tile(3)), "Tile(3)");
  EXPECT_EQ(vyr_support::debug(TopologyError::invalid_mapping()), "InvalidMapping");
}

TEST(Topology, PairedReceiverIsEarlyChecksTheReceiverFirst) {
  auto t = Topology::make({0, 2});
  ASSERT_TRUE(t);
  // With both tiles out of range, the receiver is the one reported.
  EXPECT_EQ(t->paired_receiver_is_early(5, 6).error(), TopologyError::tile(5));
  EXPECT_EQ(t->paired_receiver_is_early(0, 6).error(), TopologyError::tile(6));
  // Sender physical 2 to receiver physical 0 against its partner physical 2.
  EXPECT_EQ(t->paired_receiver_is_early(0, 1), time_to_mux(2, 0) < time_to_mux(2, 2));
}

TEST(Fabric, TellingTimes) {
  struct Case {
    uint16_t sender, receiver;
    int32_t time;
  };
  // Example from 0 to 32: d is 47 and side is 16 because the halves differ, so 0 + 0 - 28 - 8 + 16
  // + 0 + 47 - 31 gives -4.
  const Case cases[] = {{0, 32, -4}, {32, 0, 68}, {1471, 0, 31}, {0, 1471, -72}, {5, 700, -40}, {0, 0, -29}};
  for (const Case& c : cases) EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.time) << c.sender << "->" << c.receiver;
  EXPECT_EQ(direction(0, 32), 1u);
  EXPECT_EQ(direction(32, 0), 2u);
  EXPECT_EQ(direction(5, 700), 2u);
  // The times to physical 4 and 6 are -28 and -27, and the pair is reached at the later one, -27.
  EXPECT_EQ(paired_time_to_mux(0, 4), -27);
}

// The timing model written the way the exchange scheduler states it; both
// forms must agree on every pair of board tiles.
int32_t time_to_mux_scheduler_form(int32_t s, int32_t r) {
  auto col = [](int32_t x) { return (x >> 2) & 15; };
  auto row = [](int32_t x) { return (x >> 6) & 31; };
  auto fold = [](int32_t c) { return c < 8 ? c : c ^ 15; };
  auto fold4 = [](int32_t c) { return c < 8 ? 4 * c : (4 * c) ^ 60; };
  int32_t base = (r & 3) <= 1 ? ((col(r) >> 3) != (r & 3) ? 5 : 1) : ((col(r) >> 3) != (r & 1) ? 4 : 2);
  int32_t d = base + 6 * (fold(col(r)) - fold(col(s)) - ((s & 1) ^ (col(s) >> 3)));
  int32_t side = ((s ^ r) & 0x20) ? 16 - ((s >> 2) & 7) : ((s >> 2) & 7) + 1;
  return (((s >> 3) & 3) | ((s >> 2) & 8)) - col(r) + ((((s >> 2) & 7) >> 1) ^ 3) + fold4(col(s)) + side +
         2 * (row(s) - row(r)) - fold4(col(r)) + std::abs(d) - 34;
}

TEST(Fabric, BothFormsOfTheTimingModelAgreeOnTheBoard) {
  // Both bounds start beyond any possible time, so the first pair sets them.
  int32_t lo = 1000, hi = -1000;
  // The loop covers about 2.2 million pairs, and ASSERT_EQ stops at the first disagreement.
  for (int32_t s = 0; s < 1472; ++s) {
    for (int32_t r = 0; r < 1472; ++r) {
      int32_t t = time_to_mux(static_cast<uint16_t>(s), static_cast<uint16_t>(r));
      ASSERT_EQ(t, time_to_mux_scheduler_form(s, r)) << s << "->" << r;
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
  }
  // Every time on the board must fall within -78 to 112.
  EXPECT_GE(lo, -78);
  EXPECT_LE(hi, 112);
}

TEST(Fabric, OnlyElevenIdBitsCount) {
  // Setting bit 11 on the sender leaves the time unchanged.
  EXPECT_EQ(time_to_mux(0x0800 | 5, 700), time_to_mux(5, 700));
  // Bits 11 to 15 make no difference to the direction either.
  EXPECT_EQ(direction(0xF800 | 5, 700), direction(5, 700));
}

}  // namespace
