/*
 * Implements the non-resolution half of the tensor layout vocabulary: debug formatting and hashing
 * for each type, the named `Layout` constructors, and the text of `LayoutError`. Hashing writes a
 * kind or variant tag first and then only the payload that kind uses. Every named constructor goes
 * through `make` and `axis_tiling`, so each gets one replica, the `Vyr21Standard` memory class,
 * one padding group and a shard padding multiple of 1. `LayoutError` keeps up to three numbers in
 * `fields_`, whose meaning depends on the kind; `message` and `debug_fmt` read them back in the
 * order the factory functions stored them.
 */
#include "vyr_codegen/tensor/layout.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_codegen::tensor::layout {

// The switch returns a name for each of the three kinds, so the trailing empty string is reached
// only for a value outside the enum.
std::string_view Precision::element_type() const {
  switch (kind) {
    case Kind::F8F143: return "f8f143";
    case Kind::F16: return "f16";
    case Kind::F32: return "f32";
  }
  return "";
}

// Only F8F143 shows its scale exponent, because the other kinds keep it at 0.
void Precision::debug_fmt(DebugWriter& w) const {
  switch (kind) {
    case Kind::F8F143: w.record("F8F143").field("scale_exponent", scale_exponent).finish(); break;
    case Kind::F16: w.write("F16"); break;
    case Kind::F32: w.write("F32"); break;
  }
}

// The scale exponent is hashed only for F8F143, so F16 and F32 hash by their tag alone.
void Precision::hash_append(SipHasher13& h) const {
  h.write_int(static_cast<uint8_t>(kind));
  if (kind == Kind::F8F143) h.write_int(scale_exponent);
}

void debug_fmt(DebugWriter& w, MemoryClass c) {
  w.write(c == MemoryClass::Vyr21Standard ? "Vyr21Standard" : "Vyr21Interleaved");
}

void BlockMajorOrder::debug_fmt(DebugWriter& w) const {
  w.record(kind == Kind::Matrix ? "Matrix" : "TransposedMatrix")
      .field("row_block", row_block)
      .field("column_block", column_block)
      .finish();
}

void BlockMajorOrder::hash_append(SipHasher13& h) const {
  h.write_int(static_cast<uint8_t>(kind));
  h.write_int(row_block);
  h.write_int(column_block);
}

void debug_fmt(DebugWriter& w, AmpOrder o) {
  switch (o) {
    case AmpOrder::Left: w.write("Left"); break;
    case AmpOrder::TransposedLeft: w.write("TransposedLeft"); break;
    case AmpOrder::TransposedRight: w.write("TransposedRight"); break;
  }
}

// Returns the stored order by value, and nullopt when the variant holds RowMajor or BlockMajor.
std::optional<AmpOrder> ElementOrder::amp() const {
  if (const AmpOrder* o = std::get_if<AmpOrder>(&value)) return *o;
  return std::nullopt;
}

// The kind is not checked, so TransposedMatrix qualifies too. Example: row block 32 with column
// block 16 gives 32, while row block 8 (below 16), row block 48 (not a power of two) and column
// block 32 all give nullopt.
std::optional<uint16_t> ElementOrder::gemm_output_group() const {
  const BlockMajorOrder* b = block_major();
  if (b == nullptr || b->column_block != 16 || b->row_block < 16 || !vyr_support::is_power_of_two(b->row_block)) {
    return std::nullopt;
  }
  return b->row_block;
}

// The indices follow the variant's declaration order: 0 RowMajorOrder, 1 BlockMajorOrder, 2
// AmpOrder.
void ElementOrder::debug_fmt(DebugWriter& w) const {
  switch (value.index()) {
    case 0: w.write("RowMajor"); break;
    case 1: w.tuple("BlockMajor").field(std::get<1>(value)).finish(); break;
    case 2: w.tuple("Amp").field(std::get<2>(value)).finish(); break;
  }
}

// The variant holds one alternative, so at most one of the two payload lines writes anything;
// RowMajor hashes as its tag alone.
void ElementOrder::hash_append(SipHasher13& h) const {
  h.write_int(static_cast<uint8_t>(value.index()));
  if (const BlockMajorOrder* b = block_major()) b->hash_append(h);
  if (auto a = amp()) h.write_int(static_cast<uint8_t>(*a));
}

void TensorAxis::debug_fmt(DebugWriter& w) const {
  switch (kind) {
    case Kind::FromStart: w.tuple("FromStart").field(index).finish(); break;
    case Kind::FromEnd: w.tuple("FromEnd").field(index).finish(); break;
    case Kind::Linear: w.write("Linear"); break;
  }
}

// Linear always carries index 0, so the index is left out of its hash.
void TensorAxis::hash_append(SipHasher13& h) const {
  h.write_int(static_cast<uint8_t>(kind));
  if (kind != Kind::Linear) h.write_int(index);
}

void debug_fmt(DebugWriter& w, Padding p) { w.write(p == Padding::Reject ? "Reject" : "Zero"); }

