/*
 * Describes a shard's storage order as a list of digits, outermost first, each an axis with a unit
 * (coordinates per step), a count and a byte stride. `digits` derives the list from the format and
 * widths, and every other function builds on it. `byte_traversal` turns a validated view into
 * `Node` trees of spans, repeats and sequences. It works in logical order by nesting one
 * `axis_tree` per axis, or in physical order by cutting the view into boxes of whole digit ranges
 * with `axis_boxes` and turning each box into nested repeats. `panel_byte_traversal` does the same
 * at the level of panels of the last two axes.
 */
#include "vyr_codegen/storage/traversal.hpp"

#include <algorithm>
#include <limits>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::storage::traversal {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

using Box = std::vector<std::pair<uint32_t, uint32_t>>;  // per digit: (first value, count)

// One digit of one axis, with its position in the digit list.
struct AxisDigit {
  uint32_t unit;
  uint32_t count;
  uint32_t stride;
  // Index in the full digit list, so axis_boxes can write this digit's entry of a Box.
  size_t position;
};

// The digits of each axis, largest unit first.
std::vector<std::vector<AxisDigit>> digits_by_axis(const std::vector<Digit>& all, size_t rank) {
  std::vector<std::vector<AxisDigit>> axes(rank);
  for (size_t p = 0; p < all.size(); ++p) {
    const Digit& d = all[p];
    axes[d.axis].push_back({d.unit, d.count, d.stride, p});
  }
  for (auto& axis : axes) {
    // A stable sort keeps list order among equal units.
    std::stable_sort(axis.begin(), axis.end(), [](const AxisDigit& a, const AxisDigit& b) { return a.unit > b.unit; });
  }
  return axes;
}

// n repeated c times at stride s; a span exactly one stride long grows
// instead, so contiguous runs stay single spans.
Node repeated(Node n, uint32_t c, uint32_t s) {
  // A count of one adds no level.
  if (c == 1) return n;
  // Example: a 2-byte span repeated 8 times at stride 2 becomes one 16-byte span. Larger strides
  // leave gaps and need a Repeat, whose offset 0 leaves n's own offset inside it.
  if (const Node::Span* span = std::get_if<Node::Span>(&n.kind); span != nullptr && span->bytes == s) {
    return Node::span(n.offset, c * s);
  }
  return Node::repeat(std::move(n), c, s, 0);
}

Node shifted(Node n, uint32_t by) {
  n.offset += by;
  return n;
}

// The coordinates [lo, hi) (lo < hi) of one axis over its digits, each
// coordinate's subtree being `child`.
Node axis_tree(std::span<const AxisDigit> digits, uint32_t lo, uint32_t hi, const Node& child) {
  // With no digits left, the child is returned as the whole subtree.
  if (digits.empty()) return child;
  const uint32_t u = digits[0].unit;
  const uint32_t s = digits[0].stride;
  std::span<const AxisDigit> rest = digits.subspan(1);
  // The whole range lies in one value of this digit, so the code descends with the remainders and
  // shifts by that value's stride. The hi - 1 form needs lo < hi.
  if (lo / u == (hi - 1) / u) return shifted(axis_tree(rest, lo % u, (hi - 1) % u + 1, child), (lo / u) * s);

  // Otherwise the range splits into a partial head value, a run of whole values and a partial tail
  // value, each shifted to its first value's offset.
  std::vector<Node> parts;
  const uint32_t r = lo % u;
  const uint32_t first = lo / u + (r != 0 ? 1 : 0);
  const uint32_t last = hi / u;
  if (r != 0) parts.push_back(shifted(axis_tree(rest, r, u, child), (lo / u) * s));
  // Example, row-major F16 4 x 8 with columns 2..6: unit 1 and stride 2 give a 4-fold repeat of
  // the 2-byte child, merged into span(4, 8). Rows 1..3 then repeat that at stride 16 from offset
  // 16, giving spans at 20 and 36.
  if (first < last) parts.push_back(shifted(repeated(axis_tree(rest, 0, u, child), last - first, s), first * s));
  if (hi % u != 0) parts.push_back(shifted(axis_tree(rest, 0, hi % u, child), last * s));
  // A single part is returned without a Sequence wrapper.
  if (parts.size() == 1) return std::move(parts[0]);
  return Node::sequence(std::move(parts), 0);
}

