/*
 * Builds the copy pairs of one copy. Each destination shard's extents are moved by the offsets
 * into source coordinates, `CopyRegions` names the source view supplying each piece, and each
 * piece is moved back into destination coordinates. Offset copies go through `OffsetPairs`: `make`
 * plans every destination and its region answer once, `write` fills one destination's pairs on
 * demand, and `sort_by_destination` permutes only the visiting order. `window_view_mappings`
 * instead walks each destination box one merge-axis index at a time and maps split-axis slices
 * through the view to source boxes.
 */
#include "vyr_codegen/low/expand/copy/mapping.hpp"

#include <algorithm>
#include <limits>

#include "vyr_support/error.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand::copy::mapping {

using ownership::CopyRegions;
using tensor::TensorShape;

void ViewPair::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ViewPair").field("source", source).field("destination", destination).finish();
}

namespace {

// The overlap of `a` and `b`'s real data over their common length, written
// over `out`; false when some axis does not overlap.
bool overlap(std::span<const ShardExtent> a, std::span<const ShardExtent> b, Extents& out) {
  // Only the common-length prefix is compared; extra axes of the longer list are dropped. Example:
  // a [2,10) and b [5,20) give [5,10), with physical_end set to the logical end, so padding is
  // dropped.
  const size_t n = std::min(a.size(), b.size());
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t start = std::max(a[i].start, b[i].start);
    const uint32_t end = std::min(a[i].logical_end, b[i].logical_end);
    // An empty axis makes the whole overlap empty; `out` is left partly filled.
    if (start >= end) return false;
    out.push_back({b[i].axis, start, end, end});
  }
  return true;
}

}  // namespace

std::optional<Extents> intersect_extents(std::span<const ShardExtent> a, std::span<const ShardExtent> b) {
  Extents result;
  result.reserve(std::min(a.size(), b.size()));
  if (!overlap(a, b, result)) return std::nullopt;
  return result;
}

bool intersect_extents_with_shared_padding(std::span<const ShardExtent> view, std::span<const ShardExtent> target,
                                           Extents& out) {
  // Equal length is required here because padding is read from `view[i]` and `target[i]` at every
  // overlap index.
  if (view.size() != target.size()) return false;
  if (!overlap(view, target, out)) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    ShardExtent& e = out[i];
    const uint32_t end = e.logical_end;
    // Padding is kept only where the overlap ends at the real end of both sides. Example: view
    // logical end 10, physical 16; target logical end 10, physical 12; so physical_end becomes 10
    // + min(6, 2) = 12.
    if (end != view[i].logical_end || end != target[i].logical_end) continue;
    const uint32_t view_padding = view[i].physical_end > end ? view[i].physical_end - end : 0;
    const uint32_t target_padding = target[i].physical_end > end ? target[i].physical_end - end : 0;
    e.physical_end = end + std::min(view_padding, target_padding);
  }
  return true;
}

std::optional<Extents> intersect_extents_with_shared_padding(std::span<const ShardExtent> view,
                                                             std::span<const ShardExtent> target) {
  if (view.size() != target.size()) return std::nullopt;
  Extents result;
  result.reserve(view.size());
  if (!intersect_extents_with_shared_padding(view, target, result)) return std::nullopt;
  return result;
}

std::optional<Extents> view_source_extents(std::span<const AxisRange> ranges) {
  // Axis numbers are `uint16_t`, so positions 0 through 65535 fit and any longer list is refused.
  if (ranges.size() > size_t{std::numeric_limits<uint16_t>::max()} + 1) return std::nullopt;
  Extents result;
  result.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Both ends are set to `second`, so the extent carries no padding.
    result.push_back({static_cast<uint16_t>(i), ranges[i].first, ranges[i].second, ranges[i].second});
  }
  return result;
}

