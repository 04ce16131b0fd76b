/*
 * Checks joined_runs against the spans SpanIter yields for the same traversal. expect_joined_form
 * first checks the shape the runs promise. runs_expanded then unrolls the runs row by row, and the
 * result must equal that stream. Hand-picked trees pin down exact runs and the inputs that must
 * yield nothing. Random single-node trees cover touching, overlapping, gapped and
 * repeated-in-place copies. Semantic traversals of shards check that element-by-element reads come
 * back as joined spans.
 */
#include "vyr_codegen/storage/runs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace {

using namespace vyr_codegen::storage;
using namespace vyr_codegen::storage::traversal;
using vyr_codegen::storage::runs::joined_runs;
using vyr_codegen::tensor::layout::Layout;
using Spans = std::vector<ByteSpan>;
using Runs = std::vector<StridedSpan>;

// Drains SpanIter, so touching spans come out already joined; this is the reference the expanded
// runs must reproduce.
Spans joined_stream(const ByteTraversal& t) {
  Spans out;
  SpanIter it = t.spans();
  while (auto s = it.next()) out.push_back(*s);
  return out;
}

// Row i of a run starts at offset + i * stride, in 32-bit arithmetic; a run {2, 6, 3, 8} expands
// to {2,6}, {10,6}, {18,6}.
Spans runs_expanded(const Runs& runs) {
  Spans out;
  for (const StridedSpan& r : runs) {
    for (uint32_t i = 0; i < r.rows; ++i) out.push_back({r.offset + i * r.stride, r.bytes});
  }
  return out;
}

// The shape the runs promise: one-row runs have their length as stride, and
// no two neighbouring spans touch, within a run or across two.
void expect_joined_form(const Runs& runs) {
  for (size_t k = 0; k < runs.size(); ++k) {
    const StridedSpan& r = runs[k];
    // ASSERT stops this helper at the first run with no rows, since such a run would expand to
    // nothing.
    ASSERT_GE(r.rows, 1u);
    if (r.rows == 1) {
      EXPECT_EQ(r.stride, r.bytes);
    } else {
      // Several rows at a stride equal to their length would touch and so belong in one span; a
      // stride of 0 or any other value is allowed.
      EXPECT_NE(r.stride, r.bytes);
    }
    if (k > 0) {
      const StridedSpan& p = runs[k - 1];
      // The end of the previous run's last row is computed in 64 bits so a run reaching 2^32 does
      // not wrap; it must differ from the next offset, else the two spans would have joined.
      EXPECT_NE(uint64_t{p.offset} + uint64_t{p.rows - 1} * p.stride + p.bytes, r.offset);
    }
  }
}