// Splits the coordinates [lo, hi) of one axis into boxes of whole digit
// ranges: head boxes, then tail boxes, then the middle box.
void axis_boxes(std::span<const AxisDigit> digits, uint32_t lo, uint32_t hi, Box& box, std::vector<Box>& sink) {
  // box already holds entries for earlier axes. A digit whose range has a single value is fixed in
  // place, and the loop narrows to the remainder.
  for (size_t k = 0; k < digits.size(); ++k) {
    const uint32_t u = digits[k].unit;
    const size_t p = digits[k].position;
    if (lo / u == (hi - 1) / u) {
      box[p] = {lo / u, 1};
      const uint32_t next_lo = lo % u;
      hi = (hi - 1) % u + 1;
      lo = next_lo;
      continue;
    }
    std::span<const AxisDigit> rest = digits.subspan(k + 1);
    const uint32_t r = lo % u;
    const uint32_t first = lo / u + (r != 0 ? 1 : 0);
    const uint32_t last = hi / u;
    // Head and tail recurse with this digit fixed. Every path writes all remaining entries of this
    // axis before pushing, so values left by an earlier sibling call do not leak.
    if (r != 0) {
      box[p] = {lo / u, 1};
      axis_boxes(rest, r, u, box, sink);
    }
    if (hi % u != 0) {
      box[p] = {last, 1};
      axis_boxes(rest, 0, hi % u, box, sink);
    }
    // The middle takes values [first, last) with every finer digit at its full range, so it is one
    // box.
    if (first < last) {
      box[p] = {first, last - first};
      for (const AxisDigit& d : rest) box[d.position] = {0, d.count};
      sink.push_back(box);
    }
    return;
  }
  // Reached when every digit held a single value.
  sink.push_back(box);
}

// Offset within the shard; callers validate first, and the view never starts before the shard.
uint32_t relative(uint32_t coordinate, const ShardExtent& shard) { return coordinate - shard.start; }

}  // namespace

void Digit::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Digit").field("axis", axis).field("unit", unit).field("count", count).field("stride", stride).finish();
}

// The inner node is held through a shared pointer to const, so copies of a Node share the subtree.
Node Node::repeat(Node inner, uint32_t count, uint32_t stride, uint32_t offset) {
  return Node{Repeat{std::make_shared<const Node>(std::move(inner)), count, stride}, offset};
}

bool Node::Repeat::operator==(const Repeat& other) const {
  if (count != other.count || stride != other.stride) return false;
  // Identical pointers are equal without recursing; otherwise both must be non-null and compare
  // deeply.
  if (node == other.node) return true;
  return node != nullptr && other.node != nullptr && *node == *other.node;
}

// Counts bytes visited, not the extent from first to last. A 2-byte span repeated 4 times at
// stride 16 has length 8. Sums saturate at 2^64 - 1.
uint64_t Node::byte_len() const {
  if (const Span* s = std::get_if<Span>(&kind)) return s->bytes;
  if (const Repeat* r = std::get_if<Repeat>(&kind)) {
    return vyr_support::saturating_mul<uint64_t>(r->count, r->node->byte_len());
  }
  uint64_t total = 0;
  for (const Node& child : std::get<Sequence>(kind).children) {
    total = vyr_support::saturating_add<uint64_t>(total, child.byte_len());
  }
  return total;
}

void Node::debug_fmt(vyr_support::DebugWriter& w) const {
  // Wraps the variant so that it prints as one `kind` field.
  struct KindForm {
    const Kind& kind;
    void debug_fmt(vyr_support::DebugWriter& w) const {
      if (const Span* s = std::get_if<Span>(&kind)) {
        w.record("Span").field("bytes", s->bytes).finish();
      } else if (const Repeat* r = std::get_if<Repeat>(&kind)) {
        w.record("Repeat").field("node", r->node).field("count", r->count).field("stride", r->stride).finish();
      } else {
        w.tuple("Sequence").field(std::get<Sequence>(kind).children).finish();
      }
    }
  };
  w.record("Node").field("kind", KindForm{kind}).field("offset", offset).finish();
}

uint64_t ByteTraversal::byte_len() const {
  uint64_t total = 0;
  for (const Node& n : nodes) total = vyr_support::saturating_add<uint64_t>(total, n.byte_len());
  return total;
}

