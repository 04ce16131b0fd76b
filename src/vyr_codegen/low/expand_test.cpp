/*
 * Tests lowering of mid graphs into tile graphs: the error values, the 32-bit identifier check,
 * the work reason given to each operation kind, how shards are laid out per owner and tile, layout
 * and owner-map failures, checkpoints, logging, equal output across thread counts, and two
 * TileGraphBuilder helpers. Graphs come from GraphBuilder in mid testing, where value ids count up
 * in creation order. They are lowered through the local `expand` helper, which gives each call its
 * own GeometryCache so no test reuses geometry cached by another.
 */
#include "vyr_codegen/low/expand.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::mid::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::low::expand::expand_tiles_cached;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::next_id;
using vyr_codegen::low::expand::operation_provenance;
using vyr_codegen::low::expand::TileGraphBuilder;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::CheckpointStep;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::KernelStep;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::geometry::GeometryCache;
using vyr_codegen::tensor::layout::LayoutError;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::owners::OwnerMap;

// Every leaf error is listed with its message and debug form; none of them wraps another error.
TEST(ExpansionError, MessagesDebugFormsAndCauses) {
  const struct {
    ExpansionError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {ExpansionError::empty_tile_group(), "tile expansion requires a nonzero tile count", "EmptyTileGroup"},
      {ExpansionError::unknown_value(id(12)), "value MidValueId(12) does not exist", "UnknownValue(MidValueId(12))"},
      {ExpansionError::result_arity(), "operation must have exactly one result", "ResultArity"},
      {ExpansionError::invalid_operator_plan(), "operator plan is incompatible with its values or block dimensions",
       "InvalidOperatorPlan"},
      {ExpansionError::invalid_copy_plan(), "copy policy is incompatible with its mapping or bindings",
       "InvalidCopyPlan"},
      {ExpansionError::invalid_repeat(),
       "repeat structure is inconsistent with its inputs, arguments, yields, or results", "InvalidRepeat"},
      {ExpansionError::repeat_requires_in_place(2), "repeat carried value 2 cannot alias its body argument",
       "RepeatRequiresInPlace(2)"},
      {ExpansionError::id_overflow(), "too many logical shards or exchange phases", "IdOverflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // A null cause marks a leaf; the wrapped errors in the next test are the only ones that return
    // one.
    EXPECT_EQ(c.error.cause(), nullptr) << c.debug;
  }
}

// Wrapping errors prefix the inner message with their own context and return the inner error as
// the cause; error_chain_text joins each message in the chain with ": ".
TEST(ExpansionError, WrappedErrorsAreTheirCause) {
  const KernelError inner = KernelError::requirement_mismatch();
  const ExpansionError kernel = ExpansionError::kernel(inner);
  EXPECT_EQ(kernel.message(), "invalid kernel binding: kernel requirements do not match the tile-kernel family");
  EXPECT_EQ(vyr_support::debug(kernel), "Kernel(RequirementMismatch)");
  ASSERT_NE(kernel.cause(), nullptr);
  EXPECT_EQ(kernel.cause()->message(), inner.message());
  EXPECT_EQ(vyr_support::error_chain_text(kernel),
            "invalid kernel binding: kernel requirements do not match the tile-kernel family: kernel requirements do "
            "not match the tile-kernel family");

  const ExpansionError storage = ExpansionError::storage(StorageError::overflow());
  EXPECT_EQ(storage.message(), "invalid tensor storage view: tensor storage size overflowed");
  EXPECT_EQ(storage.cause()->message(), "tensor storage size overflowed");

  const LayoutError capacity = LayoutError::tile_capacity(8, 4);
  const ExpansionError layout = ExpansionError::layout(capacity);
  EXPECT_EQ(layout.message(), "invalid tensor layout: " + capacity.message());
  EXPECT_EQ(layout.cause()->message(), capacity.message());
  EXPECT_EQ(vyr_support::debug(layout), "Layout(" + vyr_support::debug(capacity) + ")");
}

// Values from 0 through 0xFFFFFFFF pass through unchanged, and 2^32 is the first value rejected
// with id_overflow.
TEST(NextId, ThirtyTwoBitIdentifiers) {
  EXPECT_EQ(next_id(0), 0u);
  EXPECT_EQ(next_id(0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(next_id(uint64_t{1} << 32), std::unexpected(ExpansionError::id_overflow()));
}

// The work reason depends only on the operation kind; for copies the policy decides, so Automatic
// counts as operator inputs and the other two policies as layout rearrangement.
TEST(OperationProvenance, ReasonByKind) {
  const auto copy_with = [](CopyPolicy policy) { return copy(id(0), id(1), {}, policy); };
  const struct {
    vyr_codegen::mid::MidOperation operation;
    WorkReason reason;
  } cases[] = {
      {copy_with(CopyPolicy::Automatic), WorkReason::OperatorInputs},
      {copy_with(CopyPolicy::LocalKernel), WorkReason::LayoutRearrangement},
      {copy_with(CopyPolicy::GatherThenMulticast), WorkReason::LayoutRearrangement},
      {operation({MidOperationKind::Cast{Precision::f16(), Precision::f32()}}, {id(0)}, {id(1)}),
       WorkReason::PrecisionCast},
      {operation({MidOperationKind::Repeat{}}, {id(0)}, {id(1)}), WorkReason::Repeat},
      {gelu(id(0), id(1)), WorkReason::OperatorKernel},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_provenance(c.operation).reason, c.reason);
  // The provenance takes the operation's source id and its result value (id(7) here); with no
  // source and no results, both are empty.
  EXPECT_EQ(operation_provenance(gelu(id(4), id(7), OperationId(2))),
            (WorkProvenance{OperationId(2), id(7), WorkReason::OperatorKernel}));
  EXPECT_EQ(operation_provenance(operation({MidOperationKind::Gelu{}}, {id(4)}, {})),
            (WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel}));
}

// A fresh GeometryCache per call keeps every expansion independent of earlier tests.
vyr_codegen::low::expand::ExpansionResult<std::shared_ptr<const TileGraph>> expand(const MidGraph& graph,
                                                                                     bool checkpoints = false) {
  GeometryCache geometry;
  return expand_tiles_cached(graph, checkpoints, false, geometry);
}

// Gives the tile of each shard, in shard-table order.
std::vector<uint16_t> shard_tiles(const TileGraph& graph) {
  std::vector<uint16_t> out;
  for (const auto& shard : graph.shards) out.push_back(shard.tile);
  return out;
}

// The tile count is checked first: the input's four-owner layout could not fit on zero tiles
// either, yet the error is empty_tile_group and not a layout error.
TEST(ExpandTiles, ZeroTileCountFailsBeforeAnything) {
  GraphBuilder b(0);
  // A value whose layout could not be expanded either.
  const auto x = b.input(f16({8, 8}, row_major(4)));
  b.graph.outputs = {x};
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::empty_tile_group()));
}

