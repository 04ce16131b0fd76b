/*
 * Tests the repeat lowering at two levels. The RepeatYieldCanAlias cases call the in-place proof
 * directly on hand-built operation lists. The RepeatExpansion cases use RepeatFixture to build a
 * small mid graph around one repeat, run the full tile expansion, and inspect the per-tile
 * bindings and rewritten shard definitions. CorrespondingShard fills a builder's shards and views
 * by hand. Errors are compared as whole expected values, so both the error kind and its carried
 * index are checked.
 */
#include "vyr_codegen/low/expand/repeat.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"

namespace {

using namespace vyr_codegen::mid::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::low::expand::expand_tiles_cached;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::ExpansionResult;
using vyr_codegen::low::expand::TileGraphBuilder;
using vyr_codegen::low::expand::repeat::repeat_yield_can_alias;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockRepeat;
using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::RepeatCarried;
using vyr_codegen::low::graph::RepeatInvariant;
using vyr_codegen::low::graph::RepeatIterated;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidRegion;
using vyr_codegen::mid::MidRepeat;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::storage::geometry::GeometryCache;

// Each expansion gets a fresh geometry cache, so the tests share no cached state.
ExpansionResult<std::shared_ptr<const TileGraph>> expand(const MidGraph& graph) {
  GeometryCache geometry;
  return expand_tiles_cached(graph, false, false, geometry);
}

// y = f(inputs), optionally written in place over input `over`.
MidOperation apply(std::vector<MidValueId> inputs, MidValueId y, std::optional<uint64_t> over = std::nullopt) {
  MidOperation op = operation({MidOperationKind::Add{}}, std::move(inputs), {y});
  // Gives one elementwise operand per input. With `over`, output_aliases pairs result 0 with input
  // index *over, which is the link the in-place proof follows.
  op.operands.assign(op.inputs.size(), OperandIndexing::elementwise(0));
  if (over) op.output_aliases = {{0, *over}};
  return op;
}

TEST(RepeatYieldCanAlias, InPlaceChainsAndLiveness) {
  const MidValueId a = id(0), t = id(1), y = id(2), other = id(3);
  // Every case is checked against argument a. The liveness cases turn on where the yield's
  // producer sits: a read of a, or of anything written in place over a, at or after that index
  // rejects the yield. For example, in "t = f(a) in place, y = g(t)", t shares a's storage and y's
  // producer reads it.
  const struct {
    const char* name;
    MidValueId yield;
    std::vector<MidOperation> ops;
    bool expected;
  } cases[] = {
      {"yield is the argument", a, {}, true},
      {"no operations", y, {}, false},
      {"y = f(a) in place", y, {apply({a}, y, 0)}, true},
      {"y = f(a) not in place", y, {apply({a}, y)}, false},
      {"t = g(a), y = h(t)", y, {apply({a}, t), apply({t}, y)}, true},
      {"t = g(a), y = h(t, a)", y, {apply({a}, t), apply({t, a}, y)}, false},
      {"t = g(a), y = h(t), then a read", y, {apply({a}, t), apply({t}, y), apply({a}, other)}, false},
      {"t = f(a) in place, y = g(t)", y, {apply({a}, t, 0), apply({t}, y)}, false},
      {"t = f(a) in place, y = g(t) in place", y, {apply({a}, t, 0), apply({t}, y, 0)}, true},
      {"in place over another value", y, {apply({other}, y, 0), apply({a}, t)}, false},
      {"y never produced", y, {apply({a}, t)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(repeat_yield_can_alias(c.yield, a, c.ops), c.expected) << c.name;
}

TEST(RepeatYieldCanAlias, NestedRepeatReadingTheArgumentPerIteration) {
  const MidValueId a = id(0), t = id(1), y = id(2);
  MidRepeat inner;
  inner.count = 1;
  inner.iterated_inputs = {{a}};
  // The inner repeat has no plain inputs; it reads a only through its iterated input list.
  MidOperation nested = operation({MidOperationKind::Repeat{inner}}, {}, {});
  // Placed after y's producer, the nested repeat still reads a, so y cannot take a's storage;
  // placed first, the read is over before y is produced.
  EXPECT_FALSE(repeat_yield_can_alias(y, a, std::vector<MidOperation>{apply({t}, y), nested}));
  EXPECT_TRUE(repeat_yield_can_alias(y, a, std::vector<MidOperation>{nested, apply({t}, y)}));
}

// A 4-tile graph: x carried into a repeat of `count` iterations whose body
// computes yield y from argument a (in place), reading invariant w through
// argument b and the iterated inputs through argument i.
struct RepeatFixture {
  GraphBuilder b{4};
  MidValueId x, w, r, a, bw, y;
  std::vector<MidValueId> seq;
  MidValueId i;
  MidRepeat repeat;

  // count sets both the iteration count and the number of iterated inputs s0 and onward, which
  // keeps the structure consistent.
  explicit RepeatFixture(uint32_t count = 3) {
    const auto type = f16({8, 8}, row_major(4));
    x = b.input(type);
    w = b.input(type, "w");
    for (uint32_t k = 0; k < count; ++k) seq.push_back(b.input(type, "s" + std::to_string(k)));
    r = b.value(type);
    a = b.value(type);
    bw = b.value(type);
    i = b.value(type);
    y = b.value(type);
    repeat.count = count;
    repeat.carried_inputs = 1;
    repeat.invariant_inputs = 1;
    repeat.iterated_inputs = {seq};
    // Body arguments are carried a, invariant bw, and iterated i. y is written in place over input
    // 0, which is a, so the alias chain proves the yield.
    repeat.body = MidRegion{{a, bw, i}, {apply({a, bw}, y, 0)}, {y}};
  }

  // The outer repeat reads x (carried) and w (invariant), produces r, and is tagged operation 7
  // for the provenance checks.
  MidOperation op() const {
    return operation({MidOperationKind::Repeat{repeat}}, {x, w}, {r}, OperationId(7));
  }
  // The operation is added only here, so a test can edit `repeat` first; r becomes the graph
  // output.
  ExpansionResult<std::shared_ptr<const TileGraph>> run() {
    b.add(op());
    b.graph.outputs = {r};
    return expand(b.graph);
  }
};

// Looks up the shard that value v occupies on the given tile through the graph's per-value views.
BlockValueId shard_of(const TileGraph& g, MidValueId v, uint16_t tile) { return g.views[v.index()][tile].shard; }

TEST(RepeatExpansion, BindsEveryTileAndKeepsCarriedValuesInPlace) {
  RepeatFixture f(3);
  const auto graph = f.run();
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  ASSERT_EQ(g.region.operations.size(), 1u);
  const auto& step = std::get<BlockOperation::Repeat>(g.region.operations[0].value).repeat;
  EXPECT_EQ(step.count, 3u);
  EXPECT_EQ(step.provenance, (WorkProvenance{OperationId(7), f.r, WorkReason::Repeat}));
  // The body's single Add expands to four block operations.
  ASSERT_EQ(step.body.operations.size(), 4u);
  ASSERT_EQ(step.bindings.size(), 4u);
  for (uint16_t t = 0; t < 4; ++t) {
    const auto at = [&](MidValueId v) { return shard_of(g, v, t); };
    const auto& binding = step.bindings[t];
    EXPECT_EQ(binding.tile, t);
    EXPECT_EQ(binding.carried, (std::vector<RepeatCarried>{{at(f.x), at(f.a), at(f.y), at(f.r)}}));
    EXPECT_EQ(binding.invariant, (std::vector<RepeatInvariant>{{at(f.w), at(f.bw)}}));
    EXPECT_EQ(binding.iterated,
              (std::vector<RepeatIterated>{{{at(f.seq[0]), at(f.seq[1]), at(f.seq[2])}, at(f.i)}}));
    // The argument and the result both alias the outer input x and the yield writes over the
    // argument, while the invariant and iterated argument shards keep their own value definitions.
    EXPECT_EQ(g.shards[at(f.a).index()].definition, ShardDefinition{ShardDefinition::Alias{at(f.x)}});
    EXPECT_EQ(g.shards[at(f.y).index()].definition, ShardDefinition{ShardDefinition::WritableAlias{at(f.a)}});
    EXPECT_EQ(g.shards[at(f.r).index()].definition, ShardDefinition{ShardDefinition::Alias{at(f.x)}});
    EXPECT_EQ(g.shards[at(f.bw).index()].definition, ShardDefinition{ShardDefinition::Value{f.bw}});
    EXPECT_EQ(g.shards[at(f.i).index()].definition, ShardDefinition{ShardDefinition::Value{f.i}});
  }
}

TEST(RepeatExpansion, YieldOfTheArgumentItselfWritesNoWritableAlias) {
  RepeatFixture f(1);
  f.repeat.body.yields = {f.a};
  // Yielding a passes the proof at once; y is not written in place, which is allowed because y is
  // not yielded.
  f.repeat.body.operations = {apply({f.a, f.bw}, f.y)};
  const auto graph = f.run();
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  const auto& step = std::get<BlockOperation::Repeat>(g.region.operations[0].value).repeat;
  // Checked on tile 2: the yielded shard equals the argument shard, and its definition stays the
  // Alias of x written for the argument.
  const BlockValueId arg = shard_of(g, f.a, 2);
  EXPECT_EQ(step.bindings[2].carried, (std::vector<RepeatCarried>{{shard_of(g, f.x, 2), arg, arg,
                                                                   shard_of(g, f.r, 2)}}));
  EXPECT_EQ(g.shards[arg.index()].definition, ShardDefinition{ShardDefinition::Alias{shard_of(g, f.x, 2)}});
}

TEST(RepeatExpansion, WithoutCarriedValues) {
  RepeatFixture f(2);
  f.repeat.carried_inputs = 0;
  // With no carried slot, the body arguments are only invariant bw and iterated i, there are no
  // yields, and the repeat has no results, so the provenance names no result value.
  f.repeat.body = MidRegion{{f.bw, f.i}, {apply({f.bw, f.i}, f.y)}, {}};
  f.b.add(operation({MidOperationKind::Repeat{f.repeat}}, {f.w}, {}, OperationId(3)));
  f.b.graph.outputs = {f.w};
  const auto graph = expand(f.b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const auto& step = std::get<BlockOperation::Repeat>((*graph)->region.operations[0].value).repeat;
  EXPECT_EQ(step.provenance, (WorkProvenance{OperationId(3), std::nullopt, WorkReason::Repeat}));
  EXPECT_TRUE(step.bindings[0].carried.empty());
  EXPECT_EQ(step.bindings[0].invariant.size(), 1u);
}

TEST(RepeatExpansion, CarriedValueThatCannotStayInPlace) {
  RepeatFixture f(1);
  // y is no longer written in place and its producer reads a, so carried slot 0 fails.
  f.repeat.body.operations = {apply({f.a, f.bw}, f.y)};
  EXPECT_EQ(f.run(), std::unexpected(ExpansionError::repeat_requires_in_place(0)));

  // The second carried value is the one that fails.
  RepeatFixture two(1);
  // Two carried slots and no invariant: a and bw are carried and i is iterated. y2 = f(bw, i) is
  // not in place and its producer reads bw, so index 1 is reported while slot 0 passes.
  two.repeat.carried_inputs = 2;
  two.repeat.invariant_inputs = 0;
  const MidValueId y2 = two.b.value(f16({8, 8}, row_major(4)));
  two.repeat.body = MidRegion{{two.a, two.bw, two.i}, {apply({two.a, two.i}, two.y, 0), apply({two.bw, two.i}, y2)},
                              {two.y, y2}};
  const MidValueId r2 = two.b.value(f16({8, 8}, row_major(4)));
  two.b.add(operation({MidOperationKind::Repeat{two.repeat}}, {two.x, two.w}, {two.r, r2}));
  two.b.graph.outputs = {two.r};
  EXPECT_EQ(expand(two.b.graph), std::unexpected(ExpansionError::repeat_requires_in_place(1)));
}

TEST(RepeatExpansion, InconsistentStructure) {
  // Builds a fixture, lets `change` edit the operation and its repeat before adding it, and
  // expands; the output is x, so it does not depend on r.
  const auto failure = [](auto change) {
    RepeatFixture f(3);
    MidOperation op = f.op();
    auto& repeat = std::get<MidOperationKind::Repeat>(op.kind.value).repeat;
    change(op, repeat, f);
    f.b.add(op);
    f.b.graph.outputs = {f.x};
    return expand(f.b.graph);
  };
  const auto invalid = std::unexpected(ExpansionError::invalid_repeat());
  // Each edit breaks one count: an iterated list shorter than count, a missing outer input, an
  // extra result, a missing body argument, or an extra yield.
  EXPECT_EQ(failure([](auto&, MidRepeat& r, auto&) { r.iterated_inputs[0].pop_back(); }), invalid);
  EXPECT_EQ(failure([](MidOperation& op, auto&, auto&) { op.inputs.pop_back(); }), invalid);
  EXPECT_EQ(failure([](MidOperation& op, auto&, auto&) { op.results.push_back(op.results[0]); }), invalid);
  EXPECT_EQ(failure([](auto&, MidRepeat& r, auto&) { r.body.arguments.pop_back(); }), invalid);
  EXPECT_EQ(failure([](auto&, MidRepeat& r, auto&) { r.body.yields.push_back(r.body.yields[0]); }), invalid);
  // Structure is checked before the in-place proof.
  EXPECT_EQ(failure([](auto&, MidRepeat& r, RepeatFixture& f) {
              // The structure is broken and the body also fails the in-place proof; invalid_repeat
              // is still the error returned.
              r.iterated_inputs[0].pop_back();
              r.body.operations = {apply({f.a}, f.y)};
            }),
            invalid);
}

TEST(CorrespondingShard, PrefersTheReferenceTile) {
  // Value 0 has shards 0 (tile 0) and 1 (tile 5) with equal extents; value 1
  // has shard 2 on tile 2.
  TileGraphBuilder builder;
  builder.graph.tiles = 8;
  // Each shard covers rows [0, rows) and all 8 columns; the definition plays no part in the
  // lookup.
  const auto make = [](uint32_t n, uint16_t tile, uint32_t rows) {
    using vyr_codegen::tensor::layout::ShardExtent;
    return BlockValue{BlockValueId(n), tile, f16({8, 8}), {ShardExtent{0, 0, rows, rows}, ShardExtent{1, 0, 8, 8}},
                      ShardDefinition{ShardDefinition::Value{id(0)}}};
  };
  builder.graph.shards = {make(0, 0, 8), make(1, 5, 8), make(2, 2, 8), make(3, 5, 4)};
  // The views list value 0 on shards 0 and 1, value 1 on shard 2, and value 2 on shard 3.
  builder.graph.views = {{{BlockValueId(0), builder.graph.shards[0].extents},
                          {BlockValueId(1), builder.graph.shards[1].extents}},
                         {{BlockValueId(2), builder.graph.shards[2].extents}},
                         {{BlockValueId(3), builder.graph.shards[3].extents}}};
  EXPECT_EQ(builder.corresponding_shard(id(0), BlockValueId(2)), BlockValueId(0));  // none on tile 2
  // Shard 3 covers only 4 rows, so no shard of value 0 matches its extents.
  EXPECT_EQ(builder.corresponding_shard(id(0), BlockValueId(3)), std::unexpected(ExpansionError::unknown_value(id(0))));
  builder.graph.shards[2].tile = 5;
  // With the reference on tile 5, shard 1 wins over the earlier shard 0.
  EXPECT_EQ(builder.corresponding_shard(id(0), BlockValueId(2)), BlockValueId(1));
  // Value 9 has no views, so the lookup fails with unknown_value naming 9.
  EXPECT_EQ(builder.corresponding_shard(id(9), BlockValueId(2)), std::unexpected(ExpansionError::unknown_value(id(9))));
}

}  // namespace
