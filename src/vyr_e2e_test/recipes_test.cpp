/*
 * Tests build_workload_graph recipe by recipe through a small harness. build fills minimal
 * arguments, lets each test change them, sets the tile count and hidden size, and keeps the graph,
 * pipeline and any error message. Built's helpers look up inputs by name, list their declared
 * order, read the first output's shape, fetch an input's attached format and count repeat
 * operations. Each test uses them to check names, shapes, formats and structure. Failure cases
 * also check that nothing was declared before the error.
 */
#include "vyr_e2e_test/recipes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_e2e_test;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::OperationKind;
using vyr_codegen::graph::TensorShape;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;

// Result of one build. The graph and pipeline keep whatever the recipe wrote before any error.
struct Built {
  HighGraph graph;
  PipelineConfig pipeline;
  std::string error;  // empty on success

  // Returns the first input with this name and throws runtime_error when there is none, which
  // fails the test.
  const vyr_codegen::graph::GraphInput& input(const std::string& name) const {
    for (const auto& i : graph.inputs) {
      if (i.name == name) return i;
    }
    throw std::runtime_error("no input " + name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& i : graph.inputs) out.push_back(i.name);
    return out;
  }
  // Shape of the first output; at() throws when the graph has no outputs.
  TensorShape output_shape() const { return *graph.value_shape(graph.outputs.at(0)); }
  // Looks up the input's value among the pipeline's formats. nullopt means the recipe attached no
  // format to that input.
  std::optional<TensorFormat> format(const std::string& name) const {
    auto it = pipeline.input_formats.find(input(name).value);
    if (it == pipeline.input_formats.end()) return std::nullopt;
    return it->second;
  }
  // Adding the bool counts 1 for each operation whose kind is Repeat.
  size_t repeats() const {
    size_t n = 0;
    for (const auto& op : graph.operations) n += op.kind.get<OperationKind::Repeat>() != nullptr;
    return n;
  }
};

// Sets configuration and sdk, then applies the test's change. The hidden size falls back to 4304
// when the arguments leave it unset.
Built build(uint16_t tiles, std::function<void(Arguments&)> change) {
  Arguments a;
  a.configuration = "c";
  a.sdk = "/sdk";
  change(a);
  Derived d;
  d.tiles = tiles;
  d.mlp_hidden_dim = a.mlp_hidden_dim.value_or(4304);
  Built b;
  auto r = build_workload_graph(a, d, b.graph, b.pipeline);
  if (!r) b.error = r.error().message();
  return b;
}

TensorFormat f16(Layout l) { return {Precision::f16(), std::move(l)}; }

// With no workload change, the graph equals a default HighGraph and no formats are recorded.
TEST(Recipes, DiagnosticIsEmpty) {
  auto b = build(64, [](Arguments&) {});
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.graph, HighGraph{});
  EXPECT_TRUE(b.pipeline.input_formats.empty());
}

TEST(Recipes, GemmSmokeAndBatched) {
  // With 64 tiles, right is [1, 64, 64·64] = [1, 64, 4096]; the batch changes only the first
  // dimension of left and the output.
  for (auto [workload, batch] : {std::pair{Workload::GemmSmoke, 1u}, std::pair{Workload::BatchedGemmSmoke, 3u}}) {
    auto b = build(64, [w = workload](Arguments& a) { a.workload = w; });
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.names(), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(b.input("left").kind, InputKind::HostInput);
    EXPECT_EQ(b.input("right").kind, InputKind::Parameter);
    EXPECT_EQ(b.input("left").shape, TensorShape({batch, 64, 64}));
    EXPECT_EQ(b.input("right").shape, TensorShape({1, 64, 4096}));
    EXPECT_EQ(b.output_shape(), TensorShape({batch, 64, 4096}));
    EXPECT_EQ(b.format("left"), f16(Layout::amp_left(64, 64)));
    EXPECT_EQ(b.format("right"), f16(Layout::block_major_matrix(64, 64)));
  }
}

TEST(Recipes, TransposedGemmSmoke) {
  auto b = build(64, [](Arguments& a) { a.workload = Workload::TransposedGemmSmoke; });
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.input("left").shape, TensorShape({2, 1, 47, 7}));
  EXPECT_EQ(b.input("right").shape, TensorShape({1, 3, 34, 47}));
  EXPECT_EQ(b.output_shape(), TensorShape({2, 3, 7, 34}));
  // The first operation is the gemm, and both transpose flags must be set.
  const auto* gemm = b.graph.operations.at(0).kind.get<OperationKind::Gemm>();
  ASSERT_NE(gemm, nullptr);
  EXPECT_TRUE(gemm->transpose_left && gemm->transpose_right);
  EXPECT_EQ(b.format("left"), f16(Layout::row_sharded(1)));
  EXPECT_EQ(b.format("right"), f16(Layout::row_sharded(1)));
}

