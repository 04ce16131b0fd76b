// The block-level program of one compile (the tile graph): here its shard
// identifiers and shard views, the operands of kernel runs and the
// endpoints of copies and exchanges.
#pragma once

#include <vector>

#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/id.hpp"

namespace vyr_codegen::low::graph {

// Index of a shard in the tile graph's shard table.
VYR_DEFINE_ID(BlockValueId);

// A window of one shard: one extent per axis, inside the shard's own extents.
struct ShardView {
  BlockValueId shard;
  std::vector<tensor::layout::ShardExtent> extents;

  bool operator==(const ShardView&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("ShardView").field("shard", shard).field("extents", extents).finish();
  }
};

}  // namespace vyr_codegen::low::graph
