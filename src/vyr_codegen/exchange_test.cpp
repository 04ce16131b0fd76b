/*
 * Tests lower_exchanges_cached on small synthetic tile graphs for the k537 topology: how its
 * per-phase recipe cache is filled, reused and left alone, whether the result depends on the
 * thread count, which log events a phase raises, and how structured-repeat bindings are checked.
 * Fixture builds rotating all-to-all phases and lowers them through a cache the caller owns, so a
 * test can lower twice and compare. RingPhase builds one phase, id 7, from explicit tile pairs and
 * lowers it with a fresh cache each time. Errors are compared by message text, and events are
 * gathered with an Info-level Capture.
 */
#include "vyr_codegen/exchange.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "vyr_codegen/low/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using namespace vyr_codegen::low::testing;
using vyr_codegen::low::LowGraph;
using vyr_codegen::low::RepeatRun;
using vyr_codegen::low::graph::RepeatIterated;
using vyr_codegen::low::graph::ExchangePhase;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::place::Placement;
using vyr_codegen::storage::movement::CopyOrder;

// Single-precision elements, so a dense({2}) shard in RingPhase is the two words its test speaks
// of.
const TensorFormat words_format = format(Precision::f32());

// `phases` phases on 16 tiles; phase p moves shard i of tile i to tile (i + p + 1) % 16.
struct Fixture {
  std::vector<BlockValue> shards;
  Placement placement;
  std::shared_ptr<TileGraph> graph = std::make_shared<TileGraph>();

  Fixture(uint32_t phases, uint32_t shift) {
    graph->tiles = 16;
    // Shards 0-15 are the sources and 16-31 the destinations; shard i belongs to tile i % 16, so
    // each tile holds one of each, and every tile uses the same two addresses, 0x50000 and
    // 0x60000, both moved by `shift`.
    for (uint32_t i = 0; i < 32; ++i) {
      graph->shards.push_back(shard(i, dense({64}), owned(), static_cast<uint16_t>(i % 16), words_format));
      placement.addresses[BlockValueId(i)] = (i < 16 ? 0x50000 : 0x60000) + shift;
    }
    for (uint32_t p = 0; p < phases; ++p) {
      std::vector<LogicalExchange> exchanges;
      for (uint32_t i = 0; i < 16; ++i) {
        // For example, in phase 1 source shard 15 goes to shard 16 + (15 + 2) % 16 = 17, which
        // lives on tile 1.
        exchanges.push_back(LogicalExchange{whole(graph->shards[i]), {whole(graph->shards[16 + (i + p + 1) % 16])},
                                            CopyOrder::Semantic});
      }
      // Phase ids run 0..phases-1; the tests compare output order and cache keys against them.
      graph->exchanges.push_back(ExchangePhase{exchanges, {}, ExchangePhaseId(p)});
    }
  }

  // The cache is taken by reference so several fixtures can be lowered through it and what it
  // keeps can be inspected afterwards.
  LoweringResult<std::vector<PhysicalExchangePhase>> lower(ExchangeScheduleCache& cache) const {
    return lower_exchanges_cached(LowGraph{{}, {}, graph}, placement, vyr_target::vyr21::fabric::Topology::k537(),
                                  0, cache);
  }
};

TEST(LowerExchangesCached, SecondLoweringReplaysEveryPhase) {
  ExchangeScheduleCache cache;
  const auto foreign = std::make_shared<ScheduleRecipe>();
  // Id 9 is not a phase of any fixture here, so this entry shows that lowering keeps recipes of
  // phases absent from the graph.
  cache[ExchangePhaseId(9)] = foreign;
  auto first = Fixture(3, 0).lower(cache);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ((*first)[p].phase, ExchangePhaseId(p));
  // Three recipes for phases 0-2 plus the foreign one.
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.at(ExchangePhaseId(9)), foreign);

  // The capture starts only now, so only the second lowering's events are counted.
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  // The same phases with every buffer moved by 0x800: the test expects one reuse event per phase
  // and no new cache entries.
  auto second = Fixture(3, 0x800).lower(cache);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(capture.find("reused exchange optimization after validating relocated rows").size(), 3u);
  EXPECT_EQ(cache.size(), 4u);
  for (uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ((*second)[p].horizon, (*first)[p].horizon);
    // The relocation reaches the schedule: the first activity uses 0x50000 + 0x800.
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
  // The copy holds the same shared pointers, so comparing with it later shows that no entry was
  // added, removed or pointed at another recipe.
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
  // The failure is reported by message and the cache stays as the successful lowering left it.
  EXPECT_EQ(out ? std::string("ok") : out.error().message(), "exchange refers to an unplaced shard");
  EXPECT_EQ(cache, before);
}

