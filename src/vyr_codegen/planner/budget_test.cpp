/*
 * Tests the memory summary `Memory` and the two budget checks built on it. `add_step`,
 * `add_resident` and the observer callbacks fill per-tile peaks, the largest summed step and
 * per-value resident storage. `summarise` folds resident storage into the tile peaks. `dominates`
 * and `combine` compare and merge two summaries. `fits_search_budget` and `fits_final_budget` test
 * a summary or a folded peak against the limits a `PipelineConfig` sets. The expected values in
 * each test are traced from those rules, saturating at the `uint64_t` maximum instead of wrapping.
 */
#include "vyr_codegen/planner/budget.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace vyr_codegen::planner::budget;
using vyr_codegen::config::PipelineConfig;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The fourth `MemoryPeaks` field, exchange rows, is left at zero, and `scratch` becomes the
// largest standard allocation.
MemoryPeaks tile(uint64_t standard, uint64_t interleaved, uint64_t total, uint64_t scratch) {
  return MemoryPeaks{standard, interleaved, total, 0, scratch};
}

TEST(Memory, StepsKeepPerTilePeaksAndTheLargestSum) {
  Memory m;
  m.add_step(std::vector<MemoryUsage>{{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}}, 7);
  // Fewer tiles afterwards: the list keeps 5 entries, only the first 3 change.
  m.add_step(std::vector<MemoryUsage>{{5, 100}, {25, 0}, {30, 3}}, 9);
  // Each step's total is standard plus interleaved, and tiles keep the maximum. Tile 0 has
  // standard max(10, 5) = 10, interleaved max(1, 100) = 100 and total max(11, 105) = 105. The last
  // step to touch a tile sets its scratch: 9 for tiles 0 to 2, and 7 for tiles 3 and 4.
  const std::vector<MemoryPeaks> expected{tile(10, 100, 105, 9), tile(25, 2, 25, 9), tile(30, 3, 33, 9),
                                          tile(40, 4, 44, 7), tile(50, 5, 55, 7)};
  EXPECT_EQ(m.tiles, expected);
  // 165 for the first step, 163 for the second.
  EXPECT_EQ(m.summed_peak, 165u);
  EXPECT_TRUE(m.resident.empty());
}

TEST(Memory, StepSumsSaturate) {
  Memory m;
  // kMax + 1 would wrap to 0, so both the tile total and the step sum must stop at kMax.
  m.add_step(std::vector<MemoryUsage>{{kMax, 1}, {1, 0}}, 0);
  EXPECT_EQ(m.tiles[0].total, kMax);
  EXPECT_EQ(m.summed_peak, kMax);
}

TEST(Memory, ResidentRecordsByClassAndTheLastCallWins) {
  Memory m;
  const std::vector<uint64_t> first{1, 2, 3};
  const std::vector<uint64_t> second{4, 5};
  // `false` files the bytes as standard storage with zero interleaved, and `true` does the
  // reverse.
  m.add_resident(ValueId(3), false, first);
  EXPECT_EQ(m.resident.at(ValueId(3)), (std::vector<MemoryUsage>{{1, 0}, {2, 0}, {3, 0}}));
  // The second call replaces the whole record, so its length drops from 3 to 2 rather than merging
  // per tile.
  m.add_resident(ValueId(3), true, second);
  EXPECT_EQ(m.resident.at(ValueId(3)), (std::vector<MemoryUsage>{{0, 4}, {0, 5}}));
  EXPECT_EQ(m.resident.size(), 1u);
}

TEST(Memory, ObserverCallbacksFillTheSummary) {
  Memory m;
  auto observer = m.observer();
  const std::vector<uint64_t> bytes{8, 0};
  // The interleaved memory class routes the bytes into the interleaved column, as
  // `add_resident(..., true, ...)` would.
  observer.resident(ValueId(1), vyr_codegen::tensor::layout::MemoryClass::Vyr21Interleaved, bytes);
  // This behaves as an `add_step` with scratch 6: the tile totals are 3 and 4, and the summed peak
  // is 3 + 4 = 7.
  observer.nonresident(std::vector<MemoryUsage>{{3, 0}, {0, 4}}, 6);
  EXPECT_EQ(m.resident.at(ValueId(1)), (std::vector<MemoryUsage>{{0, 8}, {0, 0}}));
  EXPECT_EQ(m.tiles, (std::vector<MemoryPeaks>{tile(3, 0, 3, 6), tile(0, 4, 4, 6)}));
  EXPECT_EQ(m.summed_peak, 7u);
}

