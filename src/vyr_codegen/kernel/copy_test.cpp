#include "vyr_codegen/kernel/copy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "vyr_codegen/kernel/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"

namespace {

using namespace vyr_codegen::kernel::testing;
using namespace vyr_codegen::kernel::copy;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::storage::StorageError;
using Op = CopyOperation<NoShard>;
using vyr_codegen::storage::traversal::ByteTraversal;
using vyr_codegen::storage::traversal::Node;

// A single-row span pair of `bytes` bytes.
SpanPair row(uint32_t source, uint32_t destination, uint32_t bytes) {
  return {StridedSpan{source, bytes, 1, bytes}, StridedSpan{destination, bytes, 1, bytes}};
}

Op contiguous(uint32_t source, uint32_t destination, uint32_t bytes) {
  return {CopyPattern::contiguous(), {}, source, {}, destination, bytes};
}

CopyRun bound(CopyPattern pattern, uint32_t bytes, uint32_t width) {
  return {{pattern, BlockValueId(0), 0, BlockValueId(1), 0, bytes}, width, 4, 0, 4, 0};
}

TEST(CopyKernels, ContiguousU64) {
  const struct {
    uint32_t words;
    std::vector<uint32_t> scalars;
    uint64_t cycles;
  } cases[] = {{0, {0, 0}, 264}, {6, {1, 0}, 270}, {7, {1, 1}, 276}};
  for (const auto& c : cases) {
    const KernelCall direct = KernelCall::copy_u64(c.words);
    EXPECT_EQ(direct, KernelCall::make("copy_u64", c.scalars, c.cycles));
    EXPECT_EQ(bound(CopyPattern::contiguous(), 8 * c.words, 8).call(), direct);
  }
}

TEST(CopyKernels, TableOfKernels) {
  const struct {
    CopyRun run;
    KernelCall call;
  } cases[] = {
      // 21n + 102 rounded up to a multiple of 6.
      {bound(CopyPattern::contiguous(), 4, 4), KernelCall::make("static_copy_u32", {1}, 126)},
      {bound(CopyPattern::contiguous(), 8, 4), KernelCall::make("static_copy_u32", {2}, 144)},
      {bound(CopyPattern::contiguous(), 6, 2), KernelCall::make("static_copy_u16", {3}, 129 * 3 + 112)},
      {bound(CopyPattern::strided(7, 16, 64, 32), 112, 8),
       KernelCall::make("copy_strided_u64", {2, 7, 64, 32}, 6 * 2 * 12 + 288)},
      {bound(CopyPattern::strided(6, 12, 16, 20), 72, 4),
       KernelCall::make("copy_strided_u32", {3, 6, 16, 20}, 6 * 1 * 12 + 294)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run.call(), c.call) << c.call.symbol;
}

TEST(CopyKernelsDeathTest, UnsupportedWidthsStop) {
  EXPECT_DEATH(bound(CopyPattern::strided(2, 2, 2, 2), 4, 2).call(), "copy binding selected an unsupported word width");
  EXPECT_DEATH(bound(CopyPattern::contiguous(), 3, 1).call(), "copy binding selected an unsupported word width");
  EXPECT_DEATH(bound(CopyPattern::contiguous(), 0, 0).call(), "copy binding selected an unsupported word width");
}

TEST(CopyWordWidth, Contiguous) {
  const CopyPattern c = CopyPattern::contiguous();
  // 8-byte words need at least 48 bytes.
  EXPECT_EQ(word_width(c, 0, 8, 40), 4u);
  EXPECT_EQ(word_width(c, 0, 8, 48), 8u);
  EXPECT_EQ(word_width(c, 4, 8, 48), 4u);
  EXPECT_EQ(word_width(c, 2, 8, 6), 2u);
  EXPECT_EQ(word_width(c, 3, 8, 6), 0u);
  EXPECT_EQ(word_width(c, 0, 0, 7), 0u);
}

TEST(CopyWordWidth, Strided) {
  EXPECT_EQ(word_width(CopyPattern::strided(2, 16, 64, 64), 0, 8, 32), 8u);
  EXPECT_EQ(word_width(CopyPattern::strided(2, 16, 64, 68), 0, 8, 32), 4u);
  // Never 2-byte words.
  EXPECT_EQ(word_width(CopyPattern::strided(2, 6, 64, 64), 0, 8, 12), 0u);
  EXPECT_EQ(word_width(CopyPattern::strided(1, 16, 64, 64), 0, 8, 16), 0u);
  EXPECT_EQ(word_width(CopyPattern::strided(2, 16, 64, 64), 0, 8, 48), 0u);
  EXPECT_EQ(word_width(CopyPattern::strided(65536, 65536, 65536, 65536), 0, 0, 0), 0u);
}

TEST(CoalesceCopies, RowsAtAConstantDistanceBecomeOneStridedCopy) {
  const SpanPair pairs[] = {row(0, 0, 16), row(64, 64, 16)};
  const auto ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(pairs));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{{CopyPattern::strided(2, 16, 64, 64), {}, 0, {}, 0, 32}}));
}

