/*
 * Tests for schedule selection of one exchange phase on the k537 board and on small boards made
 * for a case. They pin the structure fingerprint and check the receive configuration. They check
 * paired forms against a map-grouped reference built here, and `select_phase` storing, replaying
 * and overwriting its cache entry. They check the cost order between candidates and
 * `optimize_owned_pending` against a plain sequential run of the same steps. Tests that run under
 * `tbb::global_control` with one thread and then four require equal results, because the code
 * under test uses `parallel_map` and its choice must not depend on the thread count.
 */
#include "vyr_codegen/exchange/select.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "vyr_codegen/exchange/greedy.hpp"
#include "vyr_codegen/exchange/matching.hpp"
#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/repair.hpp"
#include "vyr_codegen/exchange/reuse.hpp"
#include "vyr_codegen/exchange/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::error_of;
using vyr_codegen::exchange::testing::transfer;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_target::vyr21::fabric::Topology;
using Width = ExchangeItemWidth;

// Every test except the two that build a `small` topology takes its pairs and physical ids from
// this board, so the tile numbers chosen below pair up only because of it.
const Topology& board() { return Topology::k537(); }

// The pinned values catch any change in what the fingerprint covers. The last two checks change
// width, partner and both source addresses and get the same value, which is what lets
// `select_phase` find a recipe again after placement moves addresses.
TEST(StructureFingerprint, HandComputedValues) {
  // SipHash-1-3, zero keys, over the little-endian bytes of the structure.
  EXPECT_EQ(structure_fingerprint({}, 4), 0x3e628e6dea8d2383u);
  // The helper's arguments, as used throughout: source tile, receivers as {tile, address}, the
  // source address or addresses, and the word count.
  const PendingTransfer one = transfer(0, {{1, 0x60000}}, 0x50000, 4);
  EXPECT_EQ(structure_fingerprint({{one}}, 4), 0x098d40dcffa7ac54u);
  EXPECT_EQ(structure_fingerprint({{transfer(0, {{1, 0x60000}}, std::vector<uint32_t>{0x50000, 0x50100}, 4)}}, 4),
            0x5cab904451992f01u);
  EXPECT_EQ(structure_fingerprint({{transfer(0, {{1, 0x60000}, {2, 0x60000}}, 0x50000, 4)}}, 4),
            0x9fec9d30c69a6812u);
  // Two equal source addresses do not vary; addresses, widths and partners are left out.
  PendingTransfer paired = transfer(3, {{2, 0x61000}, {3, 0x62000}}, std::vector<uint32_t>{0x58000, 0x58000}, 8);
  EXPECT_EQ(structure_fingerprint({{paired}}, 1472), 0x417e1aca03a1b81bu);
  paired.width = Width::Paired;
  paired.partner = 2;
  paired.source_addresses = {0x51000, 0x51000};
  EXPECT_EQ(structure_fingerprint({{paired}}, 1472), 0x417e1aca03a1b81bu);
}

// A tile gets a sole address only when it is counted once and that one entry is the single
// receiver of its transfer. Tile 0 is counted twice, so it stays 0 although both its transfers are
// point-to-point. Tiles 2 and 3 are counted once but come from a multicast, so they also stay 0.
// Tile 4 receives nothing and has count 0.
TEST(ReceiveConfiguration, SoleAddressOnlyForPointToPoint) {
  const std::vector<PendingTransfer> list = {
      transfer(0, {{1, 0x60000}}, 0x50000, 4),                  // tile 1: one point-to-point receive
      transfer(0, {{2, 0x61000}, {3, 0x62000}}, 0x50000, 4),    // tiles 2, 3: multicast
      transfer(1, {{0, 0x63000}}, 0x50000, 4),                  // tile 0: received twice
      transfer(2, {{0, 0x64000}}, 0x50000, 4)};
  const auto config = receive_configuration(list, 5);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->counts, (std::vector<uint64_t>{2, 1, 1, 1, 0}));
  EXPECT_EQ(config->addresses, (std::vector<uint32_t>{0, 0x60000, 0, 0, 0}));
  // With 4 tiles the highest receiver, tile 3, still fits. With 3 tiles, tile 3 >= 3 fails the
  // whole call rather than being skipped.
  EXPECT_EQ(error_of(receive_configuration(list, 4)), "ok");
  EXPECT_EQ(error_of(receive_configuration(list, 3)), "exchange destination is not writable");
}