TEST(Memory, SummaryAddsResidentStorageToTransientPeaks) {
  Memory m;
  m.tiles = {tile(10, 20, 25, 50), tile(1, 2, 3, 4)};
  m.resident[ValueId(1)] = {{100, 0}, {7, 0}};
  m.resident[ValueId(2)] = {{30, 5}, {0, 9}};
  // Tile 0: standard 130 + 10, interleaved 5 + 20, total 135 + 25; tile 1:
  // 7 + 1, 9 + 2, 16 + 3. Largest allocation: the 100-byte parameter beats
  // the step's scratch of 50.
  EXPECT_EQ(m.summarise(), (MemoryPeaks{140, 25, 160, 0, 100}));
}

TEST(Memory, SummaryLargestAllocationIsTheScratchWhenNoParameterIsLarger) {
  Memory m;
  m.tiles = {tile(0, 0, 0, 50)};
  m.resident[ValueId(1)] = {{0, 400}};  // interleaved storage is not a standard allocation
  m.resident[ValueId(2)] = {{49, 0}};
  // The 400 interleaved bytes are not counted, and the 49-byte parameter loses to the step's
  // scratch of 50.
  EXPECT_EQ(m.summarise().maximum_standard_allocation, 50u);
}

TEST(Memory, SummaryOfNoTilesIsZero) {
  Memory m;
  m.resident[ValueId(1)] = {{5, 5}};
  // The summary walks the tiles, so with none it yields all zeros even though a resident value
  // exists.
  EXPECT_EQ(m.summarise(), MemoryPeaks{});
}

TEST(Memory, SummarySaturates) {
  Memory m;
  m.tiles = {tile(1, 1, 1, 0)};
  m.resident[ValueId(1)] = {{kMax, kMax}};
  // Each field is 1 + kMax, or 0 + kMax for the allocation, and all of them saturate to kMax.
  EXPECT_EQ(m.summarise(), (MemoryPeaks{kMax, kMax, kMax, 0, kMax}));
}

TEST(MemoryDeathTest, ResidentListShorterThanTheTiles) {
  Memory m;
  m.tiles = {tile(1, 1, 1, 0), tile(1, 1, 1, 0)};
  m.resident[ValueId(1)] = {{1, 0}};
  // Each resident list is indexed by tile, so a one-entry list read for two tiles aborts with this
  // message.
  EXPECT_DEATH(m.summarise(), "index out of range");
}

// Fixture: two tiles, one resident value with an entry per tile, and a summed peak of 500.
Memory reference() {
  Memory m;
  m.tiles = {tile(10, 20, 30, 40), tile(11, 21, 31, 41)};
  m.resident[ValueId(1)] = {{100, 200}, {101, 201}};
  m.summed_peak = 500;
  return m;
}

TEST(Memory, EqualSummariesDominateEachOther) {
  EXPECT_TRUE(reference().dominates(reference()));
}

TEST(Memory, DominanceFailsOnAnyLargerField) {
  struct Case {
    const char* what;
    std::function<void(Memory&)> grow;
  };
  const Case cases[] = {
      {"summed peak", [](Memory& m) { m.summed_peak += 1; }},
      {"standard", [](Memory& m) { m.tiles[1].standard += 1; }},
      {"interleaved", [](Memory& m) { m.tiles[1].interleaved += 1; }},
      {"total", [](Memory& m) { m.tiles[0].total += 1; }},
      {"largest allocation", [](Memory& m) { m.tiles[0].maximum_standard_allocation += 1; }},
      {"resident standard", [](Memory& m) { m.resident[ValueId(1)][1].standard += 1; }},
      {"resident interleaved", [](Memory& m) { m.resident[ValueId(1)][0].interleaved += 1; }},
  };
  for (const Case& c : cases) {
    Memory larger = reference();
    c.grow(larger);
    // `a.dominates(b)` holds when no compared field of `a` exceeds `b`'s. Growing one field by 1
    // breaks it in one direction only.
    EXPECT_FALSE(larger.dominates(reference())) << c.what;
    EXPECT_TRUE(reference().dominates(larger)) << c.what;
  }
}

TEST(Memory, DominanceIgnoresExchangeRowsAndTilesOnlyOneSideHas) {
  Memory larger = reference();
  larger.tiles[0].exchange_rows = 99;
  EXPECT_TRUE(larger.dominates(reference()));

  // More tiles on either side: the extra tiles are not compared.
  Memory more = reference();
  // The extra tile and resident entry sit at index 2, beyond the shorter side, so they are skipped
  // both ways.
  more.tiles.push_back(tile(1000, 1000, 1000, 1000));
  more.resident[ValueId(1)].push_back({1000, 1000});
  EXPECT_TRUE(more.dominates(reference()));
  EXPECT_TRUE(reference().dominates(more));
}

