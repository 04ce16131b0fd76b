/*
 * Builds, for each workload, a high-level graph of named host inputs and parameters, its
 * operations and a single output. It also records storage formats for chosen inputs in the
 * pipeline config. build_workload_graph picks the recipe by workload. Each recipe declares its
 * inputs, adds operations, sets outputs, and then attaches formats by moving the pipeline through
 * with_input. Multi-block benchmarks gather per-block weights into value sequences and fold the
 * block body into one repeat operation. A failing graph call returns early through VYR_TRY_ASSIGN
 * or an explicit check, so later steps are not done.
 */
#include "vyr_e2e_test/recipes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyr_e2e_test/vit.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_codegen::graph::ValueId;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::RegionBuilder;
using vyr_codegen::graph::RepeatArguments;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;
using vyr_support::AnyError;


// Pairs f16 precision with a layout. All formats set here use it except the multi-block attention
// input, which takes f32.
TensorFormat f16(Layout layout) { return {Precision::f16(), std::move(layout)}; }

// Left is [batch, tiles, 64] and right is [1, 64, 64·tiles]. With 64 tiles and batch 3 the output
// is [3, 64, 4096]. Both formats are sized by the tile count: amp_left for left and block-major
// for right.
std::expected<void, AnyError> gemm_smoke(HighGraph& g, PipelineConfig& p, uint16_t tiles, uint32_t batch) {
  VYR_TRY_ASSIGN(left, g.host_input("left", {batch, tiles, 64}));
  VYR_TRY_ASSIGN(right, g.parameter("right", {1, 64, 64u * tiles}));
  VYR_TRY_ASSIGN(out, g.gemm(left, right));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  p = std::move(p).with_input(left, f16(Layout::amp_left(64, tiles)));
  p = std::move(p).with_input(right, f16(Layout::block_major_matrix(64, tiles)));
  return {};
}

// Shapes here do not depend on the tile count. Both transpose flags are set, so [2,1,47,7] and
// [1,3,34,47] give [2,3,7,34]. Both inputs are row-sharded over one tile.
std::expected<void, AnyError> transposed_gemm_smoke(HighGraph& g, PipelineConfig& p) {
  VYR_TRY_ASSIGN(left, g.host_input("left", {2, 1, 47, 7}));
  VYR_TRY_ASSIGN(right, g.parameter("right", {1, 3, 34, 47}));
  VYR_TRY_ASSIGN(out, g.gemm_with_options(left, right, true, true));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  p = std::move(p).with_input(left, f16(Layout::row_sharded(1)));
  p = std::move(p).with_input(right, f16(Layout::row_sharded(1)));
  return {};
}

// Two gemm-then-gelu stages over square 64×64 weights keep left's [tiles, 64] shape. The weights
// use the single-block names right.0 and right.1.
std::expected<void, AnyError> mlp_smoke(HighGraph& g, PipelineConfig& p, uint16_t tiles) {
  VYR_TRY_ASSIGN(left, g.host_input("left", {tiles, 64}));
  VYR_TRY_ASSIGN(up, g.parameter("right.0", {64, 64}));
  VYR_TRY_ASSIGN(down, g.parameter("right.1", {64, 64}));
  VYR_TRY_ASSIGN(h1, g.gemm(left, up));
  VYR_TRY_ASSIGN(g1, g.gelu(h1));
  VYR_TRY_ASSIGN(h2, g.gemm(g1, down));
  VYR_TRY_ASSIGN(out, g.gelu(h2));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  p = std::move(p).with_input(left, f16(Layout::amp_left(64, tiles)));
  p = std::move(p).with_input(up, f16(Layout::block_major_matrix(64, tiles)));
  p = std::move(p).with_input(down, f16(Layout::block_major_matrix(64, tiles)));
  return {};
}

