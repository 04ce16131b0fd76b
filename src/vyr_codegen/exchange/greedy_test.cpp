#include "vyr_codegen/exchange/greedy.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <random>
#include <tuple>

#include "vyr_codegen/exchange/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange;
using greedy::ReadyTransfer;
using greedy::TransferScheduler;
using vyr_codegen::exchange::testing::transfer;

const Topology& board() { return Topology::k537(); }

using Config = vyr_codegen::exchange::testing::ReceiveConfig;

LoweringResult<MaterializedSchedule> schedule(const std::vector<PendingTransfer>& list, uint16_t tiles) {
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  const Config c(tiles);
  return greedy::schedule(board(), p, c.addresses, c.counts);
}

// Every transfer placed once, after all of its predecessors.
void expect_topological(const SchedulingProblem& p, const std::vector<size_t>& order) {
  ASSERT_EQ(order.size(), p.transfers.size());
  std::vector<bool> placed(order.size(), false);
  for (size_t t : order) {
    ASSERT_LT(t, placed.size());
    EXPECT_FALSE(placed[t]);
    for (size_t pred : p.predecessors[t]) EXPECT_TRUE(placed[pred]) << pred << " before " << t;
    placed[t] = true;
  }
}

TEST(GreedyScheduler, EmptyList) {
  auto s = schedule({}, 4);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->order.empty());
  EXPECT_EQ(s->horizon, 0u);
}

TEST(GreedyScheduler, PrecedenceOrder) {
  const ReadyTransfer base{100, 5, 10, 8, 1, 3, false};
  auto with = [&](auto change) {
    ReadyTransfer r = base;
    change(r);
    return r;
  };
  // Each row: an entry that must be taken before `base`, differing in one field.
  const std::vector<ReadyTransfer> before = {
      with([](ReadyTransfer& r) { r.varying_source = true; r.ready = 1000; r.work = 0; }),
      with([](ReadyTransfer& r) { r.ready = 9; r.work = 0; }),
      with([](ReadyTransfer& r) { r.work = 101; r.receivers = 0; }),
      with([](ReadyTransfer& r) { r.receivers = 2; r.payload_cycles = 0; }),
      with([](ReadyTransfer& r) { r.payload_cycles = 9; r.source = 1000; }),
      with([](ReadyTransfer& r) { r.source = 2; r.transfer = 1000; }),
      with([](ReadyTransfer& r) { r.transfer = 4; }),
  };
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(greedy::takes_precedence(before[i], base)) << i;
    EXPECT_FALSE(greedy::takes_precedence(base, before[i])) << i;
  }
  EXPECT_FALSE(greedy::takes_precedence(base, base));
}

TEST(GreedyScheduler, WorkAccounting) {
  // Point-to-point only: send and receive sides counted apart.
  const std::vector<PendingTransfer> p2p = {transfer(0, {{1, 0x60000}}, 0x50000, 10),
                                            transfer(1, {{0, 0x60000}}, 0x50000, 3)};
  const SchedulingProblem a = SchedulingProblem::make(p2p, 2);
  const TransferScheduler duplex(a);
  EXPECT_TRUE(duplex.full_duplex());
  EXPECT_TRUE(duplex.refresh_work());
  EXPECT_EQ(duplex.remaining_work(), (std::vector<uint64_t>{10, 3, 3, 10}));

  // One multicast: the problem's combined per-tile work.
  std::vector<PendingTransfer> mixed = p2p;
  mixed.push_back(transfer(0, {{1, 0x60100}, {2, 0x60000}}, 0x50100, 4));
  const SchedulingProblem b = SchedulingProblem::make(mixed, 3);
  const TransferScheduler combined(b);
  EXPECT_FALSE(combined.full_duplex());
  EXPECT_TRUE(combined.refresh_work());
  EXPECT_EQ(combined.remaining_work(), (std::vector<uint64_t>{17, 17, 4}));

  // At most one receiver each and one without any: work is not refreshed.
  std::vector<PendingTransfer> silent = p2p;
  silent.push_back(transfer(0, {}, 0x50100, 4));
  const SchedulingProblem c = SchedulingProblem::make(silent, 2);
  const TransferScheduler fixed(c);
  EXPECT_FALSE(fixed.full_duplex());
  EXPECT_FALSE(fixed.refresh_work());
}

