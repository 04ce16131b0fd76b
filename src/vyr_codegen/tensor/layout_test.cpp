/*
 * Tests the tensor layout types: precision sizes, the GEMM output group of element orders, the
 * named layout constructors, the total order on layouts and their parts, hashing, error text and
 * shard-extent widths. Most checks compare `vyr_support::debug` strings, so they also pin field
 * names and field order in the debug output. The ordering tests check two things: each field of a
 * layout outranks every later field, and a `std::set` of layouts iterates in one fixed sequence.
 */
#include "vyr_codegen/tensor/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace vyr_codegen::tensor::layout;

// A one-byte f8f143 element packs 32 to 32 bytes, f16 packs 16 and f32 packs 8. The scale exponent
// appears in the debug form but not in `element_type`.
TEST(Precision, Sizes) {
  EXPECT_EQ(Precision::f8f143(2).bytes(), 1u);
  EXPECT_EQ(Precision::f8f143(2).elements_per_32_bytes(), 32u);
  EXPECT_EQ(Precision::f16().elements_per_32_bytes(), 16u);
  EXPECT_EQ(Precision::f32().elements_per_32_bytes(), 8u);
  EXPECT_EQ(Precision::f8f143(0).element_type(), "f8f143");
  EXPECT_EQ(Precision::f32().element_type(), "f32");
  EXPECT_EQ(vyr_support::debug(Precision::f8f143(-3)), "F8F143 { scale_exponent: -3 }");
  EXPECT_EQ(vyr_support::debug(Precision::f16()), "F16");
}

// In these cases only block-major orders with column block 16 and row block 16 or 32 have a group,
// and the group equals the row block. Row-major and amp orders never have one.
TEST(ElementOrder, GemmOutputGroup) {
  using K = BlockMajorOrder::Kind;
  struct Case {
    ElementOrder order;
    std::optional<uint16_t> group;
  };
  const Case cases[] = {
      {ElementOrder::block_major({K::Matrix, 32, 16}), 32},
      {ElementOrder::block_major({K::TransposedMatrix, 16, 16}), 16},
      {ElementOrder::block_major({K::Matrix, 8, 16}), std::nullopt},
      {ElementOrder::block_major({K::Matrix, 48, 16}), std::nullopt},
      {ElementOrder::block_major({K::Matrix, 32, 32}), std::nullopt},
      {ElementOrder::row_major(), std::nullopt},
      {ElementOrder::amp(AmpOrder::Left), std::nullopt},
      {ElementOrder::amp(AmpOrder::TransposedRight), std::nullopt},
  };
  // The debug form of the order is streamed so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(c.order.gemm_output_group(), c.group) << vyr_support::debug(c.order);
}

TEST(Layout, NamedConstructors) {
  // The whole debug string is fixed here, so any change to a default of the single axis tiling, or
  // to the field order, shows up.
  EXPECT_EQ(vyr_support::debug(Layout::row_sharded(4)),
            "Layout { order: RowMajor, tiling: TensorTiling { tile_count: 4, replicas: 1, axes: [AxisTiling { axis: "
            "FromEnd(2), partitions: 4, padding_groups: 1, block_size: 1, padding_multiple: 1, "
            "shard_padding_multiple: 1, padding: Reject, tile_stride: None }] }, memory_class: Vyr21Standard }");
  // The second argument sets both the block size and the padding multiple of the one linear axis.
  Layout linear = Layout::logical_linear(8, 4);
  ASSERT_EQ(linear.tiling.axes.size(), 1u);
  EXPECT_EQ(linear.tiling.axes[0].axis, TensorAxis::linear());
  EXPECT_EQ(linear.tiling.axes[0].block_size, 4u);
  EXPECT_EQ(linear.tiling.axes[0].padding_multiple, 4u);

  // The tile count is the product of the arguments: 3 × 5 = 15.
  Layout attention = Layout::attention_output(3, 5);
  EXPECT_EQ(attention.tiling.tile_count, 15);
  ASSERT_EQ(attention.tiling.axes.size(), 3u);
  EXPECT_EQ(attention.tiling.axes[0].tile_stride, 3);
  EXPECT_EQ(attention.tiling.axes[1].axis, TensorAxis::from_end(3));
  EXPECT_EQ(attention.tiling.axes[1].tile_stride, 1);
  EXPECT_EQ(attention.tiling.axes[2].padding, Padding::Zero);
  // 256 × 256 = 65536 does not fit in 16 bits. The expected count stays at 65535 instead of
  // wrapping to 0.
  EXPECT_EQ(Layout::attention_output(256, 256).tiling.tile_count, 65535);

  Layout block = Layout::block_major_matrix(32, 16);
  EXPECT_EQ(vyr_support::debug(block.order), "BlockMajor(Matrix { row_block: 32, column_block: 16 })");
  EXPECT_EQ(block.tiling.axes[0].block_size, 64u);
  EXPECT_EQ(block.tiling.axes[1].block_size, 32u);

  Layout amp = Layout::amp_left(64, 2);
  EXPECT_EQ(vyr_support::debug(amp.order), "Amp(Left)");
  EXPECT_EQ(amp.tiling.axes[1].padding_multiple, 64u);
}

