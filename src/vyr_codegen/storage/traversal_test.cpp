/*
 * Checks the traversal module against its own digits: `digits` is pinned per element order and
 * error, and every traversal is compared with a reference built element by element from those
 * digits. `element_offset` places one element by its digit values, and `view_coordinates`
 * enumerates a view's elements. Each reference then joins touching element spans either in logical
 * order, sorted by offset, or grouped by panel. `collect` drains the `SpanIter` stream so the two
 * sides compare as plain span lists. `tree_size` counts nodes to show that a traversal's structure
 * does not grow with the shard's byte count.
 */
#include "vyr_codegen/storage/traversal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using namespace vyr_codegen::storage;
using namespace vyr_codegen::storage::traversal;
using vyr_codegen::tensor::layout::Layout;
using K = BlockMajorOrder::Kind;
using Extents = std::vector<ShardExtent>;
using Spans = std::vector<ByteSpan>;

// The other two layout fields are left empty; the tests vary only the element order and the
// precision.
TensorFormat format(ElementOrder order, Precision precision) { return {precision, Layout{std::move(order), {}, {}}}; }
const TensorFormat row_f16 = format(ElementOrder::row_major(), Precision::f16());

// A whole shard of the given widths whose coordinates start at `start`.
Extents shard_of(const std::vector<uint32_t>& widths, uint32_t start = 0) {
  Extents e;
  for (size_t i = 0; i < widths.size(); ++i) {
    // Both end fields are set to the same value, so each axis is filled to its physical end and
    // the view equals the whole shard.
    e.push_back({static_cast<uint16_t>(i), start, start + widths[i], start + widths[i]});
  }
  return e;
}

// The iterator borrows `t`, which is why the rvalue overloads are deleted; `t` must outlive `it`.
Spans collect(const ByteTraversal& t) {
  Spans out;
  SpanIter it = t.spans();
  while (auto s = it.next()) out.push_back(*s);
  return out;
}

size_t tree_size(const Node& n) {
  // A Repeat counts its inner node once whatever its count, so the result measures tree shape, not
  // bytes covered.
  if (const auto* r = std::get_if<Node::Repeat>(&n.kind)) return 1 + tree_size(*r->node);
  if (const auto* s = std::get_if<Node::Sequence>(&n.kind)) {
    size_t total = 1;
    for (const Node& c : s->children) total += tree_size(c);
    return total;
  }
  return 1;
}

size_t tree_size(const ByteTraversal& t) {
  size_t total = 0;
  for (const Node& n : t.nodes) total += tree_size(n);
  return total;
}

// Reference geometry from the digits: the byte offset of one element.
uint32_t element_offset(const std::vector<Digit>& digits, const std::vector<uint32_t>& coordinate) {
  uint32_t offset = 0;
  // The digit value is coordinate / unit % count; e.g. row-major {2,3,4} F16 digits (0,1,2,24),
  // (1,1,3,8), (2,1,4,2) place coordinate (1,2,3) at 24 + 16 + 6 = 46. Coordinates are relative to
  // the shard start.
  for (const Digit& d : digits) offset += coordinate[d.axis] / d.unit % d.count * d.stride;
  return offset;
}

void append_joined(Spans& out, uint32_t offset, uint32_t bytes) {
  // Only exactly touching spans are joined, matching the joining rule of `SpanIter`, so a
  // reference and a collected traversal compare equal span for span.
  if (!out.empty() && out.back().offset + out.back().bytes == offset) {
    out.back().bytes += bytes;
  } else {
    out.push_back({offset, bytes});
  }
}

// Every coordinate of the view (relative to the shard), last axis fastest.
std::vector<std::vector<uint32_t>> view_coordinates(const Extents& shard, const Extents& view) {
  std::vector<std::vector<uint32_t>> all;
  std::vector<uint32_t> c(view.size());
  for (size_t i = 0; i < view.size(); ++i) {
    // If any axis is empty, the view has no elements and no coordinate is produced. The loop runs
    // to `physical_end`, not the third extent field.
    if (view[i].start == view[i].physical_end) return all;
    c[i] = view[i].start - shard[i].start;
  }
  while (true) {
    all.push_back(c);
    size_t i = view.size();
    // An odometer step: the last axis is bumped first, and an axis that passes its end is reset to
    // its start and carries into the axis before it.
    while (i-- > 0) {
      if (++c[i] < view[i].physical_end - shard[i].start) break;
      c[i] = view[i].start - shard[i].start;
    }
    // `i` wraps below zero only after every axis has carried, so the last coordinate has been
    // emitted. A rank-0 view takes this exit after yielding its single empty coordinate.
    if (i == static_cast<size_t>(-1)) return all;
  }
}

