#include "vyr_codegen/exchange/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "vyr_codegen/exchange/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;
using Order = std::vector<size_t>;

// A schedule that placed `order` as a chain: each transfer waited for the one
// before it, and the last ends last.
MaterializedSchedule chained(const std::vector<PendingTransfer>& list, uint16_t tiles, const Order& order) {
  MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
  s.order = order;
  std::optional<uint32_t> previous;
  for (size_t k = 0; k < order.size(); ++k) {
    s.timings[order[k]] = TransferTimingRecord{previous, static_cast<uint32_t>(10 * (k + 1))};
    previous = static_cast<uint32_t>(order[k]);
  }
  return s;
}

std::vector<size_t> marked(const std::vector<bool>& flags) {
  std::vector<size_t> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}

TEST(Repair, PriorityOrder) {
  const repair::RepairReady base{1, 10, 2, 1, false, 100, 5, 7};
  auto with = [&](auto change) {
    repair::RepairReady r = base;
    change(r);
    return r;
  };
  // Each entry is preferred to `base` by one field, worse in every later one.
  const std::vector<repair::RepairReady> better = {
      with([](auto& r) { r.lead_bucket = 0; r.ready = 99; }),
      with([](auto& r) { r.ready = 9; r.bucket = 9; }),
      with([](auto& r) { r.bucket = 1; r.continuing = 0; }),
      with([](auto& r) { r.continuing = 2; r.in_neighbourhood = false; r.work = 0; }),
      with([](auto& r) { r.in_neighbourhood = true; r.work = 0; }),
      with([](auto& r) { r.work = 101; r.position = 9; }),
      with([](auto& r) { r.position = 4; r.transfer = 9; }),
      with([](auto& r) { r.transfer = 6; }),
  };
  for (size_t i = 0; i < better.size(); ++i) {
    EXPECT_TRUE(base < better[i]) << i;
    EXPECT_FALSE(better[i] < base) << i;
  }
}

// A group's members are its keys in the ready set's order, most preferred
// first, on random keys that tie on every field but the transfer; none of
// them is ready yet.
TEST(Repair, MembersFollowThePriorityOrder) {
  std::mt19937 rng(14);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    std::vector<repair::RepairReady> keys;
    std::vector<size_t> transfers(pick(40));
    for (size_t t = 0; t < transfers.size(); ++t) transfers[t] = 3 * t + pick(3);
    std::shuffle(transfers.begin(), transfers.end(), rng);
    for (size_t t : transfers) {
      keys.push_back(repair::RepairReady{pick(3), pick(2), pick(3), pick(2), pick(2) == 0, pick(2), pick(3), t});
    }
    const std::set<repair::RepairReady> plain(keys.begin(), keys.end());
    std::vector<repair::RepairMember> expected;
    for (auto it = plain.rbegin(); it != plain.rend(); ++it) {
      expected.push_back({it->lead_bucket, it->position, it->transfer, it->in_neighbourhood});
    }
    repair::RepairGroup group;
    group.set_members(keys);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_EQ(group.members, expected);
    EXPECT_EQ(group.ready.capacity(), keys.size());
    EXPECT_TRUE(group.ready.empty());
  }
}