TEST(CoalesceCopies, BackToBackRowsBecomeOneContiguousCopy) {
  const SpanPair pairs[] = {row(0, 0, 16), row(16, 16, 16)};
  const auto ops = coalesce_copies(BlockValueId(3), BlockValueId(4), std::span<const SpanPair>(pairs));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<CopyOperation<BlockValueId>>{
                      {CopyPattern::contiguous(), BlockValueId(3), 0, BlockValueId(4), 0, 32}}));
}

TEST(CoalesceCopies, UnalignedRowsStaySeparate) {
  const SpanPair pairs[] = {row(0, 0, 6), row(6, 6, 6), row(12, 12, 6)};
  const auto ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(pairs));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(0, 0, 6), contiguous(6, 6, 6), contiguous(12, 12, 6)}));
}

TEST(CoalesceCopies, FewLongAlignedRowsStaySeparate) {
  // Three 8-aligned rows of 256 bytes: more than 512 bytes in fewer than six
  // rows go row by row.
  const SpanPair three[] = {{StridedSpan{0, 256, 3, 512}, StridedSpan{0, 256, 3, 256}}};
  auto ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(three));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(0, 0, 256), contiguous(512, 256, 256), contiguous(1024, 512, 256)}));
  // Six such rows are one strided copy.
  const SpanPair six[] = {{StridedSpan{0, 256, 6, 512}, StridedSpan{0, 256, 6, 256}}};
  ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(six));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{{CopyPattern::strided(6, 256, 512, 256), {}, 0, {}, 0, 1536}}));
  // Rows that are only 4-aligned are one copy however long.
  const SpanPair four[] = {{StridedSpan{4, 256, 3, 512}, StridedSpan{0, 256, 3, 256}}};
  ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(four));
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->size(), 1u);
}

TEST(CoalesceCopies, AbsorbsMultiRowPairsWithTheSameStrides) {
  const SpanPair pairs[] = {
      {StridedSpan{0, 8, 2, 32}, StridedSpan{0, 8, 2, 16}},
      {StridedSpan{64, 8, 2, 32}, StridedSpan{32, 8, 2, 16}},
      // Continues the rows but with another destination stride.
      {StridedSpan{128, 8, 2, 32}, StridedSpan{64, 8, 2, 24}},
  };
  const auto ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(pairs));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0], (Op{CopyPattern::strided(4, 8, 32, 16), {}, 0, {}, 0, 32}));
  EXPECT_EQ((*ops)[1], (Op{CopyPattern::strided(2, 8, 32, 24), {}, 128, {}, 64, 16}));
}

TEST(CoalesceCopies, SkipsEmptyPairs) {
  const SpanPair pairs[] = {row(0, 0, 0), {StridedSpan{8, 8, 0, 8}, StridedSpan{8, 8, 0, 8}}, row(16, 16, 8)};
  const auto ops = coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(pairs));
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(16, 16, 8)}));
}

