/*
 * Exercises the exchange table layout: cursor alignment and 32-bit overflow, the idle row of
 * unscheduled tiles, sharing of rows that differ only in address fields, patch encoding, the order
 * of placement, repeated phase ids, and the largest table over several tiles. It also covers the
 * optional check of active rows against the SRAM elements their phase's transfers touch.
 */
#include "vyr_codegen/tile/layout.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/tile/testing.hpp"

namespace vyr_codegen::tile {
namespace {

using namespace testing;  // NOLINT
using low::graph::ExchangePhaseId;
using supervisor::ExchangePatch;
using supervisor::PlacedExchangeRow;

// This equals TileLoweringError's Overflow message.
constexpr const char* overflow_message = "tile-program address arithmetic overflowed";

TEST(LayoutExchangeRows, WithoutPhasesTheTableIsEmptyAtTheAlignedBase) {
  struct Case {
    uint32_t base;
    uint32_t end;
  };
  // With no phases, end is the base rounded up to 8: 0x1001 becomes 0x1008, and 0xFFFFFFF8 is the
  // highest base that still aligns.
  for (const Case c : {Case{0, 0}, Case{0x1001, 0x1008}, Case{0x1008, 0x1008}, Case{0xFFFFFFF8, 0xFFFFFFF8}}) {
    auto layout = layout_exchange_rows({}, 0, 1, c.base, false);
    ASSERT_TRUE(layout) << c.base;
    EXPECT_TRUE(layout->exchanges.empty());
    EXPECT_EQ(layout->end, c.end) << c.base;
  }
  // Both bases lie above 0xFFFFFFF8, where rounding up would pass 32 bits.
  for (const uint32_t base : {0xFFFFFFF9u, 0xFFFFFFFFu}) {
    auto layout = layout_exchange_rows({}, 0, 1, base, false);
    ASSERT_FALSE(layout) << base;
    EXPECT_EQ(layout.error().message(), overflow_message);
  }
}

TEST(LayoutExchangeRows, UnscheduledTileSharesOneIdleRowInEveryPhase) {
  // The phases have rows for tile 2 too; an unscheduled tile ignores them.
  std::vector<PhysicalExchangePhase> phases;
  for (uint32_t id = 0; id < 3; ++id) {
    phases.push_back(phase(id, {send_row(0x40), send_row(0x80), send_row(0xC0 + id)}));
  }
  // With scheduled = 2, tile 2 is unscheduled. The base 0x104 aligns to 0x108, the one-word idle
  // row fills 0x108..0x10C, and all three phases point at that one copy.
  auto layout = layout_exchange_rows(phases, 2, 2, 0x104, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->end, 0x10Cu);
  ASSERT_EQ(layout->exchanges.size(), 3u);
  for (const auto& [id, placed] : layout->exchanges) {
    EXPECT_EQ(placed.row, (PlacedExchangeRow{{ret}, 0x108})) << id.value;
    EXPECT_FALSE(placed.active);
    EXPECT_EQ(placed.incoming_base, 0u);
    EXPECT_TRUE(placed.patches.empty());
    EXPECT_FALSE(placed.setup);
  }
}

TEST(LayoutExchangeRows, UnscheduledTileNeedsNoRowOfItsOwn) {
  const std::vector<PhysicalExchangePhase> phases{phase(0, {send_row(0x40)})};
  // With scheduled = 1, tile 1 gets only the 4-byte idle row. With scheduled = 2 it needs row 1 of
  // the phase, which is absent.
  auto layout = layout_exchange_rows(phases, 1, 1, 0, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->end, 4u);
  auto scheduled = layout_exchange_rows(phases, 1, 2, 0, false);
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error().message(), "exchange phase has no row for tile 1");
  EXPECT_EQ(scheduled.error().tile(), 1u);
}

TEST(LayoutExchangeRows, RowsDifferingInOneSendAddressAreStoredOnce) {
  const std::vector<PhysicalExchangePhase> phases{phase(0, {send_row(0x100)}), phase(1, {send_row(0x200)})};
  // Both rows normalize to the same words and have one nonzero address field at word 1. The stored
  // row takes 0x20..0x2C and the offset table {4} takes 0x2C..0x30. Each phase then gets one value
  // word, at 0x30 and 0x34.
  auto layout = layout_exchange_rows(phases, 0, 1, 0x20, false);
  ASSERT_TRUE(layout);
  const PlacedExchangeRow stored{{boundary_sync, send(0), ret}, 0x20};
  const PlacedExchangeRow offsets{{4}, 0x2C};
  const auto& first = layout->exchanges.at(ExchangePhaseId(0));
  const auto& second = layout->exchanges.at(ExchangePhaseId(1));
  EXPECT_EQ(first.row, stored);
  EXPECT_EQ(second.row, stored);
  ASSERT_TRUE(first.setup && second.setup);
  EXPECT_EQ(first.setup->offsets, offsets);
  EXPECT_EQ(first.setup->values, (PlacedExchangeRow{{send(0x100)}, 0x30}));
  EXPECT_EQ(second.setup->offsets, offsets);
  EXPECT_EQ(second.setup->values, (PlacedExchangeRow{{send(0x200)}, 0x34}));
  EXPECT_EQ(layout->end, 0x38u);
  EXPECT_TRUE(first.active);
  EXPECT_EQ(first.incoming_base, 0x100u);
}

TEST(LayoutExchangeRows, ARowUsedOnceKeepsItsOwnWords) {
  const std::vector<PhysicalExchangePhase> phases{phase(0, {send_row(0x100)}),
                                                  phase(1, {plain_row({boundary_sync, ret})})};
  // Each row is used by only one phase, so each keeps its own words; the first is placed at 0 and
  // takes 12 bytes.
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId(0)).row, (PlacedExchangeRow{{boundary_sync, send(0x100), ret}, 0}));
  EXPECT_FALSE(layout->exchanges.at(ExchangePhaseId(0)).setup);
  // The next row starts at the next multiple of 8 after the first's 12 bytes.
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId(1)).row, (PlacedExchangeRow{{boundary_sync, ret}, 16}));
  EXPECT_EQ(layout->end, 24u);
}

