// The vision transformer of the ViT benchmark: patch and position embedding,
// a stack of encoder layers and a multi-head attention pooling head, at the
// dimensions of one of two model families, full size or small.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::vit {

enum class Model : uint8_t {
  SiglipSo400m,
  PeCoreL14Capacity,
};

struct Options {
  Model vit_model = Model::SiglipSo400m;
  uint32_t vit_batch = 1;
  uint32_t vit_layers = 1;
  bool vit_small = false;
  std::optional<uint32_t> vit_image_size;

  bool operator==(const Options&) const = default;
};

using vyr_codegen::graph::ValueId;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;

// Each builder makes its parameters ("vit.{name}.weight", ...) in a fixed
// order, then the operations.
std::expected<ValueId, GraphError> dense(HighGraph& g, ValueId x, const std::string& name, uint32_t in,
                                         uint32_t out);
std::expected<ValueId, GraphError> norm(HighGraph& g, ValueId x, const std::string& name, uint32_t width);
std::expected<ValueId, GraphError> mlp(HighGraph& g, ValueId x, const std::string& name, uint32_t width,
                                       uint32_t hidden);
// Self-attention when the query and key/value sources are the same value.
std::expected<ValueId, GraphError> attention(HighGraph& g, ValueId query_source, ValueId key_value_source,
                                             const std::string& name, uint32_t width, uint32_t heads, bool fuse);
std::expected<ValueId, GraphError> encoder(HighGraph& g, ValueId x, uint32_t width, uint32_t hidden, uint32_t heads,
                                           bool fuse);

// The whole graph, with one output of shape [B, 1, C].
std::expected<HighGraph, vyr_support::AnyError> build(const Options& options, bool fuse_qkv);

// The initial value of element `index` (row-major) of a "vit." input, drawn
// from `gaussian(seed, .)`, which the host reference uses in place of its
// generic Gaussian rule so that a deep stack of layers keeps activations in
// range; nothing for any other input.
std::optional<float> random_input(const vyr_codegen::graph::GraphInput& input, uint64_t seed, uint64_t index);

}  // namespace vyr_e2e_test::vit