TEST(GreedyScheduler, EqualEndpointsShareOneHeapEntry) {
  // Two transfers 0 -> 1 and one 2 -> 3: two groups.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 10),
                                             transfer(0, {{1, 0x60100}}, 0x50100, 20),
                                             transfer(2, {{3, 0x60000}}, 0x50000, 5)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  MaterializedSchedule s = MaterializedSchedule::make(4, list);
  TransferScheduler scheduler(p);
  for (size_t i = 0; i < list.size(); ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  ASSERT_EQ(scheduler.ready_heap().size(), 2u);
  // The larger payload of the pair is the better one.
  auto first = scheduler.take(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transfer, 1u);
  // Its partner in the group takes its place with the taken ready cycle.
  s.link_free[0][0] = 77;
  auto second = scheduler.take(s);
  ASSERT_TRUE(second);
  ASSERT_EQ(scheduler.ready_heap().size(), 1u);
  // Transfer 0 was refreshed to 77 when it came to the top, so transfer 2
  // (ready 0) went first.
  EXPECT_EQ(second->transfer, 2u);
  auto third = scheduler.take(s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->transfer, 0u);
  EXPECT_EQ(third->ready, 77u);
  EXPECT_FALSE(scheduler.take(s));
}

// Broadcasts with the same receiving tiles share one look at them within a
// take (in whatever order they list them); a list of other tiles is looked at
// on its own, and a later take looks again. Whatever is taken is what a fresh
// refresh of it gives in that state.
TEST(GreedyScheduler, ReceiverListsAreLookedAtAgainInEveryTake) {
  const std::vector<PendingTransfer> list = {
      transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 10),  // A
      transfer(1, {{2, 0x60100}, {3, 0x60100}}, 0x50000, 10),  // B: A's list
      transfer(4, {{3, 0x60200}, {2, 0x60200}}, 0x50000, 10),  // C: A's tiles, other order
      transfer(5, {{6, 0x60000}, {7, 0x60000}}, 0x50000, 10),  // D: as long, other tiles
  };
  const SchedulingProblem p = SchedulingProblem::make(list, 8);
  MaterializedSchedule s = MaterializedSchedule::make(8, list);
  TransferScheduler scheduler(p);
  for (size_t i = 0; i < list.size(); ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  s.link_free[2][1] = 50;  // tile 2 receives until 50: A, B and C wait for it
  struct Take {
    size_t transfer;
    uint32_t ready;
    uint32_t tile3_free_after;  // tile 3's receive link after this take
  };
  const Take takes[] = {{3, 0, 50}, {0, 50, 90}, {1, 90, 90}, {2, 90, 90}};
  for (const Take& t : takes) {
    auto taken = scheduler.take(s);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->transfer, t.transfer);
    EXPECT_EQ(taken->ready, t.ready) << "transfer " << taken->transfer;
    EXPECT_EQ(*taken, scheduler.refresh(*taken, s)) << "transfer " << taken->transfer;
    s.link_free[3][1] = t.tile3_free_after;
  }
  EXPECT_FALSE(scheduler.take(s));
}

// Whenever a take refreshes the whole heap, every entry must be what a
// fresh walk over its own receivers gives: lists of the same tiles in other
// orders share their figures, while lists that repeat a tile, or hold as
// many tiles but other ones, must not borrow figures from another list.
TEST(GreedyScheduler, SharedReceiverFiguresMatchFreshRefreshes) {
  constexpr uint16_t senders = 160;
  constexpr uint16_t receivers = 6;
  constexpr uint16_t tiles = senders + receivers;
  std::mt19937 rng(537);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < senders; ++i) {
    std::vector<TransferDestination> d;
    const uint32_t count = 1 + below(4);
    for (uint32_t k = 0; k < count; ++k) {
      // Repeats are allowed: a repeated tile counts twice.
      d.push_back({static_cast<uint16_t>(senders + below(receivers)), 0x40000 + 0x100 * uint32_t{i}});
    }
    list.push_back(transfer(i, std::move(d), 0x50000, 4 + 4 * below(8)));
  }
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
  TransferScheduler scheduler(p);
  ASSERT_FALSE(scheduler.full_duplex());
  ASSERT_TRUE(scheduler.refresh_work());
  for (size_t i = 0; i < list.size(); ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  size_t checked_refreshes = 0;
  size_t taken_count = 0;
  uint32_t clock = 0;
  for (;;) {
    // Busy senders make many tops stale at once; receive links move both
    // ways so that no figure stays right by accident.
    clock += 10;
    for (uint16_t t = 0; t < senders; ++t) {
      if (below(3) == 0) s.link_free[t][0] = clock + below(200);
    }
    for (uint16_t t = senders; t < tiles; ++t) s.link_free[t][1] = clock + below(400);
    const size_t before = scheduler.full_refreshes();
    auto taken = scheduler.take(s);
    if (!taken) break;
    ++taken_count;
    EXPECT_EQ(*taken, scheduler.refresh(*taken, s)) << "transfer " << taken->transfer;
    if (scheduler.full_refreshes() != before) {
      ++checked_refreshes;
      for (const ReadyTransfer& entry : scheduler.ready_heap()) {
        EXPECT_EQ(entry, scheduler.refresh(entry, s)) << "transfer " << entry.transfer;
      }
    }
    scheduler.placed(*taken, clock);
  }
  EXPECT_EQ(taken_count, list.size());
  EXPECT_GE(checked_refreshes, 10u);
}

// A list that repeats a tile of another list is refreshed in the same take
// as it: the repeated tile's work counts twice in its own list only.
TEST(GreedyScheduler, RepeatedReceiverIsNotTheSameTiles) {
  const std::vector<PendingTransfer> list = {
      transfer(0, {{4, 0x60000}, {5, 0x60000}}, 0x50000, 8),               // A
      transfer(1, {{5, 0x60100}, {4, 0x60100}}, 0x50000, 8),               // B: A's tiles, other order
      transfer(2, {{5, 0x60200}, {4, 0x60200}, {4, 0x60300}}, 0x50000, 8),  // C: tile 4 twice
  };
  const SchedulingProblem p = SchedulingProblem::make(list, 6);
  MaterializedSchedule s = MaterializedSchedule::make(6, list);
  TransferScheduler scheduler(p);
  for (size_t i = 0; i < list.size(); ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  // C carries the most work and is on top; its source becomes busy, so the
  // take refreshes C and then A.
  s.link_free[2][0] = 30;
  auto first = scheduler.take(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, scheduler.refresh(*first, s));
  for (const ReadyTransfer& entry : scheduler.ready_heap()) {
    EXPECT_EQ(entry, scheduler.refresh(entry, s)) << "transfer " << entry.transfer;
  }
  EXPECT_EQ(first->transfer, 0u);
  auto second = scheduler.take(s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->transfer, 1u);
  EXPECT_EQ(*second, scheduler.refresh(*second, s));
  auto third = scheduler.take(s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->transfer, 2u);
  EXPECT_EQ(*third, scheduler.refresh(*third, s));
  // Tile 4 counted twice: C's work exceeds A's by tile 4's remaining work.
  EXPECT_GT(third->work, first->work);
}

TEST(GreedyScheduler, InheritedReadyUntilRefreshed) {
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 10),
                                             transfer(0, {{1, 0x60100}}, 0x50100, 20)};
  const SchedulingProblem p = SchedulingProblem::make(list, 2);
  MaterializedSchedule s = MaterializedSchedule::make(2, list);
  TransferScheduler scheduler(p);
  scheduler.push_ready(0, 0);
  scheduler.push_ready(1, 0);
  scheduler.group_initial();
  s.link_free[0][0] = 40;  // the top is refreshed to 40 before it is taken
  auto first = scheduler.take(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transfer, 1u);
  EXPECT_EQ(first->ready, 40u);
  ASSERT_EQ(scheduler.ready_heap().size(), 1u);
  EXPECT_EQ(scheduler.ready_heap()[0].transfer, 0u);
  EXPECT_EQ(scheduler.ready_heap()[0].ready, 40u);
}

