/*
 * Tests how graph inputs get their first storage format. The compact format's tile count is
 * checked against the 256-byte minimum shard, the memory left per tile and the configured tile
 * count. For initial_format, the tests cover the choice made by a parameter's first reader, host
 * inputs that need a configured format, a boundary layout that replaces the configured layout, and
 * a configured precision that is kept. Each test builds a small HighGraph, looks up the input with
 * input_of, and compares the returned format or error.
 */
#include "vyr_codegen/planner/parameters.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using namespace vyr_codegen::planner::parameters;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::GraphInput;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::ValueId;
using vyr_codegen::planner::Layout;
using vyr_codegen::planner::PlanningError;
using vyr_codegen::planner::testing::linear;
using vyr_codegen::planner::testing::ok;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

// A configuration where only the tile count is set, so the tile memory budget and support reserve
// keep their defaults.
PipelineConfig tiles(uint16_t n) {
  PipelineConfig c;
  c.tiles = n;
  return c;
}

// Scans the graph's inputs for `v`. The logic_error only fires when a test passes a value that is
// not a graph input.
const GraphInput& input_of(const HighGraph& g, ValueId v) {
  for (const GraphInput& i : g.inputs) {
    if (i.value == v) return i;
  }
  throw std::logic_error("no such input");
}

// FP16 takes two bytes an element, so 1000 elements are 2000 bytes, and 2000 / 256 rounded up
// gives the 8 tiles.
TEST(ParameterCompactFormat, EnoughTilesForAtLeast256BytesEach) {
  // 2000 bytes: 8 tiles.
  EXPECT_EQ(compact_format({1000}, tiles(64)), (TensorFormat{Precision::f16(), linear(8, 4)}));
  // 128 elements are exactly 256 bytes, which still fits one tile.
  EXPECT_EQ(compact_format({128}, tiles(64)), (TensorFormat{Precision::f16(), linear(1, 4)}));
  // 129 elements are 258 bytes, past one 256-byte shard, so a second tile is used.
  EXPECT_EQ(compact_format({129}, tiles(64)), (TensorFormat{Precision::f16(), linear(2, 4)}));
  // An empty shape still gets one tile, never zero.
  EXPECT_EQ(compact_format({}, tiles(64)), (TensorFormat{Precision::f16(), linear(1, 4)}));
  // Never more than the configured tiles.
  EXPECT_EQ(compact_format({100000}, tiles(64)).layout, linear(64, 4));
}

// Here the per-tile capacity, not the 256-byte minimum, decides the tile count.
TEST(ParameterCompactFormat, EnoughTilesToHoldIt) {
  PipelineConfig c = tiles(64);
  c.tile_memory_budget = 1100;
  c.support_reserve = 1000;
  // 100 bytes available per tile: 2000 bytes need 20 tiles, 2002 need 21,
  // where 256-byte shards would need only 8.
  EXPECT_EQ(compact_format({1000}, c).layout, linear(20, 4));
  // 1001 elements are 2002 bytes, and 2002 / 100 rounded up is 21.
  EXPECT_EQ(compact_format({1001}, c).layout, linear(21, 4));
  // A budget above the cap counts as the cap: 586960 - 586860 = 100.
  c.tile_memory_budget = 10000000;
  c.support_reserve = 586860;
  EXPECT_EQ(compact_format({1000}, c).layout, linear(20, 4));
}

// When the reserve reaches or passes the budget, each tile counts as holding one byte, so the tile
// count equals the byte count up to the configured 4000 tiles.
TEST(ParameterCompactFormat, ReserveNotBelowTheCapacityLeavesOneByte) {
  PipelineConfig c = tiles(4000);
  c.tile_memory_budget = 1000;
  c.support_reserve = 1000;
  // 1000 elements are 2000 bytes at one byte per tile, so 2000 tiles.
  EXPECT_EQ(compact_format({1000}, c).layout, linear(2000, 4));
  c.support_reserve = 5000;
  // A reserve above the budget still leaves one byte per tile: 10 elements are 20 bytes, so 20
  // tiles.
  EXPECT_EQ(compact_format({10}, c).layout, linear(20, 4));
}

// A parameter whose first reader is a gelu is row-sharded over the configured 64 tiles, since
// [512, 768] has enough rows.
TEST(InitialFormat, ParameterReadFirstByAGeluIsRowSharded) {
  HighGraph g;
  const ValueId w = ok(g.parameter("w", {512, 768}));
  ok(g.gelu(w));
  PipelineConfig c = tiles(64);
  auto f = initial_format(g, input_of(g, w), std::nullopt, c);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TensorFormat{Precision::f16(), Layout::row_sharded(64)}));
  // A configured precision replaces FP16 but leaves the layout chosen from the reader unchanged.
  c.input_precisions[w] = Precision::f32();
  f = initial_format(g, input_of(g, w), std::nullopt, c);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TensorFormat{Precision::f32(), Layout::row_sharded(64)}));
}

