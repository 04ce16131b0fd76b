/*
 * Builds the high-level graph of the ViT benchmark. `build` checks the options and picks the
 * model's dimensions. It then chains patch embedding, the position addition, the encoder layers, a
 * final norm, an attention-pooling head and, for the `pe` family only, an output projection. Each
 * small builder creates its named parameters on the graph as it runs, so the order of calls fixes
 * the order of the graph's inputs. With more than one layer, one encoder is built on a scratch
 * graph as a template and replayed inside a single repeat, which takes its per-layer parameters
 * from value sequences.
 */
#include "vyr_e2e_test/vit.hpp"

#include <map>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test::vit {

namespace {

using vyr_codegen::graph::RegionBuilder;
using vyr_codegen::graph::RepeatArguments;
using vyr_support::AnyError;

constexpr uint32_t patch_side = 14;
// Each patch row holds 14 * 14 * 3 = 588 values.
constexpr uint32_t patch_values = patch_side * patch_side * 3;

// Per-model sizes: channel width, MLP hidden width, encoder heads, pooling-head heads and the
// default image side.
struct Dimensions {
  uint32_t width;
  uint32_t hidden;
  uint32_t heads;
  uint32_t map_heads;
  uint32_t image_side;
  bool pe;  // class token, no embedding bias, embedding norm, output projection
};

// There are four fixed choices, by family and by size. The full Siglip side of 378 gives 27 x 27 =
// 729 patches; the full pe side of 336 gives 24 x 24 = 576 patches plus one class token.
Dimensions dimensions(const Options& o) {
  if (o.vit_model == Model::SiglipSo400m) {
    return o.vit_small ? Dimensions{144, 288, 2, 2, 28, false} : Dimensions{1152, 4304, 16, 16, 378, false};
  }
  return o.vit_small ? Dimensions{128, 512, 2, 8, 28, true} : Dimensions{1024, 4096, 16, 8, 336, true};
}


// The encoder stack as one repeat: a template encoder built on a scratch
// graph, its parameters stacked per layer into value sequences, and a body
// that replays the template's operations.
std::expected<ValueId, GraphError> encoder_stack(HighGraph& g, ValueId x, const Options& o, const Dimensions& d,
                                                 uint32_t tokens, bool fuse) {
  // The template's state input is made first, so it is scratch.inputs[0] and every later scratch
  // input is an encoder parameter; the loops below start at 1 on that rule.
  HighGraph scratch;
  VYR_TRY_ASSIGN(state, scratch.host_input("state", {o.vit_batch, tokens, d.width}));
  VYR_TRY_ASSIGN(template_out, encoder(scratch, state, d.width, d.hidden, d.heads, fuse));

  std::vector<vyr_codegen::graph::ValueSequenceId> sequences;
  // For each template parameter, one parameter is made per layer in a row. With two layers the
  // inputs run layer0 scale, layer1 scale, layer0 bias, and so on.
  for (size_t t = 1; t < scratch.inputs.size(); ++t) {
    const auto& parameter = scratch.inputs[t];
    std::vector<ValueId> layers;
    for (uint32_t i = 0; i < o.vit_layers; ++i) {
      std::string name = parameter.name;
      const std::string prefix = "vit.encoder.";
      // Only the first occurrence of the prefix is renamed. For layer 1,
      // "vit.encoder.attention_norm.scale" becomes "vit.encoder.layer1.attention_norm.scale".
      if (auto at = name.find(prefix); at != std::string::npos) {
        name.replace(at, prefix.size(), fmt::format("vit.encoder.layer{}.", i));
      }
      VYR_TRY_ASSIGN(layer, g.parameter(name, parameter.shape));
      layers.push_back(layer);
    }
    // The sequence keeps the template's name, and sequence t - 1 lines up with scratch input t.
    VYR_TRY_ASSIGN(seq, g.value_sequence(parameter.name, layers));
    sequences.push_back(seq);
  }

  auto body = [&](RegionBuilder& region,
                  const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
    // Maps each template value to its counterpart in the region: the state to the carried value,
    // and each parameter to its sequence's value. Operations are replayed in template order, so
    // every operand is mapped before it is read.
    std::map<ValueId, ValueId> mapped;
    mapped[state] = args.carried[0];
    for (size_t t = 1; t < scratch.inputs.size(); ++t) mapped[scratch.inputs[t].value] = args.sequences[t - 1];
    for (const auto& op : scratch.operations) {
      std::vector<ValueId> operands;
      for (ValueId v : op.inputs) operands.push_back(mapped.at(v));
      std::vector<vyr_codegen::graph::TensorShape> shapes;
      // Output shapes come from the scratch graph, where the state had the same [batch, tokens,
      // width] shape as x.
      for (ValueId v : op.outputs) shapes.push_back(*scratch.value_shape(v));
      auto results = region.append_operation(op.kind, std::move(operands), std::move(shapes));
      if (!results) return std::unexpected(results.error());
      for (size_t r = 0; r < op.outputs.size(); ++r) mapped[op.outputs[r]] = (*results)[r];
    }
    // The body gives back one value, matching the single carried input {x}.
    return std::vector<ValueId>{mapped.at(template_out)};
  };
  // Runs vit_layers iterations with x as the only carried value; the repeat's first result is the
  // stack's output.
  VYR_TRY_ASSIGN(results, g.repeat(o.vit_layers, {x}, {}, sequences, body));
  return results.at(0);
}

}  // namespace

