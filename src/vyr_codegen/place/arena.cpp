/*
 * Places a tile's allocation requests into address windows and returns shard addresses, auxiliary
 * addresses, iterated strides and the free ranges left over. `place_tile` builds requests, sorts
 * them by first use and sweeps them through an `Arena`, freeing ranges whose lifetimes have ended.
 * If memory runs out it restores a snapshot and retries in size order, rebuilding free space from
 * overlapping placed lifetimes. If that also fails it hands the snapshot to `search::solve`.
 * Conflicting groups are kept out of each other's memory banks, and iterated inputs are checked
 * for an even, word-multiple stride once all addresses are known.
 */
#include "vyr_codegen/place/arena.hpp"

#include <algorithm>
#include <bit>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::place {

using tensor::layout::MemoryClass;
using vyr_support::checked_add;
using vyr_support::checked_align_up;
using vyr_support::checked_mul;

namespace {

// Log target used by the debug records below.
constexpr const char* kTarget = "vyr_codegen::place";
// Bank sizes used to round conflict spans and banked strides: 16384 below `high_region` and 32768
// from it upward.
constexpr uint32_t kLowBank = 16384;
constexpr uint32_t kHighBank = 32768;

// True when the range lies wholly within `low_window`.
bool inside_low_window(const Range& r) { return r.first >= low_window.first && r.second <= low_window.second; }

// Storage that exists before or after the program must not sit where kernels
// expect zeros.
bool whole_program_edge(const Lifetime& l) { return l.first == 0 || l.last == after_program; }

// Largest multiple of `step` not above `a`, e.g. round_down(20000, 16384) = 16384. `step` must be
// nonzero.
uint32_t round_down(uint32_t a, uint32_t step) { return a - a % step; }

}  // namespace

// Compact, unnamed tuple forms for the arena's bookkeeping records in debug logs.
void PlacedRecord::debug_fmt(vyr_support::DebugWriter& w) const {
  w.tuple("").field(first).field(last).field(touched).field(start).field(end).finish();
}

void ActiveRecord::debug_fmt(vyr_support::DebugWriter& w) const {
  w.tuple("").field(last).field(start).field(size).finish();
}

void AuxiliaryRequest::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("AuxiliaryRequest")
      .field("name", name)
      .field("size", size)
      .field("alignment", alignment)
      .field("first", first)
      .field("last", last)
      .finish();
}

void AuxiliaryAllocation::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("AuxiliaryAllocation")
      .field("name", name)
      .field("address", address)
      .field("size", size)
      .field("first", first)
      .field("last", last)
      .finish();
}

// The free list starts as the whole of every window.
Arena::Arena(std::vector<Range> placement_windows) : windows(std::move(placement_windows)), free(windows) {}

// Widens [start, end) to whole banks so a conflicting request cannot share a bank with it. The
// part below `high_region` is rounded out to 16384-byte banks. The part from `high_region` up is
// rounded to 32768-byte banks counted from `high_region`, so a range straddling the boundary
// yields two spans.
std::vector<Range> element_spans(uint32_t start, uint32_t end) {
  std::vector<Range> out;
  const uint32_t low_end = std::min(end, high_region);
  if (start < low_end) {
    // low_end <= 0x80000, so rounding up cannot carry.
    out.emplace_back(round_down(start, kLowBank), *checked_align_up(low_end, kLowBank));
  }
  const uint32_t high_start = std::max(start, high_region);
  if (high_start < end) {
    // For example, [high_region + 40000, high_region + 50000) becomes [high_region + 32768,
    // high_region + 65536).
    const uint32_t lo = high_region + round_down(high_start - high_region, kHighBank);
    const auto hi = checked_align_up(end - high_region, kHighBank);
    const auto top = hi ? checked_add(*hi, high_region) : std::nullopt;
    // If rounding the top up would pass 32 bits, the span is capped at 0xFFFFFFFF.
    out.emplace_back(lo, top.value_or(0xFFFFFFFF));
  }
  return out;
}

