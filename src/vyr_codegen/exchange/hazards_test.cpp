#include "vyr_codegen/exchange/hazards.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::exchange::Interval;
using vyr_codegen::exchange::MemoryHistory;

using Elements = std::vector<uint32_t>;

TEST(MemoryHistory, EmptyHistoryOrElementsConflictWithNothing) {
  MemoryHistory h;
  EXPECT_EQ(h.conflict_end(Elements{0x50000}, 0, 100), std::nullopt);
  h.record(Elements{0x50000}, 0, 10);
  EXPECT_EQ(h.conflict_end(Elements{}, 0, 100), std::nullopt);
  // Another element has no intervals.
  EXPECT_EQ(h.conflict_end(Elements{0x54000}, 0, 100), std::nullopt);
}

TEST(MemoryHistory, HalfOpenIntervals) {
  MemoryHistory h;
  const Elements e{0x50000};
  h.record(e, 0, 10);
  h.record(e, 20, 30);
  struct Case {
    uint32_t start, end;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {10, 20, std::nullopt},  // touches both, overlaps neither
      {5, 25, 30},             // overlaps both: the later end
      {9, 10, 10},             // last cycle of the first
      {19, 21, 30},            // first cycle of the second
      {30, 40, std::nullopt},  // starts where the second ends
      {0, 1, 10},
      {25, 26, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.conflict_end(e, c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
}

TEST(MemoryHistory, LargestEndOverConflictingElements) {
  MemoryHistory h;
  h.record(Elements{0x50000}, 0, 30);
  h.record(Elements{0x54000}, 5, 40);
  h.record(Elements{0x58000}, 100, 200);  // does not overlap the query
  EXPECT_EQ(h.conflict_end(Elements{0x50000, 0x54000, 0x58000}, 10, 20), 40u);
  // The first conflicting element is not the largest: a later one raises it.
  EXPECT_EQ(h.conflict_end(Elements{0x58000, 0x50000, 0x54000}, 10, 20), 40u);
  EXPECT_EQ(h.conflict_end(Elements{0x50000}, 10, 20), 30u);
}

TEST(MemoryHistory, ReachCoversLongEarlierIntervals) {
  MemoryHistory h;
  const Elements e{0x80000};
  // A long interval followed by short ones: a query after the short ones
  // still meets the long one through the running reach.
  h.record(e, 0, 100);
  h.record(e, 10, 12);
  h.record(e, 50, 52);
  EXPECT_EQ(h.conflict_end(e, 60, 70), 100u);
  EXPECT_EQ(h.conflict_end(e, 100, 110), std::nullopt);
  // Insertion before later intervals rewrites their reach.
  h.record(e, 5, 300);
  EXPECT_EQ(h.conflict_end(e, 200, 210), 300u);
  const std::vector<Interval>& list = h.intervals().at(0x80000);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1], (Interval{5, 300, 300}));
  EXPECT_EQ(list[3], (Interval{50, 52, 300}));
}

TEST(MemoryHistory, EqualStartsKeepInsertionOrder) {
  MemoryHistory h;
  const Elements e{0x50000};
  h.record(e, 10, 20);
  h.record(e, 10, 15);
  const std::vector<Interval>& list = h.intervals().at(0x50000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Interval{10, 20, 20}));
  EXPECT_EQ(list[1], (Interval{10, 15, 20}));
}

}  // namespace
