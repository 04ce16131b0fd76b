/*
 * Builds the package `Application` and its debug map. `assemble_application` sorts the tile
 * images, appends the completion output after the caller's outputs, takes the host exchange plan,
 * sets the single "run" entry, and records debug regions for the linked runtime and for each
 * tile's executable host exchange segments. The runtime map is added once for all tiles through
 * `add_linked_debug_map`. `add_generated_debug_map` is called separately for each tile to add its
 * generated code and exchange rows. A size or tile index that does not fit in 32 bits makes the
 * build fail with a `PackageBuildError`.
 */
#include "vyr_codegen/package/assembly.hpp"

#include <algorithm>

#include "vyr_codegen/supervisor/runtime.hpp"

namespace vyr_codegen::package {

namespace {

// The word the host reads to see that logical tile 0 (physical tile 0) ran
// its program to the end.
vyr_package::Binding completion_binding() {
  // One u32 word taken from tile 0 at the runtime's completion address, with file offset 0 and 4
  // bytes.
  return {std::string(vyr_package::completion_output), "u32", {1}, {{0, supervisor::runtime::completion_address, 0, 4}}};
}

constexpr uint32_t executable_flag = 4;

}  // namespace

PackageResult<vyr_package::Application> assemble_application(std::vector<vyr_package::TileImage> images,
                                                             std::vector<vyr_package::Binding> outputs,
                                                             const vyr_elf::LinkedImage& runtime_link,
                                                             host::HostPackagePlan plan) {
  // The sort is stable, so images with the same physical tile keep the order they were given in.
  std::ranges::stable_sort(images, {}, &vyr_package::TileImage::physical_tile);
  // Completion is always the last output, after the caller's.
  outputs.push_back(completion_binding());
  vyr_package::Application application = vyr_package::Application::make();
  application.tiles = std::move(images);
  application.outputs = std::move(outputs);
  application.host_exchange = std::move(plan.exchange);
  application.entry_points = {{"run", 0, 0}};
  add_linked_debug_map(application, runtime_link);
  for (size_t tile = 0; tile < plan.data.size(); ++tile) {
    for (const vyr_package::Segment& s : plan.data[tile]) {
      // Segments whose flags lack bit 4, and empty segments, get no region.
      if ((s.flags & executable_flag) == 0 || s.memory_size == 0) continue;
      // The tile index becomes a 32-bit field of the region.
      if (tile > UINT32_MAX) return std::unexpected(PackageBuildError::integer());
      application.debug_regions.push_back({"host exchange program", static_cast<uint32_t>(tile), s.address,
                                           s.memory_size});
    }
  }
  return application;
}

void add_linked_debug_map(vyr_package::Application& application, const vyr_elf::LinkedImage& runtime_link) {
  for (const vyr_elf::LinkedSegment& s : runtime_link.segments) {
    // The region covers [start, end) on every tile, so its size is end minus start.
    application.debug_regions.push_back({"linked executable", vyr_package::all_tiles, s.start, s.end - s.start});
  }
  std::vector<vyr_package::DebugSymbol> symbols;
  for (const auto& [name, address] : runtime_link.symbols) {
    // The check is half-open: a symbol exactly at a segment's end is left out.
    const bool inside = std::ranges::any_of(runtime_link.segments, [address](const vyr_elf::LinkedSegment& s) {
      return s.start <= address && address < s.end;
    });
    if (inside) symbols.push_back({name, address});
  }
  // Stable: symbols at one address keep their name order.
  std::ranges::stable_sort(symbols, {}, &vyr_package::DebugSymbol::address);
  application.debug_symbols.insert(application.debug_symbols.end(), symbols.begin(), symbols.end());
}

PackageResult<void> add_generated_debug_map(vyr_package::Application& application, uint32_t tile,
                                            uint32_t code_address, const supervisor::GeneratedProgram& program) {
  if (!program.code.empty()) {
    if (program.code.size() > UINT32_MAX) return std::unexpected(PackageBuildError::integer());
    application.debug_regions.push_back(
        {"generated tile program", tile, code_address, static_cast<uint32_t>(program.code.size())});
  }
  for (const supervisor::PlacedExchangeRow& row : program.rows) {
    const size_t n = row.words.size();
    if (n == 0) continue;
    if (n > UINT32_MAX) return std::unexpected(PackageBuildError::integer());
    // A row's region covers 4 bytes per word, so n may be at most 0x3FFFFFFF for 4 * n to stay
    // within 32 bits.
    if (n > 0x3FFFFFFF) return std::unexpected(invalid("exchange debug range overflow"));
    application.debug_regions.push_back({"exchange row", tile, row.address, static_cast<uint32_t>(4 * n)});
  }
  return {};
}

}  // namespace vyr_codegen::package
