/*
 * Tests diagnose_exchange_tile on small two-tile phases. It covers overlap by memory element, a
 * row spanning two elements, missing tiles, and decoding both a materialized schedule and a
 * hand-written row at their row address.
 */
#include "vyr_codegen/exchange/diagnostic.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::program::row::EncodedRow;
using vyr_codegen::exchange::testing::error_of;
using Kind = ExchangeActivityKind;

// Only address and word count vary; every other field is fixed, so two calls with equal arguments
// compare equal, as the first test checks.
ExchangeActivity activity(uint32_t address, uint32_t words) {
  return ExchangeActivity{3, 10, 20, 25, address, words, 1, Kind::Receive, 0};
}

// Two tiles: tile 0 with a row of `words` return words and the activities given, tile 1 idle.
PhysicalExchangePhase phase(size_t words, std::vector<ExchangeActivity> activities) {
  PhysicalExchangePhase p;
  EncodedRow row;
  row.words.assign(words, 0x43A00000);
  p.rows = {row, EncodedRow::inactive()};
  p.activities = {std::move(activities), {}};
  p.phase = vyr_codegen::low::graph::ExchangePhaseId(9);
  return p;
}

// With one word at 0x7FFFC, the row lies in element 0x7C000. The first activity at 0x7C100 shares
// that element despite disjoint bytes, the second lies in 0x80000, and the zero-word fourth maps
// to no element.
TEST(DiagnoseExchangeTile, OverlapIsByMemoryElement) {
  const auto d = diagnose_exchange_tile(
      phase(1, {activity(0x7C100, 4), activity(0x80000, 4), activity(0x7BFF0, 4), activity(0x7C000, 0)}), 0,
      0x7FFFC);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->row_memory_elements, (std::vector<uint32_t>{0x7C000}));
  ASSERT_EQ(d->activities.size(), 4u);
  // Same element, disjoint bytes: flagged.
  EXPECT_EQ(d->activities[0].memory_elements, (std::vector<uint32_t>{0x7C000}));
  EXPECT_TRUE(d->activities[0].overlaps_row);
  EXPECT_EQ(d->activities[1].memory_elements, (std::vector<uint32_t>{0x80000}));
  EXPECT_FALSE(d->activities[1].overlaps_row);
  // A buffer that ends exactly where the row's element starts.
  EXPECT_EQ(d->activities[2].memory_elements, (std::vector<uint32_t>{0x78000}));
  EXPECT_FALSE(d->activities[2].overlaps_row);
  EXPECT_TRUE(d->activities[3].memory_elements.empty());
  EXPECT_FALSE(d->activities[3].overlaps_row);
  EXPECT_EQ(d->activities[0].activity, activity(0x7C100, 4));
  EXPECT_EQ(d->phase, 9u);
  EXPECT_EQ(d->row_address, 0x7FFFCu);
  EXPECT_EQ(d->tile, 0);
}

// Two words from 0x7FFFC end at 0x80004, so the row touches both the element below 0x80000 and the
// one starting there.
TEST(DiagnoseExchangeTile, RowAcrossTheElementSizeChange) {
  const auto d = diagnose_exchange_tile(phase(2, {activity(0x87FF0, 4), activity(0x88000, 4)}), 0, 0x7FFFC);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->row_memory_elements, (std::vector<uint32_t>{0x7C000, 0x80000}));
  EXPECT_TRUE(d->activities[0].overlaps_row);  // 32 KiB element from 0x80000
  // 0x88000 is the first address past the 32 KiB element that starts at 0x80000.
  EXPECT_FALSE(d->activities[1].overlaps_row);
}

TEST(DiagnoseExchangeTile, TileWithoutActivities) {
  // Tile 1 holds the inactive row and an empty activity list; its row still maps to element 0x0.
  const auto d = diagnose_exchange_tile(phase(1, {}), 1, 0x1000);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->activities.empty());
  EXPECT_EQ(d->row_memory_elements, (std::vector<uint32_t>{0x0}));
  EXPECT_EQ(d->tile, 1);
}

TEST(DiagnoseExchangeTile, MissingTile) {
  EXPECT_EQ(error_of(diagnose_exchange_tile(phase(1, {}), 2, 0x1000)), "exchange diagnostic refers to missing tile 2");
  // A row without an activity list.
  PhysicalExchangePhase p = phase(1, {});
  // Leaves two rows but only one activity list, so tile 1 passes the row check and fails the
  // activity check, while tile 0 still succeeds.
  p.activities.pop_back();
  EXPECT_EQ(error_of(diagnose_exchange_tile(p, 1, 0x1000)), "exchange diagnostic refers to missing tile 1");
  EXPECT_TRUE(diagnose_exchange_tile(p, 0, 0x1000));
}

TEST(DiagnoseExchangeTile, DecodesAtTheRowAddress) {
  // A single transfer from tile 0 in a two-tile problem, materialized in the one order given,
  // yields a row that was actually encoded rather than written by hand.
  const std::vector<PendingTransfer> list = {vyr_codegen::exchange::testing::transfer(0, {{1, 0x60000}}, 0x50000, 4)};
  const SchedulingProblem problem = SchedulingProblem::make(list, 2);
  const vyr_codegen::exchange::testing::ReceiveConfig config(2);
  auto schedule =
      materialize_schedule_order(Topology::k537(), problem, config.addresses, config.counts, {{0}}, false);
  ASSERT_TRUE(schedule);
  auto p = std::move(*schedule).into_phase(vyr_codegen::low::graph::ExchangePhaseId(0), {0, 0});
  ASSERT_TRUE(p);
  const auto d = diagnose_exchange_tile(*p, 0, 0x2000);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_FALSE(d->program.instructions.empty());
  uint32_t next = 0x2000;
  // Instructions follow one another with no gap from the row address, and together they cover 4
  // bytes per row word.
  for (const auto& instruction : d->program.instructions) {
    EXPECT_EQ(instruction.address, next);
    next += instruction.size();
  }
  EXPECT_EQ(next, 0x2000 + 4 * static_cast<uint32_t>(p->rows[0].words.size()));
  EXPECT_EQ(d->activities.size(), 1u);
  // Tile 0 is the transfer's source, so its only activity is a send.
  EXPECT_EQ(d->activities[0].activity.kind, Kind::Send);
}

TEST(DiagnoseExchangeTile, TwoWordSendTakesEightBytes) {
  // Delay, SENDPICP (two words), Return.
  PhysicalExchangePhase p = phase(0, {});
  p.rows[0].words = {0x40A00000, 0xF0000000, 0x00000000, 0x43A00000};
  const auto d = diagnose_exchange_tile(p, 0, 0x2000);
  ASSERT_TRUE(d) << d.error().message();
  std::vector<std::optional<uint32_t>> addresses;
  for (const auto& instruction : d->program.instructions) addresses.push_back(instruction.address);
  // The two-word instruction at 0x2004 takes eight bytes, so the final instruction starts at
  // 0x200C.
  EXPECT_EQ(addresses, (std::vector<std::optional<uint32_t>>{0x2000, 0x2004, 0x200C}));
  EXPECT_EQ(d->row_memory_elements, (std::vector<uint32_t>{0x0}));
}

}  // namespace
