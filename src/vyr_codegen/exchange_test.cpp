#include "vyr_codegen/exchange.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "vyr_codegen/low/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using namespace vyr_codegen::low::testing;
using vyr_codegen::low::LowGraph;
using vyr_codegen::low::graph::ExchangePhase;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::place::Placement;
using vyr_codegen::storage::movement::CopyOrder;

const TensorFormat words_format = format(Precision::f32());

// `phases` phases on 16 tiles; phase p moves shard i of tile i to tile (i + p + 1) % 16.
struct Fixture {
  std::vector<BlockValue> shards;
  Placement placement;
  std::shared_ptr<TileGraph> graph = std::make_shared<TileGraph>();

  Fixture(uint32_t phases, uint32_t shift) {
    graph->tiles = 16;
    for (uint32_t i = 0; i < 32; ++i) {
      graph->shards.push_back(shard(i, dense({64}), owned(), static_cast<uint16_t>(i % 16), words_format));
      placement.addresses[BlockValueId(i)] = (i < 16 ? 0x50000 : 0x60000) + shift;
    }
    for (uint32_t p = 0; p < phases; ++p) {
      std::vector<LogicalExchange> exchanges;
      for (uint32_t i = 0; i < 16; ++i) {
        exchanges.push_back(LogicalExchange{whole(graph->shards[i]), {whole(graph->shards[16 + (i + p + 1) % 16])},
                                            CopyOrder::Semantic});
      }
      graph->exchanges.push_back(ExchangePhase{exchanges, {}, ExchangePhaseId(p)});
    }
  }

  LoweringResult<std::vector<PhysicalExchangePhase>> lower(ExchangeScheduleCache& cache) const {
    return lower_exchanges_cached(LowGraph{{}, {}, graph}, placement, vyr_target::vyr21::fabric::Topology::k537(),
                                  0, cache);
  }
};

TEST(LowerExchangesCached, SecondLoweringReplaysEveryPhase) {
  ExchangeScheduleCache cache;
  const auto foreign = std::make_shared<ScheduleRecipe>();
  cache[ExchangePhaseId(9)] = foreign;
  auto first = Fixture(3, 0).lower(cache);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ((*first)[p].phase, ExchangePhaseId(p));
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.at(ExchangePhaseId(9)), foreign);

  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto second = Fixture(3, 0x800).lower(cache);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(capture.find("reused exchange optimization after validating relocated rows").size(), 3u);
  EXPECT_EQ(cache.size(), 4u);
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ((*second)[p].horizon, (*first)[p].horizon);
    EXPECT_EQ((*second)[p].activities[0][0].address, 0x50800u);
  }
  // A smaller graph leaves the other phases' recipes where they are.
  auto fewer = Fixture(1, 0).lower(cache);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(cache.size(), 4u);
}

TEST(LowerExchangesCached, EmptyGraphLeavesTheCacheAlone) {
  ExchangeScheduleCache cache;
  cache[ExchangePhaseId(0)] = std::make_shared<ScheduleRecipe>();
  const auto before = cache;
  auto out = Fixture(0, 0).lower(cache);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(cache, before);
}

TEST(LowerExchangesCached, FailureKeepsTheRecipes) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(Fixture(3, 0).lower(cache));
  const auto before = cache;
  Fixture broken(3, 0);
  broken.placement.addresses.erase(BlockValueId(16 + 2));  // a destination of every phase
  auto out = broken.lower(cache);
  EXPECT_EQ(out ? std::string("ok") : out.error().message(), "exchange refers to an unplaced shard");
  EXPECT_EQ(cache, before);
}

TEST(LowerExchangesCached, OneAndManyThreadsAgree) {
  const Fixture f(6, 0);
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    ExchangeScheduleCache cache;
    LoweringResult<std::vector<PhysicalExchangePhase>> out = std::vector<PhysicalExchangePhase>{};
    arena.execute([&] { out = f.lower(cache); });
    std::vector<ScheduleRecipe> recipes;
    for (const auto& [id, r] : cache) recipes.push_back(*r);
    return std::pair{std::move(out), std::move(recipes)};
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_TRUE(one.first && many.first);
  EXPECT_EQ(*one.first, *many.first);
  EXPECT_EQ(one.second, many.second);
}

}  // namespace
