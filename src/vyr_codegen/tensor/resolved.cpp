/*
 * Checks a tensor layout against a concrete shape, turns it into per-axis shard extents, and
 * answers queries over the result. padded_shape validates the tiling in a fixed order and pads
 * each tiled axis. resolve calls it first, then uses axis_strides and shard_bounds to build one
 * ResolvedAxis per tensor axis, or only records the block size for the Linear form. shard_extents,
 * maximum_extents and the ResolvedLayout queries read that result, and same_distribution compares
 * two resolutions. On each tiled axis, tile t maps to partition (t / stride) mod partitions, and
 * every size computation is checked or saturating.
 */
#include "vyr_codegen/tensor/resolved.hpp"

#include <algorithm>
#include <limits>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::tensor {

namespace {

using layout::AxisTiling;
using layout::Layout;
using layout::LayoutError;
using layout::Padding;
using layout::ShardExtent;
using layout::TensorAxis;
using layout::TensorTiling;
using vyr_support::checked_add;
using vyr_support::checked_align_up;
using vyr_support::checked_mul;
using vyr_support::saturating_mul;

// Marks a tensor axis that no axis tiling names. It can never be a real index into tiling.axes.
constexpr size_t no_tiling = std::numeric_limits<size_t>::max();
// ShardExtent::axis is 16 bits wide.
constexpr size_t axis_index_limit = 65536;

std::unexpected<LayoutError> fail(LayoutError e) { return std::unexpected(std::move(e)); }

// A single axis tiling over the Linear axis: the whole tensor flattened.
bool is_linear_form(const TensorTiling& tiling) {
  // A Linear axis among several tilings is not this form, and padded_shape then rejects it through
  // axis_index.
  return tiling.axes.size() == 1 && tiling.axes[0].axis.kind == TensorAxis::Kind::Linear;
}

// The index of the axis that `axis` names in a tensor of the given rank.
std::optional<size_t> axis_index(TensorAxis axis, size_t rank) {
  // Worked: in a rank 3 tensor, FromStart(2) and FromEnd(1) both name axis 2, and FromEnd(3) names
  // axis 0. FromEnd(0), FromStart(3) and every Linear axis name none.
  switch (axis.kind) {
    case TensorAxis::Kind::FromStart:
      if (axis.index < rank) return axis.index;
      break;
    case TensorAxis::Kind::FromEnd:
      if (axis.index >= 1 && axis.index <= rank) return rank - axis.index;
      break;
    case TensorAxis::Kind::Linear: break;
  }
  return std::nullopt;
}

// For every axis of the tensor, the index of the first axis tiling naming it,
// or no_tiling. Only called once `padded_shape` has accepted the tiling.
std::vector<size_t> tiling_of_axes(const TensorTiling& tiling, size_t rank) {
  // padded_shape rejects duplicate axes, so the first tiling naming an axis is the only one.
  // Tilings that name no axis leave every entry untouched.
  std::vector<size_t> owner(rank, no_tiling);
  for (size_t i = 0; i < tiling.axes.size(); ++i) {
    std::optional<size_t> d = axis_index(tiling.axes[i].axis, rank);
    if (d && owner[*d] == no_tiling) owner[*d] = i;
  }
  return owner;
}

// Returns nullopt as soon as the running product passes 2^64 - 1, so padded_shape reports an
// overflow instead of a wrapped count. An empty list gives 1.
std::optional<uint64_t> checked_elements(const std::vector<uint32_t>& dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) {
    std::optional<uint64_t> next = checked_mul<uint64_t>(n, d);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// Clamps at 2^64 - 1 instead. It is used by the ResolvedLayout queries, which return counts rather
// than errors.
uint64_t saturating_elements(const std::vector<uint32_t>& dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) n = saturating_mul<uint64_t>(n, d);
  return n;
}

// The exhaustive check behind a failed regular test: every combination of
// partitions must be held by exactly `replicas` of the tiles.
bool every_combination_replicated(const TensorTiling& tiling, const std::vector<uint32_t>& strides,
                                  uint32_t combinations) {
  // combinations is product / replicas, which is the product of all partition counts, so every
  // mixed-radix index computed below fits.
  std::vector<uint32_t> hits(combinations, 0);
  for (uint32_t t = 0; t < tiling.tile_count; ++t) {
    // Mixed radix over the axis tilings, the first most significant.
    uint32_t index = 0;
    for (size_t k = 0; k < tiling.axes.size(); ++k) {
      uint32_t p = tiling.axes[k].partitions;
      // Worked: with partitions 2 and 3 and strides 1 and 1, tiles 0 to 5 map to indices 0, 4, 2,
      // 3, 1, 5. Each index is hit once, as replicas 1 requires.
      index = index * p + (t / strides[k]) % p;
    }
    ++hits[index];
  }
  return std::all_of(hits.begin(), hits.end(), [&](uint32_t h) { return h == tiling.replicas; });
}

ShardExtent make_extent(size_t axis, uint32_t start, uint32_t logical_end, uint32_t physical_end) {
  // Narrows the axis index to 16 bits without checking. Every caller keeps it below
  // axis_index_limit first.
  return ShardExtent{static_cast<uint16_t>(axis), start, logical_end, physical_end};
}

}  // namespace