std::expected<void, AnyError> elementwise_smoke(HighGraph& g, PipelineConfig& p, uint16_t tiles,
                                                uint32_t rows_per_tile) {
  // Rows are computed in 64 bits. For example, 65535 tiles × 65537 rows is exactly 2^32−1 and
  // fits, while 65538 rows per tile overflows and fails before any input is declared.
  const uint64_t rows = uint64_t{tiles} * rows_per_tile;
  if (rows > UINT32_MAX) return run_failure("elementwise row count overflow");
  const auto r32 = static_cast<uint32_t>(rows);
  VYR_TRY_ASSIGN(input, g.host_input("input", {r32, 104}));
  VYR_TRY_ASSIGN(weight, g.parameter("weight", {r32, 104}));
  VYR_TRY_ASSIGN(a, g.add(input, weight));
  VYR_TRY_ASSIGN(gl, g.gelu(a));
  VYR_TRY_ASSIGN(s, g.add(gl, a));
  VYR_TRY_ASSIGN(out, g.gelu(s));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  // Only the host input gets a format. It is row-sharded over half the tiles with a floor of 1:
  // 1472 tiles give 736, and 1 tile gives max(0, 1) = 1.
  p = std::move(p).with_input(input, f16(Layout::row_sharded(std::max<uint16_t>(tiles / 2, 1))));
  return {};
}

std::expected<void, AnyError> attention_smoke(HighGraph& g, PipelineConfig& p, uint16_t tiles) {
  constexpr uint16_t minimum_tiles = 4;
  // Checked before any input is declared, so a failure leaves the graph empty.
  if (tiles < minimum_tiles) return run_failure(fmt::format("attention workload requires at least {} tiles", minimum_tiles));
  VYR_TRY_ASSIGN(query, g.host_input("query", {4, 17, 72}));
  VYR_TRY_ASSIGN(key, g.host_input("key", {4, 19, 72}));
  VYR_TRY_ASSIGN(value, g.host_input("value", {4, 19, 72}));
  VYR_TRY_ASSIGN(out, g.flash_attention(query, key, value));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  // Query shards over tiles/4, capped at 17: 4 tiles give 1, 64 give 16, and 68 or 100 give 17.
  // Key and value always use 1.
  p = std::move(p).with_input(query, f16(Layout::attention_output(4, std::min<uint16_t>(tiles / 4, 17))));
  p = std::move(p).with_input(key, f16(Layout::attention_output(4, 1)));
  p = std::move(p).with_input(value, f16(Layout::attention_output(4, 1)));
  return {};
}

// The shape is validated before anything is added. Left is [rows, inner], right is [inner,
// columns], and both use the shared linear layout.
std::expected<void, AnyError> gemm_benchmark(HighGraph& g, PipelineConfig& p, const Arguments& a,
                                             const Layout& linear) {
  if (auto v = validate_benchmark_shape(a.benchmark_rows, a.benchmark_inner, a.benchmark_columns); !v) {
    return std::unexpected(AnyError(v.error()));
  }
  VYR_TRY_ASSIGN(left, g.host_input("left", {a.benchmark_rows, a.benchmark_inner}));
  VYR_TRY_ASSIGN(right, g.parameter("right", {a.benchmark_inner, a.benchmark_columns}));
  VYR_TRY_ASSIGN(out, g.gemm(left, right));
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  p = std::move(p).with_input(left, f16(linear));
  p = std::move(p).with_input(right, f16(linear));
  return {};
}

// Body of one repeated MLP block. The single carried value goes through gemm with this iteration's
// entry of sequence 0, then gelu, then gemm with sequence 1. It returns one value to match the one
// carried input.
std::expected<std::vector<ValueId>, GraphError> mlp_block_body(RegionBuilder& region, const RepeatArguments& args) {
  auto y = region.gemm(args.carried[0], args.sequences[0]);
  if (!y) return std::unexpected(y.error());
  auto z = region.gelu(*y);
  if (!z) return std::unexpected(z.error());
  auto out = region.gemm(*z, args.sequences[1]);
  if (!out) return std::unexpected(out.error());
  return std::vector<ValueId>{*out};
}

