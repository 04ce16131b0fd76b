#include "vyr_codegen/low/expand/copy/relay.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/expand/copy/testing.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::testing;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::TileGraphBuilder;
using vyr_codegen::low::expand::copy::relay::gather;
using vyr_codegen::low::expand::copy::relay::panel_views;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::tensor::layout::MemoryClass;

TEST(PanelViews, RowMajorRowsOneByOne) {
  // [0, 4) x [0, 6) x [0, 8) with width 8: the leading axis cut into single
  // elements, the middle axis whole, the last one panel wide.
  const Extents extents = ranges({{0, 4}, {0, 6}, {0, 8}});
  const auto panels = panel_views(extents, 3, 8);
  ASSERT_EQ(panels.size(), 4u);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(panels[x], ranges({{x, x + 1}, {0, 6}, {0, 8}}));
}

TEST(PanelViews, LastAxisInStepsLeadingAxesSlowest) {
  const Extents extents = boxes({{2, 4, 4}, {0, 5, 6}, {16, 64, 64}});
  const auto panels = panel_views(extents, 3, 16);
  ASSERT_EQ(panels.size(), 6u);
  EXPECT_EQ(panels[0], boxes({{2, 3, 3}, {0, 5, 6}, {16, 32, 32}}));
  EXPECT_EQ(panels[2], boxes({{2, 3, 3}, {0, 5, 6}, {48, 64, 64}}));
  EXPECT_EQ(panels[3], boxes({{3, 4, 4}, {0, 5, 6}, {16, 32, 32}}));
  // A width that does not divide the extent still ends one step past it.
  EXPECT_EQ(panel_views(ranges({{0, 2}, {0, 20}}), 2, 16),
            (std::vector<Extents>{ranges({{0, 2}, {0, 16}}), ranges({{0, 2}, {16, 32}})}));
  // An empty extent gives no panel.
  EXPECT_TRUE(panel_views(ranges({{0, 2}, {4, 4}}), 2, 16).empty());
}

// Sources of rows [0, 4) on tile 0 and [4, 8) on tile 1; two destinations of
// all 8 rows on tiles 2 and 3; `columns` per row.
TileGraphBuilder fan_out(uint16_t tiles, uint32_t columns, ElementOrder order = ElementOrder::row_major(),
                         Precision precision = Precision::f16()) {
  TileGraphBuilder builder;
  builder.graph.tiles = tiles;
  builder.graph.shards = {shard(0, 0, {8, columns}, ranges({{0, 4}, {0, columns}}), precision, order),
                          shard(1, 1, {8, columns}, ranges({{4, 8}, {0, columns}}), precision, order),
                          shard(2, 2, {8, columns}, ranges({{0, 8}, {0, columns}}), precision, order),
                          shard(3, 3, {8, columns}, ranges({{0, 8}, {0, columns}}), precision, order)};
  return builder;
}

LogicalExchange multicast(uint32_t source, Extents extents, CopyOrder order = CopyOrder::Physical) {
  return {view(source, extents), {view(2, extents), view(3, extents)}, order};
}

std::vector<LogicalExchange> both_halves(uint32_t columns, uint32_t from = 0) {
  return {multicast(0, ranges({{0, 4}, {from, columns}})), multicast(1, ranges({{4, 8}, {from, columns}}))};
}

TEST(Gather, PanelsOnTheHighestIdleTiles) {
  // Row-major destinations: one panel is a whole padded row, so all eight
  // rows of 16 columns make one panel, on tile 7.
  TileGraphBuilder builder = fan_out(8, 16);
  const auto result = gather(both_halves(16), builder);
  ASSERT_TRUE(result) << vyr_support::debug(result.error());
  ASSERT_EQ(builder.graph.shards.size(), 5u);
  EXPECT_EQ(builder.graph.shards[4].tile, 7);
  EXPECT_EQ(builder.graph.shards[4].definition, ShardDefinition{ShardDefinition::Staging{}});
  EXPECT_EQ(builder.graph.shards[4].tensor_type.format.layout.memory_class, MemoryClass::Vyr21Standard);
  const Extents panel = ranges({{0, 8}, {0, 16}});
  EXPECT_EQ(*result, (std::vector<LogicalExchange>{
                         {view(0, ranges({{0, 4}, {0, 16}})), {view(4, ranges({{0, 4}, {0, 16}}))}, CopyOrder::Physical},
                         {view(1, ranges({{4, 8}, {0, 16}})), {view(4, ranges({{4, 8}, {0, 16}}))}, CopyOrder::Physical},
                         {view(4, panel), {view(2, panel), view(3, panel)}, CopyOrder::Physical}}));
}