TEST(PairedTransferAlternatives, WhichTransfersHaveOne) {
  // On k537 tiles 0 and 1 form a pair, and so do 2 and 3.
  const PendingTransfer good = transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50000, 8);
  struct Case {
    const char* name;
    PendingTransfer t;
    uint16_t tiles;
    bool has;
  };
  // Traced through `paired_alternative`: 2 words passes (even and at least 2), while 7 and 1 fail
  // the width test. Source 0x50004 and receiver 0x61004 each leave 4 after % 8. A lone tile 3 has
  // no neighbour with its key. Tiles 2, 2, 3 share one key, so the check on position k + 2 rejects
  // them. No receivers leaves the list empty. With 1 tile, partner 1 is >= 1.
  const std::vector<Case> cases = {
      {"pairable", good, 4, true},
      {"two words", transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50000, 2), 4, true},
      {"odd words", transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50000, 7), 4, false},
      {"single word", transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50000, 1), 4, false},
      {"source not 8-aligned", transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50004, 8), 4, false},
      {"receiver not 8-aligned", transfer(0, {{3, 0x60000}, {2, 0x61004}}, 0x50000, 8), 4, false},
      {"lone receiver", transfer(0, {{3, 0x60000}}, 0x50000, 8), 4, false},
      {"three in a group", transfer(0, {{3, 0x60000}, {2, 0x61000}, {2, 0x62000}}, 0x50000, 8), 4, false},
      {"no receivers", transfer(0, {}, 0x50000, 8), 4, false},
      {"partner beyond the tile count", transfer(0, {{3, 0x60000}, {2, 0x61000}}, 0x50000, 8), 1, false},
  };
  for (const Case& c : cases) {
    const auto out = paired_transfer_alternatives({{c.t}}, board(), c.tiles);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ((*out)[0].has_value(), c.has) << c.name;
  }
  // Receivers 3 and 2 share one key, so sorting (key, position) keeps their given order, and the
  // source's partner is tile 1.
  const auto out = paired_transfer_alternatives({{good}}, board(), 4);
  const PendingTransfer& alt = *(*out)[0];
  EXPECT_EQ(alt.width, Width::Paired);
  EXPECT_EQ(alt.partner, std::optional<uint16_t>(1));
  // Receivers in pair order: the pair's lower physical tile first as given within the group.
  EXPECT_EQ(alt.destinations, (std::vector<TransferDestination>{{3, 0x60000}, {2, 0x61000}}));
  EXPECT_EQ(alt.source_addresses, good.source_addresses);
  EXPECT_EQ(alt.words, 8u);
}

// A receiver at or past `topology.size()` is a topology error that fails the call. A receiver with
// no partner only costs its transfer the paired form: the lone tile 4 is already rejected when its
// group has one member.
TEST(PairedTransferAlternatives, ReceiverBeyondTheBoardFailsMissingMateOnlyLosesIt) {
  const auto small = Topology::make({0, 1, 2, 3, 4});
  ASSERT_TRUE(small);
  const auto beyond = paired_transfer_alternatives({{transfer(0, {{2, 0x60000}, {5, 0x61000}}, 0x50000, 8)}},
                                                   *small, 5);
  EXPECT_EQ(error_of(beyond), "logical tile 5 is out of range");
  // Tile 4's mate (physical 6) does not exist.
  const auto lone = paired_transfer_alternatives({{transfer(0, {{4, 0x60000}}, 0x50000, 8)}}, *small, 5);
  ASSERT_TRUE(lone);
  EXPECT_FALSE((*lone)[0].has_value());
}

