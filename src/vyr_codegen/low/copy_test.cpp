/*
 * Exercises the local copy types: CopyPattern and CopyOperation equality and debug forms, the word
 * widths and alignments CopyRun::bind picks, its range, overrun, overflow and shard and alias
 * checks, and how CopyOperation::from_pair chooses between the given and the destination order.
 * Shards come from bytes_shard as one-dimensional byte tensors, and the helper operations copy
 * from shard 0 into shard 1.
 */
#include "vyr_codegen/low/copy.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/graph.hpp"

namespace {

using namespace vyr_codegen::low::copy;
using vyr_codegen::low::graph::BlockValueId;

// Switching only the kind back to contiguous leaves the strided fields set, yet it equals a fresh
// contiguous pattern; strided patterns differ on any one field, here the destination stride.
TEST(CopyPattern, ContiguousPatternsAreEqualWhateverTheirStaleFields) {
  CopyPattern stale = CopyPattern::strided(4, 16, 32, 64);
  stale.kind = CopyPattern::Kind::Contiguous;
  EXPECT_EQ(stale, CopyPattern::contiguous());
  EXPECT_NE(CopyPattern::strided(4, 16, 32, 64), CopyPattern::strided(4, 16, 32, 48));
  EXPECT_EQ(CopyPattern::strided(4, 16, 32, 64), CopyPattern::strided(4, 16, 32, 64));
  EXPECT_NE(CopyPattern::strided(4, 16, 32, 64), CopyPattern::contiguous());
}

TEST(CopyPattern, DebugForms) {
  EXPECT_EQ(vyr_support::debug(CopyPattern::contiguous()), "Contiguous");
  EXPECT_EQ(vyr_support::debug(CopyPattern::strided(4, 16, 32, 64)),
            "Strided { rows: 4, row_bytes: 16, source_stride: 32, destination_stride: 64 }");
}

TEST(CopyOperation, FieldsAndDebugForm) {
  const CopyOperation<BlockValueId> op{CopyPattern::contiguous(), BlockValueId(3), 8, BlockValueId(5), 0, 48};
  EXPECT_EQ(vyr_support::debug(op),
            "CopyOperation { pattern: Contiguous, source: BlockValueId(3), source_offset: 8, destination: "
            "BlockValueId(5), destination_offset: 0, bytes: 48 }");
  CopyOperation<BlockValueId> other = op;
  other.pattern.rows = 9;  // meaningless in a contiguous copy
  EXPECT_EQ(other, op);
  other.destination_offset = 4;
  EXPECT_NE(other, op);
}

}  // namespace