namespace layout {

std::expected<std::vector<uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<uint32_t> strides;
  strides.reserve(axes.size());
  // An axis without an explicit tile_stride gets the product of replicas and all earlier partition
  // counts, placing its digit just above theirs. For example, replicas 2 and partitions 3 then 2
  // give strides 2 and 6.
  uint32_t running = replicas;
  for (const AxisTiling& a : axes) {
    uint32_t stride = a.tile_stride ? *a.tile_stride : running;
    // The running product is extended, and its overflow reported, before this axis's zero stride
    // is checked. So overflow wins when both apply.
    std::optional<uint32_t> next = checked_mul<uint32_t>(running, a.partitions);
    if (!next) return fail(LayoutError::tile_count_overflow());
    running = *next;
    if (stride == 0) return fail(LayoutError::empty_axis_tiling());
    strides.push_back(stride);
  }
  return strides;
}

std::expected<std::vector<uint32_t>, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
  const uint16_t tiles = tiling.tile_count;
  const uint16_t replicas = tiling.replicas;
  // Checked before the Linear branch, so both forms need at least one tile and one replica.
  if (tiles == 0 || replicas == 0) return fail(LayoutError::empty_tile_group());

  if (is_linear_form(tiling)) {
    const AxisTiling& a = tiling.axes[0];
    // Partitions, padding groups and multiples of the Linear tiling are never read here. Only the
    // block size and padding count.
    if (shape.rank() == 0 || a.block_size == 0) return fail(LayoutError::empty_axis_tiling());
    // More than 2^64 elements cannot be dealt out; never let the count wrap.
    std::optional<uint64_t> elements = checked_elements(shape.dims);
    if (!elements) return fail(LayoutError::extent_overflow(0));
    // Worked: 9 elements in blocks of 4 make 3 blocks, too few for 4 tiles. They also leave a
    // partial last block, which Padding::Reject refuses.
    uint64_t blocks = vyr_support::div_ceil<uint64_t>(*elements, a.block_size);
    if (blocks < tiles) return fail(LayoutError::empty_axis_tiling());
    if (*elements % a.block_size != 0 && a.padding == Padding::Reject) return fail(LayoutError::empty_axis_tiling());
    // The Linear form never pads the shape. The last block's shortfall shows up per tile through
    // tile_elements instead.
    return shape.dims;
  }

  const size_t rank = shape.rank();
  // product starts at replicas, so after the loop it counts every tile the tiling addresses,
  // replicas included.
  uint32_t product = replicas;
  std::vector<size_t> seen;
  seen.reserve(tiling.axes.size());
  std::vector<uint32_t> padded = shape.dims;
  // Each tiling is checked in full, in list order, before the next one is looked at. The first
  // failing check decides the reported error.
  for (const AxisTiling& a : tiling.axes) {
    if (a.partitions == 0 || a.padding_groups == 0 || a.block_size == 0 || a.padding_multiple == 0 ||
        a.shard_padding_multiple == 0) {
      return fail(LayoutError::empty_axis_tiling());
    }
    std::optional<uint32_t> next = checked_mul<uint32_t>(product, a.partitions);
    if (!next) return fail(LayoutError::tile_count_overflow());
    product = *next;

    std::optional<size_t> d = axis_index(a.axis, rank);
    if (!d) return fail(LayoutError::axis_out_of_range(a.axis, rank));
    // seen holds resolved indices, so FromStart(0) and FromEnd(rank) are caught as the same axis.
    if (std::find(seen.begin(), seen.end(), *d) != seen.end()) return fail(LayoutError::duplicate_axis(*d));
    seen.push_back(*d);

    const uint32_t extent = shape.dims[*d];
    const uint32_t groups = a.padding_groups;
    // Padding is applied per group: each group's share of the axis is padded on its own. So the
    // partitions and the extent must both split evenly into the groups.
    if (a.partitions % groups != 0 || extent % groups != 0) {
      return fail(LayoutError::invalid_padding_groups(a.padding_groups, a.partitions, extent));
    }
    uint32_t group_extent = extent / groups;
    // Worked: extent 100 in 2 groups with multiple 8 gives group extent 50, which is raised to 56,
    // so the padded axis is 112.
    if (group_extent % a.padding_multiple != 0) {
      if (a.padding == Padding::Reject) {
        return fail(LayoutError::indivisible_axis(*d, group_extent, a.padding_multiple));
      }
      std::optional<uint32_t> raised = checked_align_up<uint32_t>(group_extent, a.padding_multiple);
      if (!raised) return fail(LayoutError::extent_overflow(*d));
      std::optional<uint32_t> total = checked_mul<uint32_t>(*raised, groups);
      if (!total) return fail(LayoutError::extent_overflow(*d));
      group_extent = *raised;
      padded[*d] = *total;
    }
    // The block size is checked against the group extent after any padding. The extent is never
    // padded up to a block multiple.
    if (group_extent % a.block_size != 0) {
      return fail(LayoutError::indivisible_axis(*d, group_extent, a.block_size));
    }
  }

  if (product != tiles) return fail(LayoutError::tile_count_mismatch(tiles, product));
  // Strides are computed only once the tile count matches. So a zero stride is reported as
  // empty_axis_tiling only for layouts whose count is right.
  auto strides = tiling.axis_strides();
  if (!strides) return fail(strides.error());
  // The count over all tiles is the slow path; the regular test settles the
  // layouts the planner produces.
  if (!resolved::has_regular_tile_mapping(tiling, *strides) &&
      !every_combination_replicated(tiling, *strides, product / replicas)) {
    return fail(LayoutError::invalid_tile_mapping());
  }
  return padded;
}

