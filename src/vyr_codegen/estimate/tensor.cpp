/*
 * Finds the bytes of a tensor's largest per-tile shard, or the maximum uint64 when the layout does
 * not resolve. A single linear axis is sized by its largest tile; any other layout multiplies the
 * element size by each axis's padded width.
 */
#include "vyr_codegen/estimate/tensor.hpp"

#include <limits>

#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::estimate {

using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_support::saturating_mul;

uint64_t maximum_shard_bytes(const vyr_codegen::tensor::layout::TensorType& type) {
  constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();
  const uint64_t element = type.format.precision.bytes();
  const auto& axes = type.format.layout.tiling.axes;
  // Linear case: 14 f16 elements in blocks of 2 over 4 tiles give at most 4 elements, so 8 bytes.
  if (axes.size() == 1 && axes[0].axis.kind == TensorAxis::Kind::Linear) {
    auto resolved = type.format.layout.resolve(type.shape);
    if (!resolved) return unknown;
    return saturating_mul(resolved->maximum_tile_elements(), element);
  }
  auto extents = type.format.layout.maximum_extents(type.shape);
  if (!extents) return unknown;
  uint64_t bytes = element;
  // Saturation clamps huge shapes to the unknown value rather than wrapping.
  for (const ShardExtent& e : *extents) bytes = saturating_mul<uint64_t>(bytes, e.physical_width());
  return bytes;
}

}  // namespace vyr_codegen::estimate
