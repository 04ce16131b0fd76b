/*
 * Tests project and lower_to_tiles, which turn one BlockRegion into a step list per tile. Exchange
 * steps go onto every tile, kernel and copy steps onto the tile they name, and checkpoints onto
 * every tile only when asked, never inside repeat bodies. Each repeat becomes one RepeatRun per
 * binding, appended to a shared list after the runs of repeats nested in its body. The enclosing
 * list then refers to each run by its position in that list.
 */
#include "vyr_codegen/low.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::graph::OperationId;
using vyr_codegen::low::lower_to_tiles;
using vyr_codegen::low::project;
using vyr_codegen::low::RepeatRun;
using vyr_codegen::low::TileOperation;
using vyr_codegen::low::TileWorkList;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockRegion;
using vyr_codegen::low::graph::BlockRepeat;
using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::CheckpointStep;
using vyr_codegen::low::graph::CopyStep;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::ExchangeStep;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::KernelStep;
using vyr_codegen::low::graph::LocalCopyId;
using vyr_codegen::low::graph::RepeatInvariant;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;

// The kernel step names tile 2 and the copy step tile 0, so a four-tile projection shows which
// tiles receive each.
const ExchangeStep exchange0{ExchangePhaseId(0)};
const KernelStep kernel_on_2{2, KernelRunId(0)};
const CopyStep copy_on_0{0, LocalCopyId(0)};
const CheckpointStep stop{1, OperationId(7)};

// Flattens the work lists to their steps while checking that list t is for tile t, so expectations
// only spell out steps.
std::vector<std::vector<TileOperation>> steps_of(const std::vector<TileWorkList>& lists) {
  std::vector<std::vector<TileOperation>> out;
  for (size_t t = 0; t < lists.size(); ++t) {
    EXPECT_EQ(lists[t].tile, t);
    out.push_back(lists[t].steps);
  }
  return out;
}

TEST(Project, ExchangesOnEveryTileKernelsAndCopiesOnTheirOwn) {
  const BlockRegion region{{{exchange0}, {kernel_on_2}, {copy_on_0}}};
  std::vector<RepeatRun> repeats;
  // Four tiles: the exchange lands on all of them, the copy only on tile 0 and the kernel only on
  // tile 2, each in region order.
  EXPECT_EQ(steps_of(project(region, 4, repeats, false)),
            (std::vector<std::vector<TileOperation>>{
                {{exchange0}, {copy_on_0}}, {{exchange0}}, {{exchange0}, {kernel_on_2}}, {{exchange0}}}));
  EXPECT_TRUE(repeats.empty());
}

TEST(Project, CheckpointsOnlyWhenAsked) {
  const BlockRegion region{{{kernel_on_2}, {stop}}};
  std::vector<RepeatRun> repeats;
  EXPECT_EQ(steps_of(project(region, 3, repeats, false)),
            (std::vector<std::vector<TileOperation>>{{}, {}, {{kernel_on_2}}}));
  // With checkpoints on, the stop lands on each of the three tiles after whatever that tile
  // already had.
  EXPECT_EQ(steps_of(project(region, 3, repeats, true)),
            (std::vector<std::vector<TileOperation>>{{{stop}}, {{stop}}, {{kernel_on_2}, {stop}}}));
}

TEST(Project, EmptyRegionGivesEmptyLists) {
  std::vector<RepeatRun> repeats;
  EXPECT_EQ(steps_of(project(BlockRegion{}, 5, repeats, true)), (std::vector<std::vector<TileOperation>>(5)));
}

// One binding per tile, binding tile t's invariant value 2t to 2t + 1, so the bindings differ and
// can be told apart in the runs.
BlockRepeat repeat_over(uint16_t tiles, BlockRegion body, uint32_t count, WorkProvenance provenance = {}) {
  BlockRepeat repeat;
  for (uint16_t t = 0; t < tiles; ++t) {
    BlockRepeatBinding binding;
    binding.tile = t;
    binding.invariant = {RepeatInvariant{BlockValueId(2 * t), BlockValueId(2 * t + 1)}};
    repeat.bindings.push_back(binding);
  }
  repeat.body = std::move(body);
  repeat.count = count;
  repeat.provenance = provenance;
  return repeat;
}

// A reference to the run at `position` in the repeats list.
TileOperation repeat_item(uint64_t position) { return {TileOperation::Repeat{position}}; }

