/*
 * Tests merge_copies on two-tile graphs. Each case lays out copy, kernel, repeat or exchange steps
 * and runs the pass through a helper that hands over the old copy list and collects the rebuilt
 * one. It then checks the fold count, the renumbered steps and the records. The default binder
 * leaves a width of 8 on each record it makes, so that width shows a record came from a fold
 * rather than from the old list.
 */
#include "vyr_codegen/low/passes/movement/merge_copies.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_codegen/low/uses.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::low::copy::CopyOperation;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::graph::CopyStep;
using vyr_codegen::low::graph::LocalCopyId;
using vyr_codegen::low::passes::movement::CopyBinder;
using vyr_codegen::low::passes::movement::merge_copies;
using vyr_codegen::storage::StorageError;
using vyr_codegen::tensor::layout::Precision;

// Shards 0 (X) and 1 (Y) on tile 0, 2 and 3 on tile 1: 256 one-byte
// elements each.
TileGraph two_tiles() {
  TileGraph g;
  g.tiles = 2;
  const auto f8 = format(Precision::f8f143(0));
  // Shards 0 and 1 get tile 0 and shards 2 and 3 get tile 1; with a one-byte precision the byte
  // offsets used by the copies below equal element indices.
  for (uint32_t s = 0; s < 4; ++s) g.shards.push_back(shard(s, dense({256}), owned(s), s < 2 ? 0 : 1, f8));
  return g;
}

// Marks a folded record so the test sees that the binder made it.
const CopyBinder rebind = [](const CopyRun& pending, const CopyOperation<BlockValueId>& folded,
                             std::span<const BlockValue>) -> vyr_codegen::storage::StorageResult<CopyRun> {
  // Starting from the pending record keeps its other fields; only the operation is replaced by the
  // folded one, and width 8 marks the result.
  CopyRun run = pending;
  run.operation = folded;
  run.width = 8;
  return run;
};

uint64_t merge(TileGraph& g, const CopyBinder& bind = rebind) {
  // The roots are copied into a uint32_t vector because merge_copies takes them as a span of that
  // type.
  const auto wide = vyr_codegen::low::uses::storage_roots(g.shards);
  const std::vector<uint32_t> roots(wide.begin(), wide.end());
  // std::exchange empties g.copies, so merge_copies writes the rebuilt list into it while reading
  // the old records from `old`.
  const std::vector<CopyRun> old = std::exchange(g.copies, {});
  auto merged = merge_copies(g.region, old, g.copies, roots, g.shards, bind);
  // On failure the test fails and the helper reports 0 folds.
  EXPECT_TRUE(merged.has_value());
  return merged.value_or(0);
}

// In a rebuilt step the copy id is the record's position in the rebuilt list, not in the old one.
BlockOperation copy_step(uint16_t tile, uint32_t id) { return {CopyStep{tile, LocalCopyId(id)}}; }

TEST(MergeCopies, AdjacentCopiesOfOneTileFold) {
  TileGraph g = two_tiles();
  // a covers [0, 100) of shards 0 and 1 on tile 0; `other` is a tile 1 copy, so it does not end
  // a's pending copy; b starts at 100 on both sides and folds into a.
  const auto a = add_copy(g, contiguous_copy(0, 0, 1, 0, 100));
  const auto other = add_copy(g, contiguous_copy(2, 0, 3, 0, 16), 1);
  const auto b = add_copy(g, contiguous_copy(0, 100, 1, 100, 64));
  g.region.operations = {a, other, b};
  EXPECT_EQ(merge(g), 1u);
  // Old ids were a 0, other 1, b 2; b's step is gone and other stays 1 because its record comes
  // second in region order.
  EXPECT_EQ(g.region.operations, (std::vector<BlockOperation>{copy_step(0, 0), copy_step(1, 1)}));
  ASSERT_EQ(g.copies.size(), 2u);
  // The folded record spans 100 + 64 = 164 bytes from offset 0.
  EXPECT_EQ(g.copies[0].operation, (CopyOperation<BlockValueId>{vyr_codegen::low::copy::CopyPattern::contiguous(),
                                                                 BlockValueId(0), 0, BlockValueId(1), 0, 164}));
  EXPECT_EQ(g.copies[0].width, 8u);
}

TEST(MergeCopies, KernelOfTheSameTileEndsThePendingCopy) {
  const auto merged_with_kernel_on = [](uint16_t tile) {
    TileGraph g = two_tiles();
    const auto a = add_copy(g, contiguous_copy(0, 0, 1, 0, 100));
    // The kernel reads shard 0 on tile 0 or shard 2 on tile 1; only the tile 0 kernel ends a's
    // pending copy, so b folds only in the tile 1 case.
    const auto k = add_kernel(g, gelu_run(g, {tile == 0 ? 0u : 2u}, {}), tile);
    const auto b = add_copy(g, contiguous_copy(0, 100, 1, 100, 64));
    g.region.operations = {a, k, b};
    return merge(g);
  };
  EXPECT_EQ(merged_with_kernel_on(0), 0u);
  EXPECT_EQ(merged_with_kernel_on(1), 1u);
}