// Creates weight [in, out] and then bias [1, 1, out], multiplies, then adds. For example,
// "encoder.mlp.up" makes "vit.encoder.mlp.up.weight" and "vit.encoder.mlp.up.bias".
std::expected<ValueId, GraphError> dense(HighGraph& g, ValueId x, const std::string& name, uint32_t in,
                                         uint32_t out) {
  VYR_TRY_ASSIGN(weight, g.parameter(fmt::format("vit.{}.weight", name), {in, out}));
  VYR_TRY_ASSIGN(bias, g.parameter(fmt::format("vit.{}.bias", name), {1, 1, out}));
  VYR_TRY_ASSIGN(y, g.gemm(x, weight));
  return g.add(y, bias);
}

// Layer norm with a learned scale and bias, each [1, 1, width], with the scale created first.
std::expected<ValueId, GraphError> norm(HighGraph& g, ValueId x, const std::string& name, uint32_t width) {
  VYR_TRY_ASSIGN(scale, g.parameter(fmt::format("vit.{}.scale", name), {1, 1, width}));
  VYR_TRY_ASSIGN(bias, g.parameter(fmt::format("vit.{}.bias", name), {1, 1, width}));
  return g.layer_norm(x, scale, bias);
}

// Width to hidden, GeLU, then hidden back to width, so the output keeps x's channel count.
std::expected<ValueId, GraphError> mlp(HighGraph& g, ValueId x, const std::string& name, uint32_t width,
                                       uint32_t hidden) {
  VYR_TRY_ASSIGN(up, dense(g, x, name + ".up", width, hidden));
  VYR_TRY_ASSIGN(activated, g.gelu(up));
  return dense(g, activated, name + ".down", hidden, width);
}

std::expected<ValueId, GraphError> attention(HighGraph& g, ValueId a, ValueId b, const std::string& name,
                                             uint32_t width, uint32_t heads, bool fuse) {
  ValueId q, k, v;
  // Fused self-attention uses one projection of 3 * width outputs, sliced along axis 2 at offsets
  // 0, width and 2 * width. With width 144 its weight is [144, 432].
  if (fuse && a == b) {
    VYR_TRY_ASSIGN(p, dense(g, b, name + ".qkv", width, 3 * width));
    VYR_TRY_ASSIGN(sq, g.slice(p, 2, 0, width));
    VYR_TRY_ASSIGN(sk, g.slice(p, 2, width, width));
    VYR_TRY_ASSIGN(sv, g.slice(p, 2, 2 * width, width));
    q = sq, k = sk, v = sv;
  } else if (fuse) {
    VYR_TRY_ASSIGN(p, dense(g, b, name + ".kv", width, 2 * width));
    VYR_TRY_ASSIGN(dq, dense(g, a, name + ".query", width, width));
    VYR_TRY_ASSIGN(sk, g.slice(p, 2, 0, width));
    VYR_TRY_ASSIGN(sv, g.slice(p, 2, width, width));
    q = dq, k = sk, v = sv;
  } else {
    VYR_TRY_ASSIGN(dq, dense(g, a, name + ".query", width, width));
    VYR_TRY_ASSIGN(dk, dense(g, b, name + ".key", width, width));
    VYR_TRY_ASSIGN(dv, dense(g, b, name + ".value", width, width));
    q = dq, k = dk, v = dv;
  }
  // With batch 1, a 1024-wide value split over 16 heads gives queries of [16, tokens, 64].
  VYR_TRY_ASSIGN(qh, g.split_heads(q, heads));
  VYR_TRY_ASSIGN(kh, g.split_heads(k, heads));
  VYR_TRY_ASSIGN(vh, g.split_heads(v, heads));
  VYR_TRY_ASSIGN(o, g.flash_attention(qh, kh, vh));
  // Merges the heads back into the channel axis.
  VYR_TRY_ASSIGN(merged, g.view(o, {2, 0, heads, true}));
  return dense(g, merged, name + ".output", width, width);
}

// Pre-norm residual block: r = x + attention(norm(x)), and the result is r + mlp(norm(r)). Its
// parameters are made in that same order.
std::expected<ValueId, GraphError> encoder(HighGraph& g, ValueId x, uint32_t width, uint32_t hidden, uint32_t heads,
                                           bool fuse) {
  VYR_TRY_ASSIGN(z1, norm(g, x, "encoder.attention_norm", width));
  VYR_TRY_ASSIGN(a, attention(g, z1, z1, "encoder.attention", width, heads, fuse));
  VYR_TRY_ASSIGN(r, g.add(x, a));
  VYR_TRY_ASSIGN(z2, norm(g, r, "encoder.mlp_norm", width));
  VYR_TRY_ASSIGN(m, mlp(g, z2, "encoder.mlp", width, hidden));
  return g.add(r, m);
}


