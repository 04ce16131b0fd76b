/*
 * Tests for phase preparation, run through a Fixture that builds a one-phase, 16-tile LowGraph
 * from shards, placed addresses, logical exchanges and repeat runs. Fixture::prepare computes the
 * repeat source bases first and passes them to prepare_phase, so a repeat binding error surfaces
 * from either step. The cases check cutting at the transfer limit and at destination row breaks,
 * joining of continuing exchanges, error messages and the failure log event. They also check
 * per-iteration source addresses through aliases, pressure resources, choice of outgoing bases and
 * agreement between shared and per-destination walks and between thread counts.
 */
#include "vyr_codegen/exchange/prepare.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>

#include "vyr_codegen/exchange/testing.hpp"
#include "vyr_codegen/low/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using namespace vyr_codegen::low::testing;
using vyr_codegen::low::LowGraph;
using vyr_codegen::low::RepeatRun;
using vyr_codegen::low::graph::ExchangePhase;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::RepeatIterated;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::storage::movement::CopyOrder;
using Dest = TransferDestination;
namespace xt = vyr_codegen::exchange::testing;

// f32 elements are 4 bytes, so a view's element count here is also its word count.
const TensorFormat words_format = format(Precision::f32());

// A 4-byte-element shard of the given widths.
BlockValue words(uint32_t id, std::vector<uint32_t> widths, uint16_t tile, ShardDefinition definition = owned()) {
  return shard(id, dense(widths), std::move(definition), tile, words_format);
}

// A view of the first axis [start, end) of a one-axis shard.
ShardView range(const BlockValue& s, uint32_t start, uint32_t end) {
  // Only axis 0 is set, so this fits the one-axis shards built by words.
  return ShardView{s.id, {{0, start, end, end}}};
}

ShardDefinition writable(uint32_t source) { return {ShardDefinition::WritableAlias{BlockValueId(source)}}; }

// Plain aggregate; tests fill the fields, and graph() copies them on each call, so a test may
// change a field and call prepare again.
struct Fixture {
  std::vector<BlockValue> shards;
  ShardAddresses addresses;
  std::vector<LogicalExchange> exchanges;
  std::vector<RepeatRun> repeats;

  LowGraph graph() const {
    auto g = std::make_shared<TileGraph>();
    g->shards = shards;
    g->tiles = 16;
    // The phase always gets id 0, which the FailureEvent test expects in its phase field.
    g->exchanges.push_back(ExchangePhase{exchanges, {}, vyr_codegen::low::graph::ExchangePhaseId(0)});
    return LowGraph{{}, repeats, std::move(g)};
  }

  // repeat_source_bases runs first so that its errors (inconsistent bindings, moved aliases)
  // surface through prepare too.
  LoweringResult<std::vector<PendingTransfer>> prepare() const {
    const LowGraph g = graph();
    auto bases = repeat_source_bases(g, addresses);
    if (!bases) return std::unexpected(bases.error());
    return prepare_phase(g, addresses, g.graph->exchanges[0], *bases);
  }
};

// source_shard defaults to 0 because most tests send from shard 0.
PendingTransfer expected(uint16_t tile, std::vector<Dest> destinations, uint32_t address, uint32_t offset,
                         uint32_t count, uint32_t shard = 0) {
  PendingTransfer t = xt::transfer(tile, std::move(destinations), address, count);
  t.source_offset = offset;
  t.source_shard = BlockValueId(shard);
  return t;
}

using vyr_codegen::exchange::testing::error_of;

// 4149 words is one past the limit: the first piece carries 4148 words (16592 bytes) and the
// second starts 16592 bytes into both source and destination.
TEST(PreparePhase, LongRunIsCutAtTheTransferLimit) {
  Fixture f;
  f.shards = {words(0, {4149}, 0), words(1, {4149}, 1)};
  f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}};
  f.exchanges = {LogicalExchange{whole(f.shards[0]), {whole(f.shards[1])}, CopyOrder::Semantic}};
  auto out = f.prepare();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (std::vector<PendingTransfer>{expected(0, {{1, 0x60000}}, 0x50000, 0, 4148),
                                                expected(0, {{1, 0x60000 + 16592}}, 0x50000 + 16592, 16592, 1)}));
  // By the expected values, source_elements lists the 0x4000-aligned blocks the source bytes
  // touch: 0x50000 to 0x540CF reaches 0x50000 and 0x54000.
  EXPECT_EQ((*out)[0].source_elements, (std::vector<uint32_t>{0x50000, 0x54000}));
}