void ByteTraversal::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ByteTraversal").field("nodes", nodes).finish();
}

// Concatenates node lists in the given order without merging or deduplication, so overlapping
// inputs count twice in byte_len.
ByteTraversal ByteTraversal::physical_union(std::span<const ByteTraversal> traversals) {
  ByteTraversal all;
  for (const ByteTraversal& t : traversals) all.nodes.insert(all.nodes.end(), t.nodes.begin(), t.nodes.end());
  return all;
}

// The same over pointers to traversals.
ByteTraversal ByteTraversal::physical_union(std::span<const ByteTraversal* const> traversals) {
  ByteTraversal all;
  for (const ByteTraversal* t : traversals) all.nodes.insert(all.nodes.end(), t->nodes.begin(), t->nodes.end());
  return all;
}

// e is the number of elements of this precision in 32 bytes; a run of e elements fills 32 bytes.
StorageResult<std::vector<Digit>> digits(const TensorStorage& storage) {
  const std::vector<uint32_t> w = storage.widths();
  const size_t rank = w.size();
  const Precision precision = storage.format.precision;
  const uint32_t e = precision.elements_per_32_bytes();
  const ElementOrder& order = storage.format.layout.order;

  std::vector<Digit> list;
  // The stride starts at 0 and is filled in once the whole list is known.
  auto add = [&](size_t axis, uint32_t unit, uint32_t count) { list.push_back({axis, unit, count, 0}); };
  auto add_batch = [&] {
    // Batch axes are all axes but the last two, each with one unit-1 digit.
    for (size_t i = 0; i + 2 < rank; ++i) add(i, 1, w[i]);
  };

  // Row-major accepts any rank, including zero, with one unit-1 digit per axis; the other orders
  // need two axes.
  if (order.is_row_major()) {
    for (size_t i = 0; i < rank; ++i) add(i, 1, w[i]);
  } else if (rank < 2) {
    return std::unexpected(StorageError::matrix_rank());
  } else if (const BlockMajorOrder* b = order.block_major()) {
    // a_axis is the axis cut into row blocks: the second-last axis, or the last one for
    // TransposedMatrix.
    const bool transposed = b->kind == BlockMajorOrder::Kind::TransposedMatrix;
    const size_t a_axis = transposed ? rank - 1 : rank - 2;
    const size_t b_axis = transposed ? rank - 2 : rank - 1;
    const uint32_t rb = b->row_block;
    const uint32_t cb = b->column_block;
    // The same block checks as matrix_coordinates, applied to the physical widths.
    if (rb == 0 || cb == 0 || w[a_axis] % rb != 0 || w[b_axis] % cb != 0 || rb % e != 0) {
      return std::unexpected(StorageError::block_major_block(*b));
    }
    // Order: batch, row block, column block, group of e rows, column within block, then e rows as
    // the innermost 32 bytes.
    add_batch();
    add(a_axis, rb, w[a_axis] / rb);
    add(b_axis, cb, w[b_axis] / cb);
    add(a_axis, e, rb / e);
    add(b_axis, 1, cb);
    add(a_axis, 1, e);
  } else {
    // Neither row-major nor block-major, so the order is AMP.
    const AmpOrder role = *order.amp();
    const size_t a_axis = role == AmpOrder::Left ? rank - 2 : rank - 1;
    const size_t b_axis = role == AmpOrder::Left ? rank - 1 : rank - 2;
    switch (role) {
      case AmpOrder::Left:
        if (w[b_axis] % e != 0) return std::unexpected(StorageError::amp_block(role));
        // Column panels are the outermost level, outside the batch axes.
        add(b_axis, e, w[b_axis] / e);
        add_batch();
        add(a_axis, 1, w[a_axis]);
        add(b_axis, 1, e);
        break;
      case AmpOrder::TransposedLeft:
        // The same levels as Left, but with the panels inside the batch axes. For both transposed
        // roles, a_axis is the last axis.
        if (w[b_axis] % e != 0) return std::unexpected(StorageError::amp_block(role));
        add_batch();
        add(b_axis, e, w[b_axis] / e);
        add(a_axis, 1, w[a_axis]);
        add(b_axis, 1, e);
        break;
      case AmpOrder::TransposedRight:
        // Blocks of 16 along b_axis by e along a_axis, with b_axis the second-last axis.
        if (w[a_axis] % e != 0 || w[b_axis] % 16 != 0) return std::unexpected(StorageError::invalid_view());
        add_batch();
        add(b_axis, 16, w[b_axis] / 16);
        add(a_axis, e, w[a_axis] / e);
        add(b_axis, 1, 16);
        add(a_axis, 1, e);
        break;
    }
  }

  // Strides run from the innermost digit outward: the last digit gets the element size, and each
  // earlier one gets the next digit's stride times its count. Example, row-major F16 4 x 8:
  // strides 16 and 2, 64 bytes in all.
  uint64_t running = precision.bytes();
  for (size_t i = list.size(); i-- > 0;) {
    // Checked before each stride is stored; the total is checked after the loop, so the whole
    // storage fits 32 bits.
    if (running > u32_max) return std::unexpected(StorageError::overflow());
    list[i].stride = static_cast<uint32_t>(running);
    running *= list[i].count;  // below 2^32 times below 2^32: no 64-bit overflow
  }
  if (running > u32_max) return std::unexpected(StorageError::overflow());
  return list;
}

