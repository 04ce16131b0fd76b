/*
 * Tests maximum_identical_destinations against a reference count that keeps one ordered-map entry
 * per (tile, address, words). Fixed cases cover empty lists, keys differing in one part, a repeat
 * within one broadcast, the highest tile and the largest address and length. Random lists with few
 * distinct values compare both counts over many rounds. A larger board mixes tiles whose keys
 * strictly ascend with tiles that reuse a few addresses, and checks that one and four threads
 * agree with each other and with the reference.
 */
#include "vyr_codegen/exchange/pending.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <map>
#include <random>
#include <tuple>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;

// The straightforward count: one tree entry per distinct destination.
uint64_t counted_in_a_tree(const std::vector<PendingTransfer>& transfers) {
  std::map<std::tuple<uint16_t, uint32_t, uint32_t>, uint64_t> counts;
  uint64_t most = 0;
  for (const PendingTransfer& t : transfers) {
    // Counts only grow, so the highest count seen while incrementing equals the final highest; no
    // destinations leave it 0.
    for (const TransferDestination& d : t.destinations) most = std::max(most, ++counts[{d.tile, d.address, t.words}]);
  }
  return most;
}

TEST(MaximumIdenticalDestinations, Cases) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    uint64_t most;
  };
  // The in-order and out-of-order cases exercise the ascending shortcut: an equal neighbour must
  // clear the flag, and a repeat separated by a lower address is found only after sorting; the
  // largest-values case checks that keys differing only in length stay apart.
  const Case cases[] = {
      {"no transfers", {}, 0},
      {"no destinations", {transfer(0, {}, 0x50000, 4)}, 0},
      {"one destination", {transfer(0, {{1, 0x60000}}, 0x50000, 4)}, 1},
      {"same tile and address, other length",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x60000}}, 0x50000, 8)},
       1},
      {"same address and length, other tile",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(0, {{2, 0x60000}}, 0x50100, 4)},
       1},
      {"same tile and length, next address",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x60004}}, 0x50000, 4)},
       1},
      {"two transfers write one destination",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x60000}}, 0x50000, 4)},
       2},
      {"a tile's receives in order already, one twice",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x60000}}, 0x50000, 4),
        transfer(3, {{1, 0x60010}}, 0x50000, 4)},
       2},
      {"a tile's receives out of order, one twice apart",
       {transfer(0, {{1, 0x60010}}, 0x50000, 4), transfer(2, {{1, 0x60000}}, 0x50000, 4),
        transfer(3, {{1, 0x60010}}, 0x50000, 4)},
       2},
      {"one broadcast names a destination twice", {transfer(0, {{1, 0x60000}, {1, 0x60000}}, 0x50000, 4)}, 2},
      {"highest tile counts",
       {transfer(0, {{65534, 0x60000}}, 0x50000, 4), transfer(1, {{65534, 0x60000}}, 0x50000, 4),
        transfer(2, {{65534, 0x60000}}, 0x50000, 4), transfer(3, {{0, 0x60000}}, 0x50000, 4)},
       3},
      {"address and length at their largest",
       {transfer(0, {{3, 0xffffffffu}}, 0x50000, 0xffffffffu), transfer(1, {{3, 0xffffffffu}}, 0x50000, 0xffffffffu),
        transfer(1, {{3, 0xffffffffu}}, 0x50000, 0xfffffffeu)},
       2},
  };
  // Each case is checked against both counts, so the reference is itself tested on known answers.
  for (const Case& c : cases) {
    EXPECT_EQ(maximum_identical_destinations(c.transfers), c.most) << c.name;
    EXPECT_EQ(counted_in_a_tree(c.transfers), c.most) << c.name;
  }
}

TEST(MaximumIdenticalDestinations, MatchesATreeCountOnRandomLists) {
  std::mt19937 rng(1472);
  // below(n) yields 0 to n - 1; n is never 0 at its call sites, since tiles is at least 1.
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    // Few tiles, addresses and lengths, so that repeats are common.
    const uint32_t tiles = 1 + below(12);
    std::vector<PendingTransfer> list;
    // n and receivers may both be 0, so empty lists and transfers without destinations occur among
    // the rounds.
    const uint32_t n = below(40);
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<TransferDestination> d;
      const uint32_t receivers = below(5);
      for (uint32_t k = 0; k < receivers; ++k) {
        // Four addresses and at most three lengths keep the key space small, so repeats are
        // frequent.
        d.push_back({static_cast<uint16_t>(below(tiles)), 0x60000 + 4 * below(4)});
      }
      list.push_back(transfer(static_cast<uint16_t>(below(tiles)), std::move(d), 0x50000, 1 + below(3)));
    }
    EXPECT_EQ(maximum_identical_destinations(list), counted_in_a_tree(list)) << "round " << round;
  }
}

// The tiles are counted side by side: one thread and many agree, on boards
// where some tiles receive into fresh buffers in order and others repeat.
TEST(MaximumIdenticalDestinations, OneAndManyThreadsAgree) {
  std::mt19937 rng(64);
  for (int round = 0; round < 20; ++round) {
    std::vector<PendingTransfer> list;
    uint32_t fresh = 0x60000;
    for (uint32_t i = 0; i < 300; ++i) {
      std::vector<TransferDestination> d;
      for (uint32_t k = 0; k < 6; ++k) {
        const uint16_t tile = static_cast<uint16_t>(rng() % 64);
        // Tiles below 32 pick among eight addresses, so they repeat and go through sorting; tiles
        // from 32 up get an address 16 bytes past the last fresh one, so their keys strictly
        // ascend and take the shortcut.
        d.push_back({tile, tile < 32 ? 0x60000 + 4 * static_cast<uint32_t>(rng() % 8) : (fresh += 16)});
      }
      // The length is 1 or 2 words by round and constant within a round, so the fresh tiles' keys
      // keep ascending.
      list.push_back(transfer(static_cast<uint16_t>(rng() % 64), std::move(d), 0x50000, 1 + round % 2));
    }
    std::vector<uint64_t> seen;
    for (const int threads : {1, 4}) {
      // global_control caps TBB's parallelism while it lives, which is this loop body.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      seen.push_back(maximum_identical_destinations(list));
    }
    EXPECT_EQ(seen[0], seen[1]) << "round " << round;
    EXPECT_EQ(seen[0], counted_in_a_tree(list)) << "round " << round;
  }
}

}  // namespace
