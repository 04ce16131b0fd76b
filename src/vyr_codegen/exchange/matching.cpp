/*
 * Orders a point-to-point phase wave by wave. `order` ranks transfers by their index in `priority`
 * and feeds those without hazard predecessors to `ReadyPairs`, which keeps a min-heap per (source,
 * receiver) pair and, per source, the pair firsts in sorted order. Each wave runs `WaveMatching`
 * over those candidate lists, places every matched transfer, then releases successors whose
 * predecessors are all placed.
 */
#include "vyr_codegen/exchange/matching.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

#include "vyr_support/fatal.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::exchange::matching {

namespace {

// Marks a source off the current search layers, and is the position of a transfer absent from
// `priority`, after every listed one.
constexpr uint64_t unreached = std::numeric_limits<uint64_t>::max();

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

  // Each pass layers the sources by breadth-first search from the free ones through matched
  // receivers, then augments along those layers; it stops when every source is matched, no free
  // receiver is reachable, or a pass adds nothing.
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
    // Candidates are tried in list order, so a source takes its earliest-positioned transfer whose
    // receiver is free or whose holder, one layer deeper, can move elsewhere.
    for (size_t t : candidates_[u]) {
      const uint16_t d = receiver(t);
      const std::optional<uint16_t> v = matched_source_[d];
      if (!v || (distance_[*v] == distance_[u] + 1 && augment_ready_matching(*v))) {
        matched_transfer_[u] = t;
        matched_source_[d] = u;
        return true;
      }
    }
    // A dead end: marking it keeps the rest of this pass from searching it again.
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

// Per-tile vectors are indexed by tile, so a tile at or past `tile_count` is fatal.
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
  // The busiest tile's send or receive count against q = ceil(n / min(senders, receivers)): tile 0
  // sending six and tiles 1..4 one each gives n = 10, spread 5, q = 2, and 6 > 4 declines; with
  // tile 0 sending four, n = 8, q = 2, and 4 passes.
  const size_t most = std::max(*std::max_element(sends.begin(), sends.end()),
                               *std::max_element(receives.begin(), receives.end()));
  const size_t n = problem.transfers.size();
  const size_t spread = std::max<size_t>(1, std::min(senders, receivers));
  const size_t q = n / spread + (n % spread != 0 ? 1 : 0);
  return most > 2 * q;
}

}  // namespace

ReadyPairs::ReadyPairs(const SchedulingProblem& problem, const std::vector<uint64_t>& position)
    : problem_(problem), position_(position), candidates_(problem.tile_count), pair_of_(problem.transfers.size()) {
  vyr_support::HashMap<uint32_t, uint32_t> index;
  for (size_t t = 0; t < problem.transfers.size(); ++t) {
    // Both tiles fit in 16 bits, so each key names one pair; a new key takes the index of the heap
    // appended next.
    const uint32_t key = uint32_t{source(t)} << 16 | receiver(t);
    const auto [at, inserted] = index.try_emplace(key, static_cast<uint32_t>(pairs_.size()));
    if (inserted) pairs_.emplace_back();
    pair_of_[t] = at->second;
  }
}

void ReadyPairs::insert(size_t t) {
  std::vector<Ready>& pair = pairs_[pair_of_[t]];
  const Ready entry{position_[t], t};
  // An arrival that beats the pair's first replaces it among the source's candidates; otherwise
  // the candidates stay as they are.
  if (pair.empty() || entry < pair.front()) {
    if (!pair.empty()) drop_candidate(pair.front().second);
    add_candidate(t);
  }
  pair.push_back(entry);
  // `std::greater` makes a min-heap on (position, transfer), so front() is the pair's first.
  std::push_heap(pair.begin(), pair.end(), std::greater<>{});
}

void ReadyPairs::place(size_t t) {
  std::vector<Ready>& pair = pairs_[pair_of_[t]];
  if (pair.empty() || pair.front().second != t) vyr_support::fatal("placed transfer is in the ready map");
  std::pop_heap(pair.begin(), pair.end(), std::greater<>{});
  pair.pop_back();
  drop_candidate(t);
  // The pair's next first, if any, takes its place among the candidates.
  if (!pair.empty()) add_candidate(pair.front().second);
}

