#include "vyr_codegen/storage/runs.hpp"

#include <limits>
#include <span>
#include <variant>

namespace vyr_codegen::storage::runs {

using traversal::Node;

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

// A run list kept joined as spans are appended in stream order.
class Joined {
 public:
  // Appends `rows` spans of `bytes` bytes, the first at `offset`, each
  // `stride` after the last; false when one ends beyond 32 bits.
  bool push(uint64_t offset, uint64_t bytes, uint64_t rows, uint64_t stride) {
    if (rows == 0) return true;
    if (offset + (rows - 1) * stride + bytes > u32_max) return false;
    // Touching rows are one span; the caller bounds every length by the
    // traversal's total below 2^32.
    if (rows == 1 || stride == bytes) {
      bytes *= rows;
      rows = 1;
      stride = bytes;
    }
    if (!list_.empty()) {
      StridedSpan& last = list_.back();
      const uint64_t last_start = last.offset + uint64_t{last.rows - 1} * last.stride;
      if (last_start + last.bytes == offset) {
        // The last span and the first new one touch: they join. The joined
        // span starts where the old last span did, which its predecessor did
        // not touch, and ends where the first new span did, which its
        // successor does not touch.
        const uint64_t joined = last.bytes + bytes;
        if (last.rows == 1) {
          list_.pop_back();
        } else if (--last.rows == 1) {
          last.stride = last.bytes;
        }
        append(last_start, joined, 1, joined);
        if (rows > 1) append(offset + stride, bytes, rows - 1, rows == 2 ? bytes : stride);
        return true;
      }
    }
    append(offset, bytes, rows, stride);
    return true;
  }

  std::vector<StridedSpan> take() { return std::move(list_); }
  const std::vector<StridedSpan>& list() const { return list_; }

 private:
  // Appends spans that do not touch the last one, continuing the last run
  // when they carry on its progression.
  void append(uint64_t offset, uint64_t bytes, uint64_t rows, uint64_t stride) {
    if (!list_.empty()) {
      StridedSpan& last = list_.back();
      const uint64_t last_start = last.offset + uint64_t{last.rows - 1} * last.stride;
      if (last.bytes == bytes && offset > last_start) {
        const uint64_t gap = offset - last_start;
        if ((last.rows == 1 || last.stride == gap) && (rows == 1 || stride == gap)) {
          last.rows += static_cast<uint32_t>(rows);
          last.stride = static_cast<uint32_t>(gap);
          return;
        }
      }
    }
    list_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes), static_cast<uint32_t>(rows),
                     static_cast<uint32_t>(stride)});
  }

  std::vector<StridedSpan> list_;
};

// Appends the node's spans, placed at `base`; false when a span is empty or
// ends beyond 32 bits.
bool collect(const Node& node, uint64_t base, Joined& out) {
  const uint64_t at = base + node.offset;
  if (const Node::Span* s = std::get_if<Node::Span>(&node.kind)) {
    return s->bytes != 0 && out.push(at, s->bytes, 1, s->bytes);
  }
  if (const Node::Repeat* r = std::get_if<Node::Repeat>(&node.kind)) {
    if (r->count == 0) return true;
    Joined one;
    if (!collect(*r->node, at, one)) return false;
    const std::vector<StridedSpan>& inner = one.list();
    if (inner.empty()) return true;
    // One run whose copies continue its own progression (a single span
    // always does): one longer run.
    if (inner.size() == 1 && (inner[0].rows == 1 || uint64_t{inner[0].rows} * inner[0].stride == r->stride)) {
      const StridedSpan& run = inner[0];
      const uint64_t rows = uint64_t{run.rows} * r->count;
      const uint64_t stride = run.rows == 1 ? r->stride : run.stride;
      return out.push(run.offset, run.bytes, rows, stride);
    }
    for (uint32_t i = 0; i < r->count; ++i) {
      const uint64_t shift = uint64_t{i} * r->stride;
      for (const StridedSpan& run : inner) {
        if (!out.push(run.offset + shift, run.bytes, run.rows, run.stride)) return false;
      }
    }
    return true;
  }
  for (const Node& child : std::get<Node::Sequence>(node.kind).children) {
    if (!collect(child, at, out)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<StridedSpan>> joined_runs(const ByteTraversal& traversal) {
  if (traversal.nodes.empty()) return std::vector<StridedSpan>{};
  if (traversal.nodes.size() != 1 || traversal.byte_len() > u32_max) return std::nullopt;
  Joined out;
  if (!collect(traversal.nodes[0], 0, out)) return std::nullopt;
  return out.take();
}

}  // namespace vyr_codegen::storage::runs