TEST(JoinedRuns, TellingCases) {
  // Each case pairs a traversal with the runs expected, or nullopt where joined_runs must return
  // nothing. 0xFFFF bytes in 0x10001 rows is 0xFFFFFFFF bytes and fits, while 0x10000 rows of
  // 0x10000 bytes is 2^32 and does not. A 15-byte span at 0xFFFFFFF0 ends at 0xFFFFFFFF, and a
  // 16-byte one ends past 32 bits.
  const struct {
    const char* what;
    ByteTraversal traversal;
    std::optional<Runs> runs;
  } cases[] = {
      {"no node", ByteTraversal{}, Runs{}},
      {"one span", ByteTraversal{{Node::span(8, 6)}}, Runs{{8, 6, 1, 6}}},
      {"rows with gaps", ByteTraversal{{Node::repeat(Node::span(2, 6), 3, 8)}}, Runs{{2, 6, 3, 8}}},
      {"touching rows are one span", ByteTraversal{{Node::repeat(Node::span(2, 6), 3, 6)}}, Runs{{2, 18, 1, 18}}},
      {"rows one byte short of touching", ByteTraversal{{Node::repeat(Node::span(2, 6), 3, 7)}},
       Runs{{2, 6, 3, 7}}},
      // The last row of one copy touches the first of the next: those two
      // join, the rest stay rows.
      {"copies joined at their seam",
       ByteTraversal{{Node::repeat(Node::repeat(Node::span(0, 4), 3, 8), 2, 20)}},
       Runs{{0, 4, 2, 8}, {16, 8, 1, 8}, {28, 4, 2, 8}}},
      // Rows of a row: copies that continue the progression make one run.
      {"rows continue", ByteTraversal{{Node::repeat(Node::repeat(Node::span(0, 2), 3, 4), 5, 12)}},
       Runs{{0, 2, 15, 4}}},
      {"rows step back", ByteTraversal{{Node::repeat(Node::repeat(Node::span(0, 2), 3, 32), 2, 4)}},
       Runs{{0, 2, 3, 32}, {4, 2, 3, 32}}},
      {"empty repeat", ByteTraversal{{Node::repeat(Node::span(0, 4), 0, 8)}}, Runs{}},
      {"span ending at the 32-bit limit", ByteTraversal{{Node::span(0xFFFFFFF0u, 15)}},
       Runs{{0xFFFFFFF0u, 15, 1, 15}}},
      {"span ending past the 32-bit limit", ByteTraversal{{Node::span(0xFFFFFFF0u, 16)}}, std::nullopt},
      {"empty span", ByteTraversal{{Node::sequence({Node::span(0, 4), Node::span(8, 0)})}}, std::nullopt},
      {"two nodes merge by offset", ByteTraversal{{Node::span(8, 4), Node::span(0, 4)}}, std::nullopt},
      {"more bytes than 32 bits count",
       ByteTraversal{{Node::repeat(Node::span(0, 0x10000), 0x10000, 0)}}, std::nullopt},
      {"as many bytes as 32 bits count",
       ByteTraversal{{Node::repeat(Node::span(0, 0xFFFF), 0x10001, 0)}}, Runs{{0, 0xFFFF, 0x10001, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto runs = joined_runs(c.traversal);
    // Comparing the optionals checks both whether a result exists and, if so, its exact runs.
    EXPECT_EQ(runs, c.runs);
    if (runs) {
      // Only a returned result is checked for form and against the stream; nullopt has nothing to
      // expand.
      expect_joined_form(*runs);
      EXPECT_EQ(runs_expanded(*runs), joined_stream(c.traversal));
    }
  }
}

// Random span trees whose copies touch, overlap, step back or leave gaps:
// the runs expand to exactly the joined stream.
TEST(JoinedRuns, AgreeWithTheJoinedSpanStream) {
  // The fixed seed makes every run draw the same 3000 trees, so a failure reproduces.
  std::mt19937 random(19);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
  std::function<Node(int)> make = [&](int depth) -> Node {
    // Depth 0 always makes a span, so recursion ends after four levels. Spans get at least one
    // byte because joined_runs returns nothing for an empty span.
    const uint32_t choice = depth == 0 ? 0 : pick(0, 2);
    if (choice == 0) return Node::span(pick(0, 9), pick(1, 12));
    if (choice == 1) {
      Node inner = make(depth - 1);
      const uint32_t len = static_cast<uint32_t>(inner.byte_len());
      // A quarter of repeats use the inner length as stride so copies touch. Three eighths add 0
      // to 2 bytes, touching or leaving small gaps. The rest take any stride from 0 to 40, which
      // can overlap copies or put them in one place.
      const uint32_t stride = pick(0, 3) == 0 ? len : pick(0, 1) == 0 ? len + pick(0, 2) : pick(0, 40);
      // Arguments are the inner node, a count of 1 to 9, the stride and this node's own offset of
      // 0 to 7.
      return Node::repeat(std::move(inner), pick(1, 9), stride, pick(0, 7));
    }
    std::vector<Node> children;
    for (uint32_t i = pick(0, 3); i > 0; --i) children.push_back(make(depth - 1));
    return Node::sequence(std::move(children), pick(0, 5));
  };
  size_t joined = 0;
  for (int round = 0; round < 3000; ++round) {
    // One node per traversal, since joined_runs returns nothing when nodes must merge by offset.
    const ByteTraversal t{{make(4)}};
    const auto runs = joined_runs(t);
    // Every generated tree must be accepted: one node, no empty span, and offsets far below 32
    // bits.
    ASSERT_TRUE(runs) << vyr_support::debug(t);
    expect_joined_form(*runs);
    const Spans stream = joined_stream(t);
    ASSERT_EQ(runs_expanded(*runs), stream) << vyr_support::debug(t);
    // Counts rounds where at least two spans shared a run, that is fewer runs than joined spans.
    joined += stream.size() > runs->size() ? 1 : 0;
  }
  // The rounds do exercise runs of several spans.
  EXPECT_GT(joined, 500u);
}

// Builds a format from the precision and a layout holding only the element order, its other two
// fields left empty.
TensorFormat padded_format(ElementOrder order, Precision precision) { return {precision, Layout{std::move(order), {}, {}}}; }

// The semantic traversals of padded shards of every element order, read
// back as runs: the joined stream, in a run per row rather than a span per
// element.
TEST(JoinedRuns, SemanticTraversalsOfPaddedShards) {
  using K = BlockMajorOrder::Kind;
  const struct {
    ElementOrder order;
    Precision precision;
    std::vector<uint32_t> widths;
  } cases[] = {
      {ElementOrder::row_major(), Precision::f16(), {3, 6, 8}},
      {ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16(), {64, 48}},
      {ElementOrder::block_major({K::TransposedMatrix, 16, 8}), Precision::f32(), {24, 32}},
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), {2, 5, 48}},
      {ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f8f143(0), {64, 3}},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), {2, 32, 32}},
  };
  std::mt19937 random(23);
  for (const auto& c : cases) {
    const TensorFormat f = padded_format(c.order, c.precision);
    for (int round = 0; round < 30; ++round) {
      std::vector<ShardExtent> shard;
      for (size_t i = 0; i < c.widths.size(); ++i) {
        const uint32_t w = c.widths[i];
        // Round 0 takes each dimension whole; later rounds cut it to a random end from 1 to its
        // width.
        const uint32_t end = round == 0 ? w : std::uniform_int_distribution<uint32_t>(1, w)(random);
        shard.push_back({static_cast<uint16_t>(i), 0, end, w});
      }
      const TensorStorage storage{f, shard};
      std::vector<ShardExtent> view = shard;
      // The view pulls each physical end in to the logical end, so the traversal reads only up to
      // the logical ends.
      for (ShardExtent& e : view) e.physical_end = e.logical_end;
      const auto semantic = byte_traversal(storage, view, false);
      ASSERT_TRUE(semantic);
      const auto runs = joined_runs(*semantic);
      // Each semantic traversal must meet joined_runs' conditions, and the runs must expand to
      // exactly the joined stream.
      ASSERT_TRUE(runs);
      expect_joined_form(*runs);
      EXPECT_EQ(runs_expanded(*runs), joined_stream(*semantic)) << vyr_support::debug(shard);
    }
  }
}

}  // namespace
