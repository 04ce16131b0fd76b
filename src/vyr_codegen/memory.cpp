/*
 * Implements the tile-memory allocator: free_ holds the unreserved parts of the window as sorted,
 * disjoint ranges, starting as the whole window, and allocations_ records each granted span in
 * order. reserve carves an exact span out of the one free range that contains it. allocate scans
 * free ranges from the lowest address, computes an aligned start and padded end, and reuses
 * reserve to take the span before narrowing the recorded range to the payload. next_free and
 * free_ranges only read the free list; merge_ranges and uncovered_ranges are standalone helpers
 * over range lists.
 */
#include "vyr_codegen/memory.hpp"

#include <algorithm>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::memory {

using vyr_support::checked_add;
using vyr_support::checked_align_up;
using vyr_support::is_power_of_two;

// Overlap uses a_ and b_ as start and end, NoSpace uses a_ as the size, matching the header's
// accessors.
std::string MemoryLayoutError::message() const {
  switch (kind_) {
    case Kind::InvalidRequest: return fmt::format("invalid tile-memory request for {}", name_);
    case Kind::Overlap:
      return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", name_, a_, b_);
    case Kind::NoSpace: return fmt::format("no tile-memory range can satisfy {} ({} bytes)", name_, a_);
  }
  // Reached only if kind_ holds a value outside the enum.
  return {};
}

void MemoryLayoutError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::InvalidRequest: w.record("InvalidRequest").field("name", name_).finish(); break;
    case Kind::Overlap: w.record("Overlap").field("name", name_).field("start", a_).field("end", b_).finish(); break;
    case Kind::NoSpace: w.record("NoSpace").field("name", name_).field("size", a_).finish(); break;
  }
}

void MemoryAllocation::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("MemoryAllocation").field("name", name).field("range", range).field("reserved", reserved).finish();
}

TileMemoryMap::TileMemoryMap() : free_{{tile_memory_start, tile_memory_end}} {}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string name, uint32_t start,
                                                                         uint32_t end) {
  if (start >= end) return std::unexpected(MemoryLayoutError::invalid_request(std::move(name)));
  // The span must lie inside a single free range; one straddling two free ranges or running past
  // the window end is reported as an overlap.
  auto it = std::find_if(free_.begin(), free_.end(), [&](const Range& f) { return f.first <= start && end <= f.second; });
  if (it == free_.end()) return std::unexpected(MemoryLayoutError::overlap(std::move(name), start, end));
  Range f = *it;
  // Replacing f by its pieces in place keeps free_ sorted: the upper remainder goes where f was
  // and the lower one before it. Example: free [0x4C000, 0xE8000) minus [0x60000, 0x70000) leaves
  // [0x4C000, 0x60000) and [0x70000, 0xE8000).
  it = free_.erase(it);
  if (end < f.second) it = free_.insert(it, {end, f.second});
  if (f.first < start) free_.insert(it, {f.first, start});
  // Both range and reserved are the exact span; allocate narrows range afterwards.
  allocations_.push_back({std::move(name), {start, end}, {start, end}});
  return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(const MemoryRequest& r) {
  // An alignment of 0 fails here as well, as the tests show.
  if (r.size == 0 || !is_power_of_two(r.alignment) || !is_power_of_two(r.end_alignment) || r.lower >= r.upper) {
    return std::unexpected(MemoryLayoutError::invalid_request(r.name));
  }
  // free_ is sorted, so the first range that fits gives the lowest address.
  for (const Range& f : free_) {
    // Example: lower 0x586E0 with alignment 0x4000 gives s = 0x5C000; size 100 ends the payload at
    // 0x5C064, extra 64 reaches 0x5C0A4, and end alignment 0x4000 rounds e up to 0x60000.
    auto s = checked_align_up(std::max(f.first, r.lower), r.alignment);
    if (!s) return std::unexpected(MemoryLayoutError::invalid_request(r.name));
    auto payload_end = checked_add(*s, r.size);
    // An overflowing sum only skips this range, while a failed alignment ends the whole request.
    if (!payload_end) continue;
    auto with_extra = checked_add(*payload_end, r.extra);
    if (!with_extra) continue;
    auto e = checked_align_up(*with_extra, r.end_alignment);
    if (!e) return std::unexpected(MemoryLayoutError::invalid_request(r.name));
    // The bound is the smaller of the range's end and the request's upper; a start past f.second
    // fails too, since e is at least s.
    if (*e <= std::min(f.second, r.upper)) {
      // s..e lies inside f, so reserving it cannot fail.
      if (!reserve(r.name, *s, *e)) vyr_support::fatal("fitting tile-memory range could not be reserved");
      MemoryAllocation& recorded = allocations_.back();
      // The caller gets the payload [s, payload_end) as range, while reserved keeps [s, e) with
      // the extra bytes and end padding.
      recorded.range = {*s, *payload_end};
      return recorded;
    }
  }
  return std::unexpected(MemoryLayoutError::no_space(r.name, r.size));
}

std::expected<uint32_t, MemoryLayoutError> TileMemoryMap::next_free(uint32_t minimum, uint32_t lower, uint32_t upper,
                                                                    uint32_t alignment,
                                                                    const std::string& name) const {
  if (!is_power_of_two(alignment)) return std::unexpected(MemoryLayoutError::invalid_request(name));
  // Ranges are clipped to [lower, upper) first, so a hit must also lie below upper.
  for (const Range& f : free_ranges(lower, upper)) {
    auto a = checked_align_up(std::max(f.first, minimum), alignment);
    if (a && *a < f.second) return *a;
  }
  // Size 1: not even one free address qualifies.
  return std::unexpected(MemoryLayoutError::no_space(name, 1));
}

std::vector<Range> TileMemoryMap::free_ranges(uint32_t lower, uint32_t upper) const {
  std::vector<Range> out;
  for (const Range& f : free_) {
    Range clipped{std::max(f.first, lower), std::min(f.second, upper)};
    if (clipped.first < clipped.second) out.push_back(clipped);
  }
  return out;
}

std::vector<Range> merge_ranges(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) {
    // Touching ranges, where r.first equals the previous end, merge too; an empty range such as
    // [7, 7) survives alone if nothing reaches it.
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Range> uncovered_ranges(uint32_t lower, uint32_t upper, const std::vector<Range>& ranges) {
  std::vector<Range> out;
  uint32_t cursor = lower;
  // Relies on ranges sorted by start; cursor only moves forward because ranges ending at or before
  // it are skipped.
  for (const auto& [s, e] : ranges) {
    // Sorted order means no later range can start below upper either.
    if (s >= upper) break;
    if (e <= cursor) continue;
    if (cursor < s) out.emplace_back(cursor, s);
    // cursor may pass upper; then the final check adds nothing.
    cursor = e;
  }
  if (cursor < upper) out.emplace_back(cursor, upper);
  return out;
}

}  // namespace vyr_codegen::memory
