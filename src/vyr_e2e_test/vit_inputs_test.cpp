/*
 * Checks each of random_input's name rules against gaussian computed directly, and the zeroed
 * class-token rows of the pe patch input.
 */
#include "vyr_e2e_test/vit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vyr_e2e_test/gaussian.hpp"

namespace {

using vyr_codegen::graph::GraphInput;
using vyr_codegen::graph::InputKind;
using vyr_e2e_test::gaussian;
using vyr_e2e_test::vit::random_input;

// Only the name and shape are read by random_input; the value id and kind do not affect the
// result.
GraphInput input(std::string name, std::vector<uint32_t> dims) {
  return {std::move(name), vyr_codegen::tensor::TensorShape(std::move(dims)), vyr_codegen::graph::ValueId(4),
          InputKind::Parameter};
}

TEST(VitRandomInput, RulesByName) {
  const uint64_t s = 77;
  EXPECT_EQ(random_input(input("vit.encoder.attention_norm.scale", {1, 1, 1152}), s, 9), 1.0f);
  EXPECT_EQ(random_input(input("vit.position", {1, 729, 1152}), s, 9), gaussian(s, 9) / std::sqrt(1152.0f));
  // Fused qkv: the fan is 1152 + 3456 / 3 = 2304.
  EXPECT_EQ(random_input(input("vit.encoder.attention.qkv.weight", {1152, 3456}), s, 9),
            gaussian(s, 9) * std::sqrt(2.0f / 2304.0f));
  // Fused kv: 1152 + 2304 / 2 gives the same 2304.
  EXPECT_EQ(random_input(input("vit.map.attention.kv.weight", {1152, 2304}), s, 9),
            gaussian(s, 9) * std::sqrt(2.0f / 2304.0f));
  // Unfused embedding: 588 + 1024 = 1612.
  EXPECT_EQ(random_input(input("vit.embedding.weight", {588, 1024}), s, 9),
            gaussian(s, 9) * std::sqrt(2.0f / 1612.0f));
  EXPECT_EQ(random_input(input("vit.encoder.mlp.up.bias", {1, 1, 16}), s, 9), 0.000001f * gaussian(s, 9));
  // Every batch row of the probe is the same vector.
  EXPECT_EQ(random_input(input("vit.map.probe", {2, 1, 8}), s, 11), gaussian(s, 3) * std::sqrt(1.0f / 8.0f));
  EXPECT_EQ(random_input(input("vit.image.patches", {1, 4, 588}), s, 9), 0.5f * gaussian(s, 9));
  // The prefix must be exactly "vit." at the start, so a bare "vit" and a name that merely
  // contains it both get nothing.
  EXPECT_EQ(random_input(input("left", {4, 4}), s, 9), std::nullopt);
  EXPECT_EQ(random_input(input("vit", {4, 4}), s, 9), std::nullopt);
  EXPECT_EQ(random_input(input("xvit.scale", {4, 4}), s, 9), std::nullopt);
}

TEST(VitRandomInput, ClassTokenRowOfPatchesStartsAtZero) {
  const GraphInput patches = input("vit.pe.image.patches", {2, 3, 4});
  for (uint64_t i = 0; i < 24; ++i) {
    // Each image holds 3 * 4 = 12 values. The first 4 of each, indices 0-3 and 12-15, are its
    // class-token row.
    const bool class_token = i % 12 < 4;
    if (class_token) {
      EXPECT_EQ(random_input(patches, 5, i), 0.0f) << i;
    } else {
      EXPECT_EQ(random_input(patches, 5, i), 0.5f * gaussian(5, i)) << i;
    }
  }
}

}  // namespace
