/*
 * Helpers around one GEMM tiling choice: the formats an operand passes through, compact default
 * formats for GEMM operands and results, a word-alignment test on shards, and the translation of a
 * choice into the mid-level GEMM operation. compact_format tries each partition count of its split
 * axis and keeps the layout whose fullest tile holds the fewest elements; output_layouts calls it
 * for the untransposed and transposed left-role layouts of a result. gemm_kind derives transposes
 * and axes from the swap flag in the same way assignment_groups builds the tilings, so the two
 * must change together.
 */
#include "vyr_codegen/planner/gemm/choice.hpp"

#include <algorithm>
#include <bit>

#include "vyr_codegen/planner/gemm/partitions.hpp"
#include "vyr_codegen/planner/gemm/shards.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::gemm {

using vyr_support::div_ceil;

using kernel::gemm::AccumulationPrecision;
using kernel::gemm::GemmAxes;
using kernel::gemm::GemmKernelMode;
using kernel::gemm::GemmWeightLoad;
using mid::MidOperationKind;
using tensor::layout::AmpOrder;
using tensor::layout::AxisTiling;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::Padding;
using tensor::layout::TensorAxis;
using tensor::layout::TensorTiling;

// Returns the formats operand k passes through: its staging layout first, when the choice has one,
// then its final layout. Both use `precision` and the operand's shape.
std::vector<TensorType> GemmChoice::preparation(size_t k, Precision precision) const {
  std::vector<TensorType> steps;
  const TensorType& operand = operands[k];
  if (staging[k]) steps.push_back(TensorType{operand.shape, {precision, *staging[k]}});
  steps.push_back(TensorType{operand.shape, {precision, operand.format.layout}});
  return steps;
}

void GemmChoice::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("GemmChoice")
      .field("operands", operands)
      .field("output", output)
      .field("staging", staging)
      .field("reduction", reduction)
      .field("inner_block", inner_block)
      .field("output_columns", output_columns)
      .field("swapped", swapped)
      .finish();
}

namespace {


}  // namespace

// Splits one axis into `partitions` parts of `block`-element blocks, zero-padded to whole blocks,
// with shard padding of 1. `stride` numbers the tiles along the axis, and nullopt leaves the
// numbering unset.
AxisTiling zero_padded_tiling(TensorAxis axis, uint16_t partitions, uint32_t block, std::optional<uint16_t> stride) {
  return AxisTiling{axis, partitions, 1, block, block, 1, Padding::Zero, stride};
}

// A fatal error is raised for operands of rank below two, for an empty candidate list, or for a
// candidate that fails to resolve, so callers get a format or no return at all.
TensorFormat compact_format(const TensorType& type, bool amp, bool transposed, Precision precision, uint16_t tiles) {
  const std::vector<uint32_t>& dims = type.shape.dims;
  if (dims.size() < 2) vyr_support::fatal("compact GEMM format of an operand with fewer than two axes");
  // m = 0 splits the last axis over tile groups, m = 1 the one before it.
  const bool m = amp != transposed;
  const TensorAxis x_axis = TensorAxis::from_end(m ? 2 : 1);
  const TensorAxis y_axis = TensorAxis::from_end(m ? 1 : 2);
  const uint32_t x_extent = dims[dims.size() - (m ? 2 : 1)];
  const uint32_t y_extent = dims[dims.size() - (m ? 1 : 2)];
  // The left role splits on one 32-bit word, the right role on the kernel's
  // 16-column blocks; the other axis goes in 32-byte blocks.
  const uint32_t x_block = amp ? std::max<uint32_t>(1, 4 / precision.bytes()) : 16;
  const uint32_t y_block = precision.elements_per_32_bytes();
  // o and q count the blocks along the split axis and the other axis.
  const uint32_t o = div_ceil<uint32_t>(x_extent, x_block);
  const uint32_t q = div_ceil<uint32_t>(y_extent, y_block);

  const ElementOrder order =
      amp ? ElementOrder::amp(transposed ? AmpOrder::TransposedLeft : AmpOrder::Left)
          : ElementOrder::block_major({transposed ? BlockMajorOrder::Kind::TransposedMatrix : BlockMajorOrder::Kind::Matrix,
                                       static_cast<uint16_t>(y_block), 16});
  // Each candidate count g of x partitions gets as many y partitions as the remaining tiles allow,
  // capped at q. With 64 tiles and g = 4 that is up to 16.
  const std::vector<uint32_t> counts = distinct_partition_counts(o, tiles);
  if (counts.empty()) vyr_support::fatal("compact GEMM format over no partitions");
  std::optional<Layout> best;
  uint64_t best_elements = 0;
  for (uint32_t g : counts) {
    const auto y_partitions = static_cast<uint16_t>(std::min<uint32_t>(tiles / g, q));
    const auto groups = static_cast<uint16_t>(g);
    Layout layout{order,
                  TensorTiling{static_cast<uint16_t>(groups * y_partitions),
                               1,
                               {zero_padded_tiling(x_axis, groups, x_block, amp ? y_partitions : 1),
                                zero_padded_tiling(y_axis, y_partitions, y_block, amp ? 1 : groups)}},
                  MemoryClass::Vyr21Standard};
    const auto resolved = layout.resolve(type.shape);
    if (!resolved) {
      vyr_support::fatal(fmt::format("compact GEMM layout does not resolve: {}", resolved.error().message()));
    }
    const uint64_t elements = resolved->maximum_tile_elements();
    // A strict comparison keeps the earliest count among layouts with equal maxima.
    if (!best || elements < best_elements) {
      best = std::move(layout);
      best_elements = elements;
    }
  }
  return TensorFormat{precision, std::move(*best)};
}

