/*
 * Tests compute expansion, the step that turns each mid-level compute operation into per-tile
 * kernel runs. Most tests build a small graph with GraphBuilder, expand it through the `expand`
 * helper and inspect the resulting TileGraph's kernels, shards, views and region steps. Others
 * fill a TileGraphBuilder by hand with `builder_with`, `shard_of` and `value_of`, then call
 * `elementwise_view` or `build_compute` on their own. This keeps each rule testable without the
 * full driver. The cases cover broadcast alignment, window clipping, empty shards, output aliases,
 * the error chosen for each malformed operation, and GEMM invocations per batch matrix.
 */
#include <gtest/gtest.h>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"

namespace {

using namespace vyr_codegen::mid::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::kernel::gemm::AccumulationPrecision;
using vyr_codegen::kernel::gemm::GemmKernelMode;
using vyr_codegen::kernel::gemm::GemmWeightLoad;
using vyr_codegen::low::expand::expand_tiles_cached;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::ExpansionResult;
using vyr_codegen::low::expand::TileGraphBuilder;
using vyr_codegen::low::graph::BlockRegion;
using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::KernelStep;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::mid::OperandWindow;
using vyr_codegen::storage::geometry::GeometryCache;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorTiling;
using Extents = std::vector<ShardExtent>;

// Each call gets a fresh GeometryCache, so no geometry carries over between tests. Both flags are
// passed as false.
ExpansionResult<std::shared_ptr<const TileGraph>> expand(const MidGraph& graph) {
  GeometryCache geometry;
  return expand_tiles_cached(graph, false, false, geometry);
}

// Elementwise indexing keyed to index 0. Operands using it must line up with the result shard on
// the same tile; on failure the expansion reports invalid_operator_plan or result_arity, as the
// Failures test shows.
const OperandIndexing aligned = OperandIndexing::elementwise(0);

// Rows and columns each cut in two: tile t holds row part t mod 2 and
// column part t / 2.
Layout blocks_2x2() {
  Layout l = row_major(4);
  // For a 2-D tensor, from_end(2) is the row axis and from_end(1) the column axis. Two cuts on
  // each give the four blocks.
  l.tiling.axes = {AxisTiling{TensorAxis::from_end(2), 2}, AxisTiling{TensorAxis::from_end(1), 2}};
  return l;
}

// The whole tensor on each of `tiles` tiles.
Layout replicated(uint16_t tiles) {
  Layout l = row_major(1);
  // The tiling has one cut on the last axis, so every one of the `tiles` tiles holds the full
  // extent.
  l.tiling = TensorTiling{tiles, tiles, {AxisTiling{TensorAxis::from_end(1), 1}}};
  return l;
}

// x and y are [32, 64] in 16 x 32 blocks. The [1, 64] bias is whole on every tile, so each tile's
// kernel must read only the bias columns matching its output block.
TEST(ComputeExpansion, BiasBroadcastOverBlocks) {
  GraphBuilder b(4);
  const auto x = b.input(f16({32, 64}, blocks_2x2()));
  const auto bias = b.input(f16({1, 64}, replicated(4)), "bias");
  const auto y = b.value(f16({32, 64}, blocks_2x2()));
  MidOperation& add = b.add(operation({MidOperationKind::Add{}}, {x, bias}, {y}, OperationId(4)));
  add.operands = {aligned, aligned};
  b.graph.outputs = {y};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  ASSERT_EQ(g.kernels.size(), 4u);
  bool found = false;
  for (size_t k = 0; k < g.kernels.size(); ++k) {
    const auto& run = g.kernels[k];
    const BlockValue& out = g.shards[run.outputs[0].shard.index()];
    // Region steps come in kernel order, one KernelStep per kernel, naming the output's tile and
    // the kernel's own index.
    EXPECT_EQ(g.region.operations[k], (vyr_codegen::low::graph::BlockOperation{
                                          KernelStep{out.tile, vyr_codegen::low::graph::KernelRunId(k)}}));
    const BlockValue& bias_shard = g.shards[run.inputs[1].shard.index()];
    EXPECT_EQ(bias_shard.tile, out.tile);
    EXPECT_EQ(bias_shard.definition, ShardDefinition{ShardDefinition::Value{bias}});
    // Each extent is axis, start, end and padded end. Only the block with rows 16..32 and columns
    // 32..64 is checked in detail; found confirms such a block exists.
    if (out.extents != Extents{{0, 16, 32, 32}, {1, 32, 64, 64}}) continue;
    found = true;
    // The broadcast bias keeps its single row 0..1 but is narrowed to the block's columns 32..64.
    EXPECT_EQ(run.inputs[1].extents, (Extents{{0, 0, 1, 1}, {1, 32, 64, 64}}));
    // Input 0 is x's shard on the same tile, viewed with exactly the output's extents.
    EXPECT_EQ(run.inputs[0], (ShardView{g.views[x.index()][out.tile].shard, out.extents}));
    EXPECT_EQ(run.metadata->provenance, (WorkProvenance{OperationId(4), y, WorkReason::OperatorKernel}));
  }
  EXPECT_TRUE(found);
  // One metadata record serves all four tiles.
  for (const auto& run : g.kernels) EXPECT_EQ(run.metadata, g.kernels[0].metadata);
}

// A builder whose graph holds `shards` and the given per-value view lists,
// with values typed as `types`.
TileGraphBuilder builder_with(uint16_t tiles, std::vector<BlockValue> shards, std::vector<MidValue> values,
                              std::vector<std::vector<ShardView>> views) {
  // Fills the graph fields directly. No geometry cache is attached, so only steps that work
  // without one can run on this builder.
  TileGraphBuilder builder;
  builder.graph.tiles = tiles;
  builder.graph.shards = std::move(shards);
  builder.graph.values = std::move(values);
  builder.graph.views = std::move(views);
  return builder;
}

BlockValue shard_of(uint32_t id, std::vector<uint32_t> dims, Extents extents, uint16_t tile = 0,
                    Layout layout = row_major()) {
  // The shard's id and the mid value it defines use the same number, so shard n belongs to value
  // n.
  return {BlockValueId(id), tile, f16(std::move(dims), std::move(layout)), std::move(extents),
          ShardDefinition{ShardDefinition::Value{vyr_codegen::mid::MidValueId(id)}}};
}

MidValue value_of(uint32_t id, std::vector<uint32_t> dims) {
  // The mid value id and graph ValueId share the one number, and the second field is left empty.
  return MidValue{vyr_codegen::mid::MidValueId(id), {}, f16(std::move(dims)), vyr_codegen::graph::ValueId(id),
                  vyr_codegen::mid::MidValueId(id)};
}

TEST(ElementwiseView, AlignsTheInputWithTheResultShard) {
  // Result shard 0 of a [32, 64] tensor: rows 16 to 31 (padded to 40 rows
  // physically), columns 32 to 63.
  const TileGraphBuilder builder =
      builder_with(1, {shard_of(0, {32, 64}, {{0, 16, 32, 40}, {1, 32, 64, 64}})}, {}, {});
  // Asks how input shard 9, with the given dims and extents, lines up with result shard 0 (rows
  // 16..32, columns 32..64).
  const auto view = [&](std::vector<uint32_t> dims, Extents extents) {
    return builder.elementwise_view(ShardView{BlockValueId(9), std::move(extents)}, value_of(9, std::move(dims)),
                                    BlockValueId(0));
  };
  const struct {
    const char* name;
    std::vector<uint32_t> dims;
    Extents extents;
    // nullopt when no alignment exists. Otherwise the extents of shard 9 that a kernel on result
    // shard 0 reads.
    std::optional<Extents> expected;
  } cases[] = {
      {"same ranges keep their padding", {32, 64}, {{0, 16, 32, 48}, {1, 32, 64, 64}},
       Extents{{0, 16, 32, 48}, {1, 32, 64, 64}}},
      {"wider range narrows and loses padding", {32, 64}, {{0, 0, 32, 48}, {1, 0, 64, 64}},
       Extents{{0, 16, 32, 32}, {1, 32, 64, 64}}},
      {"same start, wider end narrows", {32, 64}, {{0, 16, 33, 48}, {1, 32, 64, 64}},
       Extents{{0, 16, 32, 32}, {1, 32, 64, 64}}},
      {"range starting after the shard", {32, 64}, {{0, 17, 32, 32}, {1, 32, 64, 64}}, std::nullopt},
      {"range ending before the shard", {32, 64}, {{0, 16, 31, 32}, {1, 32, 64, 64}}, std::nullopt},
      {"broadcast rows", {1, 64}, {{0, 0, 1, 1}, {1, 0, 64, 64}}, Extents{{0, 0, 1, 1}, {1, 32, 64, 64}}},
      {"broadcast row with padding", {1, 64}, {{0, 0, 1, 8}, {1, 32, 64, 64}},
       Extents{{0, 0, 1, 1}, {1, 32, 64, 64}}},
      {"broadcast row not at 0", {1, 64}, {{0, 1, 2, 2}, {1, 0, 64, 64}}, std::nullopt},
      {"broadcast row without data", {1, 64}, {{0, 0, 0, 1}, {1, 0, 64, 64}}, std::nullopt},
      {"lower rank aligns from the end", {64}, {{0, 0, 64, 64}}, Extents{{0, 32, 64, 64}}},
      {"higher rank", {1, 32, 64}, {{0, 0, 1, 1}, {1, 0, 32, 32}, {2, 0, 64, 64}}, std::nullopt},
      {"other dimension", {32, 32}, {{0, 0, 32, 32}, {1, 0, 32, 32}}, std::nullopt},
  };
  // Worked case, "wider range narrows": input rows 0..32 padded to 48 are clipped to the result's
  // 16..32. The padded end then drops to 32, because padding past the clipped end is no longer
  // contiguous.
  for (const auto& c : cases) {
    const auto got = view(c.dims, c.extents);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->shard, BlockValueId(9)) << c.name;
    EXPECT_EQ(got->extents, *c.expected) << c.name;
  }
}

