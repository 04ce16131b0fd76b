// The planning problem of one graph GEMM: operand types, the GEMM precision,
// the inner extent, the ways of splitting the batch axes over tiles and the
// compact operand layouts; shared read-only by every layout triple and every
// solver task of that GEMM. The tile assignments of one search point are in
// assignments.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"

namespace vyr_codegen::planner::gemm {

using tensor::TensorShape;
using tensor::layout::AxisTiling;
using tensor::layout::MemoryClass;

// One way of splitting the output's batch axes: the tiles it takes and one
// tiling per batch axis.
struct BatchTiling {
  uint16_t tile_count = 1;
  std::vector<AxisTiling> axes;

  bool operator==(const BatchTiling&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Whether one operation input is a parameter (a resident weight).
struct ParameterFlag {
  bool parameter = false;
  ValueId value;

  bool operator==(const ParameterFlag&) const = default;
};

// One flag per input of `operation`, in input order.
std::vector<ParameterFlag> parameter_flags(const graph::HighGraph& graph, const graph::Operation& operation);

// Partitions of the kernel output's rows and columns and of the inner
// dimension.
struct Grid {
  uint16_t rows = 1;
  uint16_t columns = 1;
  uint16_t inner = 1;

  bool operator==(const Grid&) const = default;
};

// The choices of one numbering of a search point's tile groups: the kernel's
// operand and output types (`choice`, without a reduction) and the layouts
// its partial sums may be reduced into other than the requested one. Empty
// `reductions` make a group without choices unless the requested layout
// joins them.
struct ChoiceGroup {
  GemmChoice choice;
  std::vector<std::optional<Layout>> reductions;
  // Groups of one search point with the same list number have equal
  // `reductions`, so a caller may work on each list once.
  uint8_t reduction_list = 0;
};

struct GemmProblem {
  // The first entry takes one tile (every batch axis in one partition).
  std::vector<BatchTiling> batch_tilings;
  // Left in the left role, right in the right role (unswapped), then left in
  // the right role and right in the left role (swapped).
  std::array<Layout, 4> compact_layouts;
  TensorType left;
  TensorType right;
  TensorShape output_shape;
  uint32_t inner = 0;  // the contracted extent
  bool transpose_left = false;
  bool transpose_right = false;
  Precision precision;  // of the GEMM
  uint16_t tiles = 0;

  // The problem of a Gemm operation with operands of types `left` and
  // `right`; Unimplemented for an FP32 operand or two FP8 operands with
  // different scales.
  static std::expected<GemmProblem, PlanningError> make(const graph::Operation& operation, const TensorType& left,
                                                        const TensorType& right, const TensorShape& output_shape,
                                                        const config::PipelineConfig& config);

  // The choices of one search point: the kernel's operand and output types
  // for every distinct numbering of the grid's tile groups, each with every
  // layout its split partial sums may be reduced into; empty when a tile
  // would hold more than 65535 inner elements.
  // `fills`, when given, answers as `fills_every_tile` (a memo of it).
  using FillCheck = std::function<bool(const Layout& layout, const TensorShape& shape)>;
  std::vector<GemmChoice> assignments(bool swapped, size_t batch, Grid grid, const Layout& requested,
                                      MemoryClass right_class, const FillCheck& fills = nullptr) const;
  // The same by numbering, every numbering reported, before the requested
  // layout joins: what does not depend on the requested layout.
  std::vector<ChoiceGroup> assignment_groups(bool swapped, size_t batch, Grid grid, MemoryClass right_class,
                                             const FillCheck& fills = nullptr) const;
  // Whether the requested layout joins the reductions of a group whose
  // kernel output is ordered `kernel_output` at a search point of `inner`
  // inner groups, besides the fill check and the group's own reductions.
  static bool may_reduce_into(const Layout& requested, const tensor::layout::ElementOrder& kernel_output,
                              uint16_t inner);
};

}  // namespace vyr_codegen::planner::gemm