TEST(LayoutExchangeRows, SharedRowWithoutNonzeroAddressesHasNoSetup) {
  // Both phases send from address 0: one stored row, nothing to write into it.
  const std::vector<PhysicalExchangePhase> phases{phase(0, {send_row(0)}), phase(1, {send_row(0)})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout);
  for (const auto& [id, placed] : layout->exchanges) {
    EXPECT_EQ(placed.row.address, 0u);
    EXPECT_FALSE(placed.setup);
  }
  // One 12-byte row sits at 0, with no offset or value tables.
  EXPECT_EQ(layout->end, 12u);
}

TEST(LayoutExchangeRows, RowWithPatchesIsNeverShared) {
  const EncodedRow row = plain_row({boundary_sync, ret});
  const std::vector<PhysicalExchangePhase> phases{
      phase(5, {row}, {{ExchangeRowPatch{{10, 20, 30}, 0}}}), phase(6, {row}), phase(7, {row})};
  // Phase 5's patch puts its phase into the key, so its row is stored alone at 0, and the
  // progression {10, 20, 30} needs no table. Phases 6 and 7 share one copy at 8, so the table ends
  // at 16.
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout);
  const auto& patched = layout->exchanges.at(ExchangePhaseId(5));
  EXPECT_EQ(patched.row.address, 0u);
  EXPECT_EQ(patched.patches, (std::vector{ExchangePatch::arithmetic(10, 10, 0)}));
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId(6)).row.address, 8u);
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId(7)).row.address, 8u);
  EXPECT_EQ(layout->end, 16u);
}

