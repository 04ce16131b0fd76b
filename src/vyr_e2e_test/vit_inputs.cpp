/*
 * Gives the starting value of each "vit." input by name rule, and nothing for any other name.
 * Class-token zeros are checked first, then scale, bias, position, weight and probe; anything else
 * falls back to half a Gaussian draw. Each draw comes from gaussian(seed, index), so a value
 * depends only on the seed, the name and the element.
 */
#include "vyr_e2e_test/vit.hpp"

#include <cmath>
#include <string_view>

#include "vyr_e2e_test/gaussian.hpp"

namespace vyr_e2e_test::vit {

std::optional<float> random_input(const vyr_codegen::graph::GraphInput& input, uint64_t seed, uint64_t index) {
  const std::string_view name = input.name;
  if (!name.starts_with("vit.")) return std::nullopt;
  const auto& dims = input.shape.dims;
  // The class token (token row 0 of every image) starts at zero.
  if (name == "vit.pe.image.patches" && dims.size() >= 3 &&
      index % (static_cast<uint64_t>(dims[1]) * dims[2]) < dims[2]) {
    return 0.0f;
  }
  // last is the innermost dimension, the channel width for position and probe.
  const uint32_t last = dims.empty() ? 0 : dims.back();
  const auto g = [&](uint64_t j) { return gaussian(seed, j); };
  if (name.ends_with(".scale")) return 1.0f;
  if (name.ends_with(".bias")) return 0.000001f * g(index);
  if (name == "vit.position") return g(index) / std::sqrt(static_cast<float>(last));
  if (name.ends_with(".weight")) {
    // Glorot-style: a fused projection's fan-out is the width of one part.
    const uint32_t parts = name.ends_with(".qkv.weight") ? 3 : name.ends_with(".kv.weight") ? 2 : 1;
    // For a qkv weight of [1152, 3456] the fan is 1152 + 3456 / 3 = 2304; an unfused [588, 1024]
    // weight gives 588 + 1024 = 1612.
    const uint32_t fans = (dims.empty() ? 0 : dims[0]) + last / parts;
    return g(index) * std::sqrt(2.0f / static_cast<float>(fans));
  }
  // index % last makes every batch row the same vector: for [2, 1, 8], index 11 draws
  // gaussian(seed, 3).
  if (name == "vit.map.probe") return g(index % last) * std::sqrt(1.0f / static_cast<float>(last));
  return 0.5f * g(index);
}

}  // namespace vyr_e2e_test::vit
