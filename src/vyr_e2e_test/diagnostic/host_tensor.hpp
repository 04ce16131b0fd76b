// Tensors on the host: row-major f32 values, kept per graph value in an
// ordered map so that every walk over them follows value order.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vyr_codegen/graph/ids.hpp"
#include "vyr_codegen/tensor.hpp"

namespace vyr_e2e_test::diagnostic {

using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::TensorShape;

struct HostTensor {
  TensorShape shape;
  std::vector<float> values;  // row-major, last axis fastest; shape.elements() long

  bool operator==(const HostTensor&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("HostTensor").field("shape", shape).field("values", values).finish();
  }
};

using TensorMap = std::map<ValueId, HostTensor>;

// The number of elements of a shape: the product of its dimensions, 1 for
// rank 0.
inline uint64_t element_count(std::span<const uint32_t> dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) n *= d;
  return n;
}

}  // namespace vyr_e2e_test::diagnostic