TEST(CoalesceCopies, Overflow) {
  constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();
  const auto overflow = std::unexpected(StorageError::overflow());
  // 2^32 - 1 overlapping rows one byte apart, continued by one more row:
  // the row count passes 32 bits.
  const SpanPair rows[] = {{StridedSpan{0, 8, u32_max, 1}, StridedSpan{0, 8, u32_max, 1}},
                           {StridedSpan{u32_max, 8, 1, 8}, StridedSpan{u32_max, 8, 1, 8}}};
  EXPECT_EQ(coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(rows)), overflow);
  // A total beyond 32 bits.
  const SpanPair big[] = {{StridedSpan{0, 1u << 30, 8, 1u << 30}, StridedSpan{0, 1u << 30, 8, 1u << 30}}};
  EXPECT_EQ(coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(big)), overflow);
  // Rows split one by one whose offsets pass 32 bits.
  const SpanPair far[] = {{StridedSpan{1u << 31, 6, 3, 1u << 31}, StridedSpan{0, 6, 3, 6}}};
  EXPECT_EQ(coalesce_copies(NoShard{}, NoShard{}, std::span<const SpanPair>(far)), overflow);
}

TEST(CopyPairCycles, SortedByDestinationWhenThatMergesMore) {
  // Walk order gives two copies (16 bytes, then 32 bytes); sorted by
  // destination the rows are one 48-byte copy.
  const SpanPair pairs[] = {row(32, 32, 16), row(0, 0, 16), row(16, 16, 16)};
  const auto ops = detail::ordered_copy_operations(pairs);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(0, 0, 48)}));
  EXPECT_EQ(copy_pair_cycles(pairs), 270u);
}

TEST(CopyPairCycles, OverlappingDestinationsKeepTheWalkOrder) {
  // Sorting would merge the last two, but the first two destinations overlap.
  const SpanPair pairs[] = {row(64, 32, 16), row(0, 0, 32), row(32, 16, 16)};
  const auto ops = detail::ordered_copy_operations(pairs);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(64, 32, 16), contiguous(0, 0, 32), contiguous(32, 16, 16)}));
  EXPECT_EQ(copy_pair_cycles(pairs), 186u + 270u + 186u);
}

TEST(CopyPairCycles, TiesKeepTheWalkOrder) {
  const SpanPair pairs[] = {row(16, 16, 16), row(0, 0, 8)};
  const auto ops = detail::ordered_copy_operations(pairs);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<Op>{contiguous(16, 16, 16), contiguous(0, 0, 8)}));
}

TEST(CopyPairCycles, UnmovableCopiesAreInvalid) {
  const SpanPair pairs[] = {row(1, 0, 3)};
  EXPECT_EQ(copy_pair_cycles(pairs), std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(copy_pair_cycles({}), 0u);
}

TEST(RearrangementCycles, NothingMovesBetweenIdenticalStorages) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents extents = dense({16, 32});
  EXPECT_EQ(rearrangement_cycles({f16, extents}, {f16, extents}), 0u);
}

TEST(RearrangementCycles, OrderChangesCost) {
  const TensorFormat row_major = format(Precision::f16());
  const TensorFormat block = format(Precision::f16(), block_matrix(16));
  const Extents extents = dense({16, 32});
  // A 16 x 16 block stores each column's 16 elements together, so elements
  // of a row are 32 bytes apart: every one of the 512 elements is its own
  // 2-byte copy of 129 + 112 cycles.
  EXPECT_EQ(rearrangement_cycles({row_major, extents}, {block, extents}), 512u * 241);
  EXPECT_EQ(rearrangement_cycles({block, extents}, {block, extents}), 0u);
  // A storage that cannot hold the extents.
  const TensorFormat bad_block = format(Precision::f16(), block_matrix(32));
  EXPECT_EQ(rearrangement_cycles({row_major, extents}, {bad_block, extents}),
            std::unexpected(StorageError::block_major_block({BlockMajorOrder::Kind::Matrix, 32, 16})));
}

