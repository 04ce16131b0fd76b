/*
 * Tests the readback half of a phase replay. replay_samples picks which expected words to read per
 * tile under a sample limit. replay_mismatch explains one differing word from a package's
 * activities and token locations. PhaseReplayPackage::service_readback, polled against a simulated
 * card, waits for every tile to stop, samples and compares words, then resumes the tiles. The
 * Readback fixture writes the expected words onto the card, so a poll passes unless a test
 * overwrites them; stop() parks a tile at break_pc before the poll.
 */
#include <gtest/gtest.h>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/exchange_replay.hpp"
#include "vyr_support/testing/standard_error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;
using Kind = ExchangeActivityKind;
using vyr_support::testing::standard_error_of;

using Samples = std::vector<std::pair<uint32_t, uint32_t>>;

// A span of `words` words numbered from `first`.
ExpectedSpan numbered(uint16_t tile, uint32_t address, uint32_t words, uint32_t first) {
  ExpectedSpan s{{}, address, tile};
  // Word k sits at address + 4k, so a span of 10 words from 0x60000 ends at 0x60024 with the value
  // first + 9.
  for (uint32_t k = 0; k < words; ++k) s.words.push_back(first + k);
  return s;
}

// The result points into `spans`, so it is only usable while that vector lives unchanged.
std::vector<const ExpectedSpan*> all(const std::vector<ExpectedSpan>& spans) {
  std::vector<const ExpectedSpan*> out;
  for (const auto& s : spans) out.push_back(&s);
  return out;
}

// ---- sample choice

TEST(ReplaySamples, ThreeSpansOfTenWithALimitOfEight) {
  // Spans 0 and 1 share address 0x60000 on different tiles, so they come back under separate tile
  // keys; each last word is at 0x60000 + 4 * 9 = 0x60024, and the first and last words take 3 + 3
  // = 6 of the eight samples.
  const std::vector<ExpectedSpan> spans = {numbered(0, 0x60000, 10, 100), numbered(1, 0x60000, 10, 200),
                                           numbered(2, 0x70000, 10, 300)};
  // First words, last words, then positions 0, 0, 1, 2 add offsets 1 and 2
  // of span 0.
  EXPECT_EQ(replay_samples(all(spans), 8),
            (ReplaySamples{{0, Samples{{0x60000, 100}, {0x60004, 101}, {0x60008, 102}, {0x60024, 109}}},
                           {1, Samples{{0x60000, 200}, {0x60024, 209}}},
                           {2, Samples{{0x70000, 300}, {0x70024, 309}}}}));
}

TEST(ReplaySamples, ALimitBeyondTheWordsTakesEveryWord) {
  // Both spans are on tile 0, five words in all, with the word at 0x6000C untouched between them.
  const std::vector<ExpectedSpan> spans = {numbered(0, 0x60000, 3, 1), numbered(0, 0x60010, 2, 4)};
  const Samples every = {{0x60000, 1}, {0x60004, 2}, {0x60008, 3}, {0x60010, 4}, {0x60014, 5}};
  EXPECT_EQ(replay_samples(all(spans), 6), (ReplaySamples{{0, every}}));
  // A limit equal to the word count also takes every word.
  EXPECT_EQ(replay_samples(all(spans), 5), (ReplaySamples{{0, every}}));
  // One fewer: the first and last words of both spans.
  EXPECT_EQ(replay_samples(all(spans), 4),
            (ReplaySamples{{0, Samples{{0x60000, 1}, {0x60008, 3}, {0x60010, 4}, {0x60014, 5}}}}));
}