// row_major(4) on [8, 8] over 4 tiles gives owner o rows 2o to 2o+2 and all 8 columns, e.g. owner
// 3 holds rows 6 to 8. A value no input, output or operation uses gets no shards and an empty view
// list, and a graph without operations gives an empty region.
TEST(ExpandTiles, OneShardPerOwnerOfEveryUsedValue) {
  GraphBuilder b(4);
  const auto x = b.input(f16({8, 8}, row_major(4)));
  const auto unused = b.value(f16({8, 8}, row_major(4)));
  b.graph.outputs = {x};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  ASSERT_EQ(g.shards.size(), 4u);
  EXPECT_TRUE(g.views[unused.index()].empty());
  ASSERT_EQ(g.views[x.index()].size(), 4u);
  for (uint32_t o = 0; o < 4; ++o) {
    const auto& shard = g.shards[o];
    EXPECT_EQ(shard.id, BlockValueId(o));
    EXPECT_EQ(shard.tile, o);
    EXPECT_EQ(shard.tensor_type, b.graph.values[x.index()].tensor_type);
    EXPECT_EQ(shard.extents, (std::vector<ShardExtent>{{0, 2 * o, 2 * o + 2, 2 * o + 2}, {1, 0, 8, 8}}));
    EXPECT_EQ(shard.definition, ShardDefinition{ShardDefinition::Value{x}});
    EXPECT_EQ(g.views[x.index()][o], (ShardView{BlockValueId(o), shard.extents}));
  }
  EXPECT_EQ(g.tiles, 4u);
  EXPECT_EQ(g.inputs, b.graph.inputs);
  EXPECT_EQ(g.outputs, b.graph.outputs);
  EXPECT_EQ(g.values, b.graph.values);
  EXPECT_TRUE(g.region.operations.empty());
  EXPECT_FALSE(g.zero_padding_assumed);
}