std::expected<void, AnyError> siglip_mlp_benchmark(HighGraph& g, PipelineConfig& p, const Arguments& a,
                                                   const Derived& d, const Layout& linear) {
  // The hidden size comes from the derived values, not the arguments.
  const uint32_t batch = a.mlp_batch, tokens = a.mlp_tokens, dim = a.mlp_dim, hidden = d.mlp_hidden_dim;
  const uint32_t blocks = a.mlp_blocks;
  if (auto v = validate_mlp_benchmark_shape(batch, tokens, dim, hidden); !v) return std::unexpected(AnyError(v.error()));
  // Checked after shape validation, so a bad dimension reports its own message even when blocks is
  // 0.
  if (blocks == 0) return run_failure("--mlp-blocks must be nonzero");
  VYR_TRY_ASSIGN(left, g.host_input("left", {batch, tokens, dim}));
  std::vector<ValueId> ups, downs;
  for (uint32_t b = 0; b < blocks; ++b) {
    // All blocks' weights are declared up front, in block order. With blocks = 2 the names are
    // right.0.0, right.0.1, right.1.0, right.1.1.
    VYR_TRY_ASSIGN(up, g.parameter(mlp_weight_name(blocks, b, 0), {1, dim, hidden}));
    VYR_TRY_ASSIGN(down, g.parameter(mlp_weight_name(blocks, b, 1), {1, hidden, dim}));
    ups.push_back(up);
    downs.push_back(down);
  }
  ValueId out;
  // A single block is built inline with no sequence or repeat. More blocks go through two value
  // sequences and one repeat.
  if (blocks == 1) {
    VYR_TRY_ASSIGN(h, g.gemm(left, ups[0]));
    VYR_TRY_ASSIGN(gl, g.gelu(h));
    VYR_TRY_ASSIGN(o, g.gemm(gl, downs[0]));
    out = o;
  } else {
    VYR_TRY_ASSIGN(up_seq, g.value_sequence("MLP up weights", ups));
    VYR_TRY_ASSIGN(down_seq, g.value_sequence("MLP down weights", downs));
    // Carried values are {left}, and the sequences are passed in up-then-down order, which is what
    // the body reads as sequences[0] and sequences[1].
    VYR_TRY_ASSIGN(results, g.repeat(blocks, {left}, {}, {up_seq, down_seq}, mlp_block_body));
    out = results.at(0);
  }
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  // Only left gets a format; the MLP weights get none.
  p = std::move(p).with_input(left, f16(linear));
  return {};
}

// Projections of one attention block: fused, one gemm and three slices;
// otherwise one gemm per projection. Then heads and attention.
template <class Builder>
std::expected<ValueId, GraphError> attention_block(Builder& b, ValueId x, std::span<const ValueId> weights,
                                                   bool fused, uint32_t width, uint32_t heads) {
  // Generic over the builder, so the same code serves HighGraph at top level and RegionBuilder
  // inside a repeat body. weights holds one entry when fused and three otherwise. The fused slices
  // have length width at offsets 0, width and 2·width; for width 1152 these are 0, 1152 and 2304
  // of 3456.
  ValueId q, k, v;
  if (fused) {
    auto qkv = b.gemm(x, weights[0]);
    if (!qkv) return std::unexpected(qkv.error());
    auto sq = b.slice(*qkv, 2, 0, width);
    if (!sq) return std::unexpected(sq.error());
    auto sk = b.slice(*qkv, 2, width, width);
    if (!sk) return std::unexpected(sk.error());
    auto sv = b.slice(*qkv, 2, 2 * width, width);
    if (!sv) return std::unexpected(sv.error());
    q = *sq, k = *sk, v = *sv;
  } else {
    auto gq = b.gemm(x, weights[0]);
    if (!gq) return std::unexpected(gq.error());
    auto gk = b.gemm(x, weights[1]);
    if (!gk) return std::unexpected(gk.error());
    auto gv = b.gemm(x, weights[2]);
    if (!gv) return std::unexpected(gv.error());
    q = *gq, k = *gk, v = *gv;
  }
  auto qh = b.split_heads(q, heads);
  if (!qh) return std::unexpected(qh.error());
  auto kh = b.split_heads(k, heads);
  if (!kh) return std::unexpected(kh.error());
  auto vh = b.split_heads(v, heads);
  if (!vh) return std::unexpected(vh.error());
  return b.flash_attention(*qh, *kh, *vh);
}