TEST(LayoutExchangeRows, PatchValuesBecomeProgressionsOrTables) {
  struct Case {
    std::vector<uint32_t> values;
    bool arithmetic;
    uint32_t base_or_address;
    uint32_t stride;
  };
  // The row takes bytes 0..8; tables follow at 8.
  const std::vector<Case> cases{
      {{10, 20, 30}, true, 10, 10},
      {{0xFFFFFFFF, 0, 1}, true, 0xFFFFFFFF, 1},
      {{30, 20, 10}, true, 30, 0xFFFFFFF6},
      {{10, 20, 31}, false, 8, 0},
      {{10, 21, 31}, false, 8, 0},
      {{7, 7}, false, 8, 0},
      {{7}, false, 8, 0},
      {{}, false, 8, 0},
  };
  // The patch is at word 1 of an 8-byte row placed at 0. A progression leaves end at 8. A table
  // starts at 8 and takes 4 bytes per value, so {10, 20, 31} ends at 20 and {} at 8.
  for (const Case& c : cases) {
    const std::vector<PhysicalExchangePhase> phases{
        phase(0, {plain_row({boundary_sync, ret})}, {{ExchangeRowPatch{c.values, 1}}})};
    auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
    ASSERT_TRUE(layout);
    const auto& patches = layout->exchanges.at(ExchangePhaseId(0)).patches;
    ASSERT_EQ(patches.size(), 1u);
    if (c.arithmetic) {
      // The trace prints values[2], which exists in every arithmetic case, since each has three
      // values.
      EXPECT_EQ(patches[0], ExchangePatch::arithmetic(c.base_or_address, c.stride, 1)) << c.values[2];
      EXPECT_EQ(layout->end, 8u);
    } else {
      EXPECT_EQ(patches[0], ExchangePatch::table({c.values, c.base_or_address}, 1)) << c.values.size();
      EXPECT_EQ(layout->end, 8u + 4 * c.values.size());
    }
  }
}

TEST(LayoutExchangeRows, TablesFollowInPhaseOrderWithoutGaps) {
  // Phase 0: shared row + offsets, its values, then its two patch tables.
  const std::vector<PhysicalExchangePhase> phases{
      phase(0, {send_row(0x100)}, {{ExchangeRowPatch{{1}, 0}, ExchangeRowPatch{{2, 3}, 2}}}),
      phase(1, {send_row(0x100)}, {{ExchangeRowPatch{{4}, 0}}})};
  // In phase 0 the row takes 0..12 and the tables {1} and {2, 3} take 12 and 16..24. Phase 1's row
  // starts at 24 and ends at 36, and its table {4} takes 36..40.
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout);
  // Rows with patches carry their phase in the key: two rows, no sharing.
  const auto& first = layout->exchanges.at(ExchangePhaseId(0));
  const auto& second = layout->exchanges.at(ExchangePhaseId(1));
  EXPECT_EQ(first.row.address, 0u);
  EXPECT_EQ(first.patches, (std::vector{ExchangePatch::table({{1}, 12}, 0), ExchangePatch::table({{2, 3}, 16}, 2)}));
  EXPECT_EQ(second.row.address, 24u);
  EXPECT_EQ(second.patches, (std::vector{ExchangePatch::table({{4}, 36}, 0)}));
  EXPECT_EQ(layout->end, 40u);
}

TEST(LayoutExchangeRows, AddressesPastThirtyTwoBitsOverflow) {
  const std::vector<PhysicalExchangePhase> three_words{phase(0, {plain_row({1, 2, ret})})};
  // 0xFFFFFFF0 is already aligned, and three words end at 0xFFFFFFFC. A fourth word would reach
  // 2^32.
  auto fits = layout_exchange_rows(three_words, 0, 1, 0xFFFFFFF0, false);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->end, 0xFFFFFFFCu);
  const std::vector<PhysicalExchangePhase> four_words{phase(0, {plain_row({1, 2, 3, ret})})};
  auto wraps = layout_exchange_rows(four_words, 0, 1, 0xFFFFFFF0, false);
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error().message(), overflow_message);
  // After a first row ending at 0xFFFFFFFC the second row's 8-aligned start
  // lies past the end of the address space; the same row again is reused.
  const std::vector<PhysicalExchangePhase> again{phase(0, {plain_row({1, 2, ret})}), phase(1, {plain_row({1, 2, ret})})};
  // The repeated row has the same key, so no second placement, and no alignment past 0xFFFFFFFC,
  // is attempted.
  EXPECT_TRUE(layout_exchange_rows(again, 0, 1, 0xFFFFFFF0, false));
  const std::vector<PhysicalExchangePhase> second{phase(0, {plain_row({1, 2, ret})}), phase(1, {plain_row({ret})})};
  // A different row has to align 0xFFFFFFFC up to 8, which align8 refuses.
  auto unaligned = layout_exchange_rows(second, 0, 1, 0xFFFFFFF0, false);
  ASSERT_FALSE(unaligned);
  EXPECT_EQ(unaligned.error().message(), overflow_message);
}