// Shards follow value order and not output order, even though y is listed first. x (row_major(2))
// gives 2 shards, the unused middle value none, and y 4 shards rotated by 1 onto tiles 1, 2, 3, 0.
TEST(ExpandTiles, ShardsInValueThenOwnerOrder) {
  GraphBuilder b(4);
  const auto x = b.input(f16({8, 8}, row_major(2)));
  b.value(f16({8, 8}, row_major(4)));
  const auto y = b.value(f16({8, 8}, row_major(4)));
  b.graph.values[y.index()].owners = OwnerMap{1, nullptr};
  b.graph.outputs = {y, x};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  EXPECT_EQ(shard_tiles(g), (std::vector<uint16_t>{0, 1, 1, 2, 3, 0}));
  std::vector<std::pair<ShardDefinition, uint32_t>> order;
  for (const auto& shard : g.shards) order.emplace_back(shard.definition, shard.extents[0].start);
  const ShardDefinition of_x{ShardDefinition::Value{x}};
  const ShardDefinition of_y{ShardDefinition::Value{y}};
  EXPECT_EQ(order, (decltype(order){{of_x, 0}, {of_x, 4}, {of_y, 0}, {of_y, 2}, {of_y, 4}, {of_y, 6}}));
  EXPECT_EQ(g.views[x.index()].size(), 2u);
  // y's owner 3 comes after x's 2 shards and y's owners 0 to 2, which makes it shard 5.
  EXPECT_EQ(g.views[y.index()][3].shard, BlockValueId(5));
}

TEST(ExpandTiles, LinearLayoutGivesOneShardPerRowTouched) {
  GraphBuilder b(2);
  // 24 elements in rows of 8, dealt in blocks of 4: tile 0 holds elements 0
  // to 11 (row 0 and half of row 1), tile 1 elements 12 to 23.
  const auto x = b.input(f16({3, 8}, Layout::logical_linear(2, 4)));
  b.graph.outputs = {x};
  const auto graph = expand(b.graph);
  ASSERT_TRUE(graph.has_value()) << vyr_support::debug(graph.error());
  const TileGraph& g = **graph;
  // Each shard lies within one row. Row 1 is split at column 4 between the two tiles, so 4 shards
  // come from 2 owners.
  const std::vector<std::pair<uint16_t, std::vector<ShardExtent>>> expected{
      {0, {{0, 0, 1, 1}, {1, 0, 8, 8}}},
      {0, {{0, 1, 2, 2}, {1, 0, 4, 4}}},
      {1, {{0, 1, 2, 2}, {1, 4, 8, 8}}},
      {1, {{0, 2, 3, 3}, {1, 0, 8, 8}}},
  };
  ASSERT_EQ(g.shards.size(), expected.size());
  ASSERT_EQ(g.views[x.index()].size(), expected.size());
  for (size_t s = 0; s < expected.size(); ++s) {
    EXPECT_EQ(g.shards[s].tile, expected[s].first);
    EXPECT_EQ(g.shards[s].extents, expected[s].second);
    EXPECT_EQ(g.views[x.index()][s], (ShardView{BlockValueId(static_cast<uint32_t>(s)), expected[s].second}));
  }
}