// Same gelu operation, but the single operand uses the given indexing instead of the default.
MidOperation gelu_with(vyr_codegen::mid::MidValueId x, vyr_codegen::mid::MidValueId y, OperandIndexing indexing) {
  MidOperation op = gelu(x, y);
  op.operands = {std::move(indexing)};
  return op;
}

// A [1, 4, 8] input against a [4, 8] result has one axis more than the result, so elementwise
// alignment cannot map it. The whole expansion fails with invalid_operator_plan.
TEST(ComputeExpansion, HigherRankInputCannotAlign) {
  GraphBuilder b(1);
  const auto x = b.input(f16({1, 4, 8}));
  const auto y = b.value(f16({4, 8}));
  b.add(gelu_with(x, y, aligned));
  b.graph.outputs = {y};
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::invalid_operator_plan()));
}

TEST(ComputeExpansion, EmptyResultShardStillTakesItsSlot) {
  // Two shards of each value on tile 0; the first result shard is empty.
  TileGraphBuilder builder = builder_with(
      1,
      {shard_of(0, {8, 8}, {{0, 0, 4, 4}, {1, 0, 8, 8}}), shard_of(1, {8, 8}, {{0, 4, 8, 8}, {1, 0, 8, 8}}),
       shard_of(2, {8, 8}, {{0, 0, 0, 0}, {1, 0, 8, 8}}), shard_of(3, {8, 8}, {{0, 4, 8, 8}, {1, 0, 8, 8}})},
      {value_of(0, {8, 8}), value_of(1, {8, 8})}, {});
  for (uint32_t s = 0; s < 4; ++s) {
    // Grows the outer list to two values on the first pass; later passes leave it unchanged. s / 2
    // sends shards 0 and 1 to value 0, and 2 and 3 to value 1.
    builder.graph.views.resize(2);
    builder.graph.views[s / 2].push_back(ShardView{BlockValueId(s), builder.graph.shards[s].extents});
  }
  BlockRegion region;
  // Local indexing pairs the i-th input view with the i-th result view. Result shard 2 covers no
  // rows, so it yields no kernel. It still takes slot 0, which makes input shard 1 pair with
  // result shard 3 rather than shard 2.
  ASSERT_TRUE(builder.build_compute(gelu_with(id(0), id(1), OperandIndexing::local({})), region));
  ASSERT_EQ(builder.graph.kernels.size(), 1u);
  EXPECT_EQ(builder.graph.kernels[0].inputs, (std::vector{ShardView{BlockValueId(1), {{0, 4, 8, 8}, {1, 0, 8, 8}}}}));
  EXPECT_EQ(builder.graph.kernels[0].outputs[0].shard, BlockValueId(3));
  ASSERT_EQ(region.operations.size(), 1u);
}