TEST(LowerExchangesCached, OneAndManyThreadsAgree) {
  const Fixture f(6, 0);
  auto run = [&](int threads) {
    // The arena limits concurrency to `threads`, and the lowering runs inside it through execute.
    tbb::task_arena arena(threads);
    ExchangeScheduleCache cache;
    // Starts as an empty success so the lambda has a value to assign over.
    LoweringResult<std::vector<PhysicalExchangePhase>> out = std::vector<PhysicalExchangePhase>{};
    arena.execute([&] { out = f.lower(cache); });
    std::vector<ScheduleRecipe> recipes;
    // Recipes are copied out in the cache's key order, so the comparison covers their contents
    // rather than pointer identity.
    for (const auto& [id, r] : cache) recipes.push_back(*r);
    return std::pair{std::move(out), std::move(recipes)};
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_TRUE(one.first && many.first);
  // Equal output and equal recipes show that the schedule does not depend on how many threads ran.
  EXPECT_EQ(*one.first, *many.first);
  EXPECT_EQ(one.second, many.second);
}

// One phase on `tiles` tiles: for every pair (source, destination), shard i
// on tile `source` goes to its own destination shard on tile `destination`.
// Sources lie at 0x50000, destinations at 0x60000 plus `destination_step`
// times the position of the pair.
struct RingPhase {
  Placement placement;
  std::shared_ptr<TileGraph> graph = std::make_shared<TileGraph>();

  RingPhase(uint16_t tiles, const std::vector<std::pair<uint16_t, uint16_t>>& pairs, uint32_t destination_step) {
    graph->tiles = tiles;
    const auto n = static_cast<uint32_t>(pairs.size());
    std::vector<LogicalExchange> exchanges;
    for (uint32_t i = 0; i < n; ++i) {
      graph->shards.push_back(shard(i, dense({2}), owned(), pairs[i].first, words_format));
      placement.addresses[BlockValueId(i)] = 0x50000;
    }
    for (uint32_t i = 0; i < n; ++i) {
      graph->shards.push_back(shard(n + i, dense({2}), owned(), pairs[i].second, words_format));
      // With step 0 every destination lies at 0x60000, so two pairs aimed at the same tile write
      // the same words.
      placement.addresses[BlockValueId(n + i)] = 0x60000 + destination_step * i;
      exchanges.push_back(
          LogicalExchange{whole(graph->shards[i]), {whole(graph->shards[n + i])}, CopyOrder::Semantic});
    }
    // The log tests read this id back as the "phase" field.
    graph->exchanges.push_back(ExchangePhase{exchanges, {}, ExchangePhaseId(7)});
  }

  // Every tile sends to the next one, round the ring.
  static RingPhase ring(uint16_t tiles) {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    // For example, three tiles give the pairs (0,1), (1,2) and (2,0).
    for (uint16_t t = 0; t < tiles; ++t) pairs.emplace_back(t, static_cast<uint16_t>((t + 1) % tiles));
    return RingPhase(tiles, pairs, 0);
  }

  LoweringResult<std::vector<PhysicalExchangePhase>> lower() const {
    // A fresh cache per call, so no recipe is ever reused between lowerings.
    ExchangeScheduleCache cache;
    return lower_exchanges_cached(LowGraph{{}, {}, graph}, placement, vyr_target::vyr21::fabric::Topology::k537(), 0,
                                  cache);
  }
};

TEST(LowerExchangesCached, PhasesAboveAThousandTransfersReportTheirScheduling) {
  // A ring on n tiles gives exactly n transfers, one on each side of the thousand in the test
  // name: at 1000 neither event appears, at 1001 each appears once.
  for (const uint16_t tiles : {1000, 1001}) {
    const RingPhase f = RingPhase::ring(tiles);
    vyr_support::log::Capture capture(vyr_support::log::Level::Info);
    auto out = f.lower();
    ASSERT_TRUE(out) << out.error().message();
    const auto large = capture.find("prepared large physical exchange phase");
    const auto optimized = capture.find("optimized physical exchange schedule");
    if (tiles == 1000) {
      EXPECT_TRUE(large.empty());
      EXPECT_TRUE(optimized.empty());
      continue;
    }
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].target, "vyr_codegen::exchange");
    EXPECT_EQ(large[0].field_text("phase"), "7");
    EXPECT_EQ(large[0].field_text("transfers"), "1001");
    // Each ring destination sits on its own tile, so no destination repeats.
    EXPECT_EQ(large[0].field_text("maximum_identical_destinations"), "1");
    ASSERT_EQ(optimized.size(), 1u);
    const auto& e = optimized[0];
    EXPECT_EQ(e.target, "vyr_codegen::exchange");
    EXPECT_EQ(e.field_text("phase"), "7");
    // The event's horizon must equal the horizon of the returned phase.
    EXPECT_EQ(e.field_text("selected_horizon"), std::to_string((*out)[0].horizon));
    const auto selected = std::stoul(*e.field_text("selected_horizon"));
    const auto bound = std::stoul(*e.field_text("endpoint_lower_bound"));
    EXPECT_GT(bound, 0u);
    // The gap is selected minus bound, floored at zero: selected 40 and bound 36 give "4".
    EXPECT_EQ(e.field_text("lower_bound_gap"), std::to_string(selected > bound ? selected - bound : 0));
    // The selected horizon must not exceed the one the optimization started from.
    EXPECT_LE(selected, std::stoul(*e.field_text("initial_horizon")));
    EXPECT_TRUE(e.field_text("selected_kind").has_value());
    EXPECT_TRUE(e.field_text("neighborhood_improvements").has_value());
    // Fields in the order the event gives them.
    std::vector<std::string> names;
    for (const auto& field : e.fields) names.push_back(field.name);
    EXPECT_EQ(names, (std::vector<std::string>{"phase", "initial_horizon", "selected_horizon", "endpoint_lower_bound",
                                               "lower_bound_gap", "selected_kind", "neighborhood_improvements"}));
  }
}

