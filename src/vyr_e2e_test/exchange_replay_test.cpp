/*
 * Tests the planning half of a phase replay. replay_token gives each tile and word address its own
 * token, and memory_spans groups per-tile word maps into runs of consecutive words.
 * plan_phase_replay checks one PhysicalExchangePhase in a fixed order, builds one program per
 * board tile, seeds each touched buffer with its own tokens and works out which tokens each tile
 * should end with; replay_summary reports its counts. build_phase_replay turns a compiled
 * package's phase into an application and prints the summary only when it succeeds. The helpers
 * build activities with fixed cycle offsets and phases whose per-tile vectors all have matching
 * lengths.
 */
#include "vyr_e2e_test/exchange_replay.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;
using vyr_codegen::exchange::PhysicalExchangePhase;
using vyr_codegen::supervisor::TileAddress;
using vyr_codegen::supervisor::TileProgram;
using vyr_codegen::supervisor::TileStep;
using Kind = ExchangeActivityKind;

// Unlike the readback test's helper, this one takes the horizon explicitly.
ExchangeActivity activity(Kind kind, uint32_t transfer, uint32_t start, uint32_t end, uint32_t horizon,
                          uint32_t address, uint32_t words) {
  ExchangeActivity a;
  a.transfer = transfer;
  a.start = start;
  a.end = end;
  a.horizon = horizon;
  a.address = address;
  a.words = words;
  a.kind = kind;
  return a;
}
ExchangeActivity send(uint32_t transfer, uint32_t start, uint32_t address, uint32_t words) {
  // A send is busy for four cycles from `start`, and its horizon is start + 6.
  return activity(Kind::Send, transfer, start, start + 4, start + 6, address, words);
}
ExchangeActivity receive(uint32_t transfer, uint32_t horizon, uint32_t address, uint32_t words) {
  // A receive is busy from horizon - 4 to horizon - 1, with `horizon` one past its end.
  return activity(Kind::Receive, transfer, horizon - 4, horizon - 1, horizon, address, words);
}

// A phase of one tile per activity list, every tile idle and unpatched.
PhysicalExchangePhase phase_of(std::vector<std::vector<ExchangeActivity>> activities, uint32_t horizon = 100) {
  // Every per-tile vector gets one entry per activity list; all tiles start inactive, with
  // inactive rows, no patches and no outgoing bases.
  const size_t n = activities.size();
  PhysicalExchangePhase p;
  p.active.assign(n, false);
  p.rows.assign(n, vyr_codegen::exchange::program::row::EncodedRow::inactive());
  p.receive_addresses.assign(n, 0);
  p.tile_horizons.assign(n, 0);
  p.activities = std::move(activities);
  p.row_patches.assign(n, {});
  p.outgoing_bases.assign(n, std::nullopt);
  // The phase horizon is what the summary reports as eventCycles.
  p.horizon = horizon;
  return p;
}

std::string error_of(const std::expected<PhaseReplayPlan, vyr_support::AnyError>& r) {
  return r ? "ok" : r.error().message();
}

std::expected<PhaseReplayPlan, vyr_support::AnyError> plan(const PhysicalExchangePhase& p, size_t board = 4) {
  // Plans phase 0 of a one-phase span on a board of `board` tiles, 4 by default.
  return plan_phase_replay(std::span(&p, 1), 0, board);
}

std::vector<uint32_t> tokens(uint16_t tile, uint32_t address, uint32_t words) {
  std::vector<uint32_t> out;
  // The tokens of consecutive words of one buffer, four bytes apart.
  for (uint32_t k = 0; k < words; ++k) out.push_back(replay_token(tile, address + 4 * k));
  return out;
}

// ---- tokens and spans

TEST(ReplayToken, IsUniquePerTileAndAddress) {
  EXPECT_EQ(replay_token(0, 0x60000), 0x95A55A5Au);
  EXPECT_EQ(replay_token(1, 0x60000), 0x0B9223E3u);
  // The word index turns right by 19: index 1 becomes bit 13.
  EXPECT_EQ(replay_token(0, 0x4), 0xA5A57A5Au);
  // The tile factor wraps at 32 bits.
  EXPECT_EQ(replay_token(2, 0), 0x99CBA928u);
  EXPECT_EQ(replay_token(3, 0x61004), 0x4F831771u);
}

