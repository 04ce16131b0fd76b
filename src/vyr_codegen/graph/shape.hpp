// Shape inference: the result shape of one operation from its operands'
// shapes, so a malformed workload fails at the call that built it.
#pragma once

#include <expected>
#include <span>

#include "vyr_codegen/graph/error.hpp"
#include "vyr_codegen/graph/operation.hpp"

namespace vyr_codegen::graph {

// The result shape of `kind` over `operands`, or InvalidShape with the rule's
// message. Operands are looked up in `shapes` when the rule first needs them:
// one missing from the list or the map is "wrong input arity". A Repeat always
// fails: its results take the shapes of its carried values.
std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> operands,
                                                   const ShapeMap& shapes);

}  // namespace vyr_codegen::graph
