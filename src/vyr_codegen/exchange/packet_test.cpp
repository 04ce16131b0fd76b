#include "vyr_codegen/exchange/packet.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::program::ExchangeError;
using vyr_codegen::exchange::testing::transfer;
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

}  // namespace
