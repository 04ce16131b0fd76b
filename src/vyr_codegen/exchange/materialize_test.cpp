#include "vyr_codegen/exchange/materialize.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;
using Kind = ExchangeActivityKind;

const Topology& board() { return Topology::k537(); }

vyr_codegen::low::graph::ExchangePhaseId low_phase(uint32_t id) { return vyr_codegen::low::graph::ExchangePhaseId(id); }

using vyr_codegen::exchange::testing::error_of;

using Config = vyr_codegen::exchange::testing::ReceiveConfig;

LoweringResult<MaterializedSchedule> run(const std::vector<PendingTransfer>& list, uint16_t tiles,
                                         std::vector<size_t> order) {
  const SchedulingProblem p = SchedulingProblem::make(list, tiles);
  const Config c(tiles);
  return materialize_schedule_order(board(), p, c.addresses, c.counts, order, false);
}

uint64_t budget_of(const MaterializedSchedule& s) { return s.builder.validation_budget()->load(); }

TEST(MaterializedSchedule, EmptyPhase) {
  const std::vector<PendingTransfer> none;
  auto s = run(none, 4, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->horizon, 0u);
  EXPECT_TRUE(s->order.empty());
  auto phase = std::move(*s).into_phase(low_phase(7), std::vector<uint32_t>{1, 2, 3, 4});
  ASSERT_TRUE(phase) << phase.error().message();
  EXPECT_EQ(phase->active, (std::vector<bool>{false, false, false, false}));
  ASSERT_EQ(phase->rows.size(), 4u);
  for (const auto& row : phase->rows) EXPECT_EQ(row.words, (std::vector<uint32_t>{0x43A00000}));
  for (const auto& list : phase->activities) EXPECT_TRUE(list.empty());
  EXPECT_EQ(phase->receive_addresses, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(phase->tile_horizons, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(phase->row_patches.size(), 4u);
  EXPECT_EQ(phase->outgoing_bases, (std::vector<std::optional<std::pair<vyr_codegen::low::graph::BlockValueId, uint32_t>>>(4)));
  EXPECT_EQ(phase->phase.value, 7u);
  EXPECT_EQ(phase->horizon, 0u);
  EXPECT_EQ(endpoint_work_lower_bound(none, 4), 0u);
  EXPECT_EQ(endpoint_work_lower_bound(none, 0), 0u);
}

TEST(MaterializedSchedule, ValidationBudget) {
  // One transfer from tile 0 to tile 1: 4 x (1 x 2 + 1 x 4) = 24, so the floor holds.
  const std::vector<PendingTransfer> one = {transfer(0, {{1, 0x60000}}, 0x50000, 1)};
  EXPECT_EQ(budget_of(MaterializedSchedule::make(2, one)), uint64_t{1} << 29);
  // 8192 transfers from tile 0 to tile 1: 4 x (8192 x 8193 + 8192 x 24577).
  const std::vector<PendingTransfer> many(8192, one[0]);
  EXPECT_EQ(budget_of(MaterializedSchedule::make(2, many)), uint64_t{1073807360});
  // Half as many stay below the floor: 4 x 4096 x 16386 = 268468224.
  const std::vector<PendingTransfer> half(4096, one[0]);
  EXPECT_EQ(budget_of(MaterializedSchedule::make(2, half)), uint64_t{1} << 29);
}

TEST(MaterializedSchedule, OrderMustBeATopologicalPermutation) {
  // Transfer 1 writes what transfer 0 reads: 0 must come first.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 4),
                                             transfer(2, {{0, 0x50000}}, 0x70000, 4)};
  const std::string bad = "exchange-schedule invariant failed: exchange order is not a topological permutation";
  EXPECT_EQ(error_of(run(list, 3, {1, 0})), bad);
  EXPECT_EQ(error_of(run(list, 3, {0, 0})), bad);
  EXPECT_EQ(error_of(run(list, 3, {0, 2})), bad);
  EXPECT_EQ(error_of(run(list, 3, {0})), "exchange address arithmetic overflowed");
  EXPECT_EQ(error_of(run(list, 3, {0, 1, 1})), "exchange address arithmetic overflowed");
  auto ok = run(list, 3, {0, 1});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->order, (std::vector<size_t>{0, 1}));
  // The dependent transfer's receive starts no earlier than its predecessor's end.
  ASSERT_TRUE(ok->timings[0] && ok->timings[1]);
  const ExchangeActivity& receive = ok->activities[0].back();
  EXPECT_EQ(receive.kind, Kind::Receive);
  EXPECT_GE(receive.start, ok->timings[0]->end);
}

