// Reading traversals back: span iteration, unions, regular rows, row-set
// overlap and summaries.
#include <algorithm>
#include <limits>
#include <tuple>

#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::storage::traversal {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
using u128 = unsigned __int128;

// Computed in 64 bits so a span ending at 2^32 does not wrap to 0.
uint64_t end_of(ByteSpan s) { return uint64_t{s.offset} + s.bytes; }

// Two spans are joined when the first ends exactly where the second starts
// and the joined length still fits.
bool touches(ByteSpan left, ByteSpan right) {
  // The size check keeps a joined length inside a 32-bit field; adjacent spans whose sum would
  // overflow stay apart.
  return end_of(left) == right.offset && uint64_t{left.bytes} + right.bytes <= u32_max;
}

// k is the start address modulo 4 assumed for offset 0. A span counts as unaligned if its start
// shifted by k, or its length, is not a multiple of 4. For {6, 8} only k = 2 gives an aligned
// start (8).
uint64_t unaligned_at(ByteSpan s, uint32_t k) {
  return ((uint64_t{s.offset} + k) % 4 != 0 || s.bytes % 4 != 0) ? 1 : 0;
}

uint64_t fragments_of(ByteSpan s, uint32_t limit) {
  // A zero limit would divide by zero, so it is fatal instead; an empty span gives 0 fragments, a
  // 10-byte span at limit 4 gives 3.
  if (limit == 0) vyr_support::fatal("span summary with a fragment limit of 0");
  return vyr_support::div_ceil<uint64_t>(s.bytes, limit);
}

// S repeated k >= 1 times at stride s, by doubling: logarithmic in k.
Summary repetition(const Summary& one, uint32_t k, uint32_t stride, uint32_t limit) {
  // Summary::join reads only the outer spans and the counts, so joining two halves equals joining
  // copy by copy. For k = 5, one copy doubles to two, then to four, and the fifth joins at 4 *
  // stride.
  if (k == 1) return one;
  const Summary half = repetition(one, k / 2, stride, limit);
  Summary r = Summary::join(half, half.shifted((k / 2) * stride), limit);
  // An odd k adds its last copy at (k - 1) * stride.
  if (k % 2 == 1) r = Summary::join(r, one.shifted((k - 1) * stride), limit);
  return r;
}

}  // namespace

// ---- iteration ----

TreeIter::TreeIter(const Node& node) { stack_.push_back({&node, 0, 0}); }

// Walks the tree depth first with an explicit stack. Each frame holds a node, the summed offsets
// of its ancestors and the index of the next child or copy. Offsets add in 32 bits and wrap.
std::optional<ByteSpan> TreeIter::next() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    const Node& n = *top.node;
    const uint32_t at = top.base + n.offset;
    if (const Node::Span* s = std::get_if<Node::Span>(&n.kind)) {
      stack_.pop_back();
      return ByteSpan{at, s->bytes};
    }
    if (const Node::Repeat* r = std::get_if<Node::Repeat>(&n.kind)) {
      const uint32_t i = top.index;
      if (r->count == 0) {
        // Never built; a hand-made empty repeat yields nothing, as its length says.
        stack_.pop_back();
      } else if (i + 1 < r->count) {
        // The index is stored before push_back, because push_back may reallocate stack_ and leave
        // top dangling.
        top.index = i + 1;
        stack_.push_back({r->node.get(), at + i * r->stride, 0});
      } else {
        // The last copy takes over the repeat's frame instead of pushing, so a finished repeat
        // leaves no frame behind.
        top = Frame{r->node.get(), at + i * r->stride, 0};
      }
      continue;
    }
    const auto& children = std::get<Node::Sequence>(n.kind).children;
    const uint32_t i = top.index;
    // An empty sequence, or one whose children are all handed out, pops without yielding.
    if (i >= children.size()) {
      stack_.pop_back();
    } else if (i + 1 < children.size()) {
      top.index = i + 1;
      stack_.push_back({&children[i], at, 0});
    } else {
      // As with repeats, the last child takes over the sequence's frame.
      top = Frame{&children[i], at, 0};
    }
  }
  return std::nullopt;
}

