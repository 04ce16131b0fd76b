// The scheduled form of one exchange phase, the result of exchange lowering:
// per tile its row, its activity intervals and what repeat relocation adds,
// plus the phase horizon.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange {

enum class ExchangeActivityKind : uint8_t {
  Send = 0,
  Receive = 1,
  // The partner tile of a paired send, whose outgoing link the send occupies.
  PartnerBusy = 2,
};
void debug_fmt(vyr_support::DebugWriter& w, ExchangeActivityKind kind);

// One endpoint's part in one transfer; cycles count from the phase-entry sync.
// Send: [send start, send end], horizon the send horizon. PartnerBusy: [send
// start, send horizon]. Receive: [payload start, payload end], horizon that
// receiver's.
struct ExchangeActivity {
  uint32_t transfer = 0;  // index in the phase's scheduled transfer list
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t horizon = 0;
  // The source address (Send, PartnerBusy) or destination address (Receive).
  uint32_t address = 0;
  uint32_t words = 0;
  uint16_t receivers = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  uint8_t paired = 0;

  bool operator==(const ExchangeActivity&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The complete send word of one row word for every repeat iteration.
struct ExchangeRowPatch {
  std::vector<uint32_t> values;
  uint32_t word_index = 0;

  bool operator==(const ExchangeRowPatch&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Per-tile lists are indexed by logical tile.
struct PhysicalExchangePhase {
  std::vector<bool> active;
  // The idle row for a tile that takes no part.
  std::vector<program::row::EncodedRow> rows;
  std::vector<uint32_t> receive_addresses;
  std::vector<uint32_t> tile_horizons;
  // Sorted by start; equal starts in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> row_patches;
  std::vector<std::optional<std::pair<low::graph::BlockValueId, uint32_t>>> outgoing_bases;
  low::graph::ExchangePhaseId phase;
  // The largest end cycle of any tile row.
  uint32_t horizon = 0;

  bool operator==(const PhysicalExchangePhase&) const = default;
};

}  // namespace vyr_codegen::exchange
