// The bytes of a view of a shard as a small forest of span trees, however
// large the view: a contiguous run is one `Span`, a regular set of rows one
// `Repeat`. Built from the mixed-radix decomposition of the shard's storage
// order (`digits`) in semantic (logical element), physical (storage) or panel
// order; read back through the span iterators, the regular-row query and
// fixed-size summaries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/storage/storage.hpp"

namespace vyr_codegen::storage::traversal {

// One position of the mixed-radix decomposition of a shard's storage: along
// tensor axis `axis`, consecutive values of this digit are `unit` elements
// and `stride` bytes apart; `count` is its radix. Listed slowest first.
struct Digit {
  uint64_t axis = 0;
  uint32_t unit = 0;
  uint32_t count = 0;
  uint32_t stride = 0;

  bool operator==(const Digit&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A regular set of rows: `rows` rows of `bytes` bytes, row i at
// `offset + i * stride`. A single span has one row and stride `bytes`.
struct StridedSpan {
  uint32_t offset = 0;
  uint32_t bytes = 0;
  uint32_t rows = 0;
  uint32_t stride = 0;

  // Whether some byte lies in a row of both sets (exact for any row sets).
  bool overlaps_rows(const StridedSpan& other) const;

  bool operator==(const StridedSpan&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Fixed-size digest of a sequence of spans, touching neighbours joined.
struct Summary {
  // Entry k counts the spans that would not be 4-byte aligned if the storage
  // began at an address congruent to k modulo 4.
  std::array<uint64_t, 4> unaligned{};
  ByteSpan first;
  ByteSpan last;
  uint64_t spans = 0;
  // Sum over the joined spans of ceil(length / limit).
  uint64_t fragments = 0;

  static Summary of_span(ByteSpan span, uint32_t limit);
  // The summary of `left`'s spans followed by `right`'s.
  static Summary join(const Summary& left, const Summary& right, uint32_t limit);
  // The same spans placed `distance` bytes later (wrapping).
  Summary shifted(uint32_t distance) const;

  bool operator==(const Summary&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One tree of byte spans; `offset` is added to every span it yields.
struct Node {
  struct Span {
    uint32_t bytes = 0;
    bool operator==(const Span&) const = default;
  };
  // The inner node `count` times, each copy `stride` bytes after the last.
  // The inner node is shared and never changes.
  struct Repeat {
    std::shared_ptr<const Node> node;
    uint32_t count = 0;
    uint32_t stride = 0;
    bool operator==(const Repeat& other) const;
  };
  // The children one after the other; each carries its own offset.
  struct Sequence {
    std::vector<Node> children;
    bool operator==(const Sequence&) const = default;
  };
  using Kind = std::variant<Span, Repeat, Sequence>;

  Kind kind;
  uint32_t offset = 0;

  static Node span(uint32_t offset, uint32_t bytes) { return Node{Span{bytes}, offset}; }
  static Node repeat(Node inner, uint32_t count, uint32_t stride, uint32_t offset = 0);
  static Node sequence(std::vector<Node> children, uint32_t offset = 0) {
    return Node{Sequence{std::move(children)}, offset};
  }

  // Bytes yielded, counted with multiplicity (saturating).
  uint64_t byte_len() const;
  // The node as one regular set of rows, if it is one.
  std::optional<StridedSpan> regular_span() const;
  // Summary of the node's spans in tree order; nothing when it has none.
  // `limit` (nonzero) is the fragment size of `Summary::fragments`.
  std::optional<Summary> summary(uint32_t limit) const;

  bool operator==(const Node&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Depth-first iterator over the spans of one node, in tree order.
class TreeIter {
 public:
  explicit TreeIter(const Node& node);
  explicit TreeIter(const Node&& node) = delete;  // it borrows the node
  std::optional<ByteSpan> next();

 private:
  struct Frame {
    const Node* node;
    uint32_t base;
    uint32_t index;
  };
  std::vector<Frame> stack_;
};

class ByteTraversal;

// The spans of a whole traversal as one stream: the nodes' spans merged by
// offset, exactly touching spans joined. In offset order when every node
// yields increasing offsets (physical traversals and their unions). Borrows
// the traversal.
class SpanIter {
 public:
  explicit SpanIter(const ByteTraversal& traversal);
  explicit SpanIter(const ByteTraversal&& traversal) = delete;  // it borrows the traversal
  std::optional<ByteSpan> next();

 private:
  struct Entry {
    uint32_t offset;
    uint32_t bytes;
    size_t node;
    // Heap order: the smallest (offset, bytes, node) on top.
    bool operator<(const Entry& other) const;
  };
  std::vector<TreeIter> trees_;
  std::vector<Entry> heap_;
  std::optional<ByteSpan> pending_;
};

// The bytes of a view: a list of span trees; no nodes means no bytes.
class ByteTraversal {
 public:
  std::vector<Node> nodes;

  SpanIter spans() const& { return SpanIter(*this); }
  SpanIter spans() const&& = delete;
  uint64_t byte_len() const;
  // The one regular set of rows a single-node traversal may be.
  std::optional<StridedSpan> regular_span() const;
  // Summary of the whole traversal (fragment limit 2^32 - 1); nothing when
  // it yields no span.
  std::optional<Summary> summary() const;
  // Whether some joined span is not whole 4-byte words at 4-byte aligned
  // offsets (a storage at an aligned address).
  bool misaligned() const;

  // All nodes of the given traversals, first traversal first.
  static ByteTraversal physical_union(std::span<const ByteTraversal> traversals);
  static ByteTraversal physical_union(std::span<const ByteTraversal* const> traversals);

  bool operator==(const ByteTraversal&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The mixed-radix digits of the shard's storage order, slowest first.
StorageResult<std::vector<Digit>> digits(const TensorStorage& storage);

// The view's bytes in logical element order (`physical` false: one node) or
// in storage order (`physical` true: one node per box, each increasing).
StorageResult<ByteTraversal> byte_traversal(const TensorStorage& storage, std::span<const ShardExtent> view,
                                            bool physical);

// The view's bytes panel by panel over the last two axes (row of panels by
// row of panels, each panel whole in storage order).
StorageResult<ByteTraversal> panel_byte_traversal(const TensorStorage& storage, std::span<const ShardExtent> view);

// The byte stride of an axis stored as a single digit of unit 1.
StorageResult<uint32_t> contiguous_axis_stride(const TensorStorage& storage, uint64_t axis);

using AxisRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// Per storage digit, the digit-value ranges of a partition given as per-axis
// coordinate ranges; nothing when the partition does not align with the
// digits.
std::optional<std::vector<AxisRanges>> physical_partition_axes(const TensorFormat& format,
                                                               const std::vector<AxisRanges>& ranges);

}  // namespace vyr_codegen::storage::traversal