// Ties on offset and length go to the lower node index, so equal spans come out in a fixed order.
bool SpanIter::Entry::operator<(const Entry& other) const {
  // std heaps keep the largest on top: invert for a min-heap.
  return std::tie(offset, bytes, node) > std::tie(other.offset, other.bytes, other.node);
}

// Each tree seeds the heap with its first span, and trees that yield nothing stay out. TreeIter
// frames point into traversal.nodes, so the traversal must outlive this iterator.
SpanIter::SpanIter(const ByteTraversal& traversal) {
  trees_.reserve(traversal.nodes.size());
  for (size_t j = 0; j < traversal.nodes.size(); ++j) {
    trees_.emplace_back(traversal.nodes[j]);
    if (auto s = trees_.back().next()) heap_.push_back({s->offset, s->bytes, j});
  }
  std::make_heap(heap_.begin(), heap_.end());
}

// Takes the smallest head span across the trees and holds it in pending_, so later spans that
// touch it can be added before it is returned. Each tree's spans come in tree order, so the output
// is sorted only when every tree's is. For nodes {0,8} and {8,8}, the two pop in turn, join into
// {0,16}, and that is returned once the heap is empty.
std::optional<ByteSpan> SpanIter::next() {
  while (true) {
    if (heap_.empty()) {
      std::optional<ByteSpan> last = pending_;
      pending_.reset();
      return last;
    }
    std::pop_heap(heap_.begin(), heap_.end());
    const Entry e = heap_.back();
    heap_.pop_back();
    // Refills from the tree just popped, so the heap keeps one head per unfinished tree.
    if (auto s = trees_[e.node].next()) {
      heap_.push_back({s->offset, s->bytes, e.node});
      std::push_heap(heap_.begin(), heap_.end());
    }
    const ByteSpan span{e.offset, e.bytes};
    // touches refuses a join past 32 bits, so growing pending_ here cannot overflow.
    if (pending_ && touches(*pending_, span)) {
      pending_->bytes += span.bytes;
      continue;
    }
    std::optional<ByteSpan> older = pending_;
    pending_ = span;
    // On the first span nothing is held yet, so the loop goes on to the next.
    if (older) return older;
  }
}

// ---- regular rows ----

std::optional<StridedSpan> Node::regular_span() const {
  // A span is one row whose stride is its own length.
  if (const Span* s = std::get_if<Span>(&kind)) return StridedSpan{offset, s->bytes, 1, s->bytes};
  if (const Repeat* r = std::get_if<Repeat>(&kind)) {
    auto inner = r->node->regular_span();
    if (!inner) return std::nullopt;
    uint32_t stride = r->stride;
    // A single inner row takes the repeat's stride unchanged.
    if (inner->rows != 1) {
      // Rows of rows form one progression only when the inner rows times the inner stride equal
      // the outer stride. Inner {0,16,2,32} repeated at 64 gives 8 rows at 32; an inner stride of
      // 24 gives 48 and fails.
      if (uint64_t{inner->rows} * inner->stride != r->stride) return std::nullopt;
      stride = inner->stride;
    }
    const uint64_t rows = uint64_t{inner->rows} * r->count;
    const uint64_t at = uint64_t{inner->offset} + offset;
    // Row counts and offsets are computed in 64 bits and refused past 32 bits.
    if (rows > u32_max || at > u32_max) return std::nullopt;
    return StridedSpan{static_cast<uint32_t>(at), inner->bytes, static_cast<uint32_t>(rows), stride};
  }
  const auto& children = std::get<Sequence>(kind).children;
  // Only a one-child sequence reduces to its child plus its offset; several children cannot form
  // one progression here.
  if (children.size() != 1) return std::nullopt;
  auto inner = children[0].regular_span();
  if (!inner) return std::nullopt;
  const uint64_t at = uint64_t{inner->offset} + offset;
  if (at > u32_max) return std::nullopt;
  inner->offset = static_cast<uint32_t>(at);
  return inner;
}

