// From one tile's work list to its supervisor program: every work item
// becomes a step, with tile addresses from the storage placement and the
// exchange rows from the tile's exchange table. Tiles beyond the scheduled
// ones get a program that only keeps pace with the others' exchange phases
// and checkpoints.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/tile/error.hpp"
#include "vyr_codegen/tile/layout.hpp"

namespace vyr_codegen::tile {

using PhaseIndex = std::map<low::graph::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;

// What the step builders read besides the work list itself.
struct WorkContext {
  const low::LowGraph& low;
  const place::Placement& placement;
  const PhaseIndex& phase_index;
  const std::map<low::graph::ExchangePhaseId, PlacedExchange>& placed;
  uint16_t tile = 0;
};

// The steps of a scheduled tile's work. `addresses` fixes the addresses of
// the shards a repeat body reaches through its repeat pointers.
TileResult<std::vector<supervisor::TileStep>> lower_work(const WorkContext& context,
                                                         std::span<const low::TileOperation> work,
                                                         const low::storage::AddressOverrides& addresses,
                                                         bool in_repeat);

// The steps of a tile without work, following the template list: its idle
// exchanges, the repeats around them and the checkpoints.
std::vector<supervisor::TileStep> lower_inactive_work(const WorkContext& context,
                                                      std::span<const low::TileOperation> work);

// Read-only once made; `lower_tile` may run for many tiles at once. The
// low graph, placement and phases must outlive it.
class TileProgramLowering {
 public:
  static constexpr uint32_t executable_limit = 0x80000;

  // Checks that there are execution tiles for every scheduled one and that
  // the largest tile's exchange table, from `exchange_base`, ends at or
  // below the end of executable tile SRAM.
  static TileResult<TileProgramLowering> make(const low::LowGraph& low, const place::Placement& placement,
                                              std::span<const exchange::PhysicalExchangePhase> phases,
                                              uint32_t exchange_base, uint16_t tiles, bool diagnose);

  TileResult<supervisor::TileProgram> lower_tile(uint16_t tile) const;
  // The programs of the tiles 0 .. tiles - 1 in tile order, lowered on the
  // data-parallel pool; the lowest failing tile's error.
  TileResult<std::vector<supervisor::TileProgram>> lower_all() const;

  uint32_t exchange_base() const { return exchange_base_; }
  uint32_t exchange_end() const { return exchange_end_; }
  uint16_t tiles() const { return tiles_; }

 private:
  TileProgramLowering(const low::LowGraph& low, const place::Placement& placement,
                      std::span<const exchange::PhysicalExchangePhase> phases)
      : low_(&low), placement_(&placement), phases_(phases) {}

  const low::LowGraph* low_;
  const place::Placement* placement_;
  std::span<const exchange::PhysicalExchangePhase> phases_;
  PhaseIndex phase_index_;
  uint32_t exchange_base_ = 0;
  uint32_t exchange_end_ = 0;
  uint16_t tiles_ = 0;
  bool diagnose_ = false;
};

}  // namespace vyr_codegen::tile