StorageResult<ByteTraversal> byte_traversal(const TensorStorage& storage, std::span<const ShardExtent> view,
                                            bool physical) {
  if (auto valid = validate_view(storage, view); !valid) return std::unexpected(valid.error());
  const auto& shard = storage.extents;

  // A physical view of the whole shard, start to physical end on every axis, is one span of the
  // whole storage in any order.
  if (physical) {
    bool whole = true;
    for (size_t i = 0; i < view.size(); ++i) {
      whole = whole && view[i].start == shard[i].start && view[i].physical_end == shard[i].physical_end;
    }
    if (whole) {
      auto size = storage_bytes(storage);
      if (!size) return std::unexpected(size.error());
      return ByteTraversal{{Node::span(0, *size)}};
    }
  }
  // Any empty axis makes the view empty, giving no nodes.
  for (const ShardExtent& v : view) {
    if (v.start == v.physical_end) return ByteTraversal{};
  }
  // Only the success of storage_bytes matters here; it caps the size before any tree is built.
  if (auto size = storage_bytes(storage); !size) return std::unexpected(size.error());
  auto all = digits(storage);
  if (!all) return std::unexpected(all.error());

  const size_t rank = view.size();
  const auto axes = digits_by_axis(*all, rank);
  const uint32_t element = storage.format.precision.bytes();

  // Logical order wraps the element span with each axis's tree from the last axis to the first, so
  // bytes follow the view's coordinates whatever the storage order. Ranges end at the view's
  // physical end, so its padding is included.
  if (!physical) {
    Node node = Node::span(0, element);
    for (size_t i = rank; i-- > 0;) {
      node = axis_tree(axes[i], relative(view[i].start, shard[i]), relative(view[i].physical_end, shard[i]), node);
    }
    return ByteTraversal{{std::move(node)}};
  }

  // Physical order starts from one box with value 0 once at every digit, then splits the boxes
  // along each axis in turn; an axis writes only its own digits' entries.
  std::vector<Box> boxes{Box(all->size(), {0, 1})};
  for (size_t i = 0; i < rank; ++i) {
    std::vector<Box> next;
    for (const Box& old : boxes) {
      Box box = old;
      axis_boxes(axes[i], relative(view[i].start, shard[i]), relative(view[i].physical_end, shard[i]), box, next);
    }
    boxes = std::move(next);
  }
  ByteTraversal result;
  result.nodes.reserve(boxes.size());
  // Each box becomes nested repeats in digit order, innermost first, so its bytes ascend; digits
  // with count 1 only shift.
  for (const Box& box : boxes) {
    Node node = Node::span(0, element);
    for (size_t j = all->size(); j-- > 0;) {
      const uint32_t stride = (*all)[j].stride;
      node = shifted(repeated(std::move(node), box[j].second, stride), box[j].first * stride);
    }
    result.nodes.push_back(std::move(node));
  }
  return result;
}

