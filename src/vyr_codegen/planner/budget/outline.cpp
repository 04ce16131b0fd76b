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

// A block passes when every field passes, and fails when any field fails.
bool below(const TileBlock& a, const TileBlock& b) {
  return below(a.standard, b.standard) && below(a.interleaved, b.interleaved) && below(a.total, b.total) &&
         below(a.scratch, b.scratch);
}
bool above(const TileBlock& a, const TileBlock& b) {
  return above(a.standard, b.standard) || above(a.interleaved, b.interleaved) || above(a.total, b.total) ||
         above(a.scratch, b.scratch);
}
bool below(const ResidentBlock& a, const ResidentBlock& b) {
  return below(a.standard, b.standard) && below(a.interleaved, b.interleaved);
}
bool above(const ResidentBlock& a, const ResidentBlock& b) {
  return above(a.standard, b.standard) || above(a.interleaved, b.interleaved);
}

TileBlock block_of(const MemoryPeaks& p) {
  return TileBlock{first(p.standard), first(p.interleaved), first(p.total), first(p.maximum_standard_allocation)};
}
void widen(TileBlock& b, const MemoryPeaks& p) {
  widen(b.standard, p.standard);
  widen(b.interleaved, p.interleaved);
  widen(b.total, p.total);
  widen(b.scratch, p.maximum_standard_allocation);
}
ResidentBlock block_of(const MemoryUsage& u) { return ResidentBlock{first(u.standard), first(u.interleaved)}; }
void widen(ResidentBlock& b, const MemoryUsage& u) {
  widen(b.standard, u.standard);
  widen(b.interleaved, u.interleaved);
}

// Widening by a block's bounds: the bounds of both blocks' entries.
void widen(Range& r, const Range& other) {
  r.least = std::min(r.least, other.least);
  r.most = std::max(r.most, other.most);
}
void widen(TileBlock& b, const TileBlock& other) {
  widen(b.standard, other.standard);
  widen(b.interleaved, other.interleaved);
  widen(b.total, other.total);
  widen(b.scratch, other.scratch);
}
void widen(ResidentBlock& b, const ResidentBlock& other) {
  widen(b.standard, other.standard);
  widen(b.interleaved, other.interleaved);
}

template <class Block, class T>
Blocks<Block> blocks(std::span<const T> list) {
  Blocks<Block> out;
  out.blocks.reserve(vyr_support::div_ceil(list.size(), block_tiles));
  out.groups.reserve(vyr_support::div_ceil(list.size(), group_tiles));
  for (size_t t = 0; t < list.size(); ++t) {
    if (t % block_tiles == 0) {
      out.blocks.push_back(block_of(list[t]));
    } else {
      widen(out.blocks.back(), list[t]);
    }
  }
  // A group's bounds are those of its blocks, the whole list's those of its
  // groups.
  for (size_t k = 0; k < out.blocks.size(); ++k) {
    if (k % group_blocks == 0) {
      out.groups.push_back(out.blocks[k]);
    } else {
      widen(out.groups.back(), out.blocks[k]);
    }
  }
  for (size_t g = 0; g < out.groups.size(); ++g) {
    if (g == 0) {
      out.whole = out.groups[g];
    } else {
      widen(out.whole, out.groups[g]);
    }
  }
  return out;
}

// Whether span [begin, end) of the compared range, of at most `size`
// entries, is one whole outline block or group on both sides: a side's last
// one may end earlier than the other's, and then its bounds cover other
// tiles.
bool whole_span(size_t begin, size_t end, size_t size, size_t mine, size_t theirs) {
  return std::min(begin + size, mine) == end && std::min(begin + size, theirs) == end;
}

template <class Block>
void check_described(const Blocks<Block>& outline, size_t entries) {
  if (outline.blocks.size() != vyr_support::div_ceil(entries, block_tiles) ||
      outline.groups.size() != vyr_support::div_ceil(entries, group_tiles)) {
    vyr_support::fatal("memory outline does not describe its summary");
  }
}

// The full comparison of `mine` against `theirs`, block by block, taking a
// whole block's answer from the outlines where their bounds settle it.
template <class T, class Block>
bool dominated(std::span<const T> mine, std::span<const T> theirs, const Blocks<Block>& mine_outline,
               const Blocks<Block>& their_outline) {
  const std::vector<Block>& mine_blocks = mine_outline.blocks;
  const std::vector<Block>& their_blocks = their_outline.blocks;
  check_described(mine_outline, mine.size());
  check_described(their_outline, theirs.size());
  // Lists of one length are compared on every entry, so the bounds of the
  // whole lists settle it as a block's bounds settle the block.
  if (mine.size() == theirs.size() && !mine.empty()) {
    if (below(mine_outline.whole, their_outline.whole)) return true;
    if (above(mine_outline.whole, their_outline.whole)) return false;
  }
  const size_t n = std::min(mine.size(), theirs.size());
  for (size_t first = 0, g = 0; first < n; first += group_tiles, ++g) {
    const size_t last = std::min(n, first + group_tiles);
    if (whole_span(first, last, group_tiles, mine.size(), theirs.size())) {
      if (below(mine_outline.groups[g], their_outline.groups[g])) continue;
      if (above(mine_outline.groups[g], their_outline.groups[g])) return false;
    }
    // Groups are whole blocks, so a group's blocks start where it does.
    for (size_t begin = first, k = first / block_tiles; begin < last; begin += block_tiles, ++k) {
      const size_t end = std::min(last, begin + block_tiles);
      if (whole_span(begin, end, block_tiles, mine.size(), theirs.size())) {
        if (below(mine_blocks[k], their_blocks[k])) continue;
        if (above(mine_blocks[k], their_blocks[k])) return false;
      }
      if (!block_fits_under(mine, theirs, begin, end)) return false;
    }
  }
  return true;
}

}  // namespace

Outline Outline::of(const Memory& memory) {
  Outline o;
  const bool covered = std::all_of(memory.resident.begin(), memory.resident.end(),
                                   [&](const auto& entry) { return entry.second.size() >= memory.tiles.size(); });
  if (covered) o.peaks = memory.summarise();
  o.tiles = blocks<TileBlock>(std::span<const MemoryPeaks>(memory.tiles));
  o.resident.reserve(memory.resident.size());
  for (const auto& [value, list] : memory.resident) {
    o.resident.emplace_back(value, blocks<ResidentBlock>(std::span<const MemoryUsage>(list)));
  }
  return o;
}

bool peaks_rule_out(const Outlined& a, const Outlined& b) {
  if (!a.outline.peaks || !b.outline.peaks || a.memory.tiles.size() > b.memory.tiles.size()) return false;
  if (fits_under(*a.outline.peaks, *b.outline.peaks)) return false;
  const auto& mine = a.outline.resident;
  const auto& theirs = b.outline.resident;
  return std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
}

bool Outlined::dominates(const Outlined& other) const {
  const Memory& a = memory;
  const Memory& b = other.memory;
  if (b.summed_peak < a.summed_peak) return false;
  // Outlines of other summaries stop the process before their peaks answer.
  check_described(outline.tiles, a.tiles.size());
  check_described(other.outline.tiles, b.tiles.size());
  if (peaks_rule_out(*this, other)) return false;
  if (!dominated(std::span<const MemoryPeaks>(a.tiles), std::span<const MemoryPeaks>(b.tiles), outline.tiles,
                 other.outline.tiles)) {
    return false;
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
    if (!dominated(std::span<const MemoryUsage>(mine), std::span<const MemoryUsage>(theirs->second), mine_blocks,
                   found->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace vyr_codegen::planner::budget::outline
