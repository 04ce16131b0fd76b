/*
 * Defines the HighGraph members that do not go through OperationList: adding a named input,
 * replacing the outputs, looking up a shape, and the debug form. Each fallible one checks before
 * writing and returns early on failure.
 */
#include "vyr_codegen/graph/graph.hpp"

namespace vyr_codegen::graph {

std::expected<ValueId, GraphError> HighGraph::input(std::string_view name, InputKind kind, TensorShape dims) {
  if (name.empty()) return std::unexpected(GraphError::empty_name());
  const ValueId value(next_value.issue("values"));
  shapes.insert_or_assign(value, dims);
  inputs.push_back(GraphInput{std::string(name), std::move(dims), value, kind});
  return value;
}

std::expected<void, GraphError> HighGraph::set_outputs(std::vector<ValueId> values) {
  // outputs is assigned only after every value has a shape, so a failed call keeps the old
  // outputs.
  if (auto ok = validate_inputs(shapes, values); !ok) return ok;
  outputs = std::move(values);
  return {};
}

std::optional<TensorShape> HighGraph::value_shape(ValueId value) const {
  auto it = shapes.find(value);
  if (it == shapes.end()) return std::nullopt;
  return it->second;
}

void HighGraph::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HighGraph")
      .field("inputs", inputs)
      .field("sequences", sequences)
      .field("operations", operations)
      .field("outputs", outputs)
      .field("shapes", shapes)
      .field("next_operation", next_operation)
      .field("next_value", next_value)
      .finish();
}

}  // namespace vyr_codegen::graph
