// A coarse per-block outline of a memory summary that settles most
// dominance tests without reading every tile. The search compares each new
// path with every kept one, and a whole-board summary holds over a hundred
// kilobytes of per-tile peaks; the outline holds, per block of tiles, the
// smallest and largest value of every compared field. A block where one
// side's largest value is at most the other's smallest passes, a block
// where it exceeds the other's largest fails, and only the blocks in
// between are compared tile by tile, so the answer is always the full
// comparison's. Groups of blocks carry the same bounds one level up: the
// paths of one state mostly differ by a margin wider than a group's spread,
// and then a group settles its blocks without reading them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vyr_codegen/planner/budget.hpp"

namespace vyr_codegen::planner::budget::outline {

// Tiles per outline block: the block size the full comparison reads in.
inline constexpr size_t block_tiles = dominance_block;
// Blocks per group, and the tiles a group spans: a whole board takes six
// groups rather than forty-six blocks.
inline constexpr size_t group_blocks = 8;
inline constexpr size_t group_tiles = group_blocks * block_tiles;

// The bounds of one field over one block.
struct Range {
  uint64_t least = 0;
  uint64_t most = 0;

  bool operator==(const Range&) const = default;
};

// The bounds of a block of transient peaks, per compared field.
struct TileBlock {
  Range standard;
  Range interleaved;
  Range total;
  Range scratch;  // maximum_standard_allocation

  bool operator==(const TileBlock&) const = default;
};

// The bounds of a block of one parameter's resident bytes.
struct ResidentBlock {
  Range standard;
  Range interleaved;

  bool operator==(const ResidentBlock&) const = default;
};

// The blocks of one list, and the bounds of the whole list, which settle a
// comparison of two lists of one length at once: most pairs of resident
// lists do not straddle each other, and then no block is read.
template <class Block>
struct Blocks {
  std::vector<Block> blocks;
  // Of each run of `group_tiles` entries, the last one possibly shorter.
  std::vector<Block> groups;
  Block whole;  // of every entry; all zero for an empty list

  bool operator==(const Blocks&) const = default;
};

struct Outline {
  Blocks<TileBlock> tiles;
  // Per parameter, in the summary's value order.
  std::vector<std::pair<ValueId, Blocks<ResidentBlock>>> resident;
  // The summary's `summarise()`, when every resident list covers its tiles.
  std::optional<MemoryPeaks> peaks;

  // The outline of `memory`; it describes `memory` until that changes.
  static Outline of(const Memory& memory);

  bool operator==(const Outline&) const = default;
};

// A summary with its outline, as dominance lists keep them.
struct Outlined {
  const Memory& memory;
  const Outline& outline;

  // Exactly `memory.dominates(other.memory)`, with the same order of
  // checks (a parameter `other` lacks is the same broken invariant).
  bool dominates(const Outlined& other) const;
};

// Whether the peaks alone show that `a` does not dominate `b`: a summary
// that dominates another is nowhere larger, so neither are its peaks, when
// it has no more tiles and no parameter the other lacks (which the full
// comparison treats as a broken invariant, so it is left to that). No
// answer without both peaks.
bool peaks_rule_out(const Outlined& a, const Outlined& b);

}  // namespace vyr_codegen::planner::budget::outline