TEST(MaterializedSchedule, Loopback) {
  const std::string loopback =
      "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory elements";
  EXPECT_EQ(error_of(run({transfer(0, {{0, 0x60000}}, 0x50000, 4)}, 2, {0})), loopback);
  // With a second destination and another memory element on the source tile it passes.
  auto two = run({transfer(0, {{0, 0x60000}, {1, 0x60000}}, 0x50000, 4)}, 2, {0});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->activities[0].size(), 2u);  // the send and the own receive
  // The same element (0x50000..0x54000) on the source tile fails.
  EXPECT_EQ(error_of(run({transfer(0, {{0, 0x53000}, {1, 0x60000}}, 0x50000, 4)}, 2, {0})), loopback);
}

TEST(MaterializedSchedule, PayloadChecks) {
  EXPECT_EQ(error_of(run({transfer(0, {{1, 0x60000}}, 0x50000, 0)}, 2, {0})),
            "exchange payload is not a nonempty whole number of words");
  PendingTransfer no_elements = transfer(0, {{1, 0x60000}}, 0x50000, 4);
  no_elements.source_elements.clear();
  EXPECT_EQ(error_of(run({no_elements}, 2, {0})), "exchange payload is not a nonempty whole number of words");
  // A plan error comes back wrapped.
  EXPECT_EQ(error_of(run({transfer(0, {{1, 0x60000}}, 0x50000, 4149)}, 2, {0})),
            "exchange count 4149 is outside 1..=4148");
}

PendingTransfer paired(uint32_t words) {
  PendingTransfer t = transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, words);
  t.width = ExchangeItemWidth::Paired;
  t.partner = 1;
  return t;
}

TEST(MaterializedSchedule, PairedTransfer) {
  EXPECT_EQ(error_of(run({paired(7)}, 4, {0})), "exchange payload is not a nonempty whole number of words");
  auto s = run({paired(8)}, 4, {0});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->activities[0].size(), 1u);
  const ExchangeActivity send = s->activities[0][0];
  EXPECT_EQ(send.kind, Kind::Send);
  EXPECT_EQ(send.end - send.start, 4u);  // 4 units of 64 bits
  EXPECT_EQ(send.words, 8u);
  EXPECT_EQ(send.paired, 1);
  EXPECT_EQ(send.receivers, 2);
  EXPECT_EQ(send.address, 0x50000u);
  ASSERT_EQ(s->activities[1].size(), 1u);
  EXPECT_EQ(s->activities[1][0].kind, Kind::PartnerBusy);
  EXPECT_EQ(s->activities[1][0].start, send.start);
  EXPECT_EQ(s->activities[1][0].end, send.horizon);
  for (uint16_t tile : {2, 3}) {
    ASSERT_EQ(s->activities[tile].size(), 1u);
    const ExchangeActivity& r = s->activities[tile][0];
    EXPECT_EQ(r.kind, Kind::Receive);
    EXPECT_EQ(r.end - r.start, 4u);
    EXPECT_EQ(r.address, 0x60000u);
  }
  // The partner's outgoing link is busy until the send horizon.
  EXPECT_EQ(s->link_free[1][0], send.horizon);
  EXPECT_EQ(s->link_free[0][0], send.end);
}