Spans reference_semantic(const TensorStorage& s, const Extents& view) {
  auto d = digits(s);
  const uint32_t size = s.format.precision.bytes();
  Spans out;
  for (const auto& c : view_coordinates({s.extents.begin(), s.extents.end()}, view)) {
    // The elements are visited in logical order, so only logically consecutive elements that are
    // also adjacent in storage merge.
    append_joined(out, element_offset(*d, c), size);
  }
  return out;
}

Spans reference_physical(const TensorStorage& s, const Extents& view) {
  auto d = digits(s);
  const uint32_t size = s.format.precision.bytes();
  std::vector<uint32_t> offsets;
  for (const auto& c : view_coordinates({s.extents.begin(), s.extents.end()}, view)) {
    offsets.push_back(element_offset(*d, c));
  }
  // Sorting gives storage order, which is what `SpanIter` produces by merging the increasing nodes
  // of a physical traversal.
  std::sort(offsets.begin(), offsets.end());
  Spans out;
  for (uint32_t o : offsets) append_joined(out, o, size);
  return out;
}

// Panels of rows x columns of the last two axes, row of panels by row of
// panels, each panel in storage order.
Spans reference_panels(const TensorStorage& s, const Extents& view, uint32_t rows, uint32_t columns) {
  auto d = digits(s);
  const uint32_t size = s.format.precision.bytes();
  const size_t r = view.size();
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> panels;
  for (const auto& c : view_coordinates({s.extents.begin(), s.extents.end()}, view)) {
    // Only the last two axes enter the key, so the tests give the leading axes a single index. The
    // map's key order walks the panels row of panels by row of panels.
    panels[{c[r - 2] / rows, c[r - 1] / columns}].push_back(element_offset(*d, c));
  }
  Spans out;
  for (auto& [key, offsets] : panels) {
    // Inside one panel the offsets are sorted, so each panel is emitted whole in storage order.
    std::sort(offsets.begin(), offsets.end());
    for (uint32_t o : offsets) append_joined(out, o, size);
  }
  return out;
}

TEST(Digits, PerElementOrder) {
  struct Case {
    ElementOrder order;
    std::vector<uint32_t> widths;
    std::vector<Digit> digits;
  };
  // The shard start is 5, so the digits must not depend on it. For the block-major Matrix 32x16
  // case over {2,64,48} F16, the digits are: batch 64·48·2 = 6144; row blocks of 32 at 32·48·2 =
  // 3072; three column blocks at 32·16·2 = 1024; two 16-row tiles at 512; then within a tile,
  // columns at 32 and rows fastest at 2.
  const Case cases[] = {
      {ElementOrder::row_major(), {2, 3, 4}, {{0, 1, 2, 24}, {1, 1, 3, 8}, {2, 1, 4, 2}}},
      {ElementOrder::block_major({K::Matrix, 32, 16}),
       {2, 64, 48},
       {{0, 1, 2, 6144}, {1, 32, 2, 3072}, {2, 16, 3, 1024}, {1, 16, 2, 512}, {2, 1, 16, 32}, {1, 1, 16, 2}}},
      {ElementOrder::block_major({K::TransposedMatrix, 32, 16}),
       {48, 64},
       {{1, 32, 2, 3072}, {0, 16, 3, 1024}, {1, 16, 2, 512}, {0, 1, 16, 32}, {1, 1, 16, 2}}},
      // The column panels of AMP Left are outside the batch axes.
      {ElementOrder::amp(AmpOrder::Left), {2, 3, 32}, {{2, 16, 2, 192}, {0, 1, 2, 96}, {1, 1, 3, 32}, {2, 1, 16, 2}}},
      {ElementOrder::amp(AmpOrder::TransposedLeft),
       {2, 32, 3},
       {{0, 1, 2, 192}, {1, 16, 2, 96}, {2, 1, 3, 32}, {1, 1, 16, 2}}},
      {ElementOrder::amp(AmpOrder::TransposedRight),
       {32, 16},
       {{0, 16, 2, 512}, {1, 16, 1, 512}, {0, 1, 16, 32}, {1, 1, 16, 2}}},
      {ElementOrder::row_major(), {}, {}},
  };
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, Precision::f16());
    const Extents e = shard_of(c.widths, 5);
    auto got = digits({f, e});
    ASSERT_TRUE(got) << vyr_support::debug(c.order);
    EXPECT_EQ(*got, c.digits) << vyr_support::debug(c.order) << ": " << vyr_support::debug(*got);
  }
}

