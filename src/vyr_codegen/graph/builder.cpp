/*
 * Implements the graph builder steps. Each operator method builds an operation kind and goes
 * through inferred_result, which checks the operands, infers the single result shape and hands off
 * to append_operation; that step issues identifiers from the shared counters, records the result
 * shapes and appends the operation. Every check that can fail as a GraphError runs before any
 * identifier is issued or the list or shape map changes, so a rejected call leaves the graph as it
 * was. Running out of identifiers is not an error here: the counter stops the process.
 */
#include "vyr_codegen/graph/builder.hpp"

#include "vyr_codegen/graph/shape.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::graph {

// The counter issues the whole block at once, so the n identifiers are consecutive, and since
// issue keeps first + n within 2^32 the narrowing cast keeps every value.
std::vector<ValueId> allocate_values(IdCounter& next_value, uint64_t n) {
  const uint32_t first = next_value.issue("values", n);
  std::vector<ValueId> values;
  values.reserve(n);
  for (uint64_t i = 0; i < n; ++i) values.push_back(ValueId(static_cast<uint32_t>(first + i)));
  return values;
}

// An empty list passes; otherwise the first missing value in list order is the one reported.
std::expected<void, GraphError> validate_inputs(const ShapeMap& shapes, std::span<const ValueId> values) {
  for (ValueId v : values) {
    if (!shapes.contains(v)) return std::unexpected(GraphError::unknown_value(v));
  }
  return {};
}

std::expected<std::vector<ValueId>, GraphError> OperationList::append_operation(
    OperationKind kind, std::vector<ValueId> operands, std::vector<TensorShape> result_shapes) {
  // Operands are checked before the operation identifier is drawn, so a rejected call advances
  // neither counter.
  if (auto ok = validate_inputs(shapes_, operands); !ok) return std::unexpected(ok.error());
  const OperationId id(next_operation_.issue("operations"));
  std::vector<ValueId> results = allocate_values(next_value_, result_shapes.size());
  // Each result's shape is stored under its new identifier, so later operations can take it as an
  // operand.
  for (size_t i = 0; i < results.size(); ++i) shapes_.insert_or_assign(results[i], std::move(result_shapes[i]));
  operations_.push_back(Operation{std::move(operands), results, std::move(kind), id});
  return results;
}

std::expected<ValueId, GraphError> OperationList::inferred_result(OperationKind kind, std::vector<ValueId> operands) {
  if (auto ok = validate_inputs(shapes_, operands); !ok) return std::unexpected(ok.error());
  // Shape inference runs before anything is appended, so an invalid shape leaves the graph
  // unchanged.
  std::expected<TensorShape, GraphError> shape = infer_shape(kind, operands, shapes_);
  if (!shape) return std::unexpected(shape.error());
  std::vector<TensorShape> result_shapes;
  result_shapes.push_back(std::move(*shape));
  auto results = append_operation(std::move(kind), std::move(operands), std::move(result_shapes));
  if (!results) return std::unexpected(results.error());
  // One shape goes in, so append_operation returns exactly one identifier.
  if (results->empty()) vyr_support::fatal("one result was requested");
  return results->front();
}

std::expected<ValueId, GraphError> OperationList::gemm(ValueId left, ValueId right, bool transpose_left,
                                                       bool transpose_right) {
  return inferred_result(OperationKind::Gemm{transpose_left, transpose_right}, {left, right});
}

std::expected<ValueId, GraphError> OperationList::gelu(ValueId x) {
  return inferred_result(OperationKind::Gelu{}, {x});
}

std::expected<ValueId, GraphError> OperationList::add(ValueId a, ValueId b) {
  return inferred_result(OperationKind::Add{}, {a, b});
}

std::expected<ValueId, GraphError> OperationList::layer_norm(ValueId x, ValueId scale, ValueId bias) {
  return inferred_result(OperationKind::LayerNorm{}, {x, scale, bias});
}

std::expected<ValueId, GraphError> OperationList::view(ValueId x, AxisFactorView view) {
  return inferred_result(OperationKind::View{view}, {x});
}

std::expected<ValueId, GraphError> OperationList::slice(ValueId x, uint64_t axis, uint32_t start, uint32_t len) {
  return inferred_result(OperationKind::Slice{axis, start, len}, {x});
}

std::expected<ValueId, GraphError> OperationList::split_heads(ValueId x, uint32_t heads) {
  // The rank is checked first; an unknown x is reported by the common path.
  if (auto it = shapes_.find(x); it != shapes_.end() && it->second.rank() != 3) {
    return std::unexpected(GraphError::invalid_shape("split_heads requires [batch, rows, channels] input"));
  }
  // Splits axis 2 by `heads` and merges that factor into axis 0.
  return view(x, AxisFactorView{.split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = false});
}

std::expected<ValueId, GraphError> OperationList::flash_attention(ValueId query, ValueId key, ValueId value) {
  return inferred_result(OperationKind::FlashAttention{AttentionOptions{}}, {query, key, value});
}

}  // namespace vyr_codegen::graph