TEST(ExchangeGatherCycles, AlignedOrEmptyDataIsSentInPlace) {
  const TensorFormat f16 = format(Precision::f16());
  EXPECT_EQ(exchange_gather_cycles({f16, dense({4, 8})}), 0u);
  const Extents empty{{0, 0, 0, 4}, {1, 0, 8, 8}};
  EXPECT_EQ(exchange_gather_cycles({f16, empty}), 0u);
  // Rows of 4 bytes padded to 8: every span is 4-byte aligned.
  const Extents padded{{0, 0, 4, 4}, {1, 0, 2, 4}};
  EXPECT_EQ(exchange_gather_cycles({f16, padded}), 0u);
}

TEST(ExchangeGatherCycles, UnalignedRowsArePacked) {
  // Two rows of three FP16 elements stored four wide: 6-byte spans at 0 and
  // 8 move to 0 and 6 as two 2-byte-word copies.
  const TensorFormat f16 = format(Precision::f16());
  const Extents extents{{0, 0, 2, 2}, {1, 0, 3, 4}};
  EXPECT_EQ(exchange_gather_cycles({f16, extents}), 2u * (129 * 3 + 112));
  // One such row.
  const Extents one_row{{0, 0, 1, 1}, {1, 0, 3, 4}};
  EXPECT_EQ(exchange_gather_cycles({f16, one_row}), 129u * 3 + 112);
}

TEST(ExchangeGatherCycles, IrregularRowsArePackedRowByRow) {
  // Two planes of three rows of three FP16 elements, stored 4 x 4: the rows
  // at 0, 8, 16, 32, 40 and 48 are no single regular set. Each plane's
  // rows are evenly spaced, yet at 6 bytes they merge into no strided copy;
  // all six are 2-byte-word copies to 0, 6, ..., 30.
  const TensorFormat f16 = format(Precision::f16());
  const Extents planes{{0, 0, 2, 2}, {1, 0, 3, 4}, {2, 0, 3, 4}};
  EXPECT_EQ(exchange_gather_cycles({f16, planes}), 6u * (129 * 3 + 112));
  // Rows of 4 elements in 6-wide storage, planes 48 bytes apart: every row
  // is word aligned, so nothing is gathered.
  const Extents aligned{{0, 0, 2, 2}, {1, 0, 3, 4}, {2, 0, 2, 6}};
  EXPECT_EQ(exchange_gather_cycles({f16, aligned}), 0u);
}

// The gather's cycles are those of its pairs as one list: the shard's spans
// in semantic order, each to the next place of one packed buffer.
TEST(ExchangeGatherCycles, AsTheCopyPairsOfThePackedBuffer) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f8 = format(Precision::f8f143(0));
  const TensorFormat blocked = format(Precision::f16(), block_matrix(16));
  enum class Expect { Moves, InPlace, Fails };
  const struct {
    TensorFormat format;
    Extents extents;
    Expect expect;
  } cases[] = {
      {f16, {{0, 0, 2, 2}, {1, 0, 3, 4}, {2, 0, 3, 4}}, Expect::Moves},
      {f16, {{0, 0, 5, 5}, {1, 0, 7, 8}, {2, 0, 5, 6}}, Expect::Moves},
      {blocked, {{0, 0, 30, 32}, {1, 0, 30, 32}}, Expect::Moves},
      // Rows of 8 bytes 12 apart: word aligned, sent where they lie.
      {f16, {{0, 0, 2, 2}, {1, 0, 3, 4}, {2, 0, 4, 6}}, Expect::InPlace},
      // Rows of 7 one-byte elements: odd pieces no copy kernel moves.
      {f8, {{0, 0, 3, 3}, {1, 0, 5, 8}, {2, 0, 7, 8}}, Expect::Fails},
  };
  for (const auto& c : cases) {
    const TensorStorage storage{c.format, c.extents};
    SCOPED_TRACE(testing::Message() << c.extents.size() << " axes, " << c.extents.back().physical_end << " wide");
    Extents view = c.extents;
    for (auto& e : view) e.physical_end = e.logical_end;
    const auto data = vyr_codegen::storage::traversal::byte_traversal(storage, view, false);
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->regular_span());
    vyr_codegen::storage::StorageResult<uint64_t> expected = 0;
    if (data->misaligned()) {
      const ByteTraversal packed{{Node::span(0, static_cast<uint32_t>(data->byte_len()))}};
      const auto pairs = vyr_codegen::storage::geometry::CopyPair::make(*data, packed);
      ASSERT_TRUE(pairs);
      EXPECT_GT(pairs->pieces.size(), 2u);
      expected = copy_pair_cycles(pairs->pieces);
    }
    const auto gathered = exchange_gather_cycles(storage);
    EXPECT_EQ(gathered, expected);
    EXPECT_EQ(!gathered, c.expect == Expect::Fails);
    if (gathered) {
      EXPECT_EQ(*gathered > 0, c.expect == Expect::Moves);
    }
  }
}