TEST(PreparePhase, DestinationSpansCutTheSource) {
  Fixture f;
  // The destination view is two rows of 4 words in a 2 x 8 shard.
  f.shards = {words(0, {8}, 0), words(1, {2, 8}, 1)};
  f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}};
  // Row stride of shard 1 is 8 words = 0x20 bytes, so the second destination row starts at 0x60020
  // while the source simply continues at 16 bytes (0x50010).
  const ShardView rows{BlockValueId(1), {{0, 0, 2, 2}, {1, 0, 4, 4}}};
  f.exchanges = {LogicalExchange{whole(f.shards[0]), {rows}, CopyOrder::Physical}};
  auto out = f.prepare();
  ASSERT_TRUE(out) << out.error().message();
  // Not joined: the destination addresses do not continue each other.
  EXPECT_EQ(*out, (std::vector<PendingTransfer>{expected(0, {{1, 0x60000}}, 0x50000, 0, 4),
                                                expected(0, {{1, 0x60020}}, 0x50010, 16, 4)}));
}

TEST(PreparePhase, ContinuingExchangesAreJoined) {
  Fixture f;
  f.shards = {words(0, {16}, 0), words(1, {16}, 1), words(2, {16}, 2), words(3, {16}, 0)};
  f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}, {BlockValueId(2), 0x70000},
                 {BlockValueId(3), 0x50100}};
  // Builds one exchange from source words [start, end) to the same range in shard 1 and in shard
  // `other`, so consecutive calls continue each other in the source and every destination.
  auto pair = [&](uint32_t start, uint32_t end, uint32_t other) {
    return LogicalExchange{range(f.shards[0], start, end),
                           {range(f.shards[1], start, end), range(f.shards[other], start, end)},
                           CopyOrder::Semantic};
  };
  f.exchanges = {pair(0, 4, 2), pair(4, 8, 2)};
  auto out = f.prepare();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (std::vector<PendingTransfer>{expected(0, {{1, 0x60000}, {2, 0x70000}}, 0x50000, 0, 8)}));

  // A destination on the source tile that the joined ranges would overlap.
  f.exchanges = {pair(0, 4, 3), pair(4, 8, 3)};
  // Shard 3 shares tile 0 with the source: joined, its range 0x50010 to 0x50030 would overlap the
  // source range 0x50000 to 0x50020, though each 16-byte half alone does not.
  f.addresses[BlockValueId(3)] = 0x50010;
  auto overlapping = f.prepare();
  ASSERT_TRUE(overlapping) << overlapping.error().message();
  EXPECT_EQ(overlapping->size(), 2u);
  // Far enough apart they join.
  f.addresses[BlockValueId(3)] = 0x50020;
  auto apart = f.prepare();
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->size(), 1u);

  // Different destination tiles, or a gap in the source, do not join.
  f.exchanges = {pair(0, 4, 2), LogicalExchange{range(f.shards[0], 4, 8),
                                                {range(f.shards[1], 4, 8), range(f.shards[3], 4, 8)},
                                                CopyOrder::Semantic}};
  // Restores shard 3 away from the source so only the differing destination tile keeps the pieces
  // apart.
  f.addresses[BlockValueId(3)] = 0x50100;
  EXPECT_EQ(f.prepare()->size(), 2u);
  // Word 4 is skipped, so the second piece does not continue the first in the source.
  f.exchanges = {pair(0, 4, 2), pair(5, 8, 2)};
  EXPECT_EQ(f.prepare()->size(), 2u);
}

TEST(PreparePhase, JoinStopsAtTheTransferLimit) {
  Fixture f;
  f.shards = {words(0, {4148 + 4}, 0), words(1, {4148 + 4}, 1)};
  f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}};
  // The first two exchanges join to exactly 4148 words; the third would pass the limit and starts
  // a new transfer.
  f.exchanges = {LogicalExchange{range(f.shards[0], 0, 4147), {range(f.shards[1], 0, 4147)}, CopyOrder::Semantic},
                 LogicalExchange{range(f.shards[0], 4147, 4148), {range(f.shards[1], 4147, 4148)}, CopyOrder::Semantic},
                 LogicalExchange{range(f.shards[0], 4148, 4149), {range(f.shards[1], 4148, 4149)}, CopyOrder::Semantic}};
  auto out = f.prepare();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].words, 4148u);
  EXPECT_EQ((*out)[1].words, 1u);
}

