/*
 * Tests copy geometry: CopyOrder names and ordering, how for_each_copy_span splits two streams
 * into pieces, the gaps uncovered_ranges finds, and uncovered_bytes on padded shards, on mapped
 * destination views and on failing views. The helpers build traversals straight from spans and
 * record each visited piece as (source offset, destination offset, length) together with the
 * result.
 */
#include "vyr_codegen/storage/movement.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <tuple>

#include "vyr_codegen/low/graph.hpp"

namespace {

using namespace vyr_codegen::storage;
using namespace vyr_codegen::storage::movement;
using vyr_codegen::storage::traversal::ByteTraversal;
using vyr_codegen::storage::traversal::Node;
using vyr_codegen::tensor::layout::Layout;
using Extents = std::vector<ShardExtent>;
using Spans = std::vector<ByteSpan>;
using Piece = std::tuple<uint32_t, uint32_t, uint32_t>;

ByteTraversal spans_of(std::initializer_list<ByteSpan> spans) {
  ByteTraversal t;
  // Each span becomes its own top-level node.
  for (const ByteSpan& s : spans) t.nodes.push_back(Node::span(s.offset, s.bytes));
  return t;
}

// Keeps the pieces visited before any error, so tests can check what was reported before a
// failure.
struct Pairing {
  std::vector<Piece> pieces;
  StorageResult<void> result;
};

Pairing pair_streams(const ByteTraversal& source, const ByteTraversal& destination) {
  Pairing p;
  auto from = source.spans();
  auto to = destination.spans();
  p.result = for_each_copy_span(from, to, [&](uint32_t s, uint32_t d, uint32_t n) { p.pieces.emplace_back(s, d, n); });
  return p;
}

// Row-major F16, two bytes per element, which the shard tests use to turn element counts into byte
// offsets.
const TensorFormat row_f16{vyr_codegen::tensor::layout::Precision::f16(),
                           Layout{vyr_codegen::tensor::layout::ElementOrder::row_major(), {}, {}}};

TEST(CopyOrder, NamesAndOrder) {
  EXPECT_EQ(vyr_support::debug(CopyOrder::Semantic), "Semantic");
  EXPECT_EQ(vyr_support::debug(CopyOrder::Physical), "Physical");
  EXPECT_EQ(vyr_support::debug(CopyOrder::Panels), "Panels");
  EXPECT_LT(CopyOrder::Semantic, CopyOrder::Physical);
  EXPECT_LT(CopyOrder::Physical, CopyOrder::Panels);
  EXPECT_EQ(static_cast<int>(CopyOrder::Panels), 2);
}

TEST(ForEachCopySpan, PiecesAreRunsContiguousOnBothSides) {
  // Source spans listed in one node keep their stream order.
  const Pairing p = pair_streams(ByteTraversal{{Node::sequence({Node::span(0, 10), Node::span(20, 6)})}},
                                 spans_of({{100, 4}, {200, 12}}));
  EXPECT_TRUE(p.result);
  // min(10,4) gives (0,100,4) and leaves source {4,6}; against {200,12} that gives (4,200,6);
  // source {20,6} against the remaining {206,6} gives (20,206,6).
  EXPECT_EQ(p.pieces, (std::vector<Piece>{{0, 100, 4}, {4, 200, 6}, {20, 206, 6}}));
}

TEST(ForEachCopySpan, ZeroLengthSpansAreSkipped) {
  const Pairing p =
      pair_streams(ByteTraversal{{Node::sequence({Node::span(0, 0), Node::span(8, 4), Node::span(50, 0)})}},
                   ByteTraversal{{Node::sequence({Node::span(3, 0), Node::span(40, 4), Node::span(90, 0)})}});
  EXPECT_TRUE(p.result);
  EXPECT_EQ(p.pieces, (std::vector<Piece>{{8, 40, 4}}));
  // After the zero-length span is skipped both streams are empty, which is success with no pieces.
  const Pairing empty = pair_streams(spans_of({{4, 0}}), ByteTraversal{});
  EXPECT_TRUE(empty.result);
  EXPECT_TRUE(empty.pieces.empty());
}

TEST(ForEachCopySpan, DifferentLengthsFailAfterTheCommonPart) {
  // 12 bytes pair up, then the source still has 4 left while the destination is done.
  const Pairing longer = pair_streams(spans_of({{0, 16}}), spans_of({{100, 12}}));
  EXPECT_EQ(longer.result, std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(longer.pieces, (std::vector<Piece>{{0, 100, 12}}));
  const Pairing shorter = pair_streams(spans_of({{0, 4}}), spans_of({{100, 8}}));
  EXPECT_EQ(shorter.result, std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(shorter.pieces, (std::vector<Piece>{{0, 100, 4}}));
}

TEST(ForEachCopySpan, OffsetsPastThirtyTwoBitsOverflow) {
  // visit runs before the offset check, so the piece ending at 2^32 is recorded and then overflow
  // is returned.
  const Pairing p = pair_streams(spans_of({{0xFFFFFFF0, 0x10}}), spans_of({{0, 0x10}}));
  EXPECT_EQ(p.result, std::unexpected(StorageError::overflow()));
  EXPECT_EQ(p.pieces.size(), 1u);
}

TEST(UncoveredRanges, GapsInOffsetOrder) {
  // The spans cover [4,16) and [40,48), leaving a gap before, between and after.
  auto gaps = uncovered_ranges(64, spans_of({{8, 8}, {4, 8}, {40, 8}}));
  ASSERT_TRUE(gaps);
  EXPECT_EQ(*gaps, (Spans{{0, 4}, {16, 24}, {48, 16}}));

  auto full = uncovered_ranges(16, spans_of({{0, 16}, {0, 16}}));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->empty());
  auto none = uncovered_ranges(16, ByteTraversal{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Spans{{0, 16}}));

  // The second span ends at 65, past the total of 64.
  EXPECT_EQ(uncovered_ranges(64, spans_of({{8, 8}, {60, 5}})), std::unexpected(StorageError::invalid_view()));
  // The span ends at 2^32, so overflow wins over the range check.
  EXPECT_EQ(uncovered_ranges(0xFFFFFFFF, spans_of({{0xFFFFFFF0, 0x10}})), std::unexpected(StorageError::overflow()));
}

TEST(UncoveredBytes, PaddingOfAShard) {
  // Three rows of 10 F16 columns, of which 8 hold data.
  const Extents shard{{0, 0, 3, 3}, {1, 0, 8, 10}};
  auto padding = uncovered_bytes({row_f16, shard}, std::vector<Extents>{shard}, false);
  ASSERT_TRUE(padding);
  EXPECT_EQ(*padding, (Spans{{16, 4}, {36, 4}, {56, 4}}));

  auto with_padding = uncovered_bytes({row_f16, shard}, std::vector<Extents>{shard}, true);
  ASSERT_TRUE(with_padding);
  EXPECT_TRUE(with_padding->empty());

  // With no views, nothing is covered and the whole 60 bytes come back.
  auto nothing = uncovered_bytes({row_f16, shard}, std::vector<Extents>{}, false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (Spans{{0, 60}}));
}

TEST(UncoveredBytes, DestinationViewsOfMappedPairs) {
  using vyr_codegen::low::graph::BlockValueId;
  using vyr_codegen::low::graph::ShardView;
  // Rows 0-1 and row 3 of a 4 x 8 shard are written; row 2 is not.
  const Extents shard{{0, 4, 8, 8}, {1, 0, 8, 8}};
  const std::vector<std::pair<ShardView, ShardView>> pairs{
      {{BlockValueId(0), {{0, 0, 2, 2}, {1, 0, 8, 8}}}, {BlockValueId(1), {{0, 4, 6, 6}, {1, 0, 8, 8}}}},
      {{BlockValueId(2), {{0, 0, 1, 1}, {1, 0, 8, 8}}}, {BlockValueId(1), {{0, 7, 8, 8}, {1, 0, 8, 8}}}},
  };
  // Projects each pair onto its destination extents, showing that any range of extent lists serves
  // as the views.
  auto destinations = pairs | std::views::transform([](const auto& p) -> const Extents& { return p.second.extents; });
  auto gaps = uncovered_bytes({row_f16, shard}, destinations, false);
  ASSERT_TRUE(gaps);
  // The destinations cover rows 4, 5 and 7; row 6 is the third row, at byte 2 × 16 = 32.
  EXPECT_EQ(*gaps, (Spans{{32, 16}}));
}

TEST(UncoveredBytes, Errors) {
  // The first view that fails ends the operation with its own error.
  const TensorFormat amp{vyr_codegen::tensor::layout::Precision::f16(),
                         Layout{vyr_codegen::tensor::layout::ElementOrder::amp(AmpOrder::Left), {}, {}}};
  const Extents line{{0, 0, 64, 64}};
  const std::vector<Extents> views{line, {{0, 0, 32, 32}}, {{0, 0, 65, 65}}};
  // The 32-wide view fails before the 65-wide one is reached, so its matrix_rank error is
  // returned.
  EXPECT_EQ(uncovered_bytes({amp, line}, views, false), std::unexpected(StorageError::matrix_rank()));
  // Without the 32-wide view, the 65-wide view's own error is returned.
  EXPECT_EQ(uncovered_bytes({amp, line}, std::vector<Extents>{line, {{0, 0, 65, 65}}}, false),
            std::unexpected(StorageError::invalid_view()));
  const Extents huge{{0, 0, 65536, 65536}, {1, 0, 32768, 32768}};
  // 65536 × 32768 elements × 2 bytes is 2^32 bytes; with no views, this overflow can only come
  // from sizing the storage.
  EXPECT_EQ(uncovered_bytes({row_f16, huge}, std::vector<Extents>{}, false), std::unexpected(StorageError::overflow()));
}

}  // namespace