TEST(GreedyScheduler, VaryingSourceFirst) {
  // Transfer 1 has more work and would go first; transfer 0's source moves
  // with repeat iterations and goes first anyway.
  std::vector<PendingTransfer> list = {transfer(2, {{3, 0x60000}}, std::vector<uint32_t>{0x50000, 0x50100}, 4),
                                       transfer(0, {{1, 0x60000}}, 0x50000, 400)};
  auto s = schedule(list, 4);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->order, (std::vector<size_t>{0, 1}));
  list[0].source_addresses = {0x50000};
  list[0].refresh_source_elements();
  auto plain = schedule(list, 4);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->order, (std::vector<size_t>{1, 0}));
}

TEST(GreedyScheduler, DependentStartsAfterItsPredecessors) {
  // Transfers 0 and 1 write what transfer 2 sends from tile 0.
  const std::vector<PendingTransfer> list = {transfer(1, {{0, 0x50000}}, 0x60000, 200),
                                             transfer(2, {{0, 0x50400}}, 0x60000, 8),
                                             transfer(0, {{3, 0x60000}}, 0x50000, 300)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  ASSERT_EQ(p.predecessors[2], (std::vector<size_t>{0, 1}));
  const Config c(4);
  auto s = greedy::schedule(board(), p, c.addresses, c.counts);
  ASSERT_TRUE(s) << s.error().message();
  expect_topological(p, s->order);
  const uint32_t latest = std::max(s->timings[0]->end, s->timings[1]->end);
  const auto& sends = s->activities[0];
  auto send = std::find_if(sends.begin(), sends.end(), [](const ExchangeActivity& a) { return a.transfer == 2; });
  ASSERT_NE(send, sends.end());
  EXPECT_GE(send->start, latest);
}

// n transfers from tiles 0..n-1 to tiles n..2n-1; the sources of the first
// `stale` in precedence order become busy, so their tops go stale in turn.
size_t full_refreshes(size_t n, size_t stale) {
  std::vector<PendingTransfer> list;
  for (size_t i = 0; i < n; ++i) {
    list.push_back(transfer(static_cast<uint16_t>(i), {{static_cast<uint16_t>(n + i), 0x60000}}, 0x50000, 4));
  }
  const uint16_t tiles = static_cast<uint16_t>(2 * n);
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
  TransferScheduler scheduler(p);
  for (size_t i = 0; i < n; ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  for (size_t i = 0; i < stale; ++i) s.link_free[i][0] = 1000;
  auto taken = scheduler.take(s);
  EXPECT_TRUE(taken);
  if (taken) {
    EXPECT_EQ(taken->transfer, stale);
  }
  return scheduler.full_refreshes();
}

TEST(GreedyScheduler, FullRefreshWhenStaleTopsPileUp) {
  // 128 entries: 4 x 7 x stale reaches 128 at the fifth stale top.
  EXPECT_EQ(full_refreshes(128, 4), 0u);
  EXPECT_EQ(full_refreshes(128, 5), 1u);
  // Up to 127 entries the top is always refreshed alone.
  EXPECT_EQ(full_refreshes(127, 20), 0u);
}

// A chain of rewrites on 4 tiles, with multicasts and repeats mixed in.
// Built without validation, a base switch of this phase meets a row that
// does not encode on instruction alignment.
std::vector<PendingTransfer> mixed_phase() {
  std::vector<PendingTransfer> list;
  for (uint16_t i = 0; i < 24; ++i) {
    const uint16_t src = i % 4;
    const uint16_t dst = (i + 1) % 4;
    const uint32_t a = 0x50000 + 0x40 * (i % 3);
    if (i % 5 == 0) {
      list.push_back(transfer(src, {{dst, a}, {static_cast<uint16_t>((i + 2) % 4), a + 0x100}}, a + 0x200, 8));
    } else if (i % 7 == 0) {
      list.push_back(transfer(src, {{dst, a}}, std::vector<uint32_t>{a + 0x300, a + 0x400}, 4));
    } else {
      list.push_back(transfer(src, {{dst, a}}, a, 16));
    }
  }
  return list;
}

TEST(GreedyScheduler, RespectsDependenciesOnAMixedPhase) {
  const std::vector<PendingTransfer> list = mixed_phase();
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  const Config c(4);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto s = greedy::schedule(board(), p, c.addresses, c.counts);
  ASSERT_TRUE(s) << s.error().message();
  expect_topological(p, s->order);
  for (size_t t = 0; t < list.size(); ++t) {
    for (size_t pred : p.predecessors[t]) {
      const auto& sends = s->activities[list[t].source_tile];
      auto send = std::find_if(sends.begin(), sends.end(), [&](const ExchangeActivity& a) {
        return a.transfer == t && a.kind == ExchangeActivityKind::Send;
      });
      ASSERT_NE(send, sends.end());
      EXPECT_GE(send->start, s->timings[pred]->end);
    }
  }
  // Built without validation, a base switch of this phase meets a row that
  // does not encode on instruction alignment; the rebuild validates every
  // placement.
  const auto retry = capture.find("retrying exchange schedule with incremental instruction-alignment validation");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].target, "vyr_codegen::exchange::greedy");
  EXPECT_EQ(retry[0].field_text("transfers"), "24");
  const auto finished = capture.find("finished incremental instruction-alignment validation");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field_text("transfers"), "24");
  EXPECT_EQ(finished[0].field_text("success"), "true");
  EXPECT_TRUE(finished[0].field_text("elapsed_ms").has_value());
}

