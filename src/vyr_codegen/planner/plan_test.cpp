/*
 * End-to-end tests of plan on small workloads: a single GEMM, a two-layer MLP, and gelu graphs.
 * Each Workload holds a HighGraph and a PipelineConfig. Its run derives the boundary layouts with
 * boundary_layouts and calls plan. The tests check that results validate and expand to tiles, that
 * finalist pricing is logged only when the third limit is nonzero, and that the result is the same
 * with one thread or many. They also cover the errors raised for zero limits, inputs that cannot
 * be stored, memory overflow, bad tile mappings, operations with no candidates, and unformatted
 * host inputs.
 */
#include "vyr_codegen/planner/plan.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/planner/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_support/log.hpp"

namespace {

using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;

// The default limits used by run. Tests that pass a third limit of 0 see no "costed planning
// finalist" log.
const SearchLimits kPipeline{128, 16, 8};

TensorFormat f16(Layout l) { return {Precision::f16(), std::move(l)}; }

// Only the tile count is set at construction. Each factory adds inputs, operations, outputs and
// configured input formats.
struct Workload {
  HighGraph g;
  PipelineConfig config;

  explicit Workload(uint16_t tiles) { config.tiles = tiles; }

  // left [1, T, 64] in the GEMM's left layout times right [1, 64, 64 T].
  static Workload gemm(uint16_t tiles) {
    // The right weight is 64·T columns wide, so its width grows with the tile count.
    Workload w(tiles);
    const ValueId left = ok(w.g.host_input("left", {1, tiles, 64}));
    const ValueId right = ok(w.g.parameter("right", {1, 64, 64u * tiles}));
    const ValueId out = ok(w.g.gemm(left, right));
    EXPECT_TRUE(w.g.set_outputs({out}));
    w.config = std::move(w.config).with_input(left, f16(Layout::amp_left(64, tiles)));
    w.config = std::move(w.config).with_input(right, f16(Layout::block_major_matrix(64, tiles)));
    return w;
  }

  // gelu(gelu(left · up) · down), both weights [64, 64].
  static Workload mlp(uint16_t tiles) {
    Workload w(tiles);
    const ValueId left = ok(w.g.host_input("left", {tiles, 64}));
    const ValueId up = ok(w.g.parameter("right.0", {64, 64}));
    const ValueId down = ok(w.g.parameter("right.1", {64, 64}));
    const ValueId h = ok(w.g.gelu(ok(w.g.gemm(left, up))));
    const ValueId out = ok(w.g.gelu(ok(w.g.gemm(h, down))));
    EXPECT_TRUE(w.g.set_outputs({out}));
    w.config = std::move(w.config).with_input(left, f16(Layout::amp_left(64, tiles)));
    w.config = std::move(w.config).with_input(up, f16(Layout::block_major_matrix(64, tiles)));
    w.config = std::move(w.config).with_input(down, f16(Layout::block_major_matrix(64, tiles)));
    return w;
  }

  // The boundary layouts are derived from the same graph and config on every call, as plan
  // expects.
  std::expected<vyr_codegen::mid::MidGraph, PlanningError> run(const SearchLimits& limits = kPipeline) const {
    return plan(g, boundary_layouts(g, config), config, limits);
  }
};

// The output is traced back through `origin` to the high-level graph output it came from.
TEST(Plan, GemmSmokeGraphValidates) {
  const Workload w = Workload::gemm(4);
  const auto r = w.run(SearchLimits{128, 16, 0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->validate());
  EXPECT_EQ(r->tile_count, 4);
  ASSERT_EQ(r->outputs.size(), 1u);
  EXPECT_EQ(r->values[r->outputs[0].index()].origin, w.g.outputs[0]);
  EXPECT_GT(r->estimate.cost.cycles, 0u);
}

// The compile's limits: finalists are lowered and priced, and the result
// expands.
TEST(Plan, GemmAndMlpPlansValidateAndExpand) {
  // The default limits lower and price finalists, and each plan must then expand to tiles.
  for (const Workload& w : {Workload::gemm(4), Workload::mlp(4)}) {
    const auto r = w.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->validate());
    vyr_codegen::storage::geometry::GeometryCache geometry;
    const auto tiles = vyr_codegen::low::expand::expand_tiles_cached(*r, false, false, geometry);
    EXPECT_TRUE(tiles) << tiles.error().message();
  }
}

// gelu from and to the same row-sharded layout needs no copy, so its
// finalists lower.
TEST(Plan, ElementwisePlanValidatesAndExpands) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {8, 64}));
  const ValueId y = ok(w.g.gelu(x));
  EXPECT_TRUE(w.g.set_outputs({y}));
  w.config = std::move(w.config).with_input(x, f16(Layout::row_sharded(4)));
  BoundaryLayouts boundary = boundary_layouts(w.g, w.config);
  // Fixing the output to the input's layout means the gelu needs no copy, so its finalists can be
  // lowered and logged.
  boundary[y] = Layout::row_sharded(4);
  vyr_support::log::Capture capture;
  const auto r = plan(w.g, boundary, w.config, kPipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->validate());
  vyr_codegen::storage::geometry::GeometryCache geometry;
  const auto tiles = vyr_codegen::low::expand::expand_tiles_cached(*r, false, false, geometry);
  EXPECT_TRUE(tiles) << tiles.error().message();
  EXPECT_FALSE(capture.find("costed planning finalist").empty());
}

