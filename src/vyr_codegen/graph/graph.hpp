// The compiler's input program: a single-assignment list of tensor operations
// over named inputs, built one call at a time. Every builder call either
// appends and returns the new identifier, or returns a GraphError and leaves
// the graph exactly as it was (a repeat whose body fails leaves identifiers
// used). The graph is a plain value; the compiler reads it by reference.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "vyr_codegen/graph/builder.hpp"
#include "vyr_codegen/graph/counter.hpp"
#include "vyr_codegen/graph/error.hpp"
#include "vyr_codegen/graph/operation.hpp"
#include "vyr_codegen/graph/repeat.hpp"

namespace vyr_codegen::graph {

struct HighGraph {
  std::vector<GraphInput> inputs;        // in creation order
  std::vector<ValueSequence> sequences;  // a ValueSequenceId is an index into it
  std::vector<Operation> operations;     // top level; bodies live in their Repeat
  std::vector<ValueId> outputs;          // set by set_outputs
  ShapeMap shapes;                       // inputs and results of top-level operations
  IdCounter next_operation;
  IdCounter next_value;
  IdCounter next_sequence;  // always the number of sequences

  std::expected<ValueId, GraphError> input(std::string_view name, InputKind kind, TensorShape dims);
  std::expected<ValueId, GraphError> host_input(std::string_view name, TensorShape dims) {
    return input(name, InputKind::HostInput, std::move(dims));
  }
  std::expected<ValueId, GraphError> parameter(std::string_view name, TensorShape dims) {
    return input(name, InputKind::Parameter, std::move(dims));
  }

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right) { return list().gemm(left, right); }
  std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right, bool transpose_left,
                                                       bool transpose_right) {
    return list().gemm(left, right, transpose_left, transpose_right);
  }
  std::expected<ValueId, GraphError> gelu(ValueId x) { return list().gelu(x); }
  std::expected<ValueId, GraphError> add(ValueId a, ValueId b) { return list().add(a, b); }
  std::expected<ValueId, GraphError> layer_norm(ValueId x, ValueId scale, ValueId bias) {
    return list().layer_norm(x, scale, bias);
  }
  std::expected<ValueId, GraphError> view(ValueId x, AxisFactorView view) { return list().view(x, view); }
  std::expected<ValueId, GraphError> slice(ValueId x, uint64_t axis, uint32_t start, uint32_t len) {
    return list().slice(x, axis, start, len);
  }
  // A View with split axis 2, merge axis 0 and the head count as factor:
  // [b, r, c] becomes [b x heads, r, c / heads].
  std::expected<ValueId, GraphError> split_heads(ValueId x, uint32_t heads) { return list().split_heads(x, heads); }
  // Not causal, scaled by one over the square root of the query width.
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value) {
    return list().flash_attention(query, key, value);
  }

  // Registers a named list of existing values of one shape.
  std::expected<ValueSequenceId, GraphError> value_sequence(std::string_view name, std::vector<ValueId> values);
  // Appends a Repeat whose body `body` builds; returns one result per
  // carried value (the last iteration's yields).
  std::expected<std::vector<ValueId>, GraphError> repeat(uint32_t count, const std::vector<ValueId>& carried,
                                                         const std::vector<ValueId>& invariants,
                                                         const std::vector<ValueSequenceId>& sequences,
                                                         const RepeatBody& body);

  // Replaces the outputs; keeps the old ones when a value has no shape.
  std::expected<void, GraphError> set_outputs(std::vector<ValueId> values);

  std::optional<TensorShape> value_shape(ValueId value) const;
  // Every value `operation` reads: its inputs, then for a Repeat the first
  // `count` entries of each of its sequences in order.
  std::vector<ValueId> operation_inputs(const Operation& operation) const;

  bool operator==(const HighGraph&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;

 private:
  OperationList list() { return OperationList(operations, shapes, next_operation, next_value); }
};

}  // namespace vyr_codegen::graph
