// Small builders for the mid-level program tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid::testing {

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::TensorType;

inline Layout row_major(uint16_t tiles = 1, uint16_t replicas = 1) {
  // The result is row-sharded over `tiles`, then replicated. tile_count becomes tiles*replicas,
  // for example 4 tiles with 2 replicas gives 8, cast to uint16_t.
  Layout l = Layout::row_sharded(tiles);
  l.tiling.replicas = replicas;
  l.tiling.tile_count = static_cast<uint16_t>(tiles * replicas);
  return l;
}

inline Layout with_order(Layout l, ElementOrder order) {
  l.order = std::move(order);
  return l;
}

inline ElementOrder block_matrix(uint16_t row_block = 16, uint16_t column_block = 16) {
  // The default is a 16 by 16 matrix block order.
  return ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, row_block, column_block});
}

inline TensorType f16(std::vector<uint32_t> dims, Layout layout = row_major()) {
  return TensorType::make(std::move(dims), Precision::f16(), std::move(layout));
}

inline MidValueId id(uint32_t n) { return MidValueId(n); }

inline std::vector<MidValueId> ids(std::initializer_list<uint32_t> ns) {
  std::vector<MidValueId> out;
  for (uint32_t n : ns) out.push_back(MidValueId(n));
  return out;
}

// A graph under construction: values get consecutive identifiers.
struct GraphBuilder {
  MidGraph graph;

  // MidGraph::validate rejects any value whose tile count exceeds this tile_count.
  explicit GraphBuilder(uint16_t tiles = 1) { graph.tile_count = tiles; }

  // A value with storage of its own, or in the storage of `root`.
  MidValueId value(TensorType type, std::optional<MidValueId> root = std::nullopt) {
    // Each new identifier equals the current number of values, so identifiers match positions, as
    // MidGraph::validate requires. origin gets the same number, and root defaults to the value
    // itself.
    const MidValueId v(static_cast<uint32_t>(graph.values.size()));
    graph.values.push_back(MidValue{v, OwnerMap{}, std::move(type), ValueId(v.value), root.value_or(v)});
    return v;
  }
  MidValueId input(TensorType type, std::string name = "x") {
    const MidValueId v = value(std::move(type));
    // The value is registered as a HostInput, so validation treats it as an argument of the top
    // region.
    graph.inputs.push_back(MidInput{std::move(name), v, InputKind::HostInput});
    return v;
  }
  MidOperation& add(MidOperation op) {
    graph.operations.push_back(std::move(op));
    // The reference points into graph.operations, so a later add can invalidate it.
    return graph.operations.back();
  }
};

inline MidOperation operation(MidOperationKind kind, std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                              std::optional<OperationId> source = std::nullopt) {
  // Operands, output aliases and output windows are left empty.
  MidOperation op;
  op.source = source;
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind = std::move(kind);
  return op;
}

inline MidOperation gelu(MidValueId x, MidValueId y, std::optional<OperationId> source = std::nullopt) {
  return operation({MidOperationKind::Gelu{}}, {x}, {y}, source);
}

inline MidOperation copy(MidValueId x, MidValueId y, CoordinateMapping mapping = {},
                         CopyPolicy policy = CopyPolicy::Automatic, PackingPolicy packing = PackingPolicy::Staged,
                         std::optional<OperationId> source = std::nullopt) {
  return operation({MidOperationKind::Copy{std::move(mapping), policy, packing}}, {x}, {y}, source);
}

// Offsets only, with no axis view.
inline CoordinateMapping offsets(std::vector<uint32_t> o) { return CoordinateMapping{std::move(o), std::nullopt}; }

inline AxisFactorView view(uint64_t split, uint64_t merge, uint32_t factor, bool reversed = false) {
  AxisFactorView v;
  v.split_axis = split;
  v.merge_axis = merge;
  v.factor = factor;
  v.reversed = reversed;
  return v;
}

}  // namespace vyr_codegen::mid::testing