// With a third limit of 0 nothing is lowered, and the stored estimate equals a fresh recomputation
// of the mid-level estimate.
TEST(Plan, NoFinalistsSkipsLowering) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {8, 64}));
  EXPECT_TRUE(w.g.set_outputs({ok(w.g.gelu(x))}));
  w.config = std::move(w.config).with_input(x, f16(Layout::row_sharded(4)));
  vyr_support::log::Capture capture;
  const auto r = w.run(SearchLimits{128, 16, 0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(capture.find("costed planning finalist").empty());
  vyr_codegen::mid::MidGraph refreshed = *r;
  ASSERT_TRUE(vyr_codegen::estimate::mid::refresh_estimates(refreshed));
  EXPECT_EQ(refreshed.estimate, r->estimate);  // the mid-level estimate
}

TEST(Plan, MlpPlanValidates) {
  const Workload w = Workload::mlp(4);
  const auto r = w.run(SearchLimits{128, 16, 0});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->validate());
  EXPECT_EQ(r->outputs.size(), 1u);
}

// Search::record extends paths with parallel_map and admits them in pair order, so the plan must
// not depend on the arena's thread count.
TEST(Plan, SamePlanWithOneOrManyThreads) {
  const Workload w = Workload::mlp(4);
  const SearchLimits limits{128, 16, 0};
  std::optional<vyr_codegen::mid::MidGraph> one, many;
  tbb::task_arena single(1);
  single.execute([&] { one = w.run(limits).value(); });
  tbb::task_arena wide(4);
  wide.execute([&] { many = w.run(limits).value(); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(*one, *many);
}

// A zero in either of the first two limits fails even for a graph with no operations. The {1, 1,
// 0} run shows that the smallest positive caps pass.
TEST(Plan, ZeroCapsFailBeforeAnythingElse) {
  const Workload w(4);  // no operations, no outputs
  for (const SearchLimits& limits : {SearchLimits{0, 16, 8}, SearchLimits{128, 0, 8}}) {
    const auto r = w.run(limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid planner fragment: search limits must be positive");
  }
  EXPECT_TRUE(w.run(SearchLimits{1, 1, 0}));
}

TEST(Plan, GraphWithoutOperationsIsItsInitialStorage) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {4, 64}));
  ok(w.g.host_input("unused", {3, 5}));  // read by nothing: needs no format
  EXPECT_TRUE(w.g.set_outputs({x}));
  w.config = std::move(w.config).with_input(x, f16(Layout::row_sharded(4)));
  // Unset caps mean no limit on states or paths.
  const auto r = w.run(SearchLimits{std::nullopt, std::nullopt, 8});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->inputs.size(), 1u);
  EXPECT_EQ(r->inputs[0].name, "x");
  EXPECT_TRUE(r->operations.empty());
  ASSERT_EQ(r->outputs.size(), 1u);
  EXPECT_EQ(r->outputs[0], r->inputs[0].value);
}