TEST(ReplaySamples, FewerSamplesThanSpansTakeFirstWordsOfSpreadSpans) {
  std::vector<ExpectedSpan> spans;
  // Seven one-span tiles of five words each; a tile's first word is 10 * tile.
  for (uint16_t t = 0; t < 7; ++t) spans.push_back(numbered(t, 0x60000, 5, 10 * t));
  // floor(i * 7 / 3) for i = 0, 1, 2: spans 0, 2 and 4.
  EXPECT_EQ(replay_samples(all(spans), 3), (ReplaySamples{{0, Samples{{0x60000, 0}}},
                                                           {2, Samples{{0x60000, 20}}},
                                                           {4, Samples{{0x60000, 40}}}}));
  // A limit of one takes only span 0's first word, since floor(0 * 7 / 1) = 0.
  EXPECT_EQ(replay_samples(all(spans), 1), (ReplaySamples{{0, Samples{{0x60000, 0}}}}));
  // A zero limit, or no spans at all, gives an empty result.
  EXPECT_EQ(replay_samples(all(spans), 0), ReplaySamples{});
  EXPECT_EQ(replay_samples({}, 8), ReplaySamples{});
}

TEST(ReplaySamples, PositionsPastTheFirstSpanCountFromTheirSpansStart) {
  // Spans of 2 and 10 words, limit 8: first and last words of both, then
  // positions floor(r * 12 / 32): 0, 0, 0, 1, 1, 1, 2 (the first word of
  // span 1, E(0) = 2 not being above it), 2, 3, 3, 3, 4, 4, 4, 5, 5, 6 add
  // offsets 1 to 4 of span 1.
  const std::vector<ExpectedSpan> spans = {numbered(0, 0x60000, 2, 10), numbered(1, 0x60000, 10, 100)};
  // Tile 0's two words are each both a first and a last word, so all of them are read; tile 1 gets
  // its first, its last and four inner words, for 2 + 6 = 8 samples.
  EXPECT_EQ(replay_samples(all(spans), 8),
            (ReplaySamples{{0, Samples{{0x60000, 10}, {0x60004, 11}}},
                           {1, Samples{{0x60000, 100}, {0x60004, 101}, {0x60008, 102}, {0x6000C, 103}, {0x60010, 104},
                                       {0x60024, 109}}}}));
}

TEST(ReplaySamples, SamplesOfOneTileAreInAddressOrder) {
  // Span order puts the higher address first.
  const std::vector<ExpectedSpan> spans = {numbered(3, 0x70000, 1, 7), numbered(3, 0x60000, 1, 6)};
  // Within a tile the samples are sorted by address, which reverses the span order here.
  EXPECT_EQ(replay_samples(all(spans), 8), (ReplaySamples{{3, Samples{{0x60000, 6}, {0x70000, 7}}}}));
}

// ---- mismatch records

ExchangeActivity activity(Kind kind, uint32_t transfer, uint32_t start, uint32_t end, uint32_t address,
                          uint32_t words) {
  // The horizon is always one past the end, as in the (start, end, horizon) triples that the
  // mismatch prints, such as (8, 18, 19).
  ExchangeActivity a;
  a.transfer = transfer;
  a.start = start;
  a.end = end;
  a.horizon = end + 1;
  a.address = address;
  a.words = words;
  a.kind = kind;
  return a;
}

// A phase-2 package of three tiles: tile 1 holds the word under test at 0x61004, token 0xAAAA0000
// is recorded at tile 0's 0x60004, and 0xBBBB0000 has two recorded locations on tile 2.
PhaseReplayPackage explained() {
  PhaseReplayPackage p;
  p.phase = 2;
  p.activities = {
      // Tile 0 sends transfer 0 and is busy for transfer 3 meanwhile.
      {activity(Kind::Send, 0, 0, 10, 0x60000, 4), activity(Kind::PartnerBusy, 3, 5, 12, 0x68000, 1),
       activity(Kind::Send, 4, 10, 20, 0x69000, 1)},
      // Tile 1 receives transfers 0 and 1 into overlapping buffers.
      {activity(Kind::Receive, 1, 2, 9, 0x61000, 2), activity(Kind::Receive, 0, 8, 18, 0x61004, 4),
       activity(Kind::Send, 2, 30, 40, 0x61000, 1)},
      {activity(Kind::Send, 1, 0, 4, 0x62000, 2)},
  };
  p.token_locations = {{0xAAAA0000, {{0, 0x60004}}}, {0xBBBB0000, {{2, 0x62004}, {2, 0x7000}}}};
  return p;
}