namespace {

using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::traversal::StridedSpan;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;
using Op = CopyOperation<BlockValueId>;

// A one-dimensional byte shard of `bytes` one-byte elements on `tile`.
BlockValue bytes_shard(uint32_t id, uint32_t bytes, uint16_t tile = 0,
                       ShardDefinition definition = {ShardDefinition::Staging{}}) {
  return {BlockValueId(id),
          tile,
          TensorType::make({bytes}, Precision::f8f143(0), Layout::logical_linear(1, 1)),
          {{0, 0, bytes, bytes}},
          std::move(definition)};
}

// Always copies from shard 0 into shard 1 with the given offsets and length.
Op contiguous_op(uint32_t source_offset, uint32_t destination_offset, uint32_t bytes) {
  return {CopyPattern::contiguous(), BlockValueId(0), source_offset, BlockValueId(1), destination_offset, bytes};
}

// Both offsets are 0; bytes is passed separately so totals that disagree with rows * row_bytes can
// be built.
Op strided_op(uint32_t rows, uint32_t row_bytes, uint32_t source_stride, uint32_t destination_stride, uint32_t bytes) {
  return {CopyPattern::strided(rows, row_bytes, source_stride, destination_stride),
          BlockValueId(0),
          0,
          BlockValueId(1),
          0,
          bytes};
}

// With 256-byte shards every case stays inside storage, so only width and alignment vary; the
// cases show 8 needs 8-aligned offsets and at least 48 bytes, one 4-aligned offset drops it to 4,
// and the one 2-byte case is contiguous.
TEST(CopyRunBind, WordWidthsAndAlignments) {
  const std::vector<BlockValue> shards{bytes_shard(0, 256), bytes_shard(1, 256)};
  const struct {
    const char* name;
    Op op;
    uint32_t width;
  } cases[] = {
      {"8-aligned but shorter than 48 bytes", contiguous_op(0, 8, 40), 4},
      {"8-aligned 48 bytes", contiguous_op(0, 8, 48), 8},
      {"48 bytes at a 4-aligned offset", contiguous_op(4, 8, 48), 4},
      {"even offsets and length", contiguous_op(2, 4, 6), 2},
      {"strided, all multiples of 8", strided_op(3, 16, 32, 24, 48), 8},
      {"strided, a stride of 4 mod 8", strided_op(3, 16, 36, 24, 48), 4},
      {"strided, rows of 12 bytes", strided_op(2, 12, 16, 16, 24), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = CopyRun::bind(c.op, shards);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->operation, c.op);
    EXPECT_EQ(run->width, c.width);
    // A 2-byte width still gets 4-byte alignment on both sides.
    EXPECT_EQ(run->source_alignment, std::max<uint32_t>(c.width, 4));
    EXPECT_EQ(run->destination_alignment, std::max<uint32_t>(c.width, 4));
    EXPECT_EQ(run->source_overrun, 0u);
    EXPECT_EQ(run->destination_overrun, 0u);
  }
}

// Odd offsets or lengths leave no word width; the pattern checks catch no bytes, a single row,
// empty rows, 2 * 16 = 32 against 48, and 0x10000 * 0x10000 = 2^32 wrapping; 6-byte strided rows
// are even, but strided copies never use 2-byte words.
TEST(CopyRunBind, MalformedPatternsAndMisalignmentAreInvalidViews) {
  const std::vector<BlockValue> shards{bytes_shard(0, 256), bytes_shard(1, 256)};
  const struct {
    const char* name;
    Op op;
  } cases[] = {
      {"odd source offset", contiguous_op(3, 0, 6)},
      {"odd length", contiguous_op(0, 0, 7)},
      {"no bytes", contiguous_op(0, 0, 0)},
      {"strided with one row", strided_op(1, 16, 16, 16, 16)},
      {"strided with empty rows", strided_op(2, 0, 16, 16, 0)},
      {"strided total differs from its rows", strided_op(2, 16, 32, 32, 48)},
      {"strided total overflows", strided_op(0x10000, 0x10000, 0, 0, 0)},
      {"strided even but not word aligned", strided_op(2, 6, 8, 8, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyRun::bind(c.op, shards), std::unexpected(StorageError::invalid_view()));
  }
}

TEST(CopyRunBind, RangesAgainstTheShardStorage) {
  // Source storage is 10 bytes and destination 12, so rounding to whole words can reach past
  // either end.
  const std::vector<BlockValue> shards{bytes_shard(0, 10), bytes_shard(1, 12)};
  // 6 bytes from offset 4 end exactly at the 10-byte source's end; whole
  // 4-byte words reach 2 bytes past it.
  auto run = CopyRun::bind(contiguous_op(4, 4, 6), shards);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->width, 2u);
  EXPECT_EQ(run->source_overrun, 2u);
  EXPECT_EQ(run->destination_overrun, 0u);  // ends at 10, raised to 12 = the destination's size
  // The same length two bytes earlier stays inside both.
  run = CopyRun::bind(contiguous_op(2, 6, 6), shards);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->source_overrun, 0u);
  EXPECT_EQ(run->destination_overrun, 0u);
  // Ending exactly at the end of the 12-byte destination, at a multiple of 4.
  run = CopyRun::bind(contiguous_op(0, 4, 8), shards);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->width, 4u);
  EXPECT_EQ(run->destination_overrun, 0u);
  // Ending one word past either shard is out of range.
  EXPECT_EQ(CopyRun::bind(contiguous_op(6, 0, 6), shards), std::unexpected(StorageError::invalid_view()));
  // Destination range 8 + 6 = 14 passes its 12 bytes.
  EXPECT_EQ(CopyRun::bind(contiguous_op(0, 8, 6), shards), std::unexpected(StorageError::invalid_view()));
  // A strided range ends after its last row: (3 - 1) * 4 + 2 = 10.
  const std::vector<BlockValue> wide{bytes_shard(0, 10), bytes_shard(1, 64)};
  const Op rows{CopyPattern::strided(3, 4, 4, 8), BlockValueId(0), 0, BlockValueId(1), 0, 12};
  EXPECT_EQ(CopyRun::bind(rows, wide), std::unexpected(StorageError::invalid_view()));  // 4 * 2 + 4 = 12 > 10
  const Op fits{CopyPattern::strided(2, 4, 4, 8), BlockValueId(0), 4, BlockValueId(1), 0, 8};
  run = CopyRun::bind(fits, wide);  // source 4 + 4 + 4 = 12 > 10
  EXPECT_EQ(run, std::unexpected(StorageError::invalid_view()));
  const Op inside{CopyPattern::strided(2, 4, 4, 8), BlockValueId(0), 0, BlockValueId(1), 0, 8};
  // Source ends at 4 + 4 = 8 and destination at 8 + 4 = 12, both inside; 8 is already a multiple
  // of 4, so the source has no overrun.
  run = CopyRun::bind(inside, wide);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->width, 4u);
  EXPECT_EQ(run->source_overrun, 0u);
}