std::expected<std::tuple<uint32_t, uint32_t, uint32_t>, LayoutError> AxisTiling::shard_bounds(
    uint32_t padded_extent, uint32_t logical_extent, uint32_t partition) const {
  const uint32_t groups = padding_groups;
  const uint32_t parts = partitions;
  // Guards the group count, the partition index and that both extents split into the groups. Every
  // failure reports invalid_padding_groups with the logical extent that was passed.
  if (groups == 0 || partition >= parts || parts % groups != 0 || padded_extent % groups != 0 ||
      logical_extent % groups != 0) {
    return fail(LayoutError::invalid_padding_groups(padding_groups, partitions, logical_extent));
  }
  const uint32_t per_group = parts / groups;
  const uint32_t padded_group = padded_extent / groups;
  const uint32_t logical_group = logical_extent / groups;
  // The partition index splits into its group and its place q within that group. The groups are
  // taken in partition order.
  const uint32_t group = partition / per_group;
  const uint32_t q = partition % per_group;

  // A zero block or shard multiple has no blocks to deal out; resolution
  // rejects it before getting here, this guards direct callers.
  if (block_size == 0 || shard_padding_multiple == 0) return fail(LayoutError::empty_axis_tiling());
  if (padded_group % block_size != 0) return fail(LayoutError::indivisible_axis(0, padded_group, block_size));

  const uint32_t blocks = padded_group / block_size;
  // The group's blocks are dealt out in order: base to each partition, and one more to the first
  // rem partitions of the group. For example, 7 blocks over 3 partitions give 3, 2 and 2.
  const uint32_t base = blocks / per_group;
  const uint32_t rem = blocks % per_group;
  // Worked: with 7 blocks and 3 partitions per group, q = 2 starts at block 2 x 2 + min(2, 1) = 5
  // and takes 2 blocks.
  const uint32_t first_block = base * q + std::min(q, rem);
  const uint32_t block_count = base + (q < rem ? 1 : 0);

  std::optional<uint32_t> offset = checked_mul<uint32_t>(first_block, block_size);
  std::optional<uint32_t> length = checked_mul<uint32_t>(block_count, block_size);
  if (!offset || !length) return fail(LayoutError::extent_overflow(0));

  // stored is the shard's physical length: the dealt length raised to shard_padding_multiple, so 4
  // with multiple 8 becomes 8.
  uint32_t stored = *length;
  if (*length % shard_padding_multiple != 0) {
    if (padding == Padding::Reject) return fail(LayoutError::indivisible_shard(*length, shard_padding_multiple));
    std::optional<uint32_t> raised = checked_align_up<uint32_t>(*length, shard_padding_multiple);
    if (!raised) return fail(LayoutError::extent_overflow(0));
    stored = *raised;
  }

  // Coordinates are logical: group g's data starts at g x its logical extent.
  std::optional<uint32_t> group_base = checked_mul<uint32_t>(group, logical_group);
  if (!group_base) return fail(LayoutError::extent_overflow(0));
  std::optional<uint32_t> data_end = checked_add<uint32_t>(*offset, *length);
  if (!data_end) return fail(LayoutError::extent_overflow(0));
  std::optional<uint32_t> start = checked_add<uint32_t>(*group_base, *offset);
  std::optional<uint32_t> logical_end =
      checked_add<uint32_t>(*group_base, std::max(*offset, std::min(*data_end, logical_group)));
  if (!start || !logical_end) return fail(LayoutError::extent_overflow(0));
  // Physical ends can pass the next group's start, because starts are logical. In the example
  // above, partition 1 ends physically at 56 while partition 2 starts at 50.
  std::optional<uint32_t> physical_end = checked_add<uint32_t>(*start, stored);
  if (!physical_end) return fail(LayoutError::extent_overflow(0));
  return std::tuple{*start, *logical_end, *physical_end};
}

