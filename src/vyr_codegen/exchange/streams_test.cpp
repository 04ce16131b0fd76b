#include "vyr_codegen/exchange/streams.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;
using Order = std::vector<size_t>;
using Config = vyr_codegen::exchange::testing::ReceiveConfig;

Order stream_order(const std::vector<PendingTransfer>& list, uint32_t stream_words, uint16_t tiles = 8) {
  return streams::order(SchedulingProblem::make(list, tiles), stream_words);
}

TEST(BalancedStreams, ChunksOfAGroupRunInPasses) {
  // Group 0 (tile 0 -> 1): three 3-word transfers listed out of address
  // order; with 4 stream words the words before them are 0, 3 and 6, so the
  // third waits for pass 1, after group 1's (tile 2 -> 3) first chunk.
  const std::vector<PendingTransfer> list = {
      transfer(0, {{1, 0x60018}}, 0x50000, 3), transfer(0, {{1, 0x60000}}, 0x50100, 3),
      transfer(0, {{1, 0x6000C}}, 0x50200, 3), transfer(2, {{3, 0x60000}}, 0x50000, 3)};
  EXPECT_EQ(stream_order(list, 4), (Order{1, 2, 3, 0}));
  // With 6 stream words the third still starts a new chunk (6 / 6 = 1); with 7 it joins.
  EXPECT_EQ(stream_order(list, 6), (Order{1, 2, 3, 0}));
  EXPECT_EQ(stream_order(list, 7), (Order{1, 2, 0, 3}));
}

TEST(BalancedStreams, VaryingSourcesFirst) {
  // Same endpoints, one reading from two repeat addresses: two groups, and
  // the varying one goes first at an equal dependency level.
  const std::vector<PendingTransfer> list = {
      transfer(0, {{1, 0x60000}}, 0x50000, 4),
      transfer(0, {{1, 0x60100}}, std::vector<uint32_t>{0x50100, 0x50200}, 4)};
  EXPECT_EQ(stream_order(list, 64), (Order{1, 0}));
}

TEST(BalancedStreams, HeavierResourcesFirstThenGroupIndex) {
  // Equal free cycles: the group whose most loaded resource has more load
  // ahead goes first, even with the larger group index.
  EXPECT_EQ(stream_order({transfer(0, {{1, 0x60000}}, 0x50000, 3), transfer(2, {{3, 0x60000}}, 0x50000, 5)}, 64),
            (Order{1, 0}));
  // Equal loads: the smaller group index.
  EXPECT_EQ(stream_order({transfer(2, {{3, 0x60000}}, 0x50000, 3), transfer(0, {{1, 0x60000}}, 0x50000, 3)}, 64),
            (Order{1, 0}));
  // A resource freed late by the first pass's chunk holds a later chunk back.
  const std::vector<PendingTransfer> shared = {
      transfer(0, {{1, 0x60000}}, 0x50000, 8), transfer(0, {{1, 0x60020}}, 0x50020, 2),
      transfer(2, {{1, 0x61000}}, 0x50000, 1), transfer(4, {{5, 0x60000}}, 0x50000, 8),
      transfer(4, {{5, 0x60020}}, 0x50020, 1)};
  // Pass 0: 0 -> 1 (load 11 on tile 1's receive side) then 4 -> 5, then
  // 2 -> 1 (tile 1 busy until 8). Pass 1: 4 -> 5 is free at 8, 0 -> 1 at 9.
  EXPECT_EQ(stream_order(shared, 8), (Order{0, 3, 2, 4, 1}));
}

TEST(BalancedStreams, DependenciesComeFirst) {
  // Transfer 2 sends from tile 1 what transfer 1 writes there; its own chunk
  // is 0 while transfer 1's is 1.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x5F000}}, 0x50000, 4),
                                             transfer(0, {{1, 0x60000}}, 0x50100, 4),
                                             transfer(1, {{2, 0x60000}}, 0x60000, 4)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  ASSERT_EQ(p.predecessors[2], (Order{1}));
  EXPECT_EQ(streams::order(p, 4), (Order{0, 1, 2}));
}

TEST(BalancedStreams, EmptyProblem) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem p = SchedulingProblem::make(none, 4);
  EXPECT_TRUE(streams::order(p, 16).empty());
  const Config c(4);
  auto s = streams::schedule(Topology::k537(), p, c.addresses, c.counts, 16);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->order.empty());
  EXPECT_EQ(s->horizon, 0u);
}

TEST(BalancedStreams, ScheduleMaterializesTheOrder) {
  const std::vector<PendingTransfer> list = {
      transfer(0, {{1, 0x60018}}, 0x50000, 3), transfer(0, {{1, 0x60000}}, 0x50100, 3),
      transfer(0, {{1, 0x6000C}}, 0x50200, 3), transfer(2, {{3, 0x60000}}, 0x50000, 3)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  const Config c(4);
  auto s = streams::schedule(Topology::k537(), p, c.addresses, c.counts, 4);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->order, (Order{1, 2, 3, 0}));
  EXPECT_GT(s->horizon, 0u);
  // Errors of materialization come back unchanged.
  const std::vector<PendingTransfer> loop = {transfer(0, {{0, 0x60000}}, 0x50000, 3)};
  const SchedulingProblem lp = SchedulingProblem::make(loop, 4);
  EXPECT_EQ(vyr_codegen::exchange::testing::error_of(streams::schedule(Topology::k537(), lp, c.addresses, c.counts, 4)),
            "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory "
            "elements");
}

TEST(BalancedStreams, AlignmentRetry) {
  // A phase of repeat and plain transfers among four tiles whose stream
  // order, placed without validation, meets a row that does not encode
  // because a two-word send would start at an odd word index.
  std::mt19937 rng(154);
  const std::vector<PendingTransfer> list = vyr_codegen::exchange::testing::four_tile_phase(rng, 16);
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  const Config c(4);
  const Order sequence = streams::order(p, 8);
  auto plain = materialize_schedule_order(Topology::k537(), p, c.addresses, c.counts, sequence, false);
  ASSERT_FALSE(plain);
  ASSERT_TRUE(fails_on_alignment(plain.error())) << plain.error().message();
  auto s = streams::schedule(Topology::k537(), p, c.addresses, c.counts, 8);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->order, sequence);
}

}  // namespace
