// Copy lowering as the expansion driver runs it: whole mid-level programs
// with copies of every policy.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "vyr_codegen/estimate/program.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::mid::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::expand_tiles_cached;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::OwnerMap;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::storage::geometry::GeometryCache;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::tensor::layout::ShardExtent;

// What copy lowering produced, before the low passes regroup phases and
// remove copies.
std::shared_ptr<const TileGraph> expanded(const MidGraph& graph) {
  // Each call gets its own GeometryCache; the flag is passed as false.
  GeometryCache geometry;
  auto g = vyr_codegen::low::expand::expand_before_passes(graph, false, geometry);
  // A failure is reported here and turned into nullptr, so callers only need ASSERT_TRUE(g).
  EXPECT_TRUE(g.has_value()) << vyr_support::debug(g.error());
  return g ? std::make_shared<const TileGraph>(std::move(*g)) : nullptr;
}

// Renders region steps as "K<tile> ", "C<tile> " or "X ", and "? " for anything else. Tests
// compare prefixes or tokens of this string. Kernel and copy tokens are three characters only for
// single-digit tiles.
std::string steps(const TileGraph& g) {
  std::string out;
  for (const BlockOperation& op : g.region.operations) {
    if (const auto* k = std::get_if<BlockOperation::Kernel>(&op.value)) {
      out += "K" + std::to_string(k->tile) + " ";
    } else if (const auto* c = std::get_if<BlockOperation::Copy>(&op.value)) {
      out += "C" + std::to_string(c->tile) + " ";
    } else if (std::get_if<BlockOperation::Exchange>(&op.value)) {
      out += "X ";
    } else {
      out += "? ";
    }
  }
  return out;
}


// x: 8 x 8 F16 rows split over tiles 0 and 1.
struct Program {
  // 8 tiles, so tiles 2..7 are free for destinations and relays.
  GraphBuilder b{8};
  vyr_codegen::mid::MidValueId x = b.input(f16({8, 8}, row_major(2)));

  // A destination replicated on tiles 2 and 3.
  vyr_codegen::mid::MidValueId replicated() {
    // Each call adds a new output value with owners set to tiles 2 and 3 instead of the layout's
    // default placement.
    const auto y = b.value(f16({8, 8}, row_major(1, 2)));
    b.graph.values[y.index()].owners = OwnerMap::from_tiles({2, 3});
    b.graph.outputs.push_back(y);
    return y;
  }
};

// Extents for rows from..to of an 8 x 8 value, all 8 columns, with no padding past `to`.
std::vector<ShardExtent> rows(uint32_t from, uint32_t to) { return {{0, from, to, to}, {1, 0, 8, 8}}; }

TEST(LowerCopies, GatherRelaysThroughAnIdleTile) {
  Program p;
  const auto y = p.replicated();
  // The copy gathers into one relay first, then multicasts.
  p.b.add(copy(p.x, y, {}, CopyPolicy::GatherThenMulticast, PackingPolicy::Direct, OperationId(5)));
  const auto g = expanded(p.b.graph);
  ASSERT_TRUE(g);
  // All three exchanges share a single phase, and no kernel or span copy is added.
  EXPECT_EQ(steps(*g), "X ");
  ASSERT_EQ(g->exchanges.size(), 1u);
  EXPECT_EQ(g->exchanges[0].provenance, (WorkProvenance{OperationId(5), y, WorkReason::LayoutRearrangement}));
  // Shards 0, 1 hold x, 2 and 3 y; the relay panel is shard 4 on the
  // highest idle tile.
  ASSERT_EQ(g->shards.size(), 5u);
  EXPECT_EQ(g->shards[4].tile, 7);
  EXPECT_EQ(g->shards[4].definition, ShardDefinition{ShardDefinition::Staging{}});
  EXPECT_EQ(g->shards[4].extents, rows(0, 8));
  const auto b4 = BlockValueId(4);
  // The two halves of x land in the relay at their own rows. The relay then sends all 8 rows to
  // both shards of y in one exchange with two destinations.
  EXPECT_EQ(g->exchanges[0].exchanges,
            (std::vector<LogicalExchange>{
                {ShardView{BlockValueId(0), rows(0, 4)}, {ShardView{b4, rows(0, 4)}}, CopyOrder::Physical},
                {ShardView{BlockValueId(1), rows(4, 8)}, {ShardView{b4, rows(4, 8)}}, CopyOrder::Physical},
                {ShardView{b4, rows(0, 8)},
                 {ShardView{BlockValueId(2), rows(0, 8)}, ShardView{BlockValueId(3), rows(0, 8)}},
                 CopyOrder::Physical}}));
}

