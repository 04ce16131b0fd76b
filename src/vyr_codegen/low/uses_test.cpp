/*
 * Checks StorageUses::analyze and the pre-order step numbering on small hand-built one-tile
 * graphs. Each test builds shards with the helpers below and places kernel, copy, exchange,
 * checkpoint and repeat steps in the top region. It then compares whole StorageUse records per
 * shard index, so first and last access, last write, write and shard counts and the three flags
 * are pinned at once. The last two tests exercise BlockRegion directly: retain filtering inside
 * repeat bodies, and walk visiting a repeat before its body, which is the order the numbering
 * relies on.
 */
#include "vyr_codegen/low/uses.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::OperationId;
using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::graph::CheckpointStep;
using vyr_codegen::low::graph::CopyStep;
using vyr_codegen::low::graph::LocalCopyId;
using vyr_codegen::low::uses::kToTheEnd;
using vyr_codegen::low::uses::StorageUse;
using vyr_codegen::low::uses::StorageUses;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidValueId;

// A one-tile graph holding just the given shards; each test fills in views, inputs, outputs and
// steps afterwards.
TileGraph with_shards(std::vector<BlockValue> shards) {
  TileGraph g;
  g.tiles = 1;
  g.shards = std::move(shards);
  return g;
}

// Shard s gets its own storage, so each is its own root unless a test rewrites its definition, as
// the first test does with an alias.
std::vector<BlockValue> owned_shards(uint32_t n) {
  std::vector<BlockValue> out;
  for (uint32_t s = 0; s < n; ++s) out.push_back(shard(s, dense({8}), owned(s)));
  return out;
}

// Arguments follow the field order of StorageUse so a record fits on one line: first access, last
// write, last access, writes, shard count, then repeat_live, never_written and uncontracted_read.
StorageUse use(std::optional<uint64_t> first, std::optional<uint64_t> last_write, uint64_t last, uint64_t writes,
               uint64_t shards, bool repeat_live, bool never_written, bool uncontracted) {
  return {first, last_write, last, writes, shards, repeat_live, never_written, uncontracted};
}

TEST(StorageUses, NumbersStepsDepthFirstAndExtendsRepeatLiveStorages) {
  // 0 graph input; 1 and its alias 2 share one storage; 6 is read before and
  // after the repeat but not inside it.
  auto shards = owned_shards(7);
  // Shard 2 now aliases shard 1, so both have root 1: the record at index 1 counts two shards and
  // the one at index 2 holds no accesses.
  shards[2].definition = alias(1);
  TileGraph g = with_shards(shards);
  g.views = {{whole(g.shards[0])}};
  g.inputs = {MidInput{"x", MidValueId(0), InputKind::HostInput}};
  const auto k1 = add_kernel(g, gelu_run(g, {0, 6}, {1}));
  const auto copy = add_copy(g, contiguous_copy(2, 0, 3, 0, 16));
  const auto k4 = add_kernel(g, gelu_run(g, {3}, {4}));
  const auto k5 = add_kernel(g, gelu_run(g, {4, 6}, {5}));
  // Numbering: k1 is step 1, the repeat 2, the copy 3, k4 4 and k5 5; the copy reads shard 2,
  // which is storage 1, and writes shard 3.
  g.region.operations = {k1, repeat_step({copy, k4}, {}), k5};

  const StorageUses u = StorageUses::analyze(g);
  EXPECT_EQ(u.roots, (std::vector<uint64_t>{0, 1, 1, 3, 4, 5, 6}));
  // The graph input starts at 0 and ends at its read by k1 at step 1; a kernel read leaves
  // uncontracted_read false.
  EXPECT_EQ(u.uses[0], use(0, std::nullopt, 1, 0, 1, false, true, false));
  // Read inside the repeat (steps 2..4) after a write before it.
  EXPECT_EQ(u.uses[1], use(1, 1, 4, 1, 2, true, false, true));
  // Index 2 is no root, so no access or shard is counted there, yet never_written is still set.
  EXPECT_EQ(u.uses[2], use(std::nullopt, std::nullopt, 0, 0, 0, false, true, false));
  // First touched inside the body: not live across iterations.
  EXPECT_EQ(u.uses[3], use(3, 3, 4, 1, 1, false, false, false));
  // Last read after the body ends.
  EXPECT_EQ(u.uses[4], use(4, 4, 5, 1, 1, false, false, false));
  EXPECT_EQ(u.uses[5], use(5, 5, 5, 1, 1, false, false, false));
  // Shard 6 is read at steps 1 and 5 but not in the body, so its range spans the repeat without
  // making it repeat_live.
  EXPECT_EQ(u.uses[6], use(1, std::nullopt, 5, 0, 1, false, true, false));
}

TEST(StorageUses, GraphInputsParametersAndOutputs) {
  TileGraph g = with_shards(owned_shards(4));
  g.views = {{whole(g.shards[0])}, {whole(g.shards[1])}, {whole(g.shards[2])}, {whole(g.shards[3])}};
  g.inputs = {MidInput{"x", MidValueId(0), InputKind::HostInput}, MidInput{"w", MidValueId(1), InputKind::Parameter}};
  g.outputs = {MidValueId(2), MidValueId(3)};
  // The single kernel is step 1 and writes shard 3; no step touches shards 0 to 2.
  g.region.operations = {add_kernel(g, gelu_run(g, {}, {3}))};
  const StorageUses u = StorageUses::analyze(g);
  // A host input nobody reads ends at 0, while the parameter below is kept to kToTheEnd.
  EXPECT_EQ(u.uses[0], use(0, std::nullopt, 0, 0, 1, false, true, false));
  EXPECT_EQ(u.uses[1], use(0, std::nullopt, kToTheEnd, 0, 1, false, true, false));
  // Output 2 is never written, so its only access is the output read at kToTheEnd, which counts as
  // an uncontracted read.
  EXPECT_EQ(u.uses[2], use(kToTheEnd, std::nullopt, kToTheEnd, 0, 1, false, true, true));
  EXPECT_EQ(u.uses[3], use(1, 1, kToTheEnd, 1, 1, false, false, true));
}

