// Per-tile data counts of a resolved layout, without building every tile's
// shard: the GEMM solver tests them for every choice it prices.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::planner::gemm {

// Whether `test` holds for the number of data elements (padding excluded)
// of every tile of the layout.
template <class Test>
bool every_tile(const tensor::resolved::ResolvedLayout& layout, Test test) {
  if (layout.linear_block) {
    // A linear tile holds the flattened range after all lower tiles' ranges.
    uint64_t elements = 1;
    for (uint32_t d : layout.shape) elements = vyr_support::saturating_mul<uint64_t>(elements, d);
    uint64_t cursor = 0;
    for (uint32_t t = 0; t < layout.tile_count; ++t) {
      const uint64_t end = vyr_support::saturating_add(cursor, layout.tile_elements(static_cast<uint16_t>(t)));
      if (!test(std::min(elements, end) - std::min(elements, cursor))) return false;
      cursor = end;
    }
    return true;
  }
  // Tile t holds partition (t / stride) mod partitions of every axis.
  for (uint32_t t = 0; t < layout.tile_count; ++t) {
    uint64_t elements = 1;
    for (const auto& axis : layout.axes) {
      const auto& e = axis.extents[(t / axis.tile_stride) % axis.extents.size()];
      elements = vyr_support::saturating_mul<uint64_t>(elements, e.logical_width());
    }
    if (!test(elements)) return false;
  }
  return true;
}

}  // namespace vyr_codegen::planner::gemm
