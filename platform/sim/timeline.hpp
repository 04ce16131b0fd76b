// A register value over time: what it holds from each cycle on. Values are
// set in the order of the cycles they take effect at, which exchange rows
// guarantee (a control takes effect at or after the previous one's end).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vyr_sim {

class Timeline {
 public:
  explicit Timeline(uint32_t initial = 0) : initial_(initial) {}

  // From `cycle` on the value is `value` (a later set at the same cycle wins).
  void set(uint64_t cycle, uint32_t value) {
    if (!changes_.empty() && cycle < changes_.back().first) ordered_ = false;
    changes_.emplace_back(cycle, value);
  }

  // The value in effect at `cycle`.
  uint32_t at(uint64_t cycle) const {
    auto it = std::upper_bound(changes_.begin(), changes_.end(), cycle,
                               [](uint64_t c, const std::pair<uint64_t, uint32_t>& e) { return c < e.first; });
    return it == changes_.begin() ? initial_ : std::prev(it)->second;
  }

  // Reads a timeline at cycles that mostly grow: each read steps forward
  // from where the last one ended instead of searching, and gives what `at`
  // gives for any cycle, in any order.
  class Cursor {
   public:
    uint32_t at(const Timeline& t, uint64_t cycle) {
      if (!t.ordered_ || (next_ > 0 && cycle < t.changes_[next_ - 1].first)) return t.at(cycle);
      while (next_ < t.changes_.size() && t.changes_[next_].first <= cycle) ++next_;
      return next_ == 0 ? t.initial_ : t.changes_[next_ - 1].second;
    }

   private:
    size_t next_ = 0;  // changes before it take effect at or before the last cycle read
  };

  // Every value it takes, the initial one first.
  template <class F>
  void for_each_value(F&& f) const {
    f(initial_);
    for (const auto& [cycle, value] : changes_) f(value);
  }

  // Whether the values were set in the order of their cycles: only then do
  // the spans below say what `at` says.
  bool ordered() const { return ordered_; }

  // Calls f(from, to, value) for every nonempty span of cycles [from, to)
  // over which `at` gives `value`, in order; the last span ends at
  // UINT64_MAX.
  template <class F>
  void for_each_span(F&& f) const {
    uint64_t from = 0;
    uint32_t value = initial_;
    for (const auto& [cycle, next] : changes_) {
      if (cycle > from) f(from, cycle, value);
      from = cycle;
      value = next;
    }
    f(from, UINT64_MAX, value);
  }

 private:
  uint32_t initial_;
  std::vector<std::pair<uint64_t, uint32_t>> changes_;
  bool ordered_ = true;  // set in the order of their cycles: a cursor may step
};

}  // namespace vyr_sim
