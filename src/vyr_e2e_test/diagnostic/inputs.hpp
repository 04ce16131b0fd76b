// The deterministic reference inputs of a run: one host tensor per graph
// input, drawn from the seeded sampler and rounded the way the device stores
// it, packed into the application's weight and input images.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"

namespace vyr_e2e_test::diagnostic {

// XORed with a graph input's value id to seed its elements.
inline constexpr uint64_t input_seed_base = 0x444941474E4F5354;

struct PreparedInputs {
  std::vector<uint8_t> weights;  // the packed weight bindings
  TensorMap tensors;             // one tensor per graph input
  std::vector<uint8_t> inputs;   // the packed input bindings

  bool operator==(const PreparedInputs&) const = default;
};

// Element i of a graph input is gaussian(seed, i) times the input's scale
// (1/sqrt of a parameter's row count, 0.25 for host inputs) unless the ViT
// rule gives it a value; then rounded to the device precision unless
// `reference_fp32`. One pool task per input.
std::expected<PreparedInputs, AnyError> prepare_inputs(const vyr_codegen::graph::HighGraph& graph,
                                                       const vyr_package::Application& application,
                                                       std::span<const DiagnosticTensor> metadata,
                                                       bool reference_fp32);

}  // namespace vyr_e2e_test::diagnostic
