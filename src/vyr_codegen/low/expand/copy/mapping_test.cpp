#include "vyr_codegen/low/expand/copy/mapping.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vyr_codegen/low/expand/copy/testing.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::testing;
using namespace vyr_codegen::low::expand::copy::mapping;
using vyr_codegen::low::expand::ExpansionError;
using Pairs = std::vector<ViewPair>;

ViewPair pair(uint32_t source, Extents source_extents, uint32_t destination, Extents destination_extents) {
  return {view(source, std::move(source_extents)), view(destination, std::move(destination_extents))};
}

TEST(IntersectExtents, OverlapOfRealData) {
  EXPECT_EQ(intersect_extents(Extents{}, Extents{}), Extents{});
  EXPECT_EQ(intersect_extents(boxes({{0, 6, 8}}), boxes({{4, 10, 12}})), ranges({{4, 6}}));
  EXPECT_EQ(intersect_extents(ranges({{0, 4}}), ranges({{4, 8}})), std::nullopt);
  EXPECT_EQ(intersect_extents(ranges({{0, 4}, {0, 4}}), ranges({{1, 2}, {4, 5}})), std::nullopt);
  // Common length only, axis numbers of the second list.
  EXPECT_EQ(intersect_extents(ranges({{0, 4}, {0, 4}}), Extents{{7, 1, 2, 2}}), (Extents{{7, 1, 2, 2}}));
}

TEST(IntersectExtentsWithSharedPadding, PaddingBothSidesHave) {
  // Both end at the real end: 3 and 5 padding elements, 3 are shared.
  EXPECT_EQ(intersect_extents_with_shared_padding(boxes({{0, 6, 9}}), boxes({{2, 6, 11}})), boxes({{2, 6, 9}}));
  // The target ends before the view's real end: no padding.
  EXPECT_EQ(intersect_extents_with_shared_padding(boxes({{0, 6, 9}}), boxes({{0, 4, 8}})), ranges({{0, 4}}));
  // The view ends before the target's real end: no padding.
  EXPECT_EQ(intersect_extents_with_shared_padding(boxes({{0, 4, 9}}), boxes({{0, 6, 8}})), ranges({{0, 4}}));
  EXPECT_EQ(intersect_extents_with_shared_padding(ranges({{0, 4}}), ranges({{0, 4}, {0, 1}})), std::nullopt);
  EXPECT_EQ(intersect_extents_with_shared_padding(ranges({{0, 4}}), ranges({{4, 5}})), std::nullopt);
}

TEST(ViewSourceExtents, OneExtentPerRange) {
  const AxisRange rs[] = {{1, 3}, {0, 5}};
  EXPECT_EQ(view_source_extents(rs), ranges({{1, 3}, {0, 5}}));
  std::vector<AxisRange> many(65536, {0, 1});
  const auto extents = view_source_extents(many);
  ASSERT_TRUE(extents);
  EXPECT_EQ(extents->back().axis, 65535);
  many.emplace_back(0, 1);
  EXPECT_EQ(view_source_extents(many), std::nullopt);
}

