// What converting a tensor from one stored type into another costs, without
// building any operation: the exchange that redistributes it, the on-tile
// rearrangement between element orders, and the row-major staging copy a
// rearrangement needs.
#pragma once

#include <cstdint>
#include <optional>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::planner::gemm::solver {

using tensor::layout::TensorType;

struct ConversionCost {
  uint64_t cycles = 0;
  // Per-tile bytes of the row-major staging copy of a rearrangement.
  uint64_t staging_bytes = 0;

  bool operator==(const ConversionCost&) const = default;
};

// The cost of turning `from` into `to`, or nothing when it cannot be
// modelled. `tile_mapping` says whether the compile remaps tiles, which
// spoils the pairing of replicated receivers.
std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to, bool tile_mapping);

}  // namespace vyr_codegen::planner::gemm::solver
