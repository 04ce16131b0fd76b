/*
 * Computes a transfer order for one exchange phase and materializes it. `order` groups transfers
 * by whether the source is fixed, the source tile, the partner and the destination tiles, then
 * sorts each group by address and cuts it into chunks by the words before each transfer. Each
 * (chunk, group) pair becomes a `ChunkEntry` in pass `chunk`, and `balance_stream_chunks` gives
 * every entry a sequence number within its pass by a greedy schedule over two resource slots per
 * tile. The final order sorts by dependency level, then varying sources, chunk, sequence, rank and
 * index, and `schedule` hands it to `materialize_schedule_order`.
 */
#include "vyr_codegen/exchange/streams.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange::streams {

namespace {

using vyr_support::saturating_add;

// Per-transfer placement: `rank` is its position in its group, `chunk` its pass, and `sequence`
// the entry's turn within that pass.
struct StreamRecord {
  uint64_t chunk = 0;
  uint64_t sequence = 0;
  size_t rank = 0;
};

// One group's transfers of one chunk.
struct ChunkEntry {
  size_t group = 0;
  std::vector<size_t> transfers;  // by rank
  std::vector<size_t> resources;
  uint64_t total = 0;  // payload cycles
};

// Indexed by resource slot: `free` is the cycle a slot next becomes idle, and `load` is the
// payload cycles still owed to it across all remaining passes.
struct Resources {
  std::vector<uint64_t> free;
  std::vector<uint64_t> load;

  uint64_t latest_free(const ChunkEntry& e) const {
    uint64_t most = 0;
    for (size_t r : e.resources) most = std::max(most, free[r]);
    return most;
  }
  uint64_t heaviest(const ChunkEntry& e) const {
    uint64_t most = 0;
    for (size_t r : e.resources) most = std::max(most, load[r]);
    return most;
  }
};

// The entries of each pass in the order their resources allow: first the
// one that is free earliest, then the one with the most load still ahead.
void balance_stream_chunks(const std::map<uint64_t, std::vector<ChunkEntry>>& passes, Resources& resources,
                           std::vector<StreamRecord>& records) {
  // (free, load, group, entry number); the smallest is taken first.
  struct Key {
    uint64_t free;
    uint64_t load;
    size_t group;
    size_t entry;
    bool operator>(const Key& o) const {
      // `load` is swapped between the two tuples, so ties on `free` prefer the larger load; group
      // and entry then break ties ascending.
      return std::tuple(free, o.load, group, entry) > std::tuple(o.free, load, o.group, o.entry);
    }
  };
  for (const auto& [chunk, entries] : passes) {
    std::priority_queue<Key, std::vector<Key>, std::greater<>> heap;
    for (size_t i = 0; i < entries.size(); ++i) {
      heap.push(Key{resources.latest_free(entries[i]), resources.heaviest(entries[i]), entries[i].group, i});
    }
    uint64_t sequence = 0;
    while (!heap.empty()) {
      const Key top = heap.top();
      heap.pop();
      const ChunkEntry& e = entries[top.entry];
      const uint64_t free = resources.latest_free(e);
      const uint64_t load = resources.heaviest(e);
      // Keys go stale when earlier entries move `free` up or `load` down, so a changed key is
      // pushed again instead of being placed now.
      if (free != top.free || load != top.load) {
        heap.push(Key{free, load, top.group, top.entry});
        continue;
      }
      for (size_t t : e.transfers) records[t].sequence = sequence;
      for (size_t r : e.resources) {
        // Every slot of the entry ends busy at the same cycle, e.g. latest free 8 and total 3
        // gives 11 on all of them.
        resources.free[r] = saturating_add(free, e.total);
        resources.load[r] = vyr_support::saturating_sub(resources.load[r], e.total);
      }
      ++sequence;
    }
  }
}

}  // namespace