TEST(ComputeExpansion, FragmentWindowPastTheViewProducesNothing) {
  const auto build = [](uint32_t start) {
    GraphBuilder b(1);
    const auto x = b.input(f16({4, 8}));
    const auto y = b.value(f16({4, 8}));
    // The window covers rows start..start+4 on axis 0 of a 4-row input and is clipped to the view.
    // start 4 leaves no rows, and start 3 leaves row 3 alone.
    b.add(gelu_with(x, y, OperandIndexing::fragment(OperandWindow{{{0, start, start + 4}}})));
    b.graph.outputs = {y};
    return expand(b.graph);
  };
  const auto past = build(4);
  ASSERT_TRUE(past.has_value()) << vyr_support::debug(past.error());
  // An empty clipped window is not an error. It simply produces no kernel and no region step.
  EXPECT_TRUE((*past)->kernels.empty());
  EXPECT_TRUE((*past)->region.operations.empty());
  // Starting on the last row leaves one row.
  const auto last = build(3);
  ASSERT_TRUE(last.has_value()) << vyr_support::debug(last.error());
  ASSERT_EQ((*last)->kernels.size(), 1u);
  EXPECT_EQ((*last)->kernels[0].inputs[0].extents, (Extents{{0, 3, 4, 4}, {1, 0, 8, 8}}));
}