std::expected<void, AnyError> siglip_attention_benchmark(HighGraph& g, PipelineConfig& p, const Arguments& a,
                                                         const Layout& linear) {
  constexpr uint32_t tokens = 729;
  constexpr uint32_t head_width = 72;
  // Tokens and head width are fixed; only batch, heads and blocks come from the arguments.
  const uint32_t batch = a.attention_batch, heads = a.attention_heads, blocks = a.attention_blocks;
  const bool fused = a.fuse_qkv;
  // The product is checked in 64 bits: 59652324 heads × 72 = 4294967328 exceeds UINT32_MAX and
  // fails.
  if (uint64_t{head_width} * heads > UINT32_MAX) return run_failure("attention model width overflow");
  const uint32_t width = head_width * heads;
  VYR_TRY_ASSIGN(input, g.host_input("input", {batch, tokens, width}));
  // Checked after the input is declared, so this failure leaves only "input" in the graph. With
  // 59652323 heads the width 4294967256 fits, but three times it does not.
  if (fused && uint64_t{3} * width > UINT32_MAX) return run_failure("QKV width overflow");
  struct Projection {
    std::string name;
    uint32_t width;
    std::vector<ValueId> weights;
  };
  std::vector<Projection> projections;
  // Fused mode uses one qkv projection of 3·width columns. Otherwise there are three projections
  // of width columns each, in query, key, value order.
  if (fused) {
    projections.push_back({"qkv", 3 * width, {}});
  } else {
    for (const char* name : {"query", "key", "value"}) projections.push_back({name, width, {}});
  }
  // Blocks form the outer loop and projections the inner one, so names interleave as query.0,
  // key.0, value.0, query.1 and so on; a single block drops the index. Each weight is [width,
  // projection width] and gets the linear f16 format as it is declared.
  for (uint32_t b = 0; b < blocks; ++b) {
    for (Projection& proj : projections) {
      const std::string name =
          blocks == 1 ? fmt::format("{}.weight", proj.name) : fmt::format("{}.{}.weight", proj.name, b);
      VYR_TRY_ASSIGN(w, g.parameter(name, {width, proj.width}));
      p = std::move(p).with_input(w, f16(linear));
      proj.weights.push_back(w);
    }
  }
  ValueId out;
  // With a single block, attention_block runs directly on the [batch, 729, width] input.
  if (blocks == 1) {
    std::vector<ValueId> weights;
    for (const Projection& proj : projections) weights.push_back(proj.weights[0]);
    VYR_TRY_ASSIGN(o, attention_block(g, input, weights, fused, width, heads));
    out = o;
  } else {
    // The input is split into heads before the repeat, so the carry has the head-split shape that
    // flash attention returns, and each block views it back first.
    VYR_TRY_ASSIGN(x0, g.split_heads(input, heads));
    std::vector<vyr_codegen::graph::ValueSequenceId> sequences;
    // One sequence per projection, named by index, so fused mode has one sequence and unfused mode
    // three.
    for (size_t i = 0; i < projections.size(); ++i) {
      VYR_TRY_ASSIGN(seq, g.value_sequence(fmt::format("attention weights {}", i), projections[i].weights));
      sequences.push_back(seq);
    }
    // Captures heads, width and fused by reference. This is sound only because repeat is called
    // inside this function, before the locals go out of scope.
    auto body = [&](RegionBuilder& region,
                    const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
      // Undoes the split into heads: [B·E, 729, 72] back to [B, 729, W].
      auto y = region.view(args.carried[0], {2, 0, heads, true});
      if (!y) return std::unexpected(y.error());
      auto o = attention_block(region, *y, args.sequences, fused, width, heads);
      if (!o) return std::unexpected(o.error());
      return std::vector<ValueId>{*o};
    };
    VYR_TRY_ASSIGN(results, g.repeat(blocks, {x0}, {}, sequences, body));
    out = results.at(0);
  }
  if (auto r = g.set_outputs({out}); !r) return std::unexpected(AnyError(r.error()));
  // The multi-block input is stored as f32 and the single-block input as f16, both in the linear
  // layout.
  p = std::move(p).with_input(input, {blocks == 1 ? Precision::f16() : Precision::f32(), linear});
  return {};
}


}  // namespace

