// The vocabulary of tensor values: element precision, element order within a
// tile's shard, memory class, and the layout that distributes a tensor over
// tiles. Resolution of a layout against a shape lives in `resolved`.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/tensor.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::tensor::resolved {
struct ResolvedLayout;
}  // namespace vyr_codegen::tensor::resolved

namespace vyr_codegen::tensor::layout {

using vyr_support::DebugWriter;
using vyr_support::SipHasher13;

struct Precision {
  enum class Kind : uint8_t { F8F143 = 0, F16 = 1, F32 = 2 };
  Kind kind = Kind::F16;
  int8_t scale_exponent = 0;  // F8F143 only; 0 otherwise

  static constexpr Precision f8f143(int8_t scale_exponent) { return {Kind::F8F143, scale_exponent}; }
  static constexpr Precision f16() { return {Kind::F16, 0}; }
  static constexpr Precision f32() { return {Kind::F32, 0}; }

  constexpr uint32_t bytes() const { return kind == Kind::F8F143 ? 1 : kind == Kind::F16 ? 2 : 4; }
  // Columns of one 32-byte storage block.
  constexpr uint32_t elements_per_32_bytes() const { return 32 / bytes(); }
  // Name of the element type in the application package: "f8f143", "f16", "f32".
  std::string_view element_type() const;