std::expected<resolved::ResolvedLayout, LayoutError> Layout::resolve(const TensorShape& shape) const {
  auto padded = padded_shape(shape);
  // padded_shape does all the validation. What follows only builds the result.
  if (!padded) return fail(padded.error());

  resolved::ResolvedLayout out;
  out.shape = shape.dims;
  out.tile_count = tiling.tile_count;
  if (is_linear_form(tiling)) {
    out.padded_shape = shape.dims;
    out.linear_block = tiling.axes[0].block_size;
    return out;
  }

  // padded_shape already computed these strides from the same tiling and succeeded. This check
  // only forwards the error type.
  auto strides = tiling.axis_strides();
  if (!strides) return fail(strides.error());
  const size_t rank = shape.rank();
  const std::vector<size_t> owner = tiling_of_axes(tiling, rank);
  out.axes.reserve(rank);
  for (size_t d = 0; d < rank; ++d) {
    // Reported with the limit rather than d. maximum_extents reports d, which is equal at the
    // first failing index.
    if (d >= axis_index_limit) return fail(LayoutError::extent_overflow(axis_index_limit));
    const uint32_t extent = shape.dims[d];
    const uint32_t padded_extent = (*padded)[d];
    resolved::ResolvedAxis axis;
    // An untiled axis is never padded, so its single extent runs from 0 to the extent on every
    // tile, and it keeps stride 1.
    if (owner[d] == no_tiling) {
      axis.extents.push_back(make_extent(d, 0, extent, padded_extent));
    } else {
      const AxisTiling& a = tiling.axes[owner[d]];
      axis.extents.reserve(a.partitions);
      // One extent per partition, in partition order. The first partition whose bounds fail aborts
      // the whole resolution.
      for (uint32_t p = 0; p < a.partitions; ++p) {
        auto bounds = a.shard_bounds(padded_extent, extent, p);
        if (!bounds) return fail(bounds.error());
        auto [start, logical_end, physical_end] = *bounds;
        axis.extents.push_back(make_extent(d, start, logical_end, physical_end));
      }
      axis.tile_stride = (*strides)[owner[d]];
    }
    out.axes.push_back(std::move(axis));
  }
  out.padded_shape = std::move(*padded);
  return out;
}