TEST(Layout, TotalOrder) {
  Layout standard = Layout::row_sharded(4);
  Layout interleaved = standard;
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  EXPECT_NE(standard, interleaved);
  EXPECT_LT(standard, interleaved);

  Layout strided = standard;
  // An absent stride sorts before any present one, even 1.
  strided.tiling.axes[0].tile_stride = 1;
  EXPECT_LT(standard, strided);

  // Variants: RowMajor < BlockMajor < Amp; Matrix before TransposedMatrix.
  Layout row = Layout::row_sharded(1);
  Layout bm = row;
  bm.order = ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 16, 16});
  Layout bm_matrix = row;
  bm_matrix.order = ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 64, 16});
  Layout amp = row;
  amp.order = ElementOrder::amp(AmpOrder::Left);
  Layout amp_t = row;
  amp_t.order = ElementOrder::amp(AmpOrder::TransposedLeft);
  // The input is shuffled, so only the comparator can produce the expected order. bm_matrix
  // (Matrix, 64, 16) comes before bm (TransposedMatrix, 16, 16), so the kind decides before the
  // block sizes.
  std::vector<Layout> sorted{amp_t, bm, amp, row, bm_matrix};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<Layout>{row, bm_matrix, bm, amp, amp_t}));

  // A prefix list of axis tilings comes first; axis kinds FromStart < FromEnd < Linear.
  Layout shorter = Layout::amp_left(16, 4);
  Layout longer = shorter;
  // Repeating the last axis makes the shorter list a strict prefix of the longer one.
  longer.tiling.axes.push_back(longer.tiling.axes.back());
  EXPECT_LT(shorter, longer);
  EXPECT_LT(TensorAxis::from_start(9), TensorAxis::from_end(0));
  EXPECT_LT(TensorAxis::from_end(9), TensorAxis::linear());
  // tile_count orders before replicas.
  Layout more_tiles = Layout::row_sharded(5);
  Layout replicated = Layout::row_sharded(4);
  replicated.tiling.replicas = 9;
  // Four tiles with nine replicas still sort before five tiles with one replica.
  EXPECT_LT(replicated, more_tiles);
}