// The paired form found the straightforward way: receivers grouped in a map
// by physical id with bit 1 cleared, the whole paired plan built.
std::optional<PendingTransfer> map_grouped_alternative(const PendingTransfer& t, uint16_t tile_count) {
  const auto aligned = [](uint32_t a) { return a % 8 == 0; };
  if (t.width != Width::Ordinary || t.words < 2 || t.words % 2 != 0) return std::nullopt;
  if (!std::all_of(t.source_addresses.begin(), t.source_addresses.end(), aligned)) return std::nullopt;
  for (const TransferDestination& d : t.destinations) {
    if (!aligned(d.address)) return std::nullopt;
  }
  const uint16_t partner = *board().paired_logical(t.source_tile);
  if (partner >= tile_count) return std::nullopt;
  // `std::map` iterates keys in ascending order and `push_back` keeps list order inside a group.
  // That gives the same receiver order as sorting (key, list position) pairs.
  std::map<uint16_t, std::vector<TransferDestination>> groups;
  for (const TransferDestination& d : t.destinations) {
    groups[static_cast<uint16_t>(board().physical()[d.tile] & ~2u)].push_back(d);
  }
  std::vector<TransferDestination> receivers;
  for (const auto& [key, group] : groups) {
    // One size test covers both a lone receiver and three in a group. The sort-based code needs
    // its two neighbour checks, at k + 1 and k + 2, to reject the same cases.
    if (group.size() != 2) return std::nullopt;
    const auto mate = board().paired_logical(group[0].tile);
    if (!mate || *mate != group[1].tile) return std::nullopt;
    receivers.insert(receivers.end(), group.begin(), group.end());
  }
  std::vector<uint16_t> tiles;
  for (const TransferDestination& d : receivers) tiles.push_back(d.tile);
  if (receivers.empty() || !vyr_codegen::exchange::program::paired_multicast(board(), t.source_tile, tiles, t.words / 2)) {
    return std::nullopt;
  }
  PendingTransfer alternative = t;
  alternative.width = Width::Paired;
  alternative.partner = partner;
  alternative.destinations = std::move(receivers);
  return alternative;
}