std::vector<size_t>::iterator ReadyPairs::candidate_place(size_t t) {
  std::vector<size_t>& list = candidates_[source(t)];
  // A source lists one candidate per receiver, so (position, receiver) is unique in its list and
  // the search lands on `t` itself when present.
  return std::lower_bound(list.begin(), list.end(), candidate_key(t),
                          [&](size_t c, const std::pair<uint64_t, uint16_t>& key) { return candidate_key(c) < key; });
}

void ReadyPairs::add_candidate(size_t t) { candidates_[source(t)].insert(candidate_place(t), t); }

void ReadyPairs::drop_candidate(size_t t) {
  const auto at = candidate_place(t);
  if (at == candidates_[source(t)].end() || *at != t) vyr_support::fatal("placed transfer is in the ready map");
  candidates_[source(t)].erase(at);
}

std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, std::span<const size_t> priority) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  if (n < 2) return std::nullopt;
  if (std::any_of(transfers.begin(), transfers.end(),
                  [](const PendingTransfer& t) { return t.destinations.size() != 1; })) {
    return std::nullopt;
  }
  if (too_uneven(problem)) return std::nullopt;

  // Transfers `priority` omits keep `unreached`; entries past `n` are ignored.
  std::vector<uint64_t> position(n, unreached);
  for (size_t i = 0; i < priority.size(); ++i) {
    if (priority[i] < n) position[priority[i]] = i;
  }
  std::vector<size_t> remaining(n);
  for (size_t t = 0; t < n; ++t) remaining[t] = problem.predecessors[t].size();
  for (const PendingTransfer& p : transfers) {
    if (p.words == 0 || (p.width == ExchangeItemWidth::Paired && p.words % 2 != 0)) return std::nullopt;
  }
  ReadyPairs ready(problem, position);
  for (size_t t = 0; t < n; ++t) {
    if (remaining[t] == 0) ready.insert(t);
  }

  auto by_position = [&](size_t a, size_t b) { return position[a] < position[b]; };
  const std::vector<std::vector<size_t>>& candidates = ready.candidates();
  std::vector<size_t> output;
  output.reserve(n);
  std::vector<uint16_t> sources;
  std::vector<size_t> wave;
  while (output.size() < n) {
    sources.clear();
    for (size_t s = 0; s < problem.tile_count; ++s) {
      if (!candidates[s].empty()) sources.push_back(static_cast<uint16_t>(s));
    }
    // Sources go by their best candidate's position, tile breaking ties, so higher-priority
    // sources pick first. With 0: 0->5, 1: 0->6, 2: 1->5 and priority 0, 1, 2, tile 0 takes 5,
    // tile 1 fails, and the next pass moves tile 0 to 6: the wave is {1, 2}, then {0}.
    std::stable_sort(sources.begin(), sources.end(), [&](uint16_t a, uint16_t b) {
      return position[candidates[a].front()] < position[candidates[b].front()];
    });
    WaveMatching matching(problem, candidates, sources);
    matching.run();
    wave.clear();
    for (const auto& t : matching.matched_transfers()) {
      if (t) wave.push_back(*t);
    }
    std::stable_sort(wave.begin(), wave.end(), by_position);
    // Nothing ready with transfers left: the problem's edges go backwards.
    if (wave.empty()) return std::nullopt;
    // Every placed transfer leaves before any successor arrives: a successor
    // may share a pair with a later transfer of the wave, which must still be
    // that pair's first.
    for (size_t t : wave) {
      ready.place(t);
      output.push_back(t);
    }
    // Successors released here join only the next wave's candidates.
    for (size_t t : wave) {
      for (size_t u : problem.successors[t]) {
        if (--remaining[u] == 0) ready.insert(u);
      }
    }
  }
  return output;
}

}  // namespace vyr_codegen::exchange::matching