std::vector<size_t> order(const SchedulingProblem& problem, uint32_t stream_words) {
  // Zero would divide by zero when chunks are computed below.
  if (stream_words == 0) vyr_support::fatal("stream word limit is nonzero");
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const size_t n = transfers.size();
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.empty() || t.source_addresses.empty()) {
      vyr_support::fatal("stream transfer has a destination and a source address");
    }
    if (t.source_tile >= problem.tile_count) vyr_support::fatal("stream transfer tile is below the tile count");
  }

  using GroupKey = std::tuple<bool, uint16_t, std::optional<uint16_t>, std::vector<uint16_t>>;
  std::map<GroupKey, std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    // The first field is false for varying sources, so such groups sort before fixed-source groups
    // with the same endpoints.
    groups[GroupKey{!t.varying_source(), t.source_tile, t.partner, t.destination_tiles()}].push_back(i);
  }

  std::vector<StreamRecord> records(n);
  std::vector<size_t> group_of(n);
  size_t g = 0;
  for (auto& [key, list] : groups) {
    // The index ends the tuple so that equal addresses still give a deterministic order.
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      return std::tuple(transfers[a].destinations[0].address, transfers[a].source_addresses[0], a) <
             std::tuple(transfers[b].destinations[0].address, transfers[b].source_addresses[0], b);
    });
    uint64_t words = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      records[list[k]].rank = k;
      // The chunk comes from the words before this transfer, e.g. 3-word transfers with limit 4
      // have 0, 3 and 6 words before them, giving chunks 0, 0 and 1.
      records[list[k]].chunk = words / stream_words;
      words += transfers[list[k]].words;
      group_of[list[k]] = g;
    }
    ++g;
  }

  Resources resources{std::vector<uint64_t>(2 * size_t{problem.tile_count}, 0),
                      std::vector<uint64_t>(2 * size_t{problem.tile_count}, 0)};
  std::map<std::pair<uint64_t, size_t>, std::vector<size_t>> members;
  // The key (chunk, group) makes the iteration below visit passes in chunk order and groups
  // ascending within each pass.
  for (size_t i = 0; i < n; ++i) members[{records[i].chunk, group_of[i]}].push_back(i);
  std::map<uint64_t, std::vector<ChunkEntry>> passes;
  for (auto& [key, list] : members) {
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) { return records[a].rank < records[b].rank; });
    ChunkEntry e;
    e.group = key.second;
    // The resources come from the entry's lowest-ranked transfer.
    e.resources = transfers[list.front()].pressure_resources();
    for (size_t r : e.resources) {
      if (r >= resources.free.size()) vyr_support::fatal("stream transfer tile is below the tile count");
    }
    for (size_t t : list) e.total = saturating_add(e.total, uint64_t{transfers[t].payload_cycles()});
    // Load is accumulated over every pass before balancing, so "load ahead" also counts later
    // chunks.
    for (size_t r : e.resources) resources.load[r] = saturating_add(resources.load[r], e.total);
    e.transfers = std::move(list);
    passes[key.first].push_back(std::move(e));
  }
  balance_stream_chunks(passes, resources, records);

  // Every predecessor has a smaller index.
  std::vector<size_t> level(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // Level is the length of the longest predecessor chain; the index rule guarantees `level[p]`
    // is final before it is read.
    for (size_t p : problem.predecessors[i]) level[i] = std::max(level[i], level[p] + 1);
  }
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  auto key = [&](size_t i) {
    const StreamRecord& r = records[i];
    return std::tuple(level[i], !transfers[i].varying_source(), r.chunk, r.sequence, r.rank, i);
  };
  std::sort(out.begin(), out.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  return out;
}

LoweringResult<MaterializedSchedule> schedule(const Topology& topology, const SchedulingProblem& problem,
                                              std::span<const uint32_t> receive_addresses,
                                              std::span<const uint64_t> receive_counts, uint32_t stream_words) {
  const std::vector<size_t> sequence = order(problem, stream_words);
  auto first = materialize_schedule_order(topology, problem, receive_addresses, receive_counts, sequence, false);
  // Only an alignment failure triggers the second attempt with the flag set; success and other
  // errors are returned unchanged.
  if (first || !fails_on_alignment(first.error())) return first;
  return materialize_schedule_order(topology, problem, receive_addresses, receive_counts, sequence, true);
}

}  // namespace vyr_codegen::exchange::streams