void AxisTiling::debug_fmt(DebugWriter& w) const {
  w.record("AxisTiling")
      .field("axis", axis)
      .field("partitions", partitions)
      .field("padding_groups", padding_groups)
      .field("block_size", block_size)
      .field("padding_multiple", padding_multiple)
      .field("shard_padding_multiple", shard_padding_multiple)
      .field("padding", padding)
      .field("tile_stride", tile_stride)
      .finish();
}

// Fields are hashed in declaration order; the optional stride goes through the library's
// `hash_append`, which handles an absent stride.
void AxisTiling::hash_append(SipHasher13& h) const {
  axis.hash_append(h);
  h.write_int(partitions);
  h.write_int(padding_groups);
  h.write_int(block_size);
  h.write_int(padding_multiple);
  h.write_int(shard_padding_multiple);
  h.write_int(static_cast<uint8_t>(padding));
  vyr_support::hash_append(h, tile_stride);
}

void TensorTiling::debug_fmt(DebugWriter& w) const {
  w.record("TensorTiling").field("tile_count", tile_count).field("replicas", replicas).field("axes", axes).finish();
}

void TensorTiling::hash_append(SipHasher13& h) const {
  h.write_int(tile_count);
  h.write_int(replicas);
  vyr_support::hash_append(h, axes);
}

namespace {

// Every caller passes a block size and padding multiple; padding groups and the shard padding
// multiple are always fixed at 1.
AxisTiling axis_tiling(TensorAxis axis, uint16_t partitions, uint32_t block, uint32_t multiple, Padding padding,
                  std::optional<uint16_t> stride) {
  return AxisTiling{axis, partitions, 1, block, multiple, 1, padding, stride};
}

// Fixes the replica count at 1 and the memory class at `Vyr21Standard`; `tiles` becomes the
// declared tile count that resolution checks against the tiling.
Layout make(ElementOrder order, uint16_t tiles, std::vector<AxisTiling> axes) {
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, MemoryClass::Vyr21Standard};
}

}  // namespace

// Splits FromEnd(2) into `tiles` partitions with block 1 and no stride; `Reject` means the rows
// are not padded to fit.
Layout Layout::row_sharded(uint16_t tiles) {
  return make(ElementOrder::row_major(), tiles,
              {axis_tiling(TensorAxis::from_end(2), tiles, 1, 1, Padding::Reject, std::nullopt)});
}

// `block` serves as both the block size and the padding multiple of the flattened axis, with
// `Reject` padding.
Layout Layout::logical_linear(uint16_t tiles, uint32_t block) {
  return make(ElementOrder::row_major(), tiles,
              {axis_tiling(TensorAxis::linear(), tiles, block, block, Padding::Reject, std::nullopt)});
}

// The partition counts are widened to 32 bits before multiplying. For example, 4 × 8 = 32 fits,
// but 300 × 300 = 90000 exceeds 65535 and is clamped to 65535.
Layout Layout::attention_output(uint16_t outer_partitions, uint16_t row_partitions) {
  uint32_t product = uint32_t{outer_partitions} * row_partitions;
  // A product past 16 bits saturates; resolution then reports the mismatch.
  uint16_t tiles = vyr_support::saturating_cast<uint16_t>(product);
  // The row axis has stride `outer_partitions` and the outer axis stride 1, which puts partition p
  // of FromEnd(3) and q of FromEnd(2) on tile p + q × outer. The last axis stays whole and is
  // zero-padded to a multiple of 16.
  return make(ElementOrder::row_major(), tiles,
              {axis_tiling(TensorAxis::from_end(2), row_partitions, 1, 1, Padding::Reject, outer_partitions),
               axis_tiling(TensorAxis::from_end(3), outer_partitions, 1, 1, Padding::Reject, 1),
               axis_tiling(TensorAxis::from_end(1), 1, 16, 16, Padding::Zero, std::nullopt)});
}

// The order has column block 16, so `gemm_output_group` yields `row_block` when it is a power of
// two of at least 16. Columns are split over the tiles in multiples of 64 with stride 1, and rows
// stay whole, zero-padded to `row_block`.
Layout Layout::block_major_matrix(uint16_t row_block, uint16_t tiles) {
  return make(ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, row_block, 16}), tiles,
              {axis_tiling(TensorAxis::from_end(1), tiles, 64, 64, Padding::Zero, 1),
               axis_tiling(TensorAxis::from_end(2), 1, row_block, row_block, Padding::Zero, std::nullopt)});
}

// Rows are cut across the tiles without padding, and the last axis, kept whole, is zero-padded to
// a multiple of `block`.
Layout Layout::amp_left(uint16_t block, uint16_t tiles) {
  return make(ElementOrder::amp(AmpOrder::Left), tiles,
              {axis_tiling(TensorAxis::from_end(2), tiles, 1, 1, Padding::Reject, std::nullopt),
               axis_tiling(TensorAxis::from_end(1), 1, block, block, Padding::Zero, std::nullopt)});
}

void Layout::debug_fmt(DebugWriter& w) const {
  w.record("Layout").field("order", order).field("tiling", tiling).field("memory_class", memory_class).finish();
}

// Hashes the same three fields that `operator==` compares, in declaration order.
void Layout::hash_append(SipHasher13& h) const {
  order.hash_append(h);
  tiling.hash_append(h);
  h.write_int(static_cast<uint8_t>(memory_class));
}