// Every tile's activity list is reserved whole before placement: a list that
// outgrows its reserve is copied into fresh memory, and a whole-board
// broadcast phase holds thousands of entries per tile. Tile 1 both sends and
// is the partner of tile 0's paired send.
TEST(MaterializedSchedule, ActivityListsFitTheirReserve) {
  const std::vector<PendingTransfer> list = {paired(8), transfer(1, {{0, 0x60000}}, 0x50000, 4),
                                             transfer(2, {{3, 0x61000}}, 0x50000, 4)};
  const MaterializedSchedule fresh = MaterializedSchedule::make(4, list);
  auto s = run(list, 4, {0, 1, 2});
  ASSERT_TRUE(s) << s.error().message();
  const std::vector<size_t> entries = {2, 2, 2, 2};  // tile 1: its send and the partner entry
  for (uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(s->activities[tile].size(), entries[tile]) << "tile " << tile;
    EXPECT_GE(fresh.activities[tile].capacity(), entries[tile]) << "tile " << tile;
  }
}

TEST(MaterializedSchedule, OutgoingBaseSwitches) {
  // The first transfer's source moves with the repeat iterations; the tile
  // starts on the repeat base, so only the second needs a switch.
  const std::vector<PendingTransfer> list = {
      transfer(0, {{1, 0x60000}}, std::vector<uint32_t>{0x50000, 0x50100}, 4),
      transfer(0, {{2, 0x60000}}, 0x58000, 4)};
  auto s = run(list, 3, {0, 1});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->repeat_base[0] == false);
  const auto& switches = s->builder.schedules()[0].base_switches;
  ASSERT_EQ(switches.size(), 1u);
  auto programs = s->builder.finish();
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->rows[0]->outgoing_base_writes.size(), 1u);
  EXPECT_EQ(programs->rows[0]->outgoing_base_writes[0].reg, 15);
  // A fixed source alone needs no switch.
  auto fixed = run({list[1]}, 3, {0});
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->builder.schedules()[0].base_switches.empty());
}

TEST(MaterializedSchedule, ReceiveWaitsForPendingRead) {
  // Tile 0 sends from 0x50000; a later receive on tile 0 into the same
  // element must wait until that read ends.
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 64),
                                             transfer(2, {{0, 0x50100}}, 0x70000, 4)};
  const Config c(3);
  MaterializedSchedule s = MaterializedSchedule::make(3, list);
  LinkUsers users(3);
  ASSERT_TRUE(s.append(board(), list, c.addresses, c.counts, 0, 0, false, users));
  ASSERT_TRUE(s.append(board(), list, c.addresses, c.counts, 1, 0, false, users));
  const ExchangeActivity read = s.activities[0][0];
  const ExchangeActivity write = s.activities[0][1];
  ASSERT_EQ(read.kind, Kind::Send);
  ASSERT_EQ(write.kind, Kind::Receive);
  EXPECT_GE(write.start, read.horizon);

  // Into another element the receive is not held back.
  std::vector<PendingTransfer> apart = list;
  apart[1].destinations[0].address = 0x58000;
  MaterializedSchedule free = MaterializedSchedule::make(3, apart);
  LinkUsers free_users(3);
  ASSERT_TRUE(free.append(board(), apart, c.addresses, c.counts, 0, 0, false, free_users));
  ASSERT_TRUE(free.append(board(), apart, c.addresses, c.counts, 1, 0, false, free_users));
  EXPECT_LT(free.activities[0][1].start, read.horizon);
}

TEST(MaterializedSchedule, PointToPointNeedsTheSoleReceiveAddress) {
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 100)};
  const SchedulingProblem p = SchedulingProblem::make(list, 2);
  const std::vector<size_t> order = {0};
  // Tiles 0 and 1: the mux time is -28, so a point-to-point send starts at
  // 140 and a single-receiver multicast at 28.
  const std::vector<uint64_t> counts = {0, 1};
  auto p2p = materialize_schedule_order(board(), p, std::vector<uint32_t>{0, 0x60000}, counts, order, false);
  auto mc = materialize_schedule_order(board(), p, std::vector<uint32_t>{0, 0x60004}, counts, order, false);
  ASSERT_TRUE(p2p && mc);
  EXPECT_EQ(p2p->activities[0][0].start, 140u);
  EXPECT_EQ(mc->activities[0][0].start, 28u);
  const std::vector<uint64_t> twice = {0, 2};
  auto counted = materialize_schedule_order(board(), p, std::vector<uint32_t>{0, 0x60000}, twice, order, false);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->activities[0][0].start, 28u);
}

