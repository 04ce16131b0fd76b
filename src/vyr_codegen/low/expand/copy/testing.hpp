// Small builders for the copy lowering tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::expand::copy::testing {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorType;
using Extents = std::vector<ShardExtent>;

// (start, logical end, physical end) per axis; axes numbered by position.
inline Extents boxes(std::initializer_list<std::array<uint32_t, 3>> axes) {
  Extents extents;
  for (const auto& [start, logical, physical] : axes) {
    extents.push_back({static_cast<uint16_t>(extents.size()), start, logical, physical});
  }
  return extents;
}

// [start, end) per axis without padding.
inline Extents ranges(std::initializer_list<std::pair<uint32_t, uint32_t>> axes) {
  Extents extents;
  for (const auto& [start, end] : axes) extents.push_back({static_cast<uint16_t>(extents.size()), start, end, end});
  return extents;
}

inline Layout layout_of(ElementOrder order) {
  Layout layout = Layout::logical_linear(1, 1);
  layout.order = std::move(order);
  return layout;
}

inline ElementOrder block_major(BlockMajorOrder::Kind kind) { return ElementOrder::block_major({kind, 16, 16}); }

// A shard of a tensor of the given shape that owns its storage.
inline BlockValue shard(uint32_t id, uint16_t tile, std::vector<uint32_t> shape, Extents extents,
                        Precision precision = Precision::f16(), ElementOrder order = ElementOrder::row_major()) {
  return {BlockValueId(id), tile, TensorType::make(std::move(shape), precision, layout_of(std::move(order))),
          std::move(extents), ShardDefinition{ShardDefinition::Value{mid::MidValueId(id)}}};
}

inline ShardView view(uint32_t shard, Extents extents) { return {BlockValueId(shard), std::move(extents)}; }

}  // namespace vyr_codegen::low::expand::copy::testing