TEST(ReplayMismatch, NamesTheOriginsAndTheActivitiesAround) {
  // The printed record gives addresses and tokens in decimal, for example 397316 = 0x61004, 393220
  // = 0x60004, 401412 = 0x62004 and 2863267840 = 0xAAAA0000.
  const ReplayMismatch m = replay_mismatch(explained(), 1, 0x61004, 0xAAAA0000, 0xBBBB0000);
  // Covering holds both tile-1 receives whose buffers include 0x61004, but not the one-word send
  // at 0x61000. Endpoints list every activity of transfers 0 and 1 on any tile. Each conflict
  // pairs one of these with an activity on the same tile whose cycles meet it. Send 4, which
  // starts at 10 where send 0 ends, and send 2 at [30, 40) are absent.
  EXPECT_EQ(vyr_support::debug(m),
            "(397316, 2863267840, 3149594624, Some([(0, 393220)]), Some([(2, 401412), (2, 28672)]), "
            "[(1, Receive, 2, 9, 10), (0, Receive, 8, 18, 19)], "
            "[(1, Receive, 2, 9, 397312, 2), (0, Receive, 8, 18, 397316, 4)], "
            "[(0, 0, Send, 0, 10, 393216, 4), (1, 1, Receive, 2, 9, 397312, 2), (1, 0, Receive, 8, 18, 397316, 4), "
            "(2, 1, Send, 0, 4, 401408, 2)], "
            "[(0, Send, 0, 3, PartnerBusy, 5, 12, 425984, 1), (1, Receive, 1, 0, Receive, 8, 18, 397316, 4), "
            "(1, Receive, 0, 1, Receive, 2, 9, 397312, 2)])");
}

TEST(ReplayMismatch, BufferEndsAreExclusiveAndUnknownWordsHaveNoOrigin) {
  // 0x61014 is one past transfer 0's four words at 0x61004.
  const ReplayMismatch m = replay_mismatch(explained(), 1, 0x61014, 1, 2);
  EXPECT_EQ(m.expected_origin, std::nullopt);
  EXPECT_EQ(m.actual_origin, std::nullopt);
  EXPECT_TRUE(m.covering.empty());
  EXPECT_TRUE(m.overlapping.empty());
  EXPECT_TRUE(m.endpoints.empty());
  EXPECT_TRUE(m.conflicts.empty());
  // Around the last word the window is transfer 0's [8, 18): it reaches
  // [2, 9) but neither [0, 8) nor [18, 20).
  PhaseReplayPackage p = explained();
  // These two receives on tile 1 end where the window starts and start where it ends.
  p.activities[1].push_back(activity(Kind::Receive, 5, 0, 8, 0x65000, 1));
  p.activities[1].push_back(activity(Kind::Receive, 6, 18, 20, 0x66000, 1));
  const ReplayMismatch last = replay_mismatch(p, 1, 0x61010, 1, 2);
  // Only transfer 0's buffer, 0x61004 up to 0x61014, holds 0x61010. The overlapping list still
  // adds transfer 1's receive, because its cycles meet the window even though its buffer misses
  // the word.
  EXPECT_EQ(last.covering, (std::vector<ReplayMismatch::Covering>{{0, Kind::Receive, 8, 18, 19}}));
  EXPECT_EQ(last.overlapping, (std::vector<ReplayMismatch::Overlapping>{{1, Kind::Receive, 2, 9, 0x61000, 2},
                                                                         {0, Kind::Receive, 8, 18, 0x61004, 4}}));
}

