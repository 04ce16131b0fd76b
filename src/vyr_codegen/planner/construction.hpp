// Appending values and conversion copies to a mid-level fragment under
// construction. Every planner piece that builds fragments goes through these
// two, so value numbering and the choice of copy policy are the same
// everywhere.
#pragma once

#include <cstdint>
#include <span>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::planner::construction {

using graph::OperationId;
using graph::ValueId;
using mid::MidGraph;
using mid::MidValueId;
using tensor::layout::TensorType;
using tensor::owners::OwnerMap;

// Which way an element order's blocks run relative to the matrix: orders of
// one orientation convert into each other without a logical staging pass;
// row-major has none.
enum class Orientation : uint8_t { None, Matrix, Transposed };
// Matrix: BlockMajor Matrix and Amp TransposedLeft; Transposed: BlockMajor
// TransposedMatrix, Amp Left and Amp TransposedRight.
Orientation orientation(const tensor::layout::ElementOrder& order);

// Appends a value with storage of its own, implementing `origin`.
MidValueId value(MidGraph& fragment, ValueId origin, TensorType tensor, OwnerMap owners);

// The value holding `source` in the `target` type: `source` itself when it
// already has that type, the implicit owner map and no offset; otherwise the
// result of a new copy whose source operation is `operation` and whose
// mapping has the per-axis source `offsets`.
MidValueId copy(MidGraph& fragment, OperationId operation, MidValueId source, const TensorType& target,
                std::span<const uint32_t> offsets);

}  // namespace vyr_codegen::planner::construction