TEST(MemorySpans, RunsOfConsecutiveWordsPerTile) {
  std::vector<WordMap> words(3);
  // 0x60010 is absent, so the word at 0x60014 starts a second span; tile 1's empty map gives no
  // span.
  words[0] = {{0x60000, 1}, {0x60004, 2}, {0x60008, 3}, {0x6000C, 4}, {0x60014, 5}};
  words[2] = {{0x60000, 6}, {0x60004, 7}};
  EXPECT_EQ(memory_spans(words), (std::vector<ExpectedSpan>{
                                     {{1, 2, 3, 4}, 0x60000, 0}, {{5}, 0x60014, 0}, {{6, 7}, 0x60000, 2}}));
}

TEST(MemorySpans, SameAddressesOnTwoTilesAreSeparateSpans) {
  std::vector<WordMap> words(2, WordMap{{0x60000, 9}, {0x60004, 8}});
  // Equal maps on two tiles give one span per tile, ordered by tile; all-empty maps give none.
  EXPECT_EQ(memory_spans(words), (std::vector<ExpectedSpan>{{{9, 8}, 0x60000, 0}, {{9, 8}, 0x60000, 1}}));
  EXPECT_EQ(memory_spans(std::vector<WordMap>(2)), std::vector<ExpectedSpan>{});
}

TEST(MemorySpans, AWordTwoAddressesOnStartsANewSpan) {
  // 0x60002 is two bytes past 0x60000 rather than four, so it starts a new span that 0x60006
  // continues; the word at 0xFFFFFFFC forms its own span at the top of the address space.
  std::vector<WordMap> words(1, WordMap{{0x60000, 1}, {0x60002, 2}, {0x60006, 3}, {0xFFFFFFFC, 4}});
  EXPECT_EQ(memory_spans(words), (std::vector<ExpectedSpan>{
                                     {{1}, 0x60000, 0}, {{2, 3}, 0x60002, 0}, {{4}, 0xFFFFFFFC, 0}}));
}

// ---- the builder's checks

struct ErrorCase {
  std::string name;
  std::function<void(PhysicalExchangePhase&)> change;
  std::string expected;
};

