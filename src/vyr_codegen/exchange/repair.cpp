#include "vyr_codegen/exchange/repair.hpp"

#include <algorithm>
#include <map>
#include <queue>
#include <tuple>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::exchange::repair {

namespace {

constexpr std::string_view log_target = "vyr_codegen::exchange::repair";

uint64_t isqrt(uint64_t v) {
  uint64_t r = 0;
  // Largest r with r * r <= v, bit by bit from the top.
  for (int bit = 31; bit >= 0; --bit) {
    const uint64_t candidate = r | (uint64_t{1} << bit);
    if (candidate * candidate <= v) r = candidate;
  }
  return r;
}

// Less when `a` is less preferred than `b`, in one pass over the fields.
std::strong_ordering preference(const RepairReady& a, const RepairReady& b) {
  if (a.lead_bucket != b.lead_bucket) return b.lead_bucket <=> a.lead_bucket;
  if (a.ready != b.ready) return b.ready <=> a.ready;
  if (a.bucket != b.bucket) return b.bucket <=> a.bucket;
  if (a.continuing != b.continuing) return a.continuing <=> b.continuing;
  if (a.in_neighbourhood != b.in_neighbourhood) return a.in_neighbourhood <=> b.in_neighbourhood;
  if (a.work != b.work) return a.work <=> b.work;
  if (a.position != b.position) return b.position <=> a.position;
  return b.transfer <=> a.transfer;
}

struct HeapEntry {
  RepairReady priority;
  size_t group = 0;
  uint64_t version = 0;

  bool operator<(const HeapEntry& o) const {
    if (const auto order = preference(priority, o.priority); order != 0) return order < 0;
    return std::tie(group, version) < std::tie(o.group, o.version);
  }
};

struct TileState {
  uint32_t send_free = 0;
  uint32_t receive_free = 0;
  uint64_t remaining_work = 0;
};

// Past this many ready rivals in one bucket, a look-up per receiver is
// cheaper than weighing every rival.
constexpr size_t few_rivals = 8;

// Up to this many destinations per member, a group keeps its members'
// destinations together.
constexpr size_t few_receivers = 16;

class Replay {
 public:
  Replay(const SchedulingProblem& problem, std::vector<uint64_t> position, std::vector<bool> neighbourhood, bool local)
      : problem_(problem),
        position_(std::move(position)),
        neighbourhood_(std::move(neighbourhood)),
        divisor_(isqrt(problem.transfers.size())),
        local_(local),
        tiles_(problem.tile_count),
        next_(problem.tile_count) {
    for (size_t tile = 0; tile < problem.tile_count; ++tile) tiles_[tile].remaining_work = problem.endpoint_work[tile];
  }

  uint64_t bucket(size_t t) const { return position_[t] / divisor_; }
  void set_local(bool local) { local_ = local; }

  RepairReady static_key(size_t t) const {
    return RepairReady{bucket(t), 0, bucket(t), 0, neighbourhood_[t], 0, position_[t], t};
  }

  // The link and work part of a transfer's priority: the latest free cycle
  // of its links and the remaining work of its endpoints. It depends on the
  // endpoint tiles alone, so every transfer of one group shares it.
  struct Endpoints {
    uint32_t ready = 0;
    uint64_t work = 0;
  };

