#include "vyr_codegen/low/expand/copy/mapping.hpp"

#include <algorithm>
#include <limits>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand::copy::mapping {

using ownership::CopyRegions;
using tensor::TensorShape;

void ViewPair::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ViewPair").field("source", source).field("destination", destination).finish();
}

std::optional<Extents> intersect_extents(std::span<const ShardExtent> a, std::span<const ShardExtent> b) {
  const size_t n = std::min(a.size(), b.size());
  Extents result;
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t start = std::max(a[i].start, b[i].start);
    const uint32_t end = std::min(a[i].logical_end, b[i].logical_end);
    if (start >= end) return std::nullopt;
    result.push_back({b[i].axis, start, end, end});
  }
  return result;
}

std::optional<Extents> intersect_extents_with_shared_padding(std::span<const ShardExtent> view,
                                                             std::span<const ShardExtent> target) {
  if (view.size() != target.size()) return std::nullopt;
  std::optional<Extents> result = intersect_extents(view, target);
  if (!result) return std::nullopt;
  for (size_t i = 0; i < result->size(); ++i) {
    ShardExtent& e = (*result)[i];
    const uint32_t end = e.logical_end;
    if (end != view[i].logical_end || end != target[i].logical_end) continue;
    const uint32_t view_padding = view[i].physical_end > end ? view[i].physical_end - end : 0;
    const uint32_t target_padding = target[i].physical_end > end ? target[i].physical_end - end : 0;
    e.physical_end = end + std::min(view_padding, target_padding);
  }
  return result;
}

std::optional<Extents> view_source_extents(std::span<const AxisRange> ranges) {
  if (ranges.size() > size_t{std::numeric_limits<uint16_t>::max()} + 1) return std::nullopt;
  Extents result;
  result.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    result.push_back({static_cast<uint16_t>(i), ranges[i].first, ranges[i].second, ranges[i].second});
  }
  return result;
}

namespace {

// The extents moved by +offset (`add`) or -offset on the leading axes; a
// coordinate leaving the 32-bit range is `IdOverflow`.
ExpansionResult<Extents> shift(Extents extents, std::span<const uint32_t> offsets, bool add) {
  const size_t n = std::min(extents.size(), offsets.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t o = offsets[i];
    for (uint32_t* field : {&extents[i].start, &extents[i].logical_end, &extents[i].physical_end}) {
      const uint64_t value = *field;
      if (add ? value + o > std::numeric_limits<uint32_t>::max() : value < o) {
        return std::unexpected(ExpansionError::id_overflow());
      }
      *field = static_cast<uint32_t>(add ? value + o : value - o);
    }
  }
  return extents;
}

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
  auto shifted = shift(std::move(destination_extents), offsets, false);
  if (!shifted) return std::unexpected(shifted.error());
  out.push_back({{source_shard, std::move(source)}, {destination, std::move(*shifted)}});
  return {};
}

}  // namespace

ExpansionResult<std::vector<ViewPair>> offset_copy_mappings(std::span<const BlockValue> shards,
                                                            std::span<const ShardView> source_views,
                                                            std::span<const BlockValueId> destinations,
                                                            std::span<const uint32_t> offsets) {
  CopyRegions regions = CopyRegions::make(shards, source_views);
  // Every destination's box and pieces first: a copy between two tile grids
  // has millions of pairs, and knowing their number up front builds them in
  // one allocation instead of a chain of ever larger ones.
  struct Destination {
    BlockValueId id;
    uint16_t tile = 0;
    Extents box;
    const ownership::Answer* pieces = nullptr;
  };
  std::vector<Destination> planned;
  planned.reserve(destinations.size());
  size_t count = 0;
  for (const BlockValueId d : destinations) {
    const BlockValue& shard = destination_shard(shards, d);
    auto box = shift(shard.extents, offsets, true);
    if (!box) return std::unexpected(box.error());
    const ownership::Answer& pieces = regions.pieces(*box);
    count += pieces.size();
    planned.push_back({d, shard.tile, std::move(*box), &pieces});
  }
  std::vector<ViewPair> pairs;
  pairs.reserve(count);
  for (const Destination& d : planned) {
    for (const auto& [piece, owners] : *d.pieces) {
      const ShardView& source = chosen_view(source_views, owners->supplier(d.tile));
      std::optional<Extents> extents = intersect_extents_with_shared_padding(source.extents, d.box);
      if (!extents) vyr_support::fatal("selected intersection remains nonempty");
      Extents destination_extents = *extents;
      if (auto pushed = push_pair(pairs, source.shard, std::move(*extents), d.id, std::move(destination_extents), offsets);
          !pushed) {
        return std::unexpected(pushed.error());
      }
    }
  }
  return pairs;
}

namespace {

// The output coordinates of one destination box, clamped to the output's
// real extent; nothing when the box lies wholly beyond it.
std::optional<Extents> clamp_to_output(Extents box, const TensorShape& output) {
  const size_t n = std::min(box.size(), output.rank());
  for (size_t i = 0; i < n; ++i) box[i].logical_end = std::min(box[i].logical_end, output.dims[i]);
  for (const ShardExtent& e : box) {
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
  if (!mapped) return std::unexpected(invalid_plan());
  std::optional<Extents> box = view_source_extents(*mapped);
  if (!box) return std::unexpected(invalid_plan());
  return std::move(*box);
}

}  // namespace

ExpansionResult<std::vector<ViewPair>> window_view_mappings(
    std::span<const BlockValue> shards, std::span<const ShardView> source_views, std::span<const uint32_t> source_shape,
    std::span<const BlockValueId> destinations, const AxisFactorView& view, std::span<const uint32_t> offsets) {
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
    if (!box) continue;
    if (split >= box->size() || merge >= box->size()) {
      vyr_support::fatal(fmt::format("view axes {} and {} outside a box of {} axes", split, merge, box->size()));
    }
    const ShardExtent& box_merge = (*box)[merge];
    const ShardExtent& box_split = (*box)[split];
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
          base = s - s % c;
          const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(box_split.logical_end, uint64_t{base} + c));
          slice[split] = {box_split.axis, s, end, end};
          s = end;
        } else {
          s = box_split.logical_end;
        }
        auto source = source_box(view, shape, *output, slice);
        if (!source) return std::unexpected(source.error());
        if (!view.reversed && (*source)[split].start < slice[split].start) return std::unexpected(invalid_plan());
        const uint32_t delta = view.reversed ? 0 : (*source)[split].start - slice[split].start;
        for (auto& [piece, index] : regions.intersections(*source, shard.tile)) {
          const ShardView& chosen = chosen_view(source_views, index);
          Extents destination = piece;
          destination[merge] = merge_extent;
          ShardExtent& out = destination[split];
          if (view.reversed) {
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