// With OwnerMap{r, nullptr}, owner o lands on tile (o + r) mod tiles, so rotation 2 on 4 tiles
// gives 2, 3, 0, 1. With a tile list and rotation 1, owner o takes list entry (o + 1) mod 4, which
// gives 8, 7, 6, 9.
TEST(ExpandTiles, OwnerMapsPlaceOwnersOnTiles) {
  const struct {
    const char* name;
    uint16_t tiles;
    OwnerMap owners;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"implicit", 4, OwnerMap{}, {0, 1, 2, 3}},
      {"rotation 2", 4, OwnerMap{2, nullptr}, {2, 3, 0, 1}},
      {"explicit list rotated by 1", 16, OwnerMap::from_tiles({9, 8, 7, 6}, 1), {8, 7, 6, 9}},
      {"explicit list", 16, OwnerMap::from_tiles({15, 3, 0, 4}), {15, 3, 0, 4}},
  };
  for (const auto& c : cases) {
    GraphBuilder b(c.tiles);
    const auto x = b.input(f16({8, 8}, row_major(4)));
    b.graph.values[x.index()].owners = c.owners;
    b.graph.outputs = {x};
    const auto graph = expand(b.graph);
    ASSERT_TRUE(graph.has_value()) << c.name << ": " << vyr_support::debug(graph.error());
    EXPECT_EQ(shard_tiles(**graph), c.expected) << c.name;
  }
}

// Each failure comes back wrapped in ExpansionError::layout. In the cases shown, tile_capacity and
// invalid_owner_map carry the owner count (4) and then the graph's tile count.
TEST(ExpandTiles, LayoutAndOwnerFailures) {
  using L = vyr_codegen::tensor::layout::Layout;
  L no_tiles = row_major(4);
  no_tiles.tiling.tile_count = 0;
  L indivisible = row_major(4);
  indivisible.tiling.tile_count = 3;
  const struct {
    const char* name;
    uint16_t tiles;
    L layout;
    OwnerMap owners;
    LayoutError expected;
  } cases[] = {
      {"layout without tiles", 4, no_tiles, OwnerMap{}, LayoutError::empty_tile_group()},
      {"more owners than tiles", 2, row_major(4), OwnerMap{}, LayoutError::tile_capacity(4, 2)},
      {"rotation past the tiles", 4, row_major(4), OwnerMap{4, nullptr}, LayoutError::invalid_owner_map(4, 4)},
      {"list entry past the tiles", 8, row_major(4), OwnerMap::from_tiles({0, 1, 2, 8}),
       LayoutError::invalid_owner_map(4, 8)},
      {"list shorter than the owners", 8, row_major(4), OwnerMap::from_tiles({0, 1, 2}),
       LayoutError::invalid_owner_map(4, 8)},
  };
  for (const auto& c : cases) {
    GraphBuilder b(c.tiles);
    const auto x = b.input(f16({8, 8}, c.layout));
    b.graph.values[x.index()].owners = c.owners;
    b.graph.outputs = {x};
    EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::layout(c.expected))) << c.name;
  }
  // As many owners as tiles is fine.
  GraphBuilder b(4);
  b.graph.outputs = {b.input(f16({8, 8}, row_major(4)))};
  EXPECT_TRUE(expand(b.graph).has_value());
  // A layout that does not resolve against the shape.
  GraphBuilder r(4);
  r.graph.outputs = {r.input(f16({8}, row_major(4)))};
  const auto unresolved = expand(r.graph);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().is<ExpansionError::Layout>()) << vyr_support::debug(unresolved.error());
}

// Every graph input and output must name a value that received shards; the unknown ids 5 and 6 are
// reported one at a time as they come up.
TEST(ExpandTiles, InputsAndOutputsMustHaveShards) {
  GraphBuilder b(1);
  const auto x = b.input(f16({4, 8}));
  b.graph.outputs = {x, id(5)};
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::unknown_value(id(5))));
  b.graph.outputs = {x};
  b.graph.inputs.push_back({"y", id(6), vyr_codegen::mid::InputKind::Parameter});
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::unknown_value(id(6))));
}

// Operations are lowered before the outputs are checked: the GeLU result id(9) is reported, not
// the unknown output id(5).
TEST(ExpandTiles, RegionIsBuiltBeforeOutputsAreChecked) {
  GraphBuilder b(1);
  const auto x = b.input(f16({4, 8}));
  b.add(gelu(x, id(9)));
  b.graph.outputs = {id(5)};
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::unknown_value(id(9))));
}