TEST(ComputeExpansion, OutputWindowRestrictsTheOutputView) {
  GraphBuilder b(1);
  const auto x = b.input(f16({2, 8}));
  const auto y = b.value(f16({4, 8}));
  MidOperation& op = b.add(gelu_with(x, y, OperandIndexing::local({})));
  // Only rows 2..4 of the 4-row result are written, matching the 2-row input.
  op.output_windows = {OperandWindow{{{0, 2, 4}}}};
  b.graph.outputs = {y};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  ASSERT_EQ((*graph)->kernels.size(), 1u);
  EXPECT_EQ((*graph)->kernels[0].outputs[0].extents, (Extents{{0, 2, 4, 4}, {1, 0, 8, 8}}));
}

TEST(ComputeExpansion, OutputAliasMakesResultShardsWritableAliases) {
  GraphBuilder b(4);
  const auto x = b.input(f16({8, 8}, row_major(4)));
  const auto z = b.input(f16({8, 8}, row_major(4)), "z");
  const auto y = b.value(f16({8, 8}, row_major(4)));
  MidOperation& add = b.add(operation({MidOperationKind::Add{}}, {x, z}, {y}));
  add.operands = {aligned, aligned};
  // Result 0 aliases input 1 (z). The y shards are therefore not new storage but writable aliases
  // of z's shards on the same tiles.
  add.output_aliases = {{0, 1}};
  b.graph.outputs = {y};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  ASSERT_EQ(g.views[y.index()].size(), 4u);
  for (uint32_t t = 0; t < 4; ++t) {
    const BlockValue& result = g.shards[g.views[y.index()][t].shard.index()];
    const BlockValue& input = g.shards[g.views[z.index()][t].shard.index()];
    EXPECT_EQ(result.definition, ShardDefinition{ShardDefinition::WritableAlias{input.id}});
    EXPECT_EQ(result.tile, input.tile);
    EXPECT_EQ(result.extents, input.extents);
  }
  // Aliasing changes only where results live: the four kernels are still issued.
  EXPECT_EQ(g.kernels.size(), 4u);
}