TEST(CopyRunBind, EndsPast32BitsOverflow) {
  const std::vector<BlockValue> shards{bytes_shard(0, 64), bytes_shard(1, 64)};
  // 0xFFFFFFF0 + 32 passes 32 bits, which is Overflow rather than an out-of-range view even though
  // the shard is only 64 bytes.
  EXPECT_EQ(CopyRun::bind(contiguous_op(0xFFFFFFF0u, 0, 32), shards), std::unexpected(StorageError::overflow()));
  // Offset 0x80000000 plus one stride of 0x80000000 reaches 2^32 before the row bytes are added.
  const Op rows{CopyPattern::strided(2, 8, 0x80000000u, 8), BlockValueId(0), 0x80000000u, BlockValueId(1), 0, 16};
  EXPECT_EQ(CopyRun::bind(rows, shards), std::unexpected(StorageError::overflow()));
}

// Each case copies 8 bytes from shard 0 to shard 1; ids index the shard list, so a missing
// position or an entry holding another id is WrongShard, while roots on different tiles, also
// through an alias, and an alias cycle are InvalidView.
TEST(CopyRunBind, ShardsAndRoots) {
  const Op op = contiguous_op(0, 0, 8);
  const struct {
    const char* name;
    std::vector<BlockValue> shards;
    StorageError error;
  } cases[] = {
      {"destination id outside the list", {bytes_shard(0, 64)}, StorageError::wrong_shard()},
      {"source entry with another id", {bytes_shard(1, 64), bytes_shard(1, 64)}, StorageError::wrong_shard()},
      {"roots on different tiles", {bytes_shard(0, 64, 0), bytes_shard(1, 64, 1)}, StorageError::invalid_view()},
      {"destination aliases a shard on another tile",
       {bytes_shard(0, 64, 0), bytes_shard(1, 64, 0, {ShardDefinition::Alias{BlockValueId(2)}}), bytes_shard(2, 64, 1)},
       StorageError::invalid_view()},
      {"source alias cycle",
       {bytes_shard(0, 64, 0, {ShardDefinition::Alias{BlockValueId(2)}}), bytes_shard(1, 64),
        bytes_shard(2, 64, 0, {ShardDefinition::WritableAlias{BlockValueId(0)}})},
       StorageError::invalid_view()},
      {"alias walk leaves the list",
       {bytes_shard(0, 64, 0, {ShardDefinition::Alias{BlockValueId(9)}}), bytes_shard(1, 64)},
       StorageError::wrong_shard()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyRun::bind(op, c.shards), std::unexpected(c.error));
  }
  // Aliases on the same tile bind through their root; the range is checked
  // against the alias's own storage.
  const std::vector<BlockValue> aliased{bytes_shard(0, 8, 3, {ShardDefinition::ShiftedAlias{BlockValueId(2), 8}}),
                                        bytes_shard(1, 64, 3, {ShardDefinition::WritableAlias{BlockValueId(2)}}),
                                        bytes_shard(2, 64, 3)};
  // 8 bytes from offset 0 fit the alias's own 8 bytes.
  EXPECT_TRUE(CopyRun::bind(op, aliased));
  // 4 + 8 = 12 passes the alias's 8 bytes although its root holds 64.
  EXPECT_EQ(CopyRun::bind(contiguous_op(4, 0, 8), aliased), std::unexpected(StorageError::invalid_view()));
}