  std::optional<RepairReady> best(const RepairGroup& group) const {
    const std::optional<size_t> rank = group.ready.next(0);
    if (!rank) return std::nullopt;
    const size_t first = group.members[*rank].transfer;
    Endpoints shared;
    RepairReady current = full_with_endpoints(group, *rank, shared);
    // A transfer that continues several of the first one's streams is listed
    // under each of them; its priority does not change meanwhile, so it is
    // weighed once.
    if (continuing_rivals(problem_.transfers, group, first, current.bucket, next_, few_rivals, rivals_)) {
      for (size_t v : rivals_) {
        const RepairReady candidate = full(group, rank_[v], shared);
        if (!(candidate < current)) current = candidate;
      }
      return current;
    }
    ++visit_;
    visited_[first] = visit_;
    // A transfer of the same bucket that continues a stream the first one
    // would continue may be better still.
    for (const TransferDestination& d : destinations_of(group, *rank)) {
      const std::optional<uint32_t>& next = next_address(d.tile);
      if (!next) continue;
      for (const RepairReceive& r : group.receiving(d.tile, *next)) {
        const size_t v = r.transfer;
        if (visited_[v] == visit_) continue;
        visited_[v] = visit_;
        // Every transfer the group lists is the group's: it is in the ready
        // set exactly while it is ready and unplaced.
        if (bucket(v) != current.bucket || !ready_[v]) continue;
        const RepairReady candidate = full(group, rank_[v], shared);
        if (!(candidate < current)) current = candidate;
      }
    }
    return current;
  }

  // Adds `t` to or removes it from its group's ready set.
  void make_ready(RepairGroup& group, size_t t) {
    group.ready.insert(rank_[t]);
    ready_[t] = true;
  }
  void unready(RepairGroup& group, size_t t) {
    group.ready.erase(rank_[t]);
    ready_[t] = false;
  }
  // `t`'s place among its group's members.
  void set_rank(size_t t, size_t rank) { rank_[t] = rank; }

  const std::optional<uint32_t>& next_address(uint16_t t) const {
    if (t >= next_.size()) vyr_support::fatal("repair transfer tile is below the tile count");
    return next_[t];
  }
  void set_next_address(uint16_t t, std::optional<uint32_t> address) {
    if (t >= next_.size()) vyr_support::fatal("repair transfer tile is below the tile count");
    next_[t] = address;
  }

  TileState& tile(uint16_t t) {
    if (t >= tiles_.size()) vyr_support::fatal("repair transfer tile is below the tile count");
    return tiles_[t];
  }
  const TileState& tile(uint16_t t) const {
    if (t >= tiles_.size()) vyr_support::fatal("repair transfer tile is below the tile count");
    return tiles_[t];
  }

 private:
  // The full priority of the group's member of rank `rank`, with its link
  // and work part into `e`, in one walk over the receivers (a broadcast has
  // hundreds).
  RepairReady full_with_endpoints(const RepairGroup& group, size_t rank, Endpoints& e) const {
    e = Endpoints{tile(group.source).send_free, tile(group.source).remaining_work};
    if (group.partner) {
      e.ready = std::max(e.ready, tile(*group.partner).send_free);
      e.work = vyr_support::saturating_add(e.work, tile(*group.partner).remaining_work);
    }
    RepairReady r = static_part(group.members[rank]);
    for (const TransferDestination& d : destinations_of(group, rank)) {
      const TileState& s = tile(d.tile);
      e.ready = std::max(e.ready, s.receive_free);
      e.work = vyr_support::saturating_add(e.work, s.remaining_work);
      if (next_address(d.tile) == d.address) ++r.continuing;
    }
    r.ready = e.ready;
    r.work = e.work;
    return r;
  }

  // The full priority of the group's member of rank `rank`, whose link and
  // work part is `e`.
  RepairReady full(const RepairGroup& group, size_t rank, const Endpoints& e) const {
    RepairReady r = static_part(group.members[rank]);
    for (const TransferDestination& d : destinations_of(group, rank)) {
      if (next_address(d.tile) == d.address) ++r.continuing;
    }
    r.ready = e.ready;
    r.work = e.work;
    return r;
  }

  std::span<const TransferDestination> destinations_of(const RepairGroup& group, size_t rank) const {
    if (group.destinations.empty()) return problem_.transfers[group.members[rank].transfer].destinations;
    return std::span<const TransferDestination>(group.destinations).subspan(rank * group.receivers, group.receivers);
  }