TEST(LowerCopies, SubBatchesAgreeOnGathering) {
  const struct {
    std::vector<CopyPolicy> policies;
    // Exchanges per phase: copies of one sub-batch from the same source
    // views share their exchanges.
    std::vector<size_t> phase_sizes;
  } cases[] = {
      {{CopyPolicy::Automatic, CopyPolicy::GatherThenMulticast, CopyPolicy::GatherThenMulticast}, {2, 3}},
      {{CopyPolicy::Automatic, CopyPolicy::DirectRetile}, {2}},
      {{CopyPolicy::GatherThenMulticast, CopyPolicy::Automatic}, {3, 2}},
  };
  for (const auto& c : cases) {
    Program p;
    for (CopyPolicy policy : c.policies) {
      p.b.add(copy(p.x, p.replicated(), {}, policy, PackingPolicy::Direct, OperationId(5)));
    }
    const auto g = expanded(p.b.graph);
    ASSERT_TRUE(g);
    std::vector<size_t> sizes;
    for (const auto& phase : g->exchanges) sizes.push_back(phase.exchanges.size());
    EXPECT_EQ(sizes, c.phase_sizes) << c.policies.size();
  }
}

TEST(LowerCopies, BatchProvenance) {
  const struct {
    std::vector<std::optional<OperationId>> sources;
    CopyPolicy first;
    WorkProvenance expected;  // value filled in for single copies
  } cases[] = {
      {{OperationId(5), OperationId(5)}, CopyPolicy::Automatic, {OperationId(5), std::nullopt, WorkReason::OperatorInputs}},
      {{OperationId(5), OperationId(6)}, CopyPolicy::Automatic, {std::nullopt, std::nullopt, WorkReason::OperatorInputs}},
      {{OperationId(5), std::nullopt}, CopyPolicy::DirectRetile,
       {std::nullopt, std::nullopt, WorkReason::LayoutRearrangement}},
      {{std::nullopt, std::nullopt}, CopyPolicy::DirectRetile,
       {std::nullopt, std::nullopt, WorkReason::LayoutRearrangement}},
      {{OperationId(7)}, CopyPolicy::DirectRetile, {OperationId(7), std::nullopt, WorkReason::LayoutRearrangement}},
  };
  for (const auto& c : cases) {
    Program p;
    std::vector<vyr_codegen::mid::MidValueId> results;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      results.push_back(p.replicated());
      // Only the first copy uses c.first; the rest are Automatic, so the batch reason follows the
      // first copy.
      p.b.add(copy(p.x, results.back(), {}, i == 0 ? c.first : CopyPolicy::Automatic, PackingPolicy::Direct,
                   c.sources[i]));
    }
    const auto g = expanded(p.b.graph);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->exchanges.size(), 1u);
    WorkProvenance expected = c.expected;
    if (c.sources.size() == 1) expected.value = results[0];
    EXPECT_EQ(g->exchanges[0].provenance, expected) << c.sources.size();
  }
}