// Each case starts from a valid 8-word copy from tile 0 to tile 1 and changes one thing; "ok" is
// what error_of gives for success.
TEST(PreparePhase, Errors) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no change", [](Fixture&) {}, "ok"},
      {"a 6-byte span", [](Fixture& f) {
         // Three f16 elements are 6 bytes, not a whole number of 4-byte words.
         f.shards[0] = shard(0, dense({3}), owned(), 0, format(Precision::f16()));
         f.shards[1] = shard(1, dense({3}), owned(), 1, format(Precision::f16()));
         f.exchanges[0] = LogicalExchange{whole(f.shards[0]), {whole(f.shards[1])}, CopyOrder::Semantic};
       }, "exchange payload is not a nonempty whole number of words"},
      {"byte counts differ", [](Fixture& f) { f.exchanges[0].destinations[0] = range(f.shards[1], 0, 7); },
       "exchange source and destination byte counts differ"},
      {"no destinations", [](Fixture& f) { f.exchanges[0].destinations.clear(); },
       "exchange source and destination byte counts differ"},
      {"unplaced source", [](Fixture& f) { f.addresses.erase(BlockValueId(0)); }, "exchange refers to an unplaced shard"},
      {"unplaced destination", [](Fixture& f) { f.addresses.erase(BlockValueId(1)); },
       "exchange refers to an unplaced shard"},
      {"read-only alias destination", [](Fixture& f) {
         // A plain alias destination is rejected while writable and shifted aliases of the same
         // shard pass.
         f.shards.push_back(words(2, {8}, 1, alias(1)));
         f.addresses[BlockValueId(2)] = 0x60000;
         f.exchanges[0].destinations[0] = whole(f.shards[2]);
       }, "exchange destination is not writable"},
      {"writable alias destination", [](Fixture& f) {
         f.shards.push_back(words(2, {8}, 1, writable(1)));
         f.addresses[BlockValueId(2)] = 0x60000;
         f.exchanges[0].destinations[0] = whole(f.shards[2]);
       }, "ok"},
      {"shifted alias destination", [](Fixture& f) {
         f.shards.push_back(words(2, {8}, 1, shifted(1, 0)));
         f.addresses[BlockValueId(2)] = 0x60000;
         f.exchanges[0].destinations[0] = whole(f.shards[2]);
       }, "ok"},
      {"plain alias source", [](Fixture& f) {
         f.shards.push_back(words(2, {8}, 0, alias(0)));
         f.addresses[BlockValueId(2)] = 0x50000;
         f.exchanges[0].source = whole(f.shards[2]);
       }, "ok"},
      {"destination root on another tile", [](Fixture& f) {
         // Shard 2 is placed on tile 2 but aliases shard 1 on tile 1, and it is reported as a view
         // extent error.
         f.shards.push_back(words(2, {8}, 2, writable(1)));
         f.addresses[BlockValueId(2)] = 0x60000;
         f.exchanges[0].destinations[0] = whole(f.shards[2]);
       }, "view extents are not a valid subset of the shard"},
      {"view outside its shard", [](Fixture& f) { f.exchanges[0].destinations[0] = range(f.shards[1], 0, 9); },
       "view extents are not a valid subset of the shard"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.shards = {words(0, {8}, 0), words(1, {8}, 1)};
    f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}};
    f.exchanges = {LogicalExchange{whole(f.shards[0]), {whole(f.shards[1])}, CopyOrder::Semantic}};
    c.change(f);
    EXPECT_EQ(error_of(f.prepare()), c.message) << c.name;
  }
}

