/*
 * Checks `CopyRegions` on small one- and two-axis layouts. The cases cover empty input, the choice
 * of supplying view per tile, padding, half-open boundaries, mixed axis counts, the choice of
 * split axis, region order and running ends, and private merging of equal pieces. They also check
 * memoisation per box and a fatal stop for a view naming a missing shard. A brute-force sweep
 * compares every query window with a scan over all regions.
 */
#include "vyr_codegen/low/expand/copy/ownership.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/expand/copy/testing.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::testing;
using vyr_codegen::low::expand::copy::ownership::CopyRegions;
using vyr_codegen::low::expand::copy::ownership::Owners;
using Pieces = std::vector<std::pair<Extents, size_t>>;

// One-dimensional shards 0..n-1 of a [1000] tensor, shard i on tile i.
std::vector<BlockValue> line_shards(uint32_t n) {
  std::vector<BlockValue> shards;
  // Every shard covers the whole [0, 1000), and shard i starts on tile i. Tests move tiles by
  // editing `tile` afterwards.
  for (uint32_t i = 0; i < n; ++i) shards.push_back(shard(i, static_cast<uint16_t>(i), {1000}, ranges({{0, 1000}})));
  return shards;
}

TEST(CopyRegions, NoSourceViews) {
  CopyRegions regions = CopyRegions::make({}, {});
  EXPECT_EQ(regions.split_axis, std::nullopt);
  EXPECT_TRUE(regions.regions.empty());
  // With no regions there is no split axis, so the full scan runs over nothing and both a one-axis
  // and a zero-axis query find no piece.
  EXPECT_TRUE(regions.intersections(ranges({{0, 8}}), 0).empty());
  EXPECT_TRUE(regions.intersections({}, 0).empty());
}