// Lists, for each free range, the start positions where the request could go, split into the part
// below `high_region` and the part from it up. Each domain holds a first start, a last start, a
// step and the size it occupies, paired with the free range's index. For example, lo = 100, hi =
// 1000, step 64 and size 200 give starts 128 through round_down(800, 64) = 768.
std::vector<std::pair<search::Domain, size_t>> request_domains(const AllocationRequest& r,
                                                               std::span<const Range> free) {
  std::vector<std::pair<search::Domain, size_t>> out;
  for (size_t index = 0; index < free.size(); ++index) {
    const auto [s, e] = free[index];
    // Requests alive at step 0 or to the program's end are kept out of free ranges inside the low
    // window.
    if (inside_low_window(free[index]) && whole_program_edge(r.lifetime)) continue;
    for (const bool high : {false, true}) {
      // The interleaved memory class may only be placed from `high_region` upward.
      if (!high && r.memory_class == MemoryClass::Vyr21Interleaved) continue;
      const uint32_t lo = high ? std::max(s, high_region) : s;
      const uint32_t hi = high ? e : std::min(e, high_region);
      const uint32_t bank = high ? kHighBank : kLowBank;
      // Banked requests step by whole banks, or by their own alignment if that is larger.
      const uint32_t step = std::max(r.banked_stride ? bank : uint32_t{1}, r.alignment);
      // Steps that are not powers of two are skipped, not placed.
      if (!std::has_single_bit(step)) continue;
      uint32_t size = r.bytes;
      // In the high region a banked request takes one stride per member, e.g. 32768 × 3 = 98304
      // bytes. Elsewhere its packed `bytes` is used.
      if (high && r.banked_stride) {
        const auto banked = r.members.size() <= 0xFFFFFFFFu
                                ? checked_mul(*r.banked_stride, static_cast<uint32_t>(r.members.size()))
                                : std::nullopt;
        if (!banked) continue;
        size = *banked;
      }
      const auto start = checked_align_up(lo, step);
      // Checking `hi < size` first keeps `hi - size` below from wrapping.
      if (!start || hi < size) continue;
      // The last start is rounded down so the request still ends at or before `hi`.
      const uint32_t last = round_down(hi - size, step);
      if (last < *start) continue;
      out.emplace_back(search::Domain{*start, last, step, size}, index);
    }
  }
  return out;
}

// Same domains as `request_domains`, without the free-range indices.
std::vector<search::Domain> domains(const AllocationRequest& request, std::span<const Range> free) {
  std::vector<search::Domain> out;
  for (const auto& [domain, index] : request_domains(request, free)) out.push_back(domain);
  return out;
}

// For each domain, starts at its first position and walks the forbidden ranges once. Each overlap
// pushes the start up to the forbidden end, rounded to the domain's step. This single pass relies
// on `forbidden` being sorted and merged, since the start only ever grows. The best candidate is
// chosen among the domains that still fit.
std::optional<Candidate> Arena::allocate(const AllocationRequest& request, std::span<const Range> forbidden) const {
  std::optional<Candidate> best;
  // Prefers any start below `high_region`, then the lowest address, then the lowest free-range
  // index.
  const auto key = [](const Candidate& c) { return std::tuple(c.start >= high_region, c.start, c.range); };
  for (const auto& [d, index] : request_domains(request, free)) {
    uint32_t a = d.start;
    bool feasible = true;
    for (const auto& [fs, fe] : forbidden) {
      const auto end = checked_add(a, d.size);
      if (!end) {
        feasible = false;
        break;
      }
      if (a < fe && fs < *end) {
        const auto moved = checked_align_up(fe, d.step);
        if (!moved) {
          feasible = false;
          break;
        }
        a = *moved;
      }
    }
    // A start past the domain's last position would run beyond its free range.
    if (!feasible || a > d.end) continue;
    const Candidate c{a, a + d.size, index};
    if (!best || key(c) < key(*best)) best = c;
  }
  return best;
}

// Every member root is mapped to the whole request range, so later conflict checks forbid all of
// it. The `placed` list, which the size-ordered rebuild reads, is only kept once `size_ordered` is
// set.
void Arena::record(const AllocationRequest& request, uint32_t start, uint32_t end) {
  if (request.auxiliary) auxiliary_addresses[*request.auxiliary] = start;
  for (const RequestMember& m : request.members) group_ranges[m.root] = {start, end};
  active.push_back({request.lifetime.last, start, end - start});
  used.emplace_back(start, end);
  if (size_ordered)
    placed.push_back({request.lifetime.first, request.lifetime.last, request.lifetime.touched, start, end});
}

// Collects the parts of each window that no placement covered, leaving out `low_window`.
std::vector<Range> Arena::unused_ranges() const {
  const std::vector<Range> merged = memory::merge_ranges(used);
  std::vector<Range> out;
  for (const Range& w : windows) {
    if (w == low_window) continue;
    for (const Range& r : memory::uncovered_ranges(w.first, w.second, merged)) out.push_back(r);
  }
  return out;
}