TEST(Gather, TwoPanelsTakeTilesSevenAndSix) {
  // Left-hand AMP F16 destinations of 32 columns: panels of 16 columns.
  TileGraphBuilder builder = fan_out(8, 32, ElementOrder::amp(AmpOrder::Left));
  const auto result = gather(both_halves(32), builder);
  ASSERT_TRUE(result) << vyr_support::debug(result.error());
  ASSERT_EQ(builder.graph.shards.size(), 6u);
  EXPECT_EQ(builder.graph.shards[4].tile, 7);
  EXPECT_EQ(builder.graph.shards[4].extents, ranges({{0, 8}, {0, 16}}));
  EXPECT_EQ(builder.graph.shards[5].tile, 6);
  EXPECT_EQ(builder.graph.shards[5].extents, ranges({{0, 8}, {16, 32}}));
  // One inbound piece per (exchange, panel), then one multicast per panel.
  ASSERT_EQ(result->size(), 6u);
  EXPECT_EQ((*result)[0], (LogicalExchange{view(0, ranges({{0, 4}, {0, 16}})), {view(4, ranges({{0, 4}, {0, 16}}))},
                                           CopyOrder::Physical}));
  EXPECT_EQ((*result)[3].destinations, (std::vector<ShardView>{view(5, ranges({{4, 8}, {16, 32}}))}));
  EXPECT_EQ((*result)[5], (LogicalExchange{view(5, ranges({{0, 8}, {16, 32}})),
                                           {view(2, ranges({{0, 8}, {16, 32}})), view(3, ranges({{0, 8}, {16, 32}}))},
                                           CopyOrder::Physical}));
}

TEST(Gather, EveryPanelTakesTheDestinationsTypeWhileTheShardListGrows) {
  // A full shard list: the first relay panel appended moves every shard,
  // and the second panel must still carry the destinations' tensor type.
  TileGraphBuilder builder = fan_out(8, 32, ElementOrder::amp(AmpOrder::Left));
  builder.graph.shards.shrink_to_fit();
  const auto result = gather(both_halves(32), builder);
  ASSERT_TRUE(result) << vyr_support::debug(result.error());
  ASSERT_EQ(builder.graph.shards.size(), 6u);
  for (size_t relay = 4; relay < 6; ++relay) {
    SCOPED_TRACE(relay);
    const auto& type = builder.graph.shards[relay].tensor_type;
    EXPECT_EQ(type.shape, builder.graph.shards[2].tensor_type.shape);
    EXPECT_EQ(type.format.precision, builder.graph.shards[2].tensor_type.format.precision);
    EXPECT_EQ(type.format.layout.order, builder.graph.shards[2].tensor_type.format.layout.order);
    EXPECT_EQ(type.format.layout.memory_class, MemoryClass::Vyr21Standard);
  }
}

TEST(Gather, PiecesInOrderOfTheirRows) {
  TileGraphBuilder builder = fan_out(8, 16);
  std::vector<LogicalExchange> reversed = both_halves(16);
  std::swap(reversed[0], reversed[1]);
  const auto result = gather(reversed, builder);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0].source, view(0, ranges({{0, 4}, {0, 16}})));
  EXPECT_EQ((*result)[1].source, view(1, ranges({{4, 8}, {0, 16}})));
}

TEST(Gather, UnqualifiedExchangesStayDirect) {
  TileGraphBuilder builder = fan_out(8, 16);
  std::vector<LogicalExchange> exchanges = both_halves(16);
  // A single destination does not qualify and stays where it was.
  const LogicalExchange single{view(0, ranges({{0, 4}, {0, 16}})), {view(2, ranges({{0, 4}, {0, 16}}))},
                               CopyOrder::Physical};
  exchanges.insert(exchanges.begin(), single);
  const auto result = gather(exchanges, builder);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0], single);
}

