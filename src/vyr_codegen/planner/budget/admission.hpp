// Admitting a batch of entries into a dominance list exactly as `admit`
// would one entry at a time, with each new entry's tests against the entries
// listed before the batch run side by side on the pool. Those tests are most
// of the work: a list holds many whole-board summaries, and every new entry
// is compared with all of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "vyr_support/parallel.hpp"

namespace vyr_codegen::planner::budget::admission {

// What one new entry's tests against the listed entries found, before the
// batch removes any of them: the first listed entry that beats it (no more
// cycles and a dominating summary) or, when none does, each one it beats.
struct Standing {
  std::optional<size_t> beaten_by;
  std::vector<uint8_t> beats;  // per listed entry; empty with `beaten_by`
};

template <class T, class Cycles, class Summary>
Standing standing(std::span<const T> listed, const T& entry, Cycles cycles, Summary summary) {
  Standing out;
  const uint64_t c = cycles(entry);
  const auto& m = summary(entry);
  for (size_t k = 0; k < listed.size(); ++k) {
    if (cycles(listed[k]) <= c && summary(listed[k]).dominates(m)) {
      out.beaten_by = k;
      return out;
    }
  }
  out.beats.resize(listed.size());
  for (size_t k = 0; k < listed.size(); ++k) {
    out.beats[k] = c <= cycles(listed[k]) && m.dominates(summary(listed[k]));
  }
  return out;
}

// `admit` of each of `entries` in order: the same entries stay, in the same
// order, whatever the thread count. Dominance need not be transitive: a
// listed entry that beats a new one but was removed earlier in the batch
// does not turn it away.
template <class T, class Cycles, class Summary>
void admit_all(std::vector<T>& list, std::vector<T> entries, Cycles cycles, Summary summary) {
  const std::span<const T> listed(list);
  const std::vector<Standing> standings = vyr_support::parallel_map(
      entries.size(), [&](size_t j) { return standing(listed, entries[j], cycles, summary); });
  // One at a time, the list would read as the listed entries still kept,
  // then the batch's entries kept so far.
  std::vector<uint8_t> kept(list.size(), 1);
  std::vector<T> added;
  for (size_t j = 0; j < entries.size(); ++j) {
    const uint64_t c = cycles(entries[j]);
    const auto& m = summary(entries[j]);
    const auto beats_entry = [&](const T& e) { return cycles(e) <= c && summary(e).dominates(m); };
    const auto beaten_by_entry = [&](const T& e) { return c <= cycles(e) && m.dominates(summary(e)); };
    const Standing& s = standings[j];
    bool beaten = false;
    if (s.beaten_by) {
      // No listed entry before the first that beats it does; that one may be gone.
      beaten = kept[*s.beaten_by] != 0;
      for (size_t k = *s.beaten_by + 1; !beaten && k < list.size(); ++k) beaten = kept[k] && beats_entry(list[k]);
    }
    if (beaten || std::any_of(added.begin(), added.end(), beats_entry)) continue;
    for (size_t k = 0; k < list.size(); ++k) {
      if (kept[k] && (s.beaten_by ? beaten_by_entry(list[k]) : s.beats[k] != 0)) kept[k] = 0;
    }
    std::erase_if(added, beaten_by_entry);
    added.push_back(std::move(entries[j]));
  }
  size_t next = 0;
  for (size_t k = 0; k < list.size(); ++k) {
    if (!kept[k]) continue;
    if (next != k) list[next] = std::move(list[k]);
    ++next;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(next), list.end());
  list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

}  // namespace vyr_codegen::planner::budget::admission