  RepairReady static_part(const RepairMember& m) const {
    return RepairReady{local_ ? m.bucket : 0, 0, m.bucket, 0, m.in_neighbourhood, 0, m.position, m.transfer};
  }

  const SchedulingProblem& problem_;
  std::vector<uint64_t> position_;
  std::vector<bool> neighbourhood_;
  uint64_t divisor_;
  bool local_;
  std::vector<TileState> tiles_;
  // Per tile, the address at which its receive stream continues.
  std::vector<std::optional<uint32_t>> next_;
  mutable std::vector<size_t> rivals_;
  // Per transfer, the last call of `best` that weighed it.
  mutable std::vector<uint64_t> visited_ = std::vector<uint64_t>(problem_.transfers.size(), 0);
  mutable uint64_t visit_ = 0;
  // Per transfer, whether its group's ready set holds it.
  std::vector<bool> ready_ = std::vector<bool>(problem_.transfers.size(), false);
  // Per transfer, its rank among its group's members.
  std::vector<size_t> rank_ = std::vector<size_t>(problem_.transfers.size(), 0);
};

using GroupKey = std::tuple<uint16_t, std::optional<uint16_t>, std::vector<uint16_t>>;

}  // namespace

bool continuing_rivals(std::span<const PendingTransfer> transfers, const RepairGroup& group, size_t first,
                       uint64_t bucket, std::span<const std::optional<uint32_t>> next, size_t limit,
                       std::vector<size_t>& out) {
  out.clear();
  // The members are ordered by bucket first: the bucket's ready ranks are one
  // run of the ready set. When the least ready rank is of the bucket, the run
  // starts there, and no search is needed.
  std::optional<size_t> rank = group.ready.next(0);
  if (rank && group.members[*rank].bucket != bucket) {
    const auto from = std::ranges::partition_point(group.members, [&](const RepairMember& m) {
      return m.bucket < bucket;
    });
    rank = group.ready.next(static_cast<size_t>(from - group.members.begin()));
  }
  size_t rivals = 0;
  for (; rank && group.members[*rank].bucket == bucket; rank = group.ready.next(*rank + 1)) {
    const size_t transfer = group.members[*rank].transfer;
    if (transfer == first) continue;
    if (++rivals > limit) {
      out.clear();
      return false;
    }
    const std::vector<TransferDestination>& destinations = transfers[transfer].destinations;
    if (std::any_of(destinations.begin(), destinations.end(), [&](const TransferDestination& d) {
          return d.tile < next.size() && next[d.tile] == d.address;
        })) {
      out.push_back(transfer);
    }
  }
  std::sort(out.begin(), out.end());
  return true;
}

void sort_receives(std::vector<RepairReceive>& receives) {
  const auto before = [](const RepairReceive& a, const RepairReceive& b) {
    return std::tie(a.tile, a.address, a.transfer) < std::tie(b.tile, b.address, b.transfer);
  };
  // Below this, one sort costs less than counting.
  constexpr size_t counted = 256;
  if (receives.size() < counted) {
    std::sort(receives.begin(), receives.end(), before);
    return;
  }
  if (std::is_sorted(receives.begin(), receives.end(), before)) return;
  // Grouped by tile keeping their order, then each tile's run sorted unless
  // it is in order already.
  uint16_t last = 0;
  for (const RepairReceive& r : receives) last = std::max(last, r.tile);
  std::vector<size_t> end(size_t{last} + 2, 0);
  for (const RepairReceive& r : receives) ++end[size_t{r.tile} + 1];
  for (size_t tile = 1; tile < end.size(); ++tile) end[tile] += end[tile - 1];
  std::vector<RepairReceive> grouped(receives.size());
  for (const RepairReceive& r : receives) grouped[end[r.tile]++] = r;
  size_t from = 0;
  for (size_t tile = 0; tile + 1 < end.size(); ++tile) {
    const auto run_begin = grouped.begin() + static_cast<std::ptrdiff_t>(from);
    const auto run_end = grouped.begin() + static_cast<std::ptrdiff_t>(end[tile]);
    if (!std::is_sorted(run_begin, run_end, before)) std::sort(run_begin, run_end, before);
    from = end[tile];
  }
  receives = std::move(grouped);
}

