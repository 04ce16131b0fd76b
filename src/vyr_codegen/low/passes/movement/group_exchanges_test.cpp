/*
 * Tests exchange grouping on small graphs of one-byte shards. The `CopiesCommute` cases build a
 * copy and some transfers and check where byte overlap with one side writing blocks reordering,
 * across contiguous and strided copy sides, multi-span views, aliased shards and a binding error.
 * The `GroupExchanges` cases run `group_region` through `GroupFixture` and check which phases
 * fuse, where the steps end up and what provenance the merged phase gets. The `LowPasses` cases
 * run the whole pass list and check that emptied phases are dropped and the rest renumbered.
 */
#include "vyr_codegen/low/passes/movement/group_exchanges.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes.hpp"
#include "vyr_codegen/low/passes/testing.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::ExchangeStep;
using vyr_codegen::low::graph::KernelStep;
using vyr_codegen::low::graph::CopyStep;
using vyr_codegen::low::graph::LocalCopyId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::low::passes::movement::copies_commute;
using vyr_codegen::low::passes::movement::group_exchanges::group_region;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::storage::movement::CopyOrder;
using vyr_codegen::tensor::layout::Precision;

const auto f8 = format(Precision::f8f143(0));

// Shards 0..5 of 128 one-byte elements on tile 0.
TileGraph bytes_graph() {
  TileGraph g;
  g.tiles = 2;
  for (uint32_t s = 0; s < 6; ++s) g.shards.push_back(shard(s, dense({128}), owned(s), 0, f8));
  return g;
}

// A view over dimension 0 from `start` to `end`; with one-byte elements these are the bytes the
// tests name.
ShardView part(uint32_t shard, uint32_t start, uint32_t end) { return {BlockValueId(shard), {{0, start, end, end}}}; }

LogicalExchange transfer(ShardView source, std::vector<ShardView> destinations) {
  return {std::move(source), std::move(destinations), CopyOrder::Physical};
}

// A failed analysis is reported and counted as not commuting.
bool commute(const TileGraph& g, std::vector<BlockOperation> between, std::vector<LogicalExchange> transfers) {
  auto result = copies_commute(g.shards, g.copies, between, transfers);
  EXPECT_TRUE(result.has_value());
  return result.value_or(false);
}

TEST(CopiesCommute, ByteOverlapWithOneSideWriting) {
  TileGraph g = bytes_graph();
  // Copy bytes 32..64 of shard 0 into bytes 0..32 of shard 1.
  const auto copy = add_copy(g, contiguous_copy(0, 32, 1, 0, 32));
  // With no copy in between the answer is true, even though the transfer writes the very bytes the
  // copy reads.
  EXPECT_TRUE(commute(g, {}, {transfer(part(2, 0, 8), {part(0, 32, 64)})}));
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(0, 63, 64)})}));   // writes what it reads
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(0, 64, 72)})}));    // just after
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(0, 24, 32)})}));    // just before
  // The transfer reads 32..64 of shard 0 and writes shard 3, which the copy never touches.
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(0, 32, 64), {part(3, 0, 32)})}));   // both read
  // The copy writes byte 0 of shard 1, which the transfer reads.
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(1, 0, 1), {part(3, 0, 1)})}));     // reads what it writes
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(1, 31, 32)})}));   // writes what it writes
}

TEST(CopiesCommute, StridedRowsLeaveGaps) {
  TileGraph g = bytes_graph();
  // Two rows of 16 bytes at stride 64: source bytes 0..16 and 64..80.
  const auto copy = add_copy(g, strided_copy(0, 0, 1, 0, vyr_codegen::low::copy::CopyPattern::strided(2, 16, 64, 16)));
  // Bytes 16..64 fall in the gap: the first row whose end passes 16 is row 1, which begins at 64.
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 48), {part(0, 16, 64)})}));
  // Byte 15 is the last byte of row 0.
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 49), {part(0, 15, 64)})}));
  // Byte 64 is the first byte of row 1.
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 49), {part(0, 16, 65)})}));
  // Row 1 ends at 80, where the written range begins.
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 48), {part(0, 80, 128)})}));
  // Destination rows at stride 16 are back to back: bytes 0..32.
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 1), {part(1, 31, 32)})}));
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 1), {part(1, 32, 33)})}));
}