TEST(Digits, Errors) {
  struct Case {
    ElementOrder order;
    Precision precision;
    std::vector<uint32_t> widths;
    StorageError error;
  };
  // For the first overflow case, 65536 × 32768 × 2 bytes is 2^32, one past what a uint32 offset
  // holds.
  const Case cases[] = {
      // 8 rows per block is not a multiple of 16 F16 elements.
      {ElementOrder::block_major({K::Matrix, 8, 16}),
       Precision::f16(),
       {64, 48},
       StorageError::block_major_block({K::Matrix, 8, 16})},
      {ElementOrder::block_major({K::TransposedMatrix, 32, 16}),
       Precision::f16(),
       {40, 64},
       StorageError::block_major_block({K::TransposedMatrix, 32, 16})},
      {ElementOrder::block_major({K::Matrix, 32, 0}),
       Precision::f16(),
       {64, 48},
       StorageError::block_major_block({K::Matrix, 32, 0})},
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), {4, 24}, StorageError::amp_block(AmpOrder::Left)},
      {ElementOrder::amp(AmpOrder::TransposedLeft),
       Precision::f16(),
       {24, 4},
       StorageError::amp_block(AmpOrder::TransposedLeft)},
      // Columns not a multiple of E, then rows not a multiple of 16.
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), {32, 24}, StorageError::invalid_view()},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), {24, 32}, StorageError::invalid_view()},
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), {32}, StorageError::matrix_rank()},
      {ElementOrder::block_major({K::Matrix, 16, 16}), Precision::f16(), {}, StorageError::matrix_rank()},
      {ElementOrder::row_major(), Precision::f16(), {65536, 32768}, StorageError::overflow()},
      // An intermediate product overflows although the total is 0.
      {ElementOrder::row_major(), Precision::f8f143(0), {0, 65536, 65536}, StorageError::overflow()},
  };
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, c.precision);
    const Extents e = shard_of(c.widths);
    // The shard starts at 0 here, and each case must fail with exactly its error and produce no
    // digits.
    EXPECT_EQ(digits({f, e}), std::unexpected(c.error)) << vyr_support::debug(c.order);
  }
}

TEST(ByteTraversal, SemanticRowsOfARowMajorShard) {
  const Extents shard = shard_of({4, 8});
  // Row-major {4,8} F16 has a row stride of 16 bytes. Rows 1..3 and columns 2..6 start at 16 + 2·2
  // = 20, take 4·2 = 8 bytes per row, and give 2 rows 16 apart: (20,8) and (36,8).
  auto part = byte_traversal({row_f16, shard}, Extents{{0, 1, 3, 3}, {1, 2, 6, 6}}, false);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->nodes.size(), 1u);
  EXPECT_EQ(part->nodes[0], Node::repeat(Node::span(4, 8), 2, 16, 16)) << vyr_support::debug(*part);
  EXPECT_EQ(collect(*part), (Spans{{20, 8}, {36, 8}}));

  // Whole rows merge into one span, in either order.
  for (bool physical : {false, true}) {
    // Rows 1..3 at full width are 16..48 in storage, so one span of 32 bytes results whatever the
    // order.
    auto rows = byte_traversal({row_f16, shard}, Extents{{0, 1, 3, 3}, {1, 0, 8, 8}}, physical);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, ByteTraversal{{Node::span(16, 32)}}) << vyr_support::debug(*rows);
  }
}