TEST(LowerCopies, CopyOrderFollowsTheElementOrders) {
  const struct {
    ElementOrder destination;
    CopyOrder expected;
  } cases[] = {
      {ElementOrder::row_major(), CopyOrder::Physical},
      {block_matrix(), CopyOrder::Semantic},
  };
  for (const auto& c : cases) {
    GraphBuilder b(2);
    const auto x = b.input(f16({16, 16}, row_major(1)));
    const auto y = b.value(f16({16, 16}, with_order(row_major(1), c.destination)));
    b.graph.values[y.index()].owners = OwnerMap::from_tiles({1});
    b.graph.outputs = {y};
    b.add(copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Staged));
    const auto g = expanded(b.graph);
    ASSERT_TRUE(g);
    ASSERT_FALSE(g->exchanges.empty());
    EXPECT_EQ(g->exchanges[0].exchanges[0].order, c.expected) << vyr_support::debug(c.destination);
  }
}

TEST(LowerCopies, LocalKernelRearrangesEachShardInPlace) {
  GraphBuilder b(2);
  const auto x = b.input(f16({32, 16}, row_major(2)));
  const auto y = b.value(f16({32, 16}, with_order(row_major(2), block_matrix())));
  b.graph.outputs = {y};
  // Each shard of x and y sits on the same tile, so the LocalKernel policy rearranges in place
  // with one kernel per tile.
  b.add(copy(x, y, offsets({0, 0}), CopyPolicy::LocalKernel, PackingPolicy::Direct, OperationId(2)));
  const auto g = expanded(b.graph);
  ASSERT_TRUE(g);
  EXPECT_EQ(steps(*g), "K0 K1 ");
  EXPECT_TRUE(g->exchanges.empty());
  for (const auto& run : g->kernels) {
    EXPECT_TRUE(run.metadata->kind.is<MidOperationKind::Rearrange>());
    EXPECT_EQ(run.metadata->provenance, (WorkProvenance{OperationId(2), y, WorkReason::LayoutRearrangement}));
  }

  // The offset {0, 1} shifts the destination by one column, and the local kernel policy rejects
  // it.
  b.graph.operations[0] = copy(x, y, offsets({0, 1}), CopyPolicy::LocalKernel);
  GeometryCache geometry;
  EXPECT_EQ(expand_tiles_cached(b.graph, false, false, geometry), std::unexpected(ExpansionError::invalid_copy_plan()));
  // Shards on different tiles.
  b.graph.values[y.index()].owners = OwnerMap::from_tiles({1, 0});
  b.graph.operations[0] = copy(x, y, offsets({0, 0}), CopyPolicy::LocalKernel);
  EXPECT_EQ(expand_tiles_cached(b.graph, false, false, geometry), std::unexpected(ExpansionError::invalid_copy_plan()));
}

TEST(LowerCopies, SameTileCopiesNeedNoExchange) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  GraphBuilder b(2);
  const auto x = b.input(f16({8, 8}, row_major(2)));
  const auto y = b.value(f16({8, 8}, row_major(2)));
  b.graph.outputs = {y};
  // Default copy between identical layouts on the same tiles.
  b.add(copy(x, y));
  const auto g = expanded(b.graph);
  ASSERT_TRUE(g);
  EXPECT_EQ(steps(*g), "C0 C1 ");
  EXPECT_TRUE(g->exchanges.empty());
  // No exchange phase was scheduled, so the debug event is never logged.
  EXPECT_TRUE(capture.find("scheduled exchange phase").empty());
  // The passes then turn both same-layout copies into aliases.
  GeometryCache geometry;
  const auto passed = expand_tiles_cached(b.graph, false, false, geometry);
  ASSERT_TRUE(passed);
  // After the passes, both span copies are gone and no step remains.
  EXPECT_EQ(steps(**passed), "");
}

TEST(LowerCopies, ExchangePhaseEvent) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  Program p;
  const auto y = p.replicated();
  p.b.add(copy(p.x, y, {}, CopyPolicy::DirectRetile, PackingPolicy::Direct, OperationId(5)));
  ASSERT_TRUE(expanded(p.b.graph));
  const auto events = capture.find("scheduled exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::low::expand");
  // x is value 0 and y value 1. The fields are logged in debug form, so optionals appear as
  // Some(...).
  EXPECT_EQ(events[0].field_text("phase"), "0");
  EXPECT_EQ(events[0].field_text("operation"), "Some(OperationId(5))");
  EXPECT_EQ(events[0].field_text("value"), "Some(MidValueId(1))");
  EXPECT_EQ(events[0].field_text("reason"), "LayoutRearrangement");
}