TEST(Memory, DominanceIgnoresParametersOnlyTheOtherHas) {
  Memory other = reference();
  other.resident[ValueId(7)] = {{0, 0}, {0, 0}};
  // Only the parameters of the summary doing the dominating are looked up in the other, so value 7
  // is never consulted.
  EXPECT_TRUE(reference().dominates(other));
}

// Summaries of many tiles: a larger peak or resident figure on any one tile,
// at the edges of and inside the blocks the comparison steps through, ends
// dominance.
TEST(Memory, DominanceComparesEveryTileOfLongSummaries) {
  // 70 tiles span more than two 32- or 64-wide groups. Value 1's resident entries vary by tile,
  // and value 2's are constant.
  const auto wide = [] {
    Memory m;
    for (uint64_t t = 0; t < 70; ++t) {
      m.tiles.push_back(tile(10 + t, 20 + t, 30 + t, 40));
      m.resident[ValueId(1)].push_back({100 + t, 200 + t});
      m.resident[ValueId(2)].push_back({300, 400});
    }
    m.summed_peak = 500;
    return m;
  };
  EXPECT_TRUE(wide().dominates(wide()));
  // The tiles at the start, on either side of 32 and 64, and the last tile, catch a comparison
  // that skips a block edge or a tail.
  for (const size_t t : {0, 1, 31, 32, 33, 63, 64, 69}) {
    for (int field = 0; field < 4; ++field) {
      Memory larger = wide();
      switch (field) {
        case 0: larger.tiles[t].standard += 1; break;
        case 1: larger.tiles[t].maximum_standard_allocation += 1; break;
        case 2: larger.resident[ValueId(1)][t].interleaved += 1; break;
        default: larger.resident[ValueId(2)][t].standard += 1; break;
      }
      EXPECT_FALSE(larger.dominates(wide())) << "tile " << t << " field " << field;
      EXPECT_TRUE(wide().dominates(larger)) << "tile " << t << " field " << field;
    }
  }
}

// A larger tile peak settles the comparison before any parameter is looked
// up, so a missing parameter is no fault then.
TEST(Memory, LargerTilePeakAnswersBeforeParameters) {
  Memory other = reference();
  other.resident.erase(ValueId(1));
  // `reference()` now has a larger tile-1 total (31 against 30), which decides the result before
  // value 1 is looked up.
  other.tiles[1].total -= 1;
  EXPECT_FALSE(reference().dominates(other));
}

TEST(MemoryDeathTest, DominanceOverAParameterTheOtherLacks) {
  Memory other = reference();
  other.resident.erase(ValueId(1));
  // Here every tile peak is equal, so the comparison reaches value 1, which `other` lacks, and the
  // lookup aborts.
  EXPECT_DEATH((void)reference().dominates(other), "no entry found for key");
}

TEST(Memory, CombineTakesTheLargerOfPathAndCandidate) {
  Memory path;
  path.tiles = {tile(50, 1, 60, 2), tile(1, 1, 1, 1), tile(900, 900, 900, 900)};
  path.summed_peak = 70;
  path.resident[ValueId(1)] = {{5, 0}, {0, 0}, {9, 9}};
  path.resident[ValueId(2)] = {{0, 8}, {8, 0}};
  path.resident[ValueId(3)] = {{1000, 1000}, {1000, 1000}};
  Memory candidate;
  candidate.tiles = {tile(10, 20, 30, 40), tile(0, 3, 0, 0)};
  candidate.summed_peak = 60;
  candidate.resident[ValueId(1)] = {{2, 4}, {6, 0}};
  candidate.resident[ValueId(3)] = {{1, 1}, {1, 1}};
  const Memory before = candidate;

  // Tile 0 becomes max(50, 10), max(1, 20), max(60, 30) and max(2, 40), giving (50, 20, 60, 40).
  // The summed peak is max(70, 60) = 70. Value 1 becomes {max(5, 2), max(0, 4)} and {max(0, 6),
  // 0}, and the path's third entry is dropped.
  const Memory r = Memory::combine(path, candidate, {ValueId(3)});
  // The candidate's tile count; the path's third tile is dropped.
  EXPECT_EQ(r.tiles, (std::vector<MemoryPeaks>{tile(50, 20, 60, 40), tile(1, 3, 1, 1)}));
  EXPECT_EQ(r.summed_peak, 70u);
  // Shared parameter: per-tile maximum over the shorter list, the
  // candidate's length kept; a path-only parameter is copied; an excluded
  // parameter keeps the candidate's record only.
  const std::map<ValueId, std::vector<MemoryUsage>> resident{
      {ValueId(1), {{5, 4}, {6, 0}}}, {ValueId(2), {{0, 8}, {8, 0}}}, {ValueId(3), {{1, 1}, {1, 1}}}};
  EXPECT_EQ(r.resident, resident);
  // `combine` must leave its inputs untouched, because the same candidate may be merged against
  // several paths.
  EXPECT_EQ(candidate, before);
}