TEST(PreparePhase, FailureEvent) {
  // Captures error-level events so the test can read the fields logged when preparation fails.
  vyr_support::log::Capture capture(vyr_support::log::Level::Error);
  Fixture f;
  f.shards = {words(0, {8}, 0), words(1, {8}, 1)};
  // Shard 1, the destination, has no address, so the one exchange (index 0) fails as unplaced.
  f.addresses = {{BlockValueId(0), 0x50000}};
  f.exchanges = {LogicalExchange{whole(f.shards[0]), {whole(f.shards[1])}, CopyOrder::Physical}};
  EXPECT_FALSE(f.prepare());
  const auto events = capture.find("failed to prepare logical exchange transfer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::exchange::prepare");
  EXPECT_EQ(events[0].field_text("phase"), "0");
  EXPECT_EQ(events[0].field_text("transfer"), "0");
  EXPECT_EQ(events[0].field_text("order"), "Physical");
  EXPECT_EQ(events[0].field_text("error"), "exchange refers to an unplaced shard");
  EXPECT_TRUE(events[0].field_text("source_storage").has_value());
  EXPECT_TRUE(events[0].field_text("destinations").has_value());
  EXPECT_TRUE(events[0].field_text("provenance").has_value());
  EXPECT_TRUE(events[0].field_text("source").has_value());
}

// Shard 0 on tile 0 is the body argument of an iterated input bound to
// shards 2 and 3; shard 4 aliases it 8 bytes further on.
Fixture repeat_fixture() {
  Fixture f;
  // Shard 0 aliases shard 2 at offset 0, matching iteration 0 of the binding; shard 4 is placed at
  // 0x50008, shard 0's address plus its 8-byte shift.
  f.shards = {words(0, {8}, 0, shifted(2, 0)), words(1, {16}, 1), words(2, {8}, 0), words(3, {8}, 0),
              words(4, {2}, 0, shifted(0, 8))};
  f.addresses = {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x60000}, {BlockValueId(2), 0x50000},
                 {BlockValueId(3), 0x50100}, {BlockValueId(4), 0x50008}};
  RepeatRun run;
  run.binding.iterated = {RepeatIterated{{BlockValueId(2), BlockValueId(3)}, BlockValueId(0)}};
  // Two identical runs bind the same argument, which the consistency check accepts; the Errors
  // test makes them disagree.
  f.repeats = {run, run};
  // The source is shard 4, so its per-iteration addresses come through the alias: 0x50008 and
  // 0x50100 + 8 = 0x50108.
  f.exchanges = {LogicalExchange{whole(f.shards[4]), {range(f.shards[1], 0, 2)}, CopyOrder::Semantic}};
  return f;
}

TEST(RepeatSourceBases, IterationAddressesThroughAliases) {
  Fixture f = repeat_fixture();
  auto bases = repeat_source_bases(f.graph(), f.addresses);
  ASSERT_TRUE(bases) << bases.error().message();
  EXPECT_EQ(*bases, (RepeatSourceBases{{BlockValueId(0), {0x50000, 0x50100}},
                                       {BlockValueId(4), {0x50008, 0x50108}}}));
  auto out = f.prepare();
  ASSERT_TRUE(out) << out.error().message();
  // The transfer keeps both iteration addresses as its source, one per iteration.
  PendingTransfer t = xt::transfer(0, {{1, 0x60000}}, std::vector<uint32_t>{0x50008, 0x50108}, 2);
  t.source_shard = BlockValueId(4);
  EXPECT_EQ(*out, std::vector<PendingTransfer>{t});
}

TEST(RepeatSourceBases, Errors) {
  Fixture f = repeat_fixture();
  // Swapping the iteration order in the second run makes the two bindings of shard 0 disagree.
  f.repeats[1].binding.iterated[0].iterations = {BlockValueId(3), BlockValueId(2)};
  EXPECT_EQ(error_of(f.prepare()), "structured-repeat exchange incompatibility: argument has inconsistent sequence bindings");

  Fixture moved = repeat_fixture();
  moved.addresses[BlockValueId(4)] = 0x50010;  // not where the first iteration puts it
  EXPECT_EQ(error_of(moved.prepare()),
            "structured-repeat exchange incompatibility: argument address differs from its first sequence member");

  Fixture unplaced = repeat_fixture();
  unplaced.addresses.erase(BlockValueId(3));
  EXPECT_EQ(error_of(repeat_source_bases(unplaced.graph(), unplaced.addresses)),
            "exchange refers to an unplaced shard");

  Fixture negative = repeat_fixture();
  // Shifting back 0x60000 from 0x50000 would go below zero and is reported as overflow.
  negative.shards[4].definition = shifted(0, -0x60000);
  EXPECT_EQ(error_of(repeat_source_bases(negative.graph(), negative.addresses)),
            "exchange address arithmetic overflowed");

  // With no repeat runs no shard moves between iterations, so the map is empty, not an error.
  Fixture none = repeat_fixture();
  none.repeats.clear();
  EXPECT_TRUE(repeat_source_bases(none.graph(), none.addresses)->empty());
}

