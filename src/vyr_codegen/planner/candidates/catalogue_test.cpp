/*
 * Tests of `catalogue` that mostly compare only the error message, through `failure`, which
 * returns an empty string on success. The tests cover the two sub-word row checks, a stop on an
 * unsupported kind, the skipping of unread host inputs, and a fixed result layout spreading
 * through the element-wise closure. Each test builds a small graph and configures input formats
 * through `PipelineConfig::with_input`.
 */
#include "vyr_codegen/planner/candidates/catalogue.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::linear;
using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::candidates;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::planner::BoundaryLayouts;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::tensor::layout::TensorFormat;

TensorFormat f16(Layout l) { return {Precision::f16(), std::move(l)}; }

std::string failure(const HighGraph& g, const PipelineConfig& config, BoundaryLayouts boundary = {}) {
  // An empty map stands for the boundary layouts derived from the graph and config.
  if (boundary.empty()) boundary = vyr_codegen::planner::boundary_layouts(g, config);
  const auto r = catalogue(g, boundary, config);
  return r ? "" : r.error().message();
}

// y = gelu(x) with x [8, columns] stored linearly, on `tiles` tiles.
std::string gelu_rows(uint16_t tiles, uint32_t columns) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = tiles;
  const ValueId x = ok(g.host_input("x", {8, columns}));
  EXPECT_TRUE(g.set_outputs({ok(g.gelu(x))}));
  config = std::move(config).with_input(x, f16(linear(1, 8)));
  return failure(g, config);
}

TEST(Catalogue, ElementwiseResultNeedsWholeWordRowsWhenDistributed) {
  // Three FP16 columns make 6-byte rows. On two tiles the result has no usable layout, while one
  // tile, or 4 columns (8-byte rows), succeed.
  EXPECT_EQ(gelu_rows(2, 3), "distributed boundary conversion with sub-word row tails construction is not implemented");
  EXPECT_EQ(gelu_rows(1, 3), "");
  EXPECT_EQ(gelu_rows(2, 4), "");
}

// out = x · w with x [8, columns] configured row-major on `tiles` tiles.
std::string gemm_rows(uint16_t tiles, uint32_t columns) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = tiles;
  const ValueId x = ok(g.host_input("x", {8, columns}));
  const ValueId w = ok(g.host_input("w", {columns, 4}));
  EXPECT_TRUE(g.set_outputs({ok(g.gemm(x, w))}));
  config = std::move(config).with_input(x, f16(Layout::row_sharded(tiles)));
  config = std::move(config).with_input(w, f16(Layout::row_sharded(1)));
  return failure(g, config);
}

TEST(Catalogue, DistributedGemmInputNeedsWholeWordRows) {
  EXPECT_EQ(gemm_rows(2, 3), "distributed input conversion with sub-word row tails construction is not implemented");
  // These only assert that this particular error goes away; they do not assert success.
  EXPECT_NE(gemm_rows(1, 3), gemm_rows(2, 3));
  EXPECT_NE(gemm_rows(2, 4), gemm_rows(2, 3));
}

TEST(Catalogue, GemmResultWithSubWordRowsStillGetsOutputLayouts) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = 2;
  const ValueId x = ok(g.host_input("x", {8, 16}));
  const ValueId w = ok(g.host_input("w", {16, 3}));
  EXPECT_TRUE(g.set_outputs({ok(g.gemm(x, w))}));
  config = std::move(config).with_input(x, f16(Layout::row_sharded(2)));
  config = std::move(config).with_input(w, f16(Layout::row_sharded(1)));
  // The [8, 3] result has sub-word rows, but the GEMM output layouts keep its set non-empty. Only
  // the absence of the boundary error is checked.
  EXPECT_NE(failure(g, config), "distributed boundary conversion with sub-word row tails construction is not implemented");
}

TEST(Catalogue, UnsupportedKindStopsBeforeAnyGeneration) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = 2;
  const ValueId x = ok(g.host_input("x", {8, 16}));
  const ValueId s = ok(g.host_input("s", {16}));
  const ValueId y = ok(g.gelu(x));
  // `layer_norm` is not an element-wise kind or a GEMM.
  EXPECT_TRUE(g.set_outputs({ok(g.layer_norm(y, s, s))}));
  config = std::move(config).with_input(x, f16(Layout::row_sharded(2)));
  config = std::move(config).with_input(s, f16(linear(1, 4)));
  // The supported gelu comes first; the later kind still ends the catalogue.
  EXPECT_EQ(failure(g, config), "operator candidates construction is not implemented");
}

TEST(Catalogue, UnreadHostInputNeedsNoFormat) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = 2;
  const ValueId x = ok(g.host_input("x", {8, 16}));
  const ValueId unread = ok(g.host_input("unread", {8, 16}));
  EXPECT_TRUE(g.set_outputs({ok(g.gelu(x))}));
  config = std::move(config).with_input(x, f16(Layout::row_sharded(2)));
  // `unread` is neither read nor an output, so it is skipped and needs no configured format.
  EXPECT_EQ(failure(g, config), "");
  EXPECT_TRUE(g.set_outputs({g.outputs[0], unread}));  // now an output: it needs one
  // As an output it is no longer skipped. With no configured layout it has no format, and its
  // unassigned layout is reported.
  EXPECT_EQ(failure(g, config), PlanningError::unassigned_layout(unread).message());
}

TEST(Catalogue, FixedResultLayoutIsTheOnlyOne) {
  HighGraph g;
  PipelineConfig config;
  config.tiles = 2;
  const ValueId x = ok(g.host_input("x", {8, 16}));
  const ValueId y = ok(g.gelu(x));
  const ValueId z = ok(g.gelu(y));
  EXPECT_TRUE(g.set_outputs({z}));
  config = std::move(config).with_input(x, f16(linear(2, 4)));
  BoundaryLayouts boundary = vyr_codegen::planner::boundary_layouts(g, config);
  // Fixes the final result z to one layout that does not come from x's chain.
  boundary[z] = Layout::row_sharded(2);
  const auto r = catalogue(g, boundary, config);
  ASSERT_TRUE(r) << r.error().message();
  // One candidate list per operation: gelu(x) and gelu(y).
  ASSERT_EQ(r->size(), 2u);
  for (const Candidate& c : (*r)[1]) {
    const auto& result = c.fragment.values[c.bindings.at(z).index()];
    EXPECT_EQ(result.tensor_type.format.layout, Layout::row_sharded(2));
  }
  // The closure offers y the fixed layout of z and x's layout.
  std::set<Layout> y_layouts;
  for (const Candidate& c : (*r)[0]) y_layouts.insert(c.fragment.values[c.bindings.at(y).index()].tensor_type.format.layout);
  EXPECT_TRUE(y_layouts.contains(Layout::row_sharded(2)));
  EXPECT_TRUE(y_layouts.contains(linear(2, 4)));
}

}  // namespace
