// A layout resolved against a concrete shape: the padded shape, the tile
// stride of every axis and the per-partition shard extents, plus the queries
// over them (each tile's shard, element counts, largest shard, equality of
// distribution). Resolution itself is `Layout::resolve` (layout.hpp); all of it
// is pure.
//
// Tile t holds, on an axis with tile stride s and P partitions, partition
// (t / s) mod P; on an untiled axis the whole axis.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::tensor::resolved {

using layout::LayoutError;
using layout::ShardExtent;
using layout::TileExtents;

struct ResolvedAxis {
  // One entry per partition, in partition order; an untiled axis has the
  // single whole-axis entry.
  std::vector<ShardExtent> extents;
  // 1 for an untiled axis.
  uint32_t tile_stride = 1;

  // The extent that `tile` holds on this axis; none when a hand-built axis
  // has no extents or a zero stride (such a tile holds nothing).
  const ShardExtent* extent_of(uint16_t tile) const {
    if (extents.empty() || tile_stride == 0) return nullptr;
    return &extents[(tile / tile_stride) % extents.size()];
  }

  bool operator==(const ResolvedAxis&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct ResolvedLayout {
  std::vector<uint32_t> shape;
  // Equal to `shape` for a Linear tiling.
  std::vector<uint32_t> padded_shape;
  // One per tensor axis; empty for a Linear tiling.
  std::vector<ResolvedAxis> axes;
  // The block size, present exactly for a Linear tiling.
  std::optional<uint32_t> linear_block;
  uint16_t tile_count = 0;

  // Every tile's shard, in tile order. In the Linear form a tile gets one
  // entry per row (index of all axes but the last) that its range touches.
  std::expected<std::vector<TileExtents>, LayoutError> shard_extents() const;
  // Elements stored by one tile, padding included; 0 beyond `tile_count`.
  uint64_t tile_elements(uint16_t tile) const;
  // The largest per-tile element count (saturating).
  uint64_t maximum_tile_elements() const;

  bool operator==(const ResolvedLayout&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The fast test that the strides give every partition combination to exactly
// `replicas` tiles. False does not mean invalid: the caller then counts.
bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const uint32_t> strides);

// True when both types place the same elements on the same tiles. Element
// order, memory class and precision are not compared; an unresolvable layout
// gives false.
bool same_distribution(const layout::TensorType& first, const layout::TensorType& second);

}  // namespace vyr_codegen::tensor::resolved
