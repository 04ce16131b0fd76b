// Allocation analysis of a lowered program: per-tile program steps and the
// lifetime of every shard, alias groups with fixed byte offsets between their
// members, the alignment and trailing padding kernels and copies need, the
// alias groups that must not share a memory bank, and the per-iteration shard
// lists of repeats. `allocation_requests` turns one tile's share into the
// requests the tile arena places.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/place/error.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::place {

using low::graph::BlockValueId;

// Program steps: 0 is before a tile's program, 1 its first work item,
// `after_program` the time after it.
inline constexpr uint32_t after_program = 0xFFFFFFFF;

// The steps at which a shard or alias group is live (both bounds inclusive).
struct Lifetime {
  uint32_t first = 0;
  uint32_t last = 0;
  bool touched = false;

  void touch(uint32_t step);
  bool overlaps(const Lifetime& other) const { return first <= other.last && other.first <= last; }

  bool operator==(const Lifetime&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Alignment (0: none) and padding bytes that must stay allocated after the data.
struct PlacementRequirement {
  uint32_t alignment = 0;
  uint32_t padding = 0;

  // Field-wise maximum.
  void raise(const PlacementRequirement& other);

  bool operator==(const PlacementRequirement&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Union-find over all shards with offsets relative to the root:
// after find(x), offset[x] = address(x) - address(root of x).
struct DisjointSets {
  std::vector<uint32_t> parent;
  std::vector<int64_t> offset;

  explicit DisjointSets(size_t shards);
  uint32_t find(uint32_t shard);
  // Records address(a) = address(b) + delta; a contradiction with what the
  // two groups already say is `IncompatibleAlias`.
  PlacementResult<void> union_offset(uint32_t a, uint32_t b, int64_t delta);
};

// One iterated input of a repeat on one tile.
struct IteratedGroup {
  std::vector<BlockValueId> shards;  // per iteration, never empty
  BlockValueId argument;
  uint16_t tile = 0;

  bool operator==(const IteratedGroup&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TileAllocations {
  std::vector<IteratedGroup> iterated;                // in collection order
  std::map<uint32_t, std::vector<uint32_t>> groups;  // root -> members, ascending

  bool operator==(const TileAllocations&) const = default;
};

struct AllocationAnalysis {
  std::vector<TileAllocations> tiles;  // one per tile of the tile graph
  std::vector<uint32_t> roots;         // per shard
  std::vector<uint32_t> offsets;       // per shard, above its group's lowest member
  // The three below are indexed by shard and hold a group's entry at its
  // root (other shards keep the defaults): dense tables, walked in ascending
  // root order.
  std::vector<PlacementRequirement> requirements;  // field-wise maximum over the group
  std::vector<Lifetime> lifetimes;
  std::vector<std::vector<uint32_t>> conflicts;  // roots, ascending, both directions

  bool operator==(const AllocationAnalysis&) const = default;
};

// One member of a request: every shard s of alias group `root` lies at
// base + offset + offsets[s].
struct RequestMember {
  uint32_t root = 0;
  uint32_t offset = 0;

  bool operator==(const RequestMember&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The unit the tile arena places.
struct AllocationRequest {
  std::optional<uint32_t> auxiliary;  // index into the tile's auxiliary requests
  std::vector<RequestMember> members;
  std::vector<uint32_t> conflicts;      // roots that must not share a bank with it
  std::optional<uint32_t> banked_stride;  // iteration spacing at or above 0x80000
  Lifetime lifetime;
  uint32_t bytes = 0;
  uint32_t alignment = 4;
  tensor::layout::MemoryClass memory_class = tensor::layout::MemoryClass::Vyr21Standard;

  bool operator==(const AllocationRequest&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Bank granule of a memory class: 16384 bytes standard, 32768 interleaved.
uint32_t bank_granule(tensor::layout::MemoryClass memory_class);

PlacementResult<AllocationAnalysis> analyze_allocations(const low::LowGraph& graph);

// The requests of one tile (below the analysis's tile count): iterated
// requests first, then one per remaining alias group in ascending root order.
PlacementResult<std::vector<AllocationRequest>> allocation_requests(const low::LowGraph& graph,
                                                                    const AllocationAnalysis& analysis,
                                                                    uint16_t tile);

// Byte extent of one alias group: the largest offset + shard bytes + padding.
PlacementResult<uint32_t> allocation_bytes(const low::LowGraph& graph, std::span<const uint32_t> members,
                                           std::span<const uint32_t> offsets,
                                           const PlacementRequirement& requirement);

// One lifetime per shard of the tile graph.
std::vector<Lifetime> collect_lifetimes(const low::LowGraph& graph);

// Per tile, the ascending, duplicate-free shards that the phase's transfers
// read or write there.
std::vector<std::vector<uint32_t>> shards_by_tile(const low::graph::TileGraph& graph,
                                                  const low::graph::ExchangePhase& phase);

}  // namespace vyr_codegen::place
