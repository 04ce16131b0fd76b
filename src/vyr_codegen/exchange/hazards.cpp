/*
 * Stores each memory element's access intervals in start order, each with the running maximum end,
 * so an overlap query costs one binary search per element. Elements and lists live in two parallel
 * vectors sorted by element and are reached through `find`, whose one-entry memo `record` must
 * rewrite whenever an insertion shifts later positions.
 */
#include "vyr_codegen/exchange/hazards.hpp"

#include <algorithm>
#include <iterator>

namespace vyr_codegen::exchange {

size_t MemoryHistory::find(uint32_t element) const {
  if (last_known_ && last_element_ == element) return last_at_;
  const auto at = std::lower_bound(elements_.begin(), elements_.end(), element);
  last_element_ = element;
  // A miss is remembered as `none`, so `record` overwrites the memo when it adds that element.
  last_at_ = at == elements_.end() || *at != element ? none : static_cast<size_t>(at - elements_.begin());
  last_known_ = true;
  return last_at_;
}

std::span<const Interval> MemoryHistory::intervals(uint32_t element) const {
  const size_t at = find(element);
  if (at == none) return {};
  return lists_[at].intervals;
}

void MemoryHistory::record(std::span<const uint32_t> elements, uint32_t start, uint32_t end) {
  for (uint32_t element : elements) {
    const size_t at = find(element);
    if (at == none) {
      // Every later position moves up one: the new element's is remembered.
      const auto place = std::lower_bound(elements_.begin(), elements_.end(), element);
      const auto p = place - elements_.begin();
      elements_.insert(place, element);
      const Interval first{start, end, end};
      lists_.insert(lists_.begin() + p, List{first, {first}});
      last_element_ = element;
      last_at_ = static_cast<size_t>(p);
      last_known_ = true;
      continue;
    }
    List& l = lists_[at];
    // Accesses are mostly recorded in start order: most go at the end.
    if (l.tail.start <= start) {
      // No recorded start exceeds `start`, so appending keeps the order; equal starts land last,
      // as the search below also places them.
      l.tail = Interval{start, end, std::max(l.tail.reach, end)};
      l.intervals.push_back(l.tail);
      continue;
    }
    std::vector<Interval>& list = l.intervals;
    // After every interval with an equal start.
    const auto after = std::upper_bound(list.begin(), list.end(), start,
                                        [](uint32_t s, const Interval& i) { return s < i.start; });
    const size_t p = static_cast<size_t>(after - list.begin());
    list.insert(after, Interval{start, end, 0});
    // Reach is rebuilt from the inserted slot on, seeded with the maximum before it: 5..300 into
    // starts 0, 10, 50 (reach 100) goes at p = 1 and sets 300 there and after.
    uint32_t reach = p > 0 ? list[p - 1].reach : 0;
    for (size_t k = p; k < list.size(); ++k) {
      reach = std::max(reach, list[k].end);
      list[k].reach = reach;
    }
    l.tail = list.back();
  }
}

std::optional<uint32_t> MemoryHistory::conflict_end(std::span<const uint32_t> elements, uint32_t start,
                                                    uint32_t end) const {
  std::optional<uint32_t> result;
  if (elements.empty() || elements_.empty()) return result;
  for (uint32_t element : elements) {
    const size_t at = find(element);
    if (at == none) continue;
    // The last interval that begins before `end`: its reach is the latest end
    // of every interval that could overlap.
    const List& l = lists_[at];
    uint32_t reach = l.tail.reach;
    if (l.tail.start >= end) {
      const std::vector<Interval>& list = l.intervals;
      const auto after = std::lower_bound(list.begin(), list.end(), end,
                                          [](const Interval& i, uint32_t e) { return i.start < e; });
      if (after == list.begin()) continue;
      reach = std::prev(after)->reach;
    }
    // That reach belongs to an interval starting before `end`, so reach > start proves an overlap:
    // with 0..10 and 20..30, the query 10..20 sees only reach 10, which is no conflict.
    if (reach > start && (!result || reach > *result)) result = reach;
  }
  return result;
}

}  // namespace vyr_codegen::exchange