// Random transfers across the board: whole pairs in any order, now and then a
// lone tile, a third tile of a pair, a repeated tile, a misaligned address
// or an odd length, and payloads at which one row's paired controls
// coincide. The forms found agree with the map-grouped ones, on one thread
// and on many, and a failing transfer late in the list fails alike.
TEST(PairedTransferAlternatives, AgreeWithMapGroupingOnOneAndManyThreads) {
  std::mt19937 rng(1618);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  const uint16_t tiles = static_cast<uint16_t>(board().size());
  std::vector<PendingTransfer> list;
  // 600 transfers, each with 1 to 8 receiver groups, are enough for both outcomes to pass the
  // counts checked below.
  for (int i = 0; i < 600; ++i) {
    std::vector<TransferDestination> destinations;
    for (uint32_t k = 0, n = pick(1, 8); k < n; ++k) {
      const uint16_t tile = static_cast<uint16_t>(pick(0, tiles - 1));
      destinations.push_back({tile, 0x60000 + 8 * pick(0, 4)});
      // Shapes 0 to 3 each occur 1 time in 30. Shape 0 leaves the tile alone, 1 adds a third tile
      // to the pair, 2 repeats the tile, and 3 moves the mate's address to 0x61004. Every other
      // shape gives a clean pair.
      const uint32_t shape = pick(0, 29);
      if (shape == 0) continue;  // a lone tile
      const auto mate = board().paired_logical(tile);
      if (!mate) continue;
      destinations.push_back({*mate, 0x61000});
      if (shape == 1) destinations.push_back({*mate, 0x62000});
      if (shape == 2) destinations.push_back({tile, 0x62000});
      if (shape == 3) destinations.back().address += 4;
    }
    std::shuffle(destinations.begin(), destinations.end(), rng);
    // One transfer in 20 gets an odd length of 1, 3, 5 or 7 words. The rest get an even length
    // from 2 to 120.
    const uint32_t words = pick(0, 19) == 0 ? 2 * pick(0, 3) + 1 : 2 * pick(1, 60);
    list.push_back(transfer(static_cast<uint16_t>(pick(0, tiles - 1)), destinations,
                            pick(0, 19) == 0 ? 0x50004 : 0x50000, words));
  }
  // With two tiles fewer than the board, sources whose partner is among the last two tiles lose
  // their paired form. Receivers on those tiles raise no error, because receivers are checked
  // against the board size, not the tile count.
  const uint16_t tile_count = tiles - 2;
  size_t found = 0;
  std::vector<LoweringResult<std::vector<std::optional<PendingTransfer>>>> seen;
  for (const int threads : {1, 4}) {
    // The limit holds only for this scope, so the second call runs with up to four threads and
    // must give an identical result.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    seen.push_back(paired_transfer_alternatives(list, board(), tile_count));
  }
  ASSERT_TRUE(seen[0]) << seen[0].error().message();
  ASSERT_EQ(seen[0], seen[1]);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*seen[0])[i], map_grouped_alternative(list[i], tile_count)) << i;
    found += (*seen[0])[i].has_value() ? 1 : 0;
  }
  // These bounds make sure the random mix takes both paths: more than 150 of the 600 transfers
  // have a paired form, and more than 150 do not.
  EXPECT_GT(found, 150u);
  EXPECT_LT(found, list.size() - 150);

  // A receiver beyond a smaller board fails its transfer; the earlier of two
  // failing transfers is reported.
  const auto small = Topology::make({0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(small);
  // Tiles 9 and 8 are both past the eight-tile board. On four threads, index 250 may fail first,
  // yet the reported error must be the one at index 200.
  std::vector<PendingTransfer> failing(300, transfer(0, {{2, 0x60000}, {3, 0x61000}}, 0x50000, 8));
  failing[200].destinations.push_back({9, 0x62000});
  failing[250].destinations.push_back({8, 0x62000});
  for (const int threads : {1, 4}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(error_of(paired_transfer_alternatives(failing, *small, 8)), "logical tile 9 is out of range") << threads;
  }
}

using Cache = ExchangeScheduleCache;

// Every `select_phase` test uses phase 3 on the k537 board with 8 tiles. A stream setting of 0
// means no streams.
LoweringResult<ScheduledPending> select(std::vector<PendingTransfer> list, Cache& cache, uint32_t stream = 0) {
  return select_phase(ExchangePhaseId(3), board(), std::move(list), 8, stream, cache);
}

// None of these transfers has a paired form. The first has one receiver, and the others have odd
// word counts, 5 and 3. So no paired candidate exists, and the portfolio runs once. Shifting every
// address by the same amount leaves the structure, and so the fingerprint, unchanged.
std::vector<PendingTransfer> ordinary_phase(uint32_t shift) {
  return {transfer(0, {{1, 0x60000 + shift}}, 0x50000 + shift, 6),
          transfer(4, {{1, 0x61000 + shift}, {5, 0x60000 + shift}}, 0x52000 + shift, 5),
          transfer(5, {{4, 0x62000 + shift}}, 0x53000 + shift, 3)};
}

// The first call optimizes the phase and stores its recipe. The second uses addresses shifted by
// 0x400, which keeps them 8-aligned and keeps the fingerprint and stream setting, so the stored
// recipe is replayed.
TEST(SelectPhase, StoresARecipeAndReplaysItAfterAddressesMove) {
  Cache cache;
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto first = select(ordinary_phase(0), cache);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->selected_kind, "reused");
  ASSERT_EQ(cache.size(), 1u);
  const auto recipe = cache.at(ExchangePhaseId(3));
  EXPECT_EQ(recipe->widths, (std::vector<Width>{Width::Ordinary, Width::Ordinary, Width::Ordinary}));
  EXPECT_EQ(recipe->order, first->schedule.order);
  // The recipe holds one normalized row per tile, 8 here.
  EXPECT_EQ(recipe->rows.size(), 8u);
  EXPECT_EQ(recipe->rows[7], (std::vector<uint32_t>{0x43A00000}));
  EXPECT_EQ(recipe->fingerprint, structure_fingerprint(first->transfers, 8));
  EXPECT_TRUE(capture.find("reused exchange optimization after validating relocated rows").empty());

  auto second = select(ordinary_phase(0x400), cache);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->selected_kind, "reused");
  EXPECT_EQ(second->neighborhood_improvements, 0u);
  EXPECT_EQ(second->initial_horizon, second->schedule.horizon);
  EXPECT_EQ(second->schedule.order, first->schedule.order);
  EXPECT_EQ(second->transfers[0].source_addresses[0], 0x50400u);
  const auto events = capture.find("reused exchange optimization after validating relocated rows");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::exchange::select");
  EXPECT_EQ(events[0].field_text("phase"), "3");
  // The replay returns before the store step, so the very same shared entry remains in the cache.
  EXPECT_EQ(cache.at(ExchangePhaseId(3)), recipe);  // the entry stays
}

