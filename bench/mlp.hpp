// The MLP smoke workload as the compile receives it: GEMM-GeLU-GEMM-GeLU over
// [T, 64] activations in AMP rows and two 64 x 64 weights in block-major
// column strips, all F16.
#pragma once

#include <cstdint>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_bench {

struct MlpWorkload {
  vyr_codegen::graph::HighGraph g;
  vyr_codegen::config::PipelineConfig config;

  explicit MlpWorkload(uint16_t tiles) {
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
  }
};

}  // namespace vyr_bench
