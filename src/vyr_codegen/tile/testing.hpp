// Hand-made exchange phases for the tile lowering tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/program/row.hpp"

namespace vyr_codegen::tile::testing {

using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using exchange::program::row::EncodedRow;

inline constexpr uint32_t ret = 0x43A00000;
inline constexpr uint32_t boundary_sync = 0x41800003;

// A one-word explicit send whose address field holds `address`.
constexpr uint32_t send(uint32_t address) { return 0x78000000u | (address & 0x3FFFFu) << 3; }

// The row [sync, send to `address`, return] with its send address field.
inline EncodedRow send_row(uint32_t address) {
  return EncodedRow{{boundary_sync, send(address), ret}, {{1, 0, 0, 2}}, {}, {}};
}
inline EncodedRow plain_row(std::vector<uint32_t> words) { return EncodedRow{std::move(words), {}, {}, {}}; }

// A phase in which every tile of `rows` takes part, with incoming base
// 0x100 * (tile + 1) and no patches unless given.
inline PhysicalExchangePhase phase(uint32_t id, std::vector<EncodedRow> rows,
                                   std::vector<std::vector<ExchangeRowPatch>> patches = {}) {
  PhysicalExchangePhase p;
  p.phase = low::graph::ExchangePhaseId(id);
  const size_t n = rows.size();
  p.active.assign(n, true);
  for (size_t t = 0; t < n; ++t) p.receive_addresses.push_back(static_cast<uint32_t>(0x100 * (t + 1)));
  p.rows = std::move(rows);
  patches.resize(n);
  p.row_patches = std::move(patches);
  p.tile_horizons.assign(n, 0);
  p.activities.resize(n);
  p.outgoing_bases.resize(n);
  return p;
}

}  // namespace vyr_codegen::tile::testing
