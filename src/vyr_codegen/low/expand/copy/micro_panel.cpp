// Micro-panel copy mappings (declared in mapping.hpp).
#include <algorithm>
#include <limits>

#include "vyr_codegen/low/expand/copy/mapping.hpp"

namespace vyr_codegen::low::expand::copy::mapping {

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::Precision;
using vyr_codegen::storage::TensorStorage;
using vyr_codegen::storage::geometry::TraversalFacts;

namespace {

// The 512-byte panels of one side: `rows` along the second-to-last axis and
// `columns` along the last, 16 elements one way and 32 bytes the other.
struct PanelGeometry {
  // Panel size in elements on the second-to-last axis (rows) and the last axis (columns). A
  // matrix-oriented panel has rows equal to the elements per 32 bytes and 16 columns; otherwise it
  // is 16 rows by that many columns.
  uint32_t rows = 0;
  uint32_t columns = 0;
  // Two sides can exchange panels only when this flag matches, as panel_compatible requires.
  bool matrix_oriented = false;
};

// Returns nothing for F32 precision and for any element order that is neither block-major nor amp,
// so such shards are never panel copies. Matrix orientation comes from a block-major Matrix kind
// or an amp TransposedLeft order. For example, with g = 32 a matrix-oriented shard gets 32-by-16
// panels and any other shard 16-by-32.
std::optional<PanelGeometry> panel_geometry(const BlockValue& shard) {
  const Precision precision = shard.tensor_type.format.precision;
  if (precision.kind == Precision::Kind::F32) return std::nullopt;
  const uint32_t g = precision.elements_per_32_bytes();
  const tensor::layout::ElementOrder& order = shard.tensor_type.format.layout.order;
  bool matrix = false;
  if (const BlockMajorOrder* block = order.block_major()) {
    matrix = block->kind == BlockMajorOrder::Kind::Matrix;
  } else if (const std::optional<AmpOrder> amp = order.amp()) {
    matrix = *amp == AmpOrder::TransposedLeft;
  } else {
    return std::nullopt;
  }
  if (matrix) return PanelGeometry{g, 16, true};
  return PanelGeometry{16, g, false};
}

// Bounds-checked lookup that returns nullptr for an out-of-range id. panels_line_up treats nullptr
// as "not lined up", while split_pair turns it into a wrong_shard error.
const BlockValue* find_shard(std::span<const BlockValue> shards, BlockValueId id) {
  return id.index() < shards.size() ? &shards[id.index()] : nullptr;
}

// Both sides store compatible panels: one precision (not F32) and one
// orientation.
bool panel_compatible(const BlockValue& source, const BlockValue& destination) {
  const std::optional<PanelGeometry> a = panel_geometry(source);
  const std::optional<PanelGeometry> b = panel_geometry(destination);
  return a && b && source.tensor_type.format.precision == destination.tensor_type.format.precision &&
         a->matrix_oriented == b->matrix_oriented;
}

// Equal logical and physical widths mean both sides cover the same elements, padding included, on
// that axis.
bool same_widths(const ShardExtent& a, const ShardExtent& b) {
  return a.logical_width() == b.logical_width() && a.physical_width() == b.physical_width();
}

// The panel traversal of the view is whole words.
bool aligned_panels(const BlockValue& shard, std::span<const ShardExtent> view, FactsMemo& memo) {
  // The facts come from the caller's memo in Panels order. A failed lookup counts as not aligned,
  // which sends the caller to the splitting path.
  const auto facts = memo.facts(TensorStorage{shard.tensor_type.format, shard.extents}, view, CopyOrder::Panels);
  return facts && !facts->misaligned;
}

// The pairs already move panel by panel.
bool panels_line_up(std::span<const BlockValue> shards, std::span<const ViewPair> pairs, FactsMemo& memo) {
  // An empty list is rejected here, so it falls through to the split path and comes back as an
  // empty Physical list.
  if (pairs.empty()) return false;
  // Every pair must pass every check. One failing pair sends the whole list to splitting, not just
  // that pair.
  for (const ViewPair& pair : pairs) {
    const BlockValue* source = find_shard(shards, pair.source.shard);
    const BlockValue* destination = find_shard(shards, pair.destination.shard);
    const Extents& s = pair.source.extents;
    const Extents& d = pair.destination.extents;
    if (source == nullptr || destination == nullptr || s.size() < 2 || d.size() < 2) return false;
    if (!panel_compatible(*source, *destination)) return false;
    if (!same_widths(s[s.size() - 2], d[d.size() - 2]) || !same_widths(s.back(), d.back())) return false;
    if (!aligned_panels(*source, s, memo) || !aligned_panels(*destination, d, memo)) return false;
  }
  return true;
}

// Product of the logical widths of all but the last two axes, if it fits
// 32 bits.
std::optional<uint32_t> leading_elements(std::span<const ShardExtent> extents) {
  // Each width fits 32 bits and the product is checked after every multiply, so the 64-bit product
  // cannot wrap. With fewer than three axes the result is 1. A zero width gives 0, and then
  // split_pair makes no pieces.
  uint64_t product = 1;
  for (size_t i = 0; i + 2 < extents.size(); ++i) {
    product *= extents[i].logical_width();
    if (product > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(product);
}

// Sets the leading axes to the single element number k counts to, row-major
// over their logical widths.
void select_leading_element(Extents& extents, uint32_t k) {
  // Peels row-major digits from the innermost leading axis (index size - 3) outward. For widths
  // [2, 3] and k = 4: the inner digit is 4 % 3 = 1 and k becomes 1; the outer digit is 1 % 2 = 1.
  // That selects element (1, 1), since 1*3 + 1 = 4. The extents need at least two axes.
  for (size_t i = extents.size() - 2; i-- > 0;) {
    ShardExtent& e = extents[i];
    const uint32_t width = e.logical_width();
    const uint32_t digit = k % width;
    k /= width;
    e.start += digit;
    e.logical_end = e.start + 1;
    // The selected element keeps no padding on the leading axes.
    e.physical_end = e.start + 1;
  }
}

// A micro pair side as a copy sees it: bound to its shard, with the facts
// of its physical traversal.
ExpansionResult<TraversalFacts> physical_bytes(std::span<const BlockValue> shards, const ShardView& view,
                                               FactsMemo& memo) {
  // Binding checks the view against its shard first. Its error, like a failed facts lookup, is
  // wrapped as a storage error.
  if (auto bound = view.bind(shards); !bound) return std::unexpected(ExpansionError::storage(bound.error()));
  const BlockValue& shard = shards[view.shard.index()];
  const TensorStorage storage{shard.tensor_type.format, shard.extents};
  // Physical-order facts give the byte count and alignment that split_pair compares between the
  // two sides.
  auto facts = memo.facts(storage, view.extents, CopyOrder::Physical);
  if (!facts) return std::unexpected(ExpansionError::storage(facts.error()));
  return *facts;
}

using AxisPieces = std::vector<std::pair<ShardExtent, ShardExtent>>;

// The micro pairs of one pair (its row padding already extended), or
// nothing when it is not a panel copy.
ExpansionResult<std::optional<std::vector<ViewPair>>> split_pair(std::span<const BlockValue> shards,
                                                                 const ViewPair& pair, FactsMemo& memo,
                                                                 MicroPairMemo& pairs_memo) {
  const BlockValue* source = find_shard(shards, pair.source.shard);
  const BlockValue* destination = find_shard(shards, pair.destination.shard);
  // Unlike panels_line_up, a missing shard here is an error, not a fallback.
  if (source == nullptr || destination == nullptr) {
    return std::unexpected(ExpansionError::storage(vyr_codegen::storage::StorageError::wrong_shard()));
  }
  // Incompatible panels are not an error: an empty optional tells the caller to give up on panel
  // copies for the whole list.
  if (!panel_compatible(*source, *destination)) return std::optional<std::vector<ViewPair>>();
  const Extents& s = pair.source.extents;
  const Extents& d = pair.destination.extents;
  // Each view must name every axis of its shard, and there must be at least two axes for the row
  // and column split.
  if (s.size() < 2 || d.size() < 2 || s.size() != source->extents.size() ||
      d.size() != destination->extents.size()) {
    return std::unexpected(ExpansionError::invalid_operator_plan());
  }
  const std::optional<uint32_t> leading = leading_elements(s);
  // Both sides must select the same number of leading elements. A count that fails to fit, or
  // differs between the sides, marks the plan invalid.
  if (!leading || leading != leading_elements(d)) return std::unexpected(ExpansionError::invalid_operator_plan());
  // known() stores this pair's key, and no other known() call runs before learn() at the end. So
  // learn() runs with this pair's key still in place.
  const bool known = pairs_memo.known(*source, s, *destination, d);
  // Both geometries exist, since panel_compatible required them.
  const PanelGeometry sp = *panel_geometry(*source);
  const PanelGeometry dp = *panel_geometry(*destination);
  const size_t sr = s.size() - 2;
  const size_t dr = d.size() - 2;
  // Rows are cut on the second-to-last axis and columns on the last. Panel boundaries are counted
  // from each shard's own start, not from zero.
  auto rows = split_mapping_at_panel_boundaries(s[sr], source->extents[sr].start, d[dr],
                                                destination->extents[dr].start, sp.rows, dp.rows);
  if (!rows) return std::unexpected(rows.error());
  auto columns = split_mapping_at_panel_boundaries(s[sr + 1], source->extents[sr + 1].start, d[dr + 1],
                                                   destination->extents[dr + 1].start, sp.columns, dp.columns);
  if (!columns) return std::unexpected(columns.error());
  std::vector<ViewPair> micro;
  // The pieces come out as leading element, then row piece, then column piece, so there are
  // leading * rows * columns of them.
  micro.reserve(rows->size() * columns->size());
  for (uint32_t k = 0; k < *leading; ++k) {
    for (const auto& [row_source, row_destination] : *rows) {
      for (const auto& [column_source, column_destination] : *columns) {
        ViewPair piece = pair;
        select_leading_element(piece.source.extents, k);
        select_leading_element(piece.destination.extents, k);
        piece.source.extents[sr] = row_source;
        piece.source.extents[sr + 1] = column_source;
        piece.destination.extents[dr] = row_destination;
        piece.destination.extents[dr + 1] = column_destination;
        if (known) {
          // The pieces passed for an equally shaped pair: only their shards
          // remain to be checked.
          if (auto bound = piece.source.bind(shards); !bound) {
            return std::unexpected(ExpansionError::storage(bound.error()));
          }
          if (auto bound = piece.destination.bind(shards); !bound) {
            return std::unexpected(ExpansionError::storage(bound.error()));
          }
          micro.push_back(std::move(piece));
          continue;
        }
        // For a pair not yet known, every piece must be whole aligned words on both sides, with
        // equal byte counts. One failing piece rejects the whole pair, and the memo learns
        // nothing.
        auto from = physical_bytes(shards, piece.source, memo);
        if (!from) return std::unexpected(from.error());
        auto to = physical_bytes(shards, piece.destination, memo);
        if (!to) return std::unexpected(to.error());
        if (from->misaligned || to->misaligned || from->bytes != to->bytes) {
          return std::optional<std::vector<ViewPair>>();
        }
        micro.push_back(std::move(piece));
      }
    }
  }
  // Reached only when every piece passed, so later pairs with the same key skip the byte checks.
  if (!known) pairs_memo.learn();
  return std::optional<std::vector<ViewPair>>(std::move(micro));
}

}  // namespace

// When the row axis of both views reaches the tensor's real end, both sides grow their physical
// row end by the same number of padding rows, up to the next panel boundary. Each side's shard
// must hold those rows. Pairs of lower rank, non-panel shards, or views ending early are left
// unchanged.
void extend_panel_row_padding(const BlockValue& source_shard, Extents& source, const BlockValue& destination_shard,
                              Extents& destination) {
  if (source.size() < 2 || destination.size() < 2) return;
  const std::optional<PanelGeometry> source_panels = panel_geometry(source_shard);
  const std::optional<PanelGeometry> destination_panels = panel_geometry(destination_shard);
  if (!source_panels || !destination_panels) return;
  // Rows each side lacks to its next panel boundary, and padding rows it has.
  struct Side {
    ShardExtent* view;
    uint32_t need;
    uint32_t room;
  };
  auto side = [](const BlockValue& shard, Extents& view, uint32_t panel_rows) -> std::optional<Side> {
    const size_t r = view.size() - 2;
    // The row axis must exist in both the shard's extents and its shape.
    if (r >= shard.extents.size() || r >= shard.tensor_type.shape.rank()) return std::nullopt;
    ShardExtent& v = view[r];
    const ShardExtent& own = shard.extents[r];
    // Only a view ending at the tensor's real end on this axis may take padding rows. The start
    // check keeps the subtraction below from going negative.
    if (v.logical_end != shard.tensor_type.shape.dims[r] || v.logical_end < own.start) return std::nullopt;
    // The outer modulo gives 0 when the view already ends on a boundary. For example, with 16-row
    // panels, a shard start of 0 and a logical end of 20, need is (16 - 4) % 16 = 12.
    const uint32_t need = (panel_rows - (v.logical_end - own.start) % panel_rows) % panel_rows;
    // Room is the padding rows the shard stores past the view's logical end, or 0 when it stores
    // none.
    const uint32_t room = own.physical_end > v.logical_end ? own.physical_end - v.logical_end : 0;
    return Side{&v, need, room};
  };
  const std::optional<Side> a = side(source_shard, source, source_panels->rows);
  const std::optional<Side> b = side(destination_shard, destination, destination_panels->rows);
  if (!a || !b) return;
  // For example, needs of 12 and 12 with rooms of 4 and 8 give a growth of 4 rows on both sides.
  const uint32_t grow = std::min({a->need, a->room, b->need, b->room});
  // std::max never shrinks a physical end the view already had.
  for (const Side& s : {*a, *b}) s.view->physical_end = std::max(s.view->physical_end, s.view->logical_end + grow);
}

// Cuts one axis into pieces that cross no panel boundary on either side. Both sides must have
// equal logical and physical widths. Signed 64-bit copies keep the differences and sums from
// wrapping.
ExpansionResult<std::vector<std::pair<ShardExtent, ShardExtent>>> split_mapping_at_panel_boundaries(
    const ShardExtent& source, uint32_t source_shard_start, const ShardExtent& destination,
    uint32_t destination_shard_start, uint32_t source_panel, uint32_t destination_panel) {
  const auto invalid = [] { return std::unexpected(ExpansionError::invalid_operator_plan()); };
  const int64_t f = source.start, g = source.logical_end, p = source.physical_end;
  const int64_t h = destination.start, l = destination.logical_end, q = destination.physical_end;
  if (g - f != l - h || p - f != q - h) return invalid();
  const int64_t width = p - f;
  AxisPieces pieces;
  // A zero-width axis yields no pieces. This check comes before the shard-start and panel-size
  // checks.
  if (width == 0) return pieces;
  if (width < 0 || f < source_shard_start || h < destination_shard_start || source_panel == 0 ||
      destination_panel == 0) {
    return invalid();
  }
  constexpr int64_t limit = std::numeric_limits<uint32_t>::max();
  for (int64_t sum = 0; sum < width;) {
    // Each piece runs to the nearer of the next source boundary, the next destination boundary and
    // the end. For example, f = 2 with panel 4 and h = 0 with panel 8, both shards starting at 0,
    // and width 10 give source pieces [2,4) [4,8) [8,10) [10,12) against destination pieces [0,2)
    // [2,6) [6,8) [8,10).
    const int64_t u = std::min({source_panel - (f + sum - source_shard_start) % source_panel,
                                destination_panel - (h + sum - destination_shard_start) % destination_panel,
                                width - sum});
    // Keeps every end within 32 bits, so the casts in piece() cannot truncate.
    if (f + sum + u > limit || h + sum + u > limit) return invalid();
    auto piece = [&](const ShardExtent& side, int64_t start, int64_t logical_end) {
      const int64_t end = start + u;
      // The logical end is clamped into the piece. A piece wholly past the logical end becomes all
      // padding, with logical_end equal to start.
      return ShardExtent{side.axis, static_cast<uint32_t>(start),
                         static_cast<uint32_t>(std::clamp(logical_end, start, end)), static_cast<uint32_t>(end)};
    };
    pieces.emplace_back(piece(source, f + sum, g), piece(destination, h + sum, l));
    sum += u;
  }
  return pieces;
}

// Uses a fresh facts memo. The vector is taken by value because the take_ variant rewrites it.
ExpansionResult<std::optional<OrderedPairs>> micro_panel_mappings(std::span<const BlockValue> shards,
                                                                  std::vector<ViewPair> pairs) {
  FactsMemo memo;
  return take_micro_panel_mappings(shards, pairs, memo);
}

// Same as above, but shares the caller's facts memo across calls.
ExpansionResult<std::optional<OrderedPairs>> micro_panel_mappings(std::span<const BlockValue> shards,
                                                                  std::vector<ViewPair> pairs, FactsMemo& memo) {
  return take_micro_panel_mappings(shards, pairs, memo);
}

bool MicroPairMemo::known(const BlockValue& source, std::span<const ShardExtent> source_view,
                          const BlockValue& destination, std::span<const ShardExtent> destination_view) {
  // Reuses asked_'s storage to build the key, then looks it up among the keys that passed.
  asked_.first.assign(TensorStorage{source.tensor_type.format, source.extents}, source_view);
  asked_.second.assign(TensorStorage{destination.tensor_type.format, destination.extents}, destination_view);
  return passed_.contains(asked_);
}

ExpansionResult<std::optional<OrderedPairs>> take_micro_panel_mappings(std::span<const BlockValue> shards,
                                                                       std::vector<ViewPair>& pairs, FactsMemo& memo) {
  // A fresh pairs memo per call, so known pieces are reused only within this list.
  MicroPairMemo pairs_memo;
  return take_micro_panel_mappings(shards, pairs, memo, pairs_memo);
}

ExpansionResult<std::optional<OrderedPairs>> take_micro_panel_mappings(std::span<const BlockValue> shards,
                                                                       std::vector<ViewPair>& pairs, FactsMemo& memo,
                                                                       MicroPairMemo& pairs_memo) {
  // Padding only ever grows the row axes' physical ends: what they were
  // gives the pairs back when they are no panel copy.
  const auto row_end = [](Extents& extents) -> uint32_t* {
    // Returns nullptr for views of fewer than two axes. Their saved 0 is then never written back.
    return extents.size() >= 2 ? &extents[extents.size() - 2].physical_end : nullptr;
  };
  std::vector<std::pair<uint32_t, uint32_t>> row_ends;
  row_ends.reserve(pairs.size());
  for (ViewPair& pair : pairs) {
    const uint32_t* s = row_end(pair.source.extents);
    const uint32_t* d = row_end(pair.destination.extents);
    row_ends.emplace_back(s != nullptr ? *s : 0, d != nullptr ? *d : 0);
    const BlockValue* source = find_shard(shards, pair.source.shard);
    const BlockValue* destination = find_shard(shards, pair.destination.shard);
    if (source != nullptr && destination != nullptr) {
      // Padding is extended before either check, so both the panel check and the split see the
      // grown rows.
      extend_panel_row_padding(*source, pair.source.extents, *destination, pair.destination.extents);
    }
  }
  // Already panel-aligned: the pairs move out unchanged, apart from their padding, in Panels
  // order.
  if (panels_line_up(shards, pairs, memo)) return OrderedPairs{std::move(pairs), CopyOrder::Panels};
  std::vector<ViewPair> micro;
  micro.reserve(pairs.size());
  for (const ViewPair& pair : pairs) {
    auto split = split_pair(shards, pair, memo, pairs_memo);
    if (!split) return std::unexpected(split.error());
    if (!*split) {
      // Restores every saved row end, so the caller's vector holds its original pairs when no
      // panel copy is possible.
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (uint32_t* s = row_end(pairs[i].source.extents)) *s = row_ends[i].first;
        if (uint32_t* d = row_end(pairs[i].destination.extents)) *d = row_ends[i].second;
      }
      return std::optional<OrderedPairs>();
    }
    // Micro pairs keep the order of the pairs they came from.
    std::move((*split)->begin(), (*split)->end(), std::back_inserter(micro));
  }
  return OrderedPairs{std::move(micro), CopyOrder::Physical};
}

}  // namespace vyr_codegen::low::expand::copy::mapping
