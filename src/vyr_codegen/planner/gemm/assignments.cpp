// The tile assignments of one point of the GEMM tiling search.
#include <algorithm>
#include <map>

#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/gemm/shards.hpp"
#include "vyr_codegen/tensor/resolved.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_codegen::planner::gemm {

using vyr_support::div_ceil;

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Padding;
using tensor::layout::TensorAxis;
using tensor::layout::TensorTiling;

namespace {


// Tile strides of the row, column and inner groups.
struct Strides {
  uint32_t rows = 1;
  uint32_t columns = 1;
  uint32_t inner = 1;
  bool operator==(const Strides&) const = default;
};

// The distinct numberings of the grid's groups: every nesting of the three
// dimensions, innermost first, in a fixed order.
std::vector<Strides> nestings(const Grid& grid) {
  enum D { R, C, K };
  // Each entry is the set of strides one nesting order produces. The innermost dimension gets
  // stride 1, the middle one the innermost's group count, and the outermost the product of both. A
  // dimension with one group takes stride 1 instead, so orders that differ only in where it sits
  // give equal strides. For Grid{2,3,4}, order {C,K,R} gives columns 1, inner 3 and rows 12.
  static constexpr D orders[6][3] = {{C, K, R}, {C, R, K}, {R, K, C}, {R, C, K}, {K, R, C}, {K, C, R}};
  const uint32_t n[3] = {grid.rows, grid.columns, grid.inner};
  std::vector<Strides> out;
  for (const auto& o : orders) {
    uint32_t s[3];
    s[o[0]] = 1;
    s[o[1]] = n[o[1]] == 1 ? 1 : n[o[0]];
    s[o[2]] = n[o[2]] == 1 ? 1 : n[o[0]] * n[o[1]];
    const Strides strides{s[R], s[C], s[K]};
    // Duplicates are dropped and the first occurrence is kept, so the output follows the table's
    // order. Grid{2,1,3} leaves (rows 3, columns 1, inner 1) and then (1, 1, 2).
    if (std::find(out.begin(), out.end(), strides) == out.end()) out.push_back(strides);
  }
  return out;
}

// The extent of `axis` (counted from the end) in `shape`, if it has it.
std::optional<uint32_t> extent_from_end(const TensorShape& shape, TensorAxis axis) {
  // Index 1 is the last axis. An index of 0, or one past the rank, means the shape lacks the axis,
  // and the batch loop in assignment_groups then replicates over that axis instead of tiling it.
  if (axis.index == 0 || axis.index > shape.rank()) return std::nullopt;
  return shape.dims[shape.rank() - axis.index];
}

}  // namespace

// Answers whether each tile of `layout` over `shape` holds at least one element. A layout that
// does not resolve counts as not filling its tiles.
bool fills_every_tile(const Layout& layout, const TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  if (!resolved) return false;
  // Shards combine one extent per axis: with data in every extent, every
  // shard has data.
  const bool all_extents = !resolved->linear_block && std::all_of(resolved->axes.begin(), resolved->axes.end(), [](const auto& axis) {
    return std::all_of(axis.extents.begin(), axis.extents.end(), [](const auto& e) { return e.logical_width() > 0; });
  });
  // Linear-block layouts, and layouts with any empty extent, fall back to counting the elements of
  // each tile.
  return all_extents || every_tile(*resolved, [](uint64_t elements) { return elements > 0; });
}

// The requested output layout is offered as a reduction target only when the inner dimension is
// split over at least two groups, its element order equals the kernel output's, and its tiling is
// not one linear axis.
bool GemmProblem::may_reduce_into(const Layout& requested, const ElementOrder& kernel_output, uint16_t inner) {
  if (inner < 2) return false;
  const bool single_linear =
      requested.tiling.axes.size() == 1 && requested.tiling.axes[0].axis.kind == TensorAxis::Kind::Linear;
  return requested.order == kernel_output && !single_linear;
}