// A group's receive index answers exactly one (tile, address): the tile's
// other addresses and the address on other tiles are not it.
TEST(Repair, ReceiveIndexFindsExactlyTheTransfersWritingOneTileAddress) {
  repair::RepairGroup g;
  g.receives = {{3, 64, 0}, {3, 64, 4}, {3, 68, 1}, {4, 60, 2}, {4, 64, 3}, {4, 64, 5}};
  struct Case {
    uint16_t tile;
    uint32_t address;
    std::vector<size_t> transfers;
  };
  const Case cases[] = {
      {3, 64, {0, 4}}, {3, 68, {1}}, {3, 60, {}},   {3, 66, {}}, {4, 64, {3, 5}},
      {4, 60, {2}},    {4, 68, {}},  {2, 64, {}},   {5, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tile " << c.tile << " address " << c.address);
    std::vector<size_t> found;
    for (const repair::RepairReceive& r : g.receiving(c.tile, c.address)) {
      EXPECT_EQ(r.tile, c.tile);
      EXPECT_EQ(r.address, c.address);
      found.push_back(r.transfer);
    }
    EXPECT_EQ(found, c.transfers);
  }
}

// The rivals of a group's first ready transfer, found by walking the ready
// transfers of its bucket, are those the receive index lists under each
// receiver tile's next address: on random groups whose transfers share one
// receiver tile multiset, with neighbouring buckets, unready transfers and
// tiles without a next address around them.
TEST(Repair, ContinuingRivalsMatchTheReceiveIndex) {
  std::mt19937 rng(20261213);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t addresses[] = {0x60000, 0x60010, 0x60020, 0x60030};
  size_t walked = 0;
  size_t found = 0;
  for (int round = 0; round < 400; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(2 + pick(6));
    std::vector<uint16_t> receivers;
    for (uint32_t k = 0, n = 1 + pick(5); k < n; ++k) receivers.push_back(static_cast<uint16_t>(pick(tiles)));
    std::vector<PendingTransfer> list;
    repair::RepairGroup group;
    // The group's static keys, and the plain ordered set of its ready ones.
    std::vector<repair::RepairReady> keys;
    std::set<repair::RepairReady> ready;
    for (uint32_t t = 0, n = 1 + pick(10); t < n; ++t) {
      std::shuffle(receivers.begin(), receivers.end(), rng);
      std::vector<TransferDestination> destinations;
      for (uint16_t r : receivers) destinations.push_back({r, addresses[pick(4)]});
      list.push_back(transfer(0, destinations, 0x50000, 4));
      for (const TransferDestination& d : destinations) group.receives.push_back({d.tile, d.address, t});
      const uint64_t bucket = pick(3);
      keys.push_back(repair::RepairReady{bucket, 0, bucket, 0, pick(2) == 0, 0, pick(50), t});
      if (pick(4) != 0) ready.insert(keys.back());
    }
    group.set_members(keys);
    for (size_t rank = 0; rank < group.members.size(); ++rank) {
      if (ready.contains(keys[group.members[rank].transfer])) group.ready.insert(rank);
    }
    if (ready.empty()) continue;
    std::sort(group.receives.begin(), group.receives.end(), [](const auto& a, const auto& b) {
      return std::tie(a.tile, a.address, a.transfer) < std::tie(b.tile, b.address, b.transfer);
    });
    std::vector<std::optional<uint32_t>> next(tiles);
    for (auto& n : next) {
      if (pick(3) != 0) n = addresses[pick(4)];
    }
    const size_t first = ready.rbegin()->transfer;
    for (uint64_t bucket = 0; bucket < 3; ++bucket) {
      std::set<size_t> expected;
      size_t in_bucket = 0;
      for (const repair::RepairReady& r : ready) {
        if (r.bucket == bucket && r.transfer != first) ++in_bucket;
      }
      for (const TransferDestination& d : list[first].destinations) {
        if (!next[d.tile]) continue;
        for (const repair::RepairReceive& r : group.receiving(d.tile, *next[d.tile])) {
          const bool in_ready = std::any_of(ready.begin(), ready.end(), [&](const repair::RepairReady& k) {
            return k.transfer == r.transfer && k.bucket == bucket;
          });
          if (r.transfer != first && in_ready) expected.insert(r.transfer);
        }
      }
      SCOPED_TRACE(::testing::Message() << "round " << round << " bucket " << bucket);
      std::vector<size_t> out = {99};
      // Up to the limit the walk answers; one rival past it, it gives up.
      ASSERT_TRUE(repair::continuing_rivals(list, group, first, bucket, next, in_bucket, out));
      EXPECT_EQ(out, std::vector<size_t>(expected.begin(), expected.end()));
      if (in_bucket > 0) {
        EXPECT_FALSE(repair::continuing_rivals(list, group, first, bucket, next, in_bucket - 1, out));
        EXPECT_TRUE(out.empty());
        ++walked;
      }
      found += expected.size();
    }
  }
  // The random groups reach both answers.
  EXPECT_GT(walked, 100u);
  EXPECT_GT(found, 100u);
}

// The neighbourhood marks exactly the transfers within isqrt(m) places of a
// chain transfer in some tile's list of m, on random phases whose chains
// hold transfers close together, far apart and at both ends of the lists.
TEST(Repair, NeighbourhoodMatchesPairwiseDistances) {
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(2 + pick(5));
    std::vector<PendingTransfer> list;
    for (uint32_t t = 0, n = 1 + pick(60); t < n; ++t) {
      const uint16_t source = static_cast<uint16_t>(pick(tiles));
      std::vector<TransferDestination> destinations;
      for (uint32_t k = 0, m = 1 + pick(3); k < m; ++k) {
        destinations.push_back({static_cast<uint16_t>(pick(tiles)), 0x60000 + 0x10 * k});
      }
      list.push_back(transfer(source, destinations, 0x50000, 4));
    }
    const size_t n = list.size();
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
    s.order.resize(n);
    for (size_t i = 0; i < n; ++i) s.order[i] = i;
    std::shuffle(s.order.begin(), s.order.end(), rng);
    // A chain of random transfers, each waiting for the next; the chain's
    // head ends last.
    std::vector<size_t> chain;
    for (size_t t = 0; t < n; ++t) {
      if (pick(4) == 0) chain.push_back(t);
    }
    if (chain.empty()) chain.push_back(pick(static_cast<uint32_t>(n)));
    std::shuffle(chain.begin(), chain.end(), rng);
    for (size_t t = 0; t < n; ++t) s.timings[t] = TransferTimingRecord{std::nullopt, 1};
    for (size_t k = 0; k < chain.size(); ++k) {
      std::optional<uint32_t> waited;
      if (k + 1 < chain.size()) waited = static_cast<uint32_t>(chain[k + 1]);
      s.timings[chain[k]] = TransferTimingRecord{waited, k == 0 ? 1000u : 1u};
    }
    std::vector<bool> on_chain(n, false);
    for (size_t t : chain) on_chain[t] = true;
    std::vector<std::vector<size_t>> lists(tiles);
    for (size_t t : s.order) {
      lists[list[t].source_tile].push_back(t);
      for (const TransferDestination& d : list[t].destinations) lists[d.tile].push_back(t);
    }
    std::vector<bool> expected = on_chain;
    for (const auto& l : lists) {
      size_t r = 0;
      while ((r + 1) * (r + 1) <= l.size()) ++r;
      for (size_t i = 0; i < l.size(); ++i) {
        for (size_t j = 0; j < l.size(); ++j) {
          if (on_chain[l[j]] && (i > j ? i - j : j - i) <= r) expected[l[i]] = true;
        }
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_EQ(repair::critical_neighbourhood(p, s), expected);
  }
}

TEST(Repair, TooFewTransfersKeepTheOrder) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem empty = SchedulingProblem::make(none, 2);
  EXPECT_EQ(repair::order(empty, chained(none, 2, {}), false), Order{});
  const std::vector<PendingTransfer> one = {transfer(0, {{1, 0x60000}}, 0x50000, 4)};
  const SchedulingProblem single = SchedulingProblem::make(one, 2);
  EXPECT_EQ(repair::order(single, chained(one, 2, {0}), true), Order{0});
}

TEST(Repair, NeighbourhoodOfOneKeepsTheOrder) {
  // Disjoint tiles: only the last transfer is critical, alone in its lists.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 4),
                                             transfer(2, {{3, 0x60000}}, 0x50000, 40)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  MaterializedSchedule s = MaterializedSchedule::make(4, list);
  s.order = {0, 1};
  s.timings[0] = TransferTimingRecord{std::nullopt, 10};
  s.timings[1] = TransferTimingRecord{std::nullopt, 50};
  EXPECT_EQ(marked(repair::critical_neighbourhood(p, s)), (Order{1}));
  EXPECT_EQ(repair::order(p, s, false), (Order{0, 1}));
}

TEST(Repair, NeighbourhoodReachesIsqrtPlaces) {
  // Nine transfers from tile 0: its list holds 9, so r = 3.
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < 9; ++i) list.push_back(transfer(0, {{static_cast<uint16_t>(i + 1), 0x60000}}, 0x50000, 4));
  const SchedulingProblem p = SchedulingProblem::make(list, 10);
  auto only = [&](size_t critical) {
    MaterializedSchedule s = MaterializedSchedule::make(10, list);
    s.order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    s.timings[critical] = TransferTimingRecord{std::nullopt, 100};
    return marked(repair::critical_neighbourhood(p, s));
  };
  EXPECT_EQ(only(4), (Order{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(only(0), (Order{0, 1, 2, 3}));
  EXPECT_EQ(only(8), (Order{5, 6, 7, 8}));
}

TEST(Repair, CriticalChainFollowsWaitedFor) {
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < 4; ++i) {
    list.push_back(transfer(static_cast<uint16_t>(2 * i), {{static_cast<uint16_t>(2 * i + 1), 0x60000}}, 0x50000, 4));
  }
  const SchedulingProblem p = SchedulingProblem::make(list, 8);
  MaterializedSchedule s = MaterializedSchedule::make(8, list);
  s.order = {0, 1, 2, 3};
  // 3 ends last (tied with 1, the higher index wins) and waited for 0; 2 is off the chain.
  s.timings[0] = TransferTimingRecord{std::nullopt, 10};
  s.timings[1] = TransferTimingRecord{std::nullopt, 40};
  s.timings[2] = TransferTimingRecord{0, 20};
  s.timings[3] = TransferTimingRecord{0, 40};
  EXPECT_EQ(marked(repair::critical_neighbourhood(p, s)), (Order{0, 3}));
}

TEST(Repair, SmallPhasesKeepTheirBucketsInLocalMode) {
  // Three transfers: each its own bucket, so local mode keeps the order.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 4),
                                             transfer(0, {{2, 0x60000}}, 0x50100, 400),
                                             transfer(3, {{1, 0x60100}}, 0x50000, 40)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  EXPECT_EQ(repair::order(p, chained(list, 4, {2, 0, 1}), true), (Order{2, 0, 1}));
  // Broad mode reorders by start cycle and work.
  EXPECT_NE(repair::order(p, chained(list, 4, {2, 0, 1}), false), (Order{2, 0, 1}));
}

TEST(Repair, ContinuingStreamsFirst) {
  // After A fills tile 1 up to 0x60010, C continues there and B does not; B
  // and C share a bucket and a ready cycle.
  auto phase = [](uint32_t c_address) {
    return std::vector<PendingTransfer>{transfer(0, {{1, 0x60000}}, 0x50000, 4),
                                        transfer(2, {{1, 0x60100}}, 0x50000, 4),
                                        transfer(3, {{1, c_address}}, 0x50000, 4),
                                        transfer(4, {{5, 0x60000}}, 0x50000, 4)};
  };
  const Order input = {0, 3, 1, 2};
  const std::vector<PendingTransfer> continuing = phase(0x60010);
  const SchedulingProblem p = SchedulingProblem::make(continuing, 6);
  EXPECT_EQ(repair::order(p, chained(continuing, 6, input), false), (Order{0, 3, 2, 1}));
  const std::vector<PendingTransfer> apart = phase(0x60200);
  const SchedulingProblem q = SchedulingProblem::make(apart, 6);
  EXPECT_EQ(repair::order(q, chained(apart, 6, input), false), input);
}

TEST(Repair, BroadBudgetAndLocalFallback) {
  // 400 senders to one tile: every placement makes every other top stale.
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < 400; ++i) list.push_back(transfer(i, {{400, 0x60000 + 0x10 * uint32_t{i}}}, 0x50000, 4));
  Order input(400);
  for (size_t i = 0; i < input.size(); ++i) input[i] = i;
  const SchedulingProblem p = SchedulingProblem::make(list, 401);
  const MaterializedSchedule s = chained(list, 401, input);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  EXPECT_EQ(repair::order(p, s, false), std::nullopt);
  const auto budget = capture.find("broader exchange repair reached its queue-work budget");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].target, "vyr_codegen::exchange::repair");
  EXPECT_EQ(budget[0].field_text("transfers"), "400");
  EXPECT_EQ(budget[0].field_text("visits"), "65537");
  auto local = repair::order(p, s, true);
  ASSERT_TRUE(local);
  Order sorted = *local;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, input);
  const auto finished = capture.find("finished exchange repair ordering");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field_text("local"), "true");
}

