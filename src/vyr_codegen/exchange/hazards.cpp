#include "vyr_codegen/exchange/hazards.hpp"

#include <algorithm>

namespace vyr_codegen::exchange {

void MemoryHistory::record(std::span<const uint32_t> elements, uint32_t start, uint32_t end) {
  for (uint32_t element : elements) {
    std::vector<Interval>& list = intervals_[element];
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
    auto found = intervals_.find(element);
    if (found == intervals_.end() || found->second.empty()) continue;
    const std::vector<Interval>& list = found->second;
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