StorageResult<ByteTraversal> panel_byte_traversal(const TensorStorage& storage, std::span<const ShardExtent> view) {
  if (auto valid = validate_view(storage, view); !valid) return std::unexpected(valid.error());
  const auto& shard = storage.extents;
  const size_t rank = view.size();
  const Precision precision = storage.format.precision;
  const ElementOrder& order = storage.format.layout.order;

  // Panel shape: rows R x columns C of the last two axes.
  const uint32_t e8 = precision.kind == Precision::Kind::F8F143 ? 32 : 16;
  uint32_t panel_rows = 16;
  uint32_t panel_columns = 16;
  // F32 and row-major storage use 16 x 16 panels. Otherwise the long side lies along rows for
  // block-major Matrix and AMP TransposedLeft, and along columns for the other orders.
  if (precision.kind != Precision::Kind::F32 && !order.is_row_major()) {
    const BlockMajorOrder* b = order.block_major();
    const bool tall =
        b != nullptr ? b->kind == BlockMajorOrder::Kind::Matrix : *order.amp() == AmpOrder::TransposedLeft;
    panel_rows = tall ? e8 : 16;
    panel_columns = tall ? 16 : e8;
  }

  // Checked after the panel shape is chosen, before the per-axis tests.
  if (rank < 2) return std::unexpected(StorageError::invalid_view());
  for (size_t i = 0; i < rank; ++i) {
    const uint32_t lo = relative(view[i].start, shard[i]);
    const uint32_t hi = relative(view[i].physical_end, shard[i]);
    // Unlike byte_traversal, an empty axis is an error here.
    if (lo == hi) return std::unexpected(StorageError::invalid_view());
    // Batch axes must be one coordinate wide.
    if (i + 2 < rank && hi - lo != 1) return std::unexpected(StorageError::invalid_view());
    const uint32_t p = i + 2 == rank ? panel_rows : i + 1 == rank ? panel_columns : 1;
    // The last two axes must start and end on panel boundaries measured from the shard start.
    if (lo % p != 0 || hi % p != 0) return std::unexpected(StorageError::invalid_view());
  }
  if (auto size = storage_bytes(storage); !size) return std::unexpected(size.error());
  auto all = digits(storage);
  if (!all) return std::unexpected(all.error());

  const size_t row_axis = rank - 2;
  const size_t column_axis = rank - 1;
  uint32_t leading = 0;
  std::vector<AxisDigit> panel_digits[2];  // row axis, column axis
  std::vector<Digit> in_panel;
  // Batch digits only add the view's fixed batch position, value times stride, to a common offset.
  for (const Digit& d : *all) {
    if (d.axis < row_axis) {
      leading += (relative(view[d.axis].start, shard[d.axis]) / d.unit) % d.count * d.stride;
      continue;
    }
    const bool is_row = d.axis == row_axis;
    const uint32_t p = is_row ? panel_rows : panel_columns;
    std::vector<AxisDigit>& level = panel_digits[is_row ? 0 : 1];
    // A digit at least one panel wide moves whole panels, so its unit is restated in panels.
    if (d.unit >= p) {
      level.push_back({d.unit / p, d.count, d.stride, 0});
      continue;
    }
    // A finer digit has k values per panel. With more values than that, it splits into an in-panel
    // digit of k values and a panel-level digit stepping k values at a time. Example, row-major
    // F16 with 32 columns and 16-column panels: (unit 1, count 32, stride 2) becomes in-panel (16
    // at stride 2) and panel-level (unit 1, count 2, stride 32).
    const uint32_t k = p / d.unit;
    const uint32_t v = std::min(k, d.count);
    // The count must be a whole number of such slices.
    if (d.count % v != 0) return std::unexpected(StorageError::invalid_view());
    if (k < d.count) {
      level.push_back({1, d.count / v, v * d.stride, 0});
      in_panel.push_back({d.axis, d.unit, v, d.stride});
    } else {
      in_panel.push_back(d);
    }
  }

  // One panel's bytes from its origin, with the in-panel digits wrapped innermost first in list
  // order.
  Node panel = Node::span(0, precision.bytes());
  for (size_t j = in_panel.size(); j-- > 0;) panel = repeated(std::move(panel), in_panel[j].count, in_panel[j].stride);
  // axis_tree needs each level's digits ordered largest unit first.
  for (auto& level : panel_digits) {
    std::stable_sort(level.begin(), level.end(),
                     [](const AxisDigit& a, const AxisDigit& b) { return a.unit > b.unit; });
  }
  const uint32_t column_lo = relative(view[column_axis].start, shard[column_axis]);
  const uint32_t column_hi = relative(view[column_axis].physical_end, shard[column_axis]);
  const uint32_t row_lo = relative(view[row_axis].start, shard[row_axis]);
  const uint32_t row_hi = relative(view[row_axis].physical_end, shard[row_axis]);
  // Panels follow row-major panel order, with column panels inside each row of panels; the bounds
  // are whole panels by the earlier check.
  Node columns = axis_tree(panel_digits[1], column_lo / panel_columns, column_hi / panel_columns, panel);
  Node rows = axis_tree(panel_digits[0], row_lo / panel_rows, row_hi / panel_rows, columns);
  return ByteTraversal{{shifted(std::move(rows), leading)}};
}