TEST(ReplayMismatch, ABufferReachingTheTopEndsThere) {
  PhaseReplayPackage p;
  // A four-word buffer at 0xFFFFFFF8 would run past 32 bits.
  p.activities = {{activity(Kind::Receive, 0, 0, 1, 0xFFFFFFF8, 4)}};
  // Its first word is still covered, while a word just below its start is not.
  EXPECT_EQ(replay_mismatch(p, 0, 0xFFFFFFF8, 0, 1).covering.size(), 1u);
  EXPECT_EQ(replay_mismatch(p, 0, 0xFFFFFFF4, 0, 1).covering.size(), 0u);
}

// ---- the poll at the breakpoint

constexpr uint32_t break_pc = 0x5D000;

// Each test gets a fresh simulated card and package; every card access maps logical tiles to
// physical ones through the k537 topology.
struct Readback {
  vyr_driver::sim_testing::OpenedSim sim = vyr_driver::sim_testing::open_sim();
  PhaseReplayPackage package;

  static uint16_t physical(uint16_t logical) { return vyr_target::vyr21::fabric::Topology::k537().physical()[logical]; }

  // Two tiles, logical 0 and 1; spans on both, their words on the card.
  Readback() {
    package.phase = 3;
    for (uint16_t t = 0; t < 2; ++t) {
      package.application.tiles.push_back({physical(t), 0x4C010, 0, 0x58000, {}});
    }
    package.spans = {numbered(0, 0x60000, 4, 0x100), numbered(1, 0x61000, 2, 0x200)};
    package.activities = {{}, {}};
    // After these writes the card agrees with every expected word until a test puts other words.
    for (const ExpectedSpan& s : package.spans) put(s.tile, s.address, s.words);
  }
  void put(uint16_t logical, uint32_t address, const std::vector<uint32_t>& words) const {
    std::vector<uint8_t> bytes;
    // Words are written little-endian, matching how word() reassembles them.
    for (uint32_t w : words) vyr_driver::sim_testing::put_u32(bytes, w);
    sim.sim.card->write_tile_memory(physical(logical), address, bytes);
  }
  void stop(uint16_t logical, uint32_t exception) const {
    // Context 0 state 2 is what the poll treats as stopped, since a tile left at state 1 keeps
    // done false. The exception goes into status bits 4 and up, so exception 3 reads back as
    // status 0x30.
    sim.sim.card->set_context_state(physical(logical), 0, 2);
    sim.sim.card->set_context_status(physical(logical), 0, exception << 4);
    sim.sim.card->set_program_counter(physical(logical), 0, break_pc);
    // This breakpoint word is what a resumed tile has replaced, as SamplesComparesAndResumes
    // checks.
    put(logical, break_pc, {0x41801000});
  }
  struct Poll {
    std::string result;
    std::string err;
  };
  Poll poll(bool& done, uint64_t samples = 8192, std::vector<uint16_t> tiles = {}) const {
    Poll p;
    // Standard error is captured around the call, so `err` holds the readback's summary line or
    // nothing.
    p.err = standard_error_of([&] {
      auto r = package.service_readback(sim.device, samples, tiles, done);
      // A failure is kept as its message, so tests compare whole error texts.
      p.result = r ? "ok" : r.error().message();
    });
    return p;
  }
  uint32_t word(uint16_t logical, uint32_t address) const {
    auto bytes = sim.sim.card->tile_memory(physical(logical), address, 4);
    // The bytes are assembled little-endian, with byte 3 widened first so that the shift by 24 is
    // done on an unsigned value.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
  }
};