TEST(OffsetCopyMappings, PiecesPerDestinationInOrder) {
  // Source [8] in two halves on tiles 0 and 1; destinations [0, 6) on tile 1
  // and [6, 8) on tile 2 of a tensor [8], then the first again.
  const std::vector<BlockValue> shards{shard(0, 0, {8}, ranges({{0, 4}})), shard(1, 1, {8}, ranges({{4, 8}})),
                                       shard(2, 1, {8}, ranges({{0, 6}})), shard(3, 2, {8}, ranges({{6, 8}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 4}})), view(1, ranges({{4, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(3), BlockValueId(2)};
  const auto pairs = offset_copy_mappings(shards, sources, destinations, {});
  EXPECT_EQ(pairs, (Pairs{pair(1, ranges({{6, 8}}), 3, ranges({{6, 8}})),
                          pair(0, ranges({{0, 4}}), 2, ranges({{0, 4}})),
                          pair(1, ranges({{4, 6}}), 2, ranges({{4, 6}}))}));
}

TEST(OffsetCopyMappings, OffsetsShiftTheLeadingAxes) {
  // Destination [2, 4] reads source rows 1.. and columns 2.. of a [4, 8]
  // source; only the two given offsets apply.
  const std::vector<BlockValue> shards{shard(0, 0, {4, 8}, ranges({{0, 4}, {0, 8}})),
                                       shard(1, 0, {2, 4}, ranges({{0, 2}, {0, 4}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 4}, {0, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(1)};
  const uint32_t offsets[] = {1, 2, 7};
  EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, offsets),
            (Pairs{pair(0, ranges({{1, 3}, {2, 6}}), 1, ranges({{0, 2}, {0, 4}}))}));
  const uint32_t leading[] = {2};
  EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, leading),
            (Pairs{pair(0, ranges({{2, 4}, {0, 4}}), 1, ranges({{0, 2}, {0, 4}}))}));
}

TEST(OffsetCopyMappings, SharedPaddingAtTheRealEnd) {
  // Source view with 3 padding elements, destination with 5: 3 move along.
  const std::vector<BlockValue> shards{shard(0, 0, {6}, boxes({{0, 6, 9}})), shard(1, 0, {6}, boxes({{2, 6, 11}}))};
  const std::vector<ShardView> sources{view(0, boxes({{0, 6, 9}}))};
  const BlockValueId destinations[] = {BlockValueId(1)};
  EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, {}),
            (Pairs{pair(0, boxes({{2, 6, 9}}), 1, boxes({{2, 6, 9}}))}));
  // A destination ending before the source's real end takes no padding.
  const std::vector<BlockValue> short_shards{shard(0, 0, {6}, boxes({{0, 6, 9}})),
                                             shard(1, 0, {6}, boxes({{0, 4, 8}}))};
  EXPECT_EQ(offset_copy_mappings(short_shards, sources, destinations, {}),
            (Pairs{pair(0, ranges({{0, 4}}), 1, ranges({{0, 4}}))}));
}

TEST(OffsetCopyMappings, OffsetsPast32BitsOverflow) {
  const std::vector<BlockValue> shards{shard(0, 0, {8}, ranges({{0, 8}})), shard(1, 0, {8}, boxes({{0, 4, 8}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(1)};
  const uint32_t beyond[] = {0xFFFFFFF8u};  // 8 + offset passes 2^32 - 1 on the physical end
  EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, beyond),
            std::unexpected(ExpansionError::id_overflow()));
  const uint32_t last[] = {0xFFFFFFF7u};  // every end fits; nothing lies there
  EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, last), Pairs{});
}

// The pairs of an offset copy found by asking every source view of every
// destination: the overlaps of their real data, each taken once, in
// extent-list order, from the lowest view on the destination's tile holding
// it, else the lowest view holding it.
Pairs offset_pairs_by_scan(std::span<const BlockValue> shards, std::span<const ShardView> sources,
                           std::span<const BlockValueId> destinations, std::span<const uint32_t> offsets) {
  Pairs result;
  for (const BlockValueId d : destinations) {
    const BlockValue& shard = shards[d.index()];
    Extents box = shard.extents;
    for (size_t a = 0; a < std::min(box.size(), offsets.size()); ++a) {
      box[a].start += offsets[a];
      box[a].logical_end += offsets[a];
      box[a].physical_end += offsets[a];
    }
    std::map<Extents, size_t> supplier;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].extents.size() != box.size()) continue;
      const std::optional<Extents> piece = intersect_extents(sources[i].extents, box);
      if (!piece) continue;
      const auto [it, fresh] = supplier.try_emplace(*piece, i);
      const auto on_tile = [&](size_t v) { return shards[sources[v].shard.index()].tile == shard.tile; };
      if (!fresh && !on_tile(it->second) && on_tile(i)) it->second = i;
    }
    for (const auto& [piece, i] : supplier) {
      Extents source = *intersect_extents_with_shared_padding(sources[i].extents, box);
      Extents destination = source;
      for (size_t a = 0; a < std::min(destination.size(), offsets.size()); ++a) {
        destination[a].start -= offsets[a];
        destination[a].logical_end -= offsets[a];
        destination[a].physical_end -= offsets[a];
      }
      result.push_back(pair(sources[i].shard.index(), std::move(source), d.index(), std::move(destination)));
    }
  }
  return result;
}

