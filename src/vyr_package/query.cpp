// Read-only queries of an application: a tile's flat memory image, program
// counter symbolisation, output binding lookup and binding sizes.
#include <algorithm>
#include <cstring>

#include "vyr_package/lib.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/log.hpp"

namespace vyr_package {

using vyr_support::checked_add;

std::expected<uint64_t, PackageError> Binding::byte_len() const {
  uint64_t len = 0;
  for (const RegionSlice& slice : slices) {
    auto end = checked_add(slice.file_offset, slice.length);
    if (!end) return std::unexpected(PackageError::invalid(fmt::format("binding {} file range overflows", name)));
    len = std::max(len, *end);
  }
  return len;
}

std::expected<std::vector<uint8_t>, PackageError> Application::tile_image(uint32_t physical_tile) const {
  auto tile =
      std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  uint32_t base = tile->segments.front().address;
  for (const Segment& s : tile->segments) base = std::min(base, s.address);
  // 32-bit arithmetic as on the device; validated segments never wrap.
  uint32_t length = 0;
  for (const Segment& s : tile->segments) {
    length = std::max(length, static_cast<uint32_t>(s.address - base + s.memory_size));
  }
  std::vector<uint8_t> image(length, 0);
  VYR_TRACE("vyr_package", "reconstructing tile image", vyr_support::log::field("physical_tile", physical_tile),
            vyr_support::log::field("load_base", fmt::format("0x{:x}", base)),
            vyr_support::log::field("image_bytes", length));

  for (const Segment& s : tile->segments) {
    // Validation guarantees the data fits; an unvalidated application must
    // still never be copied past the segment or the image.
    uint64_t offset = s.address - base;
    if (offset >= image.size()) continue;
    uint64_t count = std::min<uint64_t>({s.data.size(), s.memory_size, image.size() - offset});
    if (count != 0) std::memcpy(image.data() + offset, s.data.data(), count);
  }
  return image;
}

std::optional<std::string> Application::symbolize_pc(uint32_t tile, uint32_t pc) const {
  const DebugRegion* region = nullptr;
  for (const DebugRegion& r : debug_regions) {
    if (r.tile != tile && r.tile != all_tiles) continue;
    uint32_t end = vyr_support::saturating_add(r.address, r.size);
    if (r.address <= pc && pc < end) {
      region = &r;
      break;
    }
  }
  if (region == nullptr) return std::nullopt;

  if (region->tile == all_tiles) {
    const DebugSymbol* best = nullptr;
    for (const DebugSymbol& symbol : debug_symbols) {
      if (symbol.address <= pc && (best == nullptr || symbol.address >= best->address)) best = &symbol;
    }
    if (best != nullptr) return fmt::format("{}+0x{:x}", best->name, pc - best->address);
  }
  return fmt::format("{}+0x{:x}", region->name, pc - region->address);
}

std::expected<OutputLocation, PackageError> Application::output_binding(std::string_view name) const {
  uint64_t offset = 0;
  for (const Binding& binding : outputs) {
    if (binding.name == name) return OutputLocation{&binding, offset};
    // The completion word is read from the tile after a run, never streamed
    // to the host: it takes no room in the output buffer, wherever it
    // stands in the list.
    if (binding.name == completion_output) continue;
    auto len = binding.byte_len();
    if (!len) return std::unexpected(std::move(len.error()));
    auto next = checked_add(offset, *len);
    if (!next) return std::unexpected(PackageError::invalid("output binding size overflow"));
    offset = *next;
  }
  return std::unexpected(PackageError::invalid(fmt::format("application has no {} output binding", name)));
}

}  // namespace vyr_package