std::expected<std::vector<TileExtents>, LayoutError> Layout::shard_extents(const TensorShape& shape) const {
  auto r = resolve(shape);
  if (!r) return fail(r.error());
  return r->shard_extents();
}

std::expected<std::vector<ShardExtent>, LayoutError> Layout::maximum_extents(const TensorShape& shape) const {
  auto padded = padded_shape(shape);
  if (!padded) return fail(padded.error());

  // Linear form: a single extent on axis 0 as long as the largest tile's element count, which must
  // fit in 32 bits.
  if (is_linear_form(tiling)) {
    auto r = resolve(shape);
    if (!r) return fail(r.error());
    std::optional<uint32_t> m = vyr_support::checked_cast<uint32_t>(r->maximum_tile_elements());
    if (!m) return fail(LayoutError::extent_overflow(0));
    return std::vector<ShardExtent>{make_extent(0, 0, *m, *m)};
  }

  const size_t rank = shape.rank();
  const std::vector<size_t> owner = tiling_of_axes(tiling, rank);
  std::vector<ShardExtent> out;
  out.reserve(rank);
  for (size_t d = 0; d < rank; ++d) {
    if (d >= axis_index_limit) return fail(LayoutError::extent_overflow(d));
    const uint32_t extent = shape.dims[d];
    const uint32_t padded_extent = (*padded)[d];
    if (owner[d] == no_tiling) {
      out.push_back(make_extent(d, 0, extent, padded_extent));
      continue;
    }
    const AxisTiling& a = tiling.axes[owner[d]];
    // partitions is a nonzero multiple of padding_groups, because padded_shape checked both.
    const uint32_t per_group = a.partitions / a.padding_groups;
    // The last partition, and the last one of the last group that receives an
    // extra block, are the ones whose bounds can fail.
    auto last = a.shard_bounds(padded_extent, extent, a.partitions - 1u);
    if (!last) return fail(last.error());
    // rem is each group's count of leftover blocks, the same in every group because the groups are
    // equal. Worked: 28 elements in blocks of 4 over 3 partitions make 7 blocks with rem 1, so
    // partition 0 is checked here as well.
    const uint32_t rem = padded_extent / a.padding_groups / a.block_size % per_group;
    if (rem != 0) {
      auto extra = a.shard_bounds(padded_extent, extent, (a.partitions - per_group) + (rem - 1));
      if (!extra) return fail(extra.error());
    }
    // Partition 0 takes a block more than any other when blocks are left over.
    auto first = a.shard_bounds(padded_extent, extent, 0);
    if (!first) return fail(first.error());
    auto [start, logical_end, physical_end] = *first;
    out.push_back(make_extent(d, start, logical_end, physical_end));
  }
  return out;
}

}  // namespace layout

namespace resolved {

void ResolvedAxis::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ResolvedAxis").field("extents", extents).field("tile_stride", tile_stride).finish();
}

void ResolvedLayout::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ResolvedLayout")
      .field("shape", shape)
      .field("padded_shape", padded_shape)
      .field("axes", axes)
      .field("linear_block", linear_block)
      .field("tile_count", tile_count)
      .finish();
}