TEST(ByteTraversal, PhysicalBoxesComeHeadTailMiddle) {
  // AMP Left, 2 rows x 48 F16 columns: three column panels of 64 bytes.
  const TensorFormat amp = format(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  const Extents shard = shard_of({2, 48});
  // Here the digits are (1,16,3,64), (0,1,2,32), (1,1,16,2). Columns 8..40 take columns 8..15 of
  // panel 0 (offset 16, 16 bytes per row), columns 0..7 of panel 2 (at 128), and all of panel 1
  // (64..128).
  auto t = byte_traversal({amp, shard}, Extents{{0, 0, 2, 2}, {1, 8, 40, 40}}, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (ByteTraversal{{Node::repeat(Node::span(16, 16), 2, 32), Node::repeat(Node::span(0, 16), 2, 32, 128),
                                Node::span(64, 64)}}))
      << vyr_support::debug(*t);
  // The nodes come head, tail, middle, but the merge by offset joins (48,16), (64,64) and (128,16)
  // into (48,96), leaving the first and last rows alone.
  EXPECT_EQ(collect(*t), (Spans{{16, 16}, {48, 96}, {160, 16}}));
}

TEST(ByteTraversal, WholeViewInPhysicalOrderIsOneSpan) {
  struct Case {
    ElementOrder order;
    std::vector<uint32_t> widths;
  };
  const Case cases[] = {
      {ElementOrder::row_major(), {3, 5}},
      {ElementOrder::block_major({K::Matrix, 32, 16}), {64, 48}},
      {ElementOrder::amp(AmpOrder::Left), {7, 32}},
      {ElementOrder::amp(AmpOrder::TransposedRight), {32, 16}},
      // Rank 1 has no AMP digits, but the whole shard needs none.
      {ElementOrder::amp(AmpOrder::Left), {40}},
      {ElementOrder::block_major({K::Matrix, 16, 16}), {40}},
      // A 0-wide axis: one span of 0 bytes.
      {ElementOrder::row_major(), {3, 0}},
  };
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, Precision::f16());
    const Extents shard = shard_of(c.widths, 16);
    uint32_t size = 2;
    for (uint32_t w : c.widths) size *= w;
    // The view equals the shard, so a physical traversal is the whole storage from offset 0,
    // whatever the element order.
    auto t = byte_traversal({f, shard}, shard, true);
    ASSERT_TRUE(t) << vyr_support::debug(c.order);
    EXPECT_EQ(*t, ByteTraversal{{Node::span(0, size)}}) << vyr_support::debug(c.order);
  }
  // A view that keeps the whole extent but ends its data early is still whole.
  const Extents shard = shard_of({4, 8});
  // The span covers 4 × 8 × 2 = 64 bytes, all four rows up to `physical_end`, although the third
  // field of the row extent is 2.
  auto early = byte_traversal({row_f16, shard}, Extents{{0, 0, 2, 4}, {1, 0, 8, 8}}, true);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, ByteTraversal{{Node::span(0, 64)}});
}

TEST(ByteTraversal, EmptyAxis) {
  const Extents shard = shard_of({4, 32});
  const Extents view{{0, 2, 2, 2}, {1, 0, 32, 32}};
  for (const ElementOrder& order : {ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Left)}) {
    const TensorFormat f = format(order, Precision::f16());
    for (bool physical : {false, true}) {
      // The row extent 2..2 is empty, so there are no nodes, no bytes and no summary, in both
      // orders.
      auto t = byte_traversal({f, shard}, view, physical);
      ASSERT_TRUE(t);
      EXPECT_TRUE(t->nodes.empty());
      EXPECT_EQ(t->byte_len(), 0u);
      EXPECT_EQ(t->summary(), std::nullopt);
    }
    // The panel traversal instead rejects the empty view as invalid rather than returning an empty
    // traversal.
    EXPECT_EQ(panel_byte_traversal({f, shard}, view), std::unexpected(StorageError::invalid_view()));
  }
}

