#include "vyr_codegen/exchange/hazards.hpp"

#include <algorithm>

namespace vyr_codegen::exchange {

const std::vector<Interval>* MemoryHistory::find(uint32_t element) const {
  if (last_known_ && last_element_ == element) return last_list_;
  auto found = intervals_.find(element);
  last_element_ = element;
  last_list_ = found == intervals_.end() ? nullptr : &found->second;
  last_known_ = true;
  return last_list_;
}

void MemoryHistory::record(std::span<const uint32_t> elements, uint32_t start, uint32_t end) {
  for (uint32_t element : elements) {
    const std::vector<Interval>* known = find(element);
    if (known == nullptr) {
      known = &intervals_[element];
      last_list_ = known;
    }
    // The history owns every list: only the lookup was const.
    std::vector<Interval>& list = const_cast<std::vector<Interval>&>(*known);
    // Accesses are mostly recorded in start order: most go at the end.
    if (list.empty() || list.back().start <= start) {
      list.push_back(Interval{start, end, std::max(list.empty() ? 0 : list.back().reach, end)});
      continue;
    }
    // After every interval with an equal start.
    const auto at = std::upper_bound(list.begin(), list.end(), start,
                                     [](uint32_t s, const Interval& i) { return s < i.start; });
    const size_t p = static_cast<size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
    uint32_t reach = p > 0 ? list[p - 1].reach : 0;
    for (size_t k = p; k < list.size(); ++k) {
      reach = std::max(reach, list[k].end);
      list[k].reach = reach;
    }
  }
}

std::optional<uint32_t> MemoryHistory::conflict_end(std::span<const uint32_t> elements, uint32_t start,
                                                    uint32_t end) const {
  std::optional<uint32_t> result;
  if (elements.empty() || intervals_.empty()) return result;
  for (uint32_t element : elements) {
    const std::vector<Interval>* found = find(element);
    if (found == nullptr || found->empty()) continue;
    const std::vector<Interval>& list = *found;
    // The last interval that begins before `end`: its reach is the latest end
    // of every interval that could overlap.
    const auto after = list.back().start < end ? list.end()
                                               : std::lower_bound(list.begin(), list.end(), end,
                                                                  [](const Interval& i, uint32_t e) { return i.start < e; });
    if (after == list.begin()) continue;
    const uint32_t reach = std::prev(after)->reach;
    if (reach > start && (!result || reach > *result)) result = reach;
  }
  return result;
}

}  // namespace vyr_codegen::exchange