TEST(PlanPhaseReplay, ChecksInTheirOrder) {
  // Where a change breaks two rules, the expected message shows which check runs first.
  const std::vector<ErrorCase> cases = {
      {"consistent", [](auto&) {}, "ok"},
      {"activities short", [](auto& p) { p.activities.pop_back(); },
       "exchange phase 0 has inconsistent per-tile metadata"},
      {"flags short", [](auto& p) { p.active.pop_back(); }, "exchange phase 0 has inconsistent per-tile metadata"},
      {"bases long", [](auto& p) { p.receive_addresses.push_back(0); },
       "exchange phase 0 has inconsistent per-tile metadata"},
      {"horizons short are not read", [](auto& p) { p.tile_horizons.clear(); }, "ok"},
      {"row patch",
       [](auto& p) {
         // A row patch on tile 1 alone is enough to refuse the phase.
         p.row_patches[1].push_back({{1, 2}, 0});
       },
       "exchange phase 0 uses repeat relocation; replay a concrete iteration instead"},
      {"outgoing base", [](auto& p) { p.outgoing_bases[0] = std::pair(vyr_codegen::low::graph::BlockValueId{1}, 0u); },
       "exchange phase 0 uses repeat relocation; replay a concrete iteration instead"},
      {"metadata before relocation",
       [](auto& p) {
         p.row_patches[1].push_back({{1, 2}, 0});
         // With both faults present, the metadata check runs first.
         p.active.pop_back();
       },
       "exchange phase 0 has inconsistent per-tile metadata"},
      {"unaligned by 2", [](auto& p) { p.activities[1][0].address = 0x61002; },
       "phase 0 transfer 0 has unaligned address 0x61002"},
      {"unaligned before a later sender",
       [](auto& p) {
         p.activities[0].push_back(send(0, 0, 0x62000, 2));
         // The second sender is reported before tile 1's unaligned address, so the sender check
         // runs before the alignment check.
         p.activities[1][0].address = 0x61001;
       },
       "phase 0 transfer 0 has multiple senders"},
      {"second sender", [](auto& p) { p.activities[1].push_back(send(0, 3, 0x62000, 2)); },
       "phase 0 transfer 0 has multiple senders"},
      {"only receivers", [](auto& p) { p.activities[1].push_back(receive(7, 20, 0x63000, 1)); },
       "phase 0 transfer 7 has no sender"},
      {"busy partner is no sender",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 7, 0, 9, 9, 0x63000, 1)); }, "ok"},
      {"no receivers", [](auto& p) { p.activities[1].push_back(send(5, 0, 0x63000, 1)); },
       "phase 0 transfer 5 has no receivers"},
      {"lower transfer first",
       [](auto& p) {
         // Transfer 4's missing sender is reported ahead of transfer 5's missing receivers, so
         // transfers are checked from the lowest number up.
         p.activities[1].push_back(send(5, 0, 0x63000, 1));
         p.activities[1].push_back(receive(4, 20, 0x64000, 1));
       },
       "phase 0 transfer 4 has no sender"},
      {"8 words sent, 4 received",
       [](auto& p) {
         // The sender's and the receiver's word counts must agree.
         p.activities[0][0].words = 8;
         p.activities[1][0].words = 4;
       },
       "phase 0 transfer 0 has inconsistent word counts"},
      {"offset limit",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 9, 0, 1, 1, 0, 0x40000001)); },
       "activity offset overflow"},
      {"address end first",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 9, 0, 1, 1, 4, 0x40000000)); },
       "activity address overflow"},
      // Both limits passed: the address leaves 32 bits at word 2^30 - 1,
      // before the offset limit.
      {"address end before the offset limit",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 9, 0, 1, 1, 4, 0x40000001)); },
       "activity address overflow"},
      {"second receiver's count differs",
       [](auto& p) {
         // A third tile receives transfer 0 with one word. Every per-tile vector except
         // tile_horizons grows to match, since that one is not read.
         p.activities.push_back({receive(0, 31, 0x62000, 1)});
         p.active.push_back(false);
         p.rows.push_back(vyr_codegen::exchange::program::row::EncodedRow::inactive());
         p.receive_addresses.push_back(0);
         p.row_patches.emplace_back();
         p.outgoing_bases.emplace_back();
       },
       "phase 0 transfer 0 has inconsistent word counts"},
      {"last word at the top",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 9, 0, 1, 1, 0xFFFFFFF8, 2)); }, "ok"},
      {"one word past the top",
       [](auto& p) { p.activities[1].push_back(activity(Kind::PartnerBusy, 9, 0, 1, 1, 0xFFFFFFF8, 3)); },
       "activity address overflow"},
      {"receive before the send", [](auto& p) { p.activities[1][0] = receive(0, 9, 0x61000, 2); },
       "phase 0 transfer 0 completes a receive before its send snapshot"},
      {"receive at the send's cycle", [](auto& p) { p.activities[1][0] = receive(0, 10, 0x61000, 2); },
       "phase 0 transfer 0 completes a receive before its send snapshot"},
      {"receive a cycle after the send", [](auto& p) { p.activities[1][0] = receive(0, 11, 0x61000, 2); }, "ok"},
  };
  for (const ErrorCase& c : cases) {
    // The base phase: tile 0 sends two words at 0x60000 from cycle 10, and tile 1 receives them at
    // 0x61000 with horizon 30. In the receive-timing cases, horizons 9 and 10 fail against the
    // send's start at 10, while 11 passes.
    PhysicalExchangePhase p = phase_of({{send(0, 10, 0x60000, 2)}, {receive(0, 30, 0x61000, 2)}});
    c.change(p);
    const PhysicalExchangePhase before = p;
    EXPECT_EQ(error_of(plan(p)), c.expected) << c.name;
    // Planning leaves its input phase unchanged in every case.
    EXPECT_EQ(p, before) << c.name;
  }
}

TEST(PlanPhaseReplay, PhaseIndexMustNameAPhase) {
  const std::vector<PhysicalExchangePhase> phases = {phase_of({{}}), phase_of({{}})};
  // Indexes 0 and 1 name phases, while index 2 and an empty list do not.
  EXPECT_EQ(error_of(plan_phase_replay(phases, 1, 4)), "ok");
  EXPECT_EQ(error_of(plan_phase_replay(phases, 2, 4)), "exchange phase 2 is out of range");
  EXPECT_EQ(error_of(plan_phase_replay({}, 0, 4)), "exchange phase 0 is out of range");
}