TEST(MaterializedSchedule, WaitedForNamesTheBoundingLink) {
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 100),
                                             transfer(2, {{1, 0x60400}}, 0x50000, 100),
                                             transfer(0, {{3, 0x60000}}, 0x50400, 10)};
  const Config c(4);
  MaterializedSchedule s = MaterializedSchedule::make(4, list);
  LinkUsers users(4);
  ASSERT_TRUE(s.append(board(), list, c.addresses, c.counts, 0, 0, false, users));
  EXPECT_EQ(s.timings[0]->waited_for, std::nullopt);
  // Tile 1's incoming link, last used by transfer 0, is free last.
  ASSERT_TRUE(s.append(board(), list, c.addresses, c.counts, 1, 0, false, users));
  EXPECT_EQ(s.timings[1]->waited_for, 0u);
  // A ready cycle after every link: the source's last send.
  ASSERT_TRUE(s.append(board(), list, c.addresses, c.counts, 2, 100000, false, users));
  EXPECT_EQ(s.timings[2]->waited_for, 0u);
  EXPECT_GE(s.activities[0].back().start, 100000u);
  EXPECT_EQ(users[1].last_receive, 1u);
  EXPECT_EQ(users[0].last_send, 2u);
  // The end is the latest of the send end and every payload end.
  EXPECT_EQ(s.timings[0]->end, s.activities[1][0].end);
}

TEST(MaterializedSchedule, FinishHorizonSortsStably) {
  MaterializedSchedule s = MaterializedSchedule::make(1, {});
  auto at = [](uint32_t transfer, uint32_t start) {
    ExchangeActivity a;
    a.transfer = transfer;
    a.start = start;
    return a;
  };
  s.activities[0] = {at(0, 30), at(1, 10), at(2, 30), at(3, 10)};
  s.finish_horizon();
  std::vector<uint32_t> order;
  for (const ExchangeActivity& a : s.activities[0]) order.push_back(a.transfer);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(s.horizon, 0u);
}

