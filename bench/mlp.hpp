// The MLP smoke workload as a compile plans it: GEMM-GeLU-GEMM-GeLU over
// [T, 64] F16 activations in AMP rows and two 64 x 64 F16 weights in
// block-major column strips, with the boundary layouts of its configuration.
#pragma once

#include <cstdint>
#include <utility>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"

namespace vyr_bench {

struct Mlp {
  vyr_codegen::graph::HighGraph g;
  vyr_codegen::config::PipelineConfig config;
  vyr_codegen::planner::BoundaryLayouts boundary;

  explicit Mlp(uint16_t tiles) {
    using vyr_codegen::graph::ValueId;
    using vyr_codegen::tensor::layout::Layout;
    using vyr_codegen::tensor::layout::Precision;
    using vyr_codegen::tensor::layout::TensorFormat;
    config.tiles = tiles;
    const ValueId left = *g.host_input("left", {tiles, 64});
    const ValueId w0 = *g.parameter("right.0", {64, 64});
    const ValueId w1 = *g.parameter("right.1", {64, 64});
    const ValueId out = *g.gelu(*g.gemm(*g.gelu(*g.gemm(left, w0)), w1));
    (void)g.set_outputs({out});
    config = std::move(config).with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
    for (ValueId w : {w0, w1}) {
      config = std::move(config).with_input(w, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
    }
    boundary = vyr_codegen::planner::boundary_layouts(g, config);
  }
};

}  // namespace vyr_bench