TEST(PlanPhaseReplay, TileCountsMustFitSixteenBits) {
  const std::string conversion = "out of range integral type conversion attempted";
  // A board of 65536 tiles fails the sixteen-bit conversion, while 65535 gives programs for tiles
  // 0 to 65534.
  EXPECT_EQ(error_of(plan(phase_of({{}}), 65536)), conversion);
  const auto full = plan(phase_of({{}}), 65535);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->programs.size(), 65535u);
  EXPECT_EQ(full->programs.back().tile, 65534);
  // The phase's own tile count is held to the same limit.
  EXPECT_EQ(error_of(plan(phase_of(std::vector<std::vector<ExchangeActivity>>(65536)), 4)), conversion);
  EXPECT_EQ(error_of(plan(phase_of(std::vector<std::vector<ExchangeActivity>>(65535)), 4)), "ok");
}

TEST(SimulateReplay, ASendOfAnUntrackedWordFails) {
  std::vector<WordMap> memory(2);
  memory[1] = {{0x60000, 1}};
  // The event from tile 1 for transfer 6 reads two words from 0x60000, but tile 1's map holds only
  // the first.
  const std::vector<ReplayEvent> events = {{0, ReplayEvent::Kind::Send, 1, 6, 0x60000, 2}};
  auto r = simulate_replay(3, events, memory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "phase 3 transfer 6 reads untracked tile 1 address 0x60004");
}

// ---- programs, simulation and results

TileProgram expected_program(uint16_t tile, std::vector<uint32_t> row, bool active, uint32_t base, uint32_t phase) {
  // The program each planned tile runs: its exchange row at 0x5C000 with its active flag and
  // incoming base, then a static_worker_delay compute step on 0x60000, then a checkpoint whose
  // operation is the phase index.
  TileStep::Exchange exchange;
  exchange.row.words = std::move(row);
  exchange.row.address = 0x5C000;
  exchange.active = active;
  exchange.incoming_base = base;
  TileStep::Compute delay{"static_worker_delay",
                          TileAddress::absolute(0x60000),
                          {TileAddress::absolute(0x60000)},
                          {1},
                          std::nullopt,
                          std::nullopt};
  TileStep::Checkpoint stop;
  stop.operation = phase;
  return {{TileStep{exchange}, TileStep{delay}, TileStep{stop}}, tile};
}

TEST(PlanPhaseReplay, ProgramsRunTheRowThenDelayThenStop) {
  std::vector<PhysicalExchangePhase> phases = {phase_of({{}}), phase_of({{}, {}})};
  // Only tile 1 of phase 1 gets a row, an active flag and a receive address; phase 0 is not used.
  phases[1].rows[1].words = {0x12345678, 0x43A00000};
  phases[1].active[1] = true;
  phases[1].receive_addresses[1] = 0x61000;
  auto r = plan_phase_replay(phases, 1, 4);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->programs.size(), 4u);
  // An inactive row comes out as the single word 0x43A00000, and the checkpoint carries phase 1.
  EXPECT_EQ(r->programs[0], expected_program(0, {0x43A00000}, false, 0, 1));
  // The active tile keeps its row words and takes its receive address as its incoming base.
  EXPECT_EQ(r->programs[1], expected_program(1, {0x12345678, 0x43A00000}, true, 0x61000, 1));
  // Board tiles beyond the phase run the idle row.
  EXPECT_EQ(r->programs[2], expected_program(2, {0x43A00000}, false, 0, 1));
  EXPECT_EQ(r->programs[3], expected_program(3, {0x43A00000}, false, 0, 1));
}

TEST(PlanPhaseReplay, PhaseWithoutActivities) {
  // Two idle tiles and a horizon of 77 give no transfers, data, spans or tokens.
  auto r = plan(phase_of({{}, {}}, 77));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transfers, 0u);
  EXPECT_TRUE(r->data.empty());
  EXPECT_TRUE(r->spans.empty());
  EXPECT_TRUE(r->token_locations.empty());
  EXPECT_EQ(replay_summary(0, *r),
            "exchangeReplay phase=0 transfers=0 activeTiles=0 overlappingTiles=0 eventCycles=77 touchedSpans=0");
}

