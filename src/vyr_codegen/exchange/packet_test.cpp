#include "vyr_codegen/exchange/packet.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::program::ExchangeError;
using vyr_codegen::exchange::testing::error_of;
using vyr_codegen::exchange::testing::transfer;
using vyr_target::vyr21::fabric::time_to_mux;
using vyr_target::vyr21::fabric::Topology;

const Topology& board() { return Topology::k537(); }

// Tile 0 (physical 0) reaches its own input mux 29 cycles before its send
// would: a receive of exactly 29 units on its own tile ends its stream on the
// cycle after the send starts.
PendingTransfer self_receiving(uint32_t words) {
  PendingTransfer t = transfer(0, {{0, 0x60000}, {4, 0x70000}}, 0x50000, words);
  t.source_offset = 0x100;
  return t;
}

PendingTransfer paired_self(uint32_t words) {
  PendingTransfer t = transfer(0, {{0, 0x60000}, {1, 0x60000}}, 0x50000, words);
  t.width = ExchangeItemWidth::Paired;
  t.partner = 1;
  return t;
}

std::vector<uint32_t> words_of(const std::vector<PendingTransfer>& list) {
  std::vector<uint32_t> out;
  for (const PendingTransfer& t : list) out.push_back(t.words);
  return out;
}

TEST(SelfReceiveSplitting, WithoutSelfReceivesTheListIsUnchanged) {
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 29),
                                             transfer(1, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 29)};
  auto out = split_self_receive_conflicts(board(), list);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, list);
}

TEST(SelfReceiveSplitting, SelfReceiveWithoutConflictPassesThrough) {
  for (uint32_t words : {1u, 7u, 28u, 30u, 52u}) {
    const std::vector<PendingTransfer> list = {self_receiving(words)};
    auto out = split_self_receive_conflicts(board(), list);
    ASSERT_TRUE(out) << words;
    EXPECT_EQ(*out, list) << words;
  }
}

TEST(SelfReceiveSplitting, ConflictingTransferIsHalved) {
  const PendingTransfer before = transfer(2, {{3, 0x60000}}, 0x50000, 8);
  const PendingTransfer after = transfer(3, {{3, 0x64000}, {0, 0x64000}}, 0x50000, 8);
  const std::vector<PendingTransfer> list = {before, self_receiving(29), after};
  auto out = split_self_receive_conflicts(board(), list);
  ASSERT_TRUE(out) << out.error().message();
  // The odd word goes to the tail; the pieces stand in place, head first.
  ASSERT_EQ(words_of(*out), (std::vector<uint32_t>{8, 14, 15, 8}));
  EXPECT_EQ((*out)[0], before);
  EXPECT_EQ((*out)[3], after);
  PendingTransfer head = self_receiving(29);
  head.words = 14;
  head.refresh_source_elements();
  EXPECT_EQ((*out)[1], head);
  const PendingTransfer& tail = (*out)[2];
  // Everything 14 words (56 bytes) further on.
  EXPECT_EQ(tail.source_offset, 0x100u + 56);
  EXPECT_EQ(tail.source_addresses, (std::vector<uint32_t>{0x50000 + 56}));
  EXPECT_EQ(tail.destinations, (std::vector<TransferDestination>{{0, 0x60000 + 56}, {4, 0x70000 + 56}}));
  EXPECT_EQ(tail.source_tile, 0);
  EXPECT_EQ(tail.source_shard, head.source_shard);
}

TEST(SelfReceiveSplitting, RepeatSourcesMoveWithTheTail) {
  PendingTransfer t = self_receiving(29);
  t.source_addresses = {0x50000, 0x58000};
  t.refresh_source_elements();
  auto out = split_self_receive_conflicts(board(), {t});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].source_addresses, (std::vector<uint32_t>{0x50000 + 56, 0x58000 + 56}));
  EXPECT_EQ((*out)[1].source_elements, (std::vector<uint32_t>{0x50000, 0x58000}));
}

TEST(SelfReceiveSplitting, PairedConflictKeepsWholeUnits) {
  // 29 units of 64 bits: a head of 14 units (28 words), a tail of 15 (30 words).
  auto out = split_self_receive_conflicts(board(), {paired_self(58)});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(words_of(*out), (std::vector<uint32_t>{28, 30}));
  EXPECT_EQ((*out)[1].source_addresses, (std::vector<uint32_t>{0x50000 + 112}));
  EXPECT_EQ((*out)[1].partner, 1);
  EXPECT_EQ((*out)[1].width, ExchangeItemWidth::Paired);
  // 28 units do not conflict.
  auto whole = split_self_receive_conflicts(board(), {paired_self(56)});
  ASSERT_TRUE(whole);
  EXPECT_EQ(words_of(*whole), (std::vector<uint32_t>{56}));
}