TEST(StorageUses, CheckpointsAndExchanges) {
  TileGraph g = with_shards(owned_shards(5));
  g.views = {{whole(g.shards[0])}, {whole(g.shards[1])}};
  // Provenance ties operation 1 to value 0 and operation 2 to value 1; the checkpoint at step 1
  // names operation 1.
  g.provenance = {{OperationId(1), {MidValueId(0)}}, {OperationId(2), {MidValueId(1)}}};
  const auto exchange =
      add_exchange(g, {{whole(g.shards[2]), {whole(g.shards[3]), whole(g.shards[4])}, {}}});
  // The exchange is step 2: it reads shard 2 without a padding contract and writes shards 3 and 4,
  // one write each.
  g.region.operations = {{CheckpointStep{0, OperationId(1)}}, exchange};
  const StorageUses u = StorageUses::analyze(g);
  EXPECT_EQ(u.uses[0], use(1, std::nullopt, 1, 0, 1, false, true, true));
  // The checkpoint of another operation does not read value 1.
  EXPECT_EQ(u.uses[1], use(std::nullopt, std::nullopt, 0, 0, 1, false, true, false));
  EXPECT_EQ(u.uses[2], use(2, std::nullopt, 2, 0, 1, false, true, true));
  EXPECT_EQ(u.uses[3], use(2, 2, 2, 1, 1, false, false, false));
  EXPECT_EQ(u.uses[4], use(2, 2, 2, 1, 1, false, false, false));
}

TEST(StorageUses, RepeatBindingsJoinStoragesAndShareWrites) {
  // Carried 0 -> 1 -> 2 -> 3 (0 written before the repeat), invariant 4 -> 5,
  // iterated [7, 8] -> 6.
  TileGraph g = with_shards(owned_shards(9));
  const auto k1 = add_kernel(g, gelu_run(g, {}, {0}));
  const auto body = add_kernel(g, gelu_run(g, {1, 5, 6}, {2}));
  BlockRepeatBinding binding;
  binding.carried = {{BlockValueId(0), BlockValueId(1), BlockValueId(2), BlockValueId(3)}};
  binding.invariant = {{BlockValueId(4), BlockValueId(5)}};
  binding.iterated = {{{BlockValueId(7), BlockValueId(8)}, BlockValueId(6)}};
  // k1 is step 1, the repeat step 2 and the body kernel step 3, which reads 1, 5 and 6 and writes
  // 2.
  g.region.operations = {k1, repeat_step({body}, {binding})};
  const StorageUses u = StorageUses::analyze(g);
  // Every joined storage gets first access 2 from the repeat's bindings and last access 3 from the
  // end of its body. Shard counts stay 1 because joining is not aliasing, and writes stay per
  // storage, while never_written is cleared along the whole carried chain.
  EXPECT_EQ(u.uses[0], use(1, 1, 3, 1, 1, true, false, true));
  EXPECT_EQ(u.uses[1], use(2, std::nullopt, 3, 0, 1, true, false, true));
  EXPECT_EQ(u.uses[2], use(2, 3, 3, 1, 1, true, false, true));
  EXPECT_EQ(u.uses[3], use(2, std::nullopt, 3, 0, 1, true, false, true));
  // Invariant and iterated storages are joined only to unwritten ones, so they stay never_written
  // while still live across iterations.
  for (uint32_t s : {4, 5, 6, 7, 8}) {
    EXPECT_TRUE(u.uses[s].never_written) << s;
    EXPECT_TRUE(u.uses[s].repeat_live) << s;
    EXPECT_EQ(u.uses[s].first_access, 2u) << s;
  }
}

TEST(BlockRegion, RetainFiltersRepeatBodiesAndKeepsRepeats) {
  const BlockOperation c0{CopyStep{0, LocalCopyId(0)}};
  const BlockOperation c1{CopyStep{0, LocalCopyId(1)}};
  const BlockOperation c2{CopyStep{0, LocalCopyId(2)}};
  BlockRegion region{{c0, repeat_step({c1}, {}), c2}};
  region.retain([](const BlockOperation& step) { return !std::holds_alternative<CopyStep>(step.value) ||
                                                         std::get<CopyStep>(step.value).copy.value == 2; });
  // Copy 0 goes and copy 2 stays; the body's copy 1 is dropped, but the emptied repeat itself is
  // kept.
  EXPECT_EQ(region, (BlockRegion{{repeat_step({}, {}), c2}}));
}

TEST(BlockRegion, WalkVisitsRepeatsBeforeTheirBodies) {
  const BlockOperation c0{CopyStep{0, LocalCopyId(0)}};
  const BlockOperation c1{CopyStep{0, LocalCopyId(1)}};
  const BlockOperation c2{CopyStep{0, LocalCopyId(2)}};
  const BlockRegion region{{c0, repeat_step({c1, repeat_step({c2}, {})}, {}), c2}};
  std::vector<std::pair<size_t, uint64_t>> seen;
  vyr_codegen::low::uses::for_each_numbered(region, [&](const BlockOperation& step, uint64_t number) {
    seen.emplace_back(step.value.index(), number);
  });
  // Variant index 1 is the copy step and 3 the repeat: the inner repeat, numbered 4, comes before
  // its copy at 5, and the outer copy is last at 6.
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, uint64_t>>{{1, 1}, {3, 2}, {1, 3}, {3, 4}, {1, 5}, {1, 6}}));
}

}  // namespace
