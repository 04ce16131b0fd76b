#include "vyr_codegen/exchange/matching.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange::matching {

namespace {

constexpr uint64_t unreached = std::numeric_limits<uint64_t>::max();

using ReadySet = std::set<std::pair<uint64_t, size_t>>;

// One wave's maximum matching between source tiles and receiving tiles
// (Hopcroft and Karp), visiting sources and candidates in the given orders.
class WaveMatching {
 public:
  WaveMatching(const SchedulingProblem& problem, const std::vector<std::vector<size_t>>& candidates,
               const std::vector<uint16_t>& sources)
      : problem_(problem),
        candidates_(candidates),
        sources_(sources),
        matched_transfer_(problem.tile_count),
        matched_source_(problem.tile_count),
        distance_(problem.tile_count, unreached) {}

  void run() {
    for (;;) {
      std::deque<uint16_t> queue;
      for (uint16_t u : sources_) {
        if (!matched_transfer_[u]) {
          distance_[u] = 0;
          queue.push_back(u);
        } else {
          distance_[u] = unreached;
        }
      }
      if (queue.empty()) return;
      bool free_reached = false;
      while (!queue.empty()) {
        const uint16_t u = queue.front();
        queue.pop_front();
        for (size_t t : candidates_[u]) {
          const std::optional<uint16_t>& v = matched_source_[receiver(t)];
          if (!v) {
            free_reached = true;
          } else if (distance_[*v] == unreached) {
            distance_[*v] = distance_[u] + 1;
            queue.push_back(*v);
          }
        }
      }
      if (!free_reached) return;
      bool augmented = false;
      for (uint16_t u : sources_) {
        if (!matched_transfer_[u] && augment_ready_matching(u)) augmented = true;
      }
      if (!augmented) return;
    }
  }

  // The augmenting-path search from source `u`.
  bool augment_ready_matching(uint16_t u) {
    for (size_t t : candidates_[u]) {
      const uint16_t d = receiver(t);
      const std::optional<uint16_t> v = matched_source_[d];
      if (!v || (distance_[*v] == distance_[u] + 1 && augment_ready_matching(*v))) {
        matched_transfer_[u] = t;
        matched_source_[d] = u;
        return true;
      }
    }
    distance_[u] = unreached;
    return false;
  }

  const std::vector<std::optional<size_t>>& matched_transfers() const { return matched_transfer_; }

 private:
  uint16_t receiver(size_t t) const { return problem_.transfers[t].destinations[0].tile; }

  const SchedulingProblem& problem_;
  const std::vector<std::vector<size_t>>& candidates_;
  const std::vector<uint16_t>& sources_;
  std::vector<std::optional<size_t>> matched_transfer_;  // per source tile
  std::vector<std::optional<uint16_t>> matched_source_;  // per receiving tile
  std::vector<uint64_t> distance_;
};

void check_tile(uint16_t tile, uint16_t tile_count) {
  if (tile >= tile_count) vyr_support::fatal("matching transfer tile is below the tile count");
}

// Whether the busiest tile carries more than twice the load an even spread
// over the sending or receiving tiles would give it.
bool too_uneven(const SchedulingProblem& problem) {
  std::vector<size_t> sends(problem.tile_count, 0);
  std::vector<size_t> receives(problem.tile_count, 0);
  for (const PendingTransfer& t : problem.transfers) {
    check_tile(t.source_tile, problem.tile_count);
    check_tile(t.destinations[0].tile, problem.tile_count);
    ++sends[t.source_tile];
    ++receives[t.destinations[0].tile];
  }
  const size_t senders = static_cast<size_t>(std::count_if(sends.begin(), sends.end(), [](size_t c) { return c > 0; }));
  const size_t receivers =
      static_cast<size_t>(std::count_if(receives.begin(), receives.end(), [](size_t c) { return c > 0; }));
  const size_t most = std::max(*std::max_element(sends.begin(), sends.end()),
                               *std::max_element(receives.begin(), receives.end()));
  const size_t n = problem.transfers.size();
  const size_t spread = std::max<size_t>(1, std::min(senders, receivers));
  const size_t q = n / spread + (n % spread != 0 ? 1 : 0);
  return most > 2 * q;
}

}  // namespace

std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, std::span<const size_t> priority) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  if (n < 2) return std::nullopt;
  if (std::any_of(transfers.begin(), transfers.end(),
                  [](const PendingTransfer& t) { return t.destinations.size() != 1; })) {
    return std::nullopt;
  }
  if (too_uneven(problem)) return std::nullopt;

  std::vector<uint64_t> position(n, unreached);
  for (size_t i = 0; i < priority.size(); ++i) {
    if (priority[i] < n) position[priority[i]] = i;
  }
  std::vector<size_t> remaining(n);
  for (size_t t = 0; t < n; ++t) remaining[t] = problem.predecessors[t].size();
  // Per source tile, per receiving tile: the ready transfers by position.
  std::vector<std::map<uint16_t, ReadySet>> ready(problem.tile_count);
  auto insert = [&](size_t t) {
    ready[transfers[t].source_tile][transfers[t].destinations[0].tile].emplace(position[t], t);
  };
  for (size_t t = 0; t < n; ++t) {
    const PendingTransfer& p = transfers[t];
    if (p.words == 0 || (p.width == ExchangeItemWidth::Paired && p.words % 2 != 0)) return std::nullopt;
    if (remaining[t] == 0) insert(t);
  }

  auto by_position = [&](size_t a, size_t b) { return position[a] < position[b]; };
  std::vector<size_t> output;
  output.reserve(n);
  while (output.size() < n) {
    std::vector<std::vector<size_t>> candidates(problem.tile_count);
    std::vector<uint16_t> sources;
    for (size_t s = 0; s < problem.tile_count; ++s) {
      for (const auto& [destination, set] : ready[s]) candidates[s].push_back(set.begin()->second);
      std::stable_sort(candidates[s].begin(), candidates[s].end(), by_position);
      if (!candidates[s].empty()) sources.push_back(static_cast<uint16_t>(s));
    }
    std::stable_sort(sources.begin(), sources.end(), [&](uint16_t a, uint16_t b) {
      return position[candidates[a].front()] < position[candidates[b].front()];
    });
    WaveMatching matching(problem, candidates, sources);
    matching.run();
    std::vector<size_t> wave;
    for (const auto& t : matching.matched_transfers()) {
      if (t) wave.push_back(*t);
    }
    std::stable_sort(wave.begin(), wave.end(), by_position);
    // Nothing ready with transfers left: the problem's edges go backwards.
    if (wave.empty()) return std::nullopt;
    for (size_t t : wave) {
      auto& by_destination = ready[transfers[t].source_tile];
      const auto entry = by_destination.find(transfers[t].destinations[0].tile);
      if (entry == by_destination.end() || entry->second.erase({position[t], t}) != 1) {
        vyr_support::fatal("placed transfer is in the ready map");
      }
      if (entry->second.empty()) by_destination.erase(entry);
      output.push_back(t);
      for (size_t u : problem.successors[t]) {
        if (--remaining[u] == 0) insert(u);
      }
    }
  }
  return output;
}

}  // namespace vyr_codegen::exchange::matching
