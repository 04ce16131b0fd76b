// Repeat bodies. A body function receives a RegionBuilder and the body's
// parameters and appends its operations; the region sees only its parameters
// and its own results, and draws identifiers from the graph's counters.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "vyr_codegen/graph/builder.hpp"

namespace vyr_codegen::graph {

// The body parameters of one repeat, split by role.
struct RepeatArguments {
  std::vector<ValueId> carried;     // one per carried value
  std::vector<ValueId> invariants;  // one per invariant value
  std::vector<ValueId> sequences;   // one per value sequence: this iteration's entry
};

class RegionBuilder {
 public:
  // Pairs each parameter with its shape, in order.
  RegionBuilder(std::vector<ValueId> parameters, std::vector<TensorShape> parameter_shapes, IdCounter& next_operation,
                IdCounter& next_value);
  RegionBuilder(const RegionBuilder&) = delete;
  RegionBuilder& operator=(const RegionBuilder&) = delete;

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right) { return list().gemm(left, right); }
  std::expected<ValueId, GraphError> gelu(ValueId x) { return list().gelu(x); }
  std::expected<ValueId, GraphError> add(ValueId a, ValueId b) { return list().add(a, b); }
  std::expected<ValueId, GraphError> layer_norm(ValueId x, ValueId scale, ValueId bias) {
    return list().layer_norm(x, scale, bias);
  }
  std::expected<ValueId, GraphError> view(ValueId x, AxisFactorView view) { return list().view(x, view); }
  std::expected<ValueId, GraphError> slice(ValueId x, uint64_t axis, uint32_t start, uint32_t len) {
    return list().slice(x, axis, start, len);
  }
  std::expected<ValueId, GraphError> split_heads(ValueId x, uint32_t heads) { return list().split_heads(x, heads); }
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value) {
    return list().flash_attention(query, key, value);
  }
  // An operation whose result shapes the body supplies, without inference.
  std::expected<std::vector<ValueId>, GraphError> append_operation(OperationKind kind, std::vector<ValueId> operands,
                                                                   std::vector<TensorShape> result_shapes) {
    return list().append_operation(std::move(kind), std::move(operands), std::move(result_shapes));
  }

  // The region, or UnknownValue for the first yield without a shape here.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  const std::vector<ValueId>& parameters() const { return parameters_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const ShapeMap& shapes() const { return shapes_; }

 private:
  OperationList list() { return OperationList(operations_, shapes_, next_operation_, next_value_); }

  std::vector<ValueId> parameters_;
  std::vector<Operation> operations_;
  IdCounter& next_operation_;
  IdCounter& next_value_;
  ShapeMap shapes_;
};

// Appends the body's operations through the region and returns one yield per
// carried value, in carried order, with that value's shape; or the first
// error of a region call, which `repeat` returns unchanged.
using RepeatBody = std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder& region,
                                                                                 const RepeatArguments& arguments)>;

}  // namespace vyr_codegen::graph