TEST(CopiesCommute, ContiguousSideAgainstManySpans) {
  TileGraph g = bytes_graph();
  // Shard 0 as 16 rows of 16 bytes; the transfer writes columns 0..4 of
  // every row (16 spans of 4 bytes, 16 apart).
  g.shards[0] = shard(0, dense({16, 16}), owned(0), 0, f8);
  const std::vector<LogicalExchange> columns{
      transfer(part(2, 0, 64), {ShardView{BlockValueId(0), {{0, 0, 16, 16}, {1, 0, 4, 4}}}})};
  // True when a copy of `bytes` bytes out of shard 0 at `offset` reads a written span; one-row
  // copies take the binary search path.
  const auto reads = [&](uint32_t offset, uint32_t bytes) {
    g.copies = {contiguous_copy(0, offset, 1, 0, bytes)};
    return !commute(g, {{CopyStep{0, LocalCopyId(0)}}}, columns);
  };
  EXPECT_TRUE(reads(240, 1));    // the first byte of the last span
  // The last span ends at 244, so no span ends after the base 244 and the search finds nothing.
  EXPECT_FALSE(reads(244, 12));  // the gap after it
  // The first span ending after 228 starts at 240, just past the read of 228..240.
  EXPECT_FALSE(reads(228, 12));  // the gap before it
  // One more byte reaches byte 240.
  EXPECT_TRUE(reads(228, 13));
  EXPECT_TRUE(reads(0, 1));
  EXPECT_FALSE(reads(4, 12));
  // A 200-byte read crosses several spans and takes the same single-row search.
  EXPECT_TRUE(reads(4, 200));    // spans several rows
}

TEST(CopiesCommute, AliasedEndpointsMeetInTheirStorage) {
  TileGraph g = bytes_graph();
  g.shards[4].definition = shifted(0, 40);  // shard 4's byte 0 is shard 0's byte 40
  const auto copy = add_copy(g, contiguous_copy(0, 32, 1, 0, 8));  // reads 32..40 of shard 0
  // The transfer writes shard 4 bytes 0..8, which are shard 0's 40..48, right after the copy's
  // 32..40.
  EXPECT_TRUE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(4, 0, 8)})}));
  g.copies[0].operation.bytes = 9;
  // Nine bytes read 32..41, reaching byte 40.
  EXPECT_FALSE(commute(g, {copy}, {transfer(part(2, 0, 8), {part(4, 0, 8)})}));
}

TEST(CopiesCommute, EndpointBindingErrorsAreReturned) {
  TileGraph g = bytes_graph();
  const auto copy = add_copy(g, contiguous_copy(0, 0, 1, 0, 8));
  const std::vector<BlockOperation> between{copy};
  // Elements 0..200 lie beyond the 128 of shard 0, so binding fails when the copy's read of shard
  // 0 is compared with this destination.
  const std::vector<LogicalExchange> transfers{transfer(part(2, 0, 8), {part(0, 0, 200)})};
  const auto result = copies_commute(g.shards, g.copies, between, transfers);
  ASSERT_FALSE(result.has_value());
}

// Phases: `first` and `second`, each one transfer into the given view.
struct GroupFixture {
  TileGraph g = bytes_graph();

  // Adds a phase with one transfer and the given provenance and returns its exchange step; an
  // absent operation or value becomes an empty provenance field.
  BlockOperation phase(std::optional<uint32_t> operation, ShardView source, ShardView destination,
                       std::optional<uint32_t> value = std::nullopt, WorkReason reason = WorkReason::OperatorKernel) {
    WorkProvenance provenance{operation ? std::optional(OperationId(*operation)) : std::nullopt,
                              value ? std::optional(MidValueId(*value)) : std::nullopt, reason};
    return add_exchange(g, {transfer(std::move(source), {std::move(destination)})}, provenance);
  }
  uint64_t group() {
    auto grouped = group_region(g.region, g.exchanges, g.copies, g.shards);
    EXPECT_TRUE(grouped.has_value());
    return grouped.value_or(0);
  }
};