TEST(ByteTraversal, Errors) {
  const TensorFormat bad_block = format(ElementOrder::block_major({K::Matrix, 8, 16}), Precision::f16());
  const Extents matrix = shard_of({64, 48});
  // A partial view needs the digits, so the invalid 8x16 block shape is reported here.
  const Extents part{{0, 0, 16, 16}, {1, 0, 48, 48}};
  EXPECT_EQ(byte_traversal({bad_block, matrix}, part, false),
            std::unexpected(StorageError::block_major_block({K::Matrix, 8, 16})));
  // Whole-shard physical views need no digits, so the block shape is not checked.
  EXPECT_TRUE(byte_traversal({bad_block, matrix}, matrix, true));

  const TensorFormat right = format(ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16());
  const Extents odd_columns = shard_of({32, 24});
  EXPECT_EQ(byte_traversal({right, odd_columns}, Extents{{0, 0, 16, 16}, {1, 0, 24, 24}}, true),
            std::unexpected(StorageError::invalid_view()));

  // On a rank-1 shard the matrix orders have no digits, so only the whole-shard physical view
  // succeeds.
  for (const ElementOrder& order :
       {ElementOrder::amp(AmpOrder::Left), ElementOrder::block_major({K::Matrix, 16, 16})}) {
    const TensorFormat f = format(order, Precision::f16());
    const Extents line = shard_of({64});
    const Extents half{{0, 0, 32, 32}};
    EXPECT_EQ(byte_traversal({f, line}, half, false), std::unexpected(StorageError::matrix_rank()));
    EXPECT_EQ(byte_traversal({f, line}, half, true), std::unexpected(StorageError::matrix_rank()));
    EXPECT_EQ(byte_traversal({f, line}, line, false), std::unexpected(StorageError::matrix_rank()));
    EXPECT_TRUE(byte_traversal({f, line}, line, true));
  }

  // 2^32 bytes: an overflow also on the whole-shard fast path.
  const Extents huge = shard_of({65536, 32768});
  EXPECT_EQ(byte_traversal({row_f16, huge}, huge, true), std::unexpected(StorageError::overflow()));
  // Even one-row views overflow, so the check is on the shard's size, not the view's.
  EXPECT_EQ(byte_traversal({row_f16, huge}, Extents{{0, 0, 1, 1}, {1, 0, 8, 8}}, false),
            std::unexpected(StorageError::overflow()));
  EXPECT_EQ(byte_traversal({row_f16, huge}, Extents{{0, 0, 1, 1}, {1, 0, 8, 8}}, true),
            std::unexpected(StorageError::overflow()));
  // 65535 × 32768 × 2 = 2^32 − 65536 bytes still fits in uint32.
  const Extents largest = shard_of({65535, 32768});
  EXPECT_TRUE(byte_traversal({row_f16, largest}, largest, true));

  // The view ends at row 65 of a 64-row shard.
  EXPECT_EQ(byte_traversal({row_f16, matrix}, Extents{{0, 0, 65, 65}, {1, 0, 48, 48}}, false),
            std::unexpected(StorageError::invalid_view()));
}

// Semantic and physical traversals against an element-by-element reference,
// over random views of shards of every element order.
TEST(ByteTraversal, MatchesElementByElementReference) {
  struct Case {
    ElementOrder order;
    Precision precision;
    std::vector<uint32_t> widths;
  };
  const Case cases[] = {
      {ElementOrder::row_major(), Precision::f16(), {3, 5, 7}},
      {ElementOrder::row_major(), Precision::f32(), {9, 6}},
      {ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16(), {2, 64, 48}},
      {ElementOrder::block_major({K::TransposedMatrix, 16, 8}), Precision::f32(), {24, 32}},
      {ElementOrder::block_major({K::Matrix, 64, 8}), Precision::f8f143(0), {64, 16}},
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), {2, 5, 48}},
      {ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f8f143(0), {64, 3}},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f32(), {2, 32, 24}},
  };
  // A fixed seed keeps the random views the same from run to run.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, c.precision);
    const Extents shard = shard_of(c.widths, 3);
    for (int round = 0; round < 40; ++round) {
      Extents view = shard;
      for (size_t i = 0; i < view.size(); ++i) {
        const uint32_t w = c.widths[i];
        // Drawing `hi` from lo + 1..w keeps every axis non-empty, so each view has at least one
        // element.
        uint32_t lo = std::uniform_int_distribution<uint32_t>(0, w - 1)(random);
        uint32_t hi = std::uniform_int_distribution<uint32_t>(lo + 1, w)(random);
        if (round % 4 == 0) lo = 0;  // some views keep whole axes
        // The coordinates are shifted by 3, the shard's start.
        view[i] = {static_cast<uint16_t>(i), 3 + lo, 3 + hi, 3 + hi};
      }
      const TensorStorage s{f, shard};
      auto semantic = byte_traversal(s, view, false);
      ASSERT_TRUE(semantic);
      EXPECT_EQ(collect(*semantic), reference_semantic(s, view)) << vyr_support::debug(view);
      // The byte count is exactly the element count times the element size, so the semantic
      // traversal yields no byte twice.
      EXPECT_EQ(semantic->byte_len(), view_coordinates(shard, view).size() * c.precision.bytes());
      auto physical = byte_traversal(s, view, true);
      ASSERT_TRUE(physical);
      EXPECT_EQ(collect(*physical), reference_physical(s, view)) << vyr_support::debug(view);
      // Every physical node yields increasing offsets on its own.
      for (const Node& n : physical->nodes) {
        TreeIter it(n);
        std::optional<ByteSpan> previous;
        while (auto span = it.next()) {
          if (previous) {
            // `GE` allows touching spans but rejects overlap and backward steps; the `SpanIter`
            // merge relies on this increasing order.
            EXPECT_GE(span->offset, previous->offset + previous->bytes);
          }
          previous = span;
        }
      }
    }
  }
}