void RepairGroup::set_members(std::vector<RepairReady> keys) {
  std::sort(keys.begin(), keys.end(), [](const RepairReady& a, const RepairReady& b) { return b < a; });
  members.clear();
  members.reserve(keys.size());
  for (const RepairReady& k : keys) {
    members.push_back(RepairMember{k.lead_bucket, k.position, k.transfer, k.in_neighbourhood});
  }
  ready = RankSet(members.size());
}

std::span<const RepairReceive> RepairGroup::receiving(uint16_t tile, uint32_t address) const {
  const auto key = [](const RepairReceive& r) { return std::pair(r.tile, r.address); };
  const auto [from, to] = std::ranges::equal_range(receives, std::pair(tile, address), {}, key);
  return {from, to};
}

bool RepairReady::operator<(const RepairReady& o) const { return preference(*this, o) < 0; }

std::vector<bool> critical_neighbourhood(const SchedulingProblem& problem, const MaterializedSchedule& schedule) {
  const size_t n = problem.transfers.size();
  std::vector<bool> critical(n, false);
  std::optional<size_t> last;
  for (size_t t = 0; t < n && t < schedule.timings.size(); ++t) {
    if (schedule.timings[t] && (!last || schedule.timings[t]->end >= schedule.timings[*last]->end)) last = t;
  }
  // Back along the links that bounded each start.
  for (std::optional<size_t> t = last; t && *t < n && !critical[*t];) {
    critical[*t] = true;
    const auto& record = *t < schedule.timings.size() ? schedule.timings[*t] : std::nullopt;
    if (!record || !record->waited_for) break;
    t = record->waited_for;
  }
  // Calls `f(tile, t)` for every tile transfer t touches, in repaired order.
  const auto each_tile = [&](auto&& f) {
    for (size_t t : schedule.order) {
      if (t >= n) vyr_support::fatal("repaired order names a transfer of the problem");
      const PendingTransfer& p = problem.transfers[t];
      f(p.source_tile, t);
      if (p.partner) f(*p.partner, t);
      for (const TransferDestination& d : p.destinations) f(d.tile, t);
    }
  };
  // Sized first: a whole-board broadcast phase lists thousands per tile.
  std::vector<size_t> counts(problem.tile_count, 0);
  each_tile([&](uint16_t tile, size_t) { ++counts.at(tile); });
  std::vector<std::vector<size_t>> lists(problem.tile_count);
  for (size_t tile = 0; tile < lists.size(); ++tile) lists[tile].reserve(counts[tile]);
  each_tile([&](uint16_t tile, size_t t) { lists.at(tile).push_back(t); });
  std::vector<bool> marked = critical;
  for (const auto& list : lists) {
    const size_t r = static_cast<size_t>(isqrt(list.size()));
    // The windows of successive critical entries overlap: each place is
    // marked once, from the end of the previous window on.
    size_t covered = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!critical[list[i]]) continue;
      const size_t last = std::min(list.size() - 1, i + r);
      for (size_t k = std::max(covered, i >= r ? i - r : 0); k <= last; ++k) marked[list[k]] = true;
      covered = last + 1;
    }
  }
  return marked;
}

namespace {

// What a replay starts from, the same in both modes: the priorities' static
// parts, the groups with their receives and their ready transfers.
struct ReplayStart {
  Replay replay;
  std::vector<RepairGroup> groups;
  std::vector<size_t> group_of;
  // Per transfer, its predecessors not placed yet.
  std::vector<size_t> remaining;
  // The transfers ready from the start, in ascending order.
  std::vector<size_t> initial;
};

// Nothing when the order is kept as it is.
std::optional<ReplayStart> replay_start(const SchedulingProblem& problem, const MaterializedSchedule& schedule) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  const std::vector<size_t>& input = schedule.order;
  if (n < 2) return std::nullopt;
  std::vector<bool> neighbourhood = critical_neighbourhood(problem, schedule);
  if (std::count(neighbourhood.begin(), neighbourhood.end(), true) < 2) return std::nullopt;

