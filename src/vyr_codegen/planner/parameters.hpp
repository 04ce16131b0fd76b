// The storage formats of graph inputs before the search: the format each
// input is first stored in, and the dense linear format the search may
// choose instead for a parameter.
#pragma once

#include <expected>
#include <optional>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::planner::parameters {

using tensor::TensorShape;
using tensor::layout::TensorFormat;

// FP16 dealt out linearly in blocks of 4 over as few tiles as keep every
// tile within its memory and, unless one tile suffices, at 256 bytes or more.
TensorFormat compact_format(const TensorShape& shape, const config::PipelineConfig& config);

// The format `input` is first stored in: its configured format, or for a
// parameter the format its first reader wants; `layout` (its boundary map
// entry) and a configured precision take precedence.
std::expected<TensorFormat, PlanningError> initial_format(const graph::HighGraph& graph,
                                                          const graph::GraphInput& input,
                                                          const std::optional<Layout>& layout,
                                                          const config::PipelineConfig& config);

}  // namespace vyr_codegen::planner::parameters