// Packing run by run against span by span, over random span trees whose
// spans have every word alignment (and odd lengths no kernel moves) and
// whose copies touch, step back, overlap or keep a regular step.
TEST(PackingCycles, RunByRunAsSpanBySpan) {
  using vyr_codegen::kernel::copy::detail::packing_cycles;
  std::mt19937 random(29);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
  const uint32_t lengths[] = {2, 4, 6, 8, 12, 16, 48, 56, 64, 3};
  std::function<Node(int)> make = [&](int depth) -> Node {
    const uint32_t choice = depth == 0 ? 0 : pick(0, 3);
    if (choice == 0) return Node::span(2 * pick(0, 6), lengths[pick(0, pick(0, 8) == 0 ? 9 : 8)]);
    if (choice <= 2) {
      Node inner = make(depth - 1);
      const uint32_t len = static_cast<uint32_t>(inner.byte_len());
      const uint32_t stride = pick(0, 3) == 0 ? len : pick(0, 1) == 0 ? len + 2 * pick(1, 4) : 2 * pick(0, 40);
      return Node::repeat(std::move(inner), pick(1, 14), stride, 2 * pick(0, 4));
    }
    std::vector<Node> children;
    for (uint32_t i = pick(1, 3); i > 0; --i) children.push_back(make(depth - 1));
    return Node::sequence(std::move(children), 2 * pick(0, 3));
  };
  size_t failures = 0;
  size_t priced = 0;
  for (int round = 0; round < 4000; ++round) {
    const ByteTraversal t{{make(3)}};
    const auto by_runs = packing_cycles(t, true);
    ASSERT_EQ(by_runs, packing_cycles(t, false)) << vyr_support::debug(t);
    failures += by_runs ? 0 : 1;
    priced += by_runs ? 1 : 0;
  }
  // Both outcomes are exercised.
  EXPECT_GT(failures, 50u);
  EXPECT_GT(priced, 1000u);
}

// Gathering padded shards of every element order costs what packing their
// spans one by one does.
TEST(ExchangeGatherCycles, AsPackingSpanBySpan) {
  using vyr_codegen::kernel::copy::detail::packing_cycles;
  const struct {
    TensorFormat format;
    std::vector<uint32_t> widths;
  } cases[] = {
      {format(Precision::f16()), {3, 6, 8}},
      {format(Precision::f8f143(0)), {4, 24}},
      {format(Precision::f16(), block_matrix(16)), {32, 48}},
      {format(Precision::f16(), ElementOrder::amp(AmpOrder::Left)), {2, 40, 48}},
      {format(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft)), {48, 32}},
      {format(Precision::f8f143(0), ElementOrder::amp(AmpOrder::TransposedRight)), {64, 32}},
  };
  std::mt19937 random(31);
  size_t irregular = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < 40; ++round) {
      Extents extents;
      for (size_t i = 0; i < c.widths.size(); ++i) {
        const uint32_t w = c.widths[i];
        const uint32_t end = round == 0 ? w : std::uniform_int_distribution<uint32_t>(1, w)(random);
        extents.push_back({static_cast<uint16_t>(i), 0, end, w});
      }
      const TensorStorage storage{c.format, extents};
      Extents view = extents;
      for (auto& e : view) e.physical_end = e.logical_end;
      const auto data = vyr_codegen::storage::traversal::byte_traversal(storage, view, false);
      ASSERT_TRUE(data);
      const auto gathered = exchange_gather_cycles(storage);
      if (!data->misaligned() || data->regular_span()) continue;
      ++irregular;
      EXPECT_EQ(gathered, packing_cycles(*data, false)) << vyr_support::debug(extents);
    }
  }
  EXPECT_GT(irregular, 60u);
}