TEST(GreedyScheduler, OtherFailuresAreNotRetried) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto s = schedule({transfer(0, {{0, 0x60000}}, 0x50000, 4)}, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory "
            "elements");
  EXPECT_TRUE(capture.find("retrying exchange schedule with incremental instruction-alignment validation").empty());
}

TEST(GreedyScheduler, NoRetryWhenRowsFinish) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto s = schedule({transfer(0, {{1, 0x60000}}, 0x50000, 10)}, 2);
  ASSERT_TRUE(s);
  EXPECT_TRUE(capture.find("retrying exchange schedule with incremental instruction-alignment validation").empty());
}

// The textbook sift: swap with the preferred child while it is preferred.
void swapping_sift_down(std::vector<ReadyTransfer>& heap, size_t at) {
  const auto lower = [](const ReadyTransfer& a, const ReadyTransfer& b) { return greedy::takes_precedence(b, a); };
  for (;;) {
    size_t best = at;
    const size_t first = greedy::ready_heap_arity * at + 1;
    for (size_t child = first; child < std::min(first + greedy::ready_heap_arity, heap.size()); ++child) {
      if (lower(heap[best], heap[child])) best = child;
    }
    if (best == at) return;
    std::swap(heap[at], heap[best]);
    at = best;
  }
}

// A ready entry with few distinct values per field, so that comparisons
// often go deep and children often tie but for a late field.
ReadyTransfer random_ready(std::mt19937& rng, size_t transfer) {
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  return ReadyTransfer{below(3), transfer, below(4), below(3), static_cast<uint16_t>(below(2)),
                       static_cast<uint16_t>(below(2)), below(4) == 0};
}

// Every entry after its parent in precedence.
bool in_heap_order(const std::vector<ReadyTransfer>& heap) {
  for (size_t i = 1; i < heap.size(); ++i) {
    if (greedy::takes_precedence(heap[i], heap[(i - 1) / greedy::ready_heap_arity])) return false;
  }
  return true;
}

TEST(GreedyScheduler, SiftDownPlacesAsSwappingDoes) {
  std::mt19937 rng(64);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto entry = [&](size_t transfer) { return random_ready(rng, transfer); };
  size_t moved_deep = 0;
  // Sizes around full levels (1, 5, 21 and 85 entries) and with a last
  // parent of every number of children.
  for (size_t n = 1; n <= 90; ++n) {
    for (int round = 0; round < 30; ++round) {
      std::vector<ReadyTransfer> heap;
      for (size_t i = 0; i < n; ++i) heap.push_back(entry(i));
      for (size_t at = n; at-- > 0;) swapping_sift_down(heap, at);
      ASSERT_TRUE(in_heap_order(heap)) << "size " << n;
      const size_t at = round % 3 == 0 ? below(static_cast<uint32_t>(n)) : 0;
      ReadyTransfer changed = entry(heap[at].transfer);
      if (round % 2 == 0) {
        // As after a refresh: later and with less work, never better.
        changed = heap[at];
        changed.ready += below(3);
        changed.work -= std::min<uint64_t>(changed.work, below(2));
        if (below(2) == 0) changed.ready = 100;
      }
      heap[at] = changed;
      std::vector<ReadyTransfer> expected = heap;
      swapping_sift_down(expected, at);
      greedy::sift_down(heap, at);
      ASSERT_EQ(heap, expected) << "size " << n << " round " << round << " at " << at;
      // An entry that never got better, or the top, leaves the heap in order.
      if (round % 2 == 0 || at == 0) {
        ASSERT_TRUE(in_heap_order(heap)) << "size " << n << " round " << round << " at " << at;
      }
      if (greedy::ready_heap_arity * at + 1 < n && !(expected[at] == changed)) ++moved_deep;
    }
  }
  EXPECT_GT(moved_deep, 400u);
}