TEST(LayoutExchangeRows, MissingRowOrFlagForAScheduledTile) {
  PhysicalExchangePhase no_flag = phase(0, {send_row(0), send_row(0)});
  no_flag.active.resize(1);
  PhysicalExchangePhase no_row = phase(0, {send_row(0), send_row(0)});
  no_row.rows.resize(1);
  for (const auto& p : {no_flag, no_row}) {
    const std::vector<PhysicalExchangePhase> phases{p};
    // Tile 0 still has both its row and its flag, so only tile 1 fails.
    EXPECT_TRUE(layout_exchange_rows(phases, 0, 2, 0, false));
    auto missing = layout_exchange_rows(phases, 1, 2, 0, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exchange phase has no row for tile 1");
  }
}

TEST(LayoutExchangeRows, APhaseIdMetTwiceKeepsTheLaterEntry) {
  // Both rows are placed, at 0 and at 8, but the map keeps only the later entry for phase 3.
  const std::vector<PhysicalExchangePhase> phases{phase(3, {plain_row({1, ret})}), phase(3, {plain_row({2, ret})})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->exchanges.size(), 1u);
  EXPECT_EQ(layout->exchanges.at(ExchangePhaseId(3)).row, (PlacedExchangeRow{{2, ret}, 8}));
}

TEST(CompactExchangeTableBytes, LargestTableOverTheTiles) {
  // Tile 0: 3-word row (12 bytes); tile 1: 2-word row (8 bytes); tile 2 is
  // unscheduled (one idle word).
  const std::vector<PhysicalExchangePhase> phases{phase(0, {plain_row({1, 2, ret}), plain_row({1, ret})})};
  // With no tiles the result is 0. The idle tile 2 takes 4 bytes, which never exceeds tile 0's 12.
  EXPECT_EQ(compact_exchange_table_bytes(phases, 0, 2), 0u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, 1, 2), 12u);
  EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 2), 12u);
  const std::vector<PhysicalExchangePhase> growing{phase(0, {plain_row({1, ret}), plain_row({1, 2, 3, 4, ret})})};
  EXPECT_EQ(compact_exchange_table_bytes(growing, 1, 2), 8u);
  // Tile 1's five words, 20 bytes, become the largest once two tiles are counted.
  EXPECT_EQ(compact_exchange_table_bytes(growing, 2, 2), 20u);
  // With scheduled = 3, tile 2 needs a row the phase lacks, and that tile's error is returned as
  // the result.
  auto missing = compact_exchange_table_bytes(growing, 3, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange phase has no row for tile 2");
}

exchange::ExchangeActivity transfer(uint32_t index, exchange::ExchangeActivityKind kind, uint32_t address) {
  // A conflict report reads only the index, kind and address; the remaining fields are the same
  // for every transfer.
  return exchange::ExchangeActivity{index, 10, 20, 25, address, 1, 1, kind, 0};
}

// Phase `id` in which tile 0 sends from 0x40 with the given activities; its
// row lies at 0x60000, inside the 16 KiB element [0x60000, 0x64000).
PhysicalExchangePhase busy_phase(uint32_t id, std::vector<exchange::ExchangeActivity> activities) {
  PhysicalExchangePhase p = phase(id, {send_row(0x40)});
  p.activities = {std::move(activities)};
  return p;
}