// A recipe made with streams is not reused without them, and the reverse. Each call reoptimizes
// the phase and overwrites the entry with the new setting.
TEST(SelectPhase, StreamSettingMustMatchTheRecipe) {
  for (const auto& [stored, used] : {std::pair{0u, 64u}, std::pair{64u, 0u}}) {
    Cache cache;
    ASSERT_TRUE(select(ordinary_phase(0), cache, stored));
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = select(ordinary_phase(0), cache, used);
    ASSERT_TRUE(again);
    EXPECT_NE(again->selected_kind, "reused");
    EXPECT_EQ(again->selected_kind == "balanced-compact-streams", used != 0);
    EXPECT_EQ(cache.at(ExchangePhaseId(3))->stream_words, used);
  }
}

// Changing 3 words to 4 changes the fingerprint. The transfer still has a single receiver, so it
// stays ordinary.
TEST(SelectPhase, ChangedStructureIsNotReplayed) {
  Cache cache;
  ASSERT_TRUE(select(ordinary_phase(0), cache));
  auto changed = ordinary_phase(0);
  changed[2].words = 4;
  auto again = select(changed, cache);
  ASSERT_TRUE(again);
  EXPECT_NE(again->selected_kind, "reused");
  EXPECT_EQ(cache.at(ExchangePhaseId(3))->fingerprint, structure_fingerprint(changed, 8));
}

// 512 even words at 8-aligned addresses to the pair (2, 3), from source 0 whose partner 1 is below
// 8, make exactly one candidate.
TEST(SelectPhase, PairedChoiceThatLostItsAlternativeIsReoptimizedSilently) {
  // A long multicast to a pair: the paired send halves its payload cycles.
  auto phase = [](uint32_t address) { return std::vector{transfer(0, {{2, 0x60000}, {3, 0x60000}}, address, 512)}; };
  Cache cache;
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto first = select(phase(0x50000), cache);
  ASSERT_TRUE(first) << first.error().message();
  const auto compared = capture.find("compared ordinary and paired exchange schedules");
  ASSERT_EQ(compared.size(), 1u);
  EXPECT_EQ(compared[0].field_text("candidates"), "1");
  ASSERT_EQ(compared[0].field_text("use_paired"), "true");
  EXPECT_EQ(cache.at(ExchangePhaseId(3))->widths, (std::vector<Width>{Width::Paired}));
  EXPECT_EQ(first->transfers[0].width, Width::Paired);
  capture.clear();
  // The fingerprint ignores addresses, so the stored paired recipe is tried. It yields no schedule
  // rather than an error, so nothing is logged. Without alignment, no paired form exists, the
  // ordinary list is scheduled, and the entry is overwritten.
  auto moved = select(phase(0x50004), cache);  // no longer 8-aligned
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->selected_kind, "reused");
  EXPECT_EQ(moved->transfers[0].width, Width::Ordinary);
  EXPECT_TRUE(capture.find("exchange choices require reoptimization after placement").empty());
  EXPECT_EQ(cache.at(ExchangePhaseId(3))->widths, (std::vector<Width>{Width::Ordinary}));
}