TEST(Memory, CombineWithAShorterCandidateRecordKeepsItsLength) {
  Memory path;
  path.resident[ValueId(1)] = {{5, 0}, {7, 7}};
  Memory candidate;
  candidate.resident[ValueId(1)] = {{1, 9}};
  // The single entry is {max(5, 1), max(0, 9)} = {5, 9}, and the path's second entry has no
  // partner so it is dropped.
  EXPECT_EQ(Memory::combine(path, candidate, {}).resident.at(ValueId(1)), (std::vector<MemoryUsage>{{5, 9}}));
  // An excluded parameter that only the path has is dropped.
  EXPECT_TRUE(Memory::combine(path, Memory{}, {ValueId(1)}).resident.empty());
}

// Sets only the tile count, the reserve and the per-tile budget, leaving other fields at their
// defaults.
PipelineConfig budget_config(uint16_t tiles, uint64_t reserve, uint64_t budget) {
  PipelineConfig c;
  c.tiles = tiles;
  c.support_reserve = reserve;
  c.tile_memory_budget = budget;
  return c;
}

// Four empty tiles, a 1000-byte reserve and a 10000-byte budget: the
// per-tile need may be at most 9000.
Memory four_tiles() {
  Memory m;
  m.tiles.assign(4, MemoryPeaks{});
  return m;
}

TEST(SearchBudget, PerTileTotalIncludesResidentStorage) {
  const PipelineConfig config = budget_config(4, 1000, 10000);
  for (uint64_t transient : {4000u, 4001u}) {
    Memory m = four_tiles();
    m.tiles[2].total = transient;
    m.resident[ValueId(1)] = {{0, 0}, {0, 0}, {3000, 2000}, {0, 0}};
    // Tile 2 needs 4000 + 3000 + 2000 = 9000, and with the 1000 reserve that reaches exactly the
    // 10000 budget. 4001 goes one byte over.
    EXPECT_EQ(fits_search_budget(m, {}, config), transient == 4000) << transient;
  }
}

TEST(SearchBudget, SpreadOfEverythingIsRoundedUp) {
  const PipelineConfig config = budget_config(4, 1000, 10000);
  // (summed peak + all resident bytes) / 4 tiles, rounded up, against 9000.
  for (uint64_t peak : {35000u, 35001u}) {
    Memory m = four_tiles();
    m.summed_peak = peak;
    m.resident[ValueId(1)] = {{250, 250}, {250, 0}, {0, 250}, {0, 0}};
    // The resident bytes total 1000. (35000 + 1000) / 4 = 9000 fits, while 36001 / 4 rounds up to
    // 9001 and fails.
    EXPECT_EQ(fits_search_budget(m, {}, config), peak == 35000) << peak;
  }
}

