#include "vyr_codegen/planner/budget/outline.hpp"

#include <algorithm>
#include <span>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::budget::outline {

namespace {

Range first(uint64_t v) { return Range{v, v}; }

void widen(Range& r, uint64_t v) {
  r.least = std::min(r.least, v);
  r.most = std::max(r.most, v);
}

// Whether every value of `a` is at most every value of `b`; whether some
// value of `a` exceeds every value of `b`.
bool below(const Range& a, const Range& b) { return a.most <= b.least; }
bool above(const Range& a, const Range& b) { return a.most > b.most; }

std::vector<TileBlock> tile_blocks(std::span<const MemoryPeaks> tiles) {
  std::vector<TileBlock> out;
  out.reserve(vyr_support::div_ceil(tiles.size(), block_tiles));
  for (size_t t = 0; t < tiles.size(); ++t) {
    const MemoryPeaks& p = tiles[t];
    if (t % block_tiles == 0) {
      out.push_back(TileBlock{first(p.standard), first(p.interleaved), first(p.total),
                              first(p.maximum_standard_allocation)});
      continue;
    }
    TileBlock& b = out.back();
    widen(b.standard, p.standard);
    widen(b.interleaved, p.interleaved);
    widen(b.total, p.total);
    widen(b.scratch, p.maximum_standard_allocation);
  }
  return out;
}

std::vector<ResidentBlock> resident_blocks(std::span<const MemoryUsage> list) {
  std::vector<ResidentBlock> out;
  out.reserve(vyr_support::div_ceil(list.size(), block_tiles));
  for (size_t t = 0; t < list.size(); ++t) {
    if (t % block_tiles == 0) {
      out.push_back(ResidentBlock{first(list[t].standard), first(list[t].interleaved)});
      continue;
    }
    widen(out.back().standard, list[t].standard);
    widen(out.back().interleaved, list[t].interleaved);
  }
  return out;
}

// Whether block [begin, end) of the compared range is one whole outline
// block on both sides: a side's last block may end earlier than the
// other's, and then its bounds cover other tiles.
bool whole_block(size_t begin, size_t end, size_t mine, size_t theirs) {
  return std::min(begin + block_tiles, mine) == end && std::min(begin + block_tiles, theirs) == end;
}

void check_described(size_t blocks, size_t entries) {
  if (blocks != vyr_support::div_ceil(entries, block_tiles)) {
    vyr_support::fatal("memory outline does not describe its summary");
  }
}

}  // namespace

Outline Outline::of(const Memory& memory) {
  Outline o;
  o.tiles = tile_blocks(memory.tiles);
  o.resident.reserve(memory.resident.size());
  for (const auto& [value, list] : memory.resident) o.resident.emplace_back(value, resident_blocks(list));
  return o;
}

bool Outlined::dominates(const Outlined& other) const {
  const Memory& a = memory;
  const Memory& b = other.memory;
  if (b.summed_peak < a.summed_peak) return false;
  check_described(outline.tiles.size(), a.tiles.size());
  check_described(other.outline.tiles.size(), b.tiles.size());
  const size_t n = std::min(a.tiles.size(), b.tiles.size());
  for (size_t begin = 0, k = 0; begin < n; begin += block_tiles, ++k) {
    const size_t end = std::min(n, begin + block_tiles);
    if (whole_block(begin, end, a.tiles.size(), b.tiles.size())) {
      const TileBlock& x = outline.tiles[k];
      const TileBlock& y = other.outline.tiles[k];
      if (below(x.standard, y.standard) && below(x.interleaved, y.interleaved) && below(x.total, y.total) &&
          below(x.scratch, y.scratch)) {
        continue;
      }
      if (above(x.standard, y.standard) || above(x.interleaved, y.interleaved) || above(x.total, y.total) ||
          above(x.scratch, y.scratch)) {
        return false;
      }
    }
    bool ok = true;
    for (size_t t = begin; t < end; ++t) {
      const MemoryPeaks& p = a.tiles[t];
      const MemoryPeaks& q = b.tiles[t];
      ok &= (q.standard >= p.standard) & (q.interleaved >= p.interleaved) & (q.total >= p.total) &
            (q.maximum_standard_allocation >= p.maximum_standard_allocation);
    }
    if (!ok) return false;
  }

  if (outline.resident.size() != a.resident.size()) vyr_support::fatal("memory outline does not describe its summary");
  size_t index = 0;
  for (const auto& [value, mine] : a.resident) {
    const auto& [outlined_value, mine_blocks] = outline.resident[index++];
    if (outlined_value != value) vyr_support::fatal("memory outline does not describe its summary");
    const auto theirs = b.resident.find(value);
    if (theirs == b.resident.end()) vyr_support::fatal("no entry found for key");
    const auto found = std::lower_bound(other.outline.resident.begin(), other.outline.resident.end(), value,
                                        [](const auto& entry, ValueId v) { return entry.first < v; });
    if (found == other.outline.resident.end() || found->first != value) {
      vyr_support::fatal("memory outline does not describe its summary");
    }
    const std::vector<ResidentBlock>& their_blocks = found->second;
    check_described(mine_blocks.size(), mine.size());
    check_described(their_blocks.size(), theirs->second.size());
    const size_t m = std::min(mine.size(), theirs->second.size());
    for (size_t begin = 0, k = 0; begin < m; begin += block_tiles, ++k) {
      const size_t end = std::min(m, begin + block_tiles);
      if (whole_block(begin, end, mine.size(), theirs->second.size())) {
        const ResidentBlock& x = mine_blocks[k];
        const ResidentBlock& y = their_blocks[k];
        if (below(x.standard, y.standard) && below(x.interleaved, y.interleaved)) continue;
        if (above(x.standard, y.standard) || above(x.interleaved, y.interleaved)) return false;
      }
      bool ok = true;
      for (size_t t = begin; t < end; ++t) {
        ok &= (theirs->second[t].standard >= mine[t].standard) & (theirs->second[t].interleaved >= mine[t].interleaved);
      }
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace vyr_codegen::planner::budget::outline