TEST(ComputeExpansion, Failures) {
  // Builds a valid four-tile Add and lets `change` alter it. Returns the expansion error, or
  // nullopt when expansion succeeds. w has only two shards (row_major(2)), so any role it takes
  // mismatches the four-tile layout.
  const auto failure = [](auto change) {
    GraphBuilder b(4);
    const auto x = b.input(f16({8, 8}, row_major(4)));
    const auto z = b.input(f16({8, 8}, row_major(4)), "z");
    const auto y = b.value(f16({8, 8}, row_major(4)));
    const auto w = b.value(f16({8, 8}, row_major(2)));
    MidOperation add = operation({MidOperationKind::Add{}}, {x, z}, {y});
    add.operands = {aligned, aligned};
    change(b.graph, add, w);
    b.add(std::move(add));
    b.graph.outputs = {y};
    const auto graph = expand(b.graph);
    return graph.has_value() ? std::optional<ExpansionError>() : std::optional(graph.error());
  };
  using Op = MidOperation;
  using G = MidGraph;
  using V = vyr_codegen::mid::MidValueId;
  const auto arity = ExpansionError::result_arity();
  const auto plan = ExpansionError::invalid_operator_plan();
  // Each case below changes one thing in the base Add. Removing the result fails as result_arity.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.results.clear(); }), arity);
  // A second result with fewer shards on some tile.
  EXPECT_EQ(failure([](G&, Op& op, V w) { op.results.push_back(w); }), arity);
  // The alias names result 1, which does not exist, so this is result_arity.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.output_aliases = {{1, 0}}; }), arity);
  // Elementwise indexing keyed to result 1, which also does not exist: result_arity again.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.operands[1] = OperandIndexing::elementwise(1); }), arity);
  // No shard of input 1 with the result's extents on the tile.
  EXPECT_EQ(failure([](G& g, Op& op, V) {
              g.values[1].owners = vyr_codegen::tensor::owners::OwnerMap{1, nullptr};
              op.output_aliases = {{0, 1}};
            }),
            plan);
  // The alias names input 2 of two inputs. Unlike a missing result, this is an
  // invalid_operator_plan.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.output_aliases = {{0, 2}}; }), plan);
  // Input 1 held on tiles 0 and 1 only.
  EXPECT_EQ(failure([](G&, Op& op, V w) { op.inputs[1] = w; }), plan);
  // Windows on an axis the view does not have, or outside the view.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.operands[1] = OperandIndexing::local(OperandWindow{{{2, 0, 1}}}); }),
            plan);
  // Columns 4..9 run past the 8-column view.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.operands[1] = OperandIndexing::local(OperandWindow{{{1, 4, 9}}}); }),
            plan);
  EXPECT_EQ(failure([](G&, Op& op, V) { op.output_windows = {OperandWindow{{{2, 0, 1}}}}; }), plan);
  // Value 40 is absent from the graph, and the error carries its id.
  EXPECT_EQ(failure([](G&, Op& op, V) { op.inputs[1] = vyr_codegen::mid::MidValueId(40); }),
            ExpansionError::unknown_value(vyr_codegen::mid::MidValueId(40)));
  // The kernel's own refusal.
  const auto kernel = failure([](G&, Op& op, V) { op.operands.pop_back(); });
  ASSERT_TRUE(kernel.has_value());
  EXPECT_TRUE(kernel->is<ExpansionError::Kernel>()) << vyr_support::debug(*kernel);
  // Unchanged, it expands.
  EXPECT_EQ(failure([](G&, Op&, V) {}), std::nullopt);
}

TEST(ComputeExpansion, LocalOperandWithAmbiguousViewCount) {
  // The input has two views on tile 0, the first result three.
  std::vector<BlockValue> shards;
  // Shard s holds row s only. Shards 0..1 become views of value 0 and 2..4 views of value 1.
  for (uint32_t s = 0; s < 5; ++s) shards.push_back(shard_of(s, {8, 8}, {{0, s, s + 1, s + 1}, {1, 0, 8, 8}}));
  TileGraphBuilder builder = builder_with(1, shards, {value_of(0, {8, 8}), value_of(1, {8, 8})}, {{}, {}});
  for (uint32_t s = 0; s < 5; ++s) builder.graph.views[s < 2 ? 0 : 1].push_back({BlockValueId(s), shards[s].extents});
  BlockRegion region;
  // Local indexing pairs views by position, so 2 input views against 3 result views cannot be
  // paired and the plan is rejected.
  EXPECT_EQ(builder.build_compute(gelu_with(id(0), id(1), OperandIndexing::local({})), region),
            std::unexpected(ExpansionError::invalid_operator_plan()));
}

