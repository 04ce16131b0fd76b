// Tensor sizes as the cost model sees them. The function lives directly in
// `vyr_codegen::estimate` so that no `estimate::tensor` namespace hides
// `vyr_codegen::tensor` from the code around it.
#pragma once

#include <cstdint>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::estimate {

// Bytes of the tensor's largest per-tile shard, padding included
// (saturating); 2^64 - 1 when the layout does not resolve.
uint64_t maximum_shard_bytes(const vyr_codegen::tensor::layout::TensorType& type);

}  // namespace vyr_codegen::estimate