TEST(OffsetCopyMappings, MatchesAScanOfEverySourceView) {
  std::mt19937 rng(1213);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t axes = 1 + pick(2);
    // A random box with up to 2 padding elements per axis.
    const auto box = [&] {
      Extents extents;
      for (size_t a = 0; a < axes; ++a) {
        const uint32_t start = pick(6);
        const uint32_t end = start + 1 + pick(4);
        extents.push_back({static_cast<uint16_t>(a), start, end, end + pick(3)});
      }
      return extents;
    };
    std::vector<BlockValue> shards;
    std::vector<ShardView> sources;
    const uint32_t source_count = pick(7);
    for (uint32_t i = 0; i < source_count; ++i) {
      // Some views repeat an earlier one's data (with other padding) on
      // another tile.
      Extents extents = box();
      if (i > 0 && pick(3) == 0) {
        extents = sources[pick(i)].extents;
        extents.back().physical_end = extents.back().logical_end + pick(3);
      }
      shards.push_back(shard(i, static_cast<uint16_t>(pick(3)), std::vector<uint32_t>(axes, 16), extents));
      sources.push_back(view(i, std::move(extents)));
    }
    std::vector<BlockValueId> destinations;
    const uint32_t destination_count = pick(5);
    for (uint32_t i = 0; i < destination_count; ++i) {
      const auto id = static_cast<uint32_t>(shards.size());
      shards.push_back(shard(id, static_cast<uint16_t>(pick(3)), std::vector<uint32_t>(axes, 16), box()));
      destinations.push_back(BlockValueId(id));
    }
    if (destination_count > 1 && pick(2) == 0) std::swap(destinations.front(), destinations.back());
    std::vector<uint32_t> offsets;
    for (uint32_t n = pick(static_cast<uint32_t>(axes) + 2); offsets.size() < n;) offsets.push_back(pick(3));
    EXPECT_EQ(offset_copy_mappings(shards, sources, destinations, offsets),
              offset_pairs_by_scan(shards, sources, destinations, offsets));
  }
}

// A [3, 8] source (merge axis 0, split axis 1) seen as [6, 4] with factor 2.
AxisFactorView halves() { return AxisFactorView{1, 0, 2, false}; }

TEST(WindowViewMappings, MergeIndexPicksTheSourceRowAndSplitOffset) {
  const std::vector<BlockValue> shards{shard(0, 0, {3, 8}, ranges({{0, 3}, {0, 8}})),
                                       shard(1, 0, {6, 4}, ranges({{5, 6}, {0, 4}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 3}, {0, 8}}))};
  const uint32_t source_shape[] = {3, 8};
  const BlockValueId destinations[] = {BlockValueId(1)};
  // Output row 5 is source row 2 (5 / 2), columns 4.. (5 mod 2 = 1, times 4).
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), {}),
            (Pairs{pair(0, ranges({{2, 3}, {4, 8}}), 1, ranges({{5, 6}, {0, 4}}))}));
}