// The default input layout deals a value out in blocks of four elements and
// rejects padding: a value with fewer blocks than tiles, or with a partial
// block, cannot be stored, and planning stops before the first operation
// (a [64, 64] weight has 1024 blocks, fewer than the whole board's tiles).
TEST(Plan, LinearInputThatCannotBeDealtStopsAtInitialStorage) {
  struct Case {
    uint16_t tiles;
    std::vector<uint32_t> shape;
    bool stores;
  };
  // The expected results follow the block count: {8, 8} has 64 elements, or 16 blocks of four, and
  // [64, 64] has 4096 elements, or 1024 blocks.
  const Case cases[] = {
      {16, {8, 8}, true},   // 16 blocks, one a tile
      {17, {8, 8}, false},  // one tile without a block
      {1, {2, 4}, true},
      {1, {2, 3}, false},  // six elements: a partial block
      {1024, {64, 64}, true},
      {1025, {64, 64}, false},
  };
  for (const Case& c : cases) {
    Workload w(c.tiles);
    const ValueId x = ok(w.g.host_input("x", vyr_codegen::tensor::TensorShape{c.shape}));
    EXPECT_TRUE(w.g.set_outputs({x}));
    w.config = std::move(w.config).with_input(x, f16(Layout::logical_linear(c.tiles, 4)));
    const auto r = w.run(SearchLimits{128, 16, 0});
    EXPECT_EQ(r.has_value(), c.stores) << c.tiles << " tiles";
    // The message is only checked for cases that are expected to fail and did fail.
    if (!c.stores && !r) {
      EXPECT_EQ(r.error().message(), "invalid planner fragment: initial storage");
    }
  }
}

// A GEMM result that no tile budget can hold, spread however evenly, leaves
// no path past the operation: [3, 4, 256] in F16 over four tiles is 1536
// bytes a tile on top of the support reserve.
TEST(Plan, GemmResultBeyondTheTileBudgetHasNoPath) {
  // The same graph first plans under the default budget, so the later failure comes from the
  // smaller budget alone.
  Workload w(4);
  const ValueId left = ok(w.g.host_input("left", {3, 4, 64}));
  const ValueId right = ok(w.g.parameter("right", {1, 64, 256}));
  EXPECT_TRUE(w.g.set_outputs({ok(w.g.gemm(left, right))}));
  w.config = std::move(w.config).with_input(left, f16(Layout::amp_left(64, 4)));
  w.config = std::move(w.config).with_input(right, f16(Layout::block_major_matrix(64, 4)));
  const SearchLimits limits{128, 16, 0};
  const auto fits = w.run(limits);
  EXPECT_TRUE(fits) << fits.error().message();
  // [3, 4, 256] is 3072 FP16 elements, or 6144 bytes, which is 1536 bytes on each of four tiles.
  // The budget is one byte short of that above the reserve.
  w.config.tile_memory_budget = w.config.support_reserve + 1536 - 1;
  const auto r = w.run(limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no fitting path through high operation boundary 1");
}

TEST(Plan, TileMappingMovesOwners) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {4, 64}));
  EXPECT_TRUE(w.g.set_outputs({x}));
  w.config = std::move(w.config).with_input(x, f16(Layout::row_sharded(4)));
  // The mapping is a permutation of the four tiles, and it becomes the owners of the stored input.
  w.config.tile_mapping = std::vector<uint16_t>{3, 2, 1, 0};
  const auto r = w.run();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->values[0].owners.tiles);
  EXPECT_EQ(*r->values[0].owners.tiles, (std::vector<uint16_t>{3, 2, 1, 0}));
  // Tile 0 appears twice and tile 3 never, and planning rejects this mapping.
  w.config.tile_mapping = std::vector<uint16_t>{0, 0, 1, 2};
  const auto bad = w.run();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid planner fragment: tile mapping");
}

TEST(Plan, OperationWithoutCandidatesIsUnimplemented) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {4, 64}));
  const ValueId s = ok(w.g.host_input("s", {64}));
  // The same host vector serves as both layer_norm operands. Planning stops because layer_norm has
  // no candidates.
  const ValueId y = ok(w.g.layer_norm(ok(w.g.gelu(x)), s, s));
  EXPECT_TRUE(w.g.set_outputs({y}));
  w.config = std::move(w.config).with_input(x, f16(Layout::row_sharded(4)));
  w.config = std::move(w.config).with_input(s, f16(vyr_codegen::planner::testing::linear(1, 4)));
  const auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "operator candidates construction is not implemented");
}

// `x` is read by the gelu but has no configured format, so prepare fails before any operation.
TEST(Plan, ReadHostInputWithoutFormatIsUnassigned) {
  Workload w(4);
  const ValueId x = ok(w.g.host_input("x", {4, 64}));
  EXPECT_TRUE(w.g.set_outputs({ok(w.g.gelu(x))}));
  const auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanningError::unassigned_layout(x));
}

}  // namespace
