// Small builders for the tile lowering tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::testing {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;
using tensor::layout::TensorType;
using Extents = std::vector<ShardExtent>;

// The order defaults to row major; the middle layout member is left empty, and the memory class is
// always Vyr21Standard.
inline TensorFormat format(Precision precision, ElementOrder order = ElementOrder::row_major()) {
  return {precision, Layout{std::move(order), {}, tensor::layout::MemoryClass::Vyr21Standard}};
}

// Extents [0, w) on every axis, without padding.
inline Extents dense(const std::vector<uint32_t>& widths) {
  Extents e;
  // Axis i gets index i, a start of 0 and an end and physical end equal to its width; the axis
  // index is narrowed to 16 bits.
  for (size_t i = 0; i < widths.size(); ++i) e.push_back({static_cast<uint16_t>(i), 0, widths[i], widths[i]});
  return e;
}

// A shard at position `id` with the given definition; the tensor's shape is
// the physical end of each extent.
inline BlockValue shard(uint32_t id, Extents extents, ShardDefinition definition, uint16_t tile = 0,
                        TensorFormat fmt = format(Precision::f16())) {
  // The tensor shape is the physical end of each extent, in the given format, f16 row major by
  // default.
  std::vector<uint32_t> dims;
  for (const ShardExtent& e : extents) dims.push_back(e.physical_end);
  return {BlockValueId(id), tile, TensorType{tensor::TensorShape(std::move(dims)), std::move(fmt)},
          std::move(extents), std::move(definition)};
}

// owned makes a root shard bound to a mid value; alias and shifted point at another shard by
// index, and shifted adds a signed offset.
inline ShardDefinition owned(uint32_t value = 0) { return {ShardDefinition::Value{mid::MidValueId(value)}}; }
inline ShardDefinition alias(uint32_t source) { return {ShardDefinition::Alias{BlockValueId(source)}}; }
inline ShardDefinition shifted(uint32_t source, int32_t offset) {
  return {ShardDefinition::ShiftedAlias{BlockValueId(source), offset}};
}

// Covers every extent of the shard.
inline ShardView whole(const BlockValue& shard) { return {shard.id, shard.extents}; }

}  // namespace vyr_codegen::low::testing