TEST(LowerCopies, UnwrittenDestinationShardsAreZeroed) {
  // y's rows 4..8 (tile 1) lie beyond x, which has 4 rows.
  GraphBuilder b(2);
  const auto x = b.input(f16({4, 8}, row_major(1)));
  const auto y = b.value(f16({8, 8}, row_major(2)));
  b.graph.outputs = {y};
  // The Staged packing here exchanges only the rows x actually holds.
  b.add(copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Staged, OperationId(3)));
  const auto g = expanded(b.graph);
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->kernels.empty());
  const auto& fill = g->kernels[0];
  // 64 is the byte size of 4 rows x 8 columns of F16, the part of y that x does not cover.
  EXPECT_EQ(fill.metadata->kind, (MidOperationKind{MidOperationKind::FillZero{{0, 64, 1, 64}, false}}));
  // The zero fill carries the copy's operation and value, with reason OperatorInputs.
  EXPECT_EQ(fill.metadata->provenance, (WorkProvenance{OperationId(3), y, WorkReason::OperatorInputs}));
  // Shards 0 and 1 are x's and y's first shard, so y's tile-1 shard is shard 2.
  EXPECT_EQ(fill.outputs, (std::vector<ShardView>{ShardView{BlockValueId(2), rows(4, 8)}}));
  // The fill is the first step, ahead of anything the exchange needs.
  EXPECT_EQ(steps(*g).substr(0, 3), "K1 ");
}

TEST(LowerCopies, Errors) {
  // Calls lower_copies directly on a single-tile builder. `views` stands in for the per-value view
  // lists the driver would build.
  const auto lower = [](vyr_codegen::mid::MidOperation op, std::vector<std::vector<ShardView>> views) {
    vyr_codegen::low::expand::TileGraphBuilder builder;
    GeometryCache geometry;
    builder.geometry = &geometry;
    builder.graph.tiles = 1;
    builder.graph.views = std::move(views);
    vyr_codegen::low::graph::BlockRegion region;
    const vyr_codegen::mid::MidOperation ops[] = {std::move(op)};
    return builder.lower_copies(ops, region);
  };
  // gelu is not a copy, so lower_copies rejects it as a copy plan.
  EXPECT_EQ(lower(gelu(id(0), id(1)), {}), std::unexpected(ExpansionError::invalid_copy_plan()));
  auto two_inputs = copy(id(0), id(1));
  two_inputs.inputs.push_back(id(0));
  EXPECT_EQ(lower(two_inputs, {}), std::unexpected(ExpansionError::result_arity()));
  auto no_result = copy(id(0), id(1));
  no_result.results.clear();
  EXPECT_EQ(lower(no_result, {}), std::unexpected(ExpansionError::result_arity()));
  const std::vector<ShardView> some{ShardView{BlockValueId(0), {}}};
  // Value 0 has an empty view list, which counts as unknown.
  EXPECT_EQ(lower(copy(id(0), id(1)), {{}, some}), std::unexpected(ExpansionError::unknown_value(id(0))));
  // With a single view list, value 1 has no entry at all.
  EXPECT_EQ(lower(copy(id(0), id(1)), {some}), std::unexpected(ExpansionError::unknown_value(id(1))));
  EXPECT_EQ(lower(copy(id(0), id(1)), {some, {}}), std::unexpected(ExpansionError::unknown_value(id(1))));
}