std::optional<StridedSpan> ByteTraversal::regular_span() const {
  if (nodes.size() != 1) return std::nullopt;
  return nodes[0].regular_span();
}

bool StridedSpan::overlaps_rows(const StridedSpan& other) const {
  const StridedSpan& a = *this;
  const StridedSpan& b = other;
  // A set with no rows or empty rows has no bytes to share.
  if (a.rows == 0 || a.bytes == 0 || b.rows == 0 || b.bytes == 0) return false;
  // With equal strides, moving both sets by whole rows keeps their relative positions. So the test
  // only asks whether any row of p, the set starting first, overlaps q's first row.
  if (a.stride == b.stride) {
    const StridedSpan& p = b.offset < a.offset ? b : a;
    const StridedSpan& q = b.offset < a.offset ? a : b;
    const u128 s = p.stride;
    const u128 p_end = u128{p.offset} + p.bytes;
    const u128 q_end = u128{q.offset} + q.bytes;
    // Stride 0 stacks every row in one place, leaving a plain interval test.
    if (s == 0) return p.offset < q_end && q.offset < p_end;
    // The first row of p that ends after q's first row starts.
    const u128 r = q.offset < p_end ? 0 : (q.offset - p_end) / s + 1;
    return r < p.rows && p.offset + r * s < q_end;
  }
  // With different strides, the set with fewer rows is walked row by row, each row searched in y
  // as above, so the cost follows the smaller row count.
  const StridedSpan& x = b.rows < a.rows ? b : a;
  const StridedSpan& y = b.rows < a.rows ? a : b;
  // All positions are in unsigned __int128, so rows times stride never wraps and high rows never
  // alias low addresses.
  const u128 y_end = u128{y.offset} + y.bytes;
  for (u128 i = 0; i < x.rows; ++i) {
    const u128 e = x.offset + i * x.stride;
    const u128 e_end = e + x.bytes;
    if (y.stride == 0) {
      if (e_end > y.offset && e < y_end) return true;
      continue;
    }
    // The first row of y that ends after this row of x starts.
    const u128 t = e < y_end ? 0 : (e - y_end) / y.stride + 1;
    if (t < y.rows && y.offset + t * y.stride < e_end) return true;
  }
  return false;
}

// ---- summaries ----

Summary Summary::of_span(ByteSpan span, uint32_t limit) {
  Summary s;
  // Each of the four possible start residues gets its own count.
  for (uint32_t k = 0; k < 4; ++k) s.unaligned[k] = unaligned_at(span, k);
  s.first = span;
  s.last = span;
  s.spans = 1;
  s.fragments = fragments_of(span, limit);
  return s;
}

Summary Summary::shifted(uint32_t distance) const {
  Summary s = *this;
  // Offsets move in 32 bits; span counts, lengths and fragments do not change with a shift.
  s.first.offset += distance;
  s.last.offset += distance;
  // A span moved by distance and read from base k sits where the original sat from base distance +
  // k. Because 2^32 is a multiple of 4, a wrapped sum keeps the right residue. With distance 2,
  // the new unaligned[0] is the old unaligned[2].
  for (uint32_t k = 0; k < 4; ++k) s.unaligned[k] = unaligned[(distance + k) % 4];
  return s;
}

Summary Summary::join(const Summary& left, const Summary& right, uint32_t limit) {
  Summary s;
  // Only left's last span and right's first can join; the spans inside each side are already
  // settled.
  if (!touches(left.last, right.first)) {
    for (uint32_t k = 0; k < 4; ++k) s.unaligned[k] = left.unaligned[k] + right.unaligned[k];
    s.first = left.first;
    s.last = right.last;
    s.spans = left.spans + right.spans;
    s.fragments = left.fragments + right.fragments;
    return s;
  }
  const ByteSpan merged{left.last.offset, left.last.bytes + right.first.bytes};
  for (uint32_t k = 0; k < 4; ++k) {
    // The two touching spans are replaced by their merged span: their counts come out and its
    // count goes in. The sums already include the subtracted terms, so the unsigned result is
    // exact.
    s.unaligned[k] = left.unaligned[k] + right.unaligned[k] + unaligned_at(merged, k) - unaligned_at(left.last, k) -
                     unaligned_at(right.first, k);
  }
  s.fragments = left.fragments + right.fragments + fragments_of(merged, limit) - fragments_of(left.last, limit) -
                fragments_of(right.first, limit);
  s.spans = left.spans + right.spans - 1;
  // A side holding just one span had it merged, so the merged span is that side's outer span too.
  s.first = left.spans == 1 ? merged : left.first;
  s.last = right.spans == 1 ? merged : right.last;
  return s;
}