TEST(SelfReceiveSplitting, Errors) {
  const std::string unaligned = "exchange payload is not a nonempty whole number of words";
  EXPECT_EQ(split_self_receive_conflicts(board(), {paired_self(5)}).error().message(), unaligned);
  EXPECT_EQ(split_self_receive_conflicts(board(), {self_receiving(0)}).error().message(), unaligned);
  // Only self-receiving transfers are checked.
  EXPECT_TRUE(split_self_receive_conflicts(board(), {transfer(0, {{1, 0x60000}}, 0x50000, 0), self_receiving(7)}));
  // The plan constructor refuses a receiver listed twice.
  EXPECT_EQ(split_self_receive_conflicts(board(), {transfer(0, {{0, 0x60000}, {0, 0x61000}}, 0x50000, 4)}).error(),
            ExchangeLoweringError::exchange(ExchangeError::receiver_set()));
  // The tail's destination address would pass 2^32 - 1.
  PendingTransfer high = self_receiving(29);
  high.destinations[1].address = 0xFFFFFFE0;
  EXPECT_EQ(split_self_receive_conflicts(board(), {high}).error().message(), "exchange address arithmetic overflowed");
}

// Whether each listed transfer must be split is decided for the whole list
// at once, but the failure reported is still the first met in list order,
// whether it comes from deciding a listed transfer or from splitting one.
TEST(SelfReceiveSplitting, TheFirstFailureInListOrderIsReported) {
  const std::string unaligned = "exchange payload is not a nonempty whole number of words";
  const std::string overflow = "exchange address arithmetic overflowed";
  // Conflicts, and its tail's address passes 2^32 - 1.
  PendingTransfer high = self_receiving(29);
  high.destinations[1].address = 0xFFFFFFE0;
  const PendingTransfer unchecked = transfer(0, {{1, 0x60000}}, 0x50000, 0);
  struct Case {
    const char* name;
    std::vector<PendingTransfer> list;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"split fails before a listed failure", {high, paired_self(5)}, overflow},
      {"listed failure before a failing split", {paired_self(5), high}, unaligned},
      {"a good split before a listed failure", {self_receiving(29), paired_self(5)}, unaligned},
      {"two listed failures", {self_receiving(0), paired_self(5)}, unaligned},
      {"a transfer not received by its source is not checked", {unchecked, high}, overflow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(split_self_receive_conflicts(board(), c.list)), c.expected) << c.name;
  }
}

// Random broadcasts across the board, many received by their own source and
// some of those split, give the same pieces on one thread and on many; so
// does a list that fails late.
TEST(SelfReceiveSplitting, OneAndManyThreadsSplitAlike) {
  std::mt19937 rng(2718);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  const uint16_t tiles = static_cast<uint16_t>(board().size());
  std::vector<PendingTransfer> list;
  for (int i = 0; i < 400; ++i) {
    const uint16_t source = static_cast<uint16_t>(pick(0, tiles - 1));
    std::vector<TransferDestination> destinations;
    const bool self = pick(0, 3) != 0;
    if (self) destinations.push_back({source, 0x60000});
    for (uint32_t k = 0, n = pick(1, 12); k < n; ++k) {
      const uint16_t tile = static_cast<uint16_t>(pick(0, tiles - 1));
      const bool listed = std::any_of(destinations.begin(), destinations.end(),
                                      [&](const TransferDestination& d) { return d.tile == tile; });
      if (!listed && tile != source) destinations.push_back({tile, 0x70000});
    }
    std::shuffle(destinations.begin(), destinations.end(), rng);
    // A short receive on the source's own tile ends right after the send
    // starts when it is as long as the tile's own mux time is early; twice
    // that splits into a head that conflicts again.
    const int32_t early = -time_to_mux(board().physical()[source], board().physical()[source]);
    uint32_t words = pick(1, 120);
    if (self && early > 0 && early < 52) {
      words = std::array<uint32_t, 4>{uint32_t(early), 2 * uint32_t(early), 2 * uint32_t(early) + 1, words}[pick(0, 3)];
    }
    list.push_back(transfer(source, destinations, 0x50000, words));
  }
  std::vector<PendingTransfer> failing = list;
  failing[300].words = 0;
  failing[300].destinations.push_back({failing[300].source_tile, 0x64000});
  for (const auto* input : {&list, &failing}) {
    std::vector<LoweringResult<std::vector<PendingTransfer>>> seen;
    for (const int threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      seen.push_back(split_self_receive_conflicts(board(), *input));
    }
    ASSERT_EQ(seen[0], seen[1]);
    if (input == &list) {
      ASSERT_TRUE(seen[0]) << seen[0].error().message();
      EXPECT_GT(seen[0]->size(), list.size() + 50);
    } else {
      EXPECT_EQ(error_of(seen[0]), "exchange payload is not a nonempty whole number of words");
    }
  }
}

}  // namespace
