/*
 * Checks the geometry cache, `CopyPair::make`, `DestinationGeometry::uncovered` and the two
 * per-lowering memos against answers worked out by hand or computed independently. Sharing is
 * shown by pointer equality of returned answers and by the entry and hit counters of `stats()`.
 * Validation is shown by counting log events under a capture. The facts memo is compared with a
 * traversal built directly, and the destination memo with a fresh `GeometryCache` per question,
 * over random sequences and over hand-ordered ones in which each question differs from the one
 * before in a single thing. One test runs eight threads against one cache to show that every
 * thread ends up holding the same objects.
 */
#include "vyr_codegen/storage/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <thread>

#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::storage;
using namespace vyr_codegen::storage::geometry;
using traversal::Node;
using vyr_codegen::tensor::layout::Layout;
using Extents = std::vector<ShardExtent>;
using Spans = std::vector<ByteSpan>;

// A fragment limit large enough not to split any row used here: the four 16-byte rows of the
// semantic destination test come out as four fragments, against twelve with the limit 6.
constexpr uint32_t fragment_size = 16592;

// Builds a format from element order and precision alone, leaving the layout's other two parts
// empty.
TensorFormat format(ElementOrder order, Precision precision) { return {precision, Layout{std::move(order), {}, {}}}; }
const TensorFormat row_f16 = format(ElementOrder::row_major(), Precision::f16());
// In the alignment cases each `row_f8` column is one byte, so there an element offset is also a
// byte offset.
const TensorFormat row_f8 = format(ElementOrder::row_major(), Precision::f8f143(0));

// Records an error's debug form as a test failure without stopping the test, and hands back
// nullptr in that case.
std::shared_ptr<const GeometryView> must(StorageResult<std::shared_ptr<const GeometryView>> r) {
  EXPECT_TRUE(r) << vyr_support::debug(r.error());
  return r ? *r : nullptr;
}