TEST(MaterializedSchedule, IntoPhase) {
  const std::vector<PendingTransfer> list = {transfer(0, {{2, 0x60000}}, 0x50000, 10)};
  auto s = run(list, 3, {0});
  ASSERT_TRUE(s);
  const uint32_t horizon = s->horizon;
  EXPECT_GT(horizon, 0u);
  MaterializedSchedule wrong = *s;
  wrong.horizon = horizon + 1;
  EXPECT_EQ(error_of(std::move(wrong).into_phase(low_phase(3), {0, 0, 0})),
            fmt::format("exchange-schedule invariant failed: phase 3 row horizon {} differs from scheduled horizon {}",
                        horizon, horizon + 1));
  auto phase = std::move(*s).into_phase(low_phase(3), {0, 0, 0});
  ASSERT_TRUE(phase) << phase.error().message();
  EXPECT_EQ(phase->active, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(phase->rows[1], vyr_codegen::exchange::program::row::EncodedRow::inactive());
  EXPECT_EQ(phase->horizon, horizon);
  EXPECT_EQ(phase->tile_horizons[1], 0u);
  EXPECT_EQ(std::max(phase->tile_horizons[0], phase->tile_horizons[2]), horizon);
  EXPECT_EQ(phase->activities[0].size(), 1u);
  EXPECT_EQ(phase->activities[2].size(), 1u);
  EXPECT_EQ(phase->rows[0].send_addresses.at(0).transfer, 0u);
}

// Placing an order only until its horizon reaches a bound gives what the
// whole placement gives below the bound and nothing from the bound on, on
// random phases (broadcasts, paired sends, reads that later transfers
// overwrite, loopbacks that fail) in random dependency orders, with bounds
// on each side of the whole placement's horizon.
TEST(MaterializedSchedule, PlacingBelowABoundMatchesTheWholePlacement) {
  std::mt19937 rng(20261214);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  size_t stopped = 0;
  size_t kept = 0;
  size_t failed = 0;
  for (int round = 0; round < 150; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(4 + pick(5));
    std::vector<PendingTransfer> list;
    for (uint32_t t = 0, n = 1 + pick(14); t < n; ++t) {
      const uint16_t source = static_cast<uint16_t>(pick(tiles));
      std::vector<TransferDestination> destinations;
      std::vector<uint16_t> receivers;
      for (uint32_t k = 0, m = 1 + pick(3); k < m; ++k) {
        const uint16_t tile = static_cast<uint16_t>(pick(tiles));
        if (std::find(receivers.begin(), receivers.end(), tile) != receivers.end()) continue;
        receivers.push_back(tile);
        destinations.push_back({tile, 0x60000 + 0x4000 * pick(3)});
      }
      list.push_back(transfer(source, destinations, 0x60000 + 0x4000 * pick(3), 2 * (1 + pick(40))));
      if (pick(6) == 0) list.back() = paired(2 * (1 + pick(20)));
    }
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    const Config c(tiles);
    // A random order that places every transfer after its predecessors.
    std::vector<size_t> order;
    std::vector<size_t> waiting(list.size());
    std::vector<size_t> ready;
    for (size_t t = 0; t < list.size(); ++t) {
      waiting[t] = p.predecessors[t].size();
      if (waiting[t] == 0) ready.push_back(t);
    }
    while (!ready.empty()) {
      const size_t k = pick(static_cast<uint32_t>(ready.size()));
      const size_t t = ready[k];
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(k));
      order.push_back(t);
      for (size_t u : p.successors[t]) {
        if (--waiting[u] == 0) ready.push_back(u);
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto whole = materialize_schedule_order(board(), p, c.addresses, c.counts, order, false);
    if (!whole) {
      // Without a reachable bound the same failure comes back.
      const auto below = materialize_order_below(board(), p, c.addresses, c.counts, order, false, UINT32_MAX);
      EXPECT_EQ(error_of(below), whole.error().message());
      ++failed;
      continue;
    }
    const uint32_t h = whole->horizon;
    for (const uint32_t bound : {0u, h / 2, h - 1, h, h + 1, UINT32_MAX}) {
      SCOPED_TRACE(::testing::Message() << "horizon " << h << " bound " << bound);
      auto below = materialize_order_below(board(), p, c.addresses, c.counts, order, false, bound);
      ASSERT_TRUE(below) << below.error().message();
      if (h >= bound) {
        EXPECT_FALSE(*below);
        ++stopped;
        continue;
      }
      ASSERT_TRUE(*below);
      const MaterializedSchedule& s = **below;
      EXPECT_EQ(s.horizon, h);
      EXPECT_EQ(s.order, whole->order);
      EXPECT_EQ(s.timings, whole->timings);
      EXPECT_EQ(s.link_free, whole->link_free);
      EXPECT_TRUE(s.activities == whole->activities);
      ++kept;
    }
  }
  // The random phases reach every outcome.
  EXPECT_GT(stopped, 100u);
  EXPECT_GT(kept, 100u);
  EXPECT_GT(failed, 3u);
}

using Attempt = std::optional<LoweringResult<MaterializedSchedule>>;

// A schedule told apart by its horizon, which grows with `words`.
Attempt schedule_of(uint32_t words) { return run({transfer(0, {{1, 0x60000}}, 0x50000, words)}, 2, {0}); }

uint32_t horizon_of(const SettledBuild& settled) { return settled.result ? settled.result->horizon : 0; }

// Waits until `flag` is set or `most` has passed; whether it was set.
bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!flag.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag.load();
}

// `run` on the pool with `threads` threads, a worker among them even on one
// core.
template <class F>
void on_threads(int threads, F&& run) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
  tbb::task_arena arena(threads);
  arena.execute(run);
}