TEST(ByteTraversal, SizeFollowsTheDigitsNotTheBytes) {
  const TensorFormat f = format(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  size_t sizes[2][3];
  const uint32_t rows[2] = {128, 131072};  // 64 KiB and 64 MiB of 256 columns
  for (int k = 0; k < 2; ++k) {
    const Extents shard = shard_of({rows[k], 256});
    // One row and 8 columns are trimmed at each side, so the view cuts into the first and last
    // column panels.
    const Extents view{{0, 1, rows[k] - 1, rows[k] - 1}, {1, 8, 248, 248}};
    auto semantic = byte_traversal({f, shard}, view, false);
    auto physical = byte_traversal({f, shard}, view, true);
    auto panels = panel_byte_traversal({f, shard}, Extents{{0, 16, 48, 48}, {1, 16, 240, 240}});
    ASSERT_TRUE(semantic && physical && panels);
    sizes[k][0] = tree_size(*semantic);
    sizes[k][1] = tree_size(*physical);
    sizes[k][2] = tree_size(*panels);
  }
  for (int i = 0; i < 3; ++i) {
    // A shard 1024 times larger builds a tree of the same size, and a small one, so a traversal is
    // built from the digits and never grows with the rows.
    EXPECT_EQ(sizes[0][i], sizes[1][i]);
    EXPECT_LT(sizes[0][i], 16u);
  }
}

TEST(PanelByteTraversal, MatchesPanelReference) {
  struct Case {
    ElementOrder order;
    Precision precision;
    std::vector<uint32_t> widths;
    uint32_t rows;  // panel shape
    uint32_t columns;
  };
  const Case cases[] = {
      {ElementOrder::row_major(), Precision::f16(), {48, 64}, 16, 16},
      {ElementOrder::row_major(), Precision::f8f143(0), {2, 32, 32}, 16, 16},
      {ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16(), {64, 48}, 16, 16},
      {ElementOrder::block_major({K::Matrix, 64, 16}), Precision::f8f143(0), {128, 32}, 32, 16},
      {ElementOrder::block_major({K::TransposedMatrix, 32, 16}), Precision::f8f143(0), {48, 64}, 16, 32},
      {ElementOrder::block_major({K::Matrix, 8, 8}), Precision::f32(), {32, 32}, 16, 16},
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), {2, 48, 64}, 16, 16},
      {ElementOrder::amp(AmpOrder::Left), Precision::f8f143(0), {32, 96}, 16, 32},
      {ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f8f143(0), {64, 48}, 32, 16},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), {64, 48}, 16, 16},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f32(), {32, 64}, 16, 16},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    const TensorFormat f = format(c.order, c.precision);
    const Extents shard = shard_of(c.widths, 32);
    const size_t r = c.widths.size();
    for (int round = 0; round < 12; ++round) {
      Extents view = shard;
      for (size_t i = 0; i < r; ++i) {
        // Along an axis, `p` is the panel extent: panel rows on the second-to-last axis, panel
        // columns on the last, and 1 on leading axes.
        const uint32_t p = i + 2 == r ? c.rows : i + 1 == r ? c.columns : 1;
        // The number of whole panels along the axis; the case widths are chosen to be multiples of
        // the panel shape.
        const uint32_t n = c.widths[i] / p;
        const uint32_t lo = std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
        // Leading axes get exactly one index, since a wider leading axis is invalid for panel
        // traversal.
        const uint32_t hi = i + 2 < r ? lo + 1 : std::uniform_int_distribution<uint32_t>(lo + 1, n)(random);
        // The view bounds fall on panel boundaries, shifted by the shard start of 32.
        view[i] = {static_cast<uint16_t>(i), 32 + lo * p, 32 + hi * p, 32 + hi * p};
      }
      const TensorStorage s{f, shard};
      auto t = panel_byte_traversal(s, view);
      ASSERT_TRUE(t) << vyr_support::debug(c.order) << vyr_support::debug(view);
      ASSERT_EQ(t->nodes.size(), 1u);
      EXPECT_EQ(collect(*t), reference_panels(s, view, c.rows, c.columns))
          << vyr_support::debug(c.order) << vyr_support::debug(view);
    }
  }
}

