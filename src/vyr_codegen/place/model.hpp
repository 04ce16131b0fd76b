// What placement is given besides the program (support areas to place) and
// what it gives back: per tile the free ranges and placed support areas, and
// the address of every placed shard with the strides of iterated repeat inputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/memory.hpp"

namespace vyr_codegen::place {

using memory::Range;

// The low placement window: never reported free, and never given to storage
// that is live before or after the program.
inline constexpr Range low_window{0x50000, 0x58000};
// Windows other than the low one lie within [window_floor, window_ceiling).
inline constexpr uint32_t window_floor = 0x586E0;
inline constexpr uint32_t window_ceiling = 0xE7BB0;
// Banks are 16384 bytes below `high_region` and 32768 bytes from it on.
inline constexpr uint32_t high_region = 0x80000;

// A support area one tile needs, live from step `first` to step `last`.
struct AuxiliaryRequest {
  std::string name;
  uint32_t size = 0;       // not 0
  uint32_t alignment = 1;  // a power of two
  uint32_t first = 0;
  uint32_t last = 0;

  bool operator==(const AuxiliaryRequest&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct AuxiliaryAllocation {
  std::string name;
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t first = 0;
  uint32_t last = 0;

  bool operator==(const AuxiliaryAllocation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

using ShardStrides = std::map<low::graph::BlockValueId, uint32_t>;

// One tile's placement.
struct TilePlacement {
  std::vector<Range> free_ranges;
  std::vector<AuxiliaryAllocation> auxiliary;
  low::storage::ShardAddresses addresses;
  ShardStrides strides;

  bool operator==(const TilePlacement&) const = default;
};

struct Placement {
  // Per tile: the window ranges (low window excluded) that no allocation of
  // the tile touches, ascending.
  std::vector<std::vector<Range>> free_ranges;
  // Per tile: its support areas, in request order.
  std::vector<std::vector<AuxiliaryAllocation>> auxiliary;
  low::storage::ShardAddresses addresses;
  // Per iterated repeat input, by argument shard: the distance between
  // consecutive iterations (a multiple of 4).
  ShardStrides strides;

  bool operator==(const Placement&) const = default;
};

}  // namespace vyr_codegen::place
