// Small workload graphs for the compile pipeline's tests and benchmarks,
// each with the input formats its compile needs: one GEMM, and the
// GEMM-GeLU-GEMM-GeLU MLP, both over [tiles, 64] activations.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::test_workloads {

struct Workload {
  graph::HighGraph graph;
  config::PipelineConfig pipeline;
};

inline tensor::layout::TensorFormat f16(tensor::layout::Layout layout) {
  return {tensor::layout::Precision::f16(), std::move(layout)};
}

// "left" [tiles, 64] times "right" [64, 64].
inline Workload gemm_workload(uint16_t tiles) {
  using tensor::layout::Layout;
  Workload w;
  w.pipeline.tiles = tiles;
  const graph::ValueId left = *w.graph.host_input("left", {tiles, 64});
  const graph::ValueId right = *w.graph.parameter("right", {64, 64});
  (void)w.graph.set_outputs({*w.graph.gemm(left, right)});
  w.pipeline = std::move(w.pipeline).with_input(left, f16(Layout::amp_left(64, tiles)));
  w.pipeline = std::move(w.pipeline).with_input(right, f16(Layout::block_major_matrix(64, tiles)));
  return w;
}

// gelu("left" x "right"): the GEMM with a GeLU after it.
inline Workload gemm_gelu_workload(uint16_t tiles) {
  Workload w = gemm_workload(tiles);
  (void)w.graph.set_outputs({*w.graph.gelu(w.graph.outputs.at(0))});
  return w;
}

// gelu(gelu("left" x "right.0") x "right.1") with 64 x 64 weights.
inline Workload mlp_workload(uint16_t tiles) {
  using tensor::layout::Layout;
  Workload w;
  w.pipeline.tiles = tiles;
  const graph::ValueId left = *w.graph.host_input("left", {tiles, 64});
  const graph::ValueId up = *w.graph.parameter("right.0", {64, 64});
  const graph::ValueId down = *w.graph.parameter("right.1", {64, 64});
  const graph::ValueId out = *w.graph.gelu(*w.graph.gemm(*w.graph.gelu(*w.graph.gemm(left, up)), down));
  (void)w.graph.set_outputs({out});
  w.pipeline = std::move(w.pipeline).with_input(left, f16(Layout::amp_left(64, tiles)));
  for (const graph::ValueId weight : {up, down}) {
    w.pipeline = std::move(w.pipeline).with_input(weight, f16(Layout::block_major_matrix(64, tiles)));
  }
  return w;
}

// No operations at all: the compile of the test tool's diagnostic run.
inline Workload empty_workload(uint16_t tiles) {
  Workload w;
  w.pipeline.tiles = tiles;
  return w;
}

// The build of `w` with the device sources of `device_dir`: the static
// runtime and every kernel unit's source.
inline PackageConfig package_config(const Workload& w, vyr_elf::Toolchain toolchain,
                                    const std::filesystem::path& device_dir) {
  PackageConfig c;
  c.toolchain = std::move(toolchain);
  c.runtime_source = device_dir / "static_runtime.S";
  c.runtime_directory = device_dir;
  c.pipeline = w.pipeline;
  return c;
}

}  // namespace vyr_codegen::test_workloads
