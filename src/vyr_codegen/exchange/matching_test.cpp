#include "vyr_codegen/exchange/matching.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;
using Order = std::vector<size_t>;

// A point-to-point transfer of 4 words between distinct buffers.
PendingTransfer p2p(uint16_t source, uint16_t destination, uint32_t slot = 0) {
  return transfer(source, {{destination, 0x60000 + 0x100 * slot}}, 0x50000 + 0x100 * slot, 4);
}

std::optional<Order> waves(const std::vector<PendingTransfer>& list, const Order& priority, uint16_t tiles = 32) {
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  return matching::order(p, priority);
}

TEST(MatchingWaves, Declines) {
  EXPECT_EQ(waves({p2p(0, 1)}, {0}), std::nullopt);
  EXPECT_EQ(waves({}, {}), std::nullopt);
  // A multicast anywhere in the phase.
  EXPECT_EQ(waves({p2p(0, 1), transfer(2, {{3, 0x60000}, {4, 0x60000}}, 0x50000, 4)}, {0, 1}), std::nullopt);
  EXPECT_EQ(waves({p2p(0, 1), transfer(2, {}, 0x50000, 4)}, {0, 1}), std::nullopt);
  // A zero-word transfer; a paired transfer of an odd word count.
  EXPECT_EQ(waves({p2p(0, 1), transfer(2, {{3, 0x60000}}, 0x50000, 0)}, {0, 1}), std::nullopt);
  PendingTransfer odd = p2p(2, 3);
  odd.width = ExchangeItemWidth::Paired;
  odd.words = 5;
  EXPECT_EQ(waves({p2p(0, 1), odd}, {0, 1}), std::nullopt);
  odd.words = 6;
  EXPECT_TRUE(waves({p2p(0, 1), odd}, {0, 1}));
}

TEST(MatchingWaves, DeclinesUnevenLoad) {
  // Tile 0 sends six to tiles 10..15, tiles 1..4 one each to 16..19:
  // n = 10, S = 5, R = 10, q = 2, D = 6 > 4.
  std::vector<PendingTransfer> list;
  for (uint16_t d = 10; d < 16; ++d) list.push_back(p2p(0, d, d));
  for (uint16_t s = 1; s < 5; ++s) list.push_back(p2p(s, static_cast<uint16_t>(15 + s), s));
  Order priority(list.size());
  for (size_t i = 0; i < priority.size(); ++i) priority[i] = i;
  EXPECT_EQ(waves(list, priority), std::nullopt);
  // Four from tile 0: n = 8, q = 2, D = 4 is still even enough.
  list.erase(list.begin(), list.begin() + 2);
  priority.resize(list.size());
  auto accepted = waves(list, priority);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 8u);
}

TEST(MatchingWaves, IndependentDistinctTransfersFormOneWaveInPriorityOrder) {
  const std::vector<PendingTransfer> list = {p2p(0, 4), p2p(1, 5), p2p(2, 6), p2p(3, 7)};
  EXPECT_EQ(waves(list, {2, 0, 3, 1}), (Order{2, 0, 3, 1}));
}

TEST(MatchingWaves, SameEndpointsNeverShareAWave) {
  // 0 -> 1 twice (transfer 1 earlier in the priority) and 2 -> 3.
  const std::vector<PendingTransfer> list = {p2p(0, 1, 0), p2p(0, 1, 1), p2p(2, 3, 0)};
  EXPECT_EQ(waves(list, {2, 1, 0}), (Order{2, 1, 0}));
  EXPECT_EQ(waves(list, {0, 1, 2}), (Order{0, 2, 1}));
}

TEST(MatchingWaves, MatchingIsMaximum) {
  // Tile 0 may send to 5 or 6, tile 1 only to 5: both send in the first wave
  // only if tile 0 gives up tile 5.
  const std::vector<PendingTransfer> list = {p2p(0, 5, 0), p2p(0, 6, 1), p2p(1, 5, 2)};
  EXPECT_EQ(waves(list, {0, 1, 2}), (Order{1, 2, 0}));
}

TEST(MatchingWaves, DependentsWaitForTheNextWave) {
  // Transfer 1 sends from tile 1 what transfer 0 writes there.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 4),
                                             transfer(1, {{2, 0x60000}}, 0x60000, 4), p2p(3, 4)};
  const SchedulingProblem p = SchedulingProblem::make(list, 8);
  ASSERT_EQ(p.predecessors[1], (Order{0}));
  EXPECT_EQ(matching::order(p, Order{1, 2, 0}), (Order{2, 0, 1}));
}

// The candidates gathered from scratch: per source tile, the smallest
// (position, transfer) of every receiving tile, stably sorted by position.
std::vector<Order> gathered_candidates(const std::vector<PendingTransfer>& list, const std::vector<uint64_t>& position,
                                       const std::set<size_t>& ready, uint16_t tiles) {
  std::vector<std::map<uint16_t, std::set<std::pair<uint64_t, size_t>>>> pairs(tiles);
  for (size_t t : ready) pairs[list[t].source_tile][list[t].destinations[0].tile].emplace(position[t], t);
  std::vector<Order> out(tiles);
  for (size_t s = 0; s < tiles; ++s) {
    for (const auto& [receiver, set] : pairs[s]) out[s].push_back(set.begin()->second);
    std::stable_sort(out[s].begin(), out[s].end(), [&](size_t a, size_t b) { return position[a] < position[b]; });
  }
  return out;
}

// Transfers come and go in random order, among few tiles so that pairs hold
// several; positions repeat the unplaced value so that ties fall to the
// receiving tile, and arrivals both beat and lose to their pair's first.
TEST(MatchingWaves, ReadyPairsKeepTheCandidatesAGatheringFinds) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(2 + round % 5);
    const size_t n = 5 + rng() % 60;
    std::vector<PendingTransfer> list;
    for (size_t t = 0; t < n; ++t) {
      list.push_back(p2p(static_cast<uint16_t>(rng() % tiles), static_cast<uint16_t>(rng() % tiles),
                         static_cast<uint32_t>(t)));
    }
    std::vector<uint64_t> position(n);
    for (size_t t = 0; t < n; ++t) {
      position[t] = rng() % 4 == 0 ? std::numeric_limits<uint64_t>::max() : rng() % (2 * n);
    }
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    matching::ReadyPairs pairs(p, position);
    std::set<size_t> ready;
    Order arrivals(n);
    for (size_t t = 0; t < n; ++t) arrivals[t] = t;
    std::shuffle(arrivals.begin(), arrivals.end(), rng);
    size_t next = 0;
    size_t placed = 0;
    while (next < n || !ready.empty()) {
      if (next < n && (ready.empty() || rng() % 3 != 0)) {
        pairs.insert(arrivals[next]);
        ready.insert(arrivals[next++]);
      } else {
        // A candidate leaves, as a wave places it.
        std::vector<size_t> firsts;
        for (const Order& c : pairs.candidates()) firsts.insert(firsts.end(), c.begin(), c.end());
        ASSERT_FALSE(firsts.empty());
        const size_t t = firsts[rng() % firsts.size()];
        pairs.place(t);
        ready.erase(t);
        ++placed;
      }
      ASSERT_EQ(pairs.candidates(), gathered_candidates(list, position, ready, tiles))
          << "round " << round << " after " << next << " arrivals and " << placed << " placements";
    }
  }
}

}  // namespace
