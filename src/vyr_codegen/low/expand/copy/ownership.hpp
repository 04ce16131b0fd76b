// Which source views of a copy hold which part of the source, and which of
// them should feed a destination box: the regions of the source views, each
// with its owners, sorted along one axis so that a query only looks at the
// regions a binary search leaves, and the answers memoised per query box.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/low/expand.hpp"

namespace vyr_codegen::low::expand::copy::ownership {

using graph::BlockValue;
using graph::ShardView;
using tensor::layout::ShardExtent;
using Extents = std::vector<ShardExtent>;

// The source views that hold one region exactly (padding aside), as
// positions in the source view list: the lowest overall, and the lowest on
// each tile. Shared between the region list and memoised answers; never
// changed once shared.
struct Owners {
  size_t first = 0;
  std::map<uint16_t, size_t> tiles;

  // Takes in another set of owners of the same piece, keeping the lowest
  // view overall and per tile.
  void merge(const Owners& other);

  // The view that should supply the piece to `tile`: the lowest one on that
  // tile, else the lowest overall.
  size_t supplier(uint16_t tile) const;

  bool operator==(const Owners&) const = default;
};

using SharedOwners = std::shared_ptr<const Owners>;
using Answer = std::vector<std::pair<Extents, SharedOwners>>;

// A copy of the extents with every `physical_end` set to its `logical_end`.
Extents strip_padding(std::span<const ShardExtent> extents);

// The regions of one copy's source views. Built once per copy, then asked
// once per destination box.
struct CopyRegions {
  // The axis the regions are sorted along: the one with the most distinct
  // starts (the higher on a tie); none without regions, with zero axes or
  // when regions differ in their number of axes.
  std::optional<size_t> split_axis;
  // Distinct stripped extents with their owners; sorted by start along the
  // split axis (stably, from extent-list order) when there is one.
  std::vector<std::pair<Extents, SharedOwners>> regions;
  // Running maximum of the regions' logical ends along the split axis.
  std::vector<uint32_t> ends;
  // Answers by stripped query box; independent of the asking tile.
  std::map<Extents, Answer> cache;

  // `shards` is the shard table the views name (a view naming no shard
  // stops the process).
  static CopyRegions make(std::span<const BlockValue> shards, std::span<const ShardView> views);

  // The distinct pieces of the source that overlap `extents` (a destination
  // box in source coordinates), in extent-list order, each stripped and with
  // the view that should supply it: the lowest view on `tile` holding the
  // piece, else the lowest view holding it.
  std::vector<std::pair<Extents, size_t>> intersections(std::span<const ShardExtent> extents, uint16_t tile);

  // The same pieces with all their owners, without copying them: valid as
  // long as these regions are (answers are never dropped or moved).
  const Answer& pieces(std::span<const ShardExtent> extents);

 private:
  const Answer& answer(Extents key);
};

}  // namespace vyr_codegen::low::expand::copy::ownership
