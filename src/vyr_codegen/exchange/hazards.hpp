// Per-tile record of the cycle intervals during which exchange traffic
// occupies each memory element of tile SRAM. Materialization asks how long a
// new access must wait so that it overlaps no earlier access to the same
// elements, and records every placed access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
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
  MemoryHistory() = default;
  // Copies and moves start without a remembered element: it points into the
  // history it was found in.
  MemoryHistory(const MemoryHistory& other) : intervals_(other.intervals_) {}
  MemoryHistory(MemoryHistory&& other) noexcept : intervals_(std::move(other.intervals_)) { other.forget(); }
  MemoryHistory& operator=(const MemoryHistory& other) {
    intervals_ = other.intervals_;
    forget();
    return *this;
  }
  MemoryHistory& operator=(MemoryHistory&& other) noexcept {
    intervals_ = std::move(other.intervals_);
    forget();
    other.forget();
    return *this;
  }

  // Records [start, end) on every element.
  void record(std::span<const uint32_t> elements, uint32_t start, uint32_t end);
  // The largest end of the recorded intervals on the elements that overlap
  // [start, end); none when nothing overlaps. Intervals are half-open.
  std::optional<uint32_t> conflict_end(std::span<const uint32_t> elements, uint32_t start, uint32_t end) const;

  // Keyed by the start address of a memory element; each list sorted by start.
  const std::map<uint32_t, std::vector<Interval>>& intervals() const { return intervals_; }

 private:
  // The list of `element`, null when the element has none; a remembered
  // lookup spares the walk down the tree. Placement visits every tile of a
  // broadcast in turn, each cold, and mostly asks about the element it asked
  // about last.
  const std::vector<Interval>* find(uint32_t element) const;
  void forget() const {
    last_list_ = nullptr;
    last_known_ = false;
  }

  std::map<uint32_t, std::vector<Interval>> intervals_;
  mutable uint32_t last_element_ = 0;
  mutable const std::vector<Interval>* last_list_ = nullptr;
  // Whether `last_element_` and `last_list_` hold a lookup.
  mutable bool last_known_ = false;
};

}  // namespace vyr_codegen::exchange