TEST(WindowViewMappings, OneSlicePerMergeIndex) {
  // Two source shards: columns [0, 4) on tile 0 and [4, 8) on tile 1.
  const std::vector<BlockValue> shards{shard(0, 0, {3, 8}, ranges({{0, 3}, {0, 4}})),
                                       shard(1, 1, {3, 8}, ranges({{0, 3}, {4, 8}})),
                                       shard(2, 1, {6, 4}, ranges({{0, 3}, {1, 3}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 3}, {0, 4}})), view(1, ranges({{0, 3}, {4, 8}}))};
  const uint32_t source_shape[] = {3, 8};
  const BlockValueId destinations[] = {BlockValueId(2)};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), {}),
            (Pairs{pair(0, ranges({{0, 1}, {1, 3}}), 2, ranges({{0, 1}, {1, 3}})),
                   pair(1, ranges({{0, 1}, {5, 7}}), 2, ranges({{1, 2}, {1, 3}})),
                   pair(0, ranges({{1, 2}, {1, 3}}), 2, ranges({{2, 3}, {1, 3}}))}));
}

TEST(WindowViewMappings, WholeOutputRowsShareTheirPadding) {
  // Source rows of 8 with 2 padding columns; each output row of 4 that
  // covers a whole source row end takes the padding both sides have.
  const std::vector<BlockValue> shards{shard(0, 0, {3, 8}, boxes({{0, 3, 3}, {0, 8, 10}})),
                                       shard(1, 0, {6, 4}, boxes({{1, 2, 2}, {0, 4, 7}}))};
  const std::vector<ShardView> sources{view(0, boxes({{0, 3, 3}, {0, 8, 10}}))};
  const uint32_t source_shape[] = {3, 8};
  const BlockValueId destinations[] = {BlockValueId(1)};
  // Output row 1 is source row 0, columns [4, 8): the piece starts at the
  // split offset 4 but the source view starts at 0, so no padding moves.
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), {}),
            (Pairs{pair(0, ranges({{0, 1}, {4, 8}}), 1, ranges({{1, 2}, {0, 4}}))}));
  // Source views of single half rows: the second half ends at the real end.
  const std::vector<BlockValue> halves_shards{shard(0, 0, {3, 8}, boxes({{0, 3, 3}, {4, 8, 10}})),
                                              shard(1, 0, {6, 4}, boxes({{1, 2, 2}, {0, 4, 7}}))};
  const std::vector<ShardView> half_views{view(0, boxes({{0, 3, 3}, {4, 8, 10}}))};
  EXPECT_EQ(window_view_mappings(halves_shards, half_views, source_shape, destinations, halves(), {}),
            (Pairs{pair(0, boxes({{0, 1, 1}, {4, 8, 10}}), 1, boxes({{1, 2, 2}, {0, 4, 6}}))}));
}

TEST(WindowViewMappings, ReversedSlicesNeverCrossASourceRow) {
  // Reversed: [6, 6] source (merge 0, split 1) seen as [2, 18] with factor 3.
  const AxisFactorView view3{1, 0, 3, true};
  const std::vector<BlockValue> shards{shard(0, 0, {6, 6}, ranges({{0, 6}, {0, 6}})),
                                       shard(1, 0, {2, 18}, ranges({{0, 1}, {4, 14}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 6}, {0, 6}}))};
  const uint32_t source_shape[] = {6, 6};
  const BlockValueId destinations[] = {BlockValueId(1)};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, view3, {}),
            (Pairs{pair(0, ranges({{0, 1}, {4, 6}}), 1, ranges({{0, 1}, {4, 6}})),
                   pair(0, ranges({{1, 2}, {0, 6}}), 1, ranges({{0, 1}, {6, 12}})),
                   pair(0, ranges({{2, 3}, {0, 2}}), 1, ranges({{0, 1}, {12, 14}}))}));
}

TEST(WindowViewMappings, BoxesBeyondTheOutputGetNothing) {
  const std::vector<BlockValue> shards{shard(0, 0, {3, 8}, ranges({{0, 3}, {0, 8}})),
                                       shard(1, 0, {6, 4}, boxes({{4, 6, 8}, {0, 4, 4}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 3}, {0, 8}}))};
  const uint32_t source_shape[] = {3, 8};
  const BlockValueId destinations[] = {BlockValueId(1)};
  // Offset 2 on the merge axis puts the box at rows [6, 8) of a 6-row output.
  const uint32_t offsets[] = {2};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), offsets), Pairs{});
  // Offset 1: rows [5, 7) clamp to [5, 6); the result is in destination
  // coordinates again.
  const uint32_t one[] = {1};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), one),
            (Pairs{pair(0, ranges({{2, 3}, {4, 8}}), 1, ranges({{4, 5}, {0, 4}}))}));
}