// One start serves both modes: the broad order when its budget suffices,
// else the local order, as the two modes give them called one after the
// other.
TEST(Repair, BroadOrLocalOrderAsTheModesGiveThem) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> list;
    uint16_t tiles;
    bool broad_runs_out;
  };
  std::vector<PendingTransfer> fan_in;
  for (uint16_t i = 0; i < 400; ++i) fan_in.push_back(transfer(i, {{400, 0x60000 + 0x10 * uint32_t{i}}}, 0x50000, 4));
  std::vector<PendingTransfer> rewrites;
  for (uint16_t i = 0; i < 30; ++i) {
    rewrites.push_back(transfer(i % 5, {{static_cast<uint16_t>((i + 1) % 5), 0x50000u + 0x40u * (i % 3)}},
                                0x50000 + 0x40 * (i % 4), 16 + i % 3));
  }
  std::vector<PendingTransfer> broadcasts;
  for (uint16_t i = 0; i < 24; ++i) {
    std::vector<TransferDestination> d;
    for (uint16_t r = 0; r < 6; ++r) {
      if (r != i % 6) d.push_back({r, 0x60000 + 0x40 * uint32_t{i}});
    }
    broadcasts.push_back(transfer(i % 6, d, 0x50000 + 0x40 * uint32_t{i}, 8 + i % 5));
  }
  const Case cases[] = {
      {"broad budget runs out", fan_in, 401, true},
      {"chains of rewrites", rewrites, 5, false},
      {"broadcasts sharing every receiver", broadcasts, 6, false},
      {"one transfer", {transfer(0, {{1, 0x60000}}, 0x50000, 4)}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulingProblem p = SchedulingProblem::make(c.list, c.tiles);
    for (const bool reversed : {false, true}) {
      Order input(c.list.size());
      for (size_t i = 0; i < input.size(); ++i) input[i] = reversed ? input.size() - 1 - i : i;
      bool dependent = false;
      for (const auto& preds : p.predecessors) dependent = dependent || !preds.empty();
      if (reversed && dependent) continue;  // the input must respect the dependencies
      const MaterializedSchedule s = chained(c.list, c.tiles, input);
      const auto broad = repair::order(p, s, false);
      EXPECT_EQ(!broad, c.broad_runs_out);
      const auto expected = broad ? broad : repair::order(p, s, true);
      ASSERT_TRUE(expected);
      EXPECT_EQ(repair::broad_or_local_order(p, s), *expected) << "reversed " << reversed;
    }
  }
}