// The top a heap will have once its changed top sinks is known beforehand:
// the changed entry itself when it still precedes every child, else the best
// of the children, whichever of them that is and however many the top has.
TEST(GreedyScheduler, NextTopIsWhatSinkingTheTopLeaves) {
  std::mt19937 rng(1471);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto entry = [&](size_t transfer) { return random_ready(rng, transfer); };
  // How often the top came from each place: itself, or child 1 to 4.
  std::vector<size_t> from(greedy::ready_heap_arity + 1, 0);
  for (size_t n = 1; n <= 25; ++n) {
    for (int round = 0; round < 200; ++round) {
      std::vector<ReadyTransfer> heap;
      for (size_t i = 0; i < n; ++i) heap.push_back(entry(i));
      for (size_t at = n; at-- > 0;) greedy::sift_down(heap, at);
      // As after a refresh: later or with less work, sometimes unchanged.
      ReadyTransfer& top = heap.front();
      if (round % 4 != 0) top.ready += below(3);
      if (round % 3 == 0) top.work -= std::min<uint64_t>(top.work, below(2));
      const size_t predicted = greedy::next_top(heap);
      ASSERT_LT(predicted, std::min(n, greedy::ready_heap_arity + 1)) << "size " << n << " round " << round;
      const ReadyTransfer expected = heap[predicted];
      greedy::sift_down(heap, 0);
      ASSERT_EQ(heap.front(), expected) << "size " << n << " round " << round;
      ++from[predicted];
    }
  }
  for (size_t place = 0; place < from.size(); ++place) EXPECT_GT(from[place], 50u) << "place " << place;
}

// The key heap keeps what a vector would, across growth from empty and from
// one size class to the next, with every entry's children starting a cache
// line.
TEST(GreedyScheduler, KeyHeapHoldsWhatAVectorHoldsWithChildrenOnOneLine) {
  std::mt19937 rng(7);
  greedy::KeyHeap heap;
  std::vector<greedy::HeapKey> expected;
  EXPECT_TRUE(heap.empty());
  // Never filled: an empty range, with nothing allocated behind it.
  EXPECT_EQ(heap.begin(), heap.end());
  for (int round = 0; round < 3000; ++round) {
    const uint32_t op = static_cast<uint32_t>(rng() % 8);
    if (op == 0 && !expected.empty()) {
      heap.pop_back();
      expected.pop_back();
    } else if (op == 1 && round % 500 == 1) {
      heap.clear();
      expected.clear();
    } else {
      const greedy::HeapKey key = greedy::HeapKey{rng()} << 64 | rng();
      heap.push_back(key);
      expected.push_back(key);
      const size_t at = rng() % heap.size();
      heap[at] += 1;
      expected[at] += 1;
    }
    ASSERT_EQ(heap.size(), expected.size());
    ASSERT_EQ(heap.empty(), expected.empty());
    ASSERT_EQ(heap.end() - heap.begin(), static_cast<std::ptrdiff_t>(expected.size()));
    ASSERT_TRUE(std::equal(heap.begin(), heap.end(), expected.begin(), expected.end())) << "round " << round;
    if (!heap.empty()) {
      ASSERT_EQ(heap.front(), expected.front());
      ASSERT_EQ(heap.back(), expected.back());
      for (size_t i = 0; greedy::ready_heap_arity * i + 1 < heap.size(); ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(&heap[greedy::ready_heap_arity * i + 1]);
        ASSERT_EQ(address % greedy::KeyHeap::line_bytes, 0u) << "children of " << i;
      }
    }
  }
}

// A packed key orders entries as their fields do and gives back the
// transfer: with every field at its largest value, at zero and in between,
// in layouts that fit in 128 bits exactly, in layouts one bit too wide
// (compared in full past the ready cycle) and in layouts far too wide.
TEST(GreedyScheduler, HeapKeysOrderAsTheirEntries) {
  struct Layout {
    const char* name;
    uint64_t work;
    uint16_t receivers;
    uint32_t payload_cycles;
    uint16_t source;
    size_t transfers;
    bool exact;
  };
  // 1 + 32 bits for the source kind and ready cycle; the rest below.
  const Layout layouts[] = {
      {"small", 1000, 3, 64, 5, 40, true},
      {"128 bits", (uint64_t{1} << 32) - 1, 0xFFFF, 0xFFFF, 0x7FF, (size_t{1} << 20) - 1, true},   // 33+32+16+16+11+20
      {"129 bits", (uint64_t{1} << 32) - 1, 0xFFFF, 0xFFFF, 0xFFF, (size_t{1} << 20) - 1, false},  // one more source bit
      {"saturated work", ~uint64_t{0}, 0xFFFF, 0xFFFFFFFF, 0xFFFF, 40, false},
  };
  std::mt19937_64 rng(128);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const greedy::HeapKeyLayout layout = greedy::HeapKeyLayout::make(l.work, l.receivers, l.payload_cycles, l.source,
                                                                     l.transfers);
    EXPECT_EQ(layout.exact, l.exact);
    // Each field drawn from its bounds and a few values between, so that
    // most pairs tie on the leading fields.
    auto pick = [&](uint64_t most) {
      switch (rng() % 4) {
        case 0: return uint64_t{0};
        case 1: return most;
        case 2: return most - std::min<uint64_t>(most, 1);
        default: return rng() % (most + (most < ~uint64_t{0} ? 1 : 0));
      }
    };
    const size_t count = 40;
    std::vector<ReadyTransfer> entries(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t transfer = i == 0 ? l.transfers - 1 : rng() % l.transfers;
      entries[i] = ReadyTransfer{pick(l.work), transfer, static_cast<uint32_t>(pick(0xFFFFFFFF)),
                                 static_cast<uint32_t>(pick(l.payload_cycles)),
                                 static_cast<uint16_t>(pick(l.receivers)), static_cast<uint16_t>(pick(l.source)),
                                 rng() % 2 == 0};
    }
    // The comparison in full looks entries up by transfer: one each here.
    std::vector<ReadyTransfer> by_transfer(l.transfers);
    std::vector<bool> seen(l.transfers, false);
    for (size_t i = 0; i < count; ++i) {
      if (seen[entries[i].transfer]) continue;
      seen[entries[i].transfer] = true;
      by_transfer[entries[i].transfer] = entries[i];
    }
    for (const ReadyTransfer& a : entries) {
      if (!(by_transfer[a.transfer] == a)) continue;
      const greedy::HeapKey ka = layout.key(a);
      EXPECT_EQ(layout.transfer(ka), a.transfer);
      if (layout.exact) {
        EXPECT_EQ(layout.entry(ka), a);
      }
      for (const ReadyTransfer& b : entries) {
        if (!(by_transfer[b.transfer] == b)) continue;
        EXPECT_EQ(greedy::key_before(layout, by_transfer, ka, layout.key(b)), greedy::takes_precedence(a, b))
            << a.transfer << " against " << b.transfer;
      }
    }
  }
}