TEST(WindowViewMappings, ViewsThatDoNotFitTheSource) {
  const std::vector<BlockValue> shards{shard(0, 0, {3, 8}, ranges({{0, 3}, {0, 8}})),
                                       shard(1, 0, {6, 4}, ranges({{0, 6}, {0, 4}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 3}, {0, 8}}))};
  const uint32_t source_shape[] = {3, 8};
  const BlockValueId destinations[] = {BlockValueId(1)};
  const AxisFactorView no_factor{1, 0, 0, false};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, no_factor, {}),
            std::unexpected(ExpansionError::invalid_operator_plan()));
  // Checked per destination: without destinations nothing fails.
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, {}, no_factor, {}), Pairs{});
  const uint32_t beyond[] = {0xFFFFFFFFu};
  EXPECT_EQ(window_view_mappings(shards, sources, source_shape, destinations, halves(), beyond),
            std::unexpected(ExpansionError::id_overflow()));
}

// The pairs of every destination of `made`, in its current order.
Pairs all_pairs(const OffsetPairs& made) {
  Pairs pairs;
  for (size_t i = 0; i < made.size(); ++i) {
    Pairs some(made.count(i));
    made.write(i, some);
    pairs.insert(pairs.end(), some.begin(), some.end());
  }
  return pairs;
}