// Each field decides the order before every later field: the layout that is
// lower in field k but higher in all later fields still comes first.
TEST(Layout, FieldPrecedence) {
  using Setter = void (*)(Layout&, int);
  // There is one setter per layout field, listed in comparison order. Each maps 0, 1, 2 to
  // increasing values of its field.
  const Setter fields[] = {
      [](Layout& l, int v) {
        const ElementOrder orders[] = {ElementOrder::row_major(),
                                       ElementOrder::block_major({BlockMajorOrder::Kind::Matrix, 16, 16}),
                                       ElementOrder::amp(AmpOrder::Left)};
        l.order = orders[v];
      },
      [](Layout& l, int v) { l.tiling.tile_count = static_cast<uint16_t>(1 + v); },
      [](Layout& l, int v) { l.tiling.replicas = static_cast<uint16_t>(1 + v); },
      [](Layout& l, int v) {
        const TensorAxis axes[] = {TensorAxis::from_start(5), TensorAxis::from_end(0), TensorAxis::linear()};
        l.tiling.axes[0].axis = axes[v];
      },
      [](Layout& l, int v) { l.tiling.axes[0].partitions = static_cast<uint16_t>(1 + v); },
      [](Layout& l, int v) { l.tiling.axes[0].padding_groups = static_cast<uint16_t>(1 + v); },
      [](Layout& l, int v) { l.tiling.axes[0].block_size = 1u + v; },
      [](Layout& l, int v) { l.tiling.axes[0].padding_multiple = 1u + v; },
      [](Layout& l, int v) { l.tiling.axes[0].shard_padding_multiple = 1u + v; },
      [](Layout& l, int v) { l.tiling.axes[0].padding = v == 2 ? Padding::Zero : Padding::Reject; },
      [](Layout& l, int v) {
        const std::optional<uint16_t> strides[] = {std::nullopt, 0, 5};
        l.tiling.axes[0].tile_stride = strides[v];
      },
      [](Layout& l, int v) { l.memory_class = v == 2 ? MemoryClass::Vyr21Interleaved : MemoryClass::Vyr21Standard; },
  };
  const size_t n = std::size(fields);
  for (size_t k = 0; k < n; ++k) {
    Layout lower = Layout::row_sharded(1);
    Layout higher = lower;
    for (size_t i = 0; i < n; ++i) {
      // Fields before k get 1 in both layouts. Field k gets 0 in lower and 2 in higher. Later
      // fields get the opposite, 2 and 0. Only if field k outranks all later fields does lower
      // sort first; for k = 1, tile counts 2 vs 4 must win over replicas 4 vs 2.
      fields[i](lower, i < k ? 1 : i == k ? 0 : 2);
      fields[i](higher, i < k ? 1 : i == k ? 2 : 0);
    }
    EXPECT_LT(lower, higher) << "field " << k;
    // Both directions are checked, so a comparator that calls each layout smaller than the other
    // fails.
    EXPECT_FALSE(higher < lower) << "field " << k;
  }

  using K = BlockMajorOrder::Kind;
  // Within block-major, the kind decides first, then the row block, then the column block. Every
  // block-major order sorts before any amp order.
  EXPECT_LT(ElementOrder::block_major({K::Matrix, 99, 99}), ElementOrder::block_major({K::TransposedMatrix, 1, 1}));
  EXPECT_LT(ElementOrder::block_major({K::Matrix, 1, 99}), ElementOrder::block_major({K::Matrix, 2, 1}));
  EXPECT_LT(ElementOrder::block_major({K::Matrix, 2, 1}), ElementOrder::block_major({K::Matrix, 2, 2}));
  EXPECT_LT(ElementOrder::amp(AmpOrder::TransposedLeft), ElementOrder::amp(AmpOrder::TransposedRight));
  EXPECT_LT(ElementOrder::block_major({K::TransposedMatrix, 99, 99}), ElementOrder::amp(AmpOrder::Left));
}

// A candidate set visits its layouts in exactly this order.
TEST(Layout, OrderedSet) {
  // These variants differ from row_sharded(2) only in memory class or replicas, which places them
  // in the expected sequence.
  Layout interleaved = Layout::row_sharded(2);
  interleaved.memory_class = MemoryClass::Vyr21Interleaved;
  Layout replicated = Layout::row_sharded(2);
  replicated.tiling.replicas = 2;
  const std::vector<Layout> expected{
      Layout::row_sharded(2),
      interleaved,  // the memory class decides last
      Layout::logical_linear(2, 4),
      replicated,
      Layout::attention_output(2, 2),  // two partitions before four
      Layout::row_sharded(4),
      Layout::block_major_matrix(16, 2),
      Layout::block_major_matrix(32, 1),
      Layout::amp_left(16, 1),
      Layout::amp_left(16, 2),
  };
  // The set is filled in reverse, so its order comes from the comparator alone, not from
  // insertion.
  std::set<Layout> set(expected.rbegin(), expected.rend());
  // Comparing the debug strings prints the whole sequence when it fails.
  EXPECT_EQ(vyr_support::debug(std::vector<Layout>(set.begin(), set.end())), vyr_support::debug(expected));
}