std::expected<HighGraph, AnyError> build(const Options& o, bool fuse) {
  const Dimensions d = dimensions(o);
  // The warning is logged once per build, only for the pe family.
  if (d.pe) {
    VYR_WARN("vyr_e2e_test::vit",
             "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical "
             "results are not PE model accuracy");
  }
  // These count checks come before the image check, so a zero count fails with its own message
  // whatever the side.
  if (o.vit_batch == 0) return run_failure("--vit-batch must be nonzero");
  if (o.vit_layers == 0) return run_failure("--vit-layers must be nonzero");
  // An explicit image side replaces the model's default.
  const uint32_t side = o.vit_image_size.value_or(d.image_side);
  if (side == 0 || side % patch_side != 0) {
    return run_failure(fmt::format("ViT image side must be a positive multiple of {}", patch_side));
  }
  // Computed in 64 bits because side / 14 can reach about 3 * 10^8, whose square does not fit in
  // 32 bits. A side of 14 * 65536 gives 2^32 patches and is refused.
  const uint64_t patches = uint64_t{side / patch_side} * (side / patch_side);
  if (patches > UINT32_MAX) return run_failure("ViT token count overflow");
  // The largest square that passes is 65535^2, so adding the class token cannot wrap.
  const auto tokens = static_cast<uint32_t>(patches) + (d.pe ? 1 : 0);

  // Graph errors pass through unchanged.
  auto run = [&]() -> std::expected<HighGraph, GraphError> {
    HighGraph g;
    // The pe input has its own name, which random_input uses to zero the class-token row.
    VYR_TRY_ASSIGN(image, g.host_input(d.pe ? "vit.pe.image.patches" : "vit.image.patches",
                                {o.vit_batch, tokens, patch_values}));
    ValueId embedded;
    // The pe embedding is a bare multiplication with no bias; the other family uses a full dense
    // layer named "embedding".
    if (d.pe) {
      VYR_TRY_ASSIGN(weight, g.parameter("vit.embedding.weight", {patch_values, d.width}));
      VYR_TRY_ASSIGN(e, g.gemm(image, weight));
      embedded = e;
    } else {
      VYR_TRY_ASSIGN(e, dense(g, image, "embedding", patch_values, d.width));
      embedded = e;
    }
    // One position row per token, which includes the class token in the pe family.
    VYR_TRY_ASSIGN(position, g.parameter("vit.position", {1, tokens, d.width}));
    VYR_TRY_ASSIGN(x0, g.add(embedded, position));
    ValueId x = x0;
    if (d.pe) {
      VYR_TRY_ASSIGN(normed, norm(g, x, "embedding.norm", d.width));
      x = normed;
    }
    // A single layer is built directly with "vit.encoder.*" names; more layers go through one
    // repeat with per-layer names.
    if (o.vit_layers == 1) {
      VYR_TRY_ASSIGN(layer, encoder(g, x, d.width, d.hidden, d.heads, fuse));
      x = layer;
    } else {
      VYR_TRY_ASSIGN(stack, encoder_stack(g, x, o, d, tokens, fuse));
      x = stack;
    }
    // Built on g outside any repeat, so this norm keeps the name "vit.encoder.final_norm" in both
    // cases.
    VYR_TRY_ASSIGN(final_norm, norm(g, x, "encoder.final_norm", d.width));
    // The learned probe is the pooling query, one token per batch row. Because it differs from
    // final_norm, attention takes its cross-attention path with map_heads heads.
    VYR_TRY_ASSIGN(probe, g.parameter("vit.map.probe", {o.vit_batch, 1, d.width}));
    VYR_TRY_ASSIGN(h, attention(g, probe, final_norm, "map.attention", d.width, d.map_heads, fuse));
    VYR_TRY_ASSIGN(n, norm(g, h, "map.norm", d.width));
    VYR_TRY_ASSIGN(m, mlp(g, n, "map.mlp", d.width, d.hidden));
    // The pooling head's residual adds the MLP of the normed attention output back to that output.
    VYR_TRY_ASSIGN(y0, g.add(h, m));
    ValueId y = y0;
    // Only the pe family ends with a square projection, which has no bias.
    if (d.pe) {
      VYR_TRY_ASSIGN(projection, g.parameter("vit.projection.weight", {d.width, d.width}));
      VYR_TRY_ASSIGN(projected, g.gemm(y, projection));
      y = projected;
    }
    if (auto r = g.set_outputs({y}); !r) return std::unexpected(r.error());
    return g;
  };
  auto graph = run();
  // The graph error is wrapped into AnyError unchanged.
  if (!graph) return std::unexpected(AnyError(graph.error()));
  return std::move(*graph);
}

}  // namespace vyr_e2e_test::vit
