#include "vyr_codegen/tensor.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_codegen::tensor {

uint64_t TensorShape::elements() const {
  uint64_t n = 1;
  // Saturates rather than wrapping: no real tensor gets near 2^64 elements.
  for (uint32_t d : dims) n = vyr_support::saturating_mul<uint64_t>(n, d);
  return n;
}

}  // namespace vyr_codegen::tensor