TEST(Repair, ArithmeticBeyond32BitsKeepsTheOrder) {
  // Transfer 5 runs on its own tiles; without the limits the replay would
  // take the heavy chain's first transfer before it.
  auto phase = [](uint32_t words, size_t chain) {
    std::vector<PendingTransfer> list;
    for (size_t k = 0; k < chain; ++k) list.push_back(transfer(0, {{1, 0}}, 0, words));
    list.push_back(transfer(2, {{3, 0x60000}}, 0x50000, 4));
    return list;
  };
  auto run = [](const std::vector<PendingTransfer>& list, const Order& input) {
    const SchedulingProblem p = SchedulingProblem::make(list, 4);
    return repair::order(p, chained(list, 4, input), false);
  };
  // 2^30 words: 4 x words passes 2^32 - 1.
  EXPECT_EQ(run(phase(1u << 30, 4), {4, 0, 1, 2, 3}), (Order{4, 0, 1, 2, 3}));
  // Five chained transfers of 2^30 - 1 cycles end past 2^32 - 1; four do not.
  EXPECT_EQ(run(phase((1u << 30) - 1, 5), {5, 0, 1, 2, 3, 4}), (Order{5, 0, 1, 2, 3, 4}));
  EXPECT_EQ(run(phase((1u << 30) - 1, 4), {4, 0, 1, 2, 3}), (Order{0, 4, 1, 2, 3}));
}