TEST(OffsetPairs, DestinationsInTheGivenOrderThenSorted) {
  // Source [8] in halves on tiles 0 and 1; destinations 4 ([0, 6)), 3
  // ([6, 8)), 4 again and 5 ([8, 12) of a longer tensor, beyond the source).
  const std::vector<BlockValue> shards{shard(0, 0, {8}, ranges({{0, 4}})), shard(1, 1, {8}, ranges({{4, 8}})),
                                       shard(2, 0, {8}, ranges({{0, 8}})), shard(3, 2, {8}, ranges({{6, 8}})),
                                       shard(4, 1, {8}, ranges({{0, 6}})), shard(5, 2, {12}, ranges({{8, 12}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 4}})), view(1, ranges({{4, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(4), BlockValueId(3), BlockValueId(4), BlockValueId(5)};
  auto made = OffsetPairs::make(shards, sources, destinations, {});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 4u);
  std::vector<std::pair<BlockValueId, size_t>> listed;
  for (size_t i = 0; i < made->size(); ++i) listed.emplace_back(made->destination(i), made->count(i));
  using Listed = std::vector<std::pair<BlockValueId, size_t>>;
  EXPECT_EQ(listed, (Listed{{BlockValueId(4), 2}, {BlockValueId(3), 1}, {BlockValueId(4), 2}, {BlockValueId(5), 0}}));
  const ViewPair low = pair(0, ranges({{0, 4}}), 4, ranges({{0, 4}}));
  const ViewPair high = pair(1, ranges({{4, 6}}), 4, ranges({{4, 6}}));
  const ViewPair tail = pair(1, ranges({{6, 8}}), 3, ranges({{6, 8}}));
  EXPECT_EQ(all_pairs(*made), (Pairs{low, high, tail, low, high}));
  EXPECT_EQ(all_pairs(*made), *offset_copy_mappings(shards, sources, destinations, {}));
  made->sort_by_destination();
  listed.clear();
  for (size_t i = 0; i < made->size(); ++i) listed.emplace_back(made->destination(i), made->count(i));
  EXPECT_EQ(listed, (Listed{{BlockValueId(3), 1}, {BlockValueId(4), 2}, {BlockValueId(4), 2}, {BlockValueId(5), 0}}));
  EXPECT_EQ(all_pairs(*made), (Pairs{tail, low, high, low, high}));
}

TEST(OffsetPairs, WriteReplacesWhateverTheViewsHeld) {
  // Destination [2, 4] of a [4, 8] source at offsets (1, 2): written over
  // views with more axes, fewer axes and other shards.
  const std::vector<BlockValue> shards{shard(0, 0, {4, 8}, ranges({{0, 4}, {0, 8}})),
                                       shard(1, 0, {2, 4}, ranges({{0, 2}, {0, 4}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 4}, {0, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(1)};
  const uint32_t offsets[] = {1, 2};
  const auto made = OffsetPairs::make(shards, sources, destinations, offsets);
  ASSERT_TRUE(made);
  const ViewPair expected = pair(0, ranges({{1, 3}, {2, 6}}), 1, ranges({{0, 2}, {0, 4}}));
  for (const ViewPair& before : {pair(7, ranges({{0, 1}, {0, 1}, {0, 1}}), 8, ranges({{5, 9}, {0, 1}, {0, 2}})),
                                 pair(7, ranges({{0, 1}}), 8, Extents{}), ViewPair{}}) {
    ViewPair out[] = {before};
    made->write(0, out);
    EXPECT_EQ(out[0], expected);
  }
}

TEST(OffsetPairs, ErrorsComeFromMake) {
  const std::vector<BlockValue> shards{shard(0, 0, {8}, ranges({{0, 8}})), shard(1, 0, {8}, boxes({{0, 4, 8}}))};
  const std::vector<ShardView> sources{view(0, ranges({{0, 8}}))};
  const BlockValueId destinations[] = {BlockValueId(1)};
  const uint32_t beyond[] = {0xFFFFFFF8u};  // the box's physical end passes 2^32 - 1
  const auto failed = OffsetPairs::make(shards, sources, destinations, beyond);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ExpansionError::id_overflow());
  const uint32_t last[] = {0xFFFFFFF7u};  // fits, and holds nothing
  const auto made = OffsetPairs::make(shards, sources, destinations, last);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(made->count(0), 0u);
}

TEST(OffsetPairs, SortedAsAStableSortOfThePairs) {
  std::mt19937 rng(4021);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Sources: a [12] tensor in parts of 1 to 4 on tiles 0..2; destinations
    // drawn from a few shards, repeating and out of order.
    std::vector<BlockValue> shards;
    std::vector<ShardView> sources;
    for (uint32_t start = 0; start < 12;) {
      const uint32_t end = std::min(12u, start + 1 + pick(4));
      const auto id = static_cast<uint32_t>(shards.size());
      shards.push_back(shard(id, static_cast<uint16_t>(pick(3)), {12}, ranges({{start, end}})));
      sources.push_back(view(id, ranges({{start, end}})));
      start = end;
    }
    const auto first = static_cast<uint32_t>(shards.size());
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t start = pick(11);
      const uint32_t end = start + 1 + pick(12 - start);
      shards.push_back(shard(first + i, static_cast<uint16_t>(pick(3)), {12}, ranges({{start, end}})));
    }
    std::vector<BlockValueId> destinations;
    for (uint32_t n = pick(7); destinations.size() < n;) destinations.push_back(BlockValueId(first + pick(4)));
    auto made = OffsetPairs::make(shards, sources, destinations, {});
    ASSERT_TRUE(made);
    Pairs expected = *offset_copy_mappings(shards, sources, destinations, {});
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ViewPair& a, const ViewPair& b) { return a.destination.shard < b.destination.shard; });
    made->sort_by_destination();
    EXPECT_EQ(all_pairs(*made), expected);
    for (size_t i = 1; i < made->size(); ++i) EXPECT_LE(made->destination(i - 1), made->destination(i));
  }
}