// Links only get busier and work only shrinks, so a stale entry never ranks
// below what it would be refreshed to: every take is the best of all ready
// transfers as they stand, whatever the heap's shape. Heaps of every size up
// to a few levels, with and without whole-heap refreshes, one receiver each
// and several.
TEST(GreedyScheduler, TakeIsTheBestOfEveryReadyTransfer) {
  std::mt19937 rng(4);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  constexpr uint16_t tiles = 24;
  size_t checked = 0;
  for (const size_t count : {1, 2, 5, 6, 21, 22, 90, 400}) {
    for (const bool broadcasts : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << " transfers, broadcasts " << broadcasts);
      std::vector<PendingTransfer> list;
      for (uint32_t i = 0; i < count; ++i) {
        // Each (source, receivers) once, so that every group holds one
        // transfer; shared addresses make later transfers wait.
        const uint16_t from = static_cast<uint16_t>(i % tiles);
        const uint16_t to = static_cast<uint16_t>((from + 1 + i / tiles) % tiles);
        std::vector<TransferDestination> d{{to, 0x40000 + 0x100 * below(count / 4 + 1)}};
        if (broadcasts && below(2) == 0) d.push_back({static_cast<uint16_t>((to + 1 + below(tiles - 2)) % tiles),
                                                      0x40000 + 0x100 * below(count / 4 + 1)});
        if (broadcasts && d.size() == 2 && (d[1].tile == from || d[1].tile == to)) d.pop_back();
        const uint32_t source = 0x50000 + 0x100 * below(count / 4 + 1);
        // Some sources move from repeat iteration to iteration.
        std::vector<uint32_t> sources{source};
        if (below(5) == 0) sources.push_back(source + 0x1000);
        list.push_back(transfer(from, std::move(d), std::move(sources), 4 + 4 * below(8)));
      }
      const SchedulingProblem p = SchedulingProblem::make(list, tiles);
      MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
      TransferScheduler scheduler(p);
      for (size_t i = 0; i < list.size(); ++i) {
        if (p.predecessors[i].empty()) scheduler.push_ready(i, 0);
      }
      scheduler.group_initial();
      uint32_t clock = 0;
      size_t taken_count = 0;
      for (;;) {
        clock += below(20);
        for (uint16_t t = 0; t < tiles; ++t) {
          if (below(4) == 0) s.link_free[t][0] = std::max(s.link_free[t][0], clock + below(100));
          if (below(4) == 0) s.link_free[t][1] = std::max(s.link_free[t][1], clock + below(100));
        }
        std::optional<ReadyTransfer> best;
        for (const ReadyTransfer& entry : scheduler.ready_heap()) {
          const ReadyTransfer fresh = scheduler.refresh(entry, s);
          if (!best || greedy::takes_precedence(fresh, *best)) best = fresh;
        }
        auto taken = scheduler.take(s);
        ASSERT_EQ(taken.has_value(), best.has_value());
        if (!taken) break;
        ASSERT_EQ(*taken, *best) << "take " << taken_count;
        ASSERT_TRUE(in_heap_order(scheduler.ready_heap())) << "take " << taken_count;
        ++taken_count;
        ++checked;
        scheduler.placed(*taken, clock + below(50));
      }
      EXPECT_EQ(taken_count, list.size());
    }
  }
  EXPECT_GT(checked, 1000u);
}

