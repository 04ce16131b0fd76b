// Small builders for the kernel tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::kernel::testing {

using binding::MidOperationKind;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::MemoryClass;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorAxis;
using tensor::layout::TensorFormat;
using Extents = std::vector<ShardExtent>;

// Builds a tensor format from a precision, an element order and a memory class; the layout's
// middle field is left empty, and the defaults give a row-major order in the Vyr21Standard class.
inline TensorFormat format(Precision p, ElementOrder order = ElementOrder::row_major(),
                           MemoryClass memory = MemoryClass::Vyr21Standard) {
  return {p, Layout{std::move(order), {}, memory}};
}

// A block-major matrix order with blocks of row_block rows by column_block columns, so
// block_matrix(8) gives 8 by 16 blocks.
inline ElementOrder block_matrix(uint16_t row_block, uint16_t column_block = 16) {
  return ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, row_block, column_block});
}

// Extents [0, w) on every axis, without padding.
inline Extents dense(const std::vector<uint32_t>& widths) {
  Extents e;
  // Axis i gets index i, start 0 and the width as both of its ends, so dense({8, 64}) is axis 0
  // over [0, 8) and axis 1 over [0, 64).
  for (size_t i = 0; i < widths.size(); ++i) e.push_back({static_cast<uint16_t>(i), 0, widths[i], widths[i]});
  return e;
}

// Left [.., M, K] times right [.., K, N] into output [.., M, N].
inline gemm::GemmAxes matrix_axes() {
  // Every axis is counted from the end, so the same axes fit any number of leading batch axes; the
  // two trailing optional axes stay unset.
  return {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), std::nullopt, std::nullopt};
}

// A GEMM kind over matrix_axes(); inner_block and output_columns pass straight through, and the
// defaults are Initialize mode, standard weight loading and F16 accumulation.
inline MidOperationKind gemm_kind(Precision multiply, uint32_t inner_block, uint32_t output_columns,
                                  gemm::GemmKernelMode mode = gemm::GemmKernelMode::Initialize,
                                  gemm::GemmWeightLoad weights = gemm::GemmWeightLoad::Standard,
                                  gemm::AccumulationPrecision accumulate = gemm::AccumulationPrecision::F16) {
  return {MidOperationKind::Gemm{matrix_axes(), multiply, accumulate, mode, weights, inner_block, output_columns}};
}

// Pairs the block value numbered `shard` with the extents it covers.
inline low::graph::ShardView view(uint32_t shard, Extents extents) {
  return {low::graph::BlockValueId(shard), std::move(extents)};
}

// A run over the given views whose requirements are the given formats.
inline low::graph::KernelRun run(MidOperationKind kind, std::vector<low::graph::ShardView> inputs,
                                 std::vector<TensorFormat> input_formats, std::vector<low::graph::ShardView> outputs,
                                 std::vector<TensorFormat> output_formats,
                                 std::vector<std::vector<binding::MemoryOperand>> groups = {}) {
  // The metadata is held by a shared pointer, so every copy of the returned run sees the same
  // requirements and kind; the last metadata field is left empty.
  auto metadata = std::make_shared<low::graph::KernelRunMetadata>(low::graph::KernelRunMetadata{
      {std::move(input_formats), std::move(output_formats), std::move(groups)}, std::move(kind), {}});
  // The run's first field is left unset.
  return {std::nullopt, std::move(inputs), std::move(outputs), std::move(metadata)};
}

// A shard that owns its storage.
inline low::graph::BlockValue shard(uint32_t id, TensorFormat format, Extents extents, uint16_t tile = 0) {
  // The tensor's shape is each axis's physical end, so a shard's shape covers any padding past its
  // logical end.
  std::vector<uint32_t> dims;
  for (const ShardExtent& e : extents) dims.push_back(e.physical_end);
  // The shard and the mid value that defines it share the same number `id`.
  return {low::graph::BlockValueId(id),
          tile,
          tensor::layout::TensorType{tensor::TensorShape(std::move(dims)), std::move(format)},
          std::move(extents),
          {low::graph::ShardDefinition::Value{mid::MidValueId(id)}}};
}

}  // namespace vyr_codegen::kernel::testing
