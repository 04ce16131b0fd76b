/*
 * Builds one tile's exchange table in two passes over the phases. The first pass runs only for
 * scheduled tiles: it groups their rows by key, counting phases and collecting the word offsets of
 * nonzero address fields. The second pass places each distinct row once at an 8-aligned cursor,
 * followed by an offset table if the row is shared, then each phase's address values and patch
 * tables packed behind it. All placement goes through place_words, which advances the one cursor
 * and refuses to pass 32 bits.
 */
#include "vyr_codegen/tile/layout.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vyr_codegen/exchange/diagnostic.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::tile {

using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using low::graph::ExchangePhaseId;
using supervisor::ExchangePatch;
using supervisor::ExchangeSetupPatch;
using supervisor::PlacedExchangeRow;

void PlacedExchange::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PlacedExchange")
      .field("row", row)
      .field("patches", patches)
      .field("setup", setup)
      .field("incoming_base", incoming_base)
      .field("active", active)
      .finish();
}

namespace {

// Rows with repeat patches carry their phase in the key, so they are never
// shared with another phase's row.
using RowKey = std::pair<std::vector<uint32_t>, std::optional<ExchangePhaseId>>;

struct RowUse {
  // This counts the phases whose row has this key; two or more make the row shared.
  uint32_t phases = 0;
  // This is the union over those phases, so every sharing phase writes the same set of fields.
  std::set<uint32_t> address_words;
};

struct SharedRow {
  PlacedExchangeRow row;
  std::optional<PlacedExchangeRow> offsets;
};

TileResult<uint32_t> align8(uint32_t cursor) {
  // Rounding up anything above 0xFFFFFFF8 would pass 32 bits. For example, 0x1001 becomes 0x1008
  // and 0xFFFFFFF8 stays as it is, while 0xFFFFFFF9 fails.
  if (cursor > 0xFFFFFFF8u) return std::unexpected(TileLoweringError::overflow());
  return (cursor + 7u) & ~7u;
}

// Places `words` at the cursor and moves the cursor past them.
TileResult<PlacedExchangeRow> place_words(uint32_t& cursor, std::vector<uint32_t> words) {
  if (words.size() >= (size_t{1} << 30)) return std::unexpected(TileLoweringError::overflow());
  const uint64_t end = uint64_t{cursor} + 4 * uint64_t{words.size()};
  // The end may be at most 0xFFFFFFFF. Three words at 0xFFFFFFF0 end at 0xFFFFFFFC, while four
  // would reach 2^32 and fail.
  if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::overflow());
  PlacedExchangeRow placed{std::move(words), cursor};
  cursor = static_cast<uint32_t>(end);
  return placed;
}

bool is_arithmetic(const std::vector<uint32_t>& values) {
  if (values.size() <= 2) return false;
  // Differences wrap modulo 2^32, so {30, 20, 10} has stride 0xFFFFFFF6 and {0xFFFFFFFF, 0, 1} has
  // stride 1. Two or fewer values never count, so they always get a table.
  const uint32_t stride = values[1] - values[0];
  for (size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] != stride) return false;
  }
  return true;
}

// The tile's part of one phase: its row, participation, incoming base and
// row patches, or the idle part of a tile that is not scheduled.
struct TilePart {
  const exchange::program::row::EncodedRow* row = nullptr;
  const std::vector<ExchangeRowPatch>* patches = nullptr;
  uint32_t incoming_base = 0;
  bool active = false;
};

TileResult<TilePart> tile_part(const PhysicalExchangePhase& phase, uint16_t tile) {
  // A missing row or participation flag is a reportable error for a scheduled tile. A missing
  // patch list or incoming base is instead treated as fatal.
  if (tile >= phase.rows.size() || tile >= phase.active.size()) {
    return std::unexpected(TileLoweringError::missing_exchange_row(tile));
  }
  if (tile >= phase.row_patches.size() || tile >= phase.receive_addresses.size()) {
    vyr_support::fatal("exchange phase has fewer patch or incoming base entries than scheduled tiles");
  }
  return TilePart{&phase.rows[tile], &phase.row_patches[tile], phase.receive_addresses[tile], phase.active[tile]};
}

RowKey row_key(const PhysicalExchangePhase& phase, const TilePart& part) {
  std::optional<ExchangePhaseId> owner;
  // Only a patched row carries its phase in the key, so unpatched rows whose normalized words are
  // equal share one key across phases.
  if (!part.patches->empty()) owner = phase.phase;
  return {part.row->normalized_words(), owner};
}

// The runtime calls a row while the phase's transfers move their data, so a
// transfer that reads or writes an SRAM element the row occupies would race
// the row's own instruction fetches.
TileResult<void> check_row_data(const PhysicalExchangePhase& phase, uint16_t tile, uint32_t row_address) {
  VYR_TRY_ASSIGN(diagnostic, exchange::diagnose_exchange_tile(phase, tile, row_address));
  // The first overlapping activity, in the diagnostic's order, is the one reported.
  for (const exchange::ExchangeActivityDiagnostic& d : diagnostic.activities) {
    if (!d.overlaps_row) continue;
    return std::unexpected(TileLoweringError::exchange_row_data_conflict(
        RowDataConflict{tile, phase.phase, row_address, d.activity.transfer, d.activity.kind, d.activity.address}));
  }
  return {};
}

}  // namespace

