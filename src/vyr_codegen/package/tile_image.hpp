// One tile's loadable image: the static runtime and kernels linked at the
// fixed addresses every tile shares, with the tile's own absolute symbols,
// then its exchange rows, the caller's extra segments, its supervisor code
// and the completion word. Also the topology of the tiles a compile uses and
// the runtime entry points every link keeps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_elf/link.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package {

// Segment flags: readable and writable data, readable and executable code.
inline constexpr uint32_t data_flags = 3;
inline constexpr uint32_t code_flags = 5;

// What every tile's link of one package shares.
struct TileLinkContext {
  std::vector<std::vector<uint8_t>> objects;  // the runtime object first, then the kernel objects
  kernel::build::KernelObjects kernels;       // every link retains their symbols
  std::vector<std::string> retained_symbols;  // runtime symbols every link retains
  uint32_t program_address = 0;               // the generated supervisor code
  uint32_t host_staging_address = 0;
};

// The board's logical tiles 0 to `tiles` - 1.
PackageResult<vyr_target::vyr21::fabric::Topology> active_topology(uint16_t tiles);

// Links the objects for logical tile `logical_tile`: entry at the runtime's
// start, the given runtime symbols and then every kernel symbol retained.
PackageResult<vyr_elf::LinkedImage> link_runtime(std::span<const std::vector<uint8_t>> objects, uint32_t logical_tile,
                                                 uint32_t program_address, uint32_t host_staging_address,
                                                 const kernel::build::KernelObjects& kernels,
                                                 const std::vector<std::string>& retained);

// The image of physical tile `physical_tile`, which runs logical tile
// `logical_tile`'s generated program.
PackageResult<vyr_package::TileImage> build_tile(uint32_t physical_tile, uint32_t logical_tile,
                                                 const supervisor::GeneratedProgram& program,
                                                 std::vector<vyr_package::Segment> extra,
                                                 const TileLinkContext& context);

// The runtime entry points a compiled program's supervisor code may call.
std::vector<std::string> runtime_retained_symbols(const low::LowGraph& low, const config::PipelineConfig& config);

}  // namespace vyr_codegen::package