TEST(SearchBudget, DeferredParameterCountsOnlyByItsLogicalSizeInTheSpread) {
  const PipelineConfig config = budget_config(4, 1000, 10000);
  Memory m = four_tiles();
  // Its current record would break every per-tile limit.
  m.resident[ValueId(2)] = {{500000, 500000}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_FALSE(fits_search_budget(m, {}, config));
  const Deferred small[] = {{ValueId(2), 36000}};
  // Deferred, value 2 adds only its logical size to the spread and none of its per-tile record:
  // 36000 / 4 = 9000 fits, and 36001 rounds up to 9001.
  EXPECT_TRUE(fits_search_budget(m, small, config));
  const Deferred large[] = {{ValueId(2), 36001}};
  EXPECT_FALSE(fits_search_budget(m, large, config));
  // Deferred parameters the summary does not hold change nothing.
  const Deferred others[] = {{ValueId(1), std::nullopt}, {ValueId(2), 36000}, {ValueId(9), kMax}};
  // Values 1 and 9 are not resident in `m`, so neither their missing size nor kMax is counted.
  EXPECT_TRUE(fits_search_budget(m, others, config));
}

TEST(SearchBudget, CapacityIsCappedWhateverTheConfiguredBudget) {
  const PipelineConfig config = budget_config(1, 0, 1000000);
  for (uint64_t total : {586960u, 586961u}) {
    Memory m;
    m.tiles = {tile(0, 0, total, 0)};
    // A budget of 1000000 still allows only 586960 per tile, so the check applies a fixed cap
    // below large budgets.
    EXPECT_EQ(fits_search_budget(m, {}, config), total == 586960) << total;
  }
  // Below the cap the configured budget holds.
  Memory m;
  m.tiles = {tile(0, 0, 5001, 0)};
  EXPECT_FALSE(fits_search_budget(m, {}, budget_config(1, 0, 5000)));
}

TEST(SearchBudget, InterleavedLimit) {
  const PipelineConfig config = budget_config(1, 0, 586960);
  for (uint64_t interleaved : {424880u, 424881u}) {
    Memory m;
    // The tile's interleaved peak plus the 100 resident interleaved bytes gives exactly the value
    // under test.
    m.tiles = {tile(0, interleaved - 100, 0, 0)};
    m.resident[ValueId(1)] = {{0, 100}};
    EXPECT_EQ(fits_search_budget(m, {}, config), interleaved == 424880) << interleaved;
  }
}

TEST(SearchBudget, LargestStandardAllocation) {
  const PipelineConfig config = budget_config(1, 0, 586960);
  for (uint64_t scratch : {424880u, 424881u}) {
    Memory m;
    m.tiles = {tile(0, 0, 0, scratch)};
    EXPECT_EQ(fits_search_budget(m, {}, config), scratch == 424880) << scratch;
    // The same size as a parameter.
    Memory p;
    p.tiles = {tile(0, 0, 0, 0)};
    p.resident[ValueId(1)] = {{scratch, 0}};
    // A resident standard entry counts as an allocation just like the step scratch, under the same
    // limit.
    EXPECT_EQ(fits_search_budget(p, {}, config), scratch == 424880) << scratch;
  }
}

TEST(SearchBudget, ReserveIsAddedToTheNeed) {
  for (uint64_t reserve : {1000u, 1001u}) {
    Memory m;
    m.tiles = {tile(0, 0, 9000, 0)};
    // 9000 + 1000 = 10000 fits the budget, and 9000 + 1001 does not.
    EXPECT_EQ(fits_search_budget(m, {}, budget_config(1, reserve, 10000)), reserve == 1000) << reserve;
  }
  // A huge reserve saturates instead of wrapping to a small need.
  Memory m;
  m.tiles = {tile(0, 0, 10, 0)};
  // 10 + kMax would wrap to 9 and pass, so the sum must saturate at kMax to fail.
  EXPECT_FALSE(fits_search_budget(m, {}, budget_config(1, kMax, 10000)));
}

TEST(SearchBudgetDeathTest, DeferredParameterWithoutABinding) {
  Memory m = four_tiles();
  m.resident[ValueId(2)] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  const Deferred unbound[] = {{ValueId(2), std::nullopt}};
  // Value 2 is resident and deferred, but it has no size to count, and the check aborts rather
  // than guessing one.
  EXPECT_DEATH((void)fits_search_budget(m, unbound, budget_config(4, 0, 10000)), "no entry found for key");
}

TEST(FinalBudget, EachLimitOnBothSides) {
  const PipelineConfig config = budget_config(4, 1000, 10000);
  // The total plus the reserve is compared against the budget, as in the search check: 9000 + 1000
  // = 10000.
  EXPECT_TRUE(fits_final_budget(MemoryPeaks{0, 0, 9000, 0, 0}, config));
  EXPECT_FALSE(fits_final_budget(MemoryPeaks{0, 0, 9001, 0, 0}, config));
  const PipelineConfig wide = budget_config(4, 0, 2000000);
  EXPECT_TRUE(fits_final_budget(MemoryPeaks{0, 424880, 586960, 0, 424880}, wide));
  EXPECT_FALSE(fits_final_budget(MemoryPeaks{0, 424881, 0, 0, 0}, wide));
  EXPECT_FALSE(fits_final_budget(MemoryPeaks{0, 0, 586961, 0, 0}, wide));
  EXPECT_FALSE(fits_final_budget(MemoryPeaks{0, 0, 0, 0, 424881}, wide));
  // Standard bytes and exchange rows are not tested here.
  EXPECT_TRUE(fits_final_budget(MemoryPeaks{kMax, 0, 0, kMax, 0}, wide));
}

}  // namespace