// For example, 1×64×16 and 1×128×16 pass, while inner 96 or columns 8 fail, as does any zero.
std::expected<void, RunError> validate_benchmark_shape(uint32_t rows, uint32_t inner, uint32_t columns) {
  if (rows == 0 || inner == 0 || columns == 0 || inner % 64 != 0 || columns % 16 != 0) {
    return std::unexpected(RunError(
        "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16"));
  }
  return {};
}

// Hidden needs only to be nonzero, so 64 with hidden 1 passes, while a model dimension of 1000
// fails.
std::expected<void, RunError> validate_mlp_benchmark_shape(uint32_t batch, uint32_t tokens, uint32_t model_dim,
                                                          uint32_t hidden) {
  if (batch == 0 || tokens == 0 || hidden == 0 || model_dim == 0 || model_dim % 64 != 0) {
    return std::unexpected(RunError(
        "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64"));
  }
  return {};
}

std::string mlp_weight_name(uint32_t blocks, uint32_t block, uint32_t which) {
  return blocks == 1 ? fmt::format("right.{}", which) : fmt::format("right.{}.{}", block, which);
}

std::expected<void, vyr_support::AnyError> build_workload_graph(const Arguments& a, const Derived& d,
                                                                HighGraph& graph, PipelineConfig& pipeline) {
  const uint16_t tiles = d.tiles;
  // Built once from the tile count and used by the benchmark recipes; the smoke recipes choose
  // their own layouts.
  const Layout linear = Layout::logical_linear(tiles, 4);
  switch (a.workload) {
    // These workloads add nothing, so the graph and the input formats stay empty.
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      return {};
    case Workload::GemmSmoke:
      return gemm_smoke(graph, pipeline, tiles, 1);
    case Workload::BatchedGemmSmoke:
      return gemm_smoke(graph, pipeline, tiles, 3);
    case Workload::TransposedGemmSmoke:
      return transposed_gemm_smoke(graph, pipeline);
    case Workload::MlpSmoke:
      return mlp_smoke(graph, pipeline, tiles);
    case Workload::ElementwiseSmoke:
      return elementwise_smoke(graph, pipeline, tiles, a.elementwise_rows_per_tile);
    case Workload::AttentionSmoke:
      return attention_smoke(graph, pipeline, tiles);
    case Workload::GemmBenchmark:
      return gemm_benchmark(graph, pipeline, a, linear);
    case Workload::SiglipMlpBenchmark:
      return siglip_mlp_benchmark(graph, pipeline, a, d, linear);
    case Workload::SiglipVitBenchmark: {
      // The ViT graph is built on its own and replaces `graph` whole. Each of its inputs, whatever
      // its kind, then gets the f16 linear format.
      auto built = vit::build(a.vit, a.fuse_qkv);
      if (!built) return std::unexpected(built.error());
      graph = std::move(*built);
      for (const auto& input : graph.inputs) pipeline = std::move(pipeline).with_input(input.value, f16(linear));
      return {};
    }
    case Workload::SiglipAttentionBenchmark:
      return siglip_attention_benchmark(graph, pipeline, a, linear);
  }
  // Reached only if the workload holds a value not named in the switch.
  return {};
}

}  // namespace vyr_e2e_test
