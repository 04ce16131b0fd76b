/*
 * Checks the traversal readers: TreeIter's tree order and 32-bit wrap, SpanIter's merge by offset
 * and joining of touching spans, physical_union's concatenation, and regular_span's folding of
 * rows. overlaps_rows is checked against a byte-by-byte count. Summary, built by doubling, by
 * sorting nodes or from the merged stream, is checked against one built span by span. Random tests
 * use fixed seeds and small offsets so failures reproduce and byte maps stay small.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "vyr_codegen/storage/traversal.hpp"

namespace {

using namespace vyr_codegen::storage;
using namespace vyr_codegen::storage::traversal;
using Spans = std::vector<ByteSpan>;

// Drains SpanIter, so nodes arrive merged by offset and touching spans joined.
Spans collect(const ByteTraversal& t) {
  Spans out;
  SpanIter it = t.spans();
  while (auto s = it.next()) out.push_back(*s);
  return out;
}

// Unlike collect, keeps one node's tree order and joins nothing.
Spans tree_spans(const Node& n) {
  Spans out;
  TreeIter it(n);
  while (auto s = it.next()) out.push_back(*s);
  return out;
}

// The summary of a span sequence built span by span.
std::optional<Summary> summary_of(const Spans& spans, uint32_t limit) {
  // Joins span by span from the left, the reference the doubled and sorted summaries must equal;
  // an empty list gives nullopt.
  std::optional<Summary> s;
  for (const ByteSpan& span : spans) {
    const Summary one = Summary::of_span(span, limit);
    s = s ? Summary::join(*s, one, limit) : one;
  }
  return s;
}

TEST(TreeIter, TreeOrder) {
  const Node tree = Node::sequence(
      {Node::span(100, 2), Node::repeat(Node::sequence({Node::span(0, 1), Node::span(5, 1)}, 1), 3, 10, 20)}, 1000);
  // Base 1000 plus the repeat's offset 20 plus the inner sequence's 1 puts the first copy at 1021
  // and 1026; each later copy adds the stride 10.
  EXPECT_EQ(tree_spans(tree), (Spans{{1100, 2}, {1021, 1}, {1026, 1}, {1031, 1}, {1036, 1}, {1041, 1}, {1046, 1}}));
  EXPECT_TRUE(tree_spans(Node::sequence({})).empty());
  // Offsets wrap at 32 bits.
  EXPECT_EQ(tree_spans(Node::repeat(Node::span(0xFFFFFFF0, 4), 2, 0x10, 0)), (Spans{{0xFFFFFFF0, 4}, {0, 4}}));
}

TEST(SpanIter, MergesNodesByOffsetAndJoinsTouchingSpans) {
  EXPECT_EQ(collect(ByteTraversal{{Node::span(0, 8), Node::span(8, 8)}}), (Spans{{0, 16}}));
  // Overlapping spans do not touch, so both stay, in offset order.
  EXPECT_EQ(collect(ByteTraversal{{Node::span(0, 8), Node::span(4, 8)}}), (Spans{{0, 8}, {4, 8}}));
  // Node order does not matter: the heap takes the smaller offset first.
  EXPECT_EQ(collect(ByteTraversal{{Node::span(8, 8), Node::span(0, 8)}}), (Spans{{0, 16}}));
  // Two nodes interleaving row by row come out as one run.
  EXPECT_EQ(collect(ByteTraversal{{Node::repeat(Node::span(0, 4), 3, 8), Node::repeat(Node::span(4, 4), 3, 8)}}),
            (Spans{{0, 24}}));
  // A single node keeps its tree order.
  EXPECT_EQ(collect(ByteTraversal{{Node::sequence({Node::span(20, 4), Node::span(0, 4), Node::span(4, 4)})}}),
            (Spans{{20, 4}, {0, 8}}));
  // Zero-length spans join only what they touch.
  EXPECT_EQ(collect(ByteTraversal{{Node::span(4, 0), Node::span(8, 4), Node::span(12, 0)}}), (Spans{{4, 0}, {8, 4}}));
  EXPECT_TRUE(collect(ByteTraversal{}).empty());
}

TEST(SpanIter, RepeatOfAStrideLongSpanIsOneRun) {
  const ByteTraversal t{{Node::repeat(Node::span(0, 16), 3, 16)}};
  // Each copy ends where the next starts, so three 16-byte copies make one 48-byte span, in the
  // stream and in the summary.
  EXPECT_EQ(collect(t), (Spans{{0, 48}}));
  auto s = t.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->spans, 1u);
  EXPECT_EQ(s->first, (ByteSpan{0, 48}));
}

TEST(PhysicalUnion, ConcatenatesNodesAndCountsSharedBytesTwice) {
  const ByteTraversal a{{Node::span(0, 8), Node::span(32, 8)}};
  const ByteTraversal b{{Node::span(4, 8)}};
  const ByteTraversal u = ByteTraversal::physical_union(std::vector<ByteTraversal>{a, b});
  // physical_union appends node lists in argument order without merging, whether given values or
  // pointers.
  EXPECT_EQ(u, (ByteTraversal{{Node::span(0, 8), Node::span(32, 8), Node::span(4, 8)}}));
  const std::vector<const ByteTraversal*> pointers{&b, &a};
  EXPECT_EQ(ByteTraversal::physical_union(pointers),
            (ByteTraversal{{Node::span(4, 8), Node::span(0, 8), Node::span(32, 8)}}));
  // The merged stream shows the union's overlap: bytes 4 to 8 are read by both {0,8} and {4,8}.
  EXPECT_EQ(collect(u), (Spans{{0, 8}, {4, 8}, {32, 8}}));
  // The 4 shared bytes count twice: 8 + 8 + 8 = 24.
  EXPECT_EQ(u.byte_len(), 24u);
}

TEST(RegularSpan, RowsOfRows) {
  const Node span16 = Node::span(0, 16);
  struct Case {
    const char* name;
    ByteTraversal traversal;
    std::optional<StridedSpan> expected;
  };
  // Rows of rows: 2 rows at 32 repeated 4 times at 64 fold into 8 rows at 32, since 2 * 32 = 64;
  // with an inner stride of 24, 2 * 24 = 48 misses 64. Offsets add up: 3 + 10 + 100 = 113.
  const Case cases[] = {
      {"rows of rows", {{Node::repeat(Node::repeat(span16, 2, 32), 4, 64)}}, StridedSpan{0, 16, 8, 32}},
      {"uneven inner stride", {{Node::repeat(Node::repeat(span16, 2, 24), 4, 64)}}, std::nullopt},
      {"one span", {{Node::span(5, 7)}}, StridedSpan{5, 7, 1, 7}},
      {"offsets add up",
       {{Node::sequence({Node::repeat(Node::span(3, 4), 5, 9, 10)}, 100)}},
       StridedSpan{113, 4, 5, 9}},
      {"two children", {{Node::sequence({Node::span(0, 4), Node::span(8, 4)})}}, std::nullopt},
      {"two nodes", {{Node::span(0, 4), Node::span(8, 4)}}, std::nullopt},
      {"no nodes", {}, std::nullopt},
      {"offset past 32 bits", {{Node::sequence({Node::span(0xFFFFFFF0, 4)}, 0x20)}}, std::nullopt},
      {"rows past 32 bits",
       {{Node::repeat(Node::repeat(Node::span(0, 1), 0x10000, 1), 0x10000, 0x10000)}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.traversal.regular_span(), c.expected) << c.name;
}

TEST(OverlapsRows, TellingCases) {
  struct Case {
    StridedSpan a;
    StridedSpan b;
    bool overlaps;
  };
  // In the first case row 5 of a lies at 500, over b. The second has rows that touch but share no
  // byte. The stride-0 cases compare fixed intervals. The last uses values that would wrap in 32
  // bits but not in 128-bit arithmetic.
  const Case cases[] = {
      {{0, 4, 10, 100}, {500, 4, 1, 100}, true},
      {{0, 4, 10, 100}, {4, 4, 10, 100}, false},
      {{0, 8, 4, 16}, {8, 8, 4, 16}, false},
      {{0, 8, 4, 16}, {12, 8, 1, 0}, true},
      {{0, 8, 0, 16}, {0, 8, 4, 16}, false},
      {{0, 0, 4, 16}, {0, 8, 4, 16}, false},
      {{10, 4, 3, 0}, {12, 4, 5, 0}, true},
      {{0xFFFFFFF0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 1, 1, 1}, false},
  };
  // Each case runs both ways, since the method chooses its roles by offset and row count.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.overlaps_rows(c.b), c.overlaps) << vyr_support::debug(c.a) << " " << vyr_support::debug(c.b);
    EXPECT_EQ(c.b.overlaps_rows(c.a), c.overlaps) << vyr_support::debug(c.b) << " " << vyr_support::debug(c.a);
  }
}

TEST(OverlapsRows, AgreesWithByteByByteCheck) {
  std::mt19937 random(3);
  auto pick = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(random); };
  for (int round = 0; round < 4000; ++round) {
    // A quarter of a's strides are 0, and half of b's copy a's stride, so the equal-stride branch
    // runs often.
    const StridedSpan a{pick(40), pick(9), pick(6), pick(3) == 0 ? 0 : pick(20)};
    const StridedSpan b{pick(40), pick(9), pick(6), pick(2) == 0 ? a.stride : pick(20)};
    // 200 bytes cover the furthest possible end: 40 + 5 * 20 + 9 = 149.
    std::vector<int> seen(200, 0);
    auto mark = [&](const StridedSpan& s, int bit) {
      for (uint32_t r = 0; r < s.rows; ++r) {
        for (uint32_t k = 0; k < s.bytes; ++k) seen[s.offset + r * s.stride + k] |= bit;
      }
    };
    mark(a, 1);
    mark(b, 2);
    // A byte marked by both sets holds 1 | 2 = 3.
    const bool expected = std::count(seen.begin(), seen.end(), 3) > 0;
    ASSERT_EQ(a.overlaps_rows(b), expected) << vyr_support::debug(a) << " " << vyr_support::debug(b);
  }
}

TEST(Summary, OneSpan) {
  const Summary s = Summary::of_span({6, 8}, 0xFFFFFFFF);
  // Only a start address congruent to 2 modulo 4 aligns offset 6.
  EXPECT_EQ(s.unaligned, (std::array<uint64_t, 4>{1, 1, 0, 1}));
  EXPECT_EQ(s.first, (ByteSpan{6, 8}));
  EXPECT_EQ(s.last, (ByteSpan{6, 8}));
  EXPECT_EQ(s.spans, 1u);
  EXPECT_EQ(s.fragments, 1u);
  // ceil(10 / 4) = 3 fragments; a 6-byte span is unaligned from every base, and an empty span has
  // no fragments.
  EXPECT_EQ(Summary::of_span({0, 10}, 4).fragments, 3u);
  EXPECT_EQ(Summary::of_span({0, 6}, 4).unaligned, (std::array<uint64_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(Summary::of_span({4, 0}, 4).fragments, 0u);
}

TEST(SummaryDeathTest, FragmentLimitMustBeNonzero) {
  // The message passed to fatal is what the death test matches.
  EXPECT_DEATH(Summary::of_span({0, 4}, 0), "span summary with a fragment limit of 0");
}

TEST(Summary, RepeatIsOneRun) {
  const Node repeat = Node::repeat(Node::span(0, 8), 5, 8);
  auto s = ByteTraversal{{repeat}}.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, (ByteSpan{0, 40}));
  EXPECT_EQ(s->last, (ByteSpan{0, 40}));
  EXPECT_EQ(s->spans, 1u);
  EXPECT_EQ(s->fragments, 1u);
  // Five touching 8-byte copies make {0,40}; offset 0 and length 40 are aligned only from base 0,
  // giving {0,1,1,1}.
  EXPECT_EQ(s->unaligned, (std::array<uint64_t, 4>{0, 1, 1, 1}));
}

TEST(Summary, EmptyTraversalHasNone) {
  EXPECT_EQ(ByteTraversal{}.summary(), std::nullopt);
  // A sequence with no children has no summary, as a node or as a traversal.
  EXPECT_EQ(ByteTraversal{{Node::sequence({})}}.summary(), std::nullopt);
  EXPECT_EQ(Node::sequence({}).summary(7), std::nullopt);
}

// Node summaries (by doubling) and traversal summaries (sorted or merged)
// against summaries built span by span from the streams.
TEST(Summary, AgreesWithSpanBySpanSummary) {
  std::mt19937 random(5);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
  std::function<Node(int)> make = [&](int depth) -> Node {
    const uint32_t choice = depth == 0 ? 0 : pick(0, 2);
    // Unlike the runs tests, spans may be empty here, since summaries accept them.
    if (choice == 0) return Node::span(pick(0, 9), pick(0, 12));
    if (choice == 1) {
      Node inner = make(depth - 1);
      // Strides that make copies touch, overlap or leave gaps.
      const uint32_t len = static_cast<uint32_t>(inner.byte_len());
      // A count of 2 to 9 makes doubling take several steps. A stride equal to the length makes
      // copies touch; other strides overlap or leave gaps.
      return Node::repeat(std::move(inner), pick(2, 9), pick(0, 1) == 0 ? len : pick(1, 24), pick(0, 7));
    }
    std::vector<Node> children;
    for (uint32_t i = pick(0, 3); i > 0; --i) children.push_back(make(depth - 1));
    return Node::sequence(std::move(children), pick(0, 5));
  };
  for (int round = 0; round < 1500; ++round) {
    const Node n = make(3);
    // Limit 1 makes fragments equal bytes; the largest limit makes each nonempty span one
    // fragment.
    for (uint32_t limit : {1u, 3u, 8u, 0xFFFFFFFFu}) {
      ASSERT_EQ(n.summary(limit), summary_of(tree_spans(n), limit)) << vyr_support::debug(n) << " limit " << limit;
    }
    // A second node placed after every byte of the first: the traversal's
    // summary joins the two node summaries, as if the spans came in tree
    // order node after node.
    Node second = make(2);
    uint32_t end = 0;
    // end is the furthest byte of n, so shifting second by it puts all its spans after n's.
    for (const ByteSpan& s : tree_spans(n)) end = std::max(end, s.offset + s.bytes);
    second.offset += end;
    Spans in_order = tree_spans(n);
    for (const ByteSpan& s : tree_spans(second)) in_order.push_back(s);
    // second is listed first, so the summary must sort the nodes by offset.
    const ByteTraversal t{{second, n}};
    ASSERT_EQ(t.summary(), summary_of(in_order, 0xFFFFFFFF)) << vyr_support::debug(t);
  }
}

TEST(Summary, InterleavedNodesWalkTheMergedStream) {
  const ByteTraversal t{{Node::repeat(Node::span(0, 4), 3, 8), Node::repeat(Node::span(4, 4), 3, 8)}};
  auto s = t.summary();
  ASSERT_TRUE(s);
  // The first offsets are 0 and 4, but 4 lies before the first node's last span ends at 20. The
  // nodes are therefore not ordered, and the summary walks the merged stream, which joins into
  // {0,24}.
  EXPECT_EQ(s->spans, 1u);
  EXPECT_EQ(s->first, (ByteSpan{0, 24}));
  EXPECT_EQ(s->unaligned, (std::array<uint64_t, 4>{0, 1, 1, 1}));
}

TEST(Summary, DisjointNodesJoinInOffsetOrder) {
  const ByteTraversal t{{Node::span(32, 6), Node::span(0, 8), Node::span(8, 8)}};
  auto s = t.summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, (ByteSpan{0, 16}));
  EXPECT_EQ(s->last, (ByteSpan{32, 6}));
  EXPECT_EQ(s->spans, 2u);
  EXPECT_EQ(s->fragments, 2u);
  // {0,8} and {8,8} join into {0,16}, aligned except from bases 1 to 3. {32,6} is unaligned from
  // every base because 6 is not a multiple of 4. The counts sum to {1,2,2,2}.
  EXPECT_EQ(s->unaligned, (std::array<uint64_t, 4>{1, 2, 2, 2}));
}

}  // namespace
