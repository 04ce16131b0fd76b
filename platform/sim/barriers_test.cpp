/*
 * Exercises settle_barrier on tiles built by the fixture. Each added tile runs context 0 with its
 * pc one word past 0x5C000 and waits at the given kind of barrier from the given cycle. It counts
 * one arrival unless it is not waiting. The tests cover release timing, a missing arrival, the
 * host gate, a mixed-kind fault, an empty set, and one arrival that counts for two barriers.
 */
#include "sim/barriers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vyr_sim {
namespace {

struct Barriers : ::testing::Test {
  std::vector<std::unique_ptr<Tile>> tiles;
  std::vector<Tile*> started;

  void add(Wait wait, uint64_t arrival) {
    // Tiles are held through unique_ptr so the pointers kept in started stay valid while the
    // vector grows.
    tiles.push_back(std::make_unique<Tile>(0));
    Tile& t = *tiles.back();
    t.context[0].state = Running;
    t.context[0].pc = 0x5C004;
    t.wait = wait;
    t.arrivals = wait == Wait::None ? 0 : 1;
    t.arrival = arrival;
    t.cycle = arrival;
    started.push_back(&t);
  }
};

TEST_F(Barriers, AnExchangeBarrierReleasesEveryTileEightCyclesAfterTheLastArrival) {
  add(Wait::ExchangeBarrier, 100);
  add(Wait::ExchangeBarrier, 250);
  add(Wait::ExchangeBarrier, 7);
  // The latest arrival is 250, so every tile, in whatever order it was added, is released at 250 +
  // 8 = 258.
  EXPECT_EQ(settle_barrier(started, false), BarrierOutcome::Released);
  for (Tile* t : started) {
    EXPECT_EQ(t->cycle, 258u);
    EXPECT_EQ(t->wait, Wait::None);
    EXPECT_EQ(t->barriers, 1u);
  }
}

TEST_F(Barriers, OneTileNotThereKeepsEveryoneWaiting) {
  add(Wait::ExchangeBarrier, 100);
  add(Wait::None, 0);
  EXPECT_EQ(settle_barrier(started, true), BarrierOutcome::NotFull);
  EXPECT_EQ(started[0]->wait, Wait::ExchangeBarrier);
  EXPECT_EQ(started[0]->cycle, 100u);
}

TEST_F(Barriers, AHostBarrierNeedsTheHostToo) {
  add(Wait::HostBarrier, 10);
  add(Wait::HostBarrier, 20);
  EXPECT_EQ(settle_barrier(started, false), BarrierOutcome::AwaitingHost);
  EXPECT_EQ(started[0]->wait, Wait::HostBarrier);
  EXPECT_EQ(settle_barrier(started, true), BarrierOutcome::Released);
  // Release is the later arrival 20 plus 8.
  EXPECT_EQ(started[0]->cycle, 28u);
}

TEST_F(Barriers, MixedBarrierKindsFaultTheLatestArrival) {
  add(Wait::HostBarrier, 10);
  add(Wait::ExchangeBarrier, 30);
  add(Wait::HostBarrier, 20);
  EXPECT_EQ(settle_barrier(started, true), BarrierOutcome::Mixed);
  EXPECT_EQ(started[1]->context[0].state, Halted);
  EXPECT_EQ(started[1]->context[0].exception(), static_cast<uint32_t>(SyncMismatch));
  // settle_barrier steps the faulted tile back one word, from 0x5C004 to 0x5C000.
  EXPECT_EQ(started[1]->context[0].pc, 0x5C000u);  // on its sync word
  EXPECT_EQ(started[0]->wait, Wait::HostBarrier);
  EXPECT_EQ(started[0]->context[0].state, Running);
}

TEST_F(Barriers, NoStartedTileIsNoBarrier) { EXPECT_EQ(settle_barrier(started, true), BarrierOutcome::NotFull); }

}  // namespace
}  // namespace vyr_sim

namespace vyr_sim {
namespace {

TEST_F(Barriers, AnIdleHostArrivalCountsForTheEntryAndTheExitOfItsPhase) {
  add(Wait::HostBarrier, 10);
  add(Wait::HostBarrier, 5);
  started[1]->arrivals = 2;  // idle: one sync for both barriers
  started[0]->arrivals = 1;
  ASSERT_EQ(settle_barrier(started, true), BarrierOutcome::Released);
  EXPECT_EQ(started[0]->wait, Wait::None);
  EXPECT_EQ(started[1]->wait, Wait::HostBarrier);
  // With one arrival still owed, the idle tile stays waiting, yet its cycle already moves to 10 +
  // 8 = 18.
  EXPECT_EQ(started[1]->cycle, 18u);
  // The active tile's exit arrival fills the exit barrier.
  started[0]->wait = Wait::HostBarrier;
  started[0]->arrivals = 1;
  started[0]->arrival = 40;
  EXPECT_EQ(settle_barrier(started, false), BarrierOutcome::AwaitingHost);
  ASSERT_EQ(settle_barrier(started, true), BarrierOutcome::Released);
  EXPECT_EQ(started[1]->wait, Wait::None);
  // The second release is at the new latest arrival, 40 + 8 = 48, and the idle tile has now passed
  // both barriers.
  EXPECT_EQ(started[1]->cycle, 48u);
  EXPECT_EQ(started[1]->barriers, 2u);
}

}  // namespace
}  // namespace vyr_sim