TEST(CopyRegions, ReplicasPreferTheAskingTile) {
  std::vector<BlockValue> shards = line_shards(8);
  const std::vector<ShardView> views{view(3, ranges({{0, 8}})), view(7, ranges({{0, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  ASSERT_EQ(regions.regions.size(), 1u);
  // Both views hold [0, 8), so they form one region: view 0 is lowest overall, tile 3 maps to view
  // 0 and tile 7 maps to view 1.
  EXPECT_EQ(*regions.regions[0].second, (Owners{0, {{3, 0}, {7, 1}}}));
  const Pieces piece_of_view_1{{ranges({{2, 6}}), 1}};
  // Tile 7 gets its own view 1. Tile 3 gets view 0, and tile 5, which holds nothing, falls back to
  // the lowest view, 0.
  EXPECT_EQ(regions.intersections(ranges({{2, 6}}), 7), piece_of_view_1);
  EXPECT_EQ(regions.intersections(ranges({{2, 6}}), 3), (Pieces{{ranges({{2, 6}}), 0}}));
  EXPECT_EQ(regions.intersections(ranges({{2, 6}}), 5), (Pieces{{ranges({{2, 6}}), 0}}));
}

TEST(CopyRegions, LowestViewPerTileAndOverall) {
  std::vector<BlockValue> shards = line_shards(8);
  shards[5].tile = 2;
  shards[6].tile = 2;
  // Views 0..3 hold one region: on tiles 6, 2, 2, 4.
  const std::vector<ShardView> views{view(6, ranges({{0, 8}})), view(6, ranges({{0, 8}})),
                                     view(5, ranges({{0, 8}})), view(4, ranges({{0, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  ASSERT_EQ(regions.regions.size(), 1u);
  // Shards 6 and 5 were moved to tile 2, so views 0, 1 and 2 all sit on tile 2, which keeps view
  // 0. Tile 4 holds only view 3.
  EXPECT_EQ(*regions.regions[0].second, (Owners{0, {{2, 0}, {4, 3}}}));
}

TEST(CopyRegions, PaddingDoesNotTellRegionsApart) {
  std::vector<BlockValue> shards = line_shards(2);
  const std::vector<ShardView> views{view(0, boxes({{0, 6, 8}})), view(1, boxes({{0, 6, 6}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  // The two views differ only in padding, so stripping leaves a single region with no padding.
  ASSERT_EQ(regions.regions.size(), 1u);
  EXPECT_EQ(regions.regions[0].first, ranges({{0, 6}}));
  // Pieces come back stripped, whatever padding the query has.
  EXPECT_EQ(regions.intersections(boxes({{4, 6, 16}}), 1), (Pieces{{ranges({{4, 6}}), 1}}));
}

TEST(CopyRegions, TouchingAtTheEndIsNoOverlap) {
  std::vector<BlockValue> shards = line_shards(2);
  const std::vector<ShardView> views{view(0, ranges({{0, 4}})), view(1, ranges({{4, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  // The query [4, 8) only touches [0, 4) at 4, so only view 1 supplies it. The query [3, 5) is cut
  // at 4, with one piece from each view.
  EXPECT_EQ(regions.intersections(ranges({{4, 8}}), 0), (Pieces{{ranges({{4, 8}}), 1}}));
  EXPECT_EQ(regions.intersections(ranges({{3, 5}}), 0), (Pieces{{ranges({{3, 4}}), 0}, {ranges({{4, 5}}), 1}}));
  // The query [8, 9) starts at the end of the last region, so nothing overlaps it.
  EXPECT_TRUE(regions.intersections(ranges({{8, 9}}), 0).empty());
}

TEST(CopyRegions, DifferentAxisCountsHaveNoSplitAxis) {
  std::vector<BlockValue> shards = line_shards(2);
  const std::vector<ShardView> views{view(0, ranges({{0, 4}})), view(1, ranges({{0, 4}, {0, 4}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  // One region has one axis and the other has two, so there is no split axis and `ends` stays
  // empty.
  EXPECT_EQ(regions.split_axis, std::nullopt);
  EXPECT_TRUE(regions.ends.empty());
  EXPECT_EQ(regions.intersections(ranges({{1, 3}}), 0), (Pieces{{ranges({{1, 3}}), 0}}));
  // Each query meets only the region with its own number of axes: the two-axis one is cut to [1,
  // 3) × [2, 4) from view 1.
  EXPECT_EQ(regions.intersections(ranges({{1, 3}, {2, 9}}), 0), (Pieces{{ranges({{1, 3}, {2, 4}}), 1}}));
  // A three-axis query matches no region.
  EXPECT_TRUE(regions.intersections(ranges({{1, 3}, {0, 1}, {0, 1}}), 0).empty());
}

TEST(CopyRegions, ZeroAxisRegionsOverlapZeroAxisQueries) {
  std::vector<BlockValue> shards = line_shards(1);
  const std::vector<ShardView> views{view(0, {})};
  CopyRegions regions = CopyRegions::make(shards, views);
  EXPECT_EQ(regions.split_axis, std::nullopt);
  // A zero-axis query meets the zero-axis region and yields one empty piece, supplied by view 0.
  EXPECT_EQ(regions.intersections({}, 0), (Pieces{{Extents{}, 0}}));
}

TEST(CopyRegions, SplitAxisHasTheMostDistinctStartsHigherOnATie) {
  std::vector<BlockValue> shards = line_shards(4);
  // Two distinct starts on both axes: the higher axis.
  std::vector<ShardView> tie{view(0, ranges({{0, 2}, {0, 2}})), view(1, ranges({{2, 4}, {2, 4}}))};
  // Both axes have two distinct starts, and the `>=` comparison lets axis 1 replace axis 0.
  EXPECT_EQ(CopyRegions::make(shards, tie).split_axis, 1u);
  // Three starts on axis 0, two on axis 1.
  std::vector<ShardView> rows{view(0, ranges({{0, 2}, {0, 2}})), view(1, ranges({{2, 4}, {0, 2}})),
                              view(2, ranges({{4, 6}, {2, 4}}))};
  // Axis 0 has starts 0, 2 and 4 against 0 and 2 on axis 1, so axis 0 wins.
  EXPECT_EQ(CopyRegions::make(shards, rows).split_axis, 0u);
}

TEST(CopyRegions, SortedByStartWithRunningEnds) {
  std::vector<BlockValue> shards = line_shards(3);
  const std::vector<ShardView> views{view(0, ranges({{0, 10}})), view(1, ranges({{0, 4}})),
                                     view(2, ranges({{4, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  ASSERT_EQ(regions.split_axis, 0u);
  ASSERT_EQ(regions.regions.size(), 3u);
  // The stable sort keeps the map's order for the two regions starting at 0, which places [0, 4)
  // before [0, 10).
  EXPECT_EQ(regions.regions[0].first, ranges({{0, 4}}));
  EXPECT_EQ(regions.regions[1].first, ranges({{0, 10}}));
  EXPECT_EQ(regions.regions[2].first, ranges({{4, 8}}));
  // Running maxima of the ends 4, 10 and 8.
  EXPECT_EQ(regions.ends, (std::vector<uint32_t>{4, 10, 10}));
  // For [8, 12): upper_bound of 8 in {4, 10, 10} is 1, and the partition on start < 12 gives 3.
  // [0, 10) yields [8, 10), while [4, 8) ends where the query starts.
  EXPECT_EQ(regions.intersections(ranges({{8, 12}}), 0), (Pieces{{ranges({{8, 10}}), 0}}));
  // Pieces come sorted by extents. Tile 2 is supplied [4, 5) by view 2, which is on that tile, and
  // the other pieces come from their only holders.
  EXPECT_EQ(regions.intersections(ranges({{3, 5}}), 2),
            (Pieces{{ranges({{3, 4}}), 1}, {ranges({{3, 5}}), 0}, {ranges({{4, 5}}), 2}}));
}

// Every window [s, e) within [0, 40) is checked against a direct scan of all ten spans.
TEST(CopyRegions, WindowMatchesAScanOfEveryRegion) {
  // Uneven, overlapping one-dimensional regions; every query box over
  // [0, 40) must find exactly what a scan of all regions finds.
  const std::vector<std::pair<uint32_t, uint32_t>> spans{{0, 3},  {2, 9},   {3, 5},   {5, 6},   {6, 20},
                                                         {9, 12}, {12, 13}, {20, 30}, {21, 22}, {30, 35}};
  std::vector<BlockValue> shards = line_shards(static_cast<uint32_t>(spans.size()));
  std::vector<ShardView> views;
  for (uint32_t i = 0; i < spans.size(); ++i) views.push_back(view(i, ranges({spans[i]})));
  CopyRegions regions = CopyRegions::make(shards, views);
  for (uint32_t s = 0; s < 40; ++s) {
    for (uint32_t e = s + 1; e <= 40; ++e) {
      std::map<Extents, size_t> expected;
      for (size_t i = 0; i < spans.size(); ++i) {
        const uint32_t start = std::max(s, spans[i].first);
        const uint32_t end = std::min(e, spans[i].second);
        // `emplace` keeps the first (lowest) view for a repeated piece. Tile 99 holds none of the
        // views, so the tested code also picks the lowest view.
        if (start < end) expected.emplace(ranges({{start, end}}), i);
      }
      const Pieces want(expected.begin(), expected.end());
      ASSERT_EQ(regions.intersections(ranges({{s, e}}), 99), want) << "[" << s << ", " << e << ")";
    }
  }
}

TEST(CopyRegions, EqualPiecesMergeTheirOwnersPrivately) {
  std::vector<BlockValue> shards = line_shards(3);
  // Views 0 ([0, 8) on tile 0) and 1 ([0, 10) on tile 1) give the same piece
  // for a query [0, 8).
  const std::vector<ShardView> views{view(0, ranges({{0, 8}})), view(1, ranges({{0, 10}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  // Both regions cut [0, 8) out of the query, so their owners are merged: tile 1 is supplied by
  // view 1, while tile 2, which holds nothing, gets view 0.
  EXPECT_EQ(regions.intersections(ranges({{0, 8}}), 1), (Pieces{{ranges({{0, 8}}), 1}}));
  EXPECT_EQ(regions.intersections(ranges({{0, 8}}), 2), (Pieces{{ranges({{0, 8}}), 0}}));
  // The regions' own owners are unchanged.
  EXPECT_EQ(*regions.regions[0].second, (Owners{0, {{0, 0}}}));
  EXPECT_EQ(*regions.regions[1].second, (Owners{1, {{1, 1}}}));
  // The wider query yields two different pieces, [0, 8) and [0, 10), which are not merged.
  EXPECT_EQ(regions.intersections(ranges({{0, 10}}), 0), (Pieces{{ranges({{0, 8}}), 0}, {ranges({{0, 10}}), 1}}));
}

TEST(CopyRegions, AnswersAreMemoisedPerBoxNotPerTile) {
  std::vector<BlockValue> shards = line_shards(8);
  const std::vector<ShardView> views{view(3, ranges({{0, 8}})), view(7, ranges({{0, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  const Pieces first = regions.intersections(boxes({{2, 6, 7}}), 3);
  // Asking again with the same box is served from the cache and gives the same result.
  EXPECT_EQ(regions.intersections(boxes({{2, 6, 7}}), 3), first);
  EXPECT_EQ(regions.cache.size(), 1u);
  const auto answer = regions.cache.begin()->second;
  // Stripped, [2, 6) with padding to 7 is the same key as [2, 6), so tile 7 reuses the cached
  // answer and the cache still holds one entry.
  EXPECT_EQ(regions.intersections(ranges({{2, 6}}), 7), (Pieces{{ranges({{2, 6}}), 1}}));
  EXPECT_EQ(regions.cache.size(), 1u);
  // The memo shares the region's owner set.
  EXPECT_EQ(answer.front().second.get(), regions.regions.front().second.get());
}

TEST(CopyRegions, PiecesTakeTheQueryAxisNumbers) {
  std::vector<BlockValue> shards = line_shards(1);
  const std::vector<ShardView> views{view(0, ranges({{0, 8}}))};
  CopyRegions regions = CopyRegions::make(shards, views);
  const Extents query{{5, 1, 3, 3}};
  // The query lies wholly inside the region, so the piece comes back equal to the query in every
  // field.
  EXPECT_EQ(regions.intersections(query, 0), (Pieces{{query, 0}}));
}

TEST(CopyRegionsDeathTest, AViewNamingNoShardStops) {
  std::vector<BlockValue> shards = line_shards(1);
  const std::vector<ShardView> views{view(0, ranges({{0, 8}})), view(4, ranges({{0, 8}}))};
  // `fatal` ends the process with a message that names the bad shard index and the size of the
  // shard table.
  EXPECT_DEATH((void)CopyRegions::make(shards, views), "copy source view names shard 4 of 1");
}

}  // namespace