// Every policy in one program, with a compute step between the batches.
MidGraph all_policies(uint16_t tiles) {
  // tiles must be at least 8, so that tiles / 8 leaves at least one tile; the tests use 8, 16 and
  // 64.
  GraphBuilder b(tiles);
  const auto x = b.input(f16({256, 64}, row_major(tiles)));
  const auto mid = b.value(f16({256, 64}, row_major(tiles / 2)));
  b.add(copy(x, mid, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(1)));
  const auto blocked = b.value(f16({256, 64}, with_order(row_major(tiles / 2), block_matrix())));
  // The zero offset keeps the local kernel legal, as in LocalKernelRearrangesEachShardInPlace.
  b.add(copy(mid, blocked, offsets({0, 0}), CopyPolicy::LocalKernel, PackingPolicy::Direct, OperationId(2)));
  const auto back = b.value(f16({256, 64}, row_major(tiles / 4)));
  b.add(copy(blocked, back, {}, CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged, OperationId(3)));
  const auto g1 = b.value(f16({256, 64}, row_major(tiles / 4)));
  b.add(gelu(back, g1, OperationId(4))).operands = {vyr_codegen::mid::OperandIndexing::elementwise(0)};
  const auto retiled = b.value(f16({256, 64}, row_major(tiles / 8)));
  b.add(copy(g1, retiled, {}, CopyPolicy::DirectRetile, PackingPolicy::Direct, OperationId(5)));
  // Four copies of the whole value, placed on tiles 1, 3, 5 and 7.
  const auto everywhere = b.value(f16({256, 64}, row_major(1, 4)));
  b.graph.values[everywhere.index()].owners = OwnerMap::from_tiles({1, 3, 5, 7});
  b.add(copy(retiled, everywhere, {}, CopyPolicy::GatherThenMulticast, PackingPolicy::Direct, OperationId(6)));
  b.graph.outputs = {everywhere};
  return b.graph;
}

TEST(LowerCopies, WholeProgramOfEveryPolicy) {
  const auto g = expanded(all_policies(16));
  ASSERT_TRUE(g);
  // At least three exchange phases and some span copies appear. Exact counts depend on the tile
  // count and are not pinned down here.
  EXPECT_GE(g->exchanges.size(), 3u);
  EXPECT_FALSE(g->copies.empty());
  // The cycle model prices the whole graph.
  const auto cycles = vyr_codegen::estimate::program::program_cycles(*g, std::nullopt);
  ASSERT_TRUE(cycles) << vyr_support::debug(cycles.error());
  EXPECT_GT(cycles->exchange, 0u);
  // Exchange time is only part of the total, which also prices kernels and copies.
  EXPECT_GT(cycles->cycles, cycles->exchange);
}

// The low passes only remove or regroup work: the priced program never gets
// slower through them.
TEST(LowerCopies, PassesNeverAddCycles) {
  for (uint16_t tiles : {uint16_t{8}, uint16_t{16}, uint16_t{64}}) {
    const MidGraph graph = all_policies(tiles);
    const auto before = expanded(graph);
    GeometryCache geometry;
    const auto after = expand_tiles_cached(graph, false, false, geometry);
    // `before` comes from expand_before_passes and `after` from the full pipeline with passes.
    ASSERT_TRUE(before && after.has_value());
    const auto cycles_before = vyr_codegen::estimate::program::program_cycles(*before, std::nullopt);
    const auto cycles_after = vyr_codegen::estimate::program::program_cycles(**after, std::nullopt);
    ASSERT_TRUE(cycles_before && cycles_after);
    EXPECT_LE(cycles_after->cycles, cycles_before->cycles) << tiles;
  }
}

TEST(LowerCopies, SameGraphWhateverTheThreadCount) {
  const MidGraph graph = all_policies(64);
  const auto run = [&](int threads) {
    // The arena caps parallelism at `threads`, so expansion runs once serially and once with four
    // threads.
    tbb::task_arena arena(threads);
    std::shared_ptr<const TileGraph> g;
    arena.execute([&] { g = expanded(graph); });
    return g;
  };
  const auto one = run(1);
  const auto many = run(4);
  ASSERT_TRUE(one && many);
  // Whole-graph equality: shard numbering, step order and phases must not depend on scheduling.
  EXPECT_EQ(*one, *many);
}