uint64_t ResolvedLayout::tile_elements(uint16_t tile) const {
  if (tile >= tile_count) return 0;
  if (linear_block) {
    const uint64_t block = *linear_block;
    if (block == 0) return 0;
    // Blocks are dealt out in tile order, the first (blocks mod T) tiles
    // taking one extra.
    const uint64_t blocks = vyr_support::div_ceil<uint64_t>(saturating_elements(shape), block);
    // Worked: 9 elements in blocks of 4 over 2 tiles make 3 blocks. Tile 0 gets 2 blocks (8
    // elements) and tile 1 gets 1 (4), padding included.
    const uint64_t count = blocks / tile_count + (tile < blocks % tile_count ? 1 : 0);
    return saturating_mul<uint64_t>(block, count);
  }
  // Tiled form: the product of the physical widths of the extents the tile holds, each found
  // through extent_of.
  uint64_t n = 1;
  for (const ResolvedAxis& axis : axes) {
    const ShardExtent* e = axis.extent_of(tile);
    if (e == nullptr) return 0;
    n = saturating_mul<uint64_t>(n, e->physical_width());
  }
  return n;
}

uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (linear_block) {
    const uint64_t block = *linear_block;
    // No tile gets more than ceil(blocks / T) blocks, and tile 0 always gets exactly that many.
    if (block == 0 || tile_count == 0) return 0;
    const uint64_t blocks = vyr_support::div_ceil<uint64_t>(saturating_elements(shape), block);
    return saturating_mul<uint64_t>(block, vyr_support::div_ceil<uint64_t>(blocks, tile_count));
  }
  // Partitions of different axes combine freely, so the largest tile holds
  // the widest extent of every axis.
  uint64_t n = 1;
  for (const ResolvedAxis& axis : axes) {
    // extent_of(0) fails only for no extents or a zero stride. Both conditions hold for every tile
    // alike, so the layout stores nothing at all.
    if (axis.extent_of(0) == nullptr) return 0;  // no tile holds anything
    uint32_t widest = 0;
    for (const ShardExtent& e : axis.extents) widest = std::max(widest, e.physical_width());
    n = saturating_mul<uint64_t>(n, widest);
  }
  return n;
}

std::expected<std::vector<TileExtents>, LayoutError> ResolvedLayout::shard_extents() const {
  std::vector<TileExtents> out;
  // Tiled form: each tile gets one extent per axis, in axis order. A rank-0 tiled layout gives
  // every tile an empty list.
  if (!linear_block) {
    out.reserve(tile_count);
    for (uint32_t t = 0; t < tile_count; ++t) {
      std::vector<ShardExtent> list;
      list.reserve(axes.size());
      for (const ResolvedAxis& axis : axes) {
        const ShardExtent* e = axis.extent_of(static_cast<uint16_t>(t));
        if (e == nullptr) break;
        list.push_back(*e);
      }
      // A tile that holds nothing on some axis holds nothing at all.
      if (list.size() == axes.size()) out.emplace_back(static_cast<uint16_t>(t), std::move(list));
    }
    return out;
  }

  // Linear form: tile t stores the flattened range that follows all lower
  // tiles' ranges, reported one entry per row it touches (a row being one
  // index of every axis but the last).
  const size_t rank = shape.size();
  if (rank == 0) return fail(LayoutError::empty_axis_tiling());
  if (rank > axis_index_limit) return fail(LayoutError::extent_overflow(rank));
  // A zero in the shape makes elements 0, so no tile range below is non-empty and row_length is
  // never divided by.
  const uint64_t row_length = shape.back();
  const uint64_t elements = saturating_elements(shape);
  uint64_t cursor = 0;
  for (uint32_t t = 0; t < tile_count; ++t) {
    // end passes elements only by the last block's padding. clamped stops at the data, and
    // overhang keeps the difference for the tile's last row.
    const uint64_t end = vyr_support::saturating_add<uint64_t>(cursor, tile_elements(static_cast<uint16_t>(t)));
    const uint64_t clamped = std::min(elements, end);
    const uint64_t overhang = end - clamped;
    if (cursor < clamped) {
      const uint64_t first_row = cursor / row_length;
      // Worked: shape {3, 3}, block 4, 2 tiles. Tile 1 covers 8 to 12, clamped to 9 with overhang
      // 3. So it touches only row 2, columns 2 to 3, with physical end 3 + 3 = 6.
      const uint64_t last_row = (clamped - 1) / row_length;
      for (uint64_t row = first_row; row <= last_row; ++row) {
        std::vector<ShardExtent> list(rank);
        // The row index in mixed radix over the outer extents, the last
        // outer axis varying fastest.
        uint64_t rest = row;
        // i runs from rank - 2 down to 0, peeling the fastest-varying outer axis first.
        for (size_t i = rank - 1; i-- > 0;) {
          const uint32_t x = static_cast<uint32_t>(rest % shape[i]);
          rest /= shape[i];
          list[i] = make_extent(i, x, x + 1, x + 1);
        }
        const uint64_t start = row == first_row ? cursor % row_length : 0;
        // A range ending exactly on a row boundary ends at row_length, not at 0.
        const uint64_t logical_end = row == last_row && clamped % row_length != 0 ? clamped % row_length : row_length;
        const uint64_t physical_end = row == last_row ? logical_end + overhang : logical_end;
        // Only the overhang can push past 32 bits, since the logical end is bounded by the last
        // extent.
        if (physical_end > std::numeric_limits<uint32_t>::max()) return fail(LayoutError::extent_overflow(rank));
        list[rank - 1] = make_extent(rank - 1, static_cast<uint32_t>(start), static_cast<uint32_t>(logical_end),
                                     static_cast<uint32_t>(physical_end));
        out.emplace_back(static_cast<uint16_t>(t), std::move(list));
      }
    }
    cursor = end;
  }
  return out;
}

bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const uint32_t> strides) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Only axes that have both a tiling and a stride take part.
  const size_t n = std::min(tiling.axes.size(), strides.size());
  for (size_t i = 0; i < n; ++i) {
    // An axis with one partition always yields partition 0, so its stride cannot clash with any
    // other digit.
    if (tiling.axes[i].partitions > 1) pairs.emplace_back(strides[i], tiling.axes[i].partitions);
  }
  // Sorting by stride visits the digits from the least to the most significant place.
  std::sort(pairs.begin(), pairs.end());
  // Each partition digit must sit in its own place of the tile index; the
  // gaps below the digits, and the space above the last, hold the replicas.
  uint32_t remaining = tiling.replicas;
  // covered is the span of tile indices that the digits so far, with the replicas fitted between
  // them, repeat over.
  uint32_t covered = 1;
  for (auto [stride, parts] : pairs) {
    // Worked: replicas 4 and one axis of 2 partitions at stride 2 give gap 2, leaving 2 replicas,
    // and covered becomes 4: true. With replicas 1, gap 2 does not divide 1: false.
    if (stride == 0 || stride % covered != 0) return false;
    const uint32_t gap = stride / covered;
    if (remaining % gap != 0) return false;
    remaining /= gap;
    std::optional<uint32_t> next = checked_mul<uint32_t>(stride, parts);
    if (!next) return false;
    covered = *next;
  }
  return true;
}

bool same_distribution(const layout::TensorType& first, const layout::TensorType& second) {
  if (first.shape != second.shape) return false;
  const TensorTiling& a = first.format.layout.tiling;
  const TensorTiling& b = second.format.layout.tiling;
  if (a.tile_count != b.tile_count) return false;
  auto ra = first.format.layout.resolve(first.shape);
  auto rb = second.format.layout.resolve(second.shape);
  // Both types must resolve, so a shape that only one layout accepts gives false.
  if (!ra || !rb) return false;
  if (ra->padded_shape != rb->padded_shape) return false;
  // Identical tilings over the same shape resolve identically, whatever the element order, memory
  // class or precision.
  if (a.replicas == b.replicas && a.axes == b.axes) return true;
  // Two Linear forms with different tilings are reported different without comparing their blocks.
  if (ra->linear_block || rb->linear_block) return false;
  if (ra->axes.size() != rb->axes.size()) return false;
  for (size_t i = 0; i < ra->axes.size(); ++i) {
    const ResolvedAxis& x = ra->axes[i];
    const ResolvedAxis& y = rb->axes[i];
    // Extent equality covers the axis index, start and both ends, so every axis needs the same
    // shard boundaries in the same partition order.
    if (x.extents != y.extents) return false;
    // With one partition the stride selects nothing.
    if (x.extents.size() >= 2 && x.tile_stride != y.tile_stride) return false;
  }
  return true;
}

}  // namespace resolved

}  // namespace vyr_codegen::tensor
