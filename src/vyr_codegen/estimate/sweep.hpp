// The boxes of one side of a conversion that meet a box of the other side,
// found without testing every pair: the boxes sorted along one axis, and
// the boxes of one start on that axis (a band of a grid) sorted along a
// second axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vyr_codegen::estimate::sweep {

// Boxes of one rank, stored flat: axis i of box b is
// [bounds[2 (b rank + i)], bounds[2 (b rank + i) + 1]).
struct Boxes {
  std::span<const uint32_t> bounds;
  size_t rank = 0;

  size_t count() const { return rank == 0 ? 0 : bounds.size() / (2 * rank); }
  uint32_t start(size_t b, size_t axis) const { return bounds[2 * (b * rank + axis)]; }
  uint32_t end(size_t b, size_t axis) const { return bounds[2 * (b * rank + axis) + 1]; }
};

// Whether box `b` and `query` (2 rank bounds) share an element on every axis:
// on each, the larger start lies below the smaller end.
bool meet(const Boxes& boxes, size_t b, std::span<const uint32_t> query);

// The boxes sorted along a sweep axis, with the running maximum of their
// ends, so the boxes that can meet a query form one window of that order.
// Within a long run of boxes sharing a start on the sweep axis, a second
// sorting along a cross axis narrows the run to the boxes that can meet the
// query there. Storage is kept from one `build` to the next; the boxes must
// outlive the queries.
class SweepIndex {
 public:
  // Runs shorter than this are tested box by box.
  static constexpr size_t long_run = 16;

  // Indexes `boxes` along `sweep`, and long runs along `cross` (ignored when
  // it is `sweep`). Both are axes of the boxes.
  void build(Boxes boxes, size_t sweep, size_t cross);

  size_t sweep_axis() const { return sweep_; }

  // The boxes in sweep order: ascending starts on the sweep axis.
  std::span<const uint32_t> order() const { return order_; }

  // [first, last) of `order` holding every box that may meet [start, end)
  // on the sweep axis.
  std::pair<size_t, size_t> window(uint32_t start, uint32_t end) const;

  // Replaces `out` with the boxes that meet `query` on every axis, in sweep
  // order.
  void meeting(std::span<const uint32_t> query, std::vector<uint32_t>& out) const;

 private:
  Boxes boxes_;
  size_t sweep_ = 0;
  size_t cross_ = 0;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> running_end_;
  // Runs of equal sweep start: run r holds positions [runs_[r], runs_[r + 1]).
  std::vector<uint32_t> runs_;
  std::vector<uint32_t> run_of_;  // per position
  // Per run, its positions sorted by cross start, with those starts and the
  // running maximum of the cross ends from the run's beginning.
  std::vector<uint32_t> cross_positions_;
  std::vector<uint32_t> cross_starts_;
  std::vector<uint32_t> cross_running_end_;
};

}  // namespace vyr_codegen::estimate::sweep
