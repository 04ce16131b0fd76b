// A register value over time: what it holds from each cycle on. Values are
// set in the order of the cycles they take effect at, which exchange rows
// guarantee (a control takes effect at or after the previous one's end).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vyr_sim {

class Timeline {
 public:
  explicit Timeline(uint32_t initial = 0) : initial_(initial) {}

  // From `cycle` on the value is `value` (a later set at the same cycle wins).
  void set(uint64_t cycle, uint32_t value) { changes_.emplace_back(cycle, value); }

  // The value in effect at `cycle`.
  uint32_t at(uint64_t cycle) const {
    auto it = std::upper_bound(changes_.begin(), changes_.end(), cycle,
                               [](uint64_t c, const std::pair<uint64_t, uint32_t>& e) { return c < e.first; });
    return it == changes_.begin() ? initial_ : std::prev(it)->second;
  }

  // Every value it takes, the initial one first.
  template <class F>
  void for_each_value(F&& f) const {
    f(initial_);
    for (const auto& [cycle, value] : changes_) f(value);
  }

 private:
  uint32_t initial_;
  std::vector<std::pair<uint64_t, uint32_t>> changes_;
};

}  // namespace vyr_sim
