// Where one tile keeps its exchange rows. Every tile stores the rows of all
// phases, and the tables their patches need, in one exchange table starting
// at a common base. Rows that differ only in their address fields are stored
// once with those fields cleared, next to a table of the fields' byte
// offsets; each phase using such a row stores only its own address words,
// which the runtime writes into the row just before calling it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/tile/error.hpp"

namespace vyr_codegen::tile {

// One phase's row on one tile, ready to become an exchange step.
struct PlacedExchange {
  supervisor::PlacedExchangeRow row;
  std::vector<supervisor::ExchangePatch> patches;  // one per row patch, in order
  std::optional<supervisor::ExchangeSetupPatch> setup;  // a shared row with address fields
  uint32_t incoming_base = 0;
  bool active = false;

  bool operator==(const PlacedExchange&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct ExchangeLayout {
  std::map<low::graph::ExchangePhaseId, PlacedExchange> exchanges;
  uint32_t end = 0;  // the first address past the table

  bool operator==(const ExchangeLayout&) const = default;
};

// The exchange table of `tile` from `base`. Tiles at or above `scheduled`
// take part in no phase and get the idle row in every phase. `diagnose`
// checks each active row against the data its phase's transfers touch.
TileResult<ExchangeLayout> layout_exchange_rows(std::span<const exchange::PhysicalExchangePhase> phases, uint16_t tile,
                                                uint16_t scheduled, uint32_t base, bool diagnose);

// The largest table of the tiles 0 .. tiles - 1, each laid out at 0.
TileResult<uint32_t> compact_exchange_table_bytes(std::span<const exchange::PhysicalExchangePhase> phases,
                                                  uint16_t tiles, uint16_t scheduled);

}  // namespace vyr_codegen::tile
