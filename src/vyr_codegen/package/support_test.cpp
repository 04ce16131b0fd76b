#include "vyr_codegen/package/support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::exchange::ExchangeRowPatch;
using vyr_codegen::exchange::PhysicalExchangePhase;
using vyr_target::vyr21::fabric::Topology;

TEST(PhysicalToLogical, InvertsTheBoardTable) {
  const auto table = support::physical_to_logical(*Topology::make({2, 0, 3, 1}));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, (std::vector<uint16_t>{1, 3, 0, 2}));
}

TEST(PhysicalToLogical, K537IsCovered) {
  const auto table = support::physical_to_logical(Topology::k537());
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 1472u);
  // Logical 1 runs on physical 2; logical 46 starts the second column of
  // the first group at row 22.
  EXPECT_EQ((*table)[0], 0u);
  EXPECT_EQ((*table)[2], 1u);
  EXPECT_EQ((*table)[1409], 46u);
}

TEST(PhysicalToLogical, UncoveredPhysicalTileIsRefused) {
  // Physical id 3 lies past the three-tile board: tile 2 has no logical tile.
  const auto table = support::physical_to_logical(*Topology::make({0, 3, 1}));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "invalid package build: execution topology does not cover every physical tile");
}

PhysicalExchangePhase phase(std::vector<std::vector<ExchangeRowPatch>> patches) {
  PhysicalExchangePhase p;
  p.row_patches = std::move(patches);
  return p;
}

TEST(RepeatPatchStorage, CountsArithmeticProgressionsOfThreeOrMore) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    uint64_t uncompressed;
    uint64_t elided;
  };
  const Case cases[] = {
      {"arithmetic", {8, 16, 24}, 12, 12},
      {"not arithmetic", {8, 16, 20}, 12, 0},
      {"two values", {8, 16}, 8, 0},
      {"one value", {8}, 4, 0},
      {"wrapping step", {0xFFFFFFF8u, 0, 8}, 12, 12},
      {"descending", {24, 16, 8, 0}, 16, 16},
      {"constant", {5, 5, 5}, 12, 12},
      {"last step differs", {0, 4, 8, 13}, 16, 0},
  };
  for (const Case& c : cases) {
    const auto storage = support::repeat_patch_storage({phase({{{c.values, 0}}})}, 1);
    EXPECT_EQ(storage.uncompressed, c.uncompressed) << c.name;
    EXPECT_EQ(storage.elided_arithmetic, c.elided) << c.name;
  }
}

TEST(RepeatPatchStorage, LargestTileOverAllPhases) {
  // Tile 0: 12 + 12 bytes over two phases, all arithmetic; tile 1: 16 bytes
  // uncompressed in one phase, none elided. Tile 2 lies past the graph.
  const std::vector<PhysicalExchangePhase> phases = {
      phase({{{{1, 2, 3}, 0}}, {{{1, 2, 4, 8}, 1}}, {{{1, 2, 3, 4, 5, 6, 7, 8}, 0}}}),
      phase({{{{3, 2, 1}, 4}}}),
  };
  const auto storage = support::repeat_patch_storage(phases, 2);
  EXPECT_EQ(storage, (support::RepeatPatchStorage{24, 24}));
  const auto one_tile = support::repeat_patch_storage(phases, 1);
  EXPECT_EQ(one_tile, (support::RepeatPatchStorage{24, 24}));
  const auto second_tile_heavier = support::repeat_patch_storage(
      {phase({{{{1, 2, 3}, 0}}, {{{1, 2, 4, 8, 16, 32, 64}, 1}}})}, 2);
  EXPECT_EQ(second_tile_heavier, (support::RepeatPatchStorage{28, 12}));
  EXPECT_EQ(support::repeat_patch_storage({}, 0), (support::RepeatPatchStorage{0, 0}));
}

TEST(CheckExchangeBudget, EqualPassesOneAboveFails) {
  EXPECT_TRUE(support::check_exchange_budget(81920, 81920));
  EXPECT_TRUE(support::check_exchange_budget(0, 0));
  const auto over = support::check_exchange_budget(81921, 81920);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(over.error().message(), "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes");
}

TEST(CycleSampleBytes, OneWordPerStepAndOneAfter) {
  EXPECT_EQ(support::cycle_sample_bytes(0), 4u);
  EXPECT_EQ(support::cycle_sample_bytes(5), 24u);
  EXPECT_EQ(support::cycle_sample_bytes(0x3FFFFFFE), 0xFFFFFFFCu);
  const auto overflow = support::cycle_sample_bytes(0x3FFFFFFF);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: profile storage size overflow");
  const auto last_fitting = support::cycle_sample_bytes(0xFFFFFFFE);
  ASSERT_FALSE(last_fitting);
  EXPECT_EQ(last_fitting.error().kind(), PackageBuildError::Kind::Invalid);
  const auto wide = support::cycle_sample_bytes(0xFFFFFFFF);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), PackageBuildError::Kind::Integer);
}

}  // namespace
