// Complete packages from supervisor programs written by hand and the initial
// contents of tile memory, without the graph compiler: the static runtime is
// compiled and linked for every tile of the board, every tile's memory is laid
// out around the caller's data and exchange rows, initial data that falls in
// the host exchange aperture is stored elsewhere and copied in when the
// program starts, the host exchange is planned and every tile's supervisor
// code emitted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_codegen::package {

// Bytes a tile starts with.
struct TileProgramData {
  std::vector<uint8_t> bytes;  // not empty
  uint32_t address = 0;
  uint16_t tile = 0;  // logical tile

  bool operator==(const TileProgramData&) const = default;
};

namespace tile_program {

// Initial data for the host exchange aperture of one tile: zeros with every
// piece copied over it, stored elsewhere and copied in at program start.
struct ApertureBlock {
  uint16_t tile = 0;
  uint32_t start = 0;  // 4-aligned
  std::vector<uint8_t> bytes;  // a multiple of 4

  bool operator==(const ApertureBlock&) const = default;
};

struct SplitData {
  std::vector<TileProgramData> local;  // pieces outside the aperture, in input order
  std::vector<ApertureBlock> blocks;   // one per tile with aperture pieces, ascending tile order
};

// Row start address to row end (the longest row at one start).
using RowRanges = std::map<uint32_t, uint32_t>;

// `programs[i]` runs on logical tile i (a prefix of the board's tiles; the
// others run an empty program). The application's outputs are the extra
// outputs followed by "run-finish"; its input is "run-gate".
PackageResult<vyr_package::Application> build_tile_program_package(
    std::span<const supervisor::TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const vyr_package::Binding> extra_outputs, const vyr_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

PackageResult<void> collect_exchange_rows(std::span<const supervisor::TileStep> steps, RowRanges& rows);
void collect_compute_symbols(std::span<const supervisor::TileStep> steps, std::vector<std::string>& symbols);
PackageResult<SplitData> split_aperture_data(std::span<const TileProgramData> data);

}  // namespace tile_program
}  // namespace vyr_codegen::package