TEST(ServiceReadback, WaitsUntilEveryTileStopped) {
  Readback r;
  r.stop(0, 2);
  // Tile 1 is left at state 1 rather than stopped.
  r.sim.sim.card->set_context_state(Readback::physical(1), 0, 1);
  bool done = false;
  const auto p = r.poll(done);
  EXPECT_EQ(p.result, "ok");
  // The poll returns ok without sampling or printing, so it can be polled again.
  EXPECT_FALSE(done);
  EXPECT_EQ(p.err, "");
  // Tile 0 was left on its breakpoint.
  EXPECT_EQ(r.word(0, break_pc), 0x41801000u);
  EXPECT_EQ(r.sim.sim.card->context_state(Readback::physical(0), 0), 2);
}

TEST(ServiceReadback, APhysicalTileBeyondSixteenBitsFailsAtArrival) {
  Readback r;
  r.stop(0, 2);
  r.stop(1, 2);
  // This third tile entry has a physical number that needs 17 bits.
  r.package.application.tiles.push_back({65536, 0x4C010, 0, 0x58000, {}});
  bool done = false;
  const auto p = r.poll(done);
  // Narrowing 65536 to sixteen bits fails with this message before any tile is resumed.
  EXPECT_EQ(p.result, "out of range integral type conversion attempted");
  EXPECT_FALSE(done);
  EXPECT_EQ(r.word(0, break_pc), 0x41801000u);
}

TEST(ServiceReadback, SamplesComparesAndResumes) {
  Readback r;
  r.stop(0, 2);
  r.stop(1, 2);
  bool done = false;
  // The limit of 5 is below the six expected words, four on tile 0 and two on tile 1.
  const auto p = r.poll(done, 5);
  EXPECT_EQ(p.result, "ok");
  EXPECT_TRUE(done);
  EXPECT_EQ(p.err, "exchangeReplay phase=3 sampledWords=5\n");
  for (uint16_t t = 0; t < 2; ++t) {
    // On each tile the breakpoint word is replaced, the exception bits are cleared and the state
    // leaves 2.
    EXPECT_EQ(r.word(t, break_pc), 0x19E00000u) << t;
    EXPECT_EQ(r.sim.sim.card->context_status(Readback::physical(t), 0) & 0xF0, 0u) << t;
    EXPECT_NE(r.sim.sim.card->context_state(Readback::physical(t), 0), 2) << t;
  }
  // Done: a further poll touches nothing.
  r.sim.sim.card->clear_log();
  // With `done` already true the poll returns at once, and the empty card log shows that it made
  // no access.
  const auto again = r.poll(done);
  EXPECT_EQ(again.result, "ok");
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(r.sim.sim.card->log().empty());
}

TEST(ServiceReadback, AStopOnAnyOtherExceptionFails) {
  Readback r;
  r.stop(0, 2);
  // Tile 1 stops with exception 3 instead of 2.
  r.stop(1, 3);
  bool done = false;
  const auto p = r.poll(done);
  // The error names the physical tile and its status, and tile 0 stays on its breakpoint.
  EXPECT_EQ(p.result, fmt::format("exchange replay phase 3 tile {} stopped with TEXCPT_PBRK1 (status 0x30)",
                                  Readback::physical(1)));
  EXPECT_FALSE(done);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(r.word(0, break_pc), 0x41801000u);
}

TEST(ServiceReadback, TileListSelectsSpans) {
  Readback r;
  r.stop(0, 2);
  r.stop(1, 2);
  // Tile 0's words are wrong, but only tile 1 is read.
  r.put(0, 0x60000, {0, 0, 0, 0});
  bool done = false;
  // Only tile 1's span is sampled, which is two words.
  const auto p = r.poll(done, 8192, {1});
  EXPECT_EQ(p.result, "ok");
  EXPECT_EQ(p.err, "exchangeReplay phase=3 sampledWords=2\n");
}

TEST(ServiceReadback, AnUntouchedTileInTheListFailsBeforeAnyRead) {
  Readback r;
  r.stop(0, 2);
  r.stop(1, 2);
  r.put(1, 0x61000, {0});  // would fail the comparison if it were read
  bool done = false;
  // Tile 7 has no span, and that check runs before any read, so tile 1's bad word goes unreported.
  const auto p = r.poll(done, 8192, {1, 7});
  EXPECT_EQ(p.result, "exchange replay phase 3 has no touched words on logical tile 7");
  EXPECT_EQ(r.word(0, break_pc), 0x41801000u);
  EXPECT_FALSE(done);
}