// With fewer rows than the 64 configured tiles, the row-sharded layout uses fewer tiles, 8 here.
TEST(InitialFormat, FewerRowsThanTilesUseOneTilePerRow) {
  HighGraph g;
  const ValueId w = ok(g.parameter("w", {2, 8, 6}));
  ok(g.gelu(w));
  auto f = initial_format(g, input_of(g, w), std::nullopt, tiles(64));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->layout, Layout::row_sharded(8));
}

// `b` is a vector read by an add. Its 768 FP16 elements are 1536 bytes, and 1536 / 256 gives the 6
// tiles checked below.
TEST(InitialFormat, VectorsAndUnreadParametersTakeTheCompactFormat) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {768}));
  const ValueId b = ok(g.parameter("b", {768}));
  const ValueId unused = ok(g.parameter("unused", {4, 64}));
  ok(g.add(x, b));
  auto f = initial_format(g, input_of(g, b), std::nullopt, tiles(64));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, compact_format({768}, tiles(64)));
  EXPECT_EQ(f->layout, linear(6, 4));
  // `unused` has no reader, and the assertion shows it still gets a row-sharded layout over its 4
  // rows.
  f = initial_format(g, input_of(g, unused), std::nullopt, tiles(64));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TensorFormat{Precision::f16(), Layout::row_sharded(4)}));
}

// Each GEMM operand gets the GEMM planner's compact format with that operand's own flags and
// precision.
TEST(InitialFormat, GemmOperandsTakeTheirCompactGemmFormat) {
  HighGraph g;
  const ValueId a = ok(g.parameter("a", {64, 128}));
  const ValueId b = ok(g.parameter("b", {64, 128}));
  ok(g.gemm_with_options(a, b, false, true));
  PipelineConfig c = tiles(8);
  c.input_precisions[b] = Precision::f8f143(-2);
  const TensorType shape_a = TensorType::make({64, 128}, Precision::f16(), Layout{});
  auto f = initial_format(g, input_of(g, a), std::nullopt, c);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, vyr_codegen::planner::gemm::compact_format(shape_a, true, false, Precision::f16(), 8));
  f = initial_format(g, input_of(g, b), std::nullopt, c);
  ASSERT_TRUE(f);
  // `shape_a` can stand in for `b` because both are [64, 128]. `b`'s configured FP8 precision is
  // passed through to the GEMM format.
  EXPECT_EQ(*f, vyr_codegen::planner::gemm::compact_format(shape_a, false, true, Precision::f8f143(-2), 8));
}

// `bias` is read first by a layer_norm and only later by an add. The first reader decides the
// format, and layer_norm has no parameter format here.
TEST(InitialFormat, OtherFirstReadersAreNotImplemented) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  const ValueId scale = ok(g.parameter("scale", {8}));
  const ValueId bias = ok(g.parameter("bias", {8}));
  const ValueId y = ok(g.layer_norm(x, scale, bias));
  ok(g.add(y, bias));
  auto f = initial_format(g, input_of(g, bias), std::nullopt, tiles(4));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), PlanningError::unimplemented("parameter format for this consumer"));
  // The error's message appends " construction is not implemented" to the text it was built with.
  EXPECT_EQ(f.error().message(), "parameter format for this consumer construction is not implemented");
}

// A boundary layout alone is not enough for a host input: without a configured format, it fails as
// unassigned.
TEST(InitialFormat, HostInputsNeedAConfiguredFormat) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  ok(g.gelu(x));
  auto f = initial_format(g, input_of(g, x), Layout::row_sharded(2), tiles(4));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), PlanningError::unassigned_layout(x));
  EXPECT_EQ(f.error().message(), "no layout selected for high value ValueId(0)");
}

// The boundary layout replaces the configured row_sharded(4), but the configured f32 precision is
// kept.
TEST(InitialFormat, BoundaryLayoutWinsConfiguredPrecisionStays) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  ok(g.gelu(x));
  const PipelineConfig c = tiles(4).with_input(x, TensorFormat{Precision::f32(), Layout::row_sharded(4)});
  auto f = initial_format(g, input_of(g, x), Layout::row_sharded(2), c);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TensorFormat{Precision::f32(), Layout::row_sharded(2)}));
  // With no boundary layout, the configured format is returned whole.
  f = initial_format(g, input_of(g, x), std::nullopt, c);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TensorFormat{Precision::f32(), Layout::row_sharded(4)}));
}

// The input is still listed in g.inputs, so input_of finds it, but with its shape erased the
// lookup fails as an unknown parameter.
TEST(InitialFormat, ParameterWithoutAShape) {
  HighGraph g;
  const ValueId w = ok(g.parameter("w", {4, 8}));
  g.shapes.erase(w);
  auto f = initial_format(g, input_of(g, w), std::nullopt, tiles(4));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), PlanningError::invalid_fragment("unknown parameter"));
}

}  // namespace