// Turns a request's start into an address for each shard of each member group. A banked request
// placed in the high region puts member i at start + i × stride. Otherwise each member sits at its
// packed offset. Every shard then adds its own offset within its alias group. Arithmetic overflow
// is returned as an error, while a missing group or shard stops with a fatal message.
PlacementResult<void> assign_request(const AllocationRequest& request, uint32_t start,
                                     const std::map<uint32_t, std::vector<uint32_t>>& groups,
                                     std::span<const uint32_t> offsets, low::storage::ShardAddresses& addresses) {
  // A banked request placed below `high_region` was sized by `bytes`, so its members keep their
  // packed offsets.
  const bool banked = request.banked_stride && start >= high_region;
  for (size_t i = 0; i < request.members.size(); ++i) {
    const RequestMember& m = request.members[i];
    std::optional<uint32_t> base;
    if (banked) {
      const auto step = i <= 0xFFFFFFFFu ? checked_mul(static_cast<uint32_t>(i), *request.banked_stride)
                                         : std::nullopt;
      if (step) base = checked_add(start, *step);
    } else {
      base = checked_add(start, m.offset);
    }
    if (!base) return std::unexpected(PlacementError::overflow());
    auto group = groups.find(m.root);
    if (group == groups.end()) vyr_support::fatal(fmt::format("alias group {} has no member list", m.root));
    for (const uint32_t s : group->second) {
      if (s >= offsets.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", s));
      const auto address = checked_add(*base, offsets[s]);
      if (!address) return std::unexpected(PlacementError::overflow());
      addresses[low::graph::BlockValueId(s)] = *address;
    }
  }
  return {};
}

// Places requests in the given order, updating `arena` and writing `addresses`. It stops at the
// first request that cannot be placed and returns an out-of-memory error naming the tile, class
// and size.
PlacementResult<void> allocate_requests(const low::graph::TileGraph& graph, uint16_t tile,
                                        std::span<const AllocationRequest> requests,
                                        const std::map<uint32_t, std::vector<uint32_t>>& groups,
                                        std::span<const uint32_t> offsets, Arena& arena,
                                        low::storage::ShardAddresses& addresses) {
  for (const AllocationRequest& r : requests) {
    if (!arena.size_ordered) {
      // Release what ended before this request starts.
      std::vector<ActiveRecord> still;
      bool released = false;
      for (const ActiveRecord& a : arena.active) {
        // The comparison is strict, so a range whose last step equals this request's first step
        // stays in use. The release is only correct because requests arrive sorted by first step.
        if (a.last < r.lifetime.first) {
          arena.free.emplace_back(a.start, a.start + a.size);
          released = true;
        } else {
          still.push_back(a);
        }
      }
      arena.active = std::move(still);
      if (released) arena.free = memory::merge_ranges(std::move(arena.free));
    } else {
      // The sweep order no longer follows time: rebuild from the windows and
      // every placed range whose lifetime overlaps this one.
      std::vector<Range> free = arena.windows;
      for (const PlacedRecord& p : arena.placed) {
        // A placed range is cut out when its inclusive lifetime overlaps this request's.
        if (!(p.first <= r.lifetime.last && r.lifetime.first <= p.last)) continue;
        std::vector<Range> cut;
        for (const Range& f : free) {
          for (const Range& part : memory::uncovered_ranges(f.first, f.second, {{p.start, p.end}})) cut.push_back(part);
        }
        free = std::move(cut);
      }
      arena.free = std::move(free);
      arena.active.clear();
    }

    // Conflicts that have not been placed yet are skipped here. Placed ones are widened to whole
    // banks before being merged.
    std::vector<Range> forbidden;
    for (const uint32_t c : r.conflicts) {
      auto range = arena.group_ranges.find(c);
      if (range == arena.group_ranges.end()) continue;
      for (const Range& span : element_spans(range->second.first, range->second.second)) forbidden.push_back(span);
    }
    forbidden = memory::merge_ranges(std::move(forbidden));

    const std::optional<Candidate> chosen = arena.allocate(r, forbidden);
    // The first member's first shard supplies a tensor type for the log only. Its absence does not
    // change the error.
    if (!chosen) {
      std::optional<tensor::layout::TensorType> tensor_type;
      if (!r.members.empty()) {
        auto group = groups.find(r.members.front().root);
        if (group != groups.end() && !group->second.empty() && group->second.front() < graph.shards.size())
          tensor_type = graph.shards[group->second.front()].tensor_type;
      }
      VYR_DEBUG(kTarget, "tile allocation does not fit", vyr_support::log::field("tile", tile),
                vyr_support::log::field("class", r.memory_class), vyr_support::log::field("bytes", r.bytes),
                vyr_support::log::field("alignment", r.alignment),
                vyr_support::log::field("first", r.lifetime.first), vyr_support::log::field("last", r.lifetime.last),
                vyr_support::log::field("free", arena.free), vyr_support::log::field("active", arena.active),
                vyr_support::log::field("tensor_type", tensor_type));
      return std::unexpected(PlacementError::out_of_memory(tile, r.memory_class, r.bytes));
    }

    // The chosen range is removed from its free range, and any space left below or above it goes
    // back as new free ranges.
    const Range taken = arena.free[chosen->range];
    arena.free.erase(arena.free.begin() + static_cast<std::ptrdiff_t>(chosen->range));
    if (taken.first < chosen->start) arena.free.emplace_back(taken.first, chosen->start);
    if (chosen->end < taken.second) arena.free.emplace_back(chosen->end, taken.second);
    // The free list is re-sorted so free-range indices and tie-breaks stay in address order.
    if (arena.free.size() >= 2) std::sort(arena.free.begin(), arena.free.end());

    arena.record(r, chosen->start, chosen->end);
    if (auto assigned = assign_request(r, chosen->start, groups, offsets, addresses); !assigned) return assigned;
  }
  return {};
}

namespace {

// Sweep order: earliest first step, then the interleaved class before others, then larger
// alignment, then larger size (the `~` reverses the order), then earlier last step.
bool first_order(const AllocationRequest& a, const AllocationRequest& b) {
  const auto key = [](const AllocationRequest& r) {
    return std::tuple(r.lifetime.first, r.memory_class != MemoryClass::Vyr21Interleaved, ~r.alignment, ~r.bytes,
                      r.lifetime.last);
  };
  return key(a) < key(b);
}

// Fallback order: larger alignment, then larger size, then longer lifetime, then earlier first
// step.
bool size_order(const AllocationRequest& a, const AllocationRequest& b) {
  const auto key = [](const AllocationRequest& r) {
    const uint32_t span = r.lifetime.last - r.lifetime.first;  // a u32 difference, as the sweep keys it
    return std::tuple(~r.alignment, ~r.bytes, ~span, r.lifetime.first);
  };
  return key(a) < key(b);
}

bool is_out_of_memory(const PlacementError& e) { return e.kind() == PlacementError::Kind::OutOfMemory; }

// Every iterated input's shards must lie evenly spaced, a whole number of
// words apart.
PlacementResult<void> check_iterated(const TileAllocations& tile, const Arena& arena,
                                     const std::vector<uint32_t>& roots, const low::storage::ShardAddresses& addresses,
                                     ShardStrides& strides) {
  const auto address_of = [&](low::graph::BlockValueId s) {
    auto it = addresses.find(s);
    if (it == addresses.end()) vyr_support::fatal(fmt::format("iterated shard {} has no address", s.value));
    return it->second;
  };
  for (const IteratedGroup& group : tile.iterated) {
    if (group.shards.empty()) vyr_support::fatal("iterated repeat input has no shards");
    const uint32_t base = address_of(group.argument);
    uint32_t stride = 0;
    // With two or more shards the stride is the distance from the argument to the second shard. A
    // single shard's stride is the size of the range recorded for its root.
    if (group.shards.size() >= 2) {
      const uint32_t second = address_of(group.shards[1]);
      if (second < base) return std::unexpected(PlacementError::iterated_stride());
      stride = second - base;
    } else {
      const uint32_t shard = group.shards.front().value;
      if (shard >= roots.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard));
      auto range = arena.group_ranges.find(roots[shard]);
      if (range == arena.group_ranges.end()) vyr_support::fatal(fmt::format("iterated shard {} has no range", shard));
      stride = range->second.second - range->second.first;
    }
    // The stride must be a whole number of 4-byte words, and each shard i must sit at base + i ×
    // stride. The product is computed in 64 bits so it cannot wrap.
    if (stride % 4 != 0) return std::unexpected(PlacementError::iterated_stride());
    for (size_t i = 0; i < group.shards.size(); ++i) {
      const uint64_t expected = uint64_t{base} + uint64_t{i} * stride;
      if (address_of(group.shards[i]) != expected) return std::unexpected(PlacementError::iterated_stride());
    }
    strides[group.argument] = stride;
  }
  return {};
}

}  // namespace