TEST(MergeCopies, FoldingConditions) {
  const auto merged = [](CopyRun second, std::optional<int32_t> y_shift = std::nullopt) {
    TileGraph g = two_tiles();
    // With a shift, shard 1 is defined inside shard 0's storage at that byte offset, so source and
    // destination share one storage.
    if (y_shift) g.shards[1].definition = shifted(0, *y_shift);
    const auto a = add_copy(g, contiguous_copy(0, 0, 1, 0, 100));
    const auto b = add_copy(g, std::move(second));
    g.region.operations = {a, b};
    return merge(g);
  };
  // Each later case changes one thing in b relative to a, which copies [0, 100) of shard 0 into
  // [0, 100) of shard 1: a one-byte source gap, a destination starting one byte early, another
  // source shard, a strided pattern, or a shared storage; only the exact continuation folds.
  EXPECT_EQ(merged(contiguous_copy(0, 100, 1, 100, 64)), 1u);
  EXPECT_EQ(merged(contiguous_copy(0, 101, 1, 100, 64)), 0u);  // source gap
  EXPECT_EQ(merged(contiguous_copy(0, 100, 1, 99, 64)), 0u);   // destination overlap
  EXPECT_EQ(merged(contiguous_copy(2, 100, 1, 100, 64)), 0u);  // another source
  EXPECT_EQ(merged(strided_copy(0, 100, 1, 100, vyr_codegen::low::copy::CopyPattern::strided(2, 32, 32, 32))), 0u);
  // Source and destination in one storage.
  EXPECT_EQ(merged(contiguous_copy(0, 100, 1, 100, 64), 128), 0u);
}

TEST(MergeCopies, SumsThatOverflowThirtyTwoBitsNeverFold) {
  TileGraph g = two_tiles();
  // a ends at 0xFFFFFFF0 on both sides and b starts there, so the ranges are adjacent, but
  // 0xFFFFFFF0 + 0x20 exceeds 2^32 - 1 and the count stays 0.
  const auto a = add_copy(g, contiguous_copy(0, 0, 1, 0, 0xFFFFFFF0u));
  const auto b = add_copy(g, contiguous_copy(0, 0xFFFFFFF0u, 1, 0xFFFFFFF0u, 0x20));
  g.region.operations = {a, b};
  EXPECT_EQ(merge(g), 0u);
}

TEST(MergeCopies, RebuildsTheListInRegionOrder) {
  // Record 0 is used by no step (eliminated earlier); the repeat body's copy
  // is numbered where the repeat stands; an exchange ends the pending copy.
  TileGraph g = two_tiles();
  // Record 0 has no step, so it is dropped and every later record moves down one: first 1 to 0,
  // inner 2 to 1, after 3 to 2, last 4 to 3.
  add_copy(g, contiguous_copy(0, 0, 1, 0, 8));
  const auto first = add_copy(g, contiguous_copy(0, 0, 1, 0, 8));
  const auto inner = add_copy(g, contiguous_copy(2, 0, 3, 0, 8), 1);
  const auto after = add_copy(g, contiguous_copy(0, 8, 1, 8, 8));
  const auto exchange = add_exchange(g, {});
  const auto last = add_copy(g, contiguous_copy(0, 16, 1, 16, 8));
  // first and after are adjacent on both sides, as are after and last, yet the count stays 0 with
  // the repeat and the exchange standing between them.
  g.region.operations = {first, repeat_step({inner}, {}), after, exchange, last};
  EXPECT_EQ(merge(g), 0u);
  EXPECT_EQ(g.region.operations, (std::vector<BlockOperation>{copy_step(0, 0), repeat_step({copy_step(1, 1)}, {}),
                                                              copy_step(0, 2), exchange, copy_step(0, 3)}));
  ASSERT_EQ(g.copies.size(), 4u);
  // Record 1 is the repeat body's copy (source shard 2), numbered before `after` because the
  // repeat comes first; record 3 is `last`, still at source offset 16.
  EXPECT_EQ(g.copies[1].operation.source, BlockValueId(2));
  EXPECT_EQ(g.copies[3].operation.source_offset, 16u);
}

TEST(MergeCopies, BindingErrorsEndThePass) {
  TileGraph g = two_tiles();
  g.region.operations = {add_copy(g, contiguous_copy(0, 0, 1, 0, 100)), add_copy(g, contiguous_copy(0, 100, 1, 100, 64))};
  const CopyBinder refuse = [](const CopyRun&, const CopyOperation<BlockValueId>&, std::span<const BlockValue>)
      -> vyr_codegen::storage::StorageResult<CopyRun> { return std::unexpected(StorageError::invalid_view()); };
  // merge() is not used here because it expects success; its setup is repeated inline.
  const auto wide = vyr_codegen::low::uses::storage_roots(g.shards);
  const std::vector<uint32_t> roots(wide.begin(), wide.end());
  const std::vector<CopyRun> old = std::exchange(g.copies, {});
  EXPECT_EQ(merge_copies(g.region, old, g.copies, roots, g.shards, refuse),
            std::unexpected(StorageError::invalid_view()));
}

}  // namespace