// A chain of GeLUs over [4, 8] values on one tile, one per source.
MidGraph gelu_chain(const std::vector<std::optional<OperationId>>& sources) {
  GraphBuilder b(1);
  auto v = b.input(f16({4, 8}));
  for (const auto& source : sources) {
    const auto next = b.value(f16({4, 8}));
    b.add(gelu(v, next, source)).operands = {vyr_codegen::mid::OperandIndexing::elementwise(0)};
    v = next;
  }
  b.graph.outputs = {v};
  return b.graph;
}

// Kernel steps here are always on tile 0, the only tile of gelu_chain graphs.
BlockOperation kernel_step(uint32_t run) { return {KernelStep{0, KernelRunId(run)}}; }
BlockOperation checkpoint(uint8_t breakpoint, uint32_t operation) {
  return {CheckpointStep{breakpoint, OperationId(operation)}};
}

// A checkpoint follows each run of consecutive operations with the same source, and its breakpoint
// alternates 0, 1, 0. Tracing a, a, none, b, b, a gives kernels 0 and 1, then checkpoint(0, 10);
// kernel 2 with no checkpoint, since it has no source; kernels 3 and 4, then checkpoint(1, 20);
// kernel 5, then checkpoint(0, 10). Provenance pairs each run with its last result, ids 2, 5 and
// 6, whether or not checkpoints are on.
TEST(ExpandTiles, CheckpointsAfterEachRunOfOneSource) {
  const OperationId a(10);
  const OperationId b(20);
  const MidGraph graph = gelu_chain({a, a, std::nullopt, b, b, a});
  const auto on = expand(graph, true);
  ASSERT_TRUE(on.has_value()) << vyr_support::debug(on.error());
  EXPECT_EQ((*on)->region.operations,
            (std::vector<BlockOperation>{kernel_step(0), kernel_step(1), checkpoint(0, 10), kernel_step(2),
                                         kernel_step(3), kernel_step(4), checkpoint(1, 20), kernel_step(5),
                                         checkpoint(0, 10)}));
  const decltype(TileGraph::provenance) provenance{{a, {id(2)}}, {b, {id(5)}}, {a, {id(6)}}};
  EXPECT_EQ((*on)->provenance, provenance);

  const auto off = expand(graph, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)->region.operations,
            (std::vector<BlockOperation>{kernel_step(0), kernel_step(1), kernel_step(2), kernel_step(3),
                                         kernel_step(4), kernel_step(5)}));
  EXPECT_EQ((*off)->provenance, provenance);
}

// One "lowered" record is logged per operation, in order. Its shards field is the running total in
// the graph (input plus two results, one tile, so 3), and the schedule record repeats the final
// totals.
TEST(ExpandTiles, LogsEachOperationAndTheResult) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const MidGraph graph = gelu_chain({OperationId(1), std::nullopt});
  ASSERT_TRUE(expand(graph).has_value());
  const auto lowered = capture.find("lowered mid operation to tile work");
  ASSERT_EQ(lowered.size(), 2u);
  EXPECT_EQ(lowered[1].target, "vyr_codegen::low::expand");
  EXPECT_EQ(lowered[1].field_text("operation"), "1");
  EXPECT_EQ(lowered[0].field_text("source"), "Some(1)");
  EXPECT_EQ(lowered[1].field_text("source"), "None");
  EXPECT_EQ(lowered[1].field_text("shards"), "3");
  EXPECT_EQ(lowered[1].field_text("exchange_phases"), "0");
  EXPECT_TRUE(lowered[1].field_text("elapsed_ms").has_value());
  const auto built = capture.find("built logical tile schedule");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(built[0].field_text("shards"), "3");
  EXPECT_EQ(built[0].field_text("exchange_phases"), "0");
  EXPECT_TRUE(capture.find("failed to lower mid operation to tile work").empty());
}

// Operation 1 has had its results removed, so it fails with result_arity. The failure record lists
// its index, source, kind, inputs and results, and no schedule record follows a failure.
TEST(ExpandTiles, FailedOperationIsLogged) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  MidGraph graph = gelu_chain({OperationId(1), OperationId(2)});
  graph.operations[1].results.clear();
  EXPECT_EQ(expand(graph), std::unexpected(ExpansionError::result_arity()));
  const auto failed = capture.find("failed to lower mid operation to tile work");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field_text("operation"), "1");
  EXPECT_EQ(failed[0].field_text("source"), "Some(2)");
  EXPECT_EQ(failed[0].field_text("kind"), "Gelu");
  EXPECT_EQ(failed[0].field_text("inputs"), "[MidValueId(1)]");
  EXPECT_EQ(failed[0].field_text("results"), "[]");
  EXPECT_EQ(failed[0].field_text("error"), "ResultArity");
  EXPECT_TRUE(capture.find("built logical tile schedule").empty());
}