TEST(PendingTransfer, PressureResources) {
  // From the expected values: source tile 3 and partner 4 map to 2t (6, 8) and destinations 7 and
  // 9 to 2t+1 (15, 19); without a partner only 8 drops out.
  PendingTransfer t = xt::transfer(3, {{7, 0x60000}, {9, 0x60000}}, 0x50000, 4);
  t.partner = 4;
  EXPECT_EQ(t.pressure_resources(), (std::vector<size_t>{6, 8, 15, 19}));
  t.partner.reset();
  EXPECT_EQ(t.pressure_resources(), (std::vector<size_t>{6, 15, 19}));
}

TEST(PendingTransfer, SourceElementsCoverEveryIteration) {
  // Iteration addresses come unsorted; 0x53FF0 plus 32 bytes crosses into the 0x54000 block, and
  // the result is sorted with no duplicates.
  PendingTransfer t = xt::transfer(0, {{1, 0x60000}}, std::vector<uint32_t>{0x53FF0, 0x50000, 0x90000}, 8);
  EXPECT_EQ(t.source_elements, (std::vector<uint32_t>{0x50000, 0x54000, 0x90000}));
}

TEST(RepeatOutgoingBases, ChoosesTheBestCoveringPattern) {
  const ShardAddresses addresses = {{BlockValueId(5), 0x50000}, {BlockValueId(6), 0x58000}};
  // Builds a 4-word send from tile `tile` whose source address per iteration is given, attributed
  // to shard `shard` for the base offset.
  auto repeat = [](uint16_t tile, std::vector<uint32_t> sources, uint32_t shard) {
    PendingTransfer t = xt::transfer(tile, {{9, 0x60000}}, std::move(sources), 4);
    t.source_shard = BlockValueId(shard);
    return t;
  };
  // Tile 0: constant sources only. Tile 1: two patterns, the heavier wins,
  // represented by its lowest first address (the lighter one would lie above
  // a transfer of the heavier in iteration 1). Tile 2: the heavier pattern
  // would lie above the lighter one's transfer in iteration 0.
  const std::vector<PendingTransfer> list = {
      repeat(0, {0x50000}, 5),
      repeat(0, {0x50000, 0x50000}, 5),
      repeat(1, {0x50040, 0x50140}, 5),
      repeat(1, {0x50020, 0x50120}, 5),
      repeat(1, {0x50030, 0x50230}, 5),
      repeat(2, {0x58100, 0x58200}, 6),
      repeat(2, {0x58200, 0x58201}, 6),
  };
  // Weights pair with the list by index; the last tile 2 send weighs 5, more than the other tile 2
  // send.
  const std::vector<size_t> weights = {1, 1, 1, 1, 1, 1, 5};
  const auto bases = repeat_outgoing_bases(list, weights, addresses, 4);
  ASSERT_EQ(bases.size(), 4u);
  EXPECT_EQ(bases[0], std::nullopt);
  // On tile 1 the two 0x100-step sends (weight 2) beat the 0x200-step one (weight 1), and 0x50020
  // less shard 5's 0x50000 gives offset 0x20.
  EXPECT_EQ(bases[1], std::make_pair(BlockValueId(5), uint32_t{0x20}));
  // On tile 2 the lighter pattern wins despite weight 1 against 5, with offset 0x58100 - 0x58000 =
  // 0x100.
  EXPECT_EQ(bases[2], std::make_pair(BlockValueId(6), uint32_t{0x100}));
  // One entry per tile up to tile_count; tile 3 sends nothing.
  EXPECT_EQ(bases[3], std::nullopt);
}

