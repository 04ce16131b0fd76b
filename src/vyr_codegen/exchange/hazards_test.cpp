#include "vyr_codegen/exchange/hazards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <vector>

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
  const std::span<const Interval> list = h.intervals(0x80000);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1], (Interval{5, 300, 300}));
  EXPECT_EQ(list[3], (Interval{50, 52, 300}));
}

TEST(MemoryHistory, EqualStartsKeepInsertionOrder) {
  MemoryHistory h;
  const Elements e{0x50000};
  h.record(e, 10, 20);
  h.record(e, 10, 15);
  const std::span<const Interval> list = h.intervals(0x50000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Interval{10, 20, 20}));
  EXPECT_EQ(list[1], (Interval{10, 15, 20}));
}

// Every recorded interval, searched one by one.
struct PlainHistory {
  std::vector<std::pair<uint32_t, Interval>> recorded;

  std::optional<uint32_t> conflict_end(const Elements& elements, uint32_t start, uint32_t end) const {
    std::optional<uint32_t> out;
    for (uint32_t element : elements) {
      for (const auto& [e, i] : recorded) {
        if (e == element && i.start < end && i.end > start && (!out || i.end > *out)) out = i.end;
      }
    }
    return out;
  }
};

TEST(MemoryHistory, MatchesAPlainSearchInAndOutOfOrder) {
  // Mostly ascending starts, as placement records them, with some earlier
  // ones and equal ones mixed in.
  std::mt19937 rng(11);
  const Elements all{0x50000, 0x54000, 0x80000};
  for (int round = 0; round < 20; ++round) {
    MemoryHistory h;
    PlainHistory plain;
    uint32_t clock = 0;
    for (int k = 0; k < 60; ++k) {
      const uint32_t start = rng() % 4 == 0 ? clock - std::min<uint32_t>(clock, rng() % 40) : (clock += rng() % 8);
      const uint32_t end = start + 1 + rng() % 30;
      Elements elements;
      for (uint32_t e : all) {
        if (rng() % 2 == 0) elements.push_back(e);
      }
      h.record(elements, start, end);
      for (uint32_t e : elements) plain.recorded.push_back({e, Interval{start, end, 0}});
      for (int q = 0; q < 4; ++q) {
        const uint32_t from = rng() % (clock + 40);
        const uint32_t to = from + rng() % 20;  // empty queries too
        EXPECT_EQ(h.conflict_end(all, from, to), plain.conflict_end(all, from, to)) << from << ".." << to;
      }
    }
  }
}

// A history remembers the element it last looked up. Copies, moves and
// assignments must each answer for their own intervals: one that kept the
// other's lookup would record into, or read, the other history.
TEST(MemoryHistory, CopiesAndMovesKeepTheirOwnIntervals) {
  enum class Pass { copy, move, copy_assign, move_assign };
  const Elements all{0x50000, 0x54000, 0x80000};
  for (Pass pass : {Pass::copy, Pass::move, Pass::copy_assign, Pass::move_assign}) {
    std::mt19937 rng(23);
    MemoryHistory h;
    PlainHistory plain;
    auto step = [&](MemoryHistory& history, PlainHistory& reference, uint32_t at) {
      // One element at a time, an unrecorded one asked about first, so that
      // the remembered lookup is sometimes of a missing list.
      const Elements one{all[rng() % all.size()]};
      EXPECT_EQ(history.conflict_end(one, at, at + 5), reference.conflict_end(one, at, at + 5));
      const uint32_t end = at + 1 + rng() % 10;
      history.record(one, at, end);
      reference.recorded.push_back({one[0], Interval{at, end, 0}});
    };
    for (uint32_t k = 0; k < 30; ++k) step(h, plain, 4 * k);
    MemoryHistory other;
    other.record(Elements{all[0]}, 1000, 1001);  // remembers a lookup of its own
    switch (pass) {
      case Pass::copy: other = MemoryHistory(h); break;
      case Pass::move: {
        MemoryHistory from = h;
        other = MemoryHistory(std::move(from));
        break;
      }
      case Pass::copy_assign: other = h; break;
      case Pass::move_assign: {
        MemoryHistory from = h;
        other = std::move(from);
        break;
      }
    }
    PlainHistory other_plain = plain;
    // The two diverge: each takes its own intervals from here on.
    for (uint32_t k = 30; k < 60; ++k) {
      step(h, plain, 4 * k);
      step(other, other_plain, 4 * k + 2);
    }
    for (uint32_t at = 0; at < 260; at += 3) {
      EXPECT_EQ(h.conflict_end(all, at, at + 4), plain.conflict_end(all, at, at + 4)) << at;
      EXPECT_EQ(other.conflict_end(all, at, at + 4), other_plain.conflict_end(all, at, at + 4)) << at;
    }
  }
}

// A tile's elements in the order a placement meets them, which is not the
// order of their addresses: lists are added among those already there, and
// every element keeps its own intervals, in start order with their reach,
// through lookups of its neighbours and of elements without any.
TEST(MemoryHistory, ManyElementsAddedInAnyOrderKeepTheirOwnIntervals) {
  std::mt19937 rng(1472);
  // The low elements of 16 KiB and the high ones of 32 KiB, as a tile has them.
  Elements all;
  for (uint32_t e = 0; e < 0x80000; e += 0x4000) all.push_back(e);
  for (uint32_t e = 0x80000; e < 0x100000; e += 0x8000) all.push_back(e);
  for (int round = 0; round < 10; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    MemoryHistory h;
    PlainHistory plain;
    uint32_t clock = 0;
    for (int k = 0; k < 300; ++k) {
      // A transfer's elements: one to three, ascending, new ones early on.
      const size_t first = rng() % std::min<size_t>(all.size(), 2 + static_cast<size_t>(k) / 4);
      Elements elements(all.begin() + static_cast<std::ptrdiff_t>(first),
                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), first + 1 + rng() % 3)));
      std::sort(elements.begin(), elements.end());
      const uint32_t start = rng() % 4 == 0 ? clock - std::min<uint32_t>(clock, rng() % 40) : (clock += rng() % 8);
      const uint32_t end = start + 1 + rng() % 30;
      // Asked about before it is recorded, as placement does.
      EXPECT_EQ(h.conflict_end(elements, start, end), plain.conflict_end(elements, start, end)) << k;
      h.record(elements, start, end);
      for (uint32_t e : elements) plain.recorded.push_back({e, Interval{start, end, 0}});
      const Elements one{all[rng() % all.size()]};
      const uint32_t from = rng() % (clock + 40);
      EXPECT_EQ(h.conflict_end(one, from, from + 10), plain.conflict_end(one, from, from + 10)) << k;
    }
    for (uint32_t e : all) {
      // The plain list in start order, equal starts in recording order.
      std::vector<Interval> expected;
      for (const auto& [element, i] : plain.recorded) {
        if (element == e) expected.push_back(i);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Interval& a, const Interval& b) { return a.start < b.start; });
      uint32_t reach = 0;
      for (Interval& i : expected) i.reach = reach = std::max(reach, i.end);
      const std::span<const Interval> list = h.intervals(e);
      EXPECT_EQ(std::vector<Interval>(list.begin(), list.end()), expected) << std::hex << e;
    }
    // Addresses between and past the elements have no intervals.
    EXPECT_TRUE(h.intervals(0x2000).empty());
    EXPECT_TRUE(h.intervals(0x100000).empty());
    EXPECT_EQ(h.conflict_end(Elements{0x2000, 0x100000}, 0, clock + 100), std::nullopt);
  }
}

}  // namespace