// Places one tile in three stages: a first-use sweep, then a size-ordered sweep, then a bounded
// search. The later two stages run only when the one before ran out of memory, and any other error
// is returned at once.
PlacementResult<TilePlacement> place_tile(size_t tile_index, const low::LowGraph& graph,
                                          std::span<const Range> windows, std::span<const AuxiliaryRequest> auxiliary,
                                          const AllocationAnalysis& analysis) {
  // The tile number must fit the 16-bit tile id used in errors.
  if (tile_index > 0xFFFF) return std::unexpected(PlacementError::overflow());
  const auto tile = static_cast<uint16_t>(tile_index);
  const low::graph::TileGraph& g = *graph.graph;

  // Kernels that skip their padding clears rely on the low window reading as
  // zeros, so nothing may be placed there then.
  std::vector<Range> arena_windows;
  for (const Range& w : windows) {
    if (!(g.zero_padding_assumed && w == low_window)) arena_windows.push_back(w);
  }
  Arena arena(std::move(arena_windows));

  if (tile_index >= analysis.tiles.size()) vyr_support::fatal(fmt::format("no allocations for tile {}", tile_index));
  VYR_TRY_ASSIGN(requests, allocation_requests(graph, analysis, tile));
  for (size_t i = 0; i < auxiliary.size(); ++i) {
    const AuxiliaryRequest& a = auxiliary[i];
    AllocationRequest r;
    // Auxiliary requests carry their index and no members, so placing them assigns no shard
    // addresses. The index is used to look up their address after placement.
    r.auxiliary = static_cast<uint32_t>(i);
    r.lifetime = Lifetime{a.first, a.last, true};
    r.bytes = a.size;
    r.alignment = a.alignment;
    requests.push_back(std::move(r));
  }
  // A stable sort, so requests with equal keys keep the order they were built in.
  if (requests.size() >= 2) std::stable_sort(requests.begin(), requests.end(), first_order);

  const TileAllocations& allocations = analysis.tiles[tile];
  // Copied before the first sweep, so the fallbacks start from the untouched windows.
  const Arena snapshot = arena;
  low::storage::ShardAddresses addresses;
  auto placed = allocate_requests(g, tile, requests, allocations.groups, analysis.offsets, arena, addresses);
  if (!placed) {
    // Only running out of memory triggers a retry. Other errors are returned as they are.
    if (!is_out_of_memory(placed.error())) return std::unexpected(placed.error());
    arena = snapshot;
    arena.size_ordered = true;
    addresses.clear();
    std::stable_sort(requests.begin(), requests.end(), size_order);
    auto retried = allocate_requests(g, tile, requests, allocations.groups, analysis.offsets, arena, addresses);
    if (retried) {
      VYR_DEBUG(kTarget, "recovered fragmented tile with size-ordered placement", vyr_support::log::field("tile", tile));
    } else {
      if (!is_out_of_memory(retried.error())) return std::unexpected(retried.error());
      // The search receives requests in size order. Its assignment is indexed the same way and is
      // replayed into a fresh copy of the snapshot.
      const search::SearchResult found = search::solve(requests, snapshot);
      VYR_DEBUG(kTarget, "bounded tile placement search", vyr_support::log::field("tile", tile),
                vyr_support::log::field("nodes", found.nodes),
                vyr_support::log::field("excess_live_bytes", found.excess_live_bytes),
                vyr_support::log::field("recovered", found.assignment.has_value()));
      if (!found.assignment) return std::unexpected(retried.error());
      arena = snapshot;
      arena.size_ordered = true;
      addresses.clear();
      for (size_t i = 0; i < requests.size(); ++i) {
        const auto [start, end] = (*found.assignment)[i];
        arena.record(requests[i], start, end);
        if (auto assigned = assign_request(requests[i], start, allocations.groups, analysis.offsets, addresses);
            !assigned)
          return std::unexpected(assigned.error());
      }
    }
  }

  TilePlacement result;
  // Strides are checked only after every address is known, and are written into the result.
  if (auto checked = check_iterated(allocations, arena, analysis.roots, addresses, result.strides); !checked)
    return std::unexpected(checked.error());
  for (size_t i = 0; i < auxiliary.size(); ++i) {
    auto address = arena.auxiliary_addresses.find(static_cast<uint32_t>(i));
    if (address == arena.auxiliary_addresses.end())
      vyr_support::fatal(fmt::format("auxiliary request {} of tile {} was not placed", i, tile));
    result.auxiliary.push_back({auxiliary[i].name, address->second, auxiliary[i].size, auxiliary[i].first,
                                auxiliary[i].last});
  }
  // Unused space is reported from every window except the low window.
  result.free_ranges = arena.unused_ranges();
  result.addresses = std::move(addresses);
  return result;
}

}  // namespace vyr_codegen::place