TEST(Gather, SkippedGroups) {
  // A last extent starting at 8 with 16-column panels.
  TileGraphBuilder amp = fan_out(8, 32, ElementOrder::amp(AmpOrder::Left));
  for (uint32_t s = 2; s < 4; ++s) amp.graph.shards[s].extents = ranges({{0, 8}, {8, 32}});
  EXPECT_EQ(gather(both_halves(32, 8), amp), std::unexpected(ExpansionError::invalid_copy_plan()));
  // Block-major destinations have no relay panels.
  TileGraphBuilder blocked = fan_out(8, 16, block_major(BlockMajorOrder::Kind::Matrix));
  EXPECT_EQ(gather(both_halves(16), blocked), std::unexpected(ExpansionError::invalid_copy_plan()));
  // Panels order never relays.
  TileGraphBuilder panels = fan_out(8, 16);
  EXPECT_EQ(gather({multicast(0, ranges({{0, 4}, {0, 16}}), CopyOrder::Panels)}, panels),
            std::unexpected(ExpansionError::invalid_copy_plan()));
  // Destinations with another precision.
  TileGraphBuilder mixed = fan_out(8, 16);
  mixed.graph.shards[3].tensor_type.format.precision = Precision::f32();
  EXPECT_EQ(gather(both_halves(16), mixed), std::unexpected(ExpansionError::invalid_copy_plan()));
  // Views with padding.
  TileGraphBuilder padded = fan_out(8, 16);
  EXPECT_EQ(gather({multicast(0, boxes({{0, 4, 5}, {0, 16, 16}}))}, padded),
            std::unexpected(ExpansionError::invalid_copy_plan()));
}

TEST(Gather, Failures) {
  const auto invalid = std::unexpected(ExpansionError::invalid_copy_plan());
  {
    TileGraphBuilder builder = fan_out(8, 16);
    EXPECT_EQ(gather({}, builder), invalid);
  }
  {
    // One destination is also read by the phase.
    TileGraphBuilder builder = fan_out(8, 16);
    std::vector<LogicalExchange> exchanges = both_halves(16);
    exchanges.push_back({view(2, ranges({{0, 8}, {0, 16}})), {view(0, ranges({{0, 4}, {0, 16}}))}});
    EXPECT_EQ(gather(exchanges, builder), invalid);
  }
  {
    // More panels than tiles: two AMP panels with one tile.
    TileGraphBuilder builder = fan_out(1, 32, ElementOrder::amp(AmpOrder::Left));
    EXPECT_EQ(gather(both_halves(32), builder), invalid);
  }
  {
    // Every tile busy or used: tiles 0..3 take part, only tile 4 is free
    // for two panels.
    TileGraphBuilder builder = fan_out(5, 32, ElementOrder::amp(AmpOrder::Left));
    EXPECT_EQ(gather(both_halves(32), builder), invalid);
    TileGraphBuilder six = fan_out(6, 32, ElementOrder::amp(AmpOrder::Left));
    EXPECT_TRUE(gather(both_halves(32), six));
  }
  {
    // Rows 4..8 never arrive: the panel is not covered.
    TileGraphBuilder builder = fan_out(8, 16);
    EXPECT_EQ(gather({multicast(0, ranges({{0, 4}, {0, 16}}))}, builder), invalid);
  }
  {
    // Rows 0..4 arrive twice: the second piece does not start where the
    // first one ends.
    TileGraphBuilder builder = fan_out(8, 16);
    std::vector<LogicalExchange> exchanges = both_halves(16);
    exchanges.push_back(multicast(0, ranges({{0, 4}, {0, 16}})));
    exchanges.back().destinations = {view(3, ranges({{0, 4}, {0, 16}})), view(2, ranges({{0, 4}, {0, 16}}))};
    EXPECT_EQ(gather(exchanges, builder), invalid);
  }
}

}  // namespace
