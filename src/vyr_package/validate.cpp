// The structural rules every application passes before it is written, after
// it is read, before it is loaded and before package building returns it.
// They run in a fixed order and the first broken rule is the result.
#include <algorithm>
#include <utility>

#include "vyr_package/lib.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_package {

using vyr_support::checked_add;

namespace {

// Wraps a message as the unexpected value every rule returns, so each failing check is a single
// return.
std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

using TileSet = vyr_support::HashSet<uint32_t>;

// Each segment must fit the tile memory window, end without 32-bit overflow and carry no more data
// than its memory size; then the non-empty ranges must not overlap. Checks run in list order, so
// the first bad segment in the list is reported even when a later one would overflow.
std::expected<void, PackageError> validate_segments(const TileImage& tile) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& s : tile.segments) {
    auto end = checked_add(s.address, s.memory_size);
    if (!end) return invalid("segment address overflow");
    if (s.address < tile_memory_start || *end > tile_memory_end || s.data.size() > s.memory_size) {
      return invalid(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                                 tile.physical_tile, s.address, *end, s.memory_size, s.data.size()));
    }
    // Zero-size segments load nothing and so cannot overlap anything.
    if (s.memory_size != 0) ranges.emplace_back(s.address, *end);
  }
  // Pairs sort by start, then by end, so any overlap shows up between neighbours: if no neighbours
  // overlap, each end is at most the next start. Example: 0x600FF+0x10 listed before 0x60000+0x100
  // sorts to 0x60000..0x60100 first, and 0x600FF < 0x60100 reports the lower range first.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    const auto& earlier = ranges[i - 1];
    const auto& later = ranges[i];
    if (later.first < earlier.second) {
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 tile.physical_tile, earlier.first, earlier.second, later.first, later.second));
    }
  }
  return {};
}

// A plan is accepted only for a tile that has an image, at most once per tile, and with step
// indices 0, 1, 2… in list order; an empty step list passes.
bool valid_profile_plans(const std::vector<TileProfilePlan>& plans, const TileSet& tiles) {
  TileSet profiled;
  for (const TileProfilePlan& plan : plans) {
    if (!tiles.contains(plan.tile) || !profiled.insert(plan.tile).second) return false;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      if (plan.steps[i].index != i) return false;
    }
  }
  return true;
}

// Only names, non-zero sizes, a non-wrapping end and the tile are checked; region addresses need
// not lie in tile memory. all_tiles is tested first, so it passes without being an image tile. A
// region at 0xFFFFFFFE of size 1 passes; at 0xFFFFFFFF it wraps and fails.
bool valid_debug_map(const Application& app, const TileSet& tiles) {
  for (const DebugSymbol& symbol : app.debug_symbols) {
    if (symbol.name.empty()) return false;
  }
  for (const DebugRegion& region : app.debug_regions) {
    if (region.name.empty() || region.size == 0 || !checked_add(region.address, region.size)) return false;
    if (region.tile != all_tiles && !tiles.contains(region.tile)) return false;
  }
  return true;
}

// names is shared by all bindings of one validate call and holds views of the bindings' own
// strings. Errors from byte_len are returned unchanged, before any slice is looked at.
std::expected<void, PackageError> validate_binding(const Binding& binding,
                                                   vyr_support::HashSet<std::string_view>& names,
                                                   const TileSet& tiles) {
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  if (auto len = binding.byte_len(); !len) return std::unexpected(std::move(len.error()));
  for (const RegionSlice& slice : binding.slices) {
    // The length must fit 32 bits before it is added to the 32-bit address, so 0x100000000 fails
    // here rather than as an overflow.
    auto length = vyr_support::checked_cast<uint32_t>(slice.length);
    if (!length) return invalid(fmt::format("binding {} slice is too large", binding.name));
    auto end = checked_add(slice.address, *length);
    if (!end) return invalid("binding address overflow");
    if (*end > tile_memory_end || slice.address < tile_memory_start || !tiles.contains(slice.tile)) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// pages maps page id to size. Batch ends are checked for inputs, then outputs, before any slice is
// looked up. A slice must lie wholly in its page; its host offset is only checked not to wrap when
// the length is added.
std::expected<void, PackageError> validate_call(const HostCall& call,
                                                const vyr_support::HashMap<uint32_t, uint64_t>& pages) {
  if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
  if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.input_slices.size()); !r) return r;
  if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.output_slices.size()); !r) {
    return r;
  }
  for (const auto* list : {&call.input_slices, &call.output_slices}) {
    for (const HostSlice& slice : *list) {
      auto page = pages.find(slice.page);
      if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
      auto page_end = checked_add(slice.page_offset, slice.length);
      if (!page_end || *page_end > page->second || !checked_add(slice.host_offset, slice.length)) {
        return invalid(fmt::format("host call {} has an invalid slice range", call.name));
      }
    }
  }
  return {};
}

}  // namespace

// Ends must rise strictly, each within 1..slice_count, and the last must equal slice_count, so the
// batches split the slices into non-empty consecutive runs. Example with 4 slices: {1, 3, 4}
// passes; {3, 1} fails at 1; {} fails as covering 0 of 4 and passes only when there are no slices.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<uint32_t>& batch_ends,
                                                           size_t slice_count) {
  // Starting at 0 makes a first end of 0 fail the end <= previous test.
  uint64_t previous = 0;
  for (uint32_t end : batch_ends) {
    if (end <= previous || end > slice_count) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid(
        fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind, previous, slice_count));
  }
  return {};
}

// Rules run in a fixed order and the first failure is returned. In the tile loop, uniqueness and
// segments are checked tile by tile, so a segment fault in an earlier tile wins over a later
// duplicate id.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  // Offsets must be multiples of 4 and distinct; the values written are not compared.
  vyr_support::HashSet<uint32_t> offsets;
  for (const DeviceConfigWrite& write : device_config_writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  TileSet physical;
  for (const TileImage& tile : tiles) {
    if (!physical.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto r = validate_segments(tile); !r) return r;
  }

  if (!valid_profile_plans(profile_tiles, physical)) return invalid("invalid tile profile plan");
  if (!valid_debug_map(*this, physical)) return invalid("invalid package debug map");

  // One set over inputs, outputs and weights makes binding names unique across all three lists,
  // not just within each.
  vyr_support::HashSet<std::string_view> names;
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (auto r = validate_binding(binding, names, physical); !r) return r;
    }
  }

  // Page ids must be unique, and each attached id must name a listed page.
  vyr_support::HashMap<uint32_t, uint64_t> pages;
  for (const HostPage& page : host_exchange.pages) {
    if (!pages.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (uint32_t id : host_exchange.attach_pages) {
    if (!pages.contains(id)) return invalid("invalid host page table");
  }

  // With no calls the command word is never checked, so its page and offset may hold anything.
  if (host_exchange.calls.empty()) return {};
  auto command_page = pages.find(host_exchange.command_page);
  // The command word must fit in its page: in a 4096-byte page an offset of 4092 passes and 4093
  // fails, as does an offset that wraps when command_word_size is added.
  auto command_end = checked_add(host_exchange.command_offset, command_word_size);
  if (command_page == pages.end() || !command_end || *command_end > command_page->second) {
    return invalid("invalid host startup protocol");
  }

  for (const HostCall& call : host_exchange.calls) {
    if (auto r = validate_call(call, pages); !r) return r;
  }
  return {};
}

}  // namespace vyr_package
