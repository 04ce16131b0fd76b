// Per-tile record of the cycle intervals during which exchange traffic
// occupies each memory element of tile SRAM. Materialization asks how long a
// new access must wait so that it overlaps no earlier access to the same
// elements, and records every placed access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace vyr_codegen::exchange {

struct Interval {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
  // The largest `end` of this interval and of every interval before it.
  uint32_t reach = 0;

  bool operator==(const Interval&) const = default;
};

class MemoryHistory {
 public:
  // Records [start, end) on every element.
  void record(std::span<const uint32_t> elements, uint32_t start, uint32_t end);
  // The largest end of the recorded intervals on the elements that overlap
  // [start, end); none when nothing overlaps. Intervals are half-open.
  std::optional<uint32_t> conflict_end(std::span<const uint32_t> elements, uint32_t start, uint32_t end) const;

  // Keyed by the start address of a memory element; each list sorted by start.
  const std::map<uint32_t, std::vector<Interval>>& intervals() const { return intervals_; }

 private:
  std::map<uint32_t, std::vector<Interval>> intervals_;
};

}  // namespace vyr_codegen::exchange
