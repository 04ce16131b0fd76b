/*
 * Builds ViT graphs of both families and checks the input names, shapes and order, the pe warning,
 * option checks, fused projections and the single repeat of a multi-layer stack. Graphs are
 * inspected through their input list, so these tests pin the order in which the builders create
 * parameters.
 */
#include "vyr_e2e_test/vit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vyr_support/log.hpp"

namespace {

using namespace vyr_e2e_test;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::TensorShape;

// Must match build's warning text exactly, since capture.find searches for it.
const char* const pe_warning =
    "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical results are not "
    "PE model accuracy";

std::vector<std::string> names(const HighGraph& g) {
  std::vector<std::string> out;
  for (const auto& i : g.inputs) out.push_back(i.name);
  return out;
}

// Returns the first input with that name, or nullopt; `has` turns this into a presence check.
std::optional<TensorShape> shape_of(const HighGraph& g, const std::string& name) {
  for (const auto& i : g.inputs) {
    if (i.name == name) return i.shape;
  }
  return std::nullopt;
}

bool has(const HighGraph& g, const std::string& name) { return shape_of(g, name).has_value(); }

// A side of 378 gives 27 x 27 = 729 patch tokens and no class token, each token of 14 * 14 * 3 =
// 588 values.
TEST(Vit, SiglipDefaults) {
  vyr_support::log::Capture capture;
  auto g = vit::build({}, false);
  ASSERT_TRUE(g) << g.error().message();
  // The Siglip family logs no pe warning.
  EXPECT_TRUE(capture.find(pe_warning).empty());
  EXPECT_EQ(g->inputs[0].name, "vit.image.patches");
  EXPECT_EQ(g->inputs[0].shape, TensorShape({1, 729, 588}));
  EXPECT_EQ(shape_of(*g, "vit.embedding.weight"), TensorShape({588, 1152}));
  EXPECT_EQ(shape_of(*g, "vit.embedding.bias"), TensorShape({1, 1, 1152}));
  EXPECT_EQ(shape_of(*g, "vit.position"), TensorShape({1, 729, 1152}));
  EXPECT_EQ(shape_of(*g, "vit.encoder.mlp.up.weight"), TensorShape({1152, 4304}));
  EXPECT_EQ(shape_of(*g, "vit.map.probe"), TensorShape({1, 1, 1152}));
  EXPECT_FALSE(has(*g, "vit.projection.weight"));
  EXPECT_FALSE(has(*g, "vit.embedding.norm.scale"));
  EXPECT_EQ(*g->value_shape(g->outputs.at(0)), TensorShape({1, 1, 1152}));
  // Parameter order of the first encoder layer.
  const auto n = names(*g);
  // Position of a name in the input list, used for the order checks below.
  auto at = [&](const std::string& s) { return std::find(n.begin(), n.end(), s) - n.begin(); };
  EXPECT_LT(at("vit.encoder.attention_norm.scale"), at("vit.encoder.attention_norm.bias"));
  EXPECT_LT(at("vit.encoder.attention_norm.bias"), at("vit.encoder.attention.query.weight"));
  EXPECT_LT(at("vit.encoder.attention.value.bias"), at("vit.encoder.attention.output.weight"));
  EXPECT_LT(at("vit.encoder.mlp.down.bias"), at("vit.encoder.final_norm.scale"));
  // Unfused, the pooling head creates its query weight before its key weight.
  EXPECT_LT(at("vit.map.attention.query.weight"), at("vit.map.attention.key.weight"));
}

// A side of 336 gives 24 x 24 = 576 patches plus the class token: 577 tokens.
TEST(Vit, PeCoreDefaults) {
  vyr_support::log::Capture capture;
  vit::Options o;
  o.vit_model = vit::Model::PeCoreL14Capacity;
  auto g = vit::build(o, false);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(capture.find(pe_warning).size(), 1u);
  EXPECT_EQ(g->inputs[0].name, "vit.pe.image.patches");
  EXPECT_EQ(g->inputs[0].shape, TensorShape({1, 577, 588}));
  EXPECT_EQ(shape_of(*g, "vit.embedding.weight"), TensorShape({588, 1024}));
  EXPECT_FALSE(has(*g, "vit.embedding.bias"));
  EXPECT_TRUE(has(*g, "vit.embedding.norm.scale"));
  EXPECT_EQ(shape_of(*g, "vit.projection.weight"), TensorShape({1024, 1024}));
  EXPECT_EQ(*g->value_shape(g->outputs.at(0)), TensorShape({1, 1, 1024}));
  // Encoder heads of 64 channels, MAP head heads of 128.
  std::vector<TensorShape> attention_queries;
  for (const auto& op : g->operations) {
    if (op.kind.get<OperationKind::FlashAttention>()) attention_queries.push_back(*g->value_shape(op.inputs[0]));
  }
  ASSERT_EQ(attention_queries.size(), 2u);
  EXPECT_EQ(attention_queries[0], TensorShape({16, 577, 64}));
  EXPECT_EQ(attention_queries[1], TensorShape({8, 1, 128}));
}

// Small images are 28 pixels a side: 2 x 2 = 4 patches, plus one class token for pe. A side of 100
// leaves 100 % 14 = 2 and fails like a side of 0.
TEST(Vit, SmallAndImageSizes) {
  struct Case {
    vit::Model model;
    bool small;
    std::optional<uint32_t> side;
    uint32_t tokens;  // 0: fails
  };
  for (const Case& c : std::vector<Case>{
           {vit::Model::SiglipSo400m, true, std::nullopt, 4},
           {vit::Model::PeCoreL14Capacity, true, std::nullopt, 5},
           {vit::Model::SiglipSo400m, false, 14u, 1},
           {vit::Model::SiglipSo400m, false, 28u, 4},
           {vit::Model::SiglipSo400m, false, 0u, 0},
           {vit::Model::SiglipSo400m, false, 100u, 0},
       }) {
    vit::Options o;
    o.vit_model = c.model;
    o.vit_small = c.small;
    o.vit_image_size = c.side;
    auto g = vit::build(o, false);
    if (c.tokens == 0) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), "ViT image side must be a positive multiple of 14");
    } else {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->inputs[0].shape, TensorShape({1, c.tokens, 588}));
    }
  }
  vit::Options small;
  small.vit_small = true;
  auto g = vit::build(small, false);
  ASSERT_TRUE(g);
  // Small Siglip has width 144 and hidden width 288.
  EXPECT_EQ(shape_of(*g, "vit.encoder.mlp.up.weight"), TensorShape({144, 288}));
}