BlockOperation exchange_step(uint32_t phase) { return {ExchangeStep{ExchangePhaseId(phase)}}; }

TEST(GroupExchanges, FusesPhasesOfOneOperation) {
  GroupFixture f;
  f.g.region.operations = {f.phase(1, part(2, 0, 8), part(3, 0, 8)), f.phase(1, part(2, 8, 16), part(3, 8, 16))};
  EXPECT_EQ(f.group(), 1u);
  // The second step is gone, and phase 1 stays in the list, emptied.
  EXPECT_EQ(f.g.region.operations, (std::vector<BlockOperation>{exchange_step(0)}));
  EXPECT_EQ(f.g.exchanges[0].exchanges.size(), 2u);
  EXPECT_TRUE(f.g.exchanges[1].exchanges.empty());
}

TEST(GroupExchanges, OtherOperationsOrMissingProvenanceNeverFuse) {
  for (const auto& [a, b] : std::vector<std::pair<std::optional<uint32_t>, std::optional<uint32_t>>>{
           {1, 2}, {std::nullopt, 1}, {1, std::nullopt}, {std::nullopt, std::nullopt}}) {
    GroupFixture f;
    f.g.region.operations = {f.phase(a, part(2, 0, 8), part(3, 0, 8)), f.phase(b, part(2, 8, 16), part(3, 8, 16))};
    EXPECT_EQ(f.group(), 0u);
    EXPECT_EQ(f.g.region.operations.size(), 2u);
  }
}

TEST(GroupExchanges, KernelsAndCheckpointsCloseTheGroupCopiesDoNot) {
  GroupFixture f;
  const auto kernel = add_kernel(f.g, gelu_run(f.g, {5}, {}));
  const auto copy = add_copy(f.g, contiguous_copy(4, 0, 5, 0, 8));
  // The kernel closes the group of phase 0 and the checkpoint that of phase 1; only phase 3 fuses
  // into phase 2 across the copy, which touches shards 4 and 5 while the transfers touch 2 and 3.
  f.g.region.operations = {f.phase(1, part(2, 0, 8), part(3, 0, 8)), kernel,
                           f.phase(1, part(2, 8, 16), part(3, 8, 16)),
                           {vyr_codegen::low::graph::CheckpointStep{0, OperationId(1)}},
                           f.phase(1, part(2, 16, 24), part(3, 16, 24)), copy,
                           f.phase(1, part(2, 24, 32), part(3, 24, 32))};
  EXPECT_EQ(f.group(), 1u);
  EXPECT_EQ(f.g.region.operations.size(), 6u);
  // Phase 2 stays before the copy because the later phase moved back over it.
  EXPECT_EQ(f.g.region.operations[4], exchange_step(2));
  EXPECT_EQ(f.g.region.operations[5], copy);
}

TEST(GroupExchanges, EarlierPhaseMovesAfterTheCopiesWhenOnlyItCanMove) {
  GroupFixture f;
  // The copy reads shard 3 bytes 0..8, which the later phase writes.
  const auto copy = add_copy(f.g, contiguous_copy(3, 0, 5, 0, 8));
  // The later phase writes shard 3 0..8, which the copy reads, while the earlier phase writes
  // shard 4, which the copy leaves alone, so the earlier phase moves after the copy.
  f.g.region.operations = {f.phase(1, part(2, 0, 8), part(4, 0, 8), 7), copy,
                           f.phase(1, part(2, 8, 16), part(3, 0, 8), 7)};
  EXPECT_EQ(f.group(), 1u);
  EXPECT_EQ(f.g.region.operations, (std::vector<BlockOperation>{copy, exchange_step(0)}));
  EXPECT_EQ(f.g.exchanges[0].exchanges.size(), 2u);
  // Equal value and reason keep the provenance as it was.
  EXPECT_EQ(f.g.exchanges[0].provenance, (WorkProvenance{OperationId(1), MidValueId(7), WorkReason::OperatorKernel}));

  // When both phases touch the copy's bytes, nothing moves.
  GroupFixture both;
  const auto copy2 = add_copy(both.g, contiguous_copy(3, 0, 5, 0, 8));
  // Here the earlier phase writes shard 5 0..8, which the copy also writes.
  both.g.region.operations = {both.phase(1, part(2, 0, 8), part(5, 0, 8)), copy2,
                              both.phase(1, part(2, 8, 16), part(3, 0, 8))};
  EXPECT_EQ(both.group(), 0u);
  EXPECT_EQ(both.g.region.operations.size(), 3u);
}

