/*
 * Builds the read-only GemmProblem for one graph GEMM. It settles the GEMM precision from the two
 * operand precisions and reads the contracted extent from the left operand. It then lists every
 * way of splitting the output's batch axes over the configured tiles and computes four compact
 * operand layouts. Batch splits grow axis by axis from one unsplit tiling, each axis multiplying
 * every earlier entry's tile count by a distinct partition count. Each operand's byte stride along
 * an axis sets the block size that a split of that axis must keep. Unsupported precision pairs are
 * returned as a PlanningError.
 */
#include "vyr_codegen/planner/gemm/problem.hpp"

#include <algorithm>

#include "vyr_codegen/planner/gemm/partitions.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::gemm {

using tensor::layout::Padding;
using tensor::layout::TensorAxis;

void BatchTiling::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("BatchTiling").field("tile_count", tile_count).field("axes", axes).finish();
}

// A value produced inside the graph matches no graph input and gets false; an operation using one
// value twice gets two flags.
std::vector<ParameterFlag> parameter_flags(const graph::HighGraph& graph, const graph::Operation& operation) {
  std::vector<ParameterFlag> flags;
  for (ValueId v : operation.inputs) {
    const bool parameter = std::any_of(graph.inputs.begin(), graph.inputs.end(), [&](const graph::GraphInput& i) {
      return i.value == v && i.kind == graph::InputKind::Parameter;
    });
    flags.push_back({parameter, v});
  }
  return flags;
}

namespace {

// F32 is rejected first; an F16 operand defers to the other's precision, so only two non-F16
// operands reach the scale check, which needs equal scale exponents.
std::expected<Precision, PlanningError> gemm_precision(Precision left, Precision right) {
  using K = Precision::Kind;
  const auto unsupported = [] {
    return std::unexpected(PlanningError::unimplemented("FP32 GEMM or independent FP8 operand scales"));
  };
  if (left.kind == K::F32 || right.kind == K::F32) return unsupported();
  if (left.kind == K::F16 && right.kind == K::F16) return Precision::f16();
  if (left.kind == K::F16) return right;
  if (right.kind == K::F16) return left;
  if (left.scale_exponent != right.scale_exponent) return unsupported();
  return left;
}

// The alignment an operand imposes on a split of output batch axis `axis`:
// 1 when its slices along the axis start on 32-bit words, 2 when on
// half-words, 4 otherwise; 1 when the operand does not vary along the axis.
uint32_t word_block(const TensorType& operand, size_t axis, size_t output_rank) {
  const size_t rank = operand.shape.rank();
  // Axes align from the end, so an operand with fewer axes has none at this leading position, e.g.
  // rank 2 against an output of rank 3 at axis 0.
  if (axis + rank < output_rank) return 1;
  const size_t own = axis + rank - output_rank;
  if (operand.shape.dims[own] == 1) return 1;
  uint64_t stride = operand.format.precision.bytes();
  // Slice stride is element bytes times the trailing extents: FP8 slices of 3 x 3 give 9 bytes,
  // odd, so block 4.
  for (size_t a = own + 1; a < rank; ++a) stride = vyr_support::saturating_mul<uint64_t>(stride, operand.shape.dims[a]);
  if (stride % 4 == 0) return 1;
  return stride % 2 == 0 ? 2 : 4;
}

}  // namespace

std::expected<GemmProblem, PlanningError> GemmProblem::make(const graph::Operation& operation, const TensorType& left,
                                                            const TensorType& right, const TensorShape& output_shape,
                                                            const config::PipelineConfig& config) {
  // kind is null for a non-Gemm operation, which leaves both transposes off.
  const auto* kind = operation.kind.get<graph::OperationKind::Gemm>();
  GemmProblem p;
  p.transpose_left = kind != nullptr && kind->transpose_left;
  p.transpose_right = kind != nullptr && kind->transpose_right;
  const auto precision = gemm_precision(left.format.precision, right.format.precision);
  if (!precision) return std::unexpected(precision.error());
  p.precision = *precision;
  p.left = left;
  p.right = right;
  p.output_shape = output_shape;
  p.tiles = config.tiles;
  const std::vector<uint32_t>& ldims = left.shape.dims;
  if (ldims.size() < 2) vyr_support::fatal("GEMM operand with fewer than two axes");
  // A transposed left operand contracts over its second-to-last axis: left {64, 32} transposed
  // gives inner 64.
  p.inner = ldims[ldims.size() - (p.transpose_left ? 2 : 1)];

  // Seed with one tiling on one tile and no axes; each batch axis below replaces the whole list.
  p.batch_tilings = {BatchTiling{}};
  const size_t rank = output_shape.rank();
  for (size_t j = 0; j + 2 < rank; ++j) {
    const uint32_t block = std::max(word_block(left, j, rank), word_block(right, j, rank));
    const uint32_t extent = output_shape.dims[j];
    // An extent that is not a multiple of the block counts as one block, so the axis stays
    // unsplit.
    const uint32_t blocks = extent % block == 0 ? extent / block : 1;
    std::vector<BatchTiling> next;
    for (const BatchTiling& entry : p.batch_tilings) {
      // Limiting by tiles / tile_count keeps the product of partitions within the tiles: on 8
      // tiles, after 2 partitions the next axis may take up to 4.
      for (uint32_t parts : distinct_partition_counts(blocks, p.tiles / entry.tile_count)) {
        BatchTiling t = entry;
        t.tile_count = static_cast<uint16_t>(entry.tile_count * parts);
        // An unsplit axis records block size 1 whatever the operands' alignment.
        const uint32_t size = parts == 1 ? 1 : block;
        // Batch axis j of a rank-r output is axis r - j from the end, so axis 0 of rank 3 is
        // from_end(3).
        t.axes.push_back(AxisTiling{TensorAxis::from_end(static_cast<uint16_t>(rank - j)),
                                    static_cast<uint16_t>(parts), 1, size, size, 1, Padding::Reject, std::nullopt});
        next.push_back(std::move(t));
      }
    }
    p.batch_tilings = std::move(next);
  }

  // Entries 2 and 3 are the swapped roles, with the role flag and the transpose both flipped.
  p.compact_layouts = {
      compact_format(left, true, p.transpose_left, left.format.precision, p.tiles).layout,
      compact_format(right, false, p.transpose_right, right.format.precision, p.tiles).layout,
      compact_format(left, false, !p.transpose_left, left.format.precision, p.tiles).layout,
      compact_format(right, true, !p.transpose_right, right.format.precision, p.tiles).layout,
  };
  return p;
}

}  // namespace vyr_codegen::planner::gemm
