// Sizing of the memory a package's support needs on every tile before the
// final tensor placement: the linked runtime and kernels, the host exchange
// aperture and runtime state, the host exchange programs and data, the
// generated supervisor code, the exchange row tables and the cycle profile
// samples. The variable parts are measured by building them once against the
// provisional placement and exchange phases on trial addresses; the result
// is one memory layout every tile shares and the windows left for tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_elf/link.hpp"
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
RepeatPatchStorage repeat_patch_storage(std::span<const exchange::PhysicalExchangePhase> phases,
                                        uint16_t graph_tiles);

// The tables of a tile above the configured per-tile budget are refused.
PackageResult<void> check_exchange_budget(uint64_t table_bytes, uint64_t budget);

// Bytes of a tile's cycle sample buffer: one word when each of its
// `profile_steps` steps begins and one after the last.
PackageResult<uint32_t> cycle_sample_bytes(uint64_t profile_steps);

struct PackageSupport {
  // Every support region of a tile, by name.
  memory::TileMemoryMap memory_map;
  // The windows tensors may use on every tile: the host exchange aperture,
  // then the map's free data memory in address order.
  std::vector<memory::Range> available_ranges;
  // Per logical tile of the board, what the final placement must place
  // besides tensors (the cycle sample buffer when profiling).
  std::vector<std::vector<place::AuxiliaryRequest>> auxiliary;
  std::vector<std::vector<uint8_t>> objects;  // the runtime object first
  kernel::build::KernelObjects kernels;
  std::vector<std::string> retained_symbols;
  // The runtime and kernels linked once for logical tile 0: the layout and
  // symbols every tile shares.
  vyr_elf::LinkedImage runtime_link;
  std::vector<uint16_t> physical_to_logical;  // by physical tile
  std::optional<memory::MemoryAllocation> host_descriptors;
  // Allocated with 64 spare bytes after the planned tables.
  std::optional<memory::MemoryAllocation> exchange_tables;
  uint32_t exchange_table_base = 0;
  uint32_t code_address = 0;
  uint32_t generated_code_bytes = 0;  // the largest tile's code
  uint32_t host_code_base = 0;
  uint32_t host_code_bytes = 0;
};

// Takes over the objects (the runtime object first) and the kernels.
PackageResult<PackageSupport> size_support(const low::LowGraph& low, const place::Placement& provisional,
                                           std::span<const exchange::PhysicalExchangePhase> provisional_phases,
                                           const config::PipelineConfig& config,
                                           std::vector<std::vector<uint8_t>> objects,
                                           kernel::build::KernelObjects kernels, uint32_t invocations);

}  // namespace vyr_codegen::package::support
