// Sizing of the memory a package's support needs on every tile before the
// final tensor placement: the pieces that depend only on the board and the
// provisional exchange phases.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package::support {

// Per physical tile of the board, the logical tile that runs on it. Every
// physical tile must be covered.
PackageResult<std::vector<uint16_t>> physical_to_logical(const vyr_target::vyr21::fabric::Topology& board);

// The largest per-tile bytes of repeat row patches, stored as they are and
// as far as they are arithmetic progressions that could be elided.
struct RepeatPatchStorage {
  uint64_t uncompressed = 0;
  uint64_t elided_arithmetic = 0;

  bool operator==(const RepeatPatchStorage&) const = default;
};

// Over the logical tiles 0 to `graph_tiles` - 1 of the phases.
RepeatPatchStorage repeat_patch_storage(const std::vector<exchange::PhysicalExchangePhase>& phases,
                                        uint16_t graph_tiles);

// The tables of a tile above the configured per-tile budget are refused.
PackageResult<void> check_exchange_budget(uint64_t table_bytes, uint64_t budget);

// Bytes of a tile's cycle sample buffer: one word when each of its
// `profile_steps` steps begins and one after the last.
PackageResult<uint32_t> cycle_sample_bytes(uint64_t profile_steps);

}  // namespace vyr_codegen::package::support