// Destinations of one geometry share one walk of their bytes and one cursor.
// The pieces must be those of a walk and a cursor per destination, here
// forced by giving every destination shard a start of its own: the same
// bytes of its storage, but another geometry. Row strides from a dozen
// widths, interleaved, also outnumber the geometries looked back at.
TEST(PreparePhase, SharedDestinationGeometriesCutAsOnePerDestination) {
  // A fixed seed keeps the random geometries the same on each run.
  std::mt19937 rng(4);
  size_t pieces = 0;
  for (int round = 0; round < 40; ++round) {
    const uint32_t rows = 1 + static_cast<uint32_t>(rng() % 6);
    // Columns is a multiple of 4 words (4 to 16), and each destination width adds up to 44 more
    // words, so a destination row is often narrower than its stride.
    const uint32_t columns = 4 * (1 + static_cast<uint32_t>(rng() % 4));
    const size_t receivers = 1 + rng() % 24;
    const CopyOrder order = rng() % 2 == 0 ? CopyOrder::Semantic : CopyOrder::Physical;
    Fixture shared;
    Fixture own;
    for (Fixture* f : {&shared, &own}) {
      f->shards = {words(0, {rows, columns}, 0)};
      f->addresses = {{BlockValueId(0), 0x50000}};
      f->exchanges = {LogicalExchange{whole(f->shards[0]), {}, order}};
    }
    for (uint32_t j = 1; j <= receivers; ++j) {
      const uint32_t width = columns + 4 * static_cast<uint32_t>(rng() % 12);
      // Tiles 1 to 15 keep each destination off the source tile 0, so no overlap rule can split
      // the pieces.
      const uint16_t tile = static_cast<uint16_t>(1 + j % 15);
      const uint32_t address = 0x60000 + 0x1000 * j;
      for (Fixture* f : {&shared, &own}) {
        // In `own` each destination view starts at row 8j, so no two destinations share a geometry
        // and each gets its own walk.
        const uint32_t start = f == &own ? 8 * j : 0;
        f->shards.push_back(shard(j, {{0, start, start + rows, start + rows}, {1, 0, width, width}}, owned(), tile,
                                  words_format));
        f->addresses[BlockValueId(j)] = address;
        f->exchanges[0].destinations.push_back(
            ShardView{BlockValueId(j), {{0, start, start + rows, start + rows}, {1, 0, columns, columns}}});
      }
    }
    const auto one_walk = shared.prepare();
    const auto walk_each = own.prepare();
    ASSERT_TRUE(one_walk && walk_each) << "round " << round;
    // Equal output shows sharing a walk among destinations of one geometry changes no piece.
    EXPECT_EQ(*one_walk, *walk_each) << "round " << round;
    pieces += one_walk->size();
  }
  EXPECT_GT(pieces, 80u);  // rows narrower than their stride are cut apart
}

TEST(PreparePhase, OneAndManyThreadsAgree) {
  Fixture f;
  for (uint32_t i = 0; i < 64; ++i) {
    // Source shard 2i sits on tile i mod 16 and destination shard 2i+1 on tile (i+3) mod 16.
    f.shards.push_back(words(2 * i, {64}, static_cast<uint16_t>(i % 16)));
    f.shards.push_back(words(2 * i + 1, {64}, static_cast<uint16_t>((i + 3) % 16)));
    f.addresses[BlockValueId(2 * i)] = 0x50000 + 0x100 * i;
    f.addresses[BlockValueId(2 * i + 1)] = 0x60000 + 0x100 * i;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    for (uint32_t part = 0; part < 4; ++part) {
      // Exchange i sends to the shard 2((i+1) mod 64)+1 on tile (i+4) mod 16, so the source and
      // destination tiles always differ; the four 16-word parts continue each other and join.
      f.exchanges.push_back(LogicalExchange{range(f.shards[2 * i], 16 * part, 16 * part + 16),
                                            {range(f.shards[2 * ((i + 1) % 64) + 1], 16 * part, 16 * part + 16)},
                                            CopyOrder::Semantic});
    }
  }
  auto run = [&](int threads) {
    // The arena caps the threads available to the parallel preparation of logical exchanges.
    tbb::task_arena arena(threads);
    LoweringResult<std::vector<PendingTransfer>> out = std::vector<PendingTransfer>{};
    arena.execute([&] { out = f.prepare(); });
    return out;
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->size(), 64u);  // the four parts of each exchange join
  // Order must not depend on thread count: output follows the logical exchanges, not which thread
  // finished first.
  EXPECT_EQ(*one, *many);
}

}  // namespace