TEST(PanelByteTraversal, Requirements) {
  const Extents shard = shard_of({2, 32, 32});
  const Extents whole_matrix{{0, 0, 1, 1}, {1, 0, 32, 32}, {2, 0, 32, 32}};
  ASSERT_TRUE(panel_byte_traversal({row_f16, shard}, whole_matrix));
  const Extents bad[] = {
      {{0, 0, 2, 2}, {1, 0, 32, 32}, {2, 0, 32, 32}},  // leading axis two wide
      {{0, 0, 1, 1}, {1, 8, 32, 32}, {2, 0, 32, 32}},  // rows not on a panel boundary
      {{0, 0, 1, 1}, {1, 0, 32, 32}, {2, 0, 24, 24}},  // columns not on a panel boundary
      {{0, 0, 1, 1}, {1, 0, 0, 0}, {2, 0, 32, 32}},    // empty
  };
  for (const Extents& view : bad) {
    EXPECT_EQ(panel_byte_traversal({row_f16, shard}, view), std::unexpected(StorageError::invalid_view()))
        << vyr_support::debug(view);
  }
  const Extents line = shard_of({32});
  // Panels need at least two axes.
  EXPECT_EQ(panel_byte_traversal({row_f16, line}, line), std::unexpected(StorageError::invalid_view()));
  // Groups of 3 x 8 rows cannot be cut into panels of 16 rows.
  const TensorFormat blocks = format(ElementOrder::block_major({K::Matrix, 24, 8}), Precision::f32());
  const Extents matrix = shard_of({48, 16});
  EXPECT_EQ(panel_byte_traversal({blocks, matrix}, matrix), std::unexpected(StorageError::invalid_view()));
  // The whole shard size overflows even though the view is a single 16x16 panel.
  const Extents huge = shard_of({65536, 32768});
  EXPECT_EQ(panel_byte_traversal({row_f16, huge}, Extents{{0, 0, 16, 16}, {1, 0, 16, 16}}),
            std::unexpected(StorageError::overflow()));

  // The leading axes select one matrix of the batch.
  auto second = panel_byte_traversal({row_f16, shard}, Extents{{0, 1, 2, 2}, {1, 0, 16, 16}, {2, 0, 16, 16}});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->nodes.size(), 1u);
  // The second 32x32 F16 matrix begins 32 · 32 · 2 = 2048 bytes in, and that lands in the node's
  // offset.
  EXPECT_EQ(second->nodes[0].offset, 2048u);
}