TEST(Repair, OrdersRespectDependencies) {
  // Chains of rewrites on shared tiles.
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < 30; ++i) {
    const uint16_t src = i % 5;
    list.push_back(transfer(src, {{static_cast<uint16_t>((i + 1) % 5), 0x50000u + 0x40u * (i % 3)}},
                            0x50000 + 0x40 * (i % 4), 16));
  }
  const SchedulingProblem p = SchedulingProblem::make(list, 5);
  Order input(list.size());
  for (size_t i = 0; i < input.size(); ++i) input[i] = i;
  for (bool local : {false, true}) {
    auto out = repair::order(p, chained(list, 5, input), local);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), list.size());
    std::vector<bool> placed(list.size(), false);
    for (size_t t : *out) {
      EXPECT_FALSE(placed[t]);
      for (size_t pred : p.predecessors[t]) EXPECT_TRUE(placed[pred]);
      placed[t] = true;
    }
  }
}

// A transfer's priority depends on its receivers and the addresses it writes
// there, not on the order it lists them in: on random phases of multicasts
// that continue their receivers' streams (and some that do not), listing
// every transfer's destinations in another order gives the same orders.
TEST(Repair, OrdersIgnoreTheOrderOfEachTransfersDestinations) {
  std::mt19937 rng(20261214);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  size_t changed = 0;
  for (int round = 0; round < 120; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(4 + pick(6));
    std::vector<uint32_t> cursor(tiles, 0x60000);
    std::vector<PendingTransfer> list;
    for (uint32_t t = 0, n = 2 + pick(60); t < n; ++t) {
      const uint16_t source = static_cast<uint16_t>(pick(2));
      const uint32_t words = 4 * (1 + pick(3));
      std::vector<TransferDestination> destinations;
      for (uint16_t tile = 2; tile < tiles; ++tile) {
        if (pick(3) == 0) continue;
        destinations.push_back({tile, pick(4) == 0 ? 0x70000 + 0x40 * pick(4) : cursor[tile]});
        cursor[tile] += 4 * words;
      }
      if (destinations.empty()) destinations.push_back({2, 0x70000});
      list.push_back(transfer(source, destinations, 0x40000 + 0x40 * pick(4), words));
    }
    std::vector<PendingTransfer> shuffled = list;
    for (PendingTransfer& t : shuffled) std::shuffle(t.destinations.begin(), t.destinations.end(), rng);
    Order input(list.size());
    for (size_t i = 0; i < input.size(); ++i) input[i] = i;
    std::shuffle(input.begin(), input.end(), rng);
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    const SchedulingProblem q = SchedulingProblem::make(shuffled, tiles);
    // Only orders that keep the dependencies are repaired.
    std::vector<bool> placed(list.size(), false);
    bool topological = true;
    for (size_t t : input) {
      for (size_t pred : p.predecessors[t]) topological = topological && placed[pred];
      placed[t] = true;
    }
    if (!topological) std::sort(input.begin(), input.end());
    SCOPED_TRACE(::testing::Message() << "round " << round);
    for (bool local : {false, true}) {
      const auto listed = repair::order(p, chained(list, tiles, input), local);
      EXPECT_EQ(listed, repair::order(q, chained(shuffled, tiles, input), local)) << "local " << local;
      if (listed && *listed != input) ++changed;
    }
    EXPECT_EQ(repair::broad_or_local_order(p, chained(list, tiles, input)),
              repair::broad_or_local_order(q, chained(shuffled, tiles, input)));
  }
  EXPECT_GT(changed, 100u);
}

