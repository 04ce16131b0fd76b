#include "vyr_codegen/tensor.hpp"

#include <algorithm>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::tensor {

uint64_t TensorShape::elements() const {
  uint64_t n = 1;
  // Saturates rather than wrapping: no real tensor gets near 2^64 elements.
  for (uint32_t d : dims) n = vyr_support::saturating_mul<uint64_t>(n, d);
  return n;
}

std::expected<TensorShape, BroadcastError> broadcast_shape(std::span<const uint32_t> left,
                                                           std::span<const uint32_t> right) {
  const size_t rank = std::max(left.size(), right.size());
  // Dimension `axis` (counted from the outermost of the result) of a shape
  // padded on the outer side with 1.
  auto padded = [rank](std::span<const uint32_t> dims, size_t axis) -> uint32_t {
    size_t pad = rank - dims.size();
    return axis < pad ? 1 : dims[axis - pad];
  };
  std::vector<uint32_t> dims(rank);
  for (size_t axis = 0; axis < rank; ++axis) {
    uint32_t l = padded(left, axis);
    uint32_t r = padded(right, axis);
    if (l == r || r == 1) {
      dims[axis] = l;
    } else if (l == 1) {
      dims[axis] = r;
    } else {
      return std::unexpected(BroadcastError{l, r});
    }
  }
  return TensorShape(std::move(dims));
}

}  // namespace vyr_codegen::tensor