TEST(GeometryCache, ViewsWithEqualRelativeExtentsShareOneEntry) {
  GeometryCache cache;
  const TensorFormat sharded{Precision::f16(), Layout::row_sharded(2)};
  const Extents tile0{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const Extents tile1{{0, 4, 8, 8}, {1, 0, 8, 8}};
  auto a = must(cache.view({sharded, tile0}, Extents{{0, 1, 3, 3}, {1, 2, 6, 6}}, CopyOrder::Semantic));
  auto b = must(cache.view({sharded, tile1}, Extents{{0, 5, 7, 7}, {1, 2, 6, 6}}, CopyOrder::Semantic));
  EXPECT_EQ(a, b);
  // Rows of 8 two-byte elements are 16 bytes apart: relative row 1 starts at 16, column 2 adds 4
  // bytes, and the 4 columns walked make 8 bytes, repeated for 2 rows.
  EXPECT_EQ(a->traversal, (traversal::ByteTraversal{{Node::repeat(Node::span(4, 8), 2, 16, 16)}}));
  // Tiling and memory class do not enter the key.
  auto c = must(cache.view({row_f16, tile0}, Extents{{0, 1, 3, 3}, {1, 2, 6, 6}}, CopyOrder::Semantic));
  EXPECT_EQ(a, c);
  EXPECT_EQ(cache.stats().views, 1u);

  // Physical order is part of the key, so this question gets its own entry.
  auto physical = must(cache.view({sharded, tile0}, Extents{{0, 1, 3, 3}, {1, 2, 6, 6}}, CopyOrder::Physical));
  EXPECT_NE(physical->id, a->id);
  // Only the logical end differs (2 instead of 3), which is enough for a new entry.
  auto other_end = must(cache.view({sharded, tile0}, Extents{{0, 1, 2, 3}, {1, 2, 6, 6}}, CopyOrder::Semantic));
  EXPECT_NE(other_end->id, a->id);
  // A four-byte precision changes the key as well.
  auto f32 = must(cache.view({format(ElementOrder::row_major(), Precision::f32()), tile0},
                             Extents{{0, 1, 3, 3}, {1, 2, 6, 6}}, CopyOrder::Semantic));
  EXPECT_NE(f32->id, a->id);
  // Four distinct keys are stored; `b` and `c` were the two hits.
  EXPECT_EQ(cache.stats().views, 4u);
  EXPECT_EQ(cache.stats().view_hits, 2u);
}

// Rows 0..5 run past the shard's rows 0..4.
TEST(GeometryCache, InvalidViewsAreNotCached) {
  GeometryCache cache;
  const Extents shard{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const Extents outside{{0, 0, 5, 5}, {1, 0, 8, 8}};
  vyr_support::log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    // Each call fails with `invalid_view`, and nothing is stored, so the second call validates and
    // fails again.
    EXPECT_EQ(cache.view({row_f16, shard}, outside, CopyOrder::Physical),
              std::unexpected(StorageError::invalid_view()));
  }
  // Checked again each time: the event comes twice.
  EXPECT_EQ(capture.find("tensor view falls outside its storage shard").size(), 2u);
  EXPECT_EQ(cache.stats().views, 0u);
}

// The view lies inside its shard, but the traversal in the `bad` format cannot be computed for it.
TEST(GeometryCache, FailedComputationsUseIdsAndAreRepeated) {
  GeometryCache cache;
  const TensorFormat bad = format(ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16());
  const Extents shard{{0, 0, 32, 32}, {1, 0, 24, 24}};
  const Extents part{{0, 0, 16, 16}, {1, 0, 24, 24}};
  auto before = must(cache.view({row_f16, shard}, part, CopyOrder::Semantic));
  EXPECT_EQ(cache.view({bad, shard}, part, CopyOrder::Semantic), std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(cache.view({bad, shard}, part, CopyOrder::Semantic), std::unexpected(StorageError::invalid_view()));
  auto after = must(cache.view({row_f16, shard}, part, CopyOrder::Physical));
  // `before` took id n, the two failed computations took n+1 and n+2 without being kept, and the
  // physical question took n+3; only the two successes are stored.
  EXPECT_EQ(after->id, before->id + 3);
  EXPECT_EQ(cache.stats().views, 2u);
}

TEST(GeometryCache, FullViewMapStillAnswersWithFreshIds) {
  GeometryCache cache;
  const Extents line{{0, 0, 200000, 200000}};
  // Fills the view map to `view_limit` with distinct one-element views at columns 0..131071 of one
  // 200000-long row.
  for (uint32_t i = 0; i < GeometryCache::view_limit; ++i) {
    auto v = cache.view({row_f8, line}, Extents{{0, i, i + 1, i + 1}}, CopyOrder::Semantic);
    ASSERT_TRUE(v);
  }
  ASSERT_EQ(cache.stats().views, GeometryCache::view_limit);
  // Column 150000 lies past every stored view, so this question misses on a full map.
  const Extents beyond{{0, 150000, 150002, 150002}};
  auto first = must(cache.view({row_f8, line}, beyond, CopyOrder::Semantic));
  auto second = must(cache.view({row_f8, line}, beyond, CopyOrder::Semantic));
  // A miss on a full map is computed and returned unstored. Each call gets a new id and a new
  // object with an equal traversal, and the entry count stays at the limit.
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->traversal, second->traversal);
  EXPECT_EQ(cache.stats().views, GeometryCache::view_limit);
  // Stored entries keep being shared.
  auto stored = must(cache.view({row_f8, line}, Extents{{0, 7, 8, 8}}, CopyOrder::Semantic));
  EXPECT_EQ(stored, must(cache.view({row_f8, line}, Extents{{0, 7, 8, 8}}, CopyOrder::Semantic)));
}

TEST(CopyPair, RegularRowsPairInOnePiece) {
  // `contiguous` is 64 bytes from 0. `rows` is 4 rows of 16 bytes from offset 8, 32 apart, also 64
  // bytes.
  const traversal::ByteTraversal contiguous{{Node::span(0, 64)}};
  const traversal::ByteTraversal rows{{Node::repeat(Node::span(8, 16), 4, 32)}};
  using traversal::StridedSpan;
  auto forward = CopyPair::make(contiguous, rows);
  ASSERT_TRUE(forward);
  // Both sides are 4 regular rows of 16 bytes, so one piece covers the whole copy: the source from
  // 0 with stride 16, the destination from 8 with stride 32.
  EXPECT_EQ(forward->pieces,
            (std::vector<std::array<StridedSpan, 2>>{{StridedSpan{0, 16, 4, 16}, StridedSpan{8, 16, 4, 32}}}));
  EXPECT_EQ(forward->bytes, 64u);
  // Swapping source and destination swaps the two spans within the piece.
  auto backward = CopyPair::make(rows, contiguous);
  ASSERT_TRUE(backward);
  EXPECT_EQ(backward->pieces,
            (std::vector<std::array<StridedSpan, 2>>{{StridedSpan{8, 16, 4, 32}, StridedSpan{0, 16, 4, 16}}}));

  // 64 bytes against 60 cannot pair byte for byte.
  EXPECT_EQ(CopyPair::make(contiguous, traversal::ByteTraversal{{Node::span(0, 60)}}),
            std::unexpected(StorageError::invalid_view()));
  // An empty traversal pairs with a zero-length span: no pieces and no bytes, and no error.
  auto empty = CopyPair::make(traversal::ByteTraversal{}, traversal::ByteTraversal{{Node::span(9, 0)}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pieces.empty());
  EXPECT_EQ(empty->bytes, 0u);
}

TEST(CopyPair, OtherShapesWalkTheStreams) {
  using traversal::StridedSpan;
  // Rows of 32 against rows of 16: regular on both sides, but not alike.
  const traversal::ByteTraversal wide{{Node::repeat(Node::span(0, 32), 2, 64)}};
  const traversal::ByteTraversal narrow{{Node::repeat(Node::span(0, 16), 4, 20)}};
  // The streams are walked in single-row pieces of 16 bytes. The source's 32-byte rows at 0 and 64
  // are cut in two, and the destination rows sit at 0, 20, 40 and 60.
  auto p = CopyPair::make(wide, narrow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pieces, (std::vector<std::array<StridedSpan, 2>>{
                           {StridedSpan{0, 16, 1, 16}, StridedSpan{0, 16, 1, 16}},
                           {StridedSpan{16, 16, 1, 16}, StridedSpan{20, 16, 1, 16}},
                           {StridedSpan{64, 16, 1, 16}, StridedSpan{40, 16, 1, 16}},
                           {StridedSpan{80, 16, 1, 16}, StridedSpan{60, 16, 1, 16}},
                       }));
  EXPECT_EQ(p->bytes, 64u);
  // Two nodes are never regular.
  auto two = CopyPair::make(traversal::ByteTraversal{{Node::span(0, 4), Node::span(8, 4)}},
                            traversal::ByteTraversal{{Node::span(100, 8)}});
  ASSERT_TRUE(two);
  // Each 4-byte source node gets its own piece, which cuts the 8-byte destination span at 104.
  EXPECT_EQ(two->pieces, (std::vector<std::array<StridedSpan, 2>>{
                             {StridedSpan{0, 4, 1, 4}, StridedSpan{100, 4, 1, 4}},
                             {StridedSpan{8, 4, 1, 4}, StridedSpan{104, 4, 1, 4}},
                         }));
}

TEST(GeometryCache, PairsAreKeyedByViewIds) {
  GeometryCache cache;
  const Extents source{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const Extents destination{{0, 0, 4, 4}, {1, 0, 16, 16}};
  // The source is a whole 4 x 8 shard of two-byte elements, 64 bytes; `d` is the first 8 of 16
  // columns of a 4 x 16 shard, also 64 bytes.
  auto s = must(cache.view({row_f16, source}, source, CopyOrder::Semantic));
  auto d = must(cache.view({row_f16, destination}, Extents{{0, 0, 4, 4}, {1, 0, 8, 8}}, CopyOrder::Semantic));
  auto first = cache.pair(s, d);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->bytes, 64u);
  // The same two view ids give back the stored pair object: one entry and one hit.
  EXPECT_EQ(*cache.pair(s, d), *first);
  EXPECT_EQ(cache.stats().pairs, 1u);
  EXPECT_EQ(cache.stats().pair_hits, 1u);
  // The whole 4 x 16 destination view walks 128 bytes against the source's 64, so the pairing
  // fails and is not stored.
  auto whole = must(cache.view({row_f16, destination}, destination, CopyOrder::Semantic));
  EXPECT_EQ(cache.pair(s, whole), std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(cache.stats().pairs, 1u);
}

// One mapping described by owned extents: the source shard, the view read from it and the
// destination view written.
struct Copy {
  Extents source_shard;
  Extents source_view;
  Extents destination_view;
};

// The mappings' spans point into the vectors of `copies`, so `copies` must outlive the mappings
// that come back.
std::vector<CopyMapping> mappings_of(const TensorFormat& f, const std::vector<Copy>& copies) {
  std::vector<CopyMapping> m;
  for (const Copy& c : copies) m.push_back({{f, c.source_shard}, c.source_view, c.destination_view});
  return m;
}

TEST(GeometryCache, DestinationOfSemanticCopies) {
  GeometryCache cache;
  // A 4 x 8 source fills the first 8 of 16 columns; the last 4 columns of
  // every destination row are padding.
  const Extents destination{{0, 0, 4, 4}, {1, 0, 12, 16}};
  const Extents source{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const std::vector<Copy> copies{{source, source, {{0, 0, 4, 4}, {1, 0, 8, 8}}}};
  const auto mappings = mappings_of(row_f16, copies);
  // The destination has 4 rows of 16 two-byte columns, 32 bytes each and 128 in all, matching
  // `bytes`; the mapping writes the first 16 bytes of each row.
  auto g = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Semantic, fragment_size);
  ASSERT_TRUE(g);
  const DestinationGeometry& d = **g;
  EXPECT_EQ(d.fragments, 4u);  // four rows of 16 bytes, one fragment each
  EXPECT_TRUE(d.semantic);
  EXPECT_TRUE(d.aligned);
  EXPECT_TRUE(d.same_order);
  EXPECT_EQ(d.bytes, 128u);
  auto gaps = d.uncovered();
  ASSERT_TRUE(gaps);
  // The last 16 bytes of each row, columns 8..16 with the padding included, are left uncovered:
  // offsets 16, 48, 80 and 112.
  EXPECT_EQ(*gaps, (Spans{{16, 16}, {48, 16}, {80, 16}, {112, 16}}));
  // The gaps are computed once, and every call returns the same object.
  EXPECT_EQ(&d.uncovered(), &d.uncovered());

  // With a limit of 6, each 16-byte row needs three fragments, 4 × 3 = 12; the limit is part of
  // the key.
  auto small = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Semantic, 6);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->fragments, 12u);
  // Asking again with the first limit returns the first entry's object, so there are two entries.
  EXPECT_EQ(*cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Semantic, fragment_size), *g);
  EXPECT_EQ(cache.stats().destinations, 2u);
}