TEST(Project, NestedRepeatRunsComeFirst) {
  const KernelStep kernel_on_0{0, KernelRunId(3)};
  const KernelStep kernel_on_1{1, KernelRunId(4)};
  const BlockRepeat inner = repeat_over(2, BlockRegion{{{kernel_on_0}, {kernel_on_1}, {stop}}}, 3);
  const WorkProvenance outer_work{OperationId(9), std::nullopt, WorkReason::Repeat};
  const BlockRepeat outer =
      repeat_over(2, BlockRegion{{{exchange0}, {BlockOperation::Repeat{inner}}, {kernel_on_1}}}, 5, outer_work);
  const BlockRegion region{{{stop}, {BlockOperation::Repeat{outer}}}};
  std::vector<RepeatRun> repeats;
  // Projecting the outer body projects the inner repeat first, so the inner runs take positions 0
  // and 1 and the outer runs 2 and 3.
  const auto lists = project(region, 2, repeats, true);
  // Top level: the checkpoint, then each tile's outer run.
  EXPECT_EQ(steps_of(lists), (std::vector<std::vector<TileOperation>>{{{stop}, repeat_item(2)},
                                                                      {{stop}, repeat_item(3)}}));
  ASSERT_EQ(repeats.size(), 4u);
  // Inner runs: no checkpoint inside a body, even when checkpoints are on.
  EXPECT_EQ(repeats[0], (RepeatRun{inner.bindings[0], TileWorkList{{{kernel_on_0}}, 0}, {}, 3}));
  EXPECT_EQ(repeats[1], (RepeatRun{inner.bindings[1], TileWorkList{{{kernel_on_1}}, 1}, {}, 3}));
  // Each run keeps its binding, its tile's part of the body, the repeat's provenance and count;
  // tile 0's outer body lacks kernel_on_1, which is for tile 1.
  EXPECT_EQ(repeats[2], (RepeatRun{outer.bindings[0], TileWorkList{{{exchange0}, repeat_item(0)}, 0}, outer_work, 5}));
  EXPECT_EQ(repeats[3], (RepeatRun{outer.bindings[1],
                                   TileWorkList{{{exchange0}, repeat_item(1), {kernel_on_1}}, 1},
                                   outer_work,
                                   5}));
}

TEST(Project, EmptyBindingStillRunsTheBody) {
  BlockRepeat repeat = repeat_over(3, BlockRegion{{{exchange0}, {kernel_on_2}}}, 2);
  // Tile 1's binding now has no invariant; its run must still exist and carry tile 1's body steps.
  repeat.bindings[1].invariant.clear();
  std::vector<RepeatRun> repeats;
  const auto lists = project(BlockRegion{{{BlockOperation::Repeat{repeat}}}}, 3, repeats, false);
  EXPECT_EQ(steps_of(lists),
            (std::vector<std::vector<TileOperation>>{{repeat_item(0)}, {repeat_item(1)}, {repeat_item(2)}}));
  ASSERT_EQ(repeats.size(), 3u);
  EXPECT_EQ(repeats[1].binding, BlockRepeatBinding{.tile = 1});
  // Tile 1 gets only the exchange, since the kernel names tile 2.
  EXPECT_EQ(repeats[1].body, (TileWorkList{{{exchange0}}, 1}));
  EXPECT_EQ(repeats[2].body, (TileWorkList{{{exchange0}, {kernel_on_2}}, 2}));
}

TEST(LowerToTiles, SharesTheGraph) {
  auto graph = std::make_shared<TileGraph>();
  graph->tiles = 4;
  graph->region = BlockRegion{{{exchange0}, {kernel_on_2}, {copy_on_0}, {stop}}};
  const std::shared_ptr<const TileGraph> shared = graph;
  const auto low = lower_to_tiles(shared, true);
  EXPECT_EQ(low.graph, shared);
  // Three owners: the local graph, `shared` and low.graph, so lowering holds the same graph object
  // rather than a copy.
  EXPECT_EQ(shared.use_count(), 3);
  ASSERT_EQ(low.tiles.size(), 4u);
  EXPECT_EQ(low.tiles[2].steps, (std::vector<TileOperation>{{exchange0}, {kernel_on_2}, {stop}}));
  // Without checkpoints tile 1 receives only the exchange.
  EXPECT_EQ(lower_to_tiles(shared, false).tiles[1].steps, (std::vector<TileOperation>{{exchange0}}));
  EXPECT_TRUE(low.repeats.empty());
}

TEST(ProjectDeathTest, StepOnATileOutsideTheGraph) {
  const BlockRegion region{{{kernel_on_2}}};
  std::vector<RepeatRun> repeats;
  // A step naming tile 2 in a two-tile projection aborts with this message instead of producing
  // lists.
  EXPECT_DEATH(project(region, 2, repeats, false), "tile step on tile 2 of a 2-tile graph");
}

}  // namespace