// A one-receiver phase reads each receiver's figures directly; they must be
// what the endpoints give, counted from the transfer list itself.
TEST(GreedyScheduler, OneReceiverRefreshesMatchTheTransferList) {
  std::mt19937 rng(1472);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Enough endpoint pairs for a heap past 127 entries, so that whole-heap
  // refreshes happen too.
  constexpr uint16_t tiles = 40;
  std::vector<PendingTransfer> list;
  for (uint32_t i = 0; i < 400; ++i) {
    // Each (source, receiver) once: a group's next entry keeps its figures
    // from when it became ready until it reaches the top.
    const uint16_t from = static_cast<uint16_t>(i % tiles);
    const uint16_t to = static_cast<uint16_t>((from + 1 + i / tiles) % tiles);
    PendingTransfer t = transfer(from, {{to, 0x40000 + 0x100 * i}}, 0x50000 + 0x100 * i, 4 + 4 * below(8));
    if (below(4) == 0) {
      t.width = ExchangeItemWidth::Paired;
      t.partner = static_cast<uint16_t>(from ^ 1);
    }
    list.push_back(std::move(t));
  }
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
  TransferScheduler scheduler(p);
  ASSERT_TRUE(scheduler.full_duplex());
  for (size_t i = 0; i < list.size(); ++i) {
    if (p.predecessors[i].empty()) scheduler.push_ready(i, 0);
  }
  scheduler.group_initial();
  std::vector<uint64_t> work(2 * tiles, 0);
  for (const PendingTransfer& t : list) {
    work[2 * t.source_tile] += t.payload_cycles();
    if (t.partner) work[2 * *t.partner] += t.payload_cycles();
    work[2 * t.destinations[0].tile + 1] += t.payload_cycles();
  }
  std::vector<uint32_t> dependency(list.size(), 0);
  auto expected = [&](const ReadyTransfer& e) {
    const PendingTransfer& t = list[e.transfer];
    ReadyTransfer out = e;
    out.ready = std::max({dependency[e.transfer], s.link_free[t.source_tile][0],
                          t.partner ? s.link_free[*t.partner][0] : 0u, s.link_free[t.destinations[0].tile][1]});
    out.work = work[2 * t.source_tile] + (t.partner ? work[2 * *t.partner] : 0) +
               work[2 * t.destinations[0].tile + 1];
    return out;
  };
  size_t taken_count = 0;
  size_t checked_refreshes = 0;
  uint32_t clock = 0;
  for (;;) {
    clock += 10;
    for (uint16_t t = 0; t < tiles; ++t) {
      if (below(3) == 0) s.link_free[t][0] = clock + below(200);
      if (below(3) == 0) s.link_free[t][1] = clock + below(200);
    }
    const size_t before = scheduler.full_refreshes();
    auto taken = scheduler.take(s);
    if (!taken) break;
    ++taken_count;
    EXPECT_EQ(*taken, expected(*taken)) << "transfer " << taken->transfer;
    if (scheduler.full_refreshes() != before) {
      ++checked_refreshes;
      for (const ReadyTransfer& entry : scheduler.ready_heap()) {
        EXPECT_EQ(entry, expected(entry)) << "transfer " << entry.transfer;
      }
    }
    const PendingTransfer& t = list[taken->transfer];
    work[2 * t.source_tile] -= t.payload_cycles();
    if (t.partner) work[2 * *t.partner] -= t.payload_cycles();
    work[2 * t.destinations[0].tile + 1] -= t.payload_cycles();
    for (size_t next : p.successors[taken->transfer]) dependency[next] = std::max(dependency[next], clock);
    scheduler.placed(*taken, clock);
  }
  EXPECT_EQ(taken_count, list.size());
  EXPECT_GE(checked_refreshes, 1u);
}

// What a take must come to, worked out plainly for one-receiver phases:
// every ready transfer's figures from the transfer list and the links as
// they stand, and the best of them in precedence order.
class PlainGreedy {
 public:
  PlainGreedy(const std::vector<PendingTransfer>& list, const SchedulingProblem& p, uint16_t tiles)
      : list_(list), p_(p), work_(2 * size_t{tiles}, 0), dependency_(list.size(), 0), placed_(list.size(), false) {
    for (const PendingTransfer& t : list) add(t, 1);
    for (const auto& before : p.predecessors) waiting_.push_back(before.size());
  }

  ReadyTransfer figures(size_t i, const MaterializedSchedule& s) const {
    const PendingTransfer& t = list_[i];
    const uint16_t to = t.destinations[0].tile;
    ReadyTransfer e{work_[2 * t.source_tile] + (t.partner ? work_[2 * *t.partner] : 0) + work_[2 * to + 1],
                    i,
                    std::max({dependency_[i], s.link_free[t.source_tile][0],
                              t.partner ? s.link_free[*t.partner][0] : 0u, s.link_free[to][1]}),
                    t.payload_cycles(),
                    1,
                    t.source_tile,
                    t.varying_source()};
    return e;
  }

  std::optional<ReadyTransfer> best(const MaterializedSchedule& s) const {
    std::optional<ReadyTransfer> out;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (placed_[i] || waiting_[i] != 0) continue;
      const ReadyTransfer e = figures(i, s);
      if (!out || greedy::takes_precedence(e, *out)) out = e;
    }
    return out;
  }

  void place(size_t i, uint32_t end) {
    placed_[i] = true;
    add(list_[i], -1);
    for (size_t next : p_.successors[i]) {
      dependency_[next] = std::max(dependency_[next], end);
      --waiting_[next];
    }
  }

 private:
  void add(const PendingTransfer& t, int sign) {
    const uint64_t cycles = t.payload_cycles();
    const auto change = [&](size_t slot) { work_[slot] = sign > 0 ? work_[slot] + cycles : work_[slot] - cycles; };
    change(2 * size_t{t.source_tile});
    if (t.partner) change(2 * size_t{*t.partner});
    change(2 * size_t{t.destinations[0].tile} + 1);
  }

  const std::vector<PendingTransfer>& list_;
  const SchedulingProblem& p_;
  std::vector<uint64_t> work_;
  std::vector<uint32_t> dependency_;
  std::vector<bool> placed_;
  std::vector<size_t> waiting_;
};