TEST(PairedBeatsOrdinary, StrictlyBetterInOrderOfRowLongestTotalThenHorizon) {
  struct Case {
    const char* name;
    CandidateCost ordinary, paired;
    bool paired_wins;
  };
  // Tuples compare lexicographically, and only strictly less wins. Without streams both row
  // figures are 0, so the horizon alone decides.
  const std::vector<Case> cases = {
      {"horizons only, tie", {0, 0, 100}, {0, 0, 100}, false},
      {"horizons only, paired one cycle shorter", {0, 0, 100}, {0, 0, 99}, true},
      {"horizons only, paired one cycle longer", {0, 0, 100}, {0, 0, 101}, false},
      {"full tie", {12, 40, 100}, {12, 40, 100}, false},
      {"shorter longest row beats a longer horizon and more words", {12, 40, 100}, {11, 41, 200}, true},
      {"longer longest row loses to anything else", {12, 40, 100}, {13, 39, 50}, false},
      {"same longest row, fewer words beat a longer horizon", {12, 40, 100}, {12, 39, 200}, true},
      {"same longest row, more words lose to a shorter horizon", {12, 40, 100}, {12, 41, 50}, false},
      {"same rows, shorter horizon", {12, 40, 100}, {12, 40, 99}, true},
      {"same rows, longer horizon", {12, 40, 100}, {12, 40, 101}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(paired_beats_ordinary(c.ordinary, c.paired), c.paired_wins) << c.name;
}

TEST(SelectPhase, WithoutPairedCandidatesThePortfolioRunsOnce) {
  // Odd and unaligned transfers have no paired form; the greedy schedule of a
  // single transfer cannot be improved, so the repair gives its order back.
  Cache cache;
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  // The source at 0x50004 is not 8-aligned, so `select_transfer_widths` finds no candidate and
  // skips both the comparison and its log.
  auto chosen = select({transfer(0, {{1, 0x60000}}, 0x50004, 6)}, cache);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_TRUE(capture.find("compared ordinary and paired exchange schedules").empty());
  EXPECT_TRUE(capture.find("paired exchange candidate is not encodable").empty());
  EXPECT_EQ(chosen->selected_kind, "full-duplex");
  EXPECT_EQ(chosen->neighborhood_improvements, 0u);
  EXPECT_EQ(chosen->initial_horizon, chosen->schedule.horizon);
  EXPECT_EQ(chosen->schedule.order, (std::vector<size_t>{0}));
  EXPECT_EQ(cache.at(ExchangePhaseId(3))->widths, (std::vector<Width>{Width::Ordinary}));
}

// A short pairable multicast from tile 0 to the pair (2, 3) beside a long
// transfer from tile 4 to tile 5 with an odd word count, which has no paired
// form and sets the horizon of both candidates.
std::vector<PendingTransfer> tied_phase(uint32_t long_words) {
  return {transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 2), transfer(4, {{5, 0x60000}}, 0x50000, long_words)};
}

TEST(SelectPhase, EqualHorizonsKeepTheOrdinaryCandidate) {
  Cache cache;
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto chosen = select(tied_phase(1001), cache);
  ASSERT_TRUE(chosen) << chosen.error().message();
  const auto compared = capture.find("compared ordinary and paired exchange schedules");
  ASSERT_EQ(compared.size(), 1u);
  EXPECT_EQ(compared[0].field_text("candidates"), "1");
  // The long transfer's 1001 cycles set both horizons.
  EXPECT_EQ(compared[0].field_text("ordinary_horizon"), "1175");
  EXPECT_EQ(compared[0].field_text("paired_horizon"), "1175");
  // The horizons are equal, and the strict comparison lets a tie keep the ordinary widths, so no
  // partner is set.
  EXPECT_EQ(compared[0].field_text("use_paired"), "false");
  EXPECT_EQ(chosen->schedule.horizon, 1175u);
  EXPECT_EQ(chosen->transfers[0].width, Width::Ordinary);
  EXPECT_EQ(chosen->transfers[0].partner, std::nullopt);
  EXPECT_EQ(cache.at(ExchangePhaseId(3))->widths, (std::vector<Width>{Width::Ordinary, Width::Ordinary}));
}

TEST(SelectPhase, StreamSettingWeighsRowsBeforeTheHorizon) {
  // At equal horizons the paired candidate's rows are longer (its partner
  // tile gets a row too), so the ordinary candidate stays.
  Cache cache;
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto chosen = select(tied_phase(1001), cache, 64);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->selected_kind, "balanced-compact-streams");
  const auto compared = capture.find("compared ordinary and paired exchange schedules");
  ASSERT_EQ(compared.size(), 1u);
  // Equal horizons mean the row lengths decided, since the cost compares them before the horizon.
  EXPECT_EQ(compared[0].field_text("ordinary_horizon"), compared[0].field_text("paired_horizon"));
  EXPECT_EQ(compared[0].field_text("use_paired"), "false");
  EXPECT_EQ(chosen->transfers[0].width, Width::Ordinary);
}

