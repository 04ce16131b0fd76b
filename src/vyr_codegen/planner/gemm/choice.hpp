// One way to run a GEMM (`GemmChoice`) and the compact GEMM storage formats:
// the operand layouts the GEMM kernel reads without conversion, used for
// parameter storage and offered as GEMM result layouts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::planner::gemm {

using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::TensorFormat;
using tensor::layout::TensorType;

struct GemmChoice {
  // The kernel-left operand (Amp order) and the kernel-right operand
  // (BlockMajor order), both in the GEMM precision.
  std::array<TensorType, 2> operands;
  // The kernel's FP16 result; with the inner dimension split over k tile
  // groups it has a leading axis of k partial sums.
  TensorType output;
  // Per kernel operand, a layout it is first converted into.
  std::array<std::optional<Layout>, 2> staging;
  // The layout of the reduced result; present exactly when `output` holds
  // partial sums.
  std::optional<Layout> reduction;
  uint32_t inner_block = 0;     // inner elements per tile
  uint32_t output_columns = 0;  // output columns per tile
  // The kernel computes the transposed product: kernel-left is the graph's
  // right operand.
  bool swapped = false;

  // The layout steps of kernel operand k (0 or 1), in the source value's
  // precision: the staging layout when set, then the kernel layout.
  std::vector<TensorType> preparation(size_t k, Precision precision) const;

  bool operator==(const GemmChoice&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A zero-padded axis tiling in blocks of `block` elements (padding to a
// multiple of the block).
tensor::layout::AxisTiling zero_padded_tiling(tensor::layout::TensorAxis axis, uint16_t partitions, uint32_t block,
                                              std::optional<uint16_t> stride);

// The compact GEMM format of an operand of `type`'s shape (at least two
// axes): Amp order in the left role (`amp`), BlockMajor in the right role,
// over at most `tiles` tiles, choosing the tiling with the smallest largest
// shard.
TensorFormat compact_format(const TensorType& type, bool amp, bool transposed, Precision precision, uint16_t tiles);

// Whether every tile's shard holds a whole number of 32-bit words of data
// (always, on one tile; never, when the layout does not resolve).
bool word_aligned_shards(const TensorType& type);

// Whether the layout resolves for the shape with data on every tile.
bool fills_every_tile(const Layout& layout, const tensor::TensorShape& shape);

// The two result layouts offered for a GEMM result: the compact left-role
// layouts in FP16, not transposed, then transposed.
std::array<Layout, 2> output_layouts(const TensorType& result, uint16_t tiles);

// The mid operation kind of the GEMM a choice runs.
mid::MidOperationKind gemm_kind(const GemmChoice& choice, bool transpose_left, bool transpose_right);

}  // namespace vyr_codegen::planner::gemm