// Rows of `bytes` bytes at the given source and destination offsets.
SpanPair rows_at(uint32_t source, uint32_t destination, uint32_t bytes) {
  // A single contiguous row, so its stride equals its length.
  return {StridedSpan{source, bytes, 1, bytes}, StridedSpan{destination, bytes, 1, bytes}};
}

TEST(CopyOperationFromPair, OnePairIsOneOperation) {
  const SpanPair pairs[] = {rows_at(8, 16, 32)};
  // A single pair returns from the first pass as one contiguous operation with the pair's offsets
  // and length.
  EXPECT_EQ(Op::from_pair(BlockValueId(0), BlockValueId(1), false, pairs),
            (std::vector<Op>{{CopyPattern::contiguous(), BlockValueId(0), 8, BlockValueId(1), 16, 32}}));
}

TEST(CopyOperationFromPair, DescendingDisjointRowsMergeInDestinationOrder) {
  // Given order: destination 16 then 0; sorted, the rows are 32 bytes apart
  // in the source and 16 in the destination.
  const SpanPair pairs[] = {rows_at(32, 16, 16), rows_at(0, 0, 16)};
  // Different roots: the given order yields two operations and destination order one strided
  // operation of 2 rows of 16, so the strided result wins.
  const auto merged = Op::from_pair(BlockValueId(4), BlockValueId(5), false, pairs);
  EXPECT_EQ(merged,
            (std::vector<Op>{{CopyPattern::strided(2, 16, 32, 16), BlockValueId(4), 0, BlockValueId(5), 0, 32}}));
  // Within one storage root the given order stays.
  const auto kept = Op::from_pair(BlockValueId(4), BlockValueId(5), true, pairs);
  EXPECT_EQ(kept, (std::vector<Op>{{CopyPattern::contiguous(), BlockValueId(4), 32, BlockValueId(5), 16, 16},
                                   {CopyPattern::contiguous(), BlockValueId(4), 0, BlockValueId(5), 0, 16}}));
}

TEST(CopyOperationFromPair, OverlappingDestinationsKeepTheGivenOrder) {
  // Destinations [8, 24) and [0, 16) overlap; sorted they would merge.
  const SpanPair pairs[] = {rows_at(32, 8, 16), rows_at(0, 0, 16)};
  // Sorted, the pair at destination 0 ends at 16 and the next starts at 8 inside it, so the
  // overlap check keeps the given order.
  const auto ops = Op::from_pair(BlockValueId(0), BlockValueId(1), false, pairs);
  EXPECT_EQ(ops, (std::vector<Op>{{CopyPattern::contiguous(), BlockValueId(0), 32, BlockValueId(1), 8, 16},
                                  {CopyPattern::contiguous(), BlockValueId(0), 0, BlockValueId(1), 0, 16}}));
}

TEST(CopyOperationFromPair, OverflowIsReturned) {
  // Three rows from offset 2^31 with stride 2^31 put the last row at 3 * 2^31, past 32 bits, so
  // the first coalescing pass fails and its error is returned.
  const SpanPair far[] = {{StridedSpan{1u << 31, 6, 3, 1u << 31}, StridedSpan{0, 6, 3, 6}}};
  EXPECT_EQ(Op::from_pair(BlockValueId(0), BlockValueId(1), false, far), std::unexpected(StorageError::overflow()));
}

}  // namespace