TEST(FillCall, SingleRow) {
  const auto fill = [](StridedSpan range, bool padding_only = false) {
    const TensorFormat f16 = format(Precision::f16());
    const Extents out = dense({64});
    const TensorStorage outputs[] = {{f16, out}};
    return fill_call(MidOperationKind{MidOperationKind::FillZero{range, padding_only}}, {}, outputs, nullptr);
  };
  EXPECT_EQ(fill({0, 56, 1, 56}), KernelCall::make("fill_zero_u64", {1, 1}, 12 + 234));
  // The offset and the padding flag do not enter the call.
  EXPECT_EQ(fill({64, 56, 1, 56}, true), fill({0, 56, 1, 56}));
}

TEST(FillCall, StridedRowsSplitByRowsOrWords) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents out = dense({64});
  const TensorStorage outputs[] = {{f16, out}};
  // 12 rows of 12 words: rows 480 against words 804.
  EXPECT_EQ(fill_call(MidOperationKind{MidOperationKind::FillZero{{0, 96, 12, 128}, false}}, {}, outputs, nullptr),
            KernelCall::make("fill_zero_strided_u64", {12, 0, 12, 128, 6}, 480));
  // 2 rows of 60 words: rows 666 against words 480.
  EXPECT_EQ(fill_call(MidOperationKind{MidOperationKind::FillZero{{0, 480, 2, 512}, false}}, {}, outputs, nullptr),
            KernelCall::make("fill_zero_strided_u64", {10, 0, 2, 512, 1}, 480));
}

TEST(FillCall, Failures) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents out = dense({64});
  const TensorStorage one[] = {{f16, out}};
  const TensorStorage two[] = {{f16, out}, {f16, out}};
  const auto kind = [](StridedSpan range) { return MidOperationKind{MidOperationKind::FillZero{range, false}}; };
  const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
  EXPECT_EQ(fill_call(kind({0, 8, 1, 8}), one, one, nullptr), std::unexpected(KernelError::pointer_arity(0, 1)));
  EXPECT_EQ(fill_call(kind({0, 8, 1, 8}), {}, two, nullptr), mismatch);
  EXPECT_EQ(fill_call(kind({0, 8, 1, 8}), {}, {}, nullptr), mismatch);
  EXPECT_EQ(fill_call(MidOperationKind{MidOperationKind::Gelu{}}, {}, one, nullptr), mismatch);
  EXPECT_EQ(fill_call(kind({0, 8, 0, 8}), {}, one, nullptr), mismatch);
  EXPECT_EQ(fill_call(kind({0, 16, 2, 8}), {}, one, nullptr), mismatch);
  EXPECT_EQ(fill_call(kind({0, 8, 2, 12}), {}, one, nullptr), mismatch);
  const auto twelve = fill_call(kind({0, 12, 1, 16}), {}, one, nullptr);
  EXPECT_EQ(twelve, std::unexpected(KernelError::unsupported_element_count("fill_zero_u64", 12, 8)));
  EXPECT_EQ(twelve.error().message(), "kernel fill_zero_u64 requires an element count divisible by 8, got 12");
}

TEST(FillSchedule, WordSplitOnlyWhenStrictlyCheaper) {
  EXPECT_EQ(fill_schedule({0, 96, 12, 96}), (std::pair<uint64_t, bool>{480, false}));
  EXPECT_EQ(fill_schedule({0, 8 * 7, 1, 56}), (std::pair<uint64_t, bool>{246, false}));
  // 2 rows of 15 words cost 396 either way.
  EXPECT_EQ(fill_schedule({0, 120, 2, 120}), (std::pair<uint64_t, bool>{396, false}));
  EXPECT_EQ(fill_schedule({0, 128, 2, 128}), (std::pair<uint64_t, bool>{396, true}));
}

}  // namespace
