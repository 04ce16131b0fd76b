/*
 * Tests Timeline and its Cursor by building timelines with make and checking at, cursor reads and
 * for_each_span against literal values or against at itself, across same-cycle overrides, backward
 * reads and out-of-order sets.
 */
#include "sim/timeline.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace vyr_sim {
namespace {

// Initial 7 matches no set value, so a wrong fallback to it shows.
Timeline make(const std::vector<std::pair<uint64_t, uint32_t>>& changes) {
  Timeline t(7);
  for (const auto& [cycle, value] : changes) t.set(cycle, value);
  return t;
}

TEST(Timeline, HoldsEachValueFromItsCycleOnAndTheLastOfOneCycle) {
  const Timeline t = make({{10, 1}, {20, 2}, {20, 3}, {30, 4}});
  // At 20, upper_bound lands on {30, 4}, past both cycle-20 entries, so at returns the later {20,
  // 3}.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 7},  {9, 7},  {10, 1}, {11, 1}, {19, 1},
                                                 {20, 3}, {21, 3}, {29, 3}, {30, 4}, {~0ull, 4}};
  for (const auto& [cycle, value] : cases) EXPECT_EQ(t.at(cycle), value) << cycle;
}

// Every cycle on both sides of each change, read by one cursor in order.
std::vector<uint64_t> around_changes(const std::vector<std::pair<uint64_t, uint32_t>>& changes) {
  // Starting at 0 reads the initial value; cycle - 1 is skipped at 0 so it cannot wrap to
  // UINT64_MAX before the end.
  std::vector<uint64_t> cycles{0};
  for (const auto& [cycle, value] : changes) {
    if (cycle > 0) cycles.push_back(cycle - 1);
    cycles.push_back(cycle);
    cycles.push_back(cycle + 1);
  }
  cycles.push_back(~0ull);
  return cycles;
}

TEST(TimelineCursor, AgreesWithAtOnBothSidesOfEveryChange) {
  const std::vector<std::vector<std::pair<uint64_t, uint32_t>>> timelines = {
      {},
      {{0, 1}},
      {{5, 1}, {6, 2}, {6, 3}, {6, 4}, {100, 5}},
      {{1, 1}, {2, 2}, {3, 3}},
      // Set out of cycle order: a cursor must not step through it.
      {{10, 1}, {5, 2}, {20, 3}},
  };
  for (const auto& changes : timelines) {
    const Timeline t = make(changes);
    Timeline::Cursor cursor;
    for (uint64_t cycle : around_changes(changes)) {
      EXPECT_EQ(cursor.at(t, cycle), t.at(cycle)) << changes.size() << " changes, cycle " << cycle;
    }
  }
}

TEST(TimelineCursor, ReadingAnEarlierCycleAgainGivesWhatAtGives) {
  const Timeline t = make({{10, 1}, {20, 2}, {30, 3}});
  Timeline::Cursor cursor;
  // After 25 the cursor is past {20, 2}; 9 lies below that entry's cycle, so the cursor falls back
  // to at.
  const uint64_t cycles[] = {25, 9, 30, 10, 19, 20, 31, 29};
  for (uint64_t cycle : cycles) EXPECT_EQ(cursor.at(t, cycle), t.at(cycle)) << cycle;
}

TEST(Timeline, SpansCoverEveryCycleWithWhatAtGives) {
  const Timeline t = make({{0, 1}, {10, 2}, {10, 3}, {11, 4}, {30, 5}});
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> spans;
  t.for_each_span([&](uint64_t from, uint64_t to, uint32_t value) { spans.emplace_back(from, to, value); });
  // The initial value and the value overridden at its own cycle hold over no cycle.
  const std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> expected = {
      {0, 10, 1}, {10, 11, 3}, {11, 30, 4}, {30, UINT64_MAX, 5}};
  EXPECT_EQ(spans, expected);
  for (const auto& [from, to, value] : spans) {
    EXPECT_EQ(t.at(from), value) << from;
    // to - 1 is a span's last cycle; for the last span that is UINT64_MAX - 1.
    EXPECT_EQ(t.at(to - 1), value) << to;
  }
  Timeline initial_only(7);
  spans.clear();
  initial_only.for_each_span([&](uint64_t from, uint64_t to, uint32_t value) { spans.emplace_back(from, to, value); });
  EXPECT_EQ(spans, (std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>{{0, UINT64_MAX, 7}}));
}

TEST(Timeline, IsOrderedUntilAValueIsSetBeforeThePreviousOne) {
  Timeline t;
  t.set(5, 1);
  t.set(5, 2);
  EXPECT_TRUE(t.ordered());
  // Setting 5 again kept the order because only a strictly earlier cycle clears it; cycle 4 does.
  t.set(4, 3);
  EXPECT_FALSE(t.ordered());
}

}  // namespace
}  // namespace vyr_sim