void Summary::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Summary")
      .field("unaligned", unaligned)
      .field("first", first)
      .field("last", last)
      .field("spans", spans)
      .field("fragments", fragments)
      .finish();
}

void StridedSpan::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("StridedSpan")
      .field("offset", offset)
      .field("bytes", bytes)
      .field("rows", rows)
      .field("stride", stride)
      .finish();
}

// A span is summarised at the node's own offset. Repeats and sequences summarise their children
// relative to this node and shift by offset at the end. A repeat with count 0, or a sequence with
// nothing to summarise, returns nullopt; such children are skipped when a sequence joins its
// children.
std::optional<Summary> Node::summary(uint32_t limit) const {
  std::optional<Summary> s;
  if (const Span* span = std::get_if<Span>(&kind)) {
    return Summary::of_span({offset, span->bytes}, limit);
  } else if (const Repeat* r = std::get_if<Repeat>(&kind)) {
    if (r->count == 0) return std::nullopt;
    auto inner = r->node->summary(limit);
    if (!inner) return std::nullopt;
    // Doubling costs about log2(count) joins rather than count.
    s = repetition(*inner, r->count, r->stride, limit);
  } else {
    for (const Node& child : std::get<Sequence>(kind).children) {
      auto c = child.summary(limit);
      if (!c) continue;
      s = s ? Summary::join(*s, *c, limit) : *c;
    }
    if (!s) return std::nullopt;
  }
  return s->shifted(offset);
}

std::optional<Summary> ByteTraversal::summary() const {
  // With the limit at the 32-bit maximum, every nonempty span is one fragment and an empty span
  // none.
  constexpr uint32_t limit = std::numeric_limits<uint32_t>::max();
  std::vector<Summary> parts;
  parts.reserve(nodes.size());
  for (const Node& n : nodes) {
    if (auto s = n.summary(limit)) parts.push_back(*s);
  }
  if (parts.empty()) return std::nullopt;
  // The stable sort keeps node order among equal first offsets.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Summary& a, const Summary& b) { return a.first.offset < b.first.offset; });
  bool ordered = true;
  // Nodes count as ordered when each first span starts at or after the end of the previous node's
  // last span. Their summaries then join in sorted order, as if each node's spans followed the
  // previous node's. For example, {32,6}, {0,8}, {8,8} sort to 0, 8, 32 and join into first
  // {0,16}, last {32,6}, two spans.
  for (size_t i = 1; ordered && i < parts.size(); ++i) ordered = parts[i].first.offset >= end_of(parts[i - 1].last);
  if (ordered) {
    Summary s = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) s = Summary::join(s, parts[i], limit);
    return s;
  }
  // The nodes interleave: only the merged stream tells which spans touch.
  std::optional<Summary> s;
  // This path costs a join per span rather than per node.
  SpanIter it = spans();
  while (auto span = it.next()) {
    const Summary one = Summary::of_span(*span, limit);
    s = s ? Summary::join(*s, one, limit) : one;
  }
  return s;
}

bool ByteTraversal::misaligned() const {
  const std::optional<Summary> s = summary();
  // unaligned[0] reads offsets as they are, from a base of 0 mod 4; an empty traversal has no
  // summary and gives false.
  return s && s->unaligned[0] > 0;
}

}  // namespace vyr_codegen::storage::traversal
