#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vyr_sim::board {
namespace {

struct Timing {
  uint32_t sender, receiver;
  int32_t cycles;
  uint32_t direction;
};

TEST(BoardTiming, KnownPairs) {
  // Pairs across halves, rows and groups, with their cycles and direction.
  const Timing cases[] = {
      {0, 32, -4, 1}, {32, 0, 68, 2}, {1471, 0, 31, 1}, {0, 1471, -72, 1}, {5, 700, -40, 2}, {0, 0, -29, 1},
  };
  for (const Timing& c : cases) {
    EXPECT_EQ(time_to_mux(c.sender, c.receiver), c.cycles) << c.sender << " -> " << c.receiver;
    EXPECT_EQ(direction(c.sender, c.receiver), c.direction) << c.sender << " -> " << c.receiver;
  }
  // The later tile of the pair {4, 6} is reached at -27.
  EXPECT_EQ(std::max(time_to_mux(0, 4), time_to_mux(0, 6)), -27);
}

TEST(BoardTiming, EveryWordOnTheBoardArrivesWithinTheScheduleWindow) {
  // A receiver writes a word 2 * row + 52 cycles after its latch (presence
  // + 1); the card relies on that write never coming before the sender read
  // the word, and the schedules on every delay 112 - t being a cycle count.
  int32_t lowest = 1 << 30, highest = -(1 << 30), earliest_write = 1 << 30;
  for (uint32_t s = 0; s < 1472; ++s) {
    for (uint32_t r = 0; r < 1472; ++r) {
      const int32_t t = time_to_mux(s, r);
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
      earliest_write = std::min(earliest_write, t + 1 + 2 * static_cast<int32_t>(row(r)) + 52);
    }
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
  EXPECT_EQ(earliest_write, 19);
}

TEST(BoardTiming, PartnersAreReachedOneCycleApartThroughOneDirection) {
  // Paired sends serve both tiles of a pair through the earlier tile's
  // select: that holds only if the partners differ by exactly one cycle and
  // share the direction.
  for (uint32_t s = 0; s < 1472; ++s) {
    for (uint32_t r = 0; r < 1472; r += 4) {
      for (uint32_t q : {r, r + 1}) {
        EXPECT_EQ(std::abs(time_to_mux(s, q) - time_to_mux(s, q ^ 2)), 1) << s << " -> " << q;
        EXPECT_EQ(direction(s, q), direction(s, q ^ 2)) << s << " -> " << q;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(BoardTiming, RowIsTheFabricRow) {
  EXPECT_EQ(row(63), 0u);
  EXPECT_EQ(row(64), 1u);
  EXPECT_EQ(row(1471), 22u);
  EXPECT_EQ(row(0x7FF), 31u);
}

TEST(BoardNumbering, LogicalIndexOfKnownTiles) {
  // (physical, logical): the first pairs of each row direction, the turn at
  // logical 45/46 and the next column group at 92.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},   {2, 1},     {64, 2},    {66, 3},   {1410, 45},
                                                 {1409, 46}, {3, 91}, {4, 92}, {63, 1471}, {1, 90}};
  for (auto [physical, logical] : cases) EXPECT_EQ(logical_index(physical), logical) << physical;
  EXPECT_EQ(logical_index(1472), std::nullopt);
}

TEST(BoardNumbering, EveryTileHasItsOwnLogicalIndex) {
  std::vector<bool> seen(tiles);
  for (uint32_t p = 0; p < tiles; ++p) {
    const auto l = logical_index(p);
    ASSERT_TRUE(l && *l < tiles) << p;
    EXPECT_FALSE(seen[*l]) << p;
    seen[*l] = true;
  }
}

}  // namespace
}  // namespace vyr_sim::board