// Flattens the groups into one GemmChoice per entry of each group's reduction list. Before that,
// the requested layout is appended last to a list when it qualifies, fills every tile and is not
// already listed. A group whose list is empty yields no choice. With fewer than two inner groups
// each list is just nullopt, so each nesting yields exactly one choice and it has no reduction.
std::vector<GemmChoice> GemmProblem::assignments(bool swapped, size_t batch, Grid grid, const Layout& requested,
                                                 MemoryClass right_class, const FillCheck& fills) const {
  std::vector<GemmChoice> out;
  for (ChoiceGroup& group : assignment_groups(swapped, batch, grid, right_class, fills)) {
    std::vector<std::optional<Layout>>& reductions = group.reductions;
    if (may_reduce_into(requested, group.choice.output.format.layout.order, grid.inner) &&
        (fills ? fills(requested, output_shape) : fills_every_tile(requested, output_shape)) &&
        std::find(reductions.begin(), reductions.end(), std::optional(requested)) == reductions.end()) {
      reductions.push_back(requested);
    }
    // The groups are temporaries returned by assignment_groups, so their layouts can be moved into
    // the choices.
    for (auto& reduction : reductions) {
      GemmChoice& choice = out.emplace_back(group.choice);
      choice.reduction = std::move(reduction);
    }
  }
  return out;
}