// Lists on either side of the size where counting takes over, in order,
// reversed, as a group lists them (each transfer's receives in turn, every
// tile's in order or shuffled) and with repeats, sort as one full sort does.
TEST(RepairReceives, SortAsAFullSortDoes) {
  std::mt19937 rng(3);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const auto full = [](std::vector<repair::RepairReceive> r) {
    std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
      return std::tie(a.tile, a.address, a.transfer) < std::tie(b.tile, b.address, b.transfer);
    });
    return r;
  };
  const auto same = [](const std::vector<repair::RepairReceive>& a, const std::vector<repair::RepairReceive>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.tile == y.tile && x.address == y.address && x.transfer == y.transfer;
    });
  };
  for (const size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{2000}}) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<repair::RepairReceive> r;
      const uint32_t tiles = 1 + pick(40);
      for (size_t i = 0; i < size; ++i) {
        const auto t = static_cast<size_t>(i / tiles);
        const auto tile = static_cast<uint16_t>(shape >= 2 ? i % tiles : pick(tiles));
        // Shape 2: each tile's addresses ascend with the transfer; 3: they
        // do not; 4: repeats of one receive.
        const uint32_t address = shape == 2 ? static_cast<uint32_t>(64 * t) : 4 * pick(8);
        r.push_back(shape == 4 && i % 3 == 1 ? r.back() : repair::RepairReceive{tile, address, shape == 3 ? pick(9) : t});
      }
      if (shape == 0) r = full(r);
      if (shape == 1) std::reverse(r.begin(), r.end());
      const std::vector<repair::RepairReceive> expected = full(r);
      repair::sort_receives(r);
      ASSERT_TRUE(same(r, expected)) << "size " << size << " shape " << shape;
    }
  }
}

}  // namespace