TEST(Recipes, MlpSmoke) {
  auto b = build(128, [](Arguments& a) { a.workload = Workload::MlpSmoke; });
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.names(), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_EQ(b.input("left").shape, TensorShape({128, 64}));
  EXPECT_EQ(b.input("right.1").shape, TensorShape({64, 64}));
  // The four operations are gemm, gelu, gemm, gelu, so the second one is a gelu.
  EXPECT_EQ(b.graph.operations.size(), 4u);
  EXPECT_NE(b.graph.operations[1].kind.get<OperationKind::Gelu>(), nullptr);
  EXPECT_EQ(b.output_shape(), TensorShape({128, 64}));
  EXPECT_EQ(b.format("left"), f16(Layout::amp_left(64, 128)));
  EXPECT_EQ(b.format("right.0"), f16(Layout::block_major_matrix(64, 128)));
  EXPECT_EQ(b.format("right.1"), f16(Layout::block_major_matrix(64, 128)));
}

TEST(Recipes, ElementwiseSmoke) {
  // With 1 tile the input has 3 rows, so the default rows per tile is 3, and sharding floors at 1
  // tile.
  auto one = build(1, [](Arguments& a) { a.workload = Workload::ElementwiseSmoke; });
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(one.input("input").shape, TensorShape({3, 104}));
  EXPECT_EQ(one.format("input"), f16(Layout::row_sharded(1)));
  // The weight parameter gets no format.
  EXPECT_EQ(one.format("weight"), std::nullopt);
  // 1472 tiles × 3 rows gives 4416 rows, sharded over 1472/2 = 736 tiles.
  auto board = build(1472, [](Arguments& a) { a.workload = Workload::ElementwiseSmoke; });
  ASSERT_EQ(board.error, "");
  EXPECT_EQ(board.input("input").shape, TensorShape({4416, 104}));
  EXPECT_EQ(board.format("input"), f16(Layout::row_sharded(736)));
  EXPECT_EQ(board.output_shape(), TensorShape({4416, 104}));
  auto fits = build(65535, [](Arguments& a) {
    a.workload = Workload::ElementwiseSmoke;
    a.elementwise_rows_per_tile = 65537;  // 2^32 - 1 rows
  });
  EXPECT_EQ(fits.error, "");
  // 65535 × 65538 exceeds 2^32−1, and the error comes before any input is declared.
  auto overflow = build(65535, [](Arguments& a) {
    a.workload = Workload::ElementwiseSmoke;
    a.elementwise_rows_per_tile = 65538;
  });
  EXPECT_EQ(overflow.error, "elementwise row count overflow");
  EXPECT_TRUE(overflow.graph.inputs.empty());
}

TEST(Recipes, AttentionSmoke) {
  // Below the 4-tile minimum, the error arrives before any input is declared.
  auto too_few = build(3, [](Arguments& a) { a.workload = Workload::AttentionSmoke; });
  EXPECT_EQ(too_few.error, "attention workload requires at least 4 tiles");
  EXPECT_TRUE(too_few.graph.inputs.empty());
  struct Case {
    uint16_t tiles;
    uint16_t rows;
  };
  // Query shard counts are tiles/4 capped at 17: 4→1, 64→16, 68→17, and 100→25 capped to 17.
  for (const Case& c : {Case{4, 1}, Case{64, 16}, Case{68, 17}, Case{100, 17}}) {
    auto b = build(c.tiles, [](Arguments& a) { a.workload = Workload::AttentionSmoke; });
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(b.format("query"), f16(Layout::attention_output(4, c.rows))) << c.tiles;
    EXPECT_EQ(b.format("key"), f16(Layout::attention_output(4, 1)));
    EXPECT_EQ(b.format("value"), f16(Layout::attention_output(4, 1)));
    EXPECT_EQ(b.input("key").shape, TensorShape({4, 19, 72}));
    EXPECT_EQ(b.output_shape(), TensorShape({4, 17, 72}));
  }
}