namespace {

// Moves the extents by +offset (`add`) or -offset on the leading axes; a
// coordinate leaving the 32-bit range is `IdOverflow` (with the extents
// partly moved).
ExpansionResult<void> shift_in_place(Extents& extents, std::span<const uint32_t> offsets, bool add) {
  // Only the leading axes that have an offset move; the remaining axes keep their coordinates.
  const size_t n = std::min(extents.size(), offsets.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t o = offsets[i];
    for (uint32_t* field : {&extents[i].start, &extents[i].logical_end, &extents[i].physical_end}) {
      const uint64_t value = *field;
      // The check runs in 64 bits so `value + o` cannot wrap, and subtraction first checks `value
      // < o`. Example: start 5, offset 7, subtracting gives `id_overflow`. Fields already moved
      // stay moved.
      if (add ? value + o > std::numeric_limits<uint32_t>::max() : value < o) {
        return std::unexpected(ExpansionError::id_overflow());
      }
      *field = static_cast<uint32_t>(add ? value + o : value - o);
    }
  }
  return {};
}

// The extents are taken by value, so on error the caller's extents are untouched.
ExpansionResult<Extents> shift(Extents extents, std::span<const uint32_t> offsets, bool add) {
  if (auto shifted = shift_in_place(extents, offsets, add); !shifted) return std::unexpected(shifted.error());
  return extents;
}

// An out-of-range shard id stops the program through `fatal` rather than becoming an
// `ExpansionResult` error.
const BlockValue& destination_shard(std::span<const BlockValue> shards, BlockValueId id) {
  if (id.index() >= shards.size()) {
    vyr_support::fatal(fmt::format("copy destination names shard {} of {}", id.index(), shards.size()));
  }
  return shards[id.index()];
}

const ShardView& chosen_view(std::span<const ShardView> views, size_t index) {
  if (index >= views.size()) vyr_support::fatal(fmt::format("chosen source view {} of {}", index, views.size()));
  return views[index];
}

ExpansionError invalid_plan() { return ExpansionError::invalid_operator_plan(); }

// Appends the pair of a piece once its destination extents are known.
ExpansionResult<void> push_pair(std::vector<ViewPair>& out, BlockValueId source_shard, Extents source,
                                BlockValueId destination, Extents destination_extents,
                                std::span<const uint32_t> offsets) {
  // The destination extents arrive in source coordinates and are moved back by subtracting the
  // offsets. Underflow surfaces as `IdOverflow`.
  auto shifted = shift(std::move(destination_extents), offsets, false);
  if (!shifted) return std::unexpected(shifted.error());
  out.push_back({{source_shard, std::move(source)}, {destination, std::move(*shifted)}});
  return {};
}

}  // namespace

ExpansionResult<OffsetPairs> OffsetPairs::make(std::span<const BlockValue> shards,
                                               std::span<const ShardView> source_views,
                                               std::span<const BlockValueId> destinations,
                                               std::span<const uint32_t> offsets) {
  OffsetPairs result;
  // Only a span is kept, so `source_views` must outlive the result.
  result.views_ = source_views;
  result.offsets_.assign(offsets.begin(), offsets.end());
  // The regions live on the heap because `Destination::pieces` points into them. Moving the
  // `unique_ptr` when `result` is returned keeps those answers at the same address.
  result.regions_ = std::make_unique<CopyRegions>(CopyRegions::make(shards, source_views));
  result.planned_.reserve(destinations.size());
  for (const BlockValueId d : destinations) {
    const BlockValue& shard = destination_shard(shards, d);
    // The box is the destination moved by +offsets into source coordinates; `write` relies on it
    // staying inside the 32-bit range.
    auto box = shift(shard.extents, offsets, true);
    if (!box) return std::unexpected(box.error());
    const ownership::Answer& pieces = result.regions_->pieces(*box);
    result.planned_.push_back({d, shard.tile, std::move(*box), &pieces});
  }
  // `order_` starts as the identity permutation, so destinations are visited in the given order
  // until sorted.
  result.order_.resize(result.planned_.size());
  for (size_t i = 0; i < result.order_.size(); ++i) result.order_[i] = i;
  return result;
}