  std::vector<size_t> remaining(n);
  for (size_t t = 0; t < n; ++t) remaining[t] = problem.predecessors[t].size();
  std::vector<uint64_t> position(n, 0);
  for (size_t i = 0; i < input.size(); ++i) position.at(input[i]) = i;
  ReplayStart s{Replay(problem, std::move(position), std::move(neighbourhood), false), {}, std::vector<size_t>(n),
                std::move(remaining), {}};

  std::map<GroupKey, size_t> keys;
  std::vector<size_t> receives;  // per group
  std::vector<std::vector<RepairReady>> members;  // per group
  for (size_t t = 0; t < n; ++t) {
    const PendingTransfer& p = transfers[t];
    std::vector<uint16_t> receivers = p.destination_tiles();
    if (!std::is_sorted(receivers.begin(), receivers.end())) std::sort(receivers.begin(), receivers.end());
    const auto [at, inserted] = keys.try_emplace(GroupKey{p.source_tile, p.partner, std::move(receivers)}, s.groups.size());
    if (inserted) {
      RepairGroup& g = s.groups.emplace_back();
      g.source = p.source_tile;
      g.partner = p.partner;
      g.receivers = p.destinations.size();
      receives.push_back(0);
      members.emplace_back();
    }
    s.group_of[t] = at->second;
    receives[at->second] += p.destinations.size();
    members[at->second].push_back(s.replay.static_key(t));
  }
  for (size_t g = 0; g < s.groups.size(); ++g) {
    RepairGroup& group = s.groups[g];
    group.set_members(std::move(members[g]));
    for (size_t rank = 0; rank < group.members.size(); ++rank) s.replay.set_rank(group.members[rank].transfer, rank);
    if (group.receivers == 0 || group.receivers > few_receivers) continue;
    group.destinations.reserve(group.members.size() * group.receivers);
    for (const RepairMember& m : group.members) {
      const std::vector<TransferDestination>& d = transfers[m.transfer].destinations;
      group.destinations.insert(group.destinations.end(), d.begin(), d.end());
    }
  }
  for (size_t t = 0; t < n; ++t) {
    if (s.remaining[t] == 0) {
      s.replay.make_ready(s.groups[s.group_of[t]], t);
      s.initial.push_back(t);
    }
  }
  // Sized first: a broadcast group of the whole board lists every transfer
  // at every tile.
  for (size_t g = 0; g < s.groups.size(); ++g) s.groups[g].receives.reserve(receives[g]);
  for (size_t t = 0; t < n; ++t) {
    RepairGroup& g = s.groups[s.group_of[t]];
    for (const TransferDestination& d : transfers[t].destinations) g.receives.push_back({d.tile, d.address, t});
  }
  for (RepairGroup& g : s.groups) sort_receives(g.receives);
  return s;
}

