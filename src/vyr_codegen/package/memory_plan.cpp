/*
 * Reserves tile-memory regions for the fixed runtime areas, the segments of linked ELF images, and
 * the memory elements that hold executable code. Every map refusal goes through one local helper
 * that turns it into an Invalid package error, and each public function stops at the first
 * reservation that fails. A separate pass gives active exchange steps that lack a setup patch a
 * fixed default one.
 */
#include "vyr_codegen/package/memory_plan.hpp"

#include <algorithm>

#include "vyr_codegen/supervisor/runtime.hpp"

namespace vyr_codegen::package {

namespace {

namespace runtime = supervisor::runtime;

// The single place where a map refusal becomes a PackageBuildError, through the implicit
// conversion from MemoryLayoutError.
PackageResult<void> reserve(memory::TileMemoryMap& map, std::string name, uint32_t start, uint32_t end) {
  if (auto r = map.reserve(std::move(name), start, end); !r) return std::unexpected(PackageBuildError(r.error()));
  return {};
}

}  // namespace

PackageResult<void> reserve_linked_image(memory::TileMemoryMap& map, const vyr_elf::LinkedImage& image,
                                         const std::string& name) {
  // Every segment is reserved under the same name; an image with no segments succeeds without
  // reserving anything.
  for (const vyr_elf::LinkedSegment& s : image.segments) {
    if (auto r = reserve(map, name, s.start, s.end); !r) return r;
  }
  return {};
}

PackageResult<void> reserve_fixed_runtime_memory(memory::TileMemoryMap& map) {
  if (auto r = reserve(map, "host exchange aperture", runtime::host_aperture_start, runtime::host_aperture_end); !r) {
    return r;
  }
  return reserve(map, "runtime state", runtime::state_start, runtime::state_end);
}

PackageResult<void> protect_executable_elements(memory::TileMemoryMap& map,
                                                std::span<const memory::Range> executable) {
  const uint64_t element = memory_element_bytes;
  for (const auto& [start, end] : executable) {
    // The start is rounded down to an element boundary and raised to at least
    // runtime::executable_regions[1][0]; with 8-byte elements and no floor, the range [13, 20)
    // would widen to [8, 24).
    const uint64_t lo = std::max<uint64_t>(start / element * element, runtime::executable_regions[1][0]);
    // Computed in 64 bits so that rounding an end near UINT32_MAX up cannot wrap around.
    const uint64_t hi = (uint64_t{end} + element - 1) / element * element;
    // Skips ranges that lie entirely below the floor or are empty.
    if (lo >= hi) continue;
    // hi can exceed UINT32_MAX after rounding up, so it is clamped before narrowing.
    const uint32_t upper = static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX));
    // Only the ranges that map.free_ranges reports between lo and upper are reserved.
    for (const auto& [free_start, free_end] : map.free_ranges(static_cast<uint32_t>(lo), upper)) {
      if (auto r = reserve(map, "executable memory elements", free_start, free_end); !r) return r;
    }
  }
  return {};
}

void reserve_exchange_setup(std::vector<supervisor::TileStep>& steps) {
  for (supervisor::TileStep& step : steps) {
    // Recurses into Repeat bodies, so nested exchange steps get the same default.
    if (auto* r = std::get_if<supervisor::TileStep::Repeat>(&step.value)) {
      reserve_exchange_setup(r->body);
    } else if (auto* e = std::get_if<supervisor::TileStep::Exchange>(&step.value); e && e->active && !e->setup) {
      e->setup = supervisor::ExchangeSetupPatch{{{0}, 4}, {{0}, 0}};
    }
  }
}

}  // namespace vyr_codegen::package