TEST(GeometryCache, SemanticCoverageStopsAtTheLogicalEnd) {
  GeometryCache cache;
  const Extents destination{{0, 0, 2, 2}, {1, 0, 16, 16}};
  const Extents source{{0, 0, 2, 2}, {1, 0, 16, 16}};
  // The mapping writes columns 0-16 of which only 0-12 are real data.
  const std::vector<Copy> copies{{source, source, {{0, 0, 2, 2}, {1, 0, 12, 16}}}};
  const auto mappings = mappings_of(row_f16, copies);
  // Semantic coverage stops at logical column 12, byte 24 of each 32-byte row, so both rows leave
  // 8 bytes uncovered, at offsets 24 and 56.
  auto semantic = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Semantic, fragment_size);
  ASSERT_TRUE(semantic);
  EXPECT_EQ(*(*semantic)->uncovered(), (Spans{{24, 8}, {56, 8}}));
  // Physical coverage runs to the physical end at column 16 and covers every byte.
  auto physical = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Physical, fragment_size);
  ASSERT_TRUE(physical);
  EXPECT_TRUE((*physical)->uncovered()->empty());
}

TEST(GeometryCache, PhysicalDestinationsHaveNoPairs) {
  GeometryCache cache;
  // 32 x 32 two-byte elements make 2048 bytes, and the source writes rows 0..16, the first 1024.
  const Extents destination{{0, 0, 32, 32}, {1, 0, 32, 32}};
  const Extents source{{0, 0, 16, 16}, {1, 0, 32, 32}};
  const std::vector<Copy> copies{{source, source, {{0, 0, 16, 16}, {1, 0, 32, 32}}}};
  const auto mappings = mappings_of(row_f16, copies);
  auto physical = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Physical, fragment_size);
  ASSERT_TRUE(physical);
  // A physical question computes no pairs: the fragments stay unknown and the pair map stays
  // empty.
  EXPECT_EQ((*physical)->fragments, std::nullopt);
  EXPECT_TRUE((*physical)->aligned);
  EXPECT_FALSE((*physical)->semantic);
  EXPECT_EQ(cache.stats().pairs, 0u);
  EXPECT_EQ(*(*physical)->uncovered(), (Spans{{1024, 1024}}));
  // Their keys are equal, so a panel destination shares the entry.
  auto panels = cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Panels, fragment_size);
  ASSERT_TRUE(panels);
  // The panel question returns the physical entry's object, and only one entry exists.
  EXPECT_EQ(*panels, *physical);
  EXPECT_EQ(cache.stats().destinations, 1u);
}