TEST(ContiguousAxisStride, SingleUnitDigitOnly) {
  const Extents shard = shard_of({4, 6});
  // On row-major {4,6} F16, columns are 2 bytes apart and rows are 6 · 2 = 12 bytes apart.
  EXPECT_EQ(contiguous_axis_stride({row_f16, shard}, 1), 2u);
  EXPECT_EQ(contiguous_axis_stride({row_f16, shard}, 0), 12u);
  const TensorFormat block = format(ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16());
  const Extents matrix = shard_of({64, 48});
  // Block-major order splits the row axis over several digits, so no single stride exists.
  EXPECT_EQ(contiguous_axis_stride({block, matrix}, 0), std::unexpected(StorageError::invalid_view()));
  // AMP Left keeps its rows in a single digit of unit 1.
  const TensorFormat amp = format(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  // Within a 16-column AMP panel, rows are 16 · 2 = 32 bytes apart.
  EXPECT_EQ(contiguous_axis_stride({amp, matrix}, 0), 32u);
  EXPECT_EQ(contiguous_axis_stride({row_f16, shard}, 2), std::unexpected(StorageError::invalid_view()));
  // The 32x16 block does not fit a {4,6} shard, so the block error is reported before the axis is
  // looked at.
  EXPECT_EQ(contiguous_axis_stride({block, shard}, 1),
            std::unexpected(StorageError::block_major_block({K::Matrix, 32, 16})));
}

TEST(PhysicalPartitionAxes, AlignedAndUnalignedPartitions) {
  using Ranges = std::vector<AxisRanges>;
  const TensorFormat amp = format(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  const TensorFormat block = format(ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16());
  struct Case {
    const TensorFormat* format;
    Ranges ranges;
    std::optional<Ranges> expected;
  };
  // A partition aligns when each per-axis range cuts only at digit boundaries. For block-major
  // order, rows split at 16 fail: rows 16..64 would need inner tile 1 of the first 32-row block
  // but both tiles of the second, which no product of per-digit ranges gives. Columns ending at 40
  // fail because they are not on a 16-column boundary.
  const Case cases[] = {
      {&row_f16, {{{0, 4}, {4, 8}}, {{0, 16}}}, Ranges{{{0, 4}, {4, 8}}, {{0, 16}}}},
      // Digits (1, 16, 2), (0, 1, 4), (1, 1, 16).
      {&amp, {{{0, 4}}, {{0, 16}, {16, 32}}}, Ranges{{{0, 1}, {1, 2}}, {{0, 4}}, {{0, 16}}}},
      {&amp, {{{0, 4}}, {{0, 8}, {8, 32}}}, std::nullopt},
      {&amp, {{{0, 4}}, {{0, 24}}}, std::nullopt},  // 24 columns is no AMP shard
      {&amp, {{{0, 4}}, {}}, std::nullopt},
      {&block, {{{0, 32}, {32, 64}}, {{0, 48}}}, Ranges{{{0, 1}, {1, 2}}, {{0, 3}}, {{0, 2}}, {{0, 16}}, {{0, 16}}}},
      {&block, {{{0, 16}, {16, 64}}, {{0, 48}}}, std::nullopt},
      {&block, {{{0, 64}}, {{0, 16}, {16, 40}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physical_partition_axes(*c.format, c.ranges), c.expected) << vyr_support::debug(c.ranges);
  }
}

TEST(ByteLen, CountsWithMultiplicity) {
  const Node tree = Node::sequence({Node::span(0, 3), Node::repeat(Node::span(1, 5), 4, 2, 10)}, 7);
  // The offset 7 moves spans but does not change the count: 3 + 4 × 5 = 23. The second node adds 4
  // for 27.
  EXPECT_EQ(tree.byte_len(), 23u);
  EXPECT_EQ((ByteTraversal{{tree, Node::span(0, 4)}}.byte_len()), 27u);
  EXPECT_EQ(ByteTraversal{}.byte_len(), 0u);
  // (2^32 − 1)^3 bytes exceeds uint64, so the count saturates at its maximum instead of wrapping.
  const Node big = Node::repeat(Node::repeat(Node::span(0, 0xFFFFFFFF), 0xFFFFFFFF, 0), 0xFFFFFFFF, 0);
  EXPECT_EQ(big.byte_len(), std::numeric_limits<uint64_t>::max());
}

TEST(Node, DebugForm) {
  // In the debug form the inner node prints with its own offset, and the Repeat's offset prints
  // after its kind.
  EXPECT_EQ(vyr_support::debug(Node::repeat(Node::span(4, 8), 2, 16, 16)),
            "Node { kind: Repeat { node: Node { kind: Span { bytes: 8 }, offset: 4 }, count: 2, stride: 16 }, "
            "offset: 16 }");
  EXPECT_EQ(vyr_support::debug(Node::sequence({Node::span(0, 1)})),
            "Node { kind: Sequence([Node { kind: Span { bytes: 1 }, offset: 0 }]), offset: 0 }");
}

}  // namespace
