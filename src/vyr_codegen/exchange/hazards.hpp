// Per-tile record of the cycle intervals during which exchange traffic
// occupies each memory element of tile SRAM. Materialization asks how long a
// new access must wait so that it overlaps no earlier access to the same
// elements, and records every placed access.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // The intervals of the element starting at `element`, sorted by start;
  // empty when it has none.
  std::span<const Interval> intervals(uint32_t element) const;

 private:
  // Where `element` is among `elements_`; `elements_.size()` when it has no
  // list. The position looked up last is tried first: placement visits every
  // tile of a broadcast in turn, each cold, and mostly asks about the element
  // it asked about last. A position is checked against the element it holds,
  // so a copy, a move or an insertion cannot make it answer for another.
  size_t find(uint32_t element) const;

  // The start addresses of the elements with intervals, ascending, and each
  // one's list beside it: a tile has a few dozen elements, whose keys a
  // lookup on a cold tile reads in a few cache lines, where a tree walk
  // misses the cache at every node.
  std::vector<uint32_t> elements_;
  std::vector<std::vector<Interval>> lists_;
  // A copy of each list's last interval (a list is made with its first):
  // most accesses start after every interval recorded before and most
  // queries end past them all, and the copy answers both without a read of
  // the list's end on a cold tile.
  std::vector<Interval> tails_;
  mutable size_t last_ = 0;
};

}  // namespace vyr_codegen::exchange
