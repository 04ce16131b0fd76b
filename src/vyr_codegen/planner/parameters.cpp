/*
 * Picks the starting format of each graph input. A format configured for the input is used first;
 * otherwise only a parameter gets one, chosen by the first operation that reads it: a compact
 * zero-padded FP16 layout, re-tiled into row shards, when it has no reader or feeds a GELU or an
 * add, or the GEMM planner's compact format when it feeds a GEMM. An explicitly given layout and a
 * configured precision are applied last and override whatever was chosen.
 */
#include "vyr_codegen/planner/parameters.hpp"

#include <algorithm>

#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::planner::parameters {

using graph::OperationKind;
using tensor::layout::Padding;
using tensor::layout::Precision;
using tensor::layout::TensorType;

// Counts 2 bytes per element and asks for enough tiles that no tile holds under 256 bytes or
// exceeds its available memory. Example: 64 x 64 gives 8192 bytes, div_ceil(8192, 256) = 32, so
// with ample memory the result takes min(config.tiles, 32) tiles. Clamping available to at least 1
// keeps the division defined when the reserve uses up the capacity.
TensorFormat compact_format(const TensorShape& shape, const config::PipelineConfig& config) {
  const uint64_t bytes = vyr_support::saturating_mul<uint64_t>(2, shape.elements());
  const uint64_t capacity = std::min(config.tile_memory_budget, budget::tile_memory_cap);
  const uint64_t available = std::max<uint64_t>(1, vyr_support::saturating_sub(capacity, config.support_reserve));
  const uint64_t wanted = std::max({uint64_t{1}, vyr_support::div_ceil<uint64_t>(bytes, 256), vyr_support::div_ceil<uint64_t>(bytes, available)});
  const auto tiles = static_cast<uint16_t>(std::min<uint64_t>(config.tiles, wanted));
  Layout layout = Layout::logical_linear(tiles, 4);
  layout.tiling.axes[0].padding = Padding::Zero;
  return TensorFormat{Precision::f16(), std::move(layout)};
}

std::expected<TensorFormat, PlanningError> initial_format(const graph::HighGraph& graph,
                                                          const graph::GraphInput& input,
                                                          const std::optional<Layout>& layout,
                                                          const config::PipelineConfig& config) {
  const ValueId v = input.value;
  TensorFormat format;
  if (const auto configured = config.input_formats.find(v); configured != config.input_formats.end()) {
    format = configured->second;
  } else if (input.kind != graph::InputKind::Parameter) {
    return std::unexpected(PlanningError::unassigned_layout(v));
  } else {
    const auto shape = graph.shapes.find(v);
    if (shape == graph.shapes.end()) return std::unexpected(PlanningError::invalid_fragment("unknown parameter"));
    // The first operation in graph order that reads the value decides its format; later readers
    // are not consulted.
    const auto reader = std::find_if(graph.operations.begin(), graph.operations.end(), [&](const graph::Operation& op) {
      const std::vector<ValueId> read = graph.operation_inputs(op);
      return std::find(read.begin(), read.end(), v) != read.end();
    });
    const OperationKind::Gemm* gemm = reader == graph.operations.end() ? nullptr : reader->kind.get<OperationKind::Gemm>();
    // For a 2-D or higher shape, the compact tiling is replaced by row shards over min(tiles,
    // second-to-last dim). For example, dims {2, 64} with 4 tiles give 2 shards.
    if (reader == graph.operations.end() || reader->kind.get<OperationKind::Gelu>() ||
        reader->kind.get<OperationKind::Add>()) {
      format = compact_format(shape->second, config);
      const std::vector<uint32_t>& dims = shape->second.dims;
      if (dims.size() >= 2) {
        const auto rows = static_cast<uint16_t>(std::min<uint32_t>(config.tiles, dims[dims.size() - 2]));
        format.layout.tiling = Layout::row_sharded(rows).tiling;
      }
    } else if (gemm) {
      // The value takes the left role only when it is the GEMM's first input; otherwise it is
      // formatted as the right operand, with that side's transpose flag.
      const bool left = !reader->inputs.empty() && reader->inputs[0] == v;
      const auto precision = config.input_precisions.find(v);
      format = gemm::compact_format(TensorType{shape->second, {}}, left,
                                    left ? gemm->transpose_left : gemm->transpose_right,
                                    precision == config.input_precisions.end() ? Precision::f16() : precision->second,
                                    config.tiles);
    } else {
      return std::unexpected(PlanningError::unimplemented("parameter format for this consumer"));
    }
  }
  // An explicit layout replaces even a configured format's layout, and a configured precision is
  // applied after it, overriding the precision of any configured format.
  if (layout) format.layout = *layout;
  if (const auto precision = config.input_precisions.find(v); precision != config.input_precisions.end()) {
    format.precision = precision->second;
  }
  return format;
}

}  // namespace vyr_codegen::planner::parameters
