#include "vyr_codegen/exchange/problem.hpp"

#include <algorithm>
#include <array>
#include <limits>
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

// What an elementary memory segment of one tile saw last, by the tile's own
// numbering of the transfers that touch it.
struct AccessFrontier {
  std::optional<uint32_t> writer;
  std::vector<uint32_t> readers;  // since that write, ascending
};

// One tile's (earlier, later) pairs, grouped by ascending later transfer,
// each pair once.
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

// At most `kRanges` disjoint byte ranges holding every byte added. A range
// that would make one too many closes the narrowest gap instead, so the
// cover may hold bytes never added but never misses one.
class ByteCover {
 public:
  static constexpr size_t kRanges = 8;

  bool intersects(uint64_t start, uint64_t end) const {
    for (size_t i = 0; i < count_; ++i) {
      if (ranges_[i].start < end && start < ranges_[i].end) return true;
    }
    return false;
  }

  // Adds the non-empty range [start, end).
  void add(uint64_t start, uint64_t end) {
    size_t first = 0;
    while (first < count_ && ranges_[first].end < start) ++first;
    size_t last = first;
    while (last < count_ && ranges_[last].start <= end) {
      start = std::min(start, ranges_[last].start);
      end = std::max(end, ranges_[last].end);
      ++last;
    }
    if (last > first) {
      // Overlapped or touched ranges [first, last) become one.
      ranges_[first] = {start, end};
      std::copy(ranges_.begin() + last, ranges_.begin() + count_, ranges_.begin() + first + 1);
      count_ -= last - first - 1;
      return;
    }
    std::copy_backward(ranges_.begin() + first, ranges_.begin() + count_, ranges_.begin() + count_ + 1);
    ranges_[first] = {start, end};
    if (++count_ <= kRanges) return;
    size_t narrowest = 0;
    for (size_t i = 1; i + 1 < count_; ++i) {
      if (ranges_[i + 1].start - ranges_[i].end < ranges_[narrowest + 1].start - ranges_[narrowest].end) narrowest = i;
    }
    ranges_[narrowest].end = ranges_[narrowest + 1].end;
    std::copy(ranges_.begin() + narrowest + 2, ranges_.begin() + count_, ranges_.begin() + narrowest + 1);
    --count_;
  }

  // Adds every range of `other`.
  void add(const ByteCover& other) {
    for (size_t i = 0; i < other.count_; ++i) add(other.ranges_[i].start, other.ranges_[i].end);
  }

  void clear() { count_ = 0; }

 private:
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
  };
  // Ascending, neither overlapping nor touching; one spare for a range
  // that is merged away at once.
  std::array<Range, kRanges + 1> ranges_{};
  size_t count_ = 0;
};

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
  // The tile numbers its transfers in list order: the accesses of one
  // transfer are neighbours, so an edge into it is marked in `listed` by its
  // number plus one and found again in constant time.
  std::vector<size_t> transfer_of;
  for (const TransferAccess& a : accesses) {
    if (transfer_of.empty() || transfer_of.back() != a.transfer) transfer_of.push_back(a.transfer);
  }
  if (transfer_of.size() >= std::numeric_limits<uint32_t>::max()) {
    vyr_support::fatal("the transfers touching one tile fit 32-bit numbers");
  }
  std::vector<uint32_t> listed(transfer_of.size(), 0);
  std::vector<AccessFrontier> segments(points.size() - 1);
  uint32_t current = 0;
  for (const TransferAccess& a : accesses) {
    if (transfer_of[current] != a.transfer) ++current;
    const auto edge_from = [&](uint32_t earlier) {
      if (earlier == current || listed[earlier] == current + 1) return;
      listed[earlier] = current + 1;
      edges.emplace_back(transfer_of[earlier], a.transfer);
    };
    const size_t first = boundary(points, a.start, "access start is a boundary");
    const size_t last = boundary(points, a.end, "access end is a boundary");
    for (size_t s = first; s < last; ++s) {
      AccessFrontier& f = segments[s];
      if (f.writer) edge_from(*f.writer);
      if (a.write) {
        for (uint32_t reader : f.readers) edge_from(reader);
        f.readers.clear();
        f.writer = current;
      } else if (f.readers.empty() || f.readers.back() != current) {
        f.readers.push_back(current);
      }
    }
  }
}

}  // namespace

MemoryDependencies MemoryDependencies::of(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  // No byte shared by accesses of two transfers, no transfer waits for
  // another. One pass over the list finds the tiles where that may not hold:
  // those with an access that meets the bytes of earlier transfers, kept as a
  // few ranges per tile. A tile's receives usually land in a few buffers,
  // each filled upwards in transfer order, and a loopback reads and writes
  // its own bytes. Only the accesses of the tiles found are collected.
  struct TileScan {
    ByteCover earlier;  // every byte of earlier transfers' accesses
    ByteCover current;  // every byte of `transfer`'s accesses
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
      s.earlier.add(s.current);
      s.current.clear();
      s.transfer = a.transfer;
    }
    if (s.earlier.intersects(a.start, a.end)) {
      s.overlapping = true;
    } else {
      s.current.add(a.start, a.end);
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

  // An edge found on several tiles is kept once.
  MemoryDependencies out;
  out.predecessors.resize(transfers.size());
  out.successors.resize(transfers.size());
  for (const DependencyEdges& edges : found) {
    for (const auto& [earlier, later] : edges) out.predecessors[later].push_back(earlier);
  }
  for (size_t later = 0; later < transfers.size(); ++later) {
    std::vector<size_t>& earlier = out.predecessors[later];
    std::sort(earlier.begin(), earlier.end());
    earlier.erase(std::unique(earlier.begin(), earlier.end()), earlier.end());
    for (size_t e : earlier) out.successors[e].push_back(later);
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