TEST(PlanPhaseReplay, ReceiversGetTheSendersTokens) {
  // Tile 0 sends two words to tiles 1 and 2; tile 3 is the partner of the
  // paired send and only its buffer is tracked.
  auto r = plan(phase_of({{send(0, 10, 0x60000, 2)},
                          {receive(0, 30, 0x61000, 2)},
                          {receive(0, 31, 0x60000, 2)},
                          {activity(Kind::PartnerBusy, 0, 10, 16, 16, 0x70000, 1)}}));
  ASSERT_TRUE(r) << r.error().message();
  // One transfer, counted once for its sender and its two receivers.
  EXPECT_EQ(r->transfers, 1u);
  // The sender and the busy partner keep their own tokens, while both receivers hold the sender's;
  // tile 2 holds them at the same address as the sender.
  EXPECT_EQ(r->spans, (std::vector<ExpectedSpan>{{tokens(0, 0x60000, 2), 0x60000, 0},
                                                 {tokens(0, 0x60000, 2), 0x61000, 1},
                                                 {tokens(0, 0x60000, 2), 0x60000, 2},
                                                 {tokens(3, 0x70000, 1), 0x70000, 3}}));
  // What the tiles start with: their own tokens, little-endian.
  ASSERT_EQ(r->data.size(), 4u);
  // Tile 0's two tokens, each as four little-endian bytes.
  EXPECT_EQ(r->data[0].bytes, (std::vector<uint8_t>{0x5A, 0x5A, 0xA5, 0x95, 0x5A, 0x7A, 0xA5, 0x95}));
  EXPECT_EQ(r->data[0].address, 0x60000u);
  EXPECT_EQ(r->data[0].tile, 0);
  // Tile 2 is seeded with its own buffer at 0x60000, not with tile 0's.
  EXPECT_EQ(r->data[2].address, 0x60000u);
  EXPECT_EQ(r->data[2].tile, 2);
  const uint32_t t = replay_token(0, 0x60000);
  EXPECT_EQ(r->token_locations.at(t), (std::vector<WordLocation>{{0, 0x60000}}));
  EXPECT_EQ(r->token_locations.at(replay_token(2, 0x60004)), (std::vector<WordLocation>{{2, 0x60004}}));
  // Seven tokens: two words each on tiles 0 to 2 and one on tile 3, each mapped to the single
  // place where it was seeded.
  EXPECT_EQ(r->token_locations.size(), 7u);
  // The plan keeps the phase's activities per tile.
  ASSERT_EQ(r->activities.size(), 4u);
  EXPECT_EQ(r->activities[3][0].kind, Kind::PartnerBusy);
}

TEST(PlanPhaseReplay, ASendAtAReceivesCycleSendsTheReceivedWords) {
  // Transfer 0 fills tile 1's buffer at cycle 20; transfer 1 sends that
  // buffer on to tile 2, starting at `start`.
  const auto forwarded = [](uint32_t start) {
    // Tile 2 ends with whatever tile 1's send snapshots at `start`.
    auto r = plan(phase_of({{send(0, 0, 0x60000, 2)},
                            {receive(0, 20, 0x61000, 2), send(1, start, 0x61000, 2)},
                            {receive(1, 40, 0x62000, 2)}}));
    // A planning failure aborts the test.
    if (!r) vyr_support::fatal(r.error().message());
    return r->spans.back();
  };
  // A send starting at 20, the receive's horizon, carries tile 0's tokens; one starting at 19
  // carries tile 1's own seed.
  EXPECT_EQ(forwarded(20), (ExpectedSpan{tokens(0, 0x60000, 2), 0x62000, 2}));
  EXPECT_EQ(forwarded(19), (ExpectedSpan{tokens(1, 0x61000, 2), 0x62000, 2}));
}

