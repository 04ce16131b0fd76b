// Exchange fragment counts of re-partitioning a tensor between two layouts
// that tile it along a grid. Pure; products saturate at 2^64 - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::estimate::movement {

// Per axis, the (start, physical_end) of every partition in partition order.
using PartitionGrid = std::vector<storage::traversal::AxisRanges>;

// Fragments the largest partition of `first` sends or receives when the
// tensor moves from grid `first` to grid `second`, elements being
// `element_size` bytes.
uint64_t endpoint_fragments(const PartitionGrid& first, const PartitionGrid& second, uint64_t element_size);

// The fragment count of re-partitioning `source` into `destination`; absent
// when the shapes, precisions or element orders differ, or a layout does not
// resolve into a grid.
std::optional<uint64_t> grid_fragments(const tensor::layout::TensorType& source,
                                       const tensor::layout::TensorType& destination);

}  // namespace vyr_codegen::estimate::movement