TEST(ServiceReadback, SeventeenDifferingWordsListTheFirstSixteen) {
  Readback r;
  // A single twenty-word span on tile 0 replaces the fixture's spans; tile 1 has none.
  r.package.spans = {numbered(0, 0x60000, 20, 0x100)};
  std::vector<uint32_t> observed;
  // Words 0 to 2 match and words 3 to 19 differ, which makes seventeen mismatches.
  for (uint32_t k = 0; k < 20; ++k) observed.push_back(k < 3 ? 0x100 + k : 0xDEAD0000 + k);
  r.put(0, 0x60000, observed);
  r.stop(0, 2);
  r.stop(1, 2);
  bool done = false;
  const auto p = r.poll(done);
  std::string records;
  // Records are built for words 3 to 18 only; with no token locations, each has None origins and
  // empty lists.
  for (uint32_t k = 3; k < 19; ++k) {
    records += fmt::format("{}({}, {}, {}, None, None, [], [], [], [])", k == 3 ? "" : ", ", 0x60000 + 4 * k,
                           0x100 + k, 0xDEAD0000 + k);
  }
  EXPECT_EQ(p.result, "exchange replay phase 3 corrupted logical tile 0: [" + records + "]");
  EXPECT_FALSE(done);
  EXPECT_EQ(p.err, "");
}

TEST(ServiceReadback, ATokenFromElsewhereNamesItsSource) {
  Readback r;
  // 0x100 is the expected first word of tile 0's span, and 0x7777 is the token that the card will
  // hold in its place.
  r.package.token_locations = {{0x100, {{0, 0x60000}}}, {0x7777, {{1, 0x61004}}}};
  r.put(0, 0x60000, {0x7777});
  r.stop(0, 2);
  r.stop(1, 2);
  bool done = false;
  // Both origins come from token_locations: the expected word (256) from tile 0's 0x60000 (393216)
  // and the actual word (30583 = 0x7777) from tile 1's 0x61004 (397316).
  EXPECT_EQ(r.poll(done).result, "exchange replay phase 3 corrupted logical tile 0: "
                                 "[(393216, 256, 30583, Some([(0, 393216)]), Some([(1, 397316)]), [], [], [], [])]");
}

TEST(ServiceReadback, ReadFailuresCarryTheirContext) {
  Readback r;
  // The card's read of three words at 0x1000 on tile 1 fails, and the error names the phase, both
  // tile numbers and the count of sampled addresses.
  r.package.spans = {numbered(1, 0x1000, 3, 0)};
  r.stop(0, 2);
  r.stop(1, 2);
  bool done = false;
  EXPECT_EQ(r.poll(done).result,
            fmt::format("read replay phase 3 logical tile 1 physical tile {} at 3 sampled addresses",
                        Readback::physical(1)));
  // A logical tile number past the topology is rejected with its own message.
  r.package.spans = {numbered(1472, 0x60000, 1, 0)};
  EXPECT_EQ(r.poll(done).result, "logical tile 1472 is out of range");
}

TEST(ServiceReadback, NoTouchedWordsStillResumes) {
  Readback r;
  r.package.spans.clear();
  r.stop(0, 2);
  r.stop(1, 2);
  bool done = false;
  const auto p = r.poll(done);
  EXPECT_EQ(p.result, "ok");
  EXPECT_EQ(p.err, "exchangeReplay phase=3 sampledWords=0\n");
  EXPECT_TRUE(done);
  // Tile 1 is resumed even though nothing was sampled.
  EXPECT_EQ(r.word(1, break_pc), 0x19E00000u);
}

}  // namespace