TEST(LowerCopies, StagedLogicalCopyUnpacksPanelSourcesFirst) {
  GraphBuilder b(2);
  const auto x = b.input(f16({32, 16}, with_order(row_major(2), block_matrix())));
  const auto y = b.value(f16({32, 16}, row_major(2)));
  b.graph.outputs = {y};
  b.add(copy(x, y, {}, CopyPolicy::StageLogicalThenTransform, PackingPolicy::Staged, OperationId(4)));
  const auto g = expanded(b.graph);
  ASSERT_TRUE(g);
  // x's two shards, y's two, then one staging shard per view of x.
  ASSERT_EQ(g->shards.size(), 6u);
  for (uint32_t s = 4; s < 6; ++s) {
    EXPECT_EQ(g->shards[s].definition, ShardDefinition{ShardDefinition::Staging{}});
    EXPECT_EQ(g->shards[s].tile, s - 4);
    // Staging shards use row-major order whatever the source's order, so the later steps read
    // plain rows.
    EXPECT_TRUE(g->shards[s].tensor_type.format.layout.order.is_row_major());
  }
  ASSERT_GE(g->kernels.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(g->kernels[k].metadata->kind.is<MidOperationKind::Rearrange>());
    // Kernel k unpacks x's panel shard on tile k into staging shard 4 + k.
    EXPECT_EQ(g->kernels[k].outputs[0].shard, BlockValueId(static_cast<uint32_t>(4 + k)));
    EXPECT_EQ(g->kernels[k].metadata->provenance, (WorkProvenance{OperationId(4), y, WorkReason::LayoutRearrangement}));
  }
  EXPECT_EQ(steps(*g).substr(0, 6), "K0 K1 ");
  // Source and destination shards share tiles, so no exchange is needed.
  EXPECT_EQ(steps(*g).find('X'), std::string::npos);
}

TEST(LowerCopies, StagedReshapingCopyUnpacksF16AndRefusesF8) {
  for (const bool f8 : {false, true}) {
    GraphBuilder b(1);
    auto type = f16({32, 32}, with_order(row_major(1), block_matrix()));
    // Switches both operands to the F8 precision; the F16 pass keeps f16.
    if (f8) type.format.precision = vyr_codegen::tensor::layout::Precision::f8f143(0);
    const auto x = b.input(type);
    auto result_type = f16({64, 16}, row_major(1));
    result_type.format.precision = type.format.precision;
    const auto y = b.value(result_type);
    b.graph.outputs = {y};
    // The coordinate mapping reshapes 32 x 32 into 64 x 16, and with Staged packing the copy has
    // to unpack the block-matrix source.
    b.add(copy(x, y, vyr_codegen::mid::CoordinateMapping{{}, view(1, 0, 2)}, CopyPolicy::Automatic,
               PackingPolicy::Staged));
    GeometryCache geometry;
    const auto g = expand_tiles_cached(b.graph, false, false, geometry);
    if (f8) {
      // The F8 run is refused.
      EXPECT_EQ(g, std::unexpected(ExpansionError::invalid_operator_plan()));
    } else {
      ASSERT_TRUE(g) << vyr_support::debug(g.error());
      // The F16 run's first kernel is the Rearrange that unpacks it.
      EXPECT_TRUE((*g)->kernels[0].metadata->kind.is<MidOperationKind::Rearrange>());
    }
  }
}