// Byte step between neighbouring coordinates of axis. It is defined only when the axis has exactly
// one digit and that digit has unit 1; the last axis of a row-major shard gives the element size.
// An axis with no digit, split digits or a digits error fails.
StorageResult<uint32_t> contiguous_axis_stride(const TensorStorage& storage, uint64_t axis) {
  auto all = digits(storage);
  if (!all) return std::unexpected(all.error());
  const Digit* found = nullptr;
  for (const Digit& d : *all) {
    if (d.axis != axis) continue;
    if (found != nullptr) return std::unexpected(StorageError::invalid_view());
    found = &d;
  }
  if (found == nullptr || found->unit != 1) return std::unexpected(StorageError::invalid_view());
  return found->stride;
}

// Restates per-axis coordinate ranges as ranges over each storage digit, in digit order, or
// returns nullopt when the ranges do not align with the digits.
std::optional<std::vector<AxisRanges>> physical_partition_axes(const TensorFormat& format,
                                                               const std::vector<AxisRanges>& ranges) {
  std::vector<ShardExtent> extents;
  extents.reserve(ranges.size());
  // Each axis spans 0 to its largest range end; an axis with no ranges gives nullopt.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].empty()) return std::nullopt;
    uint32_t end = 0;
    for (const auto& [lo, hi] : ranges[i]) end = std::max(end, hi);
    extents.push_back({static_cast<uint16_t>(i), 0, end, end});
  }
  auto all = digits(TensorStorage{format, extents});
  if (!all) return std::nullopt;

  // m is zero only when a digit's unit * count is, and then only empty [0, 0) ranges qualify.
  auto all_multiples = [](const AxisRanges& axis, uint64_t m) {
    return std::all_of(axis.begin(), axis.end(), [m](const auto& r) {
      return m == 0 ? r.first == 0 && r.second == 0 : r.first % m == 0 && r.second % m == 0;
    });
  };
  std::vector<AxisRanges> result;
  result.reserve(all->size());
  for (size_t p = 0; p < all->size(); ++p) {
    const Digit& d = (*all)[p];
    const AxisRanges& axis = ranges[d.axis];
    // A digit is inner when an earlier digit has the same axis. In every order that digits builds,
    // an axis's first digit is its coarsest.
    const bool inner = std::any_of(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(p),
                                   [&](const Digit& earlier) { return earlier.axis == d.axis; });
    if (inner) {
      // An inner digit requires ranges of whole cycles of this digit, so it is taken in full.
      const uint64_t span = uint64_t{d.unit} * d.count;
      if (span > u32_max || !all_multiples(axis, span)) return std::nullopt;
      result.push_back({{0, d.count}});
    } else {
      // The coarsest digit keeps the ranges divided by its unit. Example, block-major {Matrix, 64,
      // 16} F16 with row ranges (0, 64) and (128, 192): the row-block digit gets (0, 1) and (2,
      // 3), the 16-row group digit (0, 4), and the innermost row digit (0, 16).
      if (!all_multiples(axis, d.unit)) return std::nullopt;
      AxisRanges scaled;
      scaled.reserve(axis.size());
      for (const auto& [lo, hi] : axis) scaled.emplace_back(lo / d.unit, hi / d.unit);
      result.push_back(std::move(scaled));
    }
  }
  return result;
}

}  // namespace vyr_codegen::storage::traversal