// The two width candidates are scheduled side by side; which one wins, and
// everything the winner carries, is the same on one thread and on many.
// The paired candidate takes the ordinary candidate's memory dependencies:
// the paired forms, with their receivers regrouped by pair, read and write
// the same bytes, and the shared dependencies schedule it as its own do.
TEST(OptimizeOwnedPending, PairedFormsShareTheOrdinaryDependencies) {
  std::mt19937 rng(7);
  size_t paired = 0;
  size_t reordered = 0;
  size_t with_edges = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<PendingTransfer> list;
    // Each round has 2 to 7 transfers. Each sends to two or four of the pairs (2, 3) and (6, 7),
    // whose order is shuffled, so regrouping by pair often reorders the receivers.
    const size_t n = 2 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      // Even word counts at 8-byte aligned addresses from a small pool, so
      // that most have a paired form and many overlap.
      const uint32_t words = 2 * static_cast<uint32_t>(1 + rng() % 4);
      auto address = [&] { return 0x60000 + 8 * static_cast<uint32_t>(rng() % 6); };
      std::vector<uint16_t> receivers = {2, 3, 6, 7};
      std::shuffle(receivers.begin(), receivers.end(), rng);
      receivers.resize(rng() % 2 == 0 ? 2 : 4);
      std::vector<TransferDestination> destinations;
      for (uint16_t r : receivers) destinations.push_back({r, address()});
      const uint16_t source = static_cast<uint16_t>(rng() % 2 == 0 ? 0 : 4);
      list.push_back(transfer(source, destinations, 0x50000 + 8 * static_cast<uint32_t>(rng() % 6), words));
      // One time in three, tile 2 writes back into the source tile at the address just read. That
      // adds memory dependencies between transfers.
      if (rng() % 3 == 0) list.push_back(transfer(2, {{source, list.back().source_addresses[0]}}, address(), 2));
    }
    auto alternatives = paired_transfer_alternatives(list, board(), 8);
    ASSERT_TRUE(alternatives) << alternatives.error().message();
    std::vector<PendingTransfer> paired_list;
    for (size_t i = 0; i < list.size(); ++i) {
      paired_list.push_back((*alternatives)[i] ? *(*alternatives)[i] : list[i]);
      if (!(*alternatives)[i]) continue;
      ++paired;
      reordered += paired_list.back().destinations != list[i].destinations ? 1 : 0;
    }
    const MemoryDependencies shared = MemoryDependencies::of(list, 8);
    // Computing dependencies on the paired list must give the same result as on the ordinary one.
    // `select_transfer_widths` relies on this when it computes them once before the split.
    ASSERT_EQ(MemoryDependencies::of(paired_list, 8), shared) << "round " << round;
    bool any = false;
    for (const auto& p : shared.predecessors) any = any || !p.empty();
    with_edges += any ? 1 : 0;
    // The same list is scheduled with dependencies found inside and with the shared ones passed
    // in. Errors, order, horizon and kind must all match.
    auto own = optimize_owned_pending(board(), paired_list, 8, 0);
    auto given = optimize_owned_pending(board(), paired_list, 8, 0, shared);
    ASSERT_EQ(error_of(given), error_of(own)) << "round " << round;
    if (!own) continue;
    EXPECT_EQ(given->schedule.order, own->schedule.order) << "round " << round;
    EXPECT_EQ(given->schedule.horizon, own->schedule.horizon) << "round " << round;
    EXPECT_EQ(given->selected_kind, own->selected_kind) << "round " << round;
  }
  // These minimums make sure the rounds really produced paired forms, reordered receivers and
  // dependency edges.
  EXPECT_GT(paired, 40u);
  EXPECT_GT(reordered, 10u);
  EXPECT_GT(with_edges, 20u);
}

// The portfolio's steps one after another: the greedy schedule, the
// matching waves when they end below it, then repairs while each ends below
// the last. What the speculative portfolio chooses must be exactly this.
struct PlainPortfolio {
  std::string kind;
  size_t improvements = 0;
  uint32_t initial = 0;
  MaterializedSchedule best;
  bool waves_won = false;
};

LoweringResult<PlainPortfolio> plain_portfolio(const std::vector<PendingTransfer>& list, uint16_t tiles) {
  VYR_TRY_ASSIGN(config, receive_configuration(list, tiles));
  const SchedulingProblem problem = SchedulingProblem::make(list, tiles);
  VYR_TRY_ASSIGN(greedy, greedy::schedule(board(), problem, config.addresses, config.counts));
  PlainPortfolio out{"full-duplex", 0, greedy.horizon, std::move(greedy)};
  // `below` reads `out.best.horizon` at each call, so every step must end below the best schedule
  // so far. The portfolio under test instead repairs the greedy schedule alongside the waves and
  // throws that repair away when the waves win.
  const auto below = [&](const std::vector<size_t>& order) {
    return materialize_order_below(board(), problem, config.addresses, config.counts, order, false, out.best.horizon);
  };
  if (auto waves = matching::order(problem, out.best.order)) {
    if (auto s = below(*waves); s && *s) {
      out.best = std::move(**s);
      out.kind = "matching-waves";
      out.waves_won = true;
    }
  }
  for (;;) {
    const std::vector<size_t> repaired = repair::broad_or_local_order(problem, out.best);
    if (repaired == out.best.order) break;
    auto s = below(repaired);
    if (!s || !*s) break;
    out.best = std::move(**s);
    out.kind = "critical-neighborhood";
    ++out.improvements;
  }
  return out;
}