TEST(GeometryCache, DestinationAlignmentAndFragments) {
  GeometryCache cache;
  // With one-byte `row_f8` elements, the 1 x 64 destination is 64 bytes.
  const Extents destination{{0, 0, 1, 1}, {1, 0, 64, 64}};
  const Extents source{{0, 0, 1, 1}, {1, 0, 64, 64}};
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::optional<uint64_t> fragments;
    bool aligned;
  };
  // An odd source start drops the fragments but leaves `aligned` true, because `aligned` concerns
  // destination views only. A destination at byte 2 clears both. With no mappings nothing moves,
  // so there are 0 fragments and `aligned` stays true.
  const Case cases[] = {
      {"aligned", {{source, {{0, 0, 1, 1}, {1, 4, 20, 20}}, {{0, 0, 1, 1}, {1, 0, 16, 16}}}}, 1, true},
      {"source at an odd offset",
       {{source, {{0, 0, 1, 1}, {1, 1, 17, 17}}, {{0, 0, 1, 1}, {1, 0, 16, 16}}}},
       std::nullopt,
       true},
      {"destination at offset 2",
       {{source, {{0, 0, 1, 1}, {1, 0, 16, 16}}, {{0, 0, 1, 1}, {1, 2, 18, 18}}},
        {source, {{0, 0, 1, 1}, {1, 0, 8, 8}}, {{0, 0, 1, 1}, {1, 32, 40, 40}}}},
       std::nullopt,
       false},
      // A later misaligned destination is recorded after fragments are gone.
      {"misaligned destination after a bad source",
       {{source, {{0, 0, 1, 1}, {1, 1, 17, 17}}, {{0, 0, 1, 1}, {1, 0, 16, 16}}},
        {source, {{0, 0, 1, 1}, {1, 0, 8, 8}}, {{0, 0, 1, 1}, {1, 33, 41, 41}}}},
       std::nullopt,
       false},
      // Views that cannot pair leave the fragments unknown, without an error.
      {"lengths differ", {{source, {{0, 0, 1, 1}, {1, 0, 8, 8}}, {{0, 0, 1, 1}, {1, 0, 16, 16}}}}, std::nullopt, true},
      {"no mappings", {}, 0, true},
  };
  for (const Case& c : cases) {
    const auto mappings = mappings_of(row_f8, c.copies);
    // All cases share one cache, but their mapping lists differ, so each is its own question.
    auto g = cache.destination({row_f8, destination}, destination, mappings, CopyOrder::Semantic, fragment_size);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ((*g)->fragments, c.fragments) << c.name;
    EXPECT_EQ((*g)->aligned, c.aligned) << c.name;
  }
}

TEST(GeometryCache, DestinationSourceOrders) {
  GeometryCache cache;
  const TensorFormat amp = format(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  const Extents shard{{0, 0, 16, 16}, {1, 0, 16, 16}};
  const std::vector<CopyMapping> same{{{row_f16, shard}, shard, shard}};
  const std::vector<CopyMapping> mixed{{{row_f16, shard}, shard, shard}, {{amp, shard}, shard, shard}};
  auto a = cache.destination({row_f16, shard}, shard, same, CopyOrder::Physical, fragment_size);
  // The amp-ordered source in `mixed` does not share the row-major destination's element order.
  auto b = cache.destination({row_f16, shard}, shard, mixed, CopyOrder::Physical, fragment_size);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->same_order);
  EXPECT_FALSE((*b)->same_order);
}

