#include "vyr_codegen/exchange/problem.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange {

namespace {

struct TransferAccess {
  size_t transfer = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  bool write = false;
};

// What an elementary memory segment of one tile saw last.
struct AccessFrontier {
  std::optional<size_t> writer;
  std::vector<size_t> readers;  // since that write, no two equal neighbours
};

using DependencyEdges = std::vector<std::pair<size_t, size_t>>;

void check_tile(uint16_t tile, uint16_t tile_count) {
  if (tile >= tile_count) vyr_support::fatal("scheduling problem tile is below the tile count");
}

size_t boundary(const std::vector<uint64_t>& points, uint64_t value, const char* invariant) {
  const auto at = std::lower_bound(points.begin(), points.end(), value);
  if (at == points.end() || *at != value) vyr_support::fatal(invariant);
  return static_cast<size_t>(at - points.begin());
}

// Calls `f(tile, access)` for every access of every transfer, in transfer
// order and, within one, reads before writes.
template <class F>
void each_access(std::span<const PendingTransfer> transfers, F&& f) {
  for (size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    const uint64_t bytes = 4 * uint64_t{t.words};
    for (uint32_t a : t.source_addresses) f(t.source_tile, TransferAccess{i, a, a + bytes, false});
    for (const TransferDestination& d : t.destinations) {
      f(d.tile, TransferAccess{i, d.address, d.address + bytes, true});
    }
  }
}

// The edges among one tile's accesses, segment by segment between the
// boundaries of every access.
void segment_dependencies(const std::vector<TransferAccess>& accesses, DependencyEdges& edges) {
  std::vector<uint64_t> points;
  points.reserve(2 * accesses.size());
  for (const TransferAccess& a : accesses) {
    points.push_back(a.start);
    points.push_back(a.end);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 2) return;
  std::vector<AccessFrontier> segments(points.size() - 1);
  for (const TransferAccess& a : accesses) {
    const size_t first = boundary(points, a.start, "access start is a boundary");
    const size_t last = boundary(points, a.end, "access end is a boundary");
    for (size_t s = first; s < last; ++s) {
      AccessFrontier& f = segments[s];
      if (f.writer && *f.writer != a.transfer) edges.emplace_back(*f.writer, a.transfer);
      if (a.write) {
        for (size_t reader : f.readers) {
          if (reader != a.transfer) edges.emplace_back(reader, a.transfer);
        }
        f.readers.clear();
        f.writer = a.transfer;
      } else if (f.readers.empty() || f.readers.back() != a.transfer) {
        f.readers.push_back(a.transfer);
      }
    }
  }
}

}  // namespace

MemoryDependencies MemoryDependencies::of(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  // No byte shared by accesses of two transfers, no transfer waits for
  // another. One pass over the list finds the tiles where that may not hold:
  // those with an access starting below the end of some access of an
  // earlier transfer. A tile's receives usually land in fresh buffers in
  // transfer order, and a loopback reads and writes its own bytes. Only the
  // accesses of the tiles found are collected.
  struct TileScan {
    uint64_t covered = 0;  // the largest end among earlier transfers' accesses
    uint64_t pending = 0;  // the largest end among `transfer`'s accesses
    size_t transfer = 0;
    size_t accesses = 0;
    bool overlapping = false;
  };
  std::vector<TileScan> scans(tile_count);
  for (const PendingTransfer& t : transfers) check_tile(t.source_tile, tile_count);
  each_access(transfers, [&](uint16_t tile, const TransferAccess& a) {
    check_tile(tile, tile_count);
    TileScan& s = scans[tile];
    ++s.accesses;
    if (a.start >= a.end || s.overlapping) return;
    if (a.transfer != s.transfer) {
      s.covered = std::max(s.covered, s.pending);
      s.transfer = a.transfer;
    }
    if (a.start < s.covered) {
      s.overlapping = true;
    } else {
      s.pending = std::max(s.pending, a.end);
    }
  });
  std::vector<size_t> slot(tile_count, 0);
  std::vector<std::vector<TransferAccess>> lists;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    if (!scans[tile].overlapping) continue;
    slot[tile] = lists.size();
    // Sized first: a whole-board broadcast phase gives every tile thousands.
    lists.emplace_back().reserve(scans[tile].accesses);
  }
  if (!lists.empty()) {
    each_access(transfers, [&](uint16_t tile, const TransferAccess& a) {
      if (scans[tile].overlapping) lists[slot[tile]].push_back(a);
    });
  }
  std::vector<DependencyEdges> found = vyr_support::parallel_map(lists.size(), [&](size_t k) {
    DependencyEdges edges;
    segment_dependencies(lists[k], edges);
    return edges;
  });

  // Sorted and deduplicated: an edge found on several tiles or segments is
  // kept once.
  DependencyEdges edges;
  for (DependencyEdges& e : found) edges.insert(edges.end(), e.begin(), e.end());
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  MemoryDependencies out;
  out.predecessors.resize(transfers.size());
  out.successors.resize(transfers.size());
  for (const auto& [earlier, later] : edges) {
    out.predecessors[later].push_back(earlier);
    out.successors[earlier].push_back(later);
  }
  return out;
}

SchedulingProblem SchedulingProblem::make(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  return make(transfers, tile_count, MemoryDependencies::of(transfers, tile_count));
}

SchedulingProblem SchedulingProblem::make(std::span<const PendingTransfer> transfers, uint16_t tile_count,
                                          MemoryDependencies dependencies) {
  if (dependencies.predecessors.size() != transfers.size() || dependencies.successors.size() != transfers.size()) {
    vyr_support::fatal("scheduling problem dependencies list every transfer");
  }
  SchedulingProblem p;
  p.transfers = transfers;
  p.tile_count = tile_count;
  p.predecessors = std::move(dependencies.predecessors);
  p.successors = std::move(dependencies.successors);
  p.endpoint_work.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const uint64_t cycles = t.payload_cycles();
    auto add = [&](uint16_t tile) {
      check_tile(tile, tile_count);
      p.endpoint_work[tile] = vyr_support::saturating_add(p.endpoint_work[tile], cycles);
    };
    add(t.source_tile);
    if (t.partner) add(*t.partner);
    for (const TransferDestination& d : t.destinations) add(d.tile);
  }
  return p;
}

}  // namespace vyr_codegen::exchange