TEST(Recipes, BenchmarkShapeValidation) {
  struct Case {
    uint32_t rows, inner, columns;
    bool ok;
  };
  // Each failing case breaks exactly one rule: a zero, inner 96 not a multiple of 64, or columns 8
  // not a multiple of 16.
  for (const Case& c : {Case{1, 64, 16, true}, Case{0, 64, 16, false}, Case{1, 96, 16, false},
                        Case{1, 0, 16, false}, Case{1, 128, 16, true}, Case{1, 64, 8, false},
                        Case{1, 64, 0, false}, Case{1, 64, 32, true}}) {
    auto r = validate_benchmark_shape(c.rows, c.inner, c.columns);
    EXPECT_EQ(r.has_value(), c.ok) << c.rows << " " << c.inner << " " << c.columns;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16");
    }
  }
  struct MlpCase {
    uint32_t batch, tokens, dim, hidden;
    bool ok;
  };
  // Model dimension 1000 is not a multiple of 64. The last case shows hidden needs only to be
  // nonzero.
  for (const MlpCase& c : {MlpCase{4, 729, 1152, 4304, true}, MlpCase{0, 729, 1152, 4304, false},
                           MlpCase{4, 0, 1152, 4304, false}, MlpCase{4, 729, 1152, 0, false},
                           MlpCase{4, 729, 0, 4304, false}, MlpCase{4, 729, 1000, 4304, false},
                           MlpCase{4, 729, 64, 1, true}}) {
    auto r = validate_mlp_benchmark_shape(c.batch, c.tokens, c.dim, c.hidden);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple "
                "of 64");
    }
  }
}

TEST(Recipes, GemmBenchmark) {
  // With 1472 tiles and the default benchmark arguments, left is [131072, 64] and right is [64,
  // 64], both in logical_linear(1472, 4).
  auto b = build(1472, [](Arguments& a) { a.workload = Workload::GemmBenchmark; });
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(b.input("left").shape, TensorShape({131072, 64}));
  EXPECT_EQ(b.input("right").shape, TensorShape({64, 64}));
  EXPECT_EQ(b.format("left"), f16(Layout::logical_linear(1472, 4)));
  EXPECT_EQ(b.format("right"), f16(Layout::logical_linear(1472, 4)));
  // Inner 96 fails validation, so no inputs are declared.
  auto bad = build(64, [](Arguments& a) {
    a.workload = Workload::GemmBenchmark;
    a.benchmark_inner = 96;
  });
  EXPECT_NE(bad.error, "");
  EXPECT_TRUE(bad.graph.inputs.empty());
}

TEST(Recipes, MlpWeightNames) {
  EXPECT_EQ(mlp_weight_name(1, 0, 0), "right.0");
  EXPECT_EQ(mlp_weight_name(1, 0, 1), "right.1");
  EXPECT_EQ(mlp_weight_name(4, 3, 1), "right.3.1");
  EXPECT_EQ(mlp_weight_name(2, 0, 0), "right.0.0");
}

TEST(Recipes, SiglipMlpBenchmark) {
  // With default MLP arguments: one block, no repeat, weights [1,1152,4304] and [1,4304,1152], and
  // a format only on left.
  auto one = build(64, [](Arguments& a) { a.workload = Workload::SiglipMlpBenchmark; });
  ASSERT_EQ(one.error, "");
  EXPECT_EQ(one.names(), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_EQ(one.input("right.0").shape, TensorShape({1, 1152, 4304}));
  EXPECT_EQ(one.input("right.1").shape, TensorShape({1, 4304, 1152}));
  EXPECT_EQ(one.repeats(), 0u);
  EXPECT_EQ(one.output_shape(), TensorShape({4, 729, 1152}));
  EXPECT_EQ(one.format("left"), f16(Layout::logical_linear(64, 4)));
  EXPECT_EQ(one.format("right.0"), std::nullopt);

  // With two blocks, names come block by block. Sequence 0 holds the up weights of blocks 0 and 1,
  // and the repeat's count equals the block count.
  auto two = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipMlpBenchmark;
    a.mlp_blocks = 2;
  });
  ASSERT_EQ(two.error, "");
  EXPECT_EQ(two.names(), (std::vector<std::string>{"left", "right.0.0", "right.0.1", "right.1.0", "right.1.1"}));
  EXPECT_EQ(two.repeats(), 1u);
  ASSERT_EQ(two.graph.sequences.size(), 2u);
  EXPECT_EQ(two.graph.sequences[0].name, "MLP up weights");
  EXPECT_EQ(two.graph.sequences[0].entries,
            (std::vector{two.input("right.0.0").value, two.input("right.1.0").value}));
  EXPECT_EQ(two.graph.sequences[1].name, "MLP down weights");
  EXPECT_EQ(two.graph.operations.back().kind.get<OperationKind::Repeat>()->count, 2u);
  EXPECT_EQ(two.output_shape(), TensorShape({4, 729, 1152}));

  // A bad dimension together with zero blocks reports the shape message, since shape validation
  // runs first.
  auto bad_dim = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipMlpBenchmark;
    a.mlp_dim = 1000;
    a.mlp_blocks = 0;
  });
  EXPECT_EQ(bad_dim.error,
            "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64");
  auto no_blocks = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipMlpBenchmark;
    a.mlp_blocks = 0;
  });
  EXPECT_EQ(no_blocks.error, "--mlp-blocks must be nonzero");
}