TEST(PlanPhaseReplay, ASendSnapshotsItsBufferAtItsStart) {
  // Tile 0's buffer is sent at cycle 5 and overwritten by transfer 1 at
  // cycle 8, before transfer 0 arrives at cycle 50.
  auto r = plan(phase_of({{send(0, 5, 0x60000, 2), receive(1, 8, 0x60004, 1)},
                          {receive(0, 50, 0x61000, 2)},
                          {send(1, 1, 0x62000, 1)}}));
  ASSERT_TRUE(r) << r.error().message();
  // Tile 0 ends with its first token and, in its second word, tile 2's token from transfer 1,
  // while tile 1 still gets both of tile 0's original tokens.
  EXPECT_EQ(r->spans, (std::vector<ExpectedSpan>{{{replay_token(0, 0x60000), replay_token(2, 0x62000)}, 0x60000, 0},
                                                 {tokens(0, 0x60000, 2), 0x61000, 1},
                                                 {tokens(2, 0x62000, 1), 0x62000, 2}}));
  // Tile 0's second word was tracked once, though two activities touch it.
  EXPECT_EQ(r->token_locations.at(replay_token(0, 0x60004)), (std::vector<WordLocation>{{0, 0x60004}}));
}

TEST(PlanPhaseReplay, SummaryCounts) {
  PhysicalExchangePhase p = phase_of({
      // Tile 0: its send [0, 10) and its receive [9, 19) overlap.
      {activity(Kind::Send, 0, 0, 10, 12, 0x60000, 1), activity(Kind::Receive, 1, 9, 19, 20, 0x61000, 1)},
      // Tile 1: a receive that starts where the send ends does not.
      {activity(Kind::Receive, 0, 10, 20, 21, 0x61000, 1), activity(Kind::Send, 1, 0, 10, 12, 0x60000, 1)},
      // Tile 2: a busy partner overlapping a receive is no send; a second
      // overlapping pair on one tile counts the tile once.
      {activity(Kind::PartnerBusy, 0, 0, 12, 12, 0x60000, 1), activity(Kind::Receive, 2, 5, 15, 16, 0x62000, 1)},
      {activity(Kind::Send, 2, 0, 10, 12, 0x60000, 1), activity(Kind::Send, 3, 0, 10, 12, 0x63000, 1),
       activity(Kind::Receive, 3, 2, 8, 30, 0x64000, 1)},
  });
  // Three of the four tiles are flagged active.
  p.active = {true, false, true, true};
  auto r = plan(p, 4);
  ASSERT_TRUE(r) << r.error().message();
  // The summary shows transfers 0 to 3, overlapping tiles 0 and 3, the default horizon of 100, and
  // nine spans: two each on tiles 0 to 2 and three on tile 3.
  EXPECT_EQ(replay_summary(5, *r),
            "exchangeReplay phase=5 transfers=4 activeTiles=3 overlappingTiles=2 eventCycles=100 touchedSpans=9");
}

TEST(PlanPhaseReplay, OverlappingTilesNeedASendAndAReceiveThatShareACycle) {
  // A send [10, 20) beside a receive [start, end).
  struct Case {
    uint32_t start;
    uint32_t end;
    size_t overlapping;
  };
  // Receives [0, 10) and [20, 30) only touch the send's ends, which are exclusive, while [0, 11),
  // [19, 30) and [12, 15) share a cycle with it. Tile 1's two activities never overlap, so at most
  // one tile counts.
  for (const Case& c : {Case{0, 10, 0}, Case{0, 11, 1}, Case{19, 30, 1}, Case{20, 30, 0}, Case{12, 15, 1}}) {
    PhysicalExchangePhase p = phase_of({{activity(Kind::Send, 0, 10, 20, 21, 0x60000, 1),
                                         activity(Kind::Receive, 1, c.start, c.end, 40, 0x61000, 1)},
                                        {activity(Kind::Receive, 0, 0, 1, 30, 0x60000, 1),
                                         activity(Kind::Send, 1, 2, 3, 4, 0x62000, 1)}});
    auto r = plan(p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->overlapping_tiles, c.overlapping) << c.start << " " << c.end;
  }
}