TEST(Vit, CountsMustBeNonzero) {
  vit::Options no_batch;
  no_batch.vit_batch = 0;
  EXPECT_EQ(vit::build(no_batch, false).error().message(), "--vit-batch must be nonzero");
  vit::Options no_layers;
  no_layers.vit_layers = 0;
  EXPECT_EQ(vit::build(no_layers, false).error().message(), "--vit-layers must be nonzero");
  vit::Options too_many;
  too_many.vit_image_size = 14u * 65536u;  // 2^32 patches
  // This side passes the multiple-of-14 check, so the overflow check is the one that fails.
  EXPECT_EQ(vit::build(too_many, false).error().message(), "ViT token count overflow");
}

// Small Siglip width 144 gives a qkv weight 3 * 144 = 432 wide, a kv weight 2 * 144 = 288 wide and
// a square 144 query weight; fused self-attention makes no separate query weight.
TEST(Vit, FusedProjections) {
  vit::Options o;
  o.vit_small = true;
  auto g = vit::build(o, true);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(shape_of(*g, "vit.encoder.attention.qkv.weight"), TensorShape({144, 432}));
  EXPECT_FALSE(has(*g, "vit.encoder.attention.query.weight"));
  EXPECT_EQ(shape_of(*g, "vit.map.attention.kv.weight"), TensorShape({144, 288}));
  EXPECT_EQ(shape_of(*g, "vit.map.attention.query.weight"), TensorShape({144, 144}));
  const auto n = names(*g);
  // The key/value projection of the pooling head is made before its query.
  EXPECT_LT(std::find(n.begin(), n.end(), "vit.map.attention.kv.weight"),
            std::find(n.begin(), n.end(), "vit.map.attention.query.weight"));
}

// With two layers the template names are gone, and each template parameter's two layer copies sit
// together, ahead of the next parameter's.
TEST(Vit, LayerStackIsOneRepeat) {
  vit::Options o;
  o.vit_small = true;
  o.vit_layers = 2;
  auto g = vit::build(o, false);
  ASSERT_TRUE(g) << g.error().message();
  const auto n = names(*g);
  auto pos = [&](const std::string& s) { return std::find(n.begin(), n.end(), s) - n.begin(); };
  EXPECT_FALSE(has(*g, "vit.encoder.attention_norm.scale"));
  EXPECT_EQ(pos("vit.encoder.layer1.attention_norm.scale"), pos("vit.encoder.layer0.attention_norm.scale") + 1);
  EXPECT_EQ(pos("vit.encoder.layer0.attention_norm.bias"), pos("vit.encoder.layer1.attention_norm.scale") + 1);
  EXPECT_EQ(shape_of(*g, "vit.encoder.layer1.attention.output.weight"), TensorShape({144, 144}));
  // The first sequence follows the first template parameter and has one entry per layer.
  ASSERT_FALSE(g->sequences.empty());
  EXPECT_EQ(g->sequences[0].name, "vit.encoder.attention_norm.scale");
  EXPECT_EQ(g->sequences[0].entries.size(), 2u);
  // Every template parameter has its sequence: 2 norms x 2 + 4 dense x 2 + 2 dense x 2.
  EXPECT_EQ(g->sequences.size(), 16u);
  // Exactly one repeat operation, running two iterations over all 16 sequences.
  size_t repeats = 0;
  for (const auto& op : g->operations) {
    if (const auto* r = op.kind.get<OperationKind::Repeat>()) {
      ++repeats;
      EXPECT_EQ(r->count, 2u);
      EXPECT_EQ(r->sequences.size(), 16u);
    }
  }
  EXPECT_EQ(repeats, 1u);
  // The final norm stays outside the repeat, named as in the one-layer graph.
  EXPECT_TRUE(has(*g, "vit.encoder.final_norm.scale"));
  EXPECT_EQ(*g->value_shape(g->outputs.at(0)), TensorShape({1, 1, 144}));
}

}  // namespace
