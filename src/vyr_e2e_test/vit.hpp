// The ViT encoder workload. Here: the initial values of the ViT graph's
// inputs, which the host reference uses in place of its generic Gaussian rule
// so that a deep stack of layers keeps activations in range.
#pragma once

#include <cstdint>
#include <optional>

#include "vyr_codegen/graph/operation.hpp"

namespace vyr_e2e_test::vit {

// Element `index` (row-major) of a "vit." input, drawn from `gaussian(seed,
// .)`; nothing for any other input.
std::optional<float> random_input(const vyr_codegen::graph::GraphInput& input, uint64_t seed, uint64_t index);

}  // namespace vyr_e2e_test::vit