TEST(GeometryCache, DestinationErrors) {
  GeometryCache cache;
  const Extents shard{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const Extents outside{{0, 0, 5, 5}, {1, 0, 8, 8}};
  const std::vector<CopyMapping> none;
  // A Semantic question with fragment limit 0 fails even without mappings.
  EXPECT_EQ(cache.destination({row_f16, shard}, shard, none, CopyOrder::Semantic, 0),
            std::unexpected(StorageError::invalid_view()));
  // The whole destination view lies outside its shard.
  EXPECT_EQ(cache.destination({row_f16, shard}, outside, none, CopyOrder::Physical, fragment_size),
            std::unexpected(StorageError::invalid_view()));
  const std::vector<CopyMapping> bad_source{{{row_f16, shard}, outside, shard}};
  // A mapping's source view lies outside its source shard.
  EXPECT_EQ(cache.destination({row_f16, shard}, shard, bad_source, CopyOrder::Semantic, fragment_size),
            std::unexpected(StorageError::invalid_view()));
  const std::vector<CopyMapping> bad_destination{{{row_f16, shard}, shard, outside}};
  // A mapping's destination view lies outside the destination shard.
  EXPECT_EQ(cache.destination({row_f16, shard}, shard, bad_destination, CopyOrder::Physical, fragment_size),
            std::unexpected(StorageError::invalid_view()));
  // An empty view of a shard of 2^32 bytes has a traversal, but no size.
  const Extents huge{{0, 0, 65536, 65536}, {1, 0, 32768, 32768}};
  // 65536 rows × 32768 columns × 2 bytes is 2^32 bytes, one more than a `uint32_t` holds, so the
  // storage size cannot be formed.
  EXPECT_EQ(
      cache.destination({row_f16, huge}, Extents{{0, 0, 0, 0}, {1, 0, 8, 8}}, none, CopyOrder::Physical, fragment_size),
      std::unexpected(StorageError::overflow()));
  // No failed question is stored.
  EXPECT_EQ(cache.stats().destinations, 0u);
}

TEST(DestinationGeometry, UncoveredKeepsItsError) {
  auto g = std::make_shared<DestinationGeometry>();
  g->bytes = 16;
  // Coverage bytes 8..24 reach past the 16-byte storage, so computing the gaps fails; the error is
  // kept and returned as the same object each time.
  g->coverage = traversal::ByteTraversal{{Node::span(8, 16)}};
  EXPECT_EQ(g->uncovered(), std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(&g->uncovered(), &g->uncovered());
}

// Eight worker threads asking the same questions at once end up with one
// shared answer each: the first insertion wins.
TEST(GeometryCache, EightThreadsShareOneResult) {
  constexpr int threads = 8;
  // Each of the 8 destination rows is 48 two-byte columns (96 bytes) of which 40 (80 bytes) are
  // written, leaving one 16-byte gap per row, 8 in all.
  const Extents destination{{0, 0, 8, 8}, {1, 0, 40, 48}};
  const Extents source{{0, 0, 8, 8}, {1, 0, 40, 40}};
  const Extents written{{0, 0, 8, 8}, {1, 0, 40, 40}};
  const std::vector<CopyMapping> mappings{{{row_f16, source}, source, written}};
  // Each of the twenty rounds uses a fresh cache, so the simultaneous first insertions happen
  // twenty times.
  for (int round = 0; round < 20; ++round) {
    GeometryCache cache;
    // The latch holds every worker until the last one arrives, so their first lookups overlap.
    std::latch start(threads);
    std::vector<std::shared_ptr<const GeometryView>> views(threads);
    std::vector<std::shared_ptr<const CopyPair>> pairs(threads);
    std::vector<std::shared_ptr<const DestinationGeometry>> destinations(threads);
    std::vector<const void*> uncovered(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        views[t] = *cache.view({row_f16, destination}, mappings[0].destination_view, CopyOrder::Semantic);
        // Source and destination views are both 8 x 40 two-byte elements, 640 bytes, so the
        // pairing succeeds.
        auto from = *cache.view({row_f16, source}, source, CopyOrder::Semantic);
        pairs[t] = *cache.pair(from, views[t]);
        destinations[t] =
            *cache.destination({row_f16, destination}, destination, mappings, CopyOrder::Semantic, fragment_size);
        // Compares addresses: the geometry's once-only computation should leave every thread
        // holding one result object.
        uncovered[t] = &destinations[t]->uncovered();
      });
    }
    for (std::thread& w : workers) w.join();
    // Every thread's view, pair, destination and gaps must be the very objects thread 0 got.
    for (int t = 1; t < threads; ++t) {
      EXPECT_EQ(views[t], views[0]);
      EXPECT_EQ(pairs[t], pairs[0]);
      EXPECT_EQ(destinations[t], destinations[0]);
      EXPECT_EQ(uncovered[t], uncovered[0]);
    }
    ASSERT_TRUE(destinations[0]->uncovered());
    EXPECT_EQ(destinations[0]->uncovered()->size(), 8u);
    EXPECT_EQ(cache.stats().destinations, 1u);
  }
}

}  // namespace

namespace {

// The facts read off a freshly built traversal, without the memo.
std::optional<TraversalFacts> walked_facts(const TensorStorage& storage, const Extents& view, CopyOrder order) {
  // Panels uses the panel traversal; Semantic and Physical use the byte traversal, with the
  // physical flag set for Physical only.
  auto walked = order == CopyOrder::Panels ? traversal::panel_byte_traversal(storage, view)
                                           : traversal::byte_traversal(storage, view, order == CopyOrder::Physical);
  // Any error becomes nullopt, since the memo's errors are compared only by their presence.
  if (!walked) return std::nullopt;
  return TraversalFacts{walked->byte_len(), walked->misaligned()};
}

}  // namespace

TEST(FactsMemo, MatchesTheWalkedTraversalOnRandomViews) {
  using K = BlockMajorOrder::Kind;
  // Shards of these widths, some with views cut at multiples of 16 on
  // their last two axes (`panels`) now and then.
  struct Case {
    std::vector<uint32_t> widths;
    bool panels;
    ElementOrder order;
    Precision precision;
  };
  const Case cases[] = {
      {{3, 5, 7}, false, ElementOrder::row_major(), Precision::f16()},
      {{6, 9}, false, ElementOrder::row_major(), Precision::f8f143(0)},
      {{2, 64, 48}, true, ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16()},
      {{48, 64}, true, ElementOrder::block_major({K::TransposedMatrix, 32, 16}), Precision::f8f143(0)},
      {{2, 48, 64}, true, ElementOrder::amp(AmpOrder::Left), Precision::f16()},
      {{64, 48}, true, ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f8f143(0)},
      {{32, 64}, true, ElementOrder::amp(AmpOrder::TransposedRight), Precision::f32()},
  };
  // A fixed seed makes the random views repeat from run to run.
  std::mt19937 random(13);
  FactsMemo memo;
  size_t misaligned = 0;
  size_t aligned = 0;
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, c.precision);
    for (int round = 0; round < 60; ++round) {
      // Two shards of one shape at different starts: the second asks what
      // the first taught the memo.
      const uint32_t starts[2] = {0, 16 * static_cast<uint32_t>(1 + round % 3)};
      Extents relative;
      for (size_t i = 0; i < c.widths.size(); ++i) {
        const uint32_t w = c.widths[i];
        // In panel cases, every third round cuts the last two axes at multiples of 16; other axes
        // and rounds use step 1.
        const uint32_t step = c.panels && round % 3 == 0 && i + 2 >= c.widths.size() ? 16 : 1;
        // lo is a multiple of step below w, and hi is a larger multiple at most w, so every axis
        // is nonempty; for example w = 64 with step 16 gives lo in {0, 16, 32, 48} and hi from lo
        // + 16 to 64.
        const uint32_t lo = step * std::uniform_int_distribution<uint32_t>(0, w / step - 1)(random);
        const uint32_t hi = step * std::uniform_int_distribution<uint32_t>(lo / step + 1, w / step)(random);
        // Every fifth round the logical end is one short of the physical end, but it never falls
        // to lo.
        const uint32_t logical = round % 5 == 0 ? std::max(lo + 1, hi - 1) : hi;
        relative.push_back({static_cast<uint16_t>(i), lo, logical, hi});
      }
      for (const uint32_t start : starts) {
        Extents shard;
        Extents view;
        for (size_t i = 0; i < c.widths.size(); ++i) {
          shard.push_back({static_cast<uint16_t>(i), start, start + c.widths[i], start + c.widths[i]});
          const ShardExtent& r = relative[i];
          view.push_back({r.axis, start + r.start, start + r.logical_end, start + r.physical_end});
        }
        const TensorStorage storage{f, shard};
        for (const CopyOrder order : {CopyOrder::Semantic, CopyOrder::Physical, CopyOrder::Panels}) {
          const std::optional<TraversalFacts> expected = walked_facts(storage, view, order);
          const auto got = memo.facts(storage, view, order);
          // The memo must fail exactly when the direct traversal fails.
          ASSERT_EQ(got.has_value(), expected.has_value()) << vyr_support::debug(view);
          if (!expected) continue;
          EXPECT_EQ(*got, *expected) << vyr_support::debug(view) << " order " << static_cast<int>(order);
          // The free function and the memo must agree as well.
          EXPECT_EQ(traversal_facts(storage, view, order), *got);
          (expected->misaligned ? misaligned : aligned) += 1;
        }
      }
    }
  }
  // Both answers occur, and the memo was asked far more often than it kept.
  EXPECT_GT(misaligned, 50u);
  EXPECT_GT(aligned, 50u);
  // Each key learned at start 0 is asked again at the second start, so the memo keeps at most
  // about half as many answers as it gives.
  EXPECT_LT(memo.size(), (misaligned + aligned) / 2 + 1);
}

