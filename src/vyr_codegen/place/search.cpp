/*
 * Places one tile's allocation requests by bounded depth-first search with forward checking. solve
 * turns each request into Domains of candidate starts over the arena's free ranges, returns early
 * with the excess when the peak of live domain sizes exceeds the free bytes, and otherwise builds
 * a symmetric conflict matrix by mapping each conflict root to the request that holds it.
 * Search::visit then picks the most constrained unassigned request, tries its candidate starts,
 * and prunes the other unassigned requests' domains before recursing. The visits and work counters
 * it shares across recursion bound the whole search.
 */
#include "vyr_codegen/place/search.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "vyr_codegen/place/arena.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::place::search {

using vyr_support::checked_align_up;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

void Domain::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Domain").field("start", start).field("end", end).field("step", step).field("size", size).finish();
}

// Below, a keeps a + size <= lo, so the top is lo - size rounded down to step; above, a >= hi
// rounded up to step. E.g. {512, 768, 16, 64} without [576, 640) gives {512, 512} and {640, 768}.
// There is no below part when lo < size, and no above part when rounding hi up overflows.
std::vector<Domain> Domain::without(uint32_t lo, uint32_t hi) const {
  if (step == 0) vyr_support::fatal("placement domain has step 0");
  std::vector<Domain> out;
  if (lo >= size) {
    const uint32_t limit = lo - size;
    const uint32_t below_end = std::min(end, limit - limit % step);
    if (start <= below_end) out.push_back({start, below_end, step, size});
  }
  if (const auto above = checked_align_up(hi, step)) {
    const uint32_t above_start = std::max(start, *above);
    if (above_start <= end) out.push_back({above_start, end, step, size});
  }
  return out;
}