// Random phases take every path: the greedy schedule kept, the waves kept,
// repairs of the greedy schedule, and repairs of the waves' schedule.
TEST(OptimizeOwnedPending, ChoosesWhatThePlainStepsChoose) {
  std::map<std::string, int> paths;
  for (int threads : {1, 4}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // Reseeding inside the thread loop gives both thread counts the same 150 phases.
    std::mt19937 rng(2718);
    for (int round = 0; round < 150; ++round) {
      // Even rounds use 4 tiles. Odd rounds use 8 and move about half of the sources up by 4.
      const uint16_t tiles = round % 2 == 0 ? 4 : 8;
      std::vector<PendingTransfer> list = vyr_codegen::exchange::testing::four_tile_phase(
          rng, 6 + static_cast<int>(rng() % 40), 0, round % 3 == 0);
      // The odd rounds spread the sources over eight tiles.
      if (tiles == 8) {
        for (PendingTransfer& t : list) {
          if (rng() % 2 == 0) t.source_tile = static_cast<uint16_t>(t.source_tile + 4);
        }
      }
      auto plain = plain_portfolio(list, tiles);
      auto chosen = optimize_owned_pending(board(), list, tiles, 0);
      ASSERT_EQ(error_of(chosen), error_of(plain)) << "round " << round;
      if (!plain) continue;
      EXPECT_EQ(chosen->selected_kind, plain->kind) << "round " << round;
      EXPECT_EQ(chosen->neighborhood_improvements, plain->improvements) << "round " << round;
      EXPECT_EQ(chosen->initial_horizon, plain->initial) << "round " << round;
      EXPECT_EQ(chosen->schedule.order, plain->best.order) << "round " << round;
      EXPECT_EQ(chosen->schedule.horizon, plain->best.horizon) << "round " << round;
      // Paths are counted on the one-thread pass only, so each round counts once.
      if (threads == 1) {
        ++paths[plain->kind + (plain->waves_won ? " after waves" : "")];
        if (plain->improvements > 1) ++paths["several repairs"];
      }
    }
  }
  // The minimums make sure the random phases reach every branch of the portfolio, including chains
  // of more than one repair.
  EXPECT_GE(paths["full-duplex"], 10);
  EXPECT_GE(paths["matching-waves after waves"], 10);
  EXPECT_GE(paths["critical-neighborhood"], 10);
  EXPECT_GE(paths["critical-neighborhood after waves"], 3);
  EXPECT_GE(paths["several repairs"], 5);
}

// Each case is selected once on one thread and once on four, each run with a fresh cache. The
// widths, order, horizon, kind and stored rows must match, covering a paired win, a tie, streams
// and no paired form.
TEST(SelectPhase, OneAndManyThreadsChooseTheSameCandidate) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    uint32_t stream;
  };
  const std::vector<Case> cases = {
      {"paired wins", {transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 512)}, 0},
      {"tie keeps ordinary", tied_phase(1001), 0},
      {"rows decide with streams", tied_phase(1001), 64},
      {"no paired form", ordinary_phase(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::vector<Width>, std::vector<size_t>, uint32_t, std::string,
                           std::vector<std::vector<uint32_t>>>>
        seen;
    for (const int threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      Cache cache;
      auto chosen = select(c.transfers, cache, c.stream);
      ASSERT_TRUE(chosen) << chosen.error().message();
      std::vector<Width> widths;
      for (const PendingTransfer& t : chosen->transfers) widths.push_back(t.width);
      seen.emplace_back(widths, chosen->schedule.order, chosen->schedule.horizon, chosen->selected_kind,
                        cache.at(ExchangePhaseId(3))->rows);
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

}  // namespace