// Every take is the plain best: for one source or many (each side of a
// power of two, one per transfer), heaps on each side of the whole-heap
// refresh thresholds, transfers released midway and many ties.
TEST(GreedyScheduler, TakesMatchThePlainBestForAnyNumberOfSources) {
  struct Case {
    uint16_t sources;
    uint16_t receivers;
    uint32_t count;
  };
  const Case cases[] = {{1, 6, 150}, {2, 5, 130}, {3, 4, 127}, {4, 4, 128}, {5, 7, 300},
                        {8, 3, 200}, {9, 9, 400}, {65, 20, 600}, {100, 100, 100}};
  std::mt19937 rng(537);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  size_t whole_refreshes = 0;
  size_t released = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sources << " sources, " << c.count << " transfers");
    const uint16_t tiles = static_cast<uint16_t>(c.sources + c.receivers);
    std::vector<PendingTransfer> list;
    for (uint32_t i = 0; i < c.count; ++i) {
      // Every source used; receivers and payloads from few values, so that
      // figures tie often; a destination address met again on the same tile
      // makes the later transfer wait for the earlier one.
      const uint16_t from = static_cast<uint16_t>(i < c.sources ? i : below(c.sources));
      const uint16_t to = static_cast<uint16_t>(c.sources + below(c.receivers));
      const uint32_t source = 0x50000 + 0x100 * i;
      std::vector<uint32_t> sources{source};
      if (below(6) == 0) sources.push_back(source + 0x40);
      PendingTransfer t =
          transfer(from, {{to, 0x40000 + 0x100 * below(c.count / 2 + 1)}}, std::move(sources), 4 + 4 * below(2));
      if (c.sources > 1 && below(5) == 0) {
        t.width = ExchangeItemWidth::Paired;
        t.partner = static_cast<uint16_t>((from + 1) % c.sources);
      }
      list.push_back(std::move(t));
    }
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    MaterializedSchedule s = MaterializedSchedule::make(tiles, list);
    TransferScheduler scheduler(p);
    ASSERT_TRUE(scheduler.full_duplex());
    PlainGreedy plain(list, p, tiles);
    for (size_t i = 0; i < list.size(); ++i) {
      if (p.predecessors[i].empty()) scheduler.push_ready(i, 0);
      released += !p.predecessors[i].empty();
    }
    scheduler.group_initial();
    uint32_t clock = 0;
    size_t taken_count = 0;
    for (;;) {
      clock += below(30);
      for (uint16_t t = 0; t < tiles; ++t) {
        if (below(4) == 0) s.link_free[t][0] = std::max(s.link_free[t][0], clock + 40 * below(2));
        if (below(4) == 0) s.link_free[t][1] = std::max(s.link_free[t][1], clock + 40 * below(2));
      }
      const std::optional<ReadyTransfer> best = plain.best(s);
      auto taken = scheduler.take(s);
      ASSERT_EQ(taken.has_value(), best.has_value()) << "take " << taken_count;
      if (!taken) break;
      ASSERT_EQ(*taken, *best) << "take " << taken_count;
      const uint32_t end = clock + below(50);
      plain.place(taken->transfer, end);
      scheduler.placed(*taken, end);
      ++taken_count;
    }
    EXPECT_EQ(taken_count, list.size());
    whole_refreshes += scheduler.full_refreshes();
  }
  EXPECT_GT(whole_refreshes, 0u);
  EXPECT_GT(released, 100u);
}

// Two sources, two receivers, equal payloads. Each row is one take and the
// links the placement then occupies: a refreshed top not weighed against
// the rest again, a missed refresh or a tie broken on anything but source
// and then transfer takes another transfer.
TEST(GreedyScheduler, TakeOrderAcrossSources) {
  const std::vector<PendingTransfer> list = {
      transfer(0, {{2, 0x60000}}, 0x50000, 8), transfer(0, {{3, 0x60000}}, 0x50100, 8),
      transfer(1, {{2, 0x60100}}, 0x50000, 8), transfer(1, {{3, 0x60100}}, 0x50100, 8)};
  const SchedulingProblem p = SchedulingProblem::make(list, 4);
  MaterializedSchedule s = MaterializedSchedule::make(4, list);
  TransferScheduler scheduler(p);
  for (size_t i = 0; i < list.size(); ++i) scheduler.push_ready(i, 0);
  scheduler.group_initial();
  struct Take {
    size_t transfer;
    uint32_t ready;
    uint32_t end;
  };
  // 0: all tie, the lower source and then the lower transfer first.
  // 3: 1 and 2 now wait for tile 0's send or tile 2's receive link.
  // 1: 1 and 2 tie again, at 20 with equal work; the lower source first.
  const Take takes[] = {{0, 0, 10}, {3, 0, 20}, {1, 20, 30}, {2, 20, 40}};
  for (const Take& t : takes) {
    auto taken = scheduler.take(s);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->transfer, t.transfer);
    EXPECT_EQ(taken->ready, t.ready) << "transfer " << taken->transfer;
    const PendingTransfer& x = list[taken->transfer];
    s.link_free[x.source_tile][0] = t.end;
    s.link_free[x.destinations[0].tile][1] = t.end;
    scheduler.placed(*taken, t.end);
  }
  EXPECT_FALSE(scheduler.take(s));
}

// The rebuild with incremental validation runs beside the first build: the
// schedule, the failure and what is logged are the same on one thread and on
// many, whether the first build's rows finish, fail on alignment or fail
// otherwise.
TEST(GreedyScheduler, OneAndManyThreadsScheduleAlike) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    size_t retries;
  };
  const Case cases[] = {
      {"rows finish", {transfer(0, {{1, 0x60000}}, 0x50000, 10), transfer(2, {{3, 0x60000}}, 0x50000, 6)}, 0},
      {"alignment refusal rebuilt", mixed_phase(), 1},
      {"other failure", {transfer(0, {{0, 0x60000}}, 0x50000, 4)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<std::string, std::vector<size_t>, uint32_t, size_t>> seen;
    for (const int threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      vyr_support::log::Capture capture(vyr_support::log::Level::Info);
      auto s = schedule(c.transfers, 4);
      const size_t retries =
          capture.find("retrying exchange schedule with incremental instruction-alignment validation").size();
      EXPECT_EQ(retries, c.retries);
      EXPECT_EQ(capture.find("finished incremental instruction-alignment validation").size(), c.retries);
      seen.emplace_back(vyr_codegen::exchange::testing::error_of(s), s ? s->order : std::vector<size_t>{},
                        s ? s->horizon : 0, retries);
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

}  // namespace