MidOperationKind gemm_f16() {
  // F16 GEMM, in kernel mode Initialize with standard weight loads.
  return {MidOperationKind::Gemm{{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1),
                                  std::nullopt, std::nullopt},
                                 Precision::f16(),
                                 AccumulationPrecision::F16,
                                 GemmKernelMode::Initialize,
                                 GemmWeightLoad::Standard,
                                 16,
                                 16}};
}

TEST(ComputeExpansion, GemmSlotRunsOneKernelPerInvocation) {
  // Three batch matrices on one tile: one invocation each.
  GraphBuilder b(1);
  // The left operand uses the amp element order with AmpOrder::Left; the right and output operands
  // stay row-major.
  const Layout amp = with_order(row_major(), ElementOrder::amp(vyr_codegen::tensor::layout::AmpOrder::Left));
  const auto left = b.input(f16({3, 8, 16}, amp));
  const auto right = b.input(f16({3, 16, 16}), "w");
  const auto out = b.value(f16({3, 8, 16}));
  MidOperation& op = b.add(operation(gemm_f16(), {left, right}, {out}, OperationId(2)));
  op.operands = {OperandIndexing::local({}), OperandIndexing::local({})};
  b.graph.outputs = {out};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  ASSERT_EQ(g.kernels.size(), 3u);
  ASSERT_EQ(g.region.operations.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const auto& run = g.kernels[k];
    EXPECT_EQ(g.region.operations[k],
              (vyr_codegen::low::graph::BlockOperation{KernelStep{0, vyr_codegen::low::graph::KernelRunId(k)}}));
    // Invocation k covers batch matrix k alone, extent k..k+1 on axis 0, and keeps every other
    // axis whole.
    const ShardExtent batch{0, k, k + 1, k + 1};
    EXPECT_EQ(run.inputs[0], (ShardView{BlockValueId(0), {batch, {1, 0, 8, 8}, {2, 0, 16, 16}}}));
    EXPECT_EQ(run.inputs[1], (ShardView{BlockValueId(1), {batch, {1, 0, 16, 16}, {2, 0, 16, 16}}}));
    EXPECT_EQ(run.outputs[0], (ShardView{BlockValueId(2), {batch, {1, 0, 8, 8}, {2, 0, 16, 16}}}));
    // 2 x 8 rows x 16 columns x 16 inner, useful and issued alike.
    EXPECT_EQ(run.flops, std::make_pair(uint64_t{4096}, uint64_t{4096}));
    EXPECT_EQ(run.metadata->provenance, (WorkProvenance{OperationId(2), out, WorkReason::OperatorKernel}));
  }
  // Every invocation binds the same kind and formats.
  EXPECT_EQ(g.kernels[1].metadata, g.kernels[0].metadata);
}

// The left shard has no columns and the right shard no rows, so the contraction length is zero.
TEST(ComputeExpansion, GemmWithEmptyContractionRunsNothing) {
  const Layout amp = with_order(row_major(), ElementOrder::amp(vyr_codegen::tensor::layout::AmpOrder::Left));
  TileGraphBuilder builder = builder_with(
      1,
      {shard_of(0, {8, 16}, {{0, 0, 8, 8}, {1, 0, 0, 0}}, 0, amp), shard_of(1, {16, 16}, {{0, 0, 0, 0}, {1, 0, 16, 16}}),
       shard_of(2, {8, 16}, {{0, 0, 8, 8}, {1, 0, 16, 16}})},
      {}, {});
  builder.graph.views = {{{BlockValueId(0), builder.graph.shards[0].extents}},
                         {{BlockValueId(1), builder.graph.shards[1].extents}},
                         {{BlockValueId(2), builder.graph.shards[2].extents}}};
  MidOperation op = operation(gemm_f16(), {id(0), id(1)}, {id(2)});
  op.operands = {OperandIndexing::local({}), OperandIndexing::local({})};
  BlockRegion region;
  const auto built = builder.build_compute(op, region);
  ASSERT_TRUE(built) << vyr_support::debug(built.error());
  // build_compute still succeeds; it just adds neither a kernel nor a region step.
  EXPECT_TRUE(builder.graph.kernels.empty());
  EXPECT_TRUE(region.operations.empty());
}

}  // namespace
