// Per-tile record of the cycle intervals during which exchange traffic
// occupies each memory element of tile SRAM. Materialization asks how long a
// new access must wait so that it overlaps no earlier access to the same
// elements, and records every placed access.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Copies and moves start without a remembered lookup, and so does the
  // history moved from.
  MemoryHistory(const MemoryHistory& other) : elements_(other.elements_), lists_(other.lists_) {}
  MemoryHistory(MemoryHistory&& other) noexcept
      : elements_(std::move(other.elements_)), lists_(std::move(other.lists_)) {
    other.forget();
  }
  MemoryHistory& operator=(const MemoryHistory& other) {
    elements_ = other.elements_;
    lists_ = other.lists_;
    forget();
    return *this;
  }
  MemoryHistory& operator=(MemoryHistory&& other) noexcept {
    elements_ = std::move(other.elements_);
    lists_ = std::move(other.lists_);
    forget();
    other.forget();
    return *this;
  }

  // Records [start, end) on every element.
  void record(std::span<const uint32_t> elements, uint32_t start, uint32_t end);
  // The largest end of the recorded intervals on the elements that overlap
  // [start, end); none when nothing overlaps. Intervals are half-open.
  std::optional<uint32_t> conflict_end(std::span<const uint32_t> elements, uint32_t start, uint32_t end) const;

  // The intervals of the element starting at `element`, sorted by start;
  // empty when it has none.
  std::span<const Interval> intervals(uint32_t element) const;

 private:
  // One element's intervals, sorted by start, never empty, and a copy of the
  // last of them: most accesses start after every interval recorded before
  // and most queries end past them all, and the copy answers both beside the
  // list's header, without a read of the list's end on a cold tile.
  struct List {
    Interval tail;
    std::vector<Interval> intervals;
  };
  static constexpr size_t none = static_cast<size_t>(-1);

  // Where `element` is among `elements_`; `none` when it has no list. The
  // lookup made last, found or not, is remembered: placement visits every
  // tile of a broadcast in turn, each cold, and mostly asks about the element
  // it asked about last.
  size_t find(uint32_t element) const;
  void forget() const { last_known_ = false; }

  // The start addresses of the elements with intervals, ascending, and each
  // one's list beside it: a tile has a few dozen elements, whose keys a
  // lookup on a cold tile reads in a few cache lines, where a tree walk
  // misses the cache at every node.
  std::vector<uint32_t> elements_;
  std::vector<List> lists_;
  mutable uint32_t last_element_ = 0;
  mutable size_t last_at_ = none;
  // Whether `last_element_` and `last_at_` hold a lookup.
  mutable bool last_known_ = false;
};

}  // namespace vyr_codegen::exchange
