// Small helpers shared by the planner tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::planner::testing {

// The value of a builder call that must succeed.
inline graph::ValueId ok(std::expected<graph::ValueId, graph::GraphError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r.value_or(graph::ValueId(0xFFFFFFFF));
}

// The row-major layout dealing the flattened value out in blocks of `block`
// elements, zero-padded, over `tiles` tiles.
inline tensor::layout::Layout linear(uint16_t tiles, uint32_t block) {
  tensor::layout::Layout l = tensor::layout::Layout::logical_linear(tiles, block);
  l.tiling.axes[0].padding = tensor::layout::Padding::Zero;
  return l;
}

}  // namespace vyr_codegen::planner::testing