// The first build decides unless it gives nothing; then the rebuild does.
// The outcome and which build gave it are the same on one thread and two.
TEST(FirstOrRebuilt, TheFirstBuildDecidesUnlessItGivesNothing) {
  const uint32_t first = (*schedule_of(4))->horizon;
  const uint32_t rebuilt = (*schedule_of(16))->horizon;
  ASSERT_NE(first, rebuilt);
  for (const bool first_settles : {true, false}) {
    SCOPED_TRACE(first_settles ? "the first build settles" : "the rebuild decides");
    std::vector<std::pair<uint32_t, bool>> seen;
    for (const int threads : {1, 2}) {
      on_threads(threads, [&] {
        const SettledBuild settled = first_or_rebuilt(
            [&](const std::atomic<bool>&) { return first_settles ? schedule_of(4) : std::nullopt; },
            [&](const std::atomic<bool>&) { return schedule_of(16); });
        seen.emplace_back(horizon_of(settled), settled.rebuilt);
      });
    }
    EXPECT_EQ(seen[0], std::make_pair(first_settles ? first : rebuilt, !first_settles));
    EXPECT_EQ(seen[1], seen[0]);
  }
}

// A first build that fails (memory ran out) ends the call with its failure
// and gives up the rebuild running beside it at once, rather than letting it
// run to its end.
TEST(FirstOrRebuilt, AFailingFirstBuildStopsTheRebuild) {
  on_threads(2, [] {
    std::atomic<bool> rebuild_started{false};
    std::atomic<bool> given_up{false};
    const auto first = [&](const std::atomic<bool>&) -> Attempt {
      // Fails once the rebuild runs beside it, or alone if no thread takes
      // the rebuild up.
      wait_for(rebuild_started, std::chrono::seconds(5));
      throw std::bad_alloc();
    };
    const auto rebuild = [&](const std::atomic<bool>& settled) -> Attempt {
      rebuild_started = true;
      given_up = wait_for(settled, std::chrono::seconds(30));
      return schedule_of(16);
    };
    EXPECT_THROW((void)first_or_rebuilt(first, rebuild), std::bad_alloc);
    if (rebuild_started) {
      EXPECT_TRUE(given_up) << "the rebuild ran on after the first build failed";
    }
  });
}

// A rebuild that fails ends the call with its failure and gives up the first
// build running beside it at once.
TEST(FirstOrRebuilt, AFailingRebuildStopsTheFirstBuild) {
  on_threads(2, [] {
    std::atomic<bool> rebuild_started{false};
    std::atomic<bool> first_running{false};
    std::atomic<bool> given_up{false};
    const auto first = [&](const std::atomic<bool>& rebuild_failed) -> Attempt {
      first_running = true;
      // Waits for the failure only while the rebuild runs beside it.
      if (wait_for(rebuild_started, std::chrono::seconds(5))) {
        given_up = wait_for(rebuild_failed, std::chrono::seconds(30));
      }
      first_running = false;
      return schedule_of(4);
    };
    bool failed_beside_the_first = false;
    const auto rebuild = [&](const std::atomic<bool>&) -> Attempt {
      rebuild_started = true;
      failed_beside_the_first = first_running;
      throw std::bad_alloc();
    };
    EXPECT_THROW((void)first_or_rebuilt(first, rebuild), std::bad_alloc);
    if (failed_beside_the_first) {
      EXPECT_TRUE(given_up) << "the first build ran on after the rebuild failed";
    }
  });
}

TEST(EndpointWorkLowerBound, LargestSideOfAnyTile) {
  PendingTransfer pair = transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 10);
  pair.width = ExchangeItemWidth::Paired;
  pair.partner = 1;
  // Tile 3 receives 5 (paired) + 7 (ordinary) = 12; tile 1 sends 5 as the partner plus 6.
  const std::vector<PendingTransfer> list = {pair, transfer(4, {{3, 0x60100}}, 0x50000, 7),
                                             transfer(1, {{4, 0x60000}}, 0x50000, 6)};
  EXPECT_EQ(endpoint_work_lower_bound(list, 5), 12u);
  const std::vector<PendingTransfer> sends = {pair, transfer(1, {{4, 0x60000}}, 0x50000, 9)};
  EXPECT_EQ(endpoint_work_lower_bound(sends, 5), 14u);
}

}  // namespace