TEST(Layout, EqualValuesHashEqually) {
  vyr_support::FixedHash<Layout> hash;
  EXPECT_EQ(hash(Layout::amp_left(16, 4)), hash(Layout::amp_left(16, 4)));
  // Layouts that differ only in the amp size argument are expected to hash differently.
  EXPECT_NE(hash(Layout::amp_left(16, 4)), hash(Layout::amp_left(32, 4)));
  TensorType t = TensorType::make({2, 3}, Precision::f16(), Layout::row_sharded(2));
  EXPECT_EQ(vyr_support::FixedHash<TensorType>{}(t), vyr_support::FixedHash<TensorType>{}(t));
  // Shape {2, 3} holds 2 × 3 = 6 elements.
  EXPECT_EQ(t.shape.elements(), 6u);
}

TEST(LayoutError, Messages) {
  struct Case {
    LayoutError error;
    const char* message;
    const char* debug;
  };
  // Each error carries both a display message and a debug form. TileCountMismatch shows an implied
  // count of 65536, one past the 16-bit range.
  const Case cases[] = {
      {LayoutError::invalid_tile_permutation(8), "tile mapping must be a bijection over 8 active tiles",
       "InvalidTilePermutation { tiles: 8 }"},
      {LayoutError::invalid_owner_map(4, 2), "invalid owner embedding for 4 logical owners on 2 device tiles",
       "InvalidOwnerMap { owners: 4, tiles: 2 }"},
      {LayoutError::tile_capacity(64, 32), "layout requires 64 tiles but the graph has 32",
       "TileCapacity { declared: 64, available: 32 }"},
      {LayoutError::empty_tile_group(), "layout has an empty tile group", "EmptyTileGroup"},
      {LayoutError::empty_axis_tiling(), "axis tiling must have nonzero partitions and block size",
       "EmptyAxisTiling"},
      {LayoutError::tile_count_overflow(), "tile count calculation overflowed", "TileCountOverflow"},
      {LayoutError::axis_out_of_range(TensorAxis::from_end(0), 3), "axis FromEnd(0) is outside rank 3",
       "AxisOutOfRange { axis: FromEnd(0), rank: 3 }"},
      {LayoutError::duplicate_axis(1), "axis 1 is tiled more than once", "DuplicateAxis(1)"},
      {LayoutError::indivisible_axis(2, 10, 4), "axis 2 extent 10 is not divisible by block size 4",
       "IndivisibleAxis { axis: 2, extent: 10, block_size: 4 }"},
      {LayoutError::indivisible_shard(10, 4), "shard extent 10 is not divisible by block size 4",
       "IndivisibleShard { extent: 10, block_size: 4 }"},
      {LayoutError::invalid_padding_groups(3, 4, 10),
       "axis extent 10 cannot be divided into 3 padding groups and 4 partitions",
       "InvalidPaddingGroups { groups: 3, partitions: 4, extent: 10 }"},
      {LayoutError::extent_overflow(0), "padded extent for axis 0 overflowed", "ExtentOverflow(0)"},
      {LayoutError::tile_count_mismatch(65535, 65536), "layout declares 65535 tiles but its tiling implies 65536",
       "TileCountMismatch { declared: 65535, implied: 65536 }"},
      {LayoutError::invalid_tile_mapping(), "tile strides do not form the declared partition and replica mapping",
       "InvalidTileMapping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
  }
}

}  // namespace

namespace {

TEST(ShardExtent, WidthsOfWellFormedAndMalformedExtents) {
  using vyr_codegen::tensor::layout::ShardExtent;
  // The widths match the differences 10 − 4 = 6 and 16 − 4 = 12 between the later fields and the
  // second.
  EXPECT_EQ((ShardExtent{0, 4, 10, 16}.logical_width()), 6u);
  EXPECT_EQ((ShardExtent{0, 4, 10, 16}.physical_width()), 12u);
  // An end below the start is width 0, never a wrapped 2^32 - n.
  EXPECT_EQ((ShardExtent{0, 8, 3, 5}.logical_width()), 0u);
  EXPECT_EQ((ShardExtent{0, 8, 3, 5}.physical_width()), 0u);
}

}  // namespace