TEST(LowerExchangesCached, RepeatedDestinationsAreReportedEvenInASmallPhase) {
  // Tiles 0 and 1 both write two words at 0x60000 of tile 2 (step 0), or at
  // different addresses (step 8).
  for (const uint32_t step : {0u, 8u}) {
    // Pair 0 writes shard 3 and pair 1 shard 4, both on tile 2, at 0x60000 and 0x60000 + step;
    // step 0 puts both at 0x60000, step 8 puts shard 4 at 0x60008.
    const RingPhase f(4, {{0, 2}, {1, 2}, {3, 0}}, step);
    vyr_support::log::Capture capture(vyr_support::log::Level::Info);
    auto out = f.lower();
    ASSERT_TRUE(out) << out.error().message();
    const auto large = capture.find("prepared large physical exchange phase");
    // Three transfers never bring the optimization event; only the repeated destination brings the
    // large-phase event.
    EXPECT_TRUE(capture.find("optimized physical exchange schedule").empty());
    if (step != 0) {
      EXPECT_TRUE(large.empty());
      continue;
    }
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].field_text("transfers"), "3");
    // The two writes to the same place on tile 2.
    EXPECT_EQ(large[0].field_text("maximum_identical_destinations"), "2");
  }
}

TEST(LowerExchangesCached, RepeatsWithoutPhasesStillCheckTheirBindings) {
  // With no phases the fixture still places all 32 shards, which the bindings refer to.
  Fixture f(0, 0);
  RepeatRun run;
  // An iterated binding over shards 16 then 17; `other` lists the same shards in reverse order.
  run.binding.iterated = {RepeatIterated{{BlockValueId(16), BlockValueId(17)}, BlockValueId(0)}};
  RepeatRun other = run;
  other.binding.iterated[0].iterations = {BlockValueId(17), BlockValueId(16)};
  const auto topology = vyr_target::vyr21::fabric::Topology::k537();
  ExchangeScheduleCache cache;
  cache[ExchangePhaseId(0)] = std::make_shared<ScheduleRecipe>();
  const auto before = cache;
  // Two identical runs agree, so lowering succeeds and, with no phases, returns nothing.
  auto same = lower_exchanges_cached(LowGraph{{}, {run, run}, f.graph}, f.placement, topology, 0, cache);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->empty());
  // Runs binding the same argument to different sequences are rejected even though no exchange
  // phase exists.
  auto mixed = lower_exchanges_cached(LowGraph{{}, {run, other}, f.graph}, f.placement, topology, 0, cache);
  EXPECT_EQ(mixed ? std::string("ok") : mixed.error().message(),
            "structured-repeat exchange incompatibility: argument has inconsistent sequence bindings");
  // An iteration shard without an address.
  Placement unplaced = f.placement;
  unplaced.addresses.erase(BlockValueId(17));
  auto missing = lower_exchanges_cached(LowGraph{{}, {run}, f.graph}, unplaced, topology, 0, cache);
  EXPECT_EQ(missing ? std::string("ok") : missing.error().message(), "exchange refers to an unplaced shard");
  // None of the three calls, whether it succeeded or failed, changed the cache.
  EXPECT_EQ(cache, before);
}

TEST(LowerExchangesCached, PhaseWorkIsReportedInsideTheCallersSpan) {
  const Fixture f(4, 0);
  ExchangeScheduleCache cache;
  // This first lowering fills the cache, so the one inside the span consists of reuses.
  ASSERT_TRUE(f.lower(cache));
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  {
    vyr_support::log::Span span(vyr_support::log::Level::Info, "vyr_codegen::package", "lower_exchanges");
    ASSERT_TRUE(f.lower(cache));
  }
  const auto reused = capture.find("reused exchange optimization after validating relocated rows");
  ASSERT_EQ(reused.size(), 4u);
  for (const auto& e : reused) {
    // Each reuse event carries exactly the caller's span and no span of the lowering's own.
    ASSERT_EQ(e.spans.size(), 1u);
    EXPECT_EQ(e.spans[0].name, "lower_exchanges");
  }
}

}  // namespace