TEST(FactsMemo, RepeatedQuestionsAnswerAsTheirOwnTraversal) {
  // Each question follows one that differs from it in a single thing (or in
  // nothing): the shard's start, the order, the precision, one view bound, or
  // a failing question in between.
  const TensorFormat f8{Precision::f8f143(0), Layout{ElementOrder::row_major(), {}, {}}};
  const Extents relative{{0, 1, 3, 3}, {1, 2, 6, 6}};
  // Shifts all three bounds of each axis by `start`, keeping the view's position relative to the
  // shard.
  const auto at = [&](uint32_t start, Extents view) {
    for (ShardExtent& e : view) {
      e.start += start;
      e.logical_end += start;
      e.physical_end += start;
    }
    return view;
  };
  struct Question {
    TensorFormat format;
    uint32_t start;
    Extents view;
    CopyOrder order;
  };
  // `outside` ends at column 9, past the shard's 8 columns. The question using it fails between
  // two that succeed, so the memo must not carry its last answer across the failure.
  const Extents shorter{{0, 1, 3, 3}, {1, 2, 5, 5}};
  const Extents outside{{0, 1, 3, 3}, {1, 2, 9, 9}};
  const Question questions[] = {
      {row_f16, 0, relative, CopyOrder::Physical},  {row_f16, 0, relative, CopyOrder::Physical},
      {row_f16, 8, relative, CopyOrder::Physical},  {row_f16, 8, relative, CopyOrder::Semantic},
      {f8, 8, relative, CopyOrder::Semantic},       {f8, 8, shorter, CopyOrder::Semantic},
      {row_f16, 8, shorter, CopyOrder::Semantic},   {row_f16, 8, outside, CopyOrder::Semantic},
      {row_f16, 0, shorter, CopyOrder::Semantic},   {row_f16, 0, shorter, CopyOrder::Panels},
      {row_f16, 0, shorter, CopyOrder::Semantic},   {row_f16, 0, relative, CopyOrder::Physical},
  };
  FactsMemo memo;
  vyr_support::log::Capture capture;
  for (size_t i = 0; i < std::size(questions); ++i) {
    const Question& q = questions[i];
    // Every question's shard is 8 x 8 at its start.
    const Extents shard = at(q.start, {{0, 0, 8, 8}, {1, 0, 8, 8}});
    const TensorStorage storage{q.format, shard};
    const Extents view = at(q.start, q.view);
    StorageResult<TraversalFacts> expected = std::unexpected(StorageError::invalid_view());
    // The expected answer is `invalid_view` when validation fails, and otherwise the facts
    // computed without the memo.
    if (validate_view(storage, view)) expected = traversal_facts(storage, view, q.order);
    const auto got = memo.facts(storage, view, q.order);
    ASSERT_EQ(got.has_value(), expected.has_value()) << i;
    if (expected) {
      EXPECT_EQ(*got, *expected) << i;
    }
  }
}

TEST(FactsMemo, BoundaryViewsAndErrors) {
  // The shard has rows 8..12 of 8 two-byte columns, so each row is 16 bytes.
  const Extents shard{{0, 8, 12, 12}, {1, 0, 8, 8}};
  const TensorStorage storage{row_f16, shard};
  FactsMemo memo;
  struct Case {
    Extents view;
    CopyOrder order;
    std::optional<TraversalFacts> expected;
  };
  // Rows 9..11 are two rows. Columns 2..3 hold one two-byte element per row, 4 bytes in all, and
  // columns 1..3 start 2 bytes into the row.
  const Case cases[] = {
      // Whole rows of two-byte elements: one aligned run.
      {{{0, 9, 11, 11}, {1, 0, 8, 8}}, CopyOrder::Physical, TraversalFacts{32, false}},
      // Two elements per row: four bytes, still aligned.
      {{{0, 9, 11, 11}, {1, 2, 4, 4}}, CopyOrder::Semantic, TraversalFacts{8, false}},
      // One element per row, or rows starting at an odd element: misaligned.
      {{{0, 9, 11, 11}, {1, 2, 3, 3}}, CopyOrder::Semantic, TraversalFacts{4, true}},
      {{{0, 9, 11, 11}, {1, 1, 3, 3}}, CopyOrder::Physical, TraversalFacts{8, true}},
      // An empty axis walks nothing.
      {{{0, 9, 9, 9}, {1, 0, 8, 8}}, CopyOrder::Physical, TraversalFacts{0, false}},
      // Outside the shard, and a panel view of a shard without whole panels.
      {{{0, 7, 11, 11}, {1, 0, 8, 8}}, CopyOrder::Physical, std::nullopt},
      {{{0, 8, 12, 12}, {1, 0, 8, 8}}, CopyOrder::Panels, std::nullopt},
  };
  // The second pass answers the five successes from the memo and validates the two failures again.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      // Collects the failures' log events for each case.
      vyr_support::log::Capture capture;
      const auto got = memo.facts(storage, c.view, c.order);
      ASSERT_EQ(got.has_value(), c.expected.has_value()) << vyr_support::debug(c.view);
      if (c.expected) {
        EXPECT_EQ(*got, *c.expected) << vyr_support::debug(c.view);
      } else {
        EXPECT_EQ(got.error(), StorageError::invalid_view());
      }
    }
  }
  // The five answers are kept once each; the errors are not kept.
  EXPECT_EQ(memo.size(), 5u);
}