TEST(LayoutExchangeRows, RowSharingAnElementWithTransferDataIsRefusedWhenDiagnosing) {
  using enum exchange::ExchangeActivityKind;
  // The element after the row's, the row's own element (last word), then the row itself.
  const std::vector<PhysicalExchangePhase> phases{
      busy_phase(0, {transfer(4, Send, 0x64000), transfer(7, Receive, 0x63FFC), transfer(9, Send, 0x60000)})};
  // Transfers are checked in order. 0x64000 lies in the next element. 0x63FFC is the last word of
  // the row's own element, so it is reported, and transfer 9 is never reached.
  auto diagnosed = layout_exchange_rows(phases, 0, 1, 0x60000, true);
  ASSERT_FALSE(diagnosed);
  EXPECT_EQ(diagnosed.error().message(),
            "tile 0 phase ExchangePhaseId(0) exchange row at 0x60000 shares an SRAM element with transfer 7 Receive "
            "data at 0x63ffc");
  // The debug form prints addresses as decimal: 0x60000 is 393216 and 0x63FFC is 409596.
  EXPECT_EQ(vyr_support::debug(diagnosed.error()),
            "ExchangeRowDataConflict { tile: 0, phase: ExchangePhaseId(0), row_address: 393216, transfer: 7, kind: "
            "Receive, data_address: 409596 }");
  // Without diagnosis the same row is accepted.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x60000, false));
}

TEST(LayoutExchangeRows, TransferDataInNeighbouringElementsIsNoConflict) {
  using enum exchange::ExchangeActivityKind;
  const std::vector<PhysicalExchangePhase> phases{
      busy_phase(0, {transfer(4, Send, 0x64000), transfer(5, PartnerBusy, 0x5FFFC)})};
  auto layout = layout_exchange_rows(phases, 0, 1, 0x60000, true);
  ASSERT_TRUE(layout) << layout.error().message();
  // 0x64000 and 0x5FFFC lie just past and just before the row's element. Diagnosis can only refuse
  // a layout, so an accepted one equals the layout built without it.
  EXPECT_EQ(layout, layout_exchange_rows(phases, 0, 1, 0x60000, false));
}

TEST(LayoutExchangeRows, OnlyActiveRowsAreDiagnosed) {
  using enum exchange::ExchangeActivityKind;
  std::vector<PhysicalExchangePhase> phases{busy_phase(0, {transfer(2, Receive, 0x60008)})};
  phases[0].active[0] = false;
  // The row is inactive, so its overlap at 0x60008 is not checked.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x60000, true));
  // An unscheduled tile takes part in nothing, whatever the phase holds for it.
  phases[0].active[0] = true;
  // scheduled = 0 makes tile 0 unscheduled, so it takes the inactive idle row.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 0, 0x60000, true));
  // Once the tile is scheduled and active again, the same overlap is refused.
  EXPECT_FALSE(layout_exchange_rows(phases, 0, 1, 0x60000, true));
}

TEST(LayoutExchangeRows, TheConflictNamesItsPhaseAndRowAddress) {
  using enum exchange::ExchangeActivityKind;
  // Phase 0's row fills [0x60000, 0x6000C); phase 3's follows at 0x60010.
  std::vector<PhysicalExchangePhase> phases{busy_phase(0, {transfer(1, Send, 0x68000)}),
                                            busy_phase(3, {transfer(6, Send, 0x60100)})};
  phases[1].rows[0] = plain_row({boundary_sync, 1, ret});
  // Phase 0's transfer at 0x68000 lies outside its row's element and passes. Phase 3's transfer at
  // 0x60100 shares an element with that phase's row at 0x60010.
  auto layout = layout_exchange_rows(phases, 0, 1, 0x60000, true);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message(),
            "tile 0 phase ExchangePhaseId(3) exchange row at 0x60010 shares an SRAM element with transfer 6 Send data "
            "at 0x60100");
}

TEST(LayoutExchangeRows, DiagnosisFailurePassesThrough) {
  std::vector<PhysicalExchangePhase> phases{busy_phase(0, {})};
  // With no activity list for tile 0, the diagnosis itself fails, and its error comes back wrapped
  // as ExchangeDiagnostic.
  phases[0].activities.clear();
  auto layout = layout_exchange_rows(phases, 0, 1, 0x60000, true);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().kind(), TileLoweringError::Kind::ExchangeDiagnostic);
  EXPECT_EQ(layout.error().message(), "exchange diagnostic refers to missing tile 0");
  // Without diagnosis the activities are never read, so the layout succeeds.
  EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x60000, false));
}

}  // namespace
}  // namespace vyr_codegen::tile