void OffsetPairs::write(size_t i, std::span<ViewPair> out) const {
  // `i` is a position in `order_`, so after sorting it names the i-th destination by shard id.
  const Destination& d = planned_[order_[i]];
  // The caller must size `out` from `count(i)`; any mismatch is fatal.
  if (out.size() != d.pieces->size()) {
    vyr_support::fatal(fmt::format("{} pairs asked of a destination with {}", out.size(), d.pieces->size()));
  }
  size_t k = 0;
  for (const auto& [piece, owners] : *d.pieces) {
    // `supplier(d.tile)` gives the index of the source view that supplies this piece for the
    // destination's tile.
    const ShardView& chosen = chosen_view(views_, owners->supplier(d.tile));
    ViewPair& pair = out[k++];
    pair.source.shard = chosen.shard;
    // The intersection is written over the pair's existing source extents, which keep their
    // memory. It is recomputed from the chosen view and the whole box.
    if (!intersect_extents_with_shared_padding(chosen.extents, d.box, pair.source.extents)) {
      vyr_support::fatal("selected intersection remains nonempty");
    }
    pair.destination.shard = d.id;
    // The destination extents start as a copy of the source extents, which are in box coordinates,
    // and are then moved back by the offsets.
    pair.destination.extents.assign(pair.source.extents.begin(), pair.source.extents.end());
    // The piece lies inside the box, which is the destination moved by the
    // offsets: moving it back stays in range.
    if (!shift_in_place(pair.destination.extents, offsets_, false)) {
      vyr_support::fatal("a copy piece leaves its destination's coordinates");
    }
  }
}

void OffsetPairs::sort_by_destination() {
  // Only the index permutation is sorted and `planned_` is left in place. The stable sort keeps
  // equal shard ids in their earlier relative order.
  std::stable_sort(order_.begin(), order_.end(),
                   [this](size_t a, size_t b) { return planned_[a].id < planned_[b].id; });
}

ExpansionResult<std::vector<ViewPair>> offset_copy_mappings(std::span<const BlockValue> shards,
                                                            std::span<const ShardView> source_views,
                                                            std::span<const BlockValueId> destinations,
                                                            std::span<const uint32_t> offsets) {
  VYR_TRY_ASSIGN(made, OffsetPairs::make(shards, source_views, destinations, offsets));
  std::vector<ViewPair> pairs;
  // All destinations are written one after another into a single vector.
  write_pairs(made, 0, made.size(), pairs);
  return pairs;
}

namespace {

// The output coordinates of one destination box, clamped to the output's
// real extent; nothing when the box lies wholly beyond it.
std::optional<Extents> clamp_to_output(Extents box, const TensorShape& output) {
  // Only `logical_end` is clamped, and only on axes the output has. Example: an axis [28,36) with
  // output dim 30 becomes [28,30).
  const size_t n = std::min(box.size(), output.rank());
  for (size_t i = 0; i < n; ++i) box[i].logical_end = std::min(box[i].logical_end, output.dims[i]);
  for (const ShardExtent& e : box) {
    // Any axis left empty means the box lies beyond the output.
    if (e.logical_end <= e.start) return std::nullopt;
  }
  return box;
}

std::vector<AxisRange> ranges_of(std::span<const ShardExtent> slice) {
  std::vector<AxisRange> ranges;
  ranges.reserve(slice.size());
  for (const ShardExtent& e : slice) ranges.emplace_back(e.start, e.logical_end);
  return ranges;
}

// The source box of one output slice.
ExpansionResult<Extents> source_box(const AxisFactorView& view, const TensorShape& source_shape,
                                    const TensorShape& output, std::span<const ShardExtent> slice) {
  const std::vector<AxisRange> ranges = ranges_of(slice);
  const std::optional<std::vector<AxisRange>> mapped = view.map_slice(source_shape, output, ranges);
  // A slice the view cannot map, or a mapped list too long for axis numbers, is an invalid plan.
  if (!mapped) return std::unexpected(invalid_plan());
  std::optional<Extents> box = view_source_extents(*mapped);
  if (!box) return std::unexpected(invalid_plan());
  return std::move(*box);
}

}  // namespace

