// The allocation requests of one tile and the byte extent of an alias group.
#include <algorithm>
#include <bit>
#include <set>

#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/place/analysis.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::place {

using low::graph::TileGraph;
using tensor::layout::MemoryClass;

namespace {

const std::vector<uint32_t>& members_of(const TileAllocations& tile, uint32_t root) {
  auto it = tile.groups.find(root);
  if (it == tile.groups.end()) vyr_support::fatal(fmt::format("alias group {} has no member list", root));
  return it->second;
}

// Indexes a table kept per root; a root past its end is fatal, and `what` names the table in the
// message.
template <class T>
const T& at_root(const std::vector<T>& table, uint32_t root, std::string_view what) {
  if (root >= table.size()) vyr_support::fatal(fmt::format("alias group {} has no {}", root, what));
  return table[root];
}

const TileGraph& tile_graph(const low::LowGraph& graph) { return *graph.graph; }

// Takes the memory class from the shard's tensor layout; an out-of-range shard is fatal.
MemoryClass class_of(const TileGraph& g, uint32_t shard) {
  if (shard >= g.shards.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard));
  return g.shards[shard].tensor_type.format.layout.memory_class;
}

// A root past the end of analysis.requirements gets a default-constructed PlacementRequirement
// instead of a fatal error.
PlacementRequirement requirement_of(const AllocationAnalysis& analysis, uint32_t root) {
  return root < analysis.requirements.size() ? analysis.requirements[root] : PlacementRequirement{};
}

// allocation_bytes reads only the padding of the requirement built here.
PlacementResult<uint32_t> group_extent(const low::LowGraph& graph, const AllocationAnalysis& analysis,
                                       const TileAllocations& tile, uint32_t root, uint32_t padding) {
  return allocation_bytes(graph, members_of(tile, root), analysis.offsets, {0, padding});
}

// Alignments 0 to 4 become 4 and larger values stay as they are, e.g. 2 gives 4, 8 gives 8 and 6
// gives 6.
uint32_t at_least_word(uint32_t alignment) { return alignment < 5 ? 4 : alignment; }

}  // namespace

// The extent is the largest offset plus storage bytes plus padding over the members, e.g. offsets
// 0 and 96 with 100 and 16 bytes and padding 4 give ends 104 and 116, so 116; no members give 0.
PlacementResult<uint32_t> allocation_bytes(const low::LowGraph& graph, std::span<const uint32_t> members,
                                           std::span<const uint32_t> offsets,
                                           const PlacementRequirement& requirement) {
  const TileGraph& g = tile_graph(graph);
  uint32_t extent = 0;
  for (const uint32_t m : members) {
    // The member indexes both the shard table and the offset table, so it must be inside both.
    if (m >= g.shards.size() || m >= offsets.size())
      vyr_support::fatal(fmt::format("placement refers to missing shard {}", m));
    auto bytes = low::storage::shard_storage_bytes(g.shards[m]);
    if (!bytes) return std::unexpected(PlacementError::storage(bytes.error()));
    auto end = vyr_support::checked_add(offsets[m], *bytes);
    // Padding is added to each member's end before the maximum, so the extent carries it once,
    // past the furthest end.
    if (end) end = vyr_support::checked_add(*end, requirement.padding);
    if (!end) return std::unexpected(PlacementError::overflow());
    extent = std::max(extent, *end);
  }
  return extent;
}