namespace {

// Everything a destination geometry tells, for comparing answers that are
// not the same object.
struct DestinationAnswer {
  // Copies each public field of a geometry, plus its gaps, so that answers from different caches
  // can be compared by value.
  std::optional<uint64_t> fragments;
  traversal::ByteTraversal coverage;
  uint32_t bytes;
  bool semantic;
  bool aligned;
  bool same_order;
  std::optional<Spans> uncovered;

  static DestinationAnswer of(const DestinationGeometry& g) {
    // A failed gap computation becomes nullopt, so two failures compare equal whatever their
    // error.
    const auto& gaps = g.uncovered();
    return {g.fragments, g.coverage, g.bytes, g.semantic, g.aligned, g.same_order,
            gaps ? std::optional<Spans>(*gaps) : std::nullopt};
  }
  bool operator==(const DestinationAnswer&) const = default;
};

}  // namespace

TEST(DestinationMemo, AnswersAsTheSharedCacheOnRandomShardRows) {
  const TensorFormat amp{Precision::f16(), Layout{ElementOrder::amp(AmpOrder::Left), {}, {}}};
  std::mt19937 random(17);
  GeometryCache cache;
  DestinationMemo memo(cache);
  size_t asked = 0;
  for (int round = 0; round < 40; ++round) {
    // A row of destination shards of one shape (16 x 32), each written by
    // the same random pieces of 4 x 32 row-major sources; the last shard
    // sometimes gets one piece moved, so it asks another question.
    std::vector<Extents> pieces;
    // One to four pieces per round, each of random rows within 16 and random columns within 32,
    // both nonempty.
    const int count = 1 + round % 4;
    for (int p = 0; p < count; ++p) {
      const uint32_t lo = std::uniform_int_distribution<uint32_t>(0, 15)(random);
      const uint32_t hi = std::uniform_int_distribution<uint32_t>(lo + 1, 16)(random);
      const uint32_t c = std::uniform_int_distribution<uint32_t>(0, 31)(random);
      const uint32_t ce = std::uniform_int_distribution<uint32_t>(c + 1, 32)(random);
      pieces.push_back({{0, lo, hi, hi}, {1, c, ce, ce}});
    }
    // Order alternates by round, and every third round the sources use the amp order, so
    // `same_order` is false there.
    const CopyOrder order = round % 2 == 0 ? CopyOrder::Semantic : CopyOrder::Physical;
    const TensorFormat& source_format = round % 3 == 0 ? amp : row_f16;
    for (uint32_t shard = 0; shard < 3; ++shard) {
      // Three destination shards of one shape, at rows 0, 16 and 32.
      const uint32_t base = 16 * shard;
      const Extents destination{{0, base, base + 16, base + 16}, {1, 0, 32, 32}};
      std::vector<Copy> copies;
      for (size_t p = 0; p < pieces.size(); ++p) {
        Extents piece = pieces[p];
        // In rounds where round % 4 == 1, the last shard widens its first piece one column to the
        // left, a question no other shard asks; a piece starting at column 0 cannot move.
        if (shard == 2 && p == 0 && round % 4 == 1 && piece[1].start > 0) piece[1].start -= 1;
        const uint32_t rows = piece[0].logical_end - piece[0].start;
        // The source shard has exactly the piece's rows and all 32 columns. The source view reads
        // those rows and the piece's columns, so both sides have one shape.
        const Extents source_shard{{0, 0, rows, rows}, {1, 0, 32, 32}};
        const Extents source_view{{0, 0, rows, rows}, piece[1]};
        // Shifts the piece's rows into this shard.
        piece[0] = {0, base + piece[0].start, base + piece[0].logical_end, base + piece[0].physical_end};
        copies.push_back({source_shard, source_view, piece});
      }
      const auto mappings = mappings_of(source_format, copies);
      // A fresh cache per shard keeps the expected answer independent of anything the memo's cache
      // has stored.
      GeometryCache fresh;
      auto expected = fresh.destination({amp, destination}, destination, mappings, order, fragment_size);
      auto got = memo.destination({amp, destination}, destination, mappings, order, fragment_size);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!expected) continue;
      EXPECT_EQ(DestinationAnswer::of(**got), DestinationAnswer::of(**expected)) << round << " " << shard;
      ++asked;
    }
  }
  // Equally shaped shards asked one question.
  EXPECT_GT(asked, 100u);
  // Most of the three shards of a round ask one question, so the memo keeps well under half the
  // answers.
  EXPECT_LT(memo.size(), asked / 2);
}

