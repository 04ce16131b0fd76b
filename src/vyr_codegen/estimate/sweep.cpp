/*
 * Finds the boxes that overlap a query box by sorting them along a sweep axis and bounding
 * candidates with binary searches. `build` sorts the box indices by sweep start, records each
 * position's start and the running maximum of sweep ends, and groups equal starts into runs; runs
 * of at least `long_run` boxes are also sorted by cross start with their own running ends.
 * `meeting` narrows to the sweep window, then tests each box of a short run or, in a long run,
 * narrows again on the cross axis, returning boxes in sweep order. The bounds span is held, not
 * copied, from `build` to the queries.
 */
#include "vyr_codegen/estimate/sweep.hpp"

#include <algorithm>

namespace vyr_codegen::estimate::sweep {

namespace {

// The first index of [begin, end) whose running end passes `start`, and the
// first from which starts reach `end`: outside them no box can meet
// [start, end).
std::pair<size_t, size_t> bounded(const std::vector<uint32_t>& starts, const std::vector<uint32_t>& running_end,
                                  size_t begin, size_t end, uint32_t query_start, uint32_t query_end) {
  // Running ends never decrease, so they can be binary searched though the ends themselves are
  // unsorted; a box before `first` ends at or below its running end, hence at or before
  // query_start.
  const auto first = std::partition_point(running_end.begin() + begin, running_end.begin() + end,
                                          [&](uint32_t e) { return e <= query_start; });
  // Starts ascend; from `last` on, every box starts at or after query_end.
  const auto last =
      std::partition_point(starts.begin() + begin, starts.begin() + end, [&](uint32_t s) { return s < query_end; });
  const size_t f = static_cast<size_t>(first - running_end.begin());
  const size_t l = static_cast<size_t>(last - starts.begin());
  // Clamped so a window past every end gives first == last, not an inverted range. Example: starts
  // {0, 2, 5}, ends {10, 3, 6}, running ends {10, 10, 10}, query [4, 5): first 0, last 2; box 1 is
  // a candidate though [2, 3) misses, and `meet` drops it.
  return {f, std::max(f, l)};
}

}  // namespace

bool meet(const Boxes& boxes, size_t b, std::span<const uint32_t> query) {
  for (size_t i = 0; i < boxes.rank; ++i) {
    // Half-open: touching intervals, or an empty one on either side, share no element; with rank 0
    // the loop is skipped and any query meets.
    if (std::max(boxes.start(b, i), query[2 * i]) >= std::min(boxes.end(b, i), query[2 * i + 1])) return false;
  }
  return true;
}

void SweepIndex::build(Boxes boxes, size_t sweep, size_t cross) {
  boxes_ = boxes;
  sweep_ = sweep;
  cross_ = cross;
  const size_t n = boxes.count();
  order_.resize(n);
  for (uint32_t b = 0; b < n; ++b) order_[b] = b;
  // std::sort is not stable, so boxes of equal sweep start land in no set order; results follow
  // `order_`.
  std::sort(order_.begin(), order_.end(),
            [&](uint32_t x, uint32_t y) { return boxes.start(x, sweep) < boxes.start(y, sweep); });
  starts_.clear();
  running_end_.clear();
  runs_.clear();
  run_of_.clear();
  uint32_t reach = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t b = order_[k];
    // A run opens at position 0 and wherever the start changes; starts_ still ends with the
    // previous box's start here.
    if (k == 0 || boxes.start(b, sweep) != starts_.back()) runs_.push_back(static_cast<uint32_t>(k));
    run_of_.push_back(static_cast<uint32_t>(runs_.size() - 1));
    starts_.push_back(boxes.start(b, sweep));
    reach = std::max(reach, boxes.end(b, sweep));
    running_end_.push_back(reach);
  }
  // Sentinel: run r ends at runs_[r + 1], the last run at n.
  runs_.push_back(static_cast<uint32_t>(n));
  // Sized for every position but filled only inside long runs; short-run entries are never read,
  // since `meeting` applies the same length test.
  cross_positions_.resize(n);
  cross_starts_.resize(n);
  cross_running_end_.resize(n);
  // With cross equal to sweep there is nothing to narrow; every run is scanned.
  if (cross == sweep) return;
  for (size_t r = 0; r + 1 < runs_.size(); ++r) {
    const uint32_t begin = runs_[r];
    const uint32_t end = runs_[r + 1];
    if (end - begin < long_run) continue;
    // Positions, not box indices, are sorted, so `meeting` can restore sweep order by sorting them
    // back.
    for (uint32_t k = begin; k < end; ++k) cross_positions_[k] = k;
    std::sort(cross_positions_.begin() + begin, cross_positions_.begin() + end,
              [&](uint32_t x, uint32_t y) { return boxes.start(order_[x], cross) < boxes.start(order_[y], cross); });
    // The running cross end restarts at each run, since `bounded` searches it only within [begin,
    // end).
    uint32_t cross_reach = 0;
    for (uint32_t k = begin; k < end; ++k) {
      const uint32_t b = order_[cross_positions_[k]];
      cross_starts_[k] = boxes.start(b, cross);
      cross_reach = std::max(cross_reach, boxes.end(b, cross));
      cross_running_end_[k] = cross_reach;
    }
  }
}

std::pair<size_t, size_t> SweepIndex::window(uint32_t start, uint32_t end) const {
  return bounded(starts_, running_end_, 0, order_.size(), start, end);
}

void SweepIndex::meeting(std::span<const uint32_t> query, std::vector<uint32_t>& out) const {
  out.clear();
  const auto [first, last] = window(query[2 * sweep_], query[2 * sweep_ + 1]);
  if (first == last) return;
  // Every run overlapping the window, from the run of its first position to that of its last.
  for (uint32_t r = run_of_[first]; r <= run_of_[last - 1]; ++r) {
    const size_t begin = runs_[r];
    const size_t end = runs_[r + 1];
    if (cross_ == sweep_ || end - begin < long_run) {
      // Only the part of the run inside the window.
      for (size_t k = std::max(begin, first); k < std::min(end, last); ++k) {
        if (meet(boxes_, order_[k], query)) out.push_back(order_[k]);
      }
      continue;
    }
    // Positions first, sorted back into sweep order, then their boxes.
    const size_t mark = out.size();
    const auto [from, to] =
        bounded(cross_starts_, cross_running_end_, begin, end, query[2 * cross_], query[2 * cross_ + 1]);
    for (size_t j = from; j < to; ++j) {
      const uint32_t k = cross_positions_[j];
      // Pushes the position k; it becomes a box index after the sort below.
      if (meet(boxes_, order_[k], query)) out.push_back(k);
    }
    std::sort(out.begin() + static_cast<ptrdiff_t>(mark), out.end());
    for (size_t j = mark; j < out.size(); ++j) out[j] = order_[out[j]];
  }
}

}  // namespace vyr_codegen::estimate::sweep
