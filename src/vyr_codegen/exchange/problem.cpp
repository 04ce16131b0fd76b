#include "vyr_codegen/exchange/problem.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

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

void check_tile(uint16_t tile, uint16_t tile_count) {
  if (tile >= tile_count) vyr_support::fatal("scheduling problem tile is below the tile count");
}

size_t boundary(const std::vector<uint64_t>& points, uint64_t value, const char* invariant) {
  const auto at = std::lower_bound(points.begin(), points.end(), value);
  if (at == points.end() || *at != value) vyr_support::fatal(invariant);
  return static_cast<size_t>(at - points.begin());
}

// Whether every access starts at or after the end of all earlier ones that
// cover a byte: then no two share a byte, and no access waits for another.
// A tile's receives usually land in fresh buffers in transfer order.
bool disjoint_in_order(const std::vector<TransferAccess>& accesses) {
  uint64_t end = 0;
  for (const TransferAccess& a : accesses) {
    if (a.start >= a.end) continue;
    if (a.start < end) return false;
    end = a.end;
  }
  return true;
}

void memory_dependencies(const std::vector<TransferAccess>& accesses, std::vector<std::pair<size_t, size_t>>& edges) {
  if (disjoint_in_order(accesses)) return;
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

SchedulingProblem SchedulingProblem::make(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  SchedulingProblem p;
  p.transfers = transfers;
  p.tile_count = tile_count;
  p.predecessors.resize(transfers.size());
  p.successors.resize(transfers.size());
  p.endpoint_work.assign(tile_count, 0);

  // Sized first: a whole-board broadcast phase gives every tile thousands.
  std::vector<size_t> counts(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    check_tile(t.source_tile, tile_count);
    counts[t.source_tile] += t.source_addresses.size();
    for (const TransferDestination& d : t.destinations) {
      check_tile(d.tile, tile_count);
      ++counts[d.tile];
    }
  }
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  for (size_t tile = 0; tile < tile_count; ++tile) accesses[tile].reserve(counts[tile]);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    check_tile(t.source_tile, tile_count);
    if (t.partner) check_tile(*t.partner, tile_count);
    const uint64_t bytes = 4 * uint64_t{t.words};
    for (uint32_t a : t.source_addresses) {
      accesses[t.source_tile].push_back(TransferAccess{i, a, a + bytes, false});
    }
    for (const TransferDestination& d : t.destinations) {
      check_tile(d.tile, tile_count);
      accesses[d.tile].push_back(TransferAccess{i, d.address, d.address + bytes, true});
    }
  }

  // Collected from every tile, then sorted and deduplicated: an edge found on
  // several tiles or segments is kept once.
  std::vector<std::pair<size_t, size_t>> edges;
  for (const auto& list : accesses) memory_dependencies(list, edges);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (const auto& [earlier, later] : edges) {
    p.predecessors[later].push_back(earlier);
    p.successors[earlier].push_back(later);
  }

  for (const PendingTransfer& t : transfers) {
    const uint64_t cycles = t.payload_cycles();
    auto add = [&](uint16_t tile) { p.endpoint_work[tile] = vyr_support::saturating_add(p.endpoint_work[tile], cycles); };
    add(t.source_tile);
    if (t.partner) add(*t.partner);
    for (const TransferDestination& d : t.destinations) add(d.tile);
  }
  return p;
}

}  // namespace vyr_codegen::exchange