void TensorFormat::debug_fmt(DebugWriter& w) const {
  w.record("TensorFormat").field("precision", precision).field("layout", layout).finish();
}

void TensorFormat::hash_append(SipHasher13& h) const {
  precision.hash_append(h);
  layout.hash_append(h);
}

void TensorType::debug_fmt(DebugWriter& w) const {
  w.record("TensorType").field("shape", shape).field("format", format).finish();
}

void TensorType::hash_append(SipHasher13& h) const {
  shape.hash_append(h);
  format.hash_append(h);
}

void ShardExtent::debug_fmt(DebugWriter& w) const {
  w.record("ShardExtent")
      .field("axis", axis)
      .field("start", start)
      .field("logical_end", logical_end)
      .field("physical_end", physical_end)
      .finish();
}

void ShardExtent::hash_append(SipHasher13& h) const {
  h.write_int(axis);
  h.write_int(start);
  h.write_int(logical_end);
  h.write_int(physical_end);
}

// Example: `invalid_padding_groups` stores groups, partitions and extent in f[0..2], but the
// message names the extent (f[2]) first. AxisOutOfRange takes its axis from `axis_` and only the
// rank from f[0].
std::string LayoutError::message() const {
  const uint64_t* f = fields_;
  switch (kind_) {
    case Kind::InvalidTilePermutation:
      return fmt::format("tile mapping must be a bijection over {} active tiles", f[0]);
    case Kind::InvalidOwnerMap:
      return fmt::format("invalid owner embedding for {} logical owners on {} device tiles", f[0], f[1]);
    case Kind::TileCapacity: return fmt::format("layout requires {} tiles but the graph has {}", f[0], f[1]);
    case Kind::EmptyTileGroup: return "layout has an empty tile group";
    case Kind::EmptyAxisTiling: return "axis tiling must have nonzero partitions and block size";
    case Kind::TileCountOverflow: return "tile count calculation overflowed";
    case Kind::AxisOutOfRange:
      return fmt::format("axis {} is outside rank {}", vyr_support::dbg(axis_), f[0]);
    case Kind::DuplicateAxis: return fmt::format("axis {} is tiled more than once", f[0]);
    case Kind::IndivisibleAxis:
      return fmt::format("axis {} extent {} is not divisible by block size {}", f[0], f[1], f[2]);
    case Kind::IndivisibleShard: return fmt::format("shard extent {} is not divisible by block size {}", f[0], f[1]);
    case Kind::InvalidPaddingGroups:
      return fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions", f[2], f[0],
                         f[1]);
    case Kind::ExtentOverflow: return fmt::format("padded extent for axis {} overflowed", f[0]);
    case Kind::TileCountMismatch: return fmt::format("layout declares {} tiles but its tiling implies {}", f[0], f[1]);
    case Kind::InvalidTileMapping: return "tile strides do not form the declared partition and replica mapping";
  }
  // Reached only for a kind outside the enum, where it gives an empty message.
  return {};
}

// Unlike `message`, this labels each stored number by its role, keeping the order in which the
// factories stored them.
void LayoutError::debug_fmt(DebugWriter& w) const {
  const uint64_t* f = fields_;
  switch (kind_) {
    case Kind::InvalidTilePermutation: w.record("InvalidTilePermutation").field("tiles", f[0]).finish(); break;
    case Kind::InvalidOwnerMap:
      w.record("InvalidOwnerMap").field("owners", f[0]).field("tiles", f[1]).finish();
      break;
    case Kind::TileCapacity:
      w.record("TileCapacity").field("declared", f[0]).field("available", f[1]).finish();
      break;
    case Kind::EmptyTileGroup: w.write("EmptyTileGroup"); break;
    case Kind::EmptyAxisTiling: w.write("EmptyAxisTiling"); break;
    case Kind::TileCountOverflow: w.write("TileCountOverflow"); break;
    case Kind::AxisOutOfRange: w.record("AxisOutOfRange").field("axis", axis_).field("rank", f[0]).finish(); break;
    case Kind::DuplicateAxis: w.tuple("DuplicateAxis").field(f[0]).finish(); break;
    case Kind::IndivisibleAxis:
      w.record("IndivisibleAxis").field("axis", f[0]).field("extent", f[1]).field("block_size", f[2]).finish();
      break;
    case Kind::IndivisibleShard:
      w.record("IndivisibleShard").field("extent", f[0]).field("block_size", f[1]).finish();
      break;
    case Kind::InvalidPaddingGroups:
      w.record("InvalidPaddingGroups").field("groups", f[0]).field("partitions", f[1]).field("extent", f[2]).finish();
      break;
    case Kind::ExtentOverflow: w.tuple("ExtentOverflow").field(f[0]).finish(); break;
    case Kind::TileCountMismatch:
      w.record("TileCountMismatch").field("declared", f[0]).field("implied", f[1]).finish();
      break;
    case Kind::InvalidTileMapping: w.write("InvalidTileMapping"); break;
  }
}

}  // namespace vyr_codegen::tensor::layout