TEST(DestinationMemo, RepeatedQuestionsAnswerAsTheSharedCache) {
  // Each question follows one that differs from it in a single thing (or in
  // nothing): the shard's start, the order, the fragment limit, one
  // mapping's source order or source view, or a failing question between.
  const TensorFormat amp{Precision::f16(), Layout{ElementOrder::amp(AmpOrder::Left), {}, {}}};
  struct Question {
    uint32_t start;
    CopyOrder order;
    uint32_t limit;
    const TensorFormat* source_format;
    uint32_t source_end;
  };
  // `source_end` 30 narrows the second piece, while 40 runs past the 32-column source and
  // destination shards, so that question fails between two asking 30.
  const Question questions[] = {
      {0, CopyOrder::Semantic, fragment_size, &row_f16, 32},  {0, CopyOrder::Semantic, fragment_size, &row_f16, 32},
      {16, CopyOrder::Semantic, fragment_size, &row_f16, 32}, {16, CopyOrder::Physical, fragment_size, &row_f16, 32},
      {16, CopyOrder::Semantic, fragment_size, &row_f16, 32}, {16, CopyOrder::Semantic, 6, &row_f16, 32},
      {16, CopyOrder::Semantic, 6, &amp, 32},                 {16, CopyOrder::Semantic, 6, &amp, 30},
      {16, CopyOrder::Semantic, 6, &amp, 40},                 {16, CopyOrder::Semantic, 6, &amp, 30},
      {16, CopyOrder::Physical, fragment_size, &amp, 30},     {0, CopyOrder::Physical, fragment_size, &amp, 30},
  };
  GeometryCache cache;
  DestinationMemo memo(cache);
  vyr_support::log::Capture capture;
  for (size_t i = 0; i < std::size(questions); ++i) {
    const Question& q = questions[i];
    // A 16 x 32 destination shard at row `start`.
    const Extents destination{{0, q.start, q.start + 16, q.start + 16}, {1, 0, 32, 32}};
    // Two pieces of four rows from 4 x 32 sources (the second's columns end
    // at `source_end`, past its shard at 40).
    const std::vector<Copy> copies{
        {{{0, 0, 4, 4}, {1, 0, 32, 32}}, {{0, 0, 4, 4}, {1, 0, 32, 32}},
         {{0, q.start, q.start + 4, q.start + 4}, {1, 0, 32, 32}}},
        {{{0, 0, 4, 4}, {1, 0, 32, 32}}, {{0, 0, 4, 4}, {1, 0, q.source_end, q.source_end}},
         {{0, q.start + 8, q.start + 12, q.start + 12}, {1, 0, q.source_end, q.source_end}}}};
    const auto mappings = mappings_of(*q.source_format, copies);
    // Each question gets a fresh cache, so the expected answer never comes from an entry the
    // memo's cache holds.
    GeometryCache fresh;
    auto expected = fresh.destination({amp, destination}, destination, mappings, q.order, q.limit);
    auto got = memo.destination({amp, destination}, destination, mappings, q.order, q.limit);
    ASSERT_EQ(got.has_value(), expected.has_value()) << i;
    if (expected) {
      EXPECT_EQ(DestinationAnswer::of(**got), DestinationAnswer::of(**expected)) << i;
    }
  }
}

TEST(DestinationMemo, OrdersLimitsAndBadViewsAreTheirOwnQuestions) {
  GeometryCache cache;
  DestinationMemo memo(cache);
  // `col` has the amp Left order, unlike the row-major destination.
  const TensorFormat col{Precision::f16(), Layout{ElementOrder::amp(AmpOrder::Left), {}, {}}};
  const Extents destination{{0, 0, 4, 4}, {1, 0, 12, 16}};
  const Extents source{{0, 0, 4, 4}, {1, 0, 8, 8}};
  // The mappings borrow the extents of these copies.
  const std::vector<Copy> inside{{source, source, {{0, 0, 4, 4}, {1, 0, 8, 8}}}};
  // A physical end of 17 passes the destination's 16 columns.
  const std::vector<Copy> too_wide{{source, source, {{0, 0, 4, 4}, {1, 0, 8, 17}}}};
  const auto same = mappings_of(row_f16, inside);
  const auto other_order = mappings_of(col, inside);
  const auto outside = mappings_of(row_f16, too_wide);
  auto ask = [&](std::span<const CopyMapping> m, CopyOrder order, uint32_t limit) {
    // Every question asks about the same destination; only the mappings, order and limit vary.
    return memo.destination({row_f16, destination}, destination, m, order, limit);
  };
  auto semantic = ask(same, CopyOrder::Semantic, fragment_size);
  ASSERT_TRUE(semantic);
  EXPECT_EQ((*semantic)->fragments, 4u);
  // A repeated question returns the kept object itself.
  EXPECT_EQ(*ask(same, CopyOrder::Semantic, fragment_size), *semantic);
  auto small = ask(same, CopyOrder::Semantic, 6);
  ASSERT_TRUE(small);
  // With a limit of 6, each 16-byte row takes 3 fragments, 4 × 3 = 12.
  EXPECT_EQ((*small)->fragments, 12u);
  auto physical = ask(same, CopyOrder::Physical, fragment_size);
  ASSERT_TRUE(physical);
  EXPECT_FALSE((*physical)->semantic);
  auto mixed = ask(other_order, CopyOrder::Physical, fragment_size);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE((*mixed)->same_order);
  EXPECT_TRUE((*physical)->same_order);
  // Four answers are kept: Semantic at two limits, Physical with row-major sources and Physical
  // with amp sources.
  EXPECT_EQ(memo.size(), 4u);
  // A view outside its shard, and a zero fragment limit, fail as in the
  // shared cache and are not kept.
  vyr_support::log::Capture capture;
  for (int pass = 0; pass < 2; ++pass) {
    // On each pass the bad view goes on to the shared cache, which validates it and logs once.
    auto bad = ask(outside, CopyOrder::Physical, fragment_size);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), StorageError::invalid_view());
    // A zero limit fails for a Physical question too.
    EXPECT_FALSE(ask(same, CopyOrder::Physical, 0));
  }
  // One event per pass: only the view outside its shard logs this message.
  EXPECT_EQ(capture.find("tensor view falls outside its storage shard").size(), 2u);
  EXPECT_EQ(memo.size(), 4u);
}
