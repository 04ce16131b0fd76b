// One tile's supervisor code, prepared the same way whether support sizing
// measures it on trial addresses or package emission builds it for real:
// the tile's program is lowered for the logical tile that runs on the
// physical tile, then emitted against the runtime's symbols and the tile's
// host exchange program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/tile/lower.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_codegen::package {

// What preparing any tile's code reads; shared, unchanging, by every tile.
struct TileCodeInputs {
  const low::LowGraph& low;
  std::span<const exchange::PhysicalExchangePhase> phases;
  const tile::TileProgramLowering& lowering;
  std::span<const uint16_t> physical_to_logical;  // by physical tile
  // By logical tile, with profiling only.
  std::optional<std::span<const uint32_t>> sample_addresses;
};

struct PreparedTile {
  supervisor::TileProgram program;
  std::optional<vyr_package::TileProfilePlan> profile;  // with profiling only
};

// The program of physical tile `physical`, with its cycle samples and
// profile plan when there are sample addresses.
PackageResult<PreparedTile> prepare_tile(const TileCodeInputs& inputs, uint16_t physical);

// Every physical tile's program, prepared on the data-parallel pool, in
// physical order; the lowest failing tile's error.
PackageResult<std::vector<PreparedTile>> prepare_tiles(const TileCodeInputs& inputs);

// The emission options of every tile of one package.
supervisor::EmitOptions emit_options(bool profile, uint32_t code_address, uint32_t invocations);

PackageResult<supervisor::GeneratedProgram> emit_tile(const supervisor::TileProgram& program,
                                                      const supervisor::SymbolMap& symbols,
                                                      const supervisor::HostProgram& host,
                                                      const supervisor::EmitOptions& options);

}  // namespace vyr_codegen::package