TEST(Recipes, SiglipAttentionBenchmark) {
  // The default width of 1152 is 16 heads of 72, so the output stays split into heads: [1·16, 729,
  // 72].
  auto plain = build(64, [](Arguments& a) { a.workload = Workload::SiglipAttentionBenchmark; });
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.names(), (std::vector<std::string>{"input", "query.weight", "key.weight", "value.weight"}));
  EXPECT_EQ(plain.input("input").shape, TensorShape({1, 729, 1152}));
  EXPECT_EQ(plain.input("key.weight").shape, TensorShape({1152, 1152}));
  EXPECT_EQ(plain.output_shape(), TensorShape({16, 729, 72}));
  EXPECT_EQ(plain.format("input"), f16(Layout::logical_linear(64, 4)));
  EXPECT_EQ(plain.format("value.weight"), f16(Layout::logical_linear(64, 4)));

  auto fused = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipAttentionBenchmark;
    a.fuse_qkv = true;
  });
  ASSERT_EQ(fused.error, "");
  EXPECT_EQ(fused.names(), (std::vector<std::string>{"input", "qkv.weight"}));
  // The fused weight is [1152, 3·1152] = [1152, 3456].
  EXPECT_EQ(fused.input("qkv.weight").shape, TensorShape({1152, 3456}));
  EXPECT_EQ(fused.output_shape(), TensorShape({16, 729, 72}));

  // Three fused blocks give one sequence, one repeat and an f32 input.
  auto stacked = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipAttentionBenchmark;
    a.fuse_qkv = true;
    a.attention_blocks = 3;
  });
  ASSERT_EQ(stacked.error, "");
  EXPECT_EQ(stacked.names(), (std::vector<std::string>{"input", "qkv.0.weight", "qkv.1.weight", "qkv.2.weight"}));
  ASSERT_EQ(stacked.graph.sequences.size(), 1u);
  EXPECT_EQ(stacked.graph.sequences[0].name, "attention weights 0");
  EXPECT_EQ(stacked.repeats(), 1u);
  EXPECT_EQ(stacked.format("input"), (TensorFormat{Precision::f32(), Layout::logical_linear(64, 4)}));
  EXPECT_EQ(stacked.output_shape(), TensorShape({16, 729, 72}));

  // Two unfused blocks with batch 2 give six weights interleaved by block, three sequences and an
  // output of [2·16, 729, 72].
  auto three = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipAttentionBenchmark;
    a.attention_blocks = 2;
    a.attention_batch = 2;
  });
  ASSERT_EQ(three.error, "");
  EXPECT_EQ(three.names(), (std::vector<std::string>{"input", "query.0.weight", "key.0.weight", "value.0.weight",
                                                     "query.1.weight", "key.1.weight", "value.1.weight"}));
  EXPECT_EQ(three.graph.sequences.size(), 3u);
  EXPECT_EQ(three.output_shape(), TensorShape({32, 729, 72}));
}

TEST(Recipes, AttentionWidthLimits) {
  // 59652324 × 72 = 4294967328 exceeds UINT32_MAX. 59652323 × 72 = 4294967256 fits, but three
  // times it does not, and by then only "input" has been declared.
  auto wide = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipAttentionBenchmark;
    a.attention_heads = 59652324;
  });
  EXPECT_EQ(wide.error, "attention model width overflow");
  auto qkv = build(64, [](Arguments& a) {
    a.workload = Workload::SiglipAttentionBenchmark;
    a.attention_heads = 59652323;
    a.fuse_qkv = true;
  });
  EXPECT_EQ(qkv.error, "QKV width overflow");
  EXPECT_EQ(qkv.names(), std::vector<std::string>{"input"});
}

}  // namespace