TEST(BuildPhaseReplay, BuildsTheApplicationAndPrintsTheSummary) {
  vyr_codegen::package::CompiledPackage package;
  package.exchange_phases = {phase_of({{send(0, 10, 0x60000, 2)}, {receive(0, 30, 0x61000, 2)}}, 64)};
  std::optional<std::expected<PhaseReplayPackage, vyr_support::AnyError>> built;
  // Standard error is captured through the whole build, the toolchain's output included.
  const std::string err = vyr_support::testing::standard_error_of([&] {
    built = build_phase_replay(package, 0, vyr_elf::testing::standin_toolchain(),
                               vyr_elf::testing::device_dir() / "static_runtime.S");
  });
  ASSERT_TRUE(*built) << (*built).error().message();
  const PhaseReplayPackage& replay = **built;
  // The summary is the last line, after the toolchain's log.
  const std::string summary =
      "exchangeReplay phase=0 transfers=1 activeTiles=0 overlappingTiles=0 eventCycles=64 touchedSpans=2\n";
  ASSERT_GE(err.size(), summary.size());
  EXPECT_EQ(err.substr(err.size() - summary.size()), summary) << err;
  // The summary appears exactly once, at the end.
  EXPECT_EQ(err.find("exchangeReplay"), err.size() - summary.size()) << err;
  EXPECT_EQ(replay.phase, 0u);
  EXPECT_EQ(replay.spans.size(), 2u);
  EXPECT_EQ(replay.activities, package.exchange_phases[0].activities);
  // Two words are seeded on each of the two tiles.
  EXPECT_EQ(replay.token_locations.size(), 4u);
  // The application covers every tile of the k537 topology, not only the phase's two.
  EXPECT_EQ(replay.application.tiles.size(), vyr_target::vyr21::fabric::Topology::k537().size());
}

TEST(BuildPhaseReplay, APhaseWithoutActivitiesStillBuilds) {
  vyr_codegen::package::CompiledPackage package;
  package.exchange_phases = {phase_of({{}}), phase_of({{}, {}}, 9)};
  std::optional<std::expected<PhaseReplayPackage, vyr_support::AnyError>> built;
  const std::string err = vyr_support::testing::standard_error_of([&] {
    built = build_phase_replay(package, 1, vyr_elf::testing::standin_toolchain(),
                               vyr_elf::testing::device_dir() / "static_runtime.S");
  });
  ASSERT_TRUE(*built) << (*built).error().message();
  const std::string summary =
      "exchangeReplay phase=1 transfers=0 activeTiles=0 overlappingTiles=0 eventCycles=9 touchedSpans=0\n";
  ASSERT_GE(err.size(), summary.size());
  EXPECT_EQ(err.substr(err.size() - summary.size()), summary) << err;
  EXPECT_EQ((*built)->phase, 1u);
  EXPECT_TRUE((*built)->spans.empty());
  EXPECT_TRUE((*built)->token_locations.empty());
  EXPECT_EQ((*built)->application.tiles.size(), vyr_target::vyr21::fabric::Topology::k537().size());
}

TEST(BuildPhaseReplay, APackageBuildFailurePassesThroughUnprinted) {
  vyr_codegen::package::CompiledPackage package;
  package.exchange_phases = {phase_of({{}})};
  std::optional<std::expected<PhaseReplayPackage, vyr_support::AnyError>> built;
  const std::string err = vyr_support::testing::standard_error_of([&] {
    // A runtime source that does not exist makes the package build fail.
    built = build_phase_replay(package, 0, vyr_elf::testing::standin_toolchain(),
                               vyr_elf::testing::device_dir() / "no_such_runtime.S");
  });
  ASSERT_FALSE(*built);
  // The error keeps its PackageBuildError type, and no summary is printed.
  EXPECT_NE((*built).error().as<vyr_codegen::package::PackageBuildError>(), nullptr) << (*built).error().message();
  EXPECT_EQ(err.find("exchangeReplay"), std::string::npos) << err;
}

TEST(BuildPhaseReplay, AFailedCheckPrintsNothing) {
  vyr_codegen::package::CompiledPackage package;
  package.exchange_phases = {phase_of({{send(0, 10, 0x60000, 2)}})};
  std::optional<std::expected<PhaseReplayPackage, vyr_support::AnyError>> built;
  const std::string err = vyr_support::testing::standard_error_of([&] {
    built = build_phase_replay(package, 0, vyr_elf::testing::standin_toolchain(),
                               vyr_elf::testing::device_dir() / "static_runtime.S");
  });
  ASSERT_FALSE(*built);
  // Planning fails first, so nothing reaches standard error, not even toolchain output.
  EXPECT_EQ((*built).error().message(), "phase 0 transfer 0 has no receivers");
  EXPECT_EQ(err, "");
}

}  // namespace
