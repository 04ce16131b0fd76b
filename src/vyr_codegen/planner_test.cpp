/*
 * Tests the planner's error type, its search limits and the boundary layout map. The PlanningError
 * tests check, for each constructor, the kind, the user message, the debug form and whether a
 * cause is reported. Only the lowering variant wraps an inner LayoutError, prefixes its message
 * and exposes it as the cause. Further tests pin the numeric order of the Kind tags, equality by
 * variant and payload, and the field order of SearchLimits. The boundary_layouts tests check that
 * every value, repeat body values included, gets an entry, and that a configured input format
 * becomes that input's layout.
 */
#include "vyr_codegen/planner.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner;
using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::RegionBuilder;
using vyr_codegen::graph::RepeatArguments;
using vyr_codegen::tensor::layout::LayoutError;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorFormat;
using Ids = std::vector<ValueId>;

// Each case pairs a constructor call with the kind, message and debug form it must produce; the
// payload text shows up both in the message and, quoted, in the debug form.
TEST(PlanningError, MessagesDebugFormsAndCauses) {
  struct Case {
    PlanningError error;
    PlanningError::Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {PlanningError::unassigned_layout(ValueId(4)), PlanningError::Kind::UnassignedLayout,
       "no layout selected for high value ValueId(4)", "UnassignedLayout(ValueId(4))"},
      {PlanningError::no_plan(3), PlanningError::Kind::NoPlan, "no fitting path through high operation boundary 3",
       "NoPlan(3)"},
      {PlanningError::invalid_fragment("initial storage"), PlanningError::Kind::InvalidFragment,
       "invalid planner fragment: initial storage", "InvalidFragment(\"initial storage\")"},
      {PlanningError::invalid_fragment("connecting implementation"), PlanningError::Kind::InvalidFragment,
       "invalid planner fragment: connecting implementation", "InvalidFragment(\"connecting implementation\")"},
      {PlanningError::unimplemented("operator candidates"), PlanningError::Kind::Unimplemented,
       "operator candidates construction is not implemented", "Unimplemented(\"operator candidates\")"},
      {PlanningError::memory_profile("cannot write profile.json"), PlanningError::Kind::MemoryProfile,
       "memory profile: cannot write profile.json", "MemoryProfile(\"cannot write profile.json\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // None of these variants has an inner error; only the lowering variant tested below reports a
    // cause.
    EXPECT_EQ(c.error.cause(), nullptr) << c.message;
  }
}

TEST(PlanningError, VariantTagsFollowTheDeclaredOrder) {
  using K = PlanningError::Kind;
  const K order[] = {K::UnassignedLayout, K::NoPlan, K::InvalidFragment, K::Unimplemented, K::MemoryProfile,
                     K::Lowering};
  // Casting each tag to its index ties UnassignedLayout to 0 through Lowering to 5, so reordering
  // or inserting a variant fails here.
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(static_cast<size_t>(order[i]), i);
}

TEST(PlanningError, LoweringPrefixesTheInnerMessageAndReportsItAsSource) {
  const PlanningError e = PlanningError::lowering(LayoutError::empty_tile_group());
  EXPECT_EQ(e.kind(), PlanningError::Kind::Lowering);
  EXPECT_EQ(e.message(), "finalist lowering/costing: layout has an empty tile group");
  EXPECT_EQ(vyr_support::debug(e), "Lowering(EmptyTileGroup)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "layout has an empty tile group");
  // The chain text joins the outer message and the cause's message with ": ", so the inner text
  // appears twice: once inside the prefix and once as the cause.
  EXPECT_EQ(vyr_support::error_chain_text(e),
            "finalist lowering/costing: layout has an empty tile group: layout has an empty tile group");
}

TEST(PlanningError, EqualityComparesVariantAndPayload) {
  EXPECT_EQ(PlanningError::no_plan(2), PlanningError::no_plan(2));
  EXPECT_NE(PlanningError::no_plan(2), PlanningError::no_plan(3));
  // The same payload text under two different variants is still unequal.
  EXPECT_NE(PlanningError::invalid_fragment("tile mapping"), PlanningError::unimplemented("tile mapping"));
  EXPECT_NE(PlanningError::invalid_fragment("tile mapping"), PlanningError::invalid_fragment("selected graph"));
  // Lowering errors compare by their inner LayoutError, so two empty_tile_group errors are equal
  // and differ from empty_axis_tiling.
  EXPECT_EQ(PlanningError::lowering(LayoutError::empty_tile_group()),
            PlanningError::lowering(LayoutError::empty_tile_group()));
  EXPECT_NE(PlanningError::lowering(LayoutError::empty_tile_group()),
            PlanningError::lowering(LayoutError::empty_axis_tiling()));
}

TEST(SearchLimits, FieldsInOrder) {
  // Aggregate initialisation fills states_per_boundary, paths_per_state and finalists in that
  // order; a default SearchLimits leaves the per-boundary state cap unset.
  const SearchLimits limits{128, 16, 8};
  EXPECT_EQ(limits.states_per_boundary, 128u);
  EXPECT_EQ(limits.paths_per_state, 16u);
  EXPECT_EQ(limits.finalists, 8u);
  EXPECT_EQ(SearchLimits{}.states_per_boundary, std::nullopt);
}

TEST(BoundaryLayouts, ConfiguredInputsKeepTheirLayoutEverythingElseIsEmpty) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  const ValueId w = ok(g.parameter("w", {8, 8}));
  const ValueId unused = ok(g.parameter("unused", {2}));
  const ValueId h = ok(g.gemm(x, w));
  const ValueId y = ok(g.gelu(h));
  ASSERT_TRUE(g.set_outputs({y, x}));
  const Layout rows = Layout::row_sharded(4);
  // Only x gets a format, and its layout becomes x's entry; w, unused, h and y map to nullopt.
  PipelineConfig config = PipelineConfig{}.with_input(x, TensorFormat{Precision::f32(), rows});
  // A format for a value that is not a graph input adds nothing.
  config = std::move(config).with_input(ValueId(99), TensorFormat{Precision::f16(), Layout::row_sharded(2)});

  // Every graph value gets an entry, the unread parameter and the intermediate h included, not
  // just inputs and outputs.
  const BoundaryLayouts map = boundary_layouts(g, config);
  // The input that is also an output keeps its configured layout.
  const BoundaryLayouts expected{{x, rows}, {w, std::nullopt}, {unused, std::nullopt}, {h, std::nullopt},
                                 {y, std::nullopt}};
  EXPECT_EQ(map, expected);
}

TEST(BoundaryLayouts, RepeatBodyValuesAndSequenceEntriesGetEntries) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {4, 8}));
  const ValueId bias = ok(g.parameter("bias", {4, 8}));
  const ValueId s0 = ok(g.parameter("s0", {4, 8}));
  const ValueId s1 = ok(g.parameter("s1", {4, 8}));
  // Only the first `count` entries of a sequence are read.
  const ValueId s2 = ok(g.parameter("s2", {4, 8}));
  // The sequence holds three parameters while the repeat below runs twice.
  const auto seq = g.value_sequence("s", {s0, s1, s2});
  ASSERT_TRUE(seq);
  Ids body_values;
  auto body = [&](RegionBuilder& region, const RepeatArguments& args) -> std::expected<Ids, GraphError> {
    auto a = region.add(args.carried[0], args.sequences[0]);
    if (!a) return std::unexpected(a.error());
    auto b = region.add(*a, args.invariants[0]);
    if (!b) return std::unexpected(b.error());
    auto c = region.gelu(*b);
    if (!c) return std::unexpected(c.error());
    body_values = {args.carried[0], args.invariants[0], args.sequences[0], *a, *b, *c};
    return Ids{*c};
  };
  // Two iterations with x carried, bias invariant and the sequence fed per iteration; s2 is never
  // read, yet it still gets an entry.
  const auto results = g.repeat(2, {x}, {bias}, {*seq}, body);
  ASSERT_TRUE(results);
  ASSERT_TRUE(g.set_outputs({(*results)[0]}));

  const BoundaryLayouts map = boundary_layouts(g, PipelineConfig{});
  BoundaryLayouts expected;
  // The expected map is the outer inputs, all three sequence entries, the repeat result, and the
  // body's arguments and intermediate values as captured in body_values.
  for (ValueId v : {x, bias, s0, s1, s2, (*results)[0]}) expected[v] = std::nullopt;
  for (ValueId v : body_values) expected[v] = std::nullopt;
  EXPECT_EQ(map, expected);
}

}  // namespace
