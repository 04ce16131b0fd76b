// When each storage of a tile graph is touched: the steps of the top region
// and of every repeat body are numbered in one depth-first pre-order walk
// from 1 (a repeat step before its body; 0 is the time before the first
// step, when graph inputs arrive), and every storage, named by its root
// shard, records its first and last access, its writes and how it is read.
// The low passes decide from these facts which copies, clears and casts a
// program can do without.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::uses {

using graph::BlockRegion;
using graph::BlockValueId;
using graph::TileGraph;

inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// What happens to one storage over the program.
struct StorageUse {
  std::optional<uint64_t> first_access;  // 0 for graph inputs
  std::optional<uint64_t> last_write;
  uint64_t last_access = 0;  // 0 when never touched; kToTheEnd when it must survive the program
  uint64_t writes = 0;       // one per written view
  uint64_t shard_count = 0;  // shards whose storage it is
  bool repeat_live = false;  // live across the iterations of some repeat
  // Nothing writes it, nor any storage joined to it through repeat bindings.
  bool never_written = false;
  // Read by a step without a padding contract: a copy, an exchange, a
  // checkpoint, a graph output or a repeat binding.
  bool uncontracted_read = false;

  bool operator==(const StorageUse&) const = default;
};

struct StorageUses {
  std::vector<uint64_t> roots;   // per shard: the root shard of its storage
  std::vector<StorageUse> uses;  // per shard index: the record of the storage rooted there

  static StorageUses analyze(const TileGraph& graph);
  // Visits the steps of `region`, numbering them from `counter` on; every
  // repeat appends the storages it joins to `groups`.
  static void visit(StorageUses& uses, const TileGraph& graph, const BlockRegion& region, uint64_t& counter,
                    std::vector<std::vector<uint64_t>>& groups);

  uint64_t root_of(BlockValueId shard) const;
  const StorageUse& of(BlockValueId shard) const { return uses[root_of(shard)]; }
};

// The storage root of every shard: the end of its alias walk, which must
// stay inside the shard list.
std::vector<uint64_t> storage_roots(std::span<const graph::BlockValue> shards);

// Calls `visit(step, number)` on every step in the numbering above.
template <class Visit>
void for_each_numbered(const BlockRegion& region, Visit&& visit) {
  uint64_t number = 0;
  region.walk([&](const graph::BlockOperation& step) { visit(step, ++number); });
}

}  // namespace vyr_codegen::low::uses
