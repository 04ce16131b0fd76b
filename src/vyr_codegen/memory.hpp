// First-fit allocator of named address ranges in one tile's SRAM window
// [0x4C000, 0xE8000), and two helpers over lists of address ranges.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vyr_support/error.hpp"

namespace vyr_codegen::memory {

using Range = std::pair<uint32_t, uint32_t>;  // half-open [first, second)

inline constexpr uint32_t tile_memory_start = 0x4C000;
inline constexpr uint32_t tile_memory_end = 0xE8000;

class MemoryLayoutError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { InvalidRequest, Overlap, NoSpace };

  static MemoryLayoutError invalid_request(std::string name) {
    return MemoryLayoutError(Kind::InvalidRequest, std::move(name), 0, 0);
  }
  static MemoryLayoutError overlap(std::string name, uint32_t start, uint32_t end) {
    return MemoryLayoutError(Kind::Overlap, std::move(name), start, end);
  }
  static MemoryLayoutError no_space(std::string name, uint32_t size) {
    return MemoryLayoutError(Kind::NoSpace, std::move(name), size, 0);
  }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  uint32_t start() const { return a_; }  // Overlap
  uint32_t end() const { return b_; }    // Overlap
  uint32_t size() const { return a_; }   // NoSpace

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const MemoryLayoutError&) const = default;

 private:
  MemoryLayoutError(Kind kind, std::string name, uint32_t a, uint32_t b)
      : kind_(kind), name_(std::move(name)), a_(a), b_(b) {}
  Kind kind_;
  std::string name_;
  uint32_t a_;
  uint32_t b_;
};

struct MemoryAllocation {
  std::string name;
  Range range;     // what the caller asked for
  Range reserved;  // what was taken from the free list (range plus extra and end alignment)

  bool operator==(const MemoryAllocation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct MemoryRequest {
  std::string name;
  uint32_t size = 0;
  uint32_t alignment = 1;
  uint32_t end_alignment = 1;
  uint32_t extra = 0;
  uint32_t lower = tile_memory_start;
  uint32_t upper = tile_memory_end;
};

class TileMemoryMap {
 public:
  TileMemoryMap();

  // Takes exactly [start, end) out of the free list. The record comes back
  // as a copy: a reference into `allocations()` would dangle once a later
  // reserve or allocate grows the list.
  std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string name, uint32_t start, uint32_t end);
  // Lowest-address range that satisfies the request.
  std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);
  // First free, aligned address at or above `minimum` within [lower, upper).
  std::expected<uint32_t, MemoryLayoutError> next_free(uint32_t minimum, uint32_t lower, uint32_t upper,
                                                       uint32_t alignment, const std::string& name) const;
  // The free ranges clipped to [lower, upper), empty ones left out.
  std::vector<Range> free_ranges(uint32_t lower, uint32_t upper) const;

  const std::vector<Range>& free() const { return free_; }
  const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

 private:
  std::vector<Range> free_;
  std::vector<MemoryAllocation> allocations_;
};

// Sorted by start then end; overlapping and touching ranges merged.
std::vector<Range> merge_ranges(std::vector<Range> ranges);
// The parts of [lower, upper) that no range (sorted by start) covers.
std::vector<Range> uncovered_ranges(uint32_t lower, uint32_t upper, const std::vector<Range>& ranges);

}  // namespace vyr_codegen::memory
