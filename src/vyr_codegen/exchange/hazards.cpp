#include "vyr_codegen/exchange/hazards.hpp"

#include <algorithm>
#include <iterator>

namespace vyr_codegen::exchange {

size_t MemoryHistory::find(uint32_t element) const {
  if (last_ < elements_.size() && elements_[last_] == element) return last_;
  const auto at = std::lower_bound(elements_.begin(), elements_.end(), element);
  if (at == elements_.end() || *at != element) return elements_.size();
  last_ = static_cast<size_t>(at - elements_.begin());
  return last_;
}

std::span<const Interval> MemoryHistory::intervals(uint32_t element) const {
  const size_t at = find(element);
  if (at == elements_.size()) return {};
  return lists_[at];
}

void MemoryHistory::record(std::span<const uint32_t> elements, uint32_t start, uint32_t end) {
  for (uint32_t element : elements) {
    size_t at = find(element);
    if (at == elements_.size()) {
      at = static_cast<size_t>(std::lower_bound(elements_.begin(), elements_.end(), element) - elements_.begin());
      elements_.insert(elements_.begin() + static_cast<std::ptrdiff_t>(at), element);
      lists_.emplace(lists_.begin() + static_cast<std::ptrdiff_t>(at));
      tails_.insert(tails_.begin() + static_cast<std::ptrdiff_t>(at), Interval{start, end, end});
      last_ = at;
      lists_[at].push_back(tails_[at]);
      continue;
    }
    std::vector<Interval>& list = lists_[at];
    Interval& tail = tails_[at];
    // Accesses are mostly recorded in start order: most go at the end.
    if (tail.start <= start) {
      tail = Interval{start, end, std::max(tail.reach, end)};
      list.push_back(tail);
      continue;
    }
    // After every interval with an equal start.
    const auto after = std::upper_bound(list.begin(), list.end(), start,
                                        [](uint32_t s, const Interval& i) { return s < i.start; });
    const size_t p = static_cast<size_t>(after - list.begin());
    list.insert(after, Interval{start, end, 0});
    uint32_t reach = p > 0 ? list[p - 1].reach : 0;
    for (size_t k = p; k < list.size(); ++k) {
      reach = std::max(reach, list[k].end);
      list[k].reach = reach;
    }
    tail = list.back();
  }
}

std::optional<uint32_t> MemoryHistory::conflict_end(std::span<const uint32_t> elements, uint32_t start,
                                                    uint32_t end) const {
  std::optional<uint32_t> result;
  if (elements.empty() || elements_.empty()) return result;
  for (uint32_t element : elements) {
    const size_t at = find(element);
    if (at == elements_.size()) continue;
    // The last interval that begins before `end`: its reach is the latest end
    // of every interval that could overlap.
    uint32_t reach = tails_[at].reach;
    if (tails_[at].start >= end) {
      const std::vector<Interval>& list = lists_[at];
      const auto after = std::lower_bound(list.begin(), list.end(), end,
                                          [](const Interval& i, uint32_t e) { return i.start < e; });
      if (after == list.begin()) continue;
      reach = std::prev(after)->reach;
    }
    if (reach > start && (!result || reach > *result)) result = reach;
  }
  return result;
}

}  // namespace vyr_codegen::exchange