TileResult<ExchangeLayout> layout_exchange_rows(std::span<const PhysicalExchangePhase> phases, uint16_t tile,
                                                uint16_t scheduled, uint32_t base, bool diagnose) {
  ExchangeLayout layout;
  VYR_TRY_ASSIGN(cursor, align8(base));
  const bool is_scheduled = tile < scheduled;

  std::map<RowKey, RowUse> uses;
  // Unscheduled tiles skip the count, so their idle row is never shared. It is still stored only
  // once, because every phase gives it the same key.
  if (is_scheduled) {
    for (const PhysicalExchangePhase& phase : phases) {
      VYR_TRY_ASSIGN(part, tile_part(phase, tile));
      RowUse& use = uses[row_key(phase, part)];
      use.phases += 1;
      use.address_words.merge(part.row->nonzero_address_word_offsets());
    }
  }

  const auto idle_row = exchange::program::row::EncodedRow::inactive();
  const std::vector<ExchangeRowPatch> no_patches;
  std::map<RowKey, SharedRow> stored;
  for (const PhysicalExchangePhase& phase : phases) {
    TilePart part{&idle_row, &no_patches, 0, false};
    if (is_scheduled) {
      VYR_TRY_ASSIGN(own, tile_part(phase, tile));
      part = own;
    }
    RowKey key = row_key(phase, part);
    const auto use = uses.find(key);
    const bool shared = use != uses.end() && use->second.phases >= 2;

    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    if (shared) {
      for (const uint32_t index : use->second.address_words) {
        if (index > 0x3FFFFFFFu) return std::unexpected(TileLoweringError::overflow());
        if (index >= part.row->words.size()) vyr_support::fatal("exchange row address field lies past its words");
        // Each pair is the field's byte offset and this phase's own word. For example, word index
        // 1 holding send(0x100) gives (4, send(0x100)).
        pairs.emplace_back(4 * index, part.row->words[index]);
      }
    }

    auto found = stored.find(key);
    if (found == stored.end()) {
      VYR_TRY_ASSIGN(address, align8(cursor));
      cursor = address;
      // A shared row is stored with its normalized words, so one copy serves every phase. Only a
      // newly stored row realigns the cursor.
      VYR_TRY_ASSIGN(row, place_words(cursor, shared ? key.first : part.row->words));
      SharedRow entry{std::move(row), std::nullopt};
      if (shared && !pairs.empty()) {
        std::vector<uint32_t> offsets;
        for (const auto& [offset, value] : pairs) offsets.push_back(offset);
        VYR_TRY_ASSIGN(table, place_words(cursor, std::move(offsets)));
        entry.offsets = std::move(table);
      }
      found = stored.emplace(std::move(key), std::move(entry)).first;
    }

    PlacedExchange placed;
    placed.row = found->second.row;
    placed.incoming_base = part.incoming_base;
    placed.active = part.active;
    if (!pairs.empty()) {
      // Every phase with this key computes the same offset set, so whichever phase stored the row
      // also built the offset table whenever pairs exist.
      if (!found->second.offsets) vyr_support::fatal("a shared exchange row has patch offsets");
      std::vector<uint32_t> values;
      for (const auto& [offset, value] : pairs) values.push_back(value);
      // The values are placed where the cursor stands, with no alignment, so tables follow each
      // other in phase order.
      VYR_TRY_ASSIGN(table, place_words(cursor, std::move(values)));
      placed.setup = ExchangeSetupPatch{*found->second.offsets, std::move(table)};
    }
    for (const ExchangeRowPatch& patch : *part.patches) {
      // A progression is encoded as its first value and stride and takes no table space; any other
      // patch copies all its values into a table.
      if (is_arithmetic(patch.values)) {
        placed.patches.push_back(
            ExchangePatch::arithmetic(patch.values[0], patch.values[1] - patch.values[0], patch.word_index));
      } else {
        VYR_TRY_ASSIGN(table, place_words(cursor, patch.values));
        placed.patches.push_back(ExchangePatch::table(std::move(table), patch.word_index));
      }
    }
    if (diagnose && placed.active) {
      // The check uses the address the row actually got, which for a shared row is the common
      // copy.
      if (auto clear = check_row_data(phase, tile, placed.row.address); !clear) {
        return std::unexpected(std::move(clear.error()));
      }
    }
    // If a phase id appears twice, the later entry replaces the earlier one, but the earlier row
    // keeps its place in the table.
    layout.exchanges.insert_or_assign(phase.phase, std::move(placed));
  }
  layout.end = cursor;
  return layout;
}

TileResult<uint32_t> compact_exchange_table_bytes(std::span<const PhysicalExchangePhase> phases, uint16_t tiles,
                                                  uint16_t scheduled) {
  uint32_t largest = 0;
  for (uint32_t t = 0; t < tiles; ++t) {
    // Each tile is laid out at 0, so its end equals its size in bytes. Diagnosis is off, and the
    // first failing tile's error is returned. With tiles = 0 the result is 0.
    VYR_TRY_ASSIGN(layout, layout_exchange_rows(phases, static_cast<uint16_t>(t), scheduled, 0, false));
    largest = std::max(largest, layout.end);
  }
  return largest;
}

}  // namespace vyr_codegen::tile