// Builds one ChoiceGroup per distinct nesting of the grid. Each group holds left, right and output
// tilings numbered by that nesting's strides, plus the layouts its partial-sum output may be
// reduced into.
std::vector<ChoiceGroup> GemmProblem::assignment_groups(bool swapped, size_t batch, Grid grid,
                                                        MemoryClass right_class, const FillCheck& fills) const {
  // A swapped kernel computes the transposed product with the operands exchanged, so each kernel
  // operand's transpose flag is the other input's flag, inverted.
  const bool tl = swapped ? !transpose_right : transpose_left;
  const bool tr = swapped ? !transpose_left : transpose_right;
  const size_t rank = output_shape.rank();
  // When swapped, kernel rows lie on the last output axis and kernel columns on the axis before
  // it.
  const uint32_t row_extent = output_shape.dims[rank - 2 + (swapped ? 1 : 0)];
  const uint32_t column_extent = output_shape.dims[rank - 1 - (swapped ? 1 : 0)];
  const uint32_t block = precision.kind == Precision::Kind::F8F143 ? 32 : 16;
  // Inner elements per tile are counted in whole blocks shared out over the inner groups. For
  // example, 64 inner elements in 16-element blocks over 3 groups: 4 blocks, then ceil(4/3) = 2
  // blocks, so 32.
  const uint64_t inner_per_tile = uint64_t{block} * div_ceil<uint32_t>(div_ceil<uint32_t>(inner, block), grid.inner);
  // i is later narrowed to uint16_t in the right operand's block-major order, so larger counts
  // give no groups for this search point.
  if (inner_per_tile > 65535) return {};
  const auto i = static_cast<uint32_t>(inner_per_tile);
  // Output columns per tile are counted in 16-column blocks. For example, 48 columns over 2
  // groups: 3 blocks, then 2 blocks, so 32.
  const uint32_t w = 16 * div_ceil<uint32_t>(div_ceil<uint32_t>(column_extent, 16), grid.columns);
  const uint32_t group = uint32_t{grid.rows} * grid.columns * grid.inner;
  const BatchTiling& batching = batch_tilings.at(batch);
  // One tile per grid cell, for each batch tile.
  const auto total = static_cast<uint16_t>(group * batching.tile_count);
  const uint32_t row_block = swapped ? 2 : 1;
  const TensorType& kernel_left = swapped ? right : left;
  const TensorType& kernel_right = swapped ? left : right;

  // Lists the distinct layouts that fill every tile and that a split-inner output may be summed
  // into. With fewer than two inner groups the only entry is nullopt, meaning no reduction. It
  // reads axes 0 and 1 as rows and columns and the axes after them as batch axes, so it must see
  // the output layout after the batch loop and before the inner-group axis is inserted at the
  // front.
  const auto reduction_layouts = [&](const Layout& kernel_output, const Strides& s) {
    std::vector<std::optional<Layout>> reductions;
    if (grid.inner < 2) {
      reductions.push_back(std::nullopt);
    } else {
      const AxisTiling& row_tiling = kernel_output.tiling.axes[0];
      const AxisTiling& column_tiling = kernel_output.tiling.axes[1];
      const std::vector<AxisTiling> batch_axes(kernel_output.tiling.axes.begin() + 2, kernel_output.tiling.axes.end());
      const auto add = [&](Layout layout) {
        if (!(fills ? fills(layout, output_shape) : fills_every_tile(layout, output_shape))) return;
        if (std::find(reductions.begin(), reductions.end(), std::optional(layout)) != reductions.end()) return;
        reductions.push_back(std::move(layout));
      };
      // Three partitionings are tried: grid rows by columns, inner groups folded into rows, and
      // inner groups folded into columns. Any whose partitions exceed the output extent is
      // skipped. For Grid{2,3,4} the three are 2x3, 8x3 and 2x12.
      const std::pair<uint32_t, uint32_t> sizes[] = {{grid.rows, grid.columns},
                                                     {uint32_t{grid.inner} * grid.rows, grid.columns},
                                                     {grid.rows, uint32_t{grid.inner} * grid.columns}};
      for (const auto& [pr, pc] : sizes) {
        if (pr > row_extent || pc > column_extent) continue;
        AxisTiling rows = row_tiling;
        rows.partitions = static_cast<uint16_t>(pr);
        AxisTiling columns = column_tiling;
        columns.partitions = static_cast<uint16_t>(pc);
        // Reduced columns always use 16-element blocks and padding, whatever the kernel's per-tile
        // width w is.
        columns.block_size = columns.padding_multiple = columns.shard_padding_multiple = 16;
        // Keeps the nesting's choice of which of rows and columns is numbered first. Equal
        // strides, as with one row group and one column group, take the columns-first branch.
        if (s.rows < s.columns) {
          rows.tile_stride = 1;
          columns.tile_stride = static_cast<uint16_t>(pr);
        } else {
          rows.tile_stride = static_cast<uint16_t>(pc);
          columns.tile_stride = 1;
        }
        std::vector<AxisTiling> axes{rows, columns};
        // Batch axes are numbered after the pr*pc tiles of one batch group, each with a stride
        // equal to the product of all partitions inside it.
        uint32_t running = pr * pc;
        for (AxisTiling t : batch_axes) {
          t.tile_stride = static_cast<uint16_t>(running);
          running *= t.partitions;
          axes.push_back(t);
        }
        // The tile count scales with pr*pc. The kernel output's element order and replicas carry
        // over, and the memory class is always standard.
        Layout layout{kernel_output.order,
                      TensorTiling{static_cast<uint16_t>(pr * pc * batching.tile_count), kernel_output.tiling.replicas,
                                   axes},
                      MemoryClass::Vyr21Standard};
        add(layout);
        // Its row-major twin, with whole 16-byte rows.
        layout.order = ElementOrder::row_major();
        for (AxisTiling& t : layout.tiling.axes) {
          // The last axis gets 8-element blocks. Whichever of the first two axes is not the last
          // axis drops to single elements, and batch axes keep their blocks.
          if (t.axis == TensorAxis::from_end(1)) {
            t.block_size = t.padding_multiple = t.shard_padding_multiple = 8;
          } else if (&t == &layout.tiling.axes[0] || &t == &layout.tiling.axes[1]) {
            t.block_size = t.padding_multiple = t.shard_padding_multiple = 1;
          }
        }
        add(layout);
      }
    }

    return reductions;
  };
  // One lazily built reduction list per value of `list`, filled by the first nesting that needs
  // it.
  std::optional<std::vector<std::optional<Layout>>> reduction_lists[2];

  std::vector<ChoiceGroup> out;
  for (const Strides& s : nestings(grid)) {
    const auto sr = static_cast<uint16_t>(s.rows);
    const auto sc = static_cast<uint16_t>(s.columns);
    const auto sk = static_cast<uint16_t>(s.inner);
    // Kernel left operand: rows are split over grid.rows in row_block-row blocks and inner over
    // grid.inner in i-element blocks, and it is replicated over the column groups.
    TensorType a{kernel_left.shape,
                 {precision,
                  Layout{ElementOrder::amp(tl ? AmpOrder::TransposedLeft : AmpOrder::Left),
                         TensorTiling{total, grid.columns,
                                      {zero_padded_tiling(TensorAxis::from_end(tl ? 1 : 2), grid.rows, row_block, sr),
                                       zero_padded_tiling(TensorAxis::from_end(tl ? 2 : 1), grid.inner, i, sk)}},
                         MemoryClass::Vyr21Standard}}};
    // Kernel right operand: block-major with i-element inner blocks, columns in w-element blocks
    // over grid.columns and inner over grid.inner. It is replicated over the row groups and lives
    // in the caller's memory class.
    TensorType b{kernel_right.shape,
                 {precision,
                  Layout{ElementOrder::block_major({tr ? BlockMajorOrder::Kind::TransposedMatrix
                                                       : BlockMajorOrder::Kind::Matrix,
                                                    static_cast<uint16_t>(i), 16}),
                         TensorTiling{total, grid.rows,
                                      {zero_padded_tiling(TensorAxis::from_end(tr ? 2 : 1), grid.columns, w, sc),
                                       zero_padded_tiling(TensorAxis::from_end(tr ? 1 : 2), grid.inner, i, sk)}},
                         right_class}}};
    // The f16 output shares the operands' row and column strides. It goes in interleaved memory
    // when a tile spans more than one inner block, and in standard memory otherwise.
    TensorType c{output_shape,
                 {Precision::f16(),
                  Layout{ElementOrder::amp(swapped ? AmpOrder::TransposedLeft : AmpOrder::Left),
                         TensorTiling{total, 1,
                                      {zero_padded_tiling(TensorAxis::from_end(swapped ? 1 : 2), grid.rows, row_block, sr),
                                       zero_padded_tiling(TensorAxis::from_end(swapped ? 2 : 1), grid.columns, w, sc)}},
                         i > block ? MemoryClass::Vyr21Interleaved : MemoryClass::Vyr21Standard}}};

    // Batch groups follow one another after the g tiles of one group.
    uint32_t stride = group;
    // Each batch axis is tiled on every tensor that has it with an extent other than 1, and
    // replicated over its partitions on the rest. For grid 1x2x1 and a two-way batch split, the
    // stride is 2, so the second batch group's tiles are offset by 2.
    for (const AxisTiling& t : batching.axes) {
      for (TensorType* type : {&a, &b, &c}) {
        const auto extent = extent_from_end(type->shape, t.axis);
        if (extent && *extent != 1) {
          AxisTiling placed = t;
          placed.tile_stride = static_cast<uint16_t>(stride);
          type->format.layout.tiling.axes.push_back(placed);
        } else {
          type->format.layout.tiling.replicas = static_cast<uint16_t>(type->format.layout.tiling.replicas * t.partitions);
        }
      }
      stride *= t.partitions;
    }

    // The reduction layouts read the kernel output's strides only through
    // which of rows and columns is numbered first: nestings that agree on it
    // share one list.
    const uint8_t list = s.rows < s.columns ? 1 : 0;
    std::optional<std::vector<std::optional<Layout>>>& cached = reduction_lists[list];
    // This must run before the inner-group axis is inserted below, which would shift axes 0 and 1.
    if (!cached) cached = reduction_layouts(c.format.layout, s);
    const std::vector<std::optional<Layout>>& reductions = *cached;

    // k inner groups each hold a partial sum of every output block.
    if (grid.inner >= 2) {
      // The output gains a leading axis of size grid.inner, split one slice per inner group at the
      // nesting's inner stride. Each inner group therefore writes its own partial sums.
      std::vector<uint32_t> dims{grid.inner};
      dims.insert(dims.end(), output_shape.dims.begin(), output_shape.dims.end());
      c.shape = TensorShape(std::move(dims));
      auto& axes = c.format.layout.tiling.axes;
      axes.insert(axes.begin(), AxisTiling{TensorAxis::from_start(0), grid.inner, 1, 1, 1, 1, Padding::Reject, sk});
    }
    // Staging and reduction start empty; assignments later fills in a reduction from the group's
    // list.
    out.push_back(ChoiceGroup{GemmChoice{{a, b}, c, {std::nullopt, std::nullopt}, std::nullopt, i, w, swapped},
                              reductions, list});
  }
  return out;
}

}  // namespace vyr_codegen::planner::gemm