// Replays the phase from `s` in the given mode; the groups' ready sets and
// versions change as it goes.
std::optional<std::vector<size_t>> replay_order(const SchedulingProblem& problem, const std::vector<size_t>& input,
                                                Replay replay, std::vector<RepairGroup>& groups,
                                                const std::vector<size_t>& group_of, std::vector<size_t> remaining,
                                                bool local) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  replay.set_local(local);
  std::priority_queue<HeapEntry> heap;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (auto best = replay.best(groups[g])) heap.push(HeapEntry{*best, g, groups[g].version});
  }
  const uint64_t budget = std::max<uint64_t>(8 * uint64_t{n}, 65536);
  uint64_t visits = 0;
  std::vector<size_t> output;
  output.reserve(n);
  std::vector<size_t> touched;
  namespace log = vyr_support::log;
  for (;;) {
    if (heap.empty()) {
      VYR_DEBUG(log_target, "finished exchange repair ordering", log::field("transfers", uint64_t{n}),
                log::field("visits", visits), log::field("local", local));
      if (output.size() == n) return output;
      return input;
    }
    const HeapEntry entry = heap.top();
    heap.pop();
    ++visits;
    if (!local && visits > budget) {
      VYR_DEBUG(log_target, "broader exchange repair reached its queue-work budget",
                log::field("transfers", uint64_t{n}), log::field("visits", visits));
      return std::nullopt;
    }
    if (entry.group >= groups.size()) vyr_support::fatal("repair heap entry names a group");
    RepairGroup& group = groups[entry.group];
    if (entry.version != group.version) continue;
    const std::optional<RepairReady> now = replay.best(group);
    if (!now) continue;
    if (!(*now == entry.priority)) {
      heap.push(HeapEntry{*now, entry.group, group.version});
      continue;
    }

    const size_t t = entry.priority.transfer;
    if (t >= n) vyr_support::fatal("repair heap entry names a transfer");
    const PendingTransfer& p = transfers[t];
    replay.unready(group, t);
    const uint32_t cycles = p.payload_cycles();
    const auto end = vyr_support::checked_add(entry.priority.ready, cycles);
    if (!end) return input;
    replay.tile(p.source_tile).send_free = *end;
    if (p.partner) replay.tile(*p.partner).send_free = *end;
    const auto bytes = vyr_support::checked_mul<uint32_t>(4, p.words);
    if (!bytes) return input;
    for (const TransferDestination& d : p.destinations) {
      TileState& s = replay.tile(d.tile);
      s.receive_free = *end;
      replay.set_next_address(d.tile, vyr_support::checked_add(d.address, *bytes));
    }
    auto spend = [&](uint16_t tile) {
      TileState& s = replay.tile(tile);
      s.remaining_work = vyr_support::saturating_sub<uint64_t>(s.remaining_work, cycles);
    };
    spend(p.source_tile);
    if (p.partner) spend(*p.partner);
    for (const TransferDestination& d : p.destinations) spend(d.tile);
    output.push_back(t);

    touched.assign(1, group_of[t]);
    for (size_t u : problem.successors[t]) {
      if (--remaining[u] == 0) {
        replay.make_ready(groups[group_of[u]], u);
        touched.push_back(group_of[u]);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (size_t g : touched) {
      ++groups[g].version;
      if (auto best = replay.best(groups[g])) heap.push(HeapEntry{*best, g, groups[g].version});
    }
  }
}

}  // namespace

std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, const MaterializedSchedule& schedule,
                                         bool local) {
  std::optional<ReplayStart> s = replay_start(problem, schedule);
  if (!s) return schedule.order;
  return replay_order(problem, schedule.order, std::move(s->replay), s->groups, s->group_of, std::move(s->remaining),
                      local);
}

std::vector<size_t> broad_or_local_order(const SchedulingProblem& problem, const MaterializedSchedule& schedule) {
  std::optional<ReplayStart> s = replay_start(problem, schedule);
  if (!s) return schedule.order;
  if (auto broad = replay_order(problem, schedule.order, s->replay, s->groups, s->group_of, s->remaining, false)) {
    return std::move(*broad);
  }
  // The local replay starts where the broad one did: the replay itself and
  // the predecessor counts were copies, the groups are set back.
  for (RepairGroup& g : s->groups) {
    g.ready.clear();
    g.version = 0;
  }
  for (size_t t : s->initial) s->replay.make_ready(s->groups[s->group_of[t]], t);
  auto local = replay_order(problem, schedule.order, std::move(s->replay), s->groups, s->group_of,
                            std::move(s->remaining), true);
  if (!local) vyr_support::fatal("local repair has no work limit");
  return std::move(*local);
}

}  // namespace vyr_codegen::exchange::repair