ExpansionResult<std::vector<ViewPair>> window_view_mappings(
    std::span<const BlockValue> shards, std::span<const ShardView> source_views, std::span<const uint32_t> source_shape,
    std::span<const BlockValueId> destinations, const AxisFactorView& view, std::span<const uint32_t> offsets) {
  // The regions are built once and shared by every destination.
  CopyRegions regions = CopyRegions::make(shards, source_views);
  const TensorShape shape(std::vector<uint32_t>(source_shape.begin(), source_shape.end()));
  const size_t split = view.split_axis;
  const size_t merge = view.merge_axis;
  std::vector<ViewPair> pairs;
  for (const BlockValueId d : destinations) {
    const BlockValue& shard = destination_shard(shards, d);
    const std::optional<TensorShape> output = view.output_shape(shape);
    if (!output) return std::unexpected(invalid_plan());
    auto shifted = shift(shard.extents, offsets, true);
    if (!shifted) return std::unexpected(shifted.error());
    const std::optional<Extents> box = clamp_to_output(std::move(*shifted), *output);
    // A destination wholly beyond the output produces no pairs.
    if (!box) continue;
    if (split >= box->size() || merge >= box->size()) {
      vyr_support::fatal(fmt::format("view axes {} and {} outside a box of {} axes", split, merge, box->size()));
    }
    const ShardExtent& box_merge = (*box)[merge];
    const ShardExtent& box_split = (*box)[split];
    // Each merge-axis index is handled alone, as an extent one element wide.
    for (uint32_t m = box_merge.start; m < box_merge.logical_end; ++m) {
      const ShardExtent merge_extent{box_merge.axis, m, m + 1, m + 1};
      // Slices along the split axis: the whole box when not reversed, else
      // cut at every multiple of the source's split extent.
      uint32_t s = box_split.start;
      while (s < box_split.logical_end) {
        Extents slice = *box;
        slice[merge] = merge_extent;
        uint32_t base = 0;
        if (view.reversed) {
          const uint32_t c = shape.dims[split];
          if (c == 0) return std::unexpected(invalid_plan());
          // `base` is the start of the length-`c` chunk holding `s`. Example: c = 8 and s = 13
          // give base 8 and end min(logical_end, 16).
          base = s - s % c;
          const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(box_split.logical_end, uint64_t{base} + c));
          slice[split] = {box_split.axis, s, end, end};
          s = end;
        } else {
          // Without reversal, one slice covers the whole split range.
          s = box_split.logical_end;
        }
        auto source = source_box(view, shape, *output, slice);
        if (!source) return std::unexpected(source.error());
        // `delta` is how far the source split start lies past the slice's start; a source starting
        // before it cannot be mapped back.
        if (!view.reversed && (*source)[split].start < slice[split].start) return std::unexpected(invalid_plan());
        const uint32_t delta = view.reversed ? 0 : (*source)[split].start - slice[split].start;
        // `intersections` yields the source pieces of `source` with the index of the view
        // supplying them for this tile.
        for (auto& [piece, index] : regions.intersections(*source, shard.tile)) {
          const ShardView& chosen = chosen_view(source_views, index);
          Extents destination = piece;
          destination[merge] = merge_extent;
          ShardExtent& out = destination[split];
          if (view.reversed) {
            // Reversed pieces are placed back into the chunk they were cut from by adding `base`
            // to the split coordinates.
            out.start += base;
            out.logical_end += base;
            out.physical_end += base;
          } else {
            out.start -= delta;
            out.logical_end -= delta;
            out.physical_end -= delta;
            // The whole output row: padding beyond it on both sides moves too.
            const ShardExtent& from = chosen.extents[split];
            ShardExtent& in = piece[split];
            // This applies only when the piece and the chosen view both cover exactly one whole
            // output row on the split axis. Both sides then grow by the smaller of the source's
            // and the box's padding. Example: source padding 2 and box padding 6 grow both
            // physical ends by 2.
            if (in.start == delta && uint64_t{in.logical_end} == uint64_t{delta} + output->dims[split] &&
                from.start == in.start && from.logical_end == in.logical_end) {
              const uint32_t source_padding =
                  from.physical_end > in.logical_end ? from.physical_end - in.logical_end : 0;
              const uint32_t box_padding =
                  box_split.physical_end > box_split.logical_end ? box_split.physical_end - box_split.logical_end : 0;
              const uint32_t grow = std::min(source_padding, box_padding);
              in.physical_end += grow;
              out.physical_end += grow;
            }
          }
          // `push_pair` moves the destination back by the offsets, and an underflow ends the whole
          // call with its error.
          if (auto pushed = push_pair(pairs, chosen.shard, std::move(piece), d, std::move(destination), offsets);
              !pushed) {
            return std::unexpected(pushed.error());
          }
        }
      }
    }
  }
  return pairs;
}

}  // namespace vyr_codegen::low::expand::copy::mapping
