// The steps shared by the graph's top-level builder and the builder of a
// repeat body: both append to an operation list with its own shape map, and
// both take identifiers from the graph's counters, so identifiers stay unique
// in the whole graph. Every step checks everything before it changes anything.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vyr_codegen/graph/counter.hpp"
#include "vyr_codegen/graph/error.hpp"
#include "vyr_codegen/graph/operation.hpp"

namespace vyr_codegen::graph {

// n consecutive new identifiers starting at the counter.
std::vector<ValueId> allocate_values(IdCounter& next_value, uint64_t n);

// UnknownValue for the first identifier, in list order, without a shape.
std::expected<void, GraphError> validate_inputs(const ShapeMap& shapes, std::span<const ValueId> values);

// The list being built (the graph's top level or a repeat body) with the
// graph's two counters.
class OperationList {
 public:
  OperationList(std::vector<Operation>& operations, ShapeMap& shapes, IdCounter& next_operation,
                IdCounter& next_value)
      : operations_(operations), shapes_(shapes), next_operation_(next_operation), next_value_(next_value) {}

  // Appends an operation whose result shapes the caller supplies: checks the
  // operands, then issues the operation's identifier and one value per result
  // shape and records the results' shapes. Returns the result identifiers.
  std::expected<std::vector<ValueId>, GraphError> append_operation(OperationKind kind, std::vector<ValueId> operands,
                                                                   std::vector<TensorShape> result_shapes);

  // The common operator path: operands must have shapes (in operand order),
  // the shape rule must hold, then one result is appended.
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> operands);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right, bool transpose_left = false,
                                          bool transpose_right = false);
  std::expected<ValueId, GraphError> gelu(ValueId x);
  std::expected<ValueId, GraphError> add(ValueId a, ValueId b);
  std::expected<ValueId, GraphError> layer_norm(ValueId x, ValueId scale, ValueId bias);
  std::expected<ValueId, GraphError> view(ValueId x, AxisFactorView view);
  std::expected<ValueId, GraphError> slice(ValueId x, uint64_t axis, uint32_t start, uint32_t len);
  // [b, r, c] becomes [b x heads, r, c / heads].
  std::expected<ValueId, GraphError> split_heads(ValueId x, uint32_t heads);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);

 private:
  std::vector<Operation>& operations_;
  ShapeMap& shapes_;
  IdCounter& next_operation_;
  IdCounter& next_value_;
};

}  // namespace vyr_codegen::graph