// A Repeat with only an input and a result, and no body structure, is rejected as invalid_repeat.
TEST(ExpandTiles, MalformedRepeatsFail) {
  GraphBuilder b(1);
  const auto x = b.input(f16({4, 8}));
  const auto y = b.value(f16({4, 8}));
  b.graph.outputs = {y};
  b.graph.operations = {operation({MidOperationKind::Repeat{}}, {x}, {y})};
  EXPECT_EQ(expand(b.graph), std::unexpected(ExpansionError::invalid_repeat()));
}

// On 64 tiles, row_major(64) gives every [128, 64] value 64 shards, so 4 GeLUs make 4 × 64 = 256
// kernel runs. All values are rotated by 7. The expansion runs in task arenas of 1 and 4 threads,
// and the whole tile graphs must compare equal.
TEST(ExpandTiles, SameGraphWhateverTheThreadCount) {
  GraphBuilder b(64);
  auto v = b.input(f16({128, 64}, row_major(64)));
  for (uint32_t i = 0; i < 4; ++i) {
    const auto next = b.value(f16({128, 64}, row_major(64)));
    b.add(gelu(v, next, OperationId(i))).operands = {vyr_codegen::mid::OperandIndexing::elementwise(0)};
    v = next;
  }
  for (auto& value : b.graph.values) value.owners = OwnerMap{7, nullptr};
  b.graph.outputs = {v};
  const auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    std::shared_ptr<const TileGraph> graph;
    arena.execute([&] {
      auto expanded = expand(b.graph, true);
      ASSERT_TRUE(expanded.has_value()) << vyr_support::debug(expanded.error());
      graph = *expanded;
    });
    return graph;
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->kernels.size(), 256u);
  EXPECT_EQ(*one, *many);
}

// push_shard replaces the shard's id (40 here) with its position in the table and returns that
// position.
TEST(TileGraphBuilder, PushShardSetsItsPosition) {
  TileGraphBuilder builder;
  vyr_codegen::low::graph::BlockValue shard;
  shard.id = BlockValueId(40);
  EXPECT_EQ(builder.push_shard(shard), BlockValueId(0));
  EXPECT_EQ(builder.push_shard(shard), BlockValueId(1));
  EXPECT_EQ(builder.graph.shards[1].id, BlockValueId(1));
}

// allocation_shards returns a value's view shards in view order (1 then 0) when every view matches
// its shard's extents. A view whose extents differ fails as invalid_operator_plan, and a value
// with no views or beyond the view table fails as unknown_value.
TEST(TileGraphBuilder, AllocationShardsNeedWholeShardViews) {
  TileGraphBuilder builder;
  builder.graph.tiles = 1;
  vyr_codegen::low::graph::BlockValue shard;
  shard.extents = {{0, 0, 4, 8}};
  ASSERT_TRUE(builder.push_shard(shard));
  ASSERT_TRUE(builder.push_shard(shard));
  builder.graph.views = {{ShardView{BlockValueId(1), {{0, 0, 4, 8}}}, ShardView{BlockValueId(0), {{0, 0, 4, 8}}}},
                         {ShardView{BlockValueId(0), {{0, 0, 4, 4}}}},
                         {}};
  EXPECT_EQ(builder.allocation_shards(id(0)), (std::vector<BlockValueId>{BlockValueId(1), BlockValueId(0)}));
  EXPECT_EQ(builder.allocation_shards(id(1)), std::unexpected(ExpansionError::invalid_operator_plan()));
  EXPECT_EQ(builder.allocation_shards(id(2)), std::unexpected(ExpansionError::unknown_value(id(2))));
  EXPECT_EQ(builder.allocation_shards(id(3)), std::unexpected(ExpansionError::unknown_value(id(3))));
}

}  // namespace
