// Appending one chosen GEMM to a candidate fragment: operand conversions and
// casts, the GEMM itself, the reduction of split partial sums and the final
// conversion of the result. The solver prices exactly these steps.
#pragma once

#include <array>
#include <optional>

#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"

namespace vyr_codegen::planner::gemm {

// Adds `choice` to `fragment`, reading the graph's left and right operands
// from `inputs`, and returns the value holding the result, in `requested`
// when given. Every operation added records `source`; every new result value
// records `output` as its origin.
mid::MidValueId append(mid::MidGraph& fragment, std::array<mid::MidValueId, 2> inputs, const GemmChoice& choice,
                       bool transpose_left, bool transpose_right, const tensor::TensorShape& output_shape,
                       graph::OperationId source, graph::ValueId output, const std::optional<Layout>& requested);

}  // namespace vyr_codegen::planner::gemm