  constexpr auto operator<=>(const Precision&) const = default;
  constexpr bool operator==(const Precision&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

enum class MemoryClass : uint8_t { Vyr21Standard = 0, Vyr21Interleaved = 1 };
void debug_fmt(DebugWriter& w, MemoryClass c);

struct BlockMajorOrder {
  enum class Kind : uint8_t { Matrix = 0, TransposedMatrix = 1 };
  Kind kind = Kind::Matrix;
  uint16_t row_block = 0;
  uint16_t column_block = 0;

  constexpr auto operator<=>(const BlockMajorOrder&) const = default;
  constexpr bool operator==(const BlockMajorOrder&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

enum class AmpOrder : uint8_t { Left = 0, TransposedLeft = 1, TransposedRight = 2 };
void debug_fmt(DebugWriter& w, AmpOrder o);

struct RowMajorOrder {
  constexpr auto operator<=>(const RowMajorOrder&) const = default;
  constexpr bool operator==(const RowMajorOrder&) const = default;
};

// Order of the elements inside one tile's shard: RowMajor, BlockMajor(..) or
// Amp(..). Compares by variant (in that order), then payload.
struct ElementOrder {
  std::variant<RowMajorOrder, BlockMajorOrder, AmpOrder> value;

  static ElementOrder row_major() { return {RowMajorOrder{}}; }
  static ElementOrder block_major(BlockMajorOrder o) { return {o}; }
  static ElementOrder amp(AmpOrder o) { return {o}; }

  bool is_row_major() const { return value.index() == 0; }
  const BlockMajorOrder* block_major() const { return std::get_if<BlockMajorOrder>(&value); }
  std::optional<AmpOrder> amp() const;

  // The row group of a block-major order a GEMM can write directly: column
  // block 16 and a power-of-two row block of at least 16.
  std::optional<uint16_t> gemm_output_group() const;

  auto operator<=>(const ElementOrder&) const = default;
  bool operator==(const ElementOrder&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

// One axis of a tensor: FromStart(k) is axis k, FromEnd(k) is axis rank - k,
// Linear is the whole tensor flattened.
struct TensorAxis {
  enum class Kind : uint8_t { FromStart = 0, FromEnd = 1, Linear = 2 };
  Kind kind = Kind::FromStart;
  uint16_t index = 0;  // 0 for Linear

  static constexpr TensorAxis from_start(uint16_t k) { return {Kind::FromStart, k}; }
  static constexpr TensorAxis from_end(uint16_t k) { return {Kind::FromEnd, k}; }
  static constexpr TensorAxis linear() { return {Kind::Linear, 0}; }

  constexpr auto operator<=>(const TensorAxis&) const = default;
  constexpr bool operator==(const TensorAxis&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

enum class Padding : uint8_t { Reject = 0, Zero = 1 };
void debug_fmt(DebugWriter& w, Padding p);

// One tile's piece of one axis, in the tensor's logical coordinates:
// [start, logical_end) is data, [logical_end, physical_end) stored padding.
struct ShardExtent {
  uint16_t axis = 0;
  uint32_t start = 0;
  uint32_t logical_end = 0;
  uint32_t physical_end = 0;

  // A malformed extent (an end below its start) has width 0 rather than a
  // wrapped one.
  uint32_t logical_width() const { return logical_end > start ? logical_end - start : 0; }
  uint32_t physical_width() const { return physical_end > start ? physical_end - start : 0; }

  auto operator<=>(const ShardExtent&) const = default;
  bool operator==(const ShardExtent&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

// One tile's shard: the tile and one extent per tensor axis, in axis order.
using TileExtents = std::pair<uint16_t, std::vector<ShardExtent>>;

class LayoutError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    InvalidTilePermutation,
    InvalidOwnerMap,
    TileCapacity,
    EmptyTileGroup,
    EmptyAxisTiling,
    TileCountOverflow,
    AxisOutOfRange,
    DuplicateAxis,
    IndivisibleAxis,
    IndivisibleShard,
    InvalidPaddingGroups,
    ExtentOverflow,
    TileCountMismatch,
    InvalidTileMapping,
  };

  static LayoutError invalid_tile_permutation(uint16_t tiles) { return {Kind::InvalidTilePermutation, tiles}; }
  static LayoutError invalid_owner_map(uint16_t owners, uint16_t tiles) {
    return {Kind::InvalidOwnerMap, owners, tiles};
  }
  static LayoutError tile_capacity(uint16_t declared, uint16_t available) {
    return {Kind::TileCapacity, declared, available};
  }
  static LayoutError empty_tile_group() { return {Kind::EmptyTileGroup}; }
  static LayoutError empty_axis_tiling() { return {Kind::EmptyAxisTiling}; }
  static LayoutError tile_count_overflow() { return {Kind::TileCountOverflow}; }
  static LayoutError axis_out_of_range(TensorAxis axis, uint64_t rank) {
    LayoutError e{Kind::AxisOutOfRange, rank};
    e.axis_ = axis;
    return e;
  }
  static LayoutError duplicate_axis(uint64_t axis) { return {Kind::DuplicateAxis, axis}; }
  static LayoutError indivisible_axis(uint64_t axis, uint32_t extent, uint32_t block_size) {
    return {Kind::IndivisibleAxis, axis, extent, block_size};
  }
  static LayoutError indivisible_shard(uint32_t extent, uint32_t block_size) {
    return {Kind::IndivisibleShard, extent, block_size};
  }
  static LayoutError invalid_padding_groups(uint16_t groups, uint16_t partitions, uint32_t extent) {
    return {Kind::InvalidPaddingGroups, groups, partitions, extent};
  }
  static LayoutError extent_overflow(uint64_t axis) { return {Kind::ExtentOverflow, axis}; }
  static LayoutError tile_count_mismatch(uint16_t declared, uint32_t implied) {
    return {Kind::TileCountMismatch, declared, implied};
  }
  static LayoutError invalid_tile_mapping() { return {Kind::InvalidTileMapping}; }

  Kind kind() const { return kind_; }
  // The variant's fields in declared order (numbers); `axis()` for AxisOutOfRange.
  uint64_t field(size_t i) const { return fields_[i]; }
  TensorAxis axis() const { return axis_; }

  std::string message() const override;
  void debug_fmt(DebugWriter& w) const override;
  bool operator==(const LayoutError&) const = default;

 private:
  LayoutError(Kind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) : kind_(kind), fields_{a, b, c} {}
  Kind kind_;
  uint64_t fields_[3];
  TensorAxis axis_;
};

struct AxisTiling {
  TensorAxis axis;
  uint16_t partitions = 1;
  uint16_t padding_groups = 1;
  uint32_t block_size = 1;
  uint32_t padding_multiple = 1;
  uint32_t shard_padding_multiple = 1;
  Padding padding = Padding::Reject;
  std::optional<uint16_t> tile_stride{};

  // (start, logical_end, physical_end) of one partition, given the axis's
  // padded and logical extents (defined with resolution, in resolved.cpp).
  std::expected<std::tuple<uint32_t, uint32_t, uint32_t>, LayoutError> shard_bounds(uint32_t padded_extent,
                                                                                    uint32_t logical_extent,
                                                                                    uint32_t partition) const;

  auto operator<=>(const AxisTiling&) const = default;
  bool operator==(const AxisTiling&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

struct TensorTiling {
  uint16_t tile_count = 1;
  uint16_t replicas = 1;
  std::vector<AxisTiling> axes;

  // The tile stride of every axis tiling, in list order.
  std::expected<std::vector<uint32_t>, LayoutError> axis_strides() const;

  auto operator<=>(const TensorTiling&) const = default;
  bool operator==(const TensorTiling&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Vyr21Standard;

  // One contiguous range of rows (second-to-last axis) per tile.
  static Layout row_sharded(uint16_t tiles);
  // The flattened tensor dealt out in blocks of `block` elements.
  static Layout logical_linear(uint16_t tiles, uint32_t block);
  // Partition p of axis FromEnd(3) and q of FromEnd(2) on tile p + q x outer;
  // the last axis padded to a multiple of 16.
  static Layout attention_output(uint16_t outer_partitions, uint16_t row_partitions);
  // Column strips of multiples of 64; rows padded to a multiple of row_block.
  static Layout block_major_matrix(uint16_t row_block, uint16_t tiles);
  // Rows cut per tile; the last axis padded to a multiple of block.
  static Layout amp_left(uint16_t block, uint16_t tiles);

  // Resolution against a shape and the queries built on it; defined in
  // resolved.cpp, with `ResolvedLayout` declared in resolved.hpp.
  std::expected<std::vector<uint32_t>, LayoutError> padded_shape(const TensorShape& shape) const;
  std::expected<resolved::ResolvedLayout, LayoutError> resolve(const TensorShape& shape) const;
  std::expected<std::vector<TileExtents>, LayoutError> shard_extents(const TensorShape& shape) const;
  // One extent per axis describing the largest shard of any tile.
  std::expected<std::vector<ShardExtent>, LayoutError> maximum_extents(const TensorShape& shape) const;

  auto operator<=>(const Layout&) const = default;
  bool operator==(const Layout&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

struct TensorFormat {
  Precision precision;
  Layout layout;

  auto operator<=>(const TensorFormat&) const = default;
  bool operator==(const TensorFormat&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

struct TensorType {
  TensorShape shape;
  TensorFormat format;

  static TensorType make(std::vector<uint32_t> dims, Precision precision, Layout layout) {
    return {TensorShape(std::move(dims)), {precision, std::move(layout)}};
  }

  auto operator<=>(const TensorType&) const = default;
  bool operator==(const TensorType&) const = default;
  void debug_fmt(DebugWriter& w) const;
  void hash_append(SipHasher13& h) const;
};

}  // namespace vyr_codegen::tensor::layout