TEST(LowerCopies, DirectReshapingCopyNeedsPanels) {
  GraphBuilder b(1);
  const auto x = b.input(f16({32, 32}, row_major(1)));
  const auto y = b.value(f16({64, 16}, row_major(1)));
  b.graph.outputs = {y};
  b.add(copy(x, y, vyr_codegen::mid::CoordinateMapping{{}, view(1, 0, 2)}, CopyPolicy::DirectRetile,
             PackingPolicy::Direct));
  GeometryCache geometry;
  // DirectRetile with Direct packing cannot reshape here, so the copy plan is rejected.
  EXPECT_EQ(expand_tiles_cached(b.graph, false, false, geometry), std::unexpected(ExpansionError::invalid_copy_plan()));
  b.graph.operations[0] = copy(x, y, vyr_codegen::mid::CoordinateMapping{{}, view(1, 0, 2)}, CopyPolicy::Automatic,
                               PackingPolicy::Direct);
  // The same reshape is accepted once the policy is Automatic; the cache from the failed run is
  // reused.
  EXPECT_TRUE(expand_tiles_cached(b.graph, false, false, geometry));
}

TEST(LowerCopies, OnlyUnwrittenShardsOwningTheirStorageAreZeroed) {
  // x: rows 0..4 on tile 0; y: rows 0..4 on tile 0 and rows 4..8 on tile 1,
  // the latter defined as given; shard 3 is another value's on tile 1.
  const auto lowered = [](ShardDefinition definition, uint32_t columns = 8,
                          std::optional<ExpansionError> error = std::nullopt) {
    GeometryCache geometry;
    vyr_codegen::low::expand::TileGraphBuilder builder;
    builder.geometry = &geometry;
    builder.graph.tiles = 2;
    const auto type = f16({8, columns}, row_major(2));
    const auto rows_of = [columns](uint32_t from, uint32_t to) {
      return std::vector<ShardExtent>{{0, from, to, to}, {1, 0, columns, columns}};
    };
    builder.graph.shards = {
        {BlockValueId(0), 0, f16({4, columns}), rows_of(0, 4), ShardDefinition{ShardDefinition::Value{id(0)}}},
        {BlockValueId(1), 0, type, rows_of(0, 4), ShardDefinition{ShardDefinition::Value{id(1)}}},
        {BlockValueId(2), 1, type, rows_of(4, 8), definition},
        {BlockValueId(3), 1, type, rows_of(4, 8), ShardDefinition{ShardDefinition::Value{id(2)}}}};
    builder.graph.views = {{ShardView{BlockValueId(0), rows_of(0, 4)}},
                           {ShardView{BlockValueId(1), rows_of(0, 4)}, ShardView{BlockValueId(2), rows_of(4, 8)}}};
    vyr_codegen::low::graph::BlockRegion region;
    // The copy has no operation id, so any fill's provenance names no operation.
    const vyr_codegen::mid::MidOperation ops[] = {copy(id(0), id(1), {}, CopyPolicy::DirectRetile)};
    const auto r = builder.lower_copies(ops, region);
    if (error) {
      EXPECT_EQ(r, std::unexpected(*error));
    } else {
      EXPECT_TRUE(r) << vyr_support::debug(r.error());
    }
    std::vector<WorkProvenance> fills;
    for (const auto& run : builder.graph.kernels) {
      if (run.metadata->kind.is<MidOperationKind::FillZero>()) fills.push_back(run.metadata->provenance);
    }
    return fills;
  };
  // Only a shard defined as a value, and so owning its storage, is zero-filled for rows 4..8 that
  // x does not cover.
  EXPECT_EQ(lowered(ShardDefinition{ShardDefinition::Value{id(1)}}),
            (std::vector<WorkProvenance>{{std::nullopt, id(1), WorkReason::LayoutRearrangement}}));
  // Alias and Staging shards get no fill, since their bytes belong to another shard or are staging
  // space.
  EXPECT_TRUE(lowered(ShardDefinition{ShardDefinition::Alias{BlockValueId(3)}}).empty());
  EXPECT_TRUE(lowered(ShardDefinition{ShardDefinition::Staging{}}).empty());
  // 4 rows of 2^29 F16 elements: 2^32 bytes, one more than 32 bits hold.
  lowered(ShardDefinition{ShardDefinition::Value{id(1)}}, 1u << 29,
          ExpansionError::storage(vyr_codegen::storage::StorageError::overflow()));
}