// A tensor of `dims` cut into `cuts[a]` equal parts along each axis (the
// last part of an axis shorter where the cut does not divide it), the parts
// at the tensor's end on an axis with `padding` extra elements there.
std::vector<Extents> grid(std::span<const uint32_t> dims, std::span<const uint32_t> cuts, uint32_t padding) {
  std::vector<Extents> parts{Extents{}};
  for (size_t a = 0; a < dims.size(); ++a) {
    const uint32_t step = (dims[a] + cuts[a] - 1) / cuts[a];
    std::vector<Extents> next;
    for (const Extents& part : parts) {
      for (uint32_t start = 0; start < dims[a]; start += step) {
        const uint32_t end = std::min(dims[a], start + step);
        Extents grown = part;
        grown.push_back({static_cast<uint16_t>(a), start, end, end == dims[a] ? end + padding : end});
        next.push_back(std::move(grown));
      }
    }
    parts = std::move(next);
  }
  return parts;
}

TEST(OffsetCopyMappings, RetilesMatchAScanOfEverySourceView) {
  // Retiles between two grids of one to three axes: broadcasts (every
  // destination whole), gathers (one source whole, on a few tiles), views
  // touching the tensor's padded edges, and offsets into a larger source.
  std::mt19937 rng(9031);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const size_t axes = 1 + round % 3;
    std::vector<uint32_t> dims;
    for (size_t a = 0; a < axes; ++a) dims.push_back(1 + pick(9));
    const auto cuts_of = [&](bool whole) {
      std::vector<uint32_t> cuts;
      for (size_t a = 0; a < axes; ++a) cuts.push_back(whole ? 1 : 1 + pick(4));
      return cuts;
    };
    const int shape = round % 4;  // 0 retile, 1 broadcast, 2 gather, 3 offset window
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> source_dims = dims;
    if (shape == 3) {
      for (size_t a = 0; a < axes; ++a) {
        offsets.push_back(pick(3));
        source_dims[a] += offsets[a] + pick(2);
      }
    }
    const uint32_t padding = pick(3);
    const std::vector<Extents> source_parts = grid(source_dims, cuts_of(shape == 2), padding);
    const std::vector<Extents> destination_parts = grid(dims, cuts_of(false), pick(3));
    std::vector<BlockValue> shards;
    std::vector<ShardView> sources;
    const uint32_t copies = shape == 2 ? 1 + pick(3) : 1;
    for (uint32_t c = 0; c < copies; ++c) {
      for (const Extents& part : source_parts) {
        const auto id = static_cast<uint32_t>(shards.size());
        shards.push_back(shard(id, static_cast<uint16_t>(id % 7), source_dims, part));
        sources.push_back(view(id, part));
      }
    }
    std::vector<BlockValueId> destinations;
    const size_t destination_count = shape == 1 ? 1 + pick(6) : destination_parts.size();
    for (size_t i = 0; i < destination_count; ++i) {
      const auto id = static_cast<uint32_t>(shards.size());
      // A broadcast gives every destination the whole tensor.
      const Extents part = shape == 1 ? grid(dims, cuts_of(true), padding).front() : destination_parts[i];
      shards.push_back(shard(id, static_cast<uint16_t>(pick(7)), dims, part));
      destinations.push_back(BlockValueId(id));
    }
    const auto pairs = offset_copy_mappings(shards, sources, destinations, offsets);
    ASSERT_TRUE(pairs);
    const Pairs expected = offset_pairs_by_scan(shards, sources, destinations, offsets);
    EXPECT_EQ(*pairs, expected);
    // Every destination element comes from exactly one pair.
    size_t covered = 0;
    for (const ViewPair& p : expected) {
      size_t elements = 1;
      for (const ShardExtent& e : p.destination.extents) elements *= e.logical_end - e.start;
      covered += elements;
    }
    size_t wanted = 0;
    for (const BlockValueId d : destinations) {
      size_t elements = 1;
      for (const ShardExtent& e : shards[d.index()].extents) elements *= e.logical_end - e.start;
      wanted += elements;
    }
    EXPECT_EQ(covered, wanted);
  }
}

}  // namespace