TEST(GroupExchanges, DifferentProvenanceValuesBecomeOperatorInputs) {
  // Fuses two phases of operation 1, the second with the given value and reason, and returns the
  // merged provenance.
  const auto fused = [](std::optional<uint32_t> v1, std::optional<uint32_t> v2, WorkReason r2) {
    GroupFixture f;
    f.g.region.operations = {f.phase(1, part(2, 0, 8), part(3, 0, 8), v1),
                             f.phase(1, part(2, 8, 16), part(3, 8, 16), v2, r2)};
    f.group();
    return f.g.exchanges[0].provenance;
  };
  const WorkProvenance merged{OperationId(1), std::nullopt, WorkReason::OperatorInputs};
  EXPECT_EQ(fused(4, 5, WorkReason::OperatorKernel), merged);
  EXPECT_EQ(fused(4, std::nullopt, WorkReason::OperatorKernel), merged);
  EXPECT_EQ(fused(4, 4, WorkReason::PrecisionCast), merged);
  EXPECT_EQ(fused(4, 4, WorkReason::OperatorKernel), (WorkProvenance{OperationId(1), MidValueId(4),
                                                                     WorkReason::OperatorKernel}));
  // Two empty values count as equal.
  EXPECT_EQ(fused(std::nullopt, std::nullopt, WorkReason::OperatorKernel),
            (WorkProvenance{OperationId(1), std::nullopt, WorkReason::OperatorKernel}));
}

TEST(GroupExchanges, RepeatBodiesGroupOnTheirOwn) {
  GroupFixture f;
  const auto a = f.phase(1, part(2, 0, 8), part(3, 0, 8));
  const auto b = f.phase(1, part(2, 8, 16), part(3, 8, 16));
  const auto c = f.phase(1, part(2, 16, 24), part(3, 16, 24));
  // The repeat step closes the group around `a`, so only `b` and `c` fuse, inside the body.
  f.g.region.operations = {a, repeat_step({b, c}, {})};
  EXPECT_EQ(f.group(), 1u);
  EXPECT_EQ(f.g.region.operations, (std::vector<BlockOperation>{a, repeat_step({b}, {})}));
}

TEST(LowPasses, FusedPhasesAreDroppedAndRenumbered) {
  GroupFixture f;
  f.g.region.operations = {f.phase(1, part(2, 0, 8), part(3, 0, 8)),
                           repeat_step({f.phase(2, part(2, 0, 8), part(4, 0, 8)),
                                        f.phase(2, part(2, 8, 16), part(4, 8, 16))}, {}),
                           f.phase(3, part(2, 0, 8), part(5, 0, 8))};
  // Phases 1 and 2 in the repeat fuse; the emptied phase is dropped, and the last phase, of
  // operation 3, becomes phase 2.
  ASSERT_TRUE(vyr_codegen::low::passes::run(f.g, false).has_value());
  ASSERT_EQ(f.g.exchanges.size(), 3u);
  for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(f.g.exchanges[p].id, ExchangePhaseId(p));
  EXPECT_EQ(f.g.exchanges[2].provenance.operation, OperationId(3));
  EXPECT_EQ(f.g.region.operations,
            (std::vector<BlockOperation>{exchange_step(0), repeat_step({exchange_step(1)}, {}), exchange_step(2)}));
}

TEST(LowPasses, NothingFusedKeepsPhaseIds) {
  GroupFixture f;
  f.g.region.operations = {f.phase(1, part(2, 0, 8), part(3, 0, 8)), f.phase(2, part(2, 8, 16), part(3, 8, 16))};
  // With nothing fused, the whole graph, ids included, comes out equal.
  const auto before = f.g;
  ASSERT_TRUE(vyr_codegen::low::passes::run(f.g, false).has_value());
  EXPECT_EQ(f.g, before);
}

}  // namespace