PlacementResult<std::vector<AllocationRequest>> allocation_requests(const low::LowGraph& graph,
                                                                    const AllocationAnalysis& analysis,
                                                                    uint16_t tile_index) {
  const TileGraph& g = tile_graph(graph);
  if (tile_index >= analysis.tiles.size()) vyr_support::fatal(fmt::format("no allocations for tile {}", tile_index));
  const TileAllocations& tile = analysis.tiles[tile_index];
  const auto root_of = [&](BlockValueId shard) {
    if (shard.value >= analysis.roots.size())
      vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard.value));
    return analysis.roots[shard.value];
  };
  const auto conflicts_of = [&](uint32_t root) -> const std::vector<uint32_t>* {
    return root < analysis.conflicts.size() ? &analysis.conflicts[root] : nullptr;
  };

  // A root may occur only once across all iterated groups of the tile; a second sighting, in the
  // same group or another, fails with iterated_overlap.
  std::set<uint32_t> iterated_roots;
  for (const IteratedGroup& group : tile.iterated) {
    for (const BlockValueId shard : group.shards) {
      if (!iterated_roots.insert(root_of(shard)).second) return std::unexpected(PlacementError::iterated_overlap());
    }
  }

  std::vector<AllocationRequest> requests;
  for (const IteratedGroup& group : tile.iterated) {
    std::vector<uint32_t> roots;
    for (const BlockValueId shard : group.shards) roots.push_back(root_of(shard));
    const auto in_group = [&](uint32_t r) { return std::find(roots.begin(), roots.end(), r) != roots.end(); };
    // The group is banked when any of its roots conflicts with a different root of the same group;
    // each root's alignment is then raised to the bank granule of its memory class.
    bool banked = false;
    for (const uint32_t r : roots) {
      if (const auto* c = conflicts_of(r)) {
        for (const uint32_t other : *c) banked = banked || (other != r && in_group(other));
      }
    }
    uint32_t alignment = 0;
    for (const uint32_t r : roots) {
      uint32_t a = requirement_of(analysis, r).alignment;
      if (banked) a = std::max(a, bank_granule(class_of(g, r)));
      alignment = std::max(alignment, a);
    }
    alignment = at_least_word(alignment);
    // Only a power-of-two alignment is accepted, so an alignment of 6 fails here.
    if (!std::has_single_bit(alignment)) return std::unexpected(PlacementError::overflow());
    uint32_t extent = 0;
    // Each root's extent uses its own padding; the stride is the largest extent rounded up to the
    // alignment, e.g. extents 100, 90 and 100 with alignment 8 give stride 104, 312 bytes and
    // members at 0, 104 and 208.
    for (const uint32_t r : roots) {
      VYR_TRY_ASSIGN(e, group_extent(graph, analysis, tile, r, requirement_of(analysis, r).padding));
      extent = std::max(extent, e);
    }
    const auto stride = vyr_support::checked_align_up(extent, alignment);
    if (!stride) return std::unexpected(PlacementError::overflow());
    const auto bytes = vyr_support::checked_mul(*stride, static_cast<uint32_t>(roots.size()));
    // The size check guards the u32 casts of indices below.
    if (roots.size() > 0xFFFFFFFFu || !bytes) return std::unexpected(PlacementError::overflow());

    AllocationRequest request;
    for (size_t i = 0; i < roots.size(); ++i) {
      // i < roots.size() fits u32 (checked above); i * stride <= bytes.
      request.members.push_back({roots[i], static_cast<uint32_t>(i) * *stride});
    }
    // The request's lifetime spans every touched root lifetime; untouched roots leave it
    // unchanged.
    for (const uint32_t r : roots) {
      const Lifetime& l = at_root(analysis.lifetimes, r, "lifetime");
      if (!l.touched) continue;
      request.lifetime.touch(l.first);
      request.lifetime.touch(l.last);
    }
    if (banked) {
      // A banked group's stride is rounded up to a multiple of 32768, e.g. 104 becomes 32768.
      const auto rounded = vyr_support::checked_align_up(*stride, uint32_t{32768});
      if (!rounded) return std::unexpected(PlacementError::overflow());
      request.banked_stride = *rounded;
    }
    // Conflicts inside the group are left out and reach placement only through banked_stride; an
    // outside root named by two members is listed twice.
    for (const uint32_t r : roots) {
      if (const auto* c = conflicts_of(r)) {
        for (const uint32_t other : *c) {
          if (!in_group(other)) request.conflicts.push_back(other);
        }
      }
    }
    request.bytes = *bytes;
    request.alignment = alignment;
    request.memory_class = class_of(g, group.shards.front().value);
    requests.push_back(std::move(request));
  }

  // Groups already placed through an iterated group are skipped, as are groups with an untouched
  // or missing lifetime; each remaining group becomes one request with its root at offset 0 and
  // the root's full conflict list.
  for (const auto& [root, members] : tile.groups) {
    if (iterated_roots.contains(root)) continue;
    if (root >= analysis.lifetimes.size() || !analysis.lifetimes[root].touched) continue;
    const PlacementRequirement requirement = requirement_of(analysis, root);
    AllocationRequest request;
    request.alignment = at_least_word(requirement.alignment);
    VYR_TRY_ASSIGN(bytes, allocation_bytes(graph, members, analysis.offsets, {0, requirement.padding}));
    request.bytes = bytes;
    request.members.push_back({root, 0});
    request.lifetime = analysis.lifetimes[root];
    if (const auto* c = conflicts_of(root)) request.conflicts.assign(c->begin(), c->end());
    request.memory_class = class_of(g, members.front());
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace vyr_codegen::place