// Answers whether each tile's data is a whole number of 4-byte words. One tile always passes and
// an unresolvable layout never does.
bool word_aligned_shards(const TensorType& type) {
  const Layout& layout = type.format.layout;
  if (layout.tiling.tile_count == 1) return true;
  const auto resolved = layout.resolve(type.shape);
  if (!resolved) return false;
  const uint64_t size = type.format.precision.bytes();
  if (!resolved->linear_block) {
    // Every shard is a product of one extent per axis: when even the least
    // even extent of each axis makes whole words, every shard does.
    uint32_t twos = size == 1 ? 0 : size == 2 ? 1 : 2;
    for (const auto& axis : resolved->axes) {
      uint32_t least = 2;
      for (const auto& e : axis.extents) {
        const uint32_t w = e.logical_width();
        // Empty extents add no bytes, so they count as fully even, and each axis contributes at
        // most 2. For f16 with row widths {3,3} and column widths {16,8}: 1 + 0 + 2 = 3, so every
        // shard is aligned.
        least = std::min<uint32_t>(least, w == 0 ? 2 : static_cast<uint32_t>(std::countr_zero(w)));
      }
      twos += least;
    }
    if (twos >= 2) return true;
  }
  // Linear blocks, and extents too odd to settle it, fall back to checking each tile's byte count;
  // saturating_mul keeps the product from wrapping.
  return every_tile(*resolved, [&](uint64_t elements) { return vyr_support::saturating_mul(elements, size) % 4 == 0; });
}

// Returns two f16 left-role layouts for the result: untransposed first, then transposed.
std::array<Layout, 2> output_layouts(const TensorType& result, uint16_t tiles) {
  return {compact_format(result, true, false, Precision::f16(), tiles).layout,
          compact_format(result, true, true, Precision::f16(), tiles).layout};
}

MidOperationKind gemm_kind(const GemmChoice& choice, bool transpose_left, bool transpose_right) {
  const bool tl = choice.swapped ? !transpose_right : transpose_left;
  const bool tr = choice.swapped ? !transpose_left : transpose_right;
  const Precision multiply = choice.operands[0].format.precision;
  MidOperationKind::Gemm gemm;
  // The kernel axes are the left operand's inner axis, the right operand's inner axis and the
  // output's column axis, the same axes assignment_groups tiles.
  gemm.axes = GemmAxes{TensorAxis::from_end(tl ? 2 : 1), TensorAxis::from_end(tr ? 1 : 2),
                       TensorAxis::from_end(choice.swapped ? 2 : 1), std::nullopt, std::nullopt};
  gemm.multiply = multiply;
  // F8F143 multiplies accumulate in f16; every other precision accumulates in f32.
  gemm.accumulate =
      multiply.kind == Precision::Kind::F8F143 ? AccumulationPrecision::F16 : AccumulationPrecision::F32;
  gemm.mode = GemmKernelMode::Initialize;
  // Weights load interleaved exactly when the right operand lives in interleaved memory.
  gemm.weights = choice.operands[1].format.layout.memory_class == MemoryClass::Vyr21Interleaved
                     ? GemmWeightLoad::Interleaved
                     : GemmWeightLoad::Standard;
  gemm.inner_block = choice.inner_block;
  gemm.output_columns = choice.output_columns;
  return MidOperationKind{gemm};
}

}  // namespace vyr_codegen::planner::gemm