namespace {

// The smallest size over a request's domains, or 0 when it has none, stands for that request's
// live bytes in solve's peak.
uint64_t weight(const std::vector<Domain>& domains) {
  if (domains.empty()) return 0;
  uint32_t smallest = std::numeric_limits<uint32_t>::max();
  for (const Domain& d : domains) smallest = std::min(smallest, d.size);
  return smallest;
}

// Where an allocation in the domain may begin or end on a bank boundary, plus
// the domain's two ends; ascending, without repeats.
std::vector<uint32_t> candidate_starts(const Domain& d) {
  // The bank is 32768 from high_region up and 16384 below. Each boundary b up to end + size adds b
  // rounded up to step, which begins there, and b - size rounded down, which ends there. E.g. with
  // bank 16384, step 4, size 0x2000 and [0x50000, 0x56000], the result is 0x50000, 0x52000,
  // 0x54000 and 0x56000.
  std::vector<uint32_t> starts{d.start, d.end};
  const uint32_t bank = d.start >= high_region ? 32768 : 16384;
  const uint32_t limit = saturating_add(d.end, d.size);
  std::optional<uint32_t> b = checked_align_up(d.start, bank);
  while (b && *b <= limit) {
    if (const auto up = checked_align_up(*b, d.step); up && *up >= d.start && *up <= d.end) starts.push_back(*up);
    if (*b >= d.size) {
      const uint32_t down = *b - d.size;
      const uint32_t aligned = down - down % d.step;
      if (aligned >= d.start && aligned <= d.end) starts.push_back(aligned);
    }
    b = vyr_support::checked_add(*b, bank);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

}  // namespace

bool Search::visit(std::vector<std::vector<Domain>> domains, Assignment& assignment) {
  if (exhausted()) return false;
  ++visits;

  // The most constrained unassigned request.
  std::optional<size_t> chosen;
  using Key = std::tuple<bool, bool, uint64_t, int64_t, int64_t, size_t>;
  // Smallest key wins: a request with no domain first, so it fails at once; then requests whose
  // lifetime ends at after_program; then fewest candidates per byte scaled by alignment; then more
  // conflicts, more bytes and the lower index.
  Key best{};
  for (size_t i = 0; i < requests.size(); ++i) {
    if (assignment[i]) continue;
    const AllocationRequest& r = requests[i];
    uint64_t count = 0;
    for (const Domain& d : domains[i]) count = saturating_add(count, uint64_t{(d.end - d.start) / d.step} + 1);
    // E.g. 251 candidates with alignment 4 and 100 bytes give 1004 / 100 = 10.
    const uint64_t q = saturating_mul(count, uint64_t{r.alignment}) / std::max<uint64_t>(r.bytes, 1);
    const auto row = static_cast<int64_t>(std::count(conflicts[i].begin(), conflicts[i].end(), true));
    const Key key{!domains[i].empty(), r.lifetime.last != after_program, q, -row, -int64_t{r.bytes}, i};
    if (!chosen || key < best) {
      chosen = i;
      best = key;
    }
  }
  // Nothing left unassigned means every request has a range.
  if (!chosen) return true;
  const size_t v = *chosen;
  const AllocationRequest& request = requests[v];

  for (const Domain& d : domains[v]) {
    for (const uint32_t a : candidate_starts(d)) {
      std::vector<std::vector<Domain>> narrowed = domains;
      const uint32_t end = a + d.size;  // a <= d.end, and the domain's candidates fit below 2^32
      bool dead = false;
      for (size_t j = 0; j < requests.size() && !dead; ++j) {
        if (j == v || assignment[j]) continue;
        std::vector<Range> removals;
        // A conflicting request loses every candidate touching the element spans of [a, end)
        // whatever the lifetimes; a non-conflicting one loses [a, end) only when lifetimes
        // overlap, so disjoint lifetimes may share bytes.
        if (conflicts[v][j]) {
          removals = element_spans(a, end);
        } else if (requests[j].lifetime.overlaps(request.lifetime)) {
          removals = {{a, end}};
        }
        for (const auto& [lo, hi] : removals) {
          // Each removal charges work for the domains it scans, against maximum_work.
          work += narrowed[j].size();
          std::vector<Domain> kept;
          for (const Domain& dj : narrowed[j]) {
            for (const Domain& part : dj.without(lo, hi)) kept.push_back(part);
          }
          narrowed[j] = std::move(kept);
        }
        // A request left with no candidate makes this start dead without spending a visit on it.
        if (narrowed[j].empty()) {
          if (exhausted()) return false;
          dead = true;
        }
      }
      if (dead) continue;
      assignment[v] = Range{a, end};
      if (visit(std::move(narrowed), assignment)) return true;
      // The slot is cleared before the next start so later siblings see v unassigned.
      assignment[v].reset();
      if (exhausted()) return false;
    }
  }
  return false;
}

SearchResult solve(std::span<const AllocationRequest> requests, const Arena& arena) {
  std::vector<std::vector<Domain>> domains;
  domains.reserve(requests.size());
  for (const AllocationRequest& r : requests) domains.push_back(place::domains(r, arena.free));

  uint64_t free_bytes = 0;
  for (const auto& [s, e] : arena.free) free_bytes += e - s;
  uint64_t peak = 0;
  // For each request's first step, the live weights of every request alive at that step are
  // summed, e.g. 600 + 600 against 1000 free bytes leaves an excess of 200.
  for (size_t i = 0; i < requests.size(); ++i) {
    uint64_t live = 0;
    for (size_t j = 0; j < requests.size(); ++j) {
      if (requests[j].lifetime.first <= requests[i].lifetime.first &&
          requests[i].lifetime.first <= requests[j].lifetime.last)
        live += weight(domains[j]);
    }
    peak = std::max(peak, live);
  }
  if (peak > free_bytes) return SearchResult{std::nullopt, 0, peak - free_bytes};

  Search state;
  state.requests = requests;
  state.conflicts.assign(requests.size(), std::vector<bool>(requests.size(), false));
  std::map<uint32_t, size_t> holder;
  for (size_t i = 0; i < requests.size(); ++i) {
    // A root held by several requests maps to the last of them.
    for (const RequestMember& m : requests[i].members) holder[m.root] = i;
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    for (const uint32_t c : requests[i].conflicts) {
      auto it = holder.find(c);
      // Conflicts naming a root that no request holds, or one inside the same request, add
      // nothing.
      if (it == holder.end() || it->second == i) continue;
      state.conflicts[i][it->second] = true;
      state.conflicts[it->second][i] = true;
    }
  }
  Search::Assignment assignment(requests.size());
  if (!state.visit(std::move(domains), assignment)) return SearchResult{std::nullopt, state.visits, 0};
  std::vector<Range> out;
  // After a successful visit every slot is set.
  for (const auto& a : assignment) out.push_back(*a);
  return SearchResult{std::move(out), state.visits, 0};
}

}  // namespace vyr_codegen::place::search