TEST(LowerCopies, StagedDestinationIsConvertedOrCopiedAfterTheExchange) {
  const struct {
    vyr_codegen::tensor::layout::Precision precision;
    const char* last_step;
  } cases[] = {
      {vyr_codegen::tensor::layout::Precision::f16(), "K1 "},  // a Rearrange from the staging shard
      {vyr_codegen::tensor::layout::Precision::f32(), "C1 "},  // a span copy suffices
  };
  for (const auto& c : cases) {
    GraphBuilder b(2);
    auto source = f16({16, 16}, row_major(1));
    source.format.precision = c.precision;
    const auto x = b.input(source);
    auto blocked = f16({16, 16}, with_order(row_major(1), block_matrix()));
    blocked.format.precision = c.precision;
    const auto y = b.value(blocked);
    b.graph.values[y.index()].owners = OwnerMap::from_tiles({1});
    b.graph.outputs = {y};
    b.add(copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Staged));
    const auto g = expanded(b.graph);
    ASSERT_TRUE(g);
    // Shard 0 is x, shard 1 is y on tile 1, and shard 2 is the row-major staging shard the
    // exchange writes into.
    ASSERT_EQ(g->shards.size(), 3u);
    const auto& staging = g->shards[2];
    EXPECT_EQ(staging.tile, 1);
    EXPECT_EQ(staging.definition, ShardDefinition{ShardDefinition::Staging{}});
    EXPECT_TRUE(staging.tensor_type.format.layout.order.is_row_major());
    const std::string all = steps(*g);
    // After the exchange only the work that moves the staged data.
    const size_t exchange = all.find("X ");
    ASSERT_NE(exchange, std::string::npos) << all;
    const std::string after = all.substr(exchange + 2);
    ASSERT_FALSE(after.empty());
    // Every token after the exchange must be the expected one. Tokens are 3 characters, as tiles
    // here are 0 or 1.
    for (size_t at = 0; at < after.size(); at += 3) EXPECT_EQ(after.substr(at, 3), c.last_step) << all;
    ASSERT_EQ(g->exchanges.size(), 1u);
    // The exchange targets the staging shard, not y directly.
    EXPECT_EQ(g->exchanges[0].exchanges[0].destinations[0].shard, BlockValueId(2));
    if (c.last_step[0] == 'K') {
      // The last kernel reads the staging shard and writes y.
      const auto& run = g->kernels.back();
      EXPECT_TRUE(run.metadata->kind.is<MidOperationKind::Rearrange>());
      EXPECT_EQ(run.inputs[0].shard, BlockValueId(2));
      EXPECT_EQ(run.outputs[0].shard, BlockValueId(1));
    }
  }
}

TEST(LowerCopies, UncoveredBytesOfAStagedDestinationAreClearedInTheStagingShard) {
  // x holds the first 8 of y's 16 rows.
  GraphBuilder b(2);
  const auto x = b.input(f16({8, 16}, row_major(1)));
  const auto y = b.value(f16({16, 16}, with_order(row_major(1), block_matrix())));
  b.graph.values[y.index()].owners = OwnerMap::from_tiles({1});
  b.graph.outputs = {y};
  b.add(copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Staged));
  const auto g = expanded(b.graph);
  ASSERT_TRUE(g);
  std::vector<BlockValueId> cleared;
  for (const auto& run : g->kernels) {
    // Collects the output shard of each zero fill.
    if (run.metadata->kind.is<MidOperationKind::FillZero>()) cleared.push_back(run.outputs[0].shard);
  }
  // Rows 8..16 of the row-major staging shard: bytes 256..512.
  EXPECT_EQ(cleared, (std::vector<BlockValueId>{BlockValueId(2)}));
  // Run 0 is this fill, so clearing comes before any data reaches the staging shard.
  EXPECT_EQ(g->kernels[0].metadata->kind, (MidOperationKind{MidOperationKind::FillZero{{256, 256, 1, 256}, false}}));
}

}  // namespace
