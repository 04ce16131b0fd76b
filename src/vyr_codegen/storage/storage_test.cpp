/*
 * Pins the storage module with worked numbers. The tests cover the text and debug form of each
 * StorageError, physical widths and the 32-bit size limit, which views validate_view accepts or
 * rejects along with its single error log, and the byte spans of logical traversals. They also
 * check the AMP and block-major coordinate maps at telling indices and at each error. The final
 * test cross-checks both coordinate maps against traversal::digits by decoding every storage index
 * as a mixed-radix number through the digits.
 */
#include "vyr_codegen/storage/storage.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::storage;
using vyr_codegen::tensor::layout::Layout;
namespace log = vyr_support::log;
using K = BlockMajorOrder::Kind;
using Coords = std::pair<uint32_t, uint32_t>;

// Row-major format of the given precision; the other two Layout fields are left empty.
TensorFormat row_major(Precision p) { return {p, Layout{ElementOrder::row_major(), {}, {}}}; }
// The same with any element order, used for AMP and block-major cases.
TensorFormat with_order(ElementOrder o, Precision p) { return {p, Layout{std::move(o), {}, {}}}; }

TEST(StorageError, MessagesAndDebugForms) {
  struct Case {
    StorageError error;
    const char* message;
    const char* debug;
  };
  // One case per error kind, with both payload kinds included.
  const Case cases[] = {
      {StorageError::wrong_shard(), "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::invalid_view(), "view extents are not a valid subset of the shard", "InvalidView"},
      {StorageError::matrix_rank(), "matrix storage requires a tensor of rank at least two", "MatrixRank"},
      {StorageError::amp_block(AmpOrder::Left), "AMP Left storage dimensions are incompatible with its block shape",
       "AmpBlock { role: Left }"},
      {StorageError::block_major_block({K::Matrix, 8, 16}),
       "block-major Matrix { row_block: 8, column_block: 16 } storage dimensions are incompatible with its block "
       "shape",
       "BlockMajorBlock { order: Matrix { row_block: 8, column_block: 16 } }"},
      {StorageError::overflow(), "tensor storage size overflowed", "Overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // None of these errors wraps another.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  // Equality looks at the role payload as well as the kind.
  EXPECT_NE(StorageError::amp_block(AmpOrder::Left), StorageError::amp_block(AmpOrder::TransposedLeft));
}

TEST(TensorStorage, WidthsArePhysical) {
  const TensorFormat f = row_major(Precision::f16());
  // Extents read {axis, start, logical_end, physical_end}, so the widths are 8 - 4 = 4 and 16 - 0
  // = 16, with padding included.
  const std::vector<ShardExtent> extents{{0, 4, 6, 8}, {1, 0, 10, 16}};
  EXPECT_EQ((TensorStorage{f, extents}.widths()), (std::vector<uint32_t>{4, 16}));
  auto bytes = storage_bytes({f, extents});
  ASSERT_TRUE(bytes);
  // 2 bytes per F16 element times 4 * 16 elements.
  EXPECT_EQ(*bytes, 128u);
  // 65536 * 32768 * 2 = 2^32, one past the largest 32-bit size.
  const std::vector<ShardExtent> huge{{0, 0, 65536, 65536}, {1, 0, 32768, 32768}};
  EXPECT_EQ(storage_bytes({f, huge}), std::unexpected(StorageError::overflow()));
}

TEST(ValidateView, AcceptsViewsInsideTheShard) {
  const TensorFormat f = row_major(Precision::f16());
  // Axis 0 covers 4..8 with no padding; axis 1 holds data up to 6 and padding up to 8.
  const std::vector<ShardExtent> shard{{0, 4, 8, 8}, {1, 0, 6, 8}};
  // Accepted views: the whole shard, an interior box, a view ending in padding, and an empty view
  // at the shard's far edge.
  const std::vector<std::vector<ShardExtent>> valid{
      shard,
      {{0, 5, 6, 7}, {1, 2, 2, 4}},
      // Its logical end lies in the shard's padding (beyond 6, within 8).
      {{0, 4, 8, 8}, {1, 0, 7, 8}},
      {{0, 8, 8, 8}, {1, 0, 0, 0}},
  };
  // Captures log events so the test can show that accepted views log nothing.
  log::Capture capture;
  for (const auto& view : valid) EXPECT_TRUE(validate_view({f, shard}, view)) << vyr_support::debug(view);
  // Rank zero: an empty shard and an empty view fit.
  EXPECT_TRUE(validate_view({f, {}}, std::vector<ShardExtent>{}));
  EXPECT_TRUE(capture.find("tensor view falls outside its storage shard").empty());
}

TEST(ValidateView, RejectsAndLogsOnce) {
  const TensorFormat f = row_major(Precision::f16());
  const std::vector<ShardExtent> shard{{0, 4, 8, 8}, {1, 0, 6, 8}};
  struct Case {
    const char* name;
    std::vector<ShardExtent> shard;
    std::vector<ShardExtent> view;
  };
  // Each case breaks one condition of view_fits; the last two break the shard's own extents rather
  // than the view's.
  const Case cases[] = {
      {"start below the shard", shard, {{0, 3, 8, 8}, {1, 0, 6, 8}}},
      {"physical end past the shard", shard, {{0, 4, 8, 9}, {1, 0, 6, 8}}},
      {"logical end past its own physical end", shard, {{0, 4, 8, 8}, {1, 0, 6, 5}}},
      {"start past its logical end", shard, {{0, 6, 5, 8}, {1, 0, 6, 8}}},
      {"other axis number", shard, {{0, 4, 8, 8}, {0, 0, 6, 8}}},
      {"fewer extents", shard, {{0, 4, 8, 8}}},
      {"more extents", shard, {{0, 4, 8, 8}, {1, 0, 6, 8}, {2, 0, 1, 1}}},
      {"shard logical end past its physical end", {{0, 0, 9, 8}}, {{0, 0, 8, 8}}},
      {"shard start past its logical end", {{0, 5, 4, 8}}, {{0, 5, 5, 8}}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the expected count of one applies to each rejection.
    log::Capture capture;
    EXPECT_EQ(validate_view({f, c.shard}, c.view), std::unexpected(StorageError::invalid_view())) << c.name;
    auto events = capture.find("tensor view falls outside its storage shard");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "vyr_codegen::storage");
    // Logged fields carry the debug forms of the layout and of both extent lists.
    EXPECT_EQ(events[0].field_text("layout"), vyr_support::debug(f.layout));
    EXPECT_EQ(events[0].field_text("shard_extents"), vyr_support::debug(c.shard));
    EXPECT_EQ(events[0].field_text("view_extents"), vyr_support::debug(c.view));
  }
}

TEST(LogicalByteSpans, LogicalOrderWithTouchingSpansJoined) {
  const TensorFormat f = row_major(Precision::f16());
  // Row-major F16 4 x 8 shard, so one row is 16 bytes.
  const std::vector<ShardExtent> shard{{0, 0, 4, 4}, {1, 0, 8, 8}};
  // Rows 1..3, columns 2..6: offsets (1 * 8 + 2) * 2 = 20 and (2 * 8 + 2) * 2 = 36, each 4
  // elements, 8 bytes long.
  auto part = logical_byte_spans({f, shard}, std::vector<ShardExtent>{{0, 1, 3, 3}, {1, 2, 6, 6}});
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, (std::vector<ByteSpan>{{20, 8}, {36, 8}}));
  // Whole rows 1 and 2 are contiguous and come back as one 32-byte span at 16.
  auto rows = logical_byte_spans({f, shard}, std::vector<ShardExtent>{{0, 1, 3, 3}, {1, 0, 8, 8}});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ByteSpan>{{16, 32}}));

  // AMP Left storage of 2 x 32 F16: two column panels of 16; row 0 is the
  // first 32 bytes of each panel.
  const TensorFormat amp = with_order(ElementOrder::amp(AmpOrder::Left), Precision::f16());
  const std::vector<ShardExtent> matrix{{0, 0, 2, 2}, {1, 0, 32, 32}};
  auto row = logical_byte_spans({amp, matrix}, std::vector<ShardExtent>{{0, 0, 1, 1}, {1, 0, 32, 32}});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (std::vector<ByteSpan>{{0, 32}, {64, 32}}));

  // Rows 0..5 run past the 4-row shard, so validation rejects the view.
  EXPECT_EQ(logical_byte_spans({f, shard}, std::vector<ShardExtent>{{0, 0, 5, 5}, {1, 0, 8, 8}}),
            std::unexpected(StorageError::invalid_view()));
}

TEST(AmpMatrixCoordinates, TellingPositions) {
  struct Case {
    AmpOrder role;
    uint32_t rows;
    uint32_t columns;
    uint32_t index;
    Coords expected;
  };
  // F16, e = 16. Left 32 x 48 has 16-column panels of 512 elements, so index 16 starts row 1 and
  // index 512 starts panel 1 at column 16. TransposedRight 64 x 80 has 16 x 16 blocks of 256
  // elements. TransposedLeft 48 x 32 is Left on 32 x 48 with the result swapped.
  const Case cases[] = {
      {AmpOrder::Left, 32, 48, 0, {0, 0}},
      {AmpOrder::Left, 32, 48, 15, {0, 15}},
      {AmpOrder::Left, 32, 48, 16, {1, 0}},
      {AmpOrder::Left, 32, 48, 512, {0, 16}},
      {AmpOrder::TransposedRight, 64, 80, 16, {1, 0}},
      {AmpOrder::TransposedRight, 64, 80, 256, {0, 16}},
      {AmpOrder::TransposedLeft, 48, 32, 16, {0, 1}},
      {AmpOrder::TransposedLeft, 48, 32, 512, {16, 0}},
  };
  for (const Case& c : cases) {
    auto got = amp_matrix_coordinates(c.role, Precision::f16(), c.rows, c.columns, c.index);
    ASSERT_TRUE(got) << c.index;
    EXPECT_EQ(*got, c.expected) << vyr_support::debug(c.role) << " index " << c.index;
  }
}

TEST(AmpMatrixCoordinates, Errors) {
  const Precision f16 = Precision::f16();
  // 60 rows is not a multiple of 16, and in the next case 72 columns is not a multiple of e = 16;
  // TransposedRight reports both as InvalidView.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedRight, f16, 60, 80, 0),
            std::unexpected(StorageError::invalid_view()));
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedRight, f16, 64, 72, 0),
            std::unexpected(StorageError::invalid_view()));
  // 40 columns do not fill whole 16-column panels.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Left, f16, 32, 40, 0),
            std::unexpected(StorageError::amp_block(AmpOrder::Left)));
  // The transposed form checks, and names, the Left block shape.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedLeft, f16, 40, 32, 0),
            std::unexpected(StorageError::amp_block(AmpOrder::Left)));
  // The panel size 0x08000000 * e of this precision does not fit 32 bits.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Left, Precision::f8f143(0), 0x08000000, 32, 0),
            std::unexpected(StorageError::overflow()));
  // The 2^28 columns become the panel rows: 2^28 * 16 = 2^32.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedLeft, f16, 32, 0x10000000, 0),
            std::unexpected(StorageError::overflow()));
  // 0x0FFFFFFF * 16 = 0xFFFFFFF0 still fits, which shows the limit is exact.
  EXPECT_TRUE(amp_matrix_coordinates(AmpOrder::Left, f16, 0x0FFFFFFF, 16, 0));
  // Without elements there is no position to map.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Left, f16, 0, 16, 0), std::unexpected(StorageError::invalid_view()));
  // Zero columns pass both divisibility tests and reach the empty check.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedRight, f16, 16, 0, 0),
            std::unexpected(StorageError::invalid_view()));
}

TEST(BlockMajorMatrixCoordinates, TellingPositions) {
  // 64 x 16 blocks over 64 x 80 with e = 16: index 1 is the next row, 16 the next column, 256 the
  // second 16-row group, and 1024 (4 groups * 256) the second block column.
  const BlockMajorOrder order{K::Matrix, 64, 16};
  const std::pair<uint32_t, Coords> cases[] = {{1, {1, 0}}, {16, {0, 1}}, {256, {16, 0}}, {1024, {0, 16}}};
  for (const auto& [index, expected] : cases) {
    auto got = block_major_matrix_coordinates(order, Precision::f16(), 64, 80, index);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected) << index;
  }
  // TransposedMatrix on 80 x 64 maps as Matrix on 64 x 80: index 16 is (0, 1) there, so it is (1,
  // 0) here.
  auto transposed = block_major_matrix_coordinates({K::TransposedMatrix, 64, 16}, Precision::f16(), 80, 64, 16);
  ASSERT_TRUE(transposed);
  EXPECT_EQ(*transposed, (Coords{1, 0}));
}

TEST(BlockMajorMatrixCoordinates, Errors) {
  const Precision f16 = Precision::f16();
  struct Case {
    BlockMajorOrder order;
    uint32_t rows;
    uint32_t columns;
    StorageError error;
  };
  // Block-shape failures include a zero block, 48 rows against 64-row blocks and 72 columns
  // against 16-column blocks. The last case passes every block check (0 % 64 == 0) and fails only
  // as an empty matrix.
  const Case cases[] = {
      // 8 is not a multiple of 16 elements per 32 bytes.
      {{K::Matrix, 8, 16}, 64, 80, StorageError::block_major_block({K::Matrix, 8, 16})},
      {{K::Matrix, 64, 0}, 64, 80, StorageError::block_major_block({K::Matrix, 64, 0})},
      {{K::Matrix, 0, 16}, 64, 80, StorageError::block_major_block({K::Matrix, 0, 16})},
      {{K::Matrix, 64, 16}, 48, 80, StorageError::block_major_block({K::Matrix, 64, 16})},
      {{K::Matrix, 64, 16}, 64, 72, StorageError::block_major_block({K::Matrix, 64, 16})},
      // The transposed form reports the Matrix order with the same blocks.
      {{K::TransposedMatrix, 8, 16}, 80, 64, StorageError::block_major_block({K::Matrix, 8, 16})},
      {{K::Matrix, 64, 16}, 0, 80, StorageError::invalid_view()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_major_matrix_coordinates(c.order, f16, c.rows, c.columns, 0), std::unexpected(c.error))
        << vyr_support::debug(c.order);
  }
}

// The coordinate maps and the storage digits describe one storage order:
// every storage position maps to the same element through both.
TEST(MatrixCoordinates, AgreeWithTheStorageDigits) {
  struct Case {
    ElementOrder order;
    Precision precision;
    uint32_t rows;
    uint32_t columns;
  };
  // Sizes vary per axis and precision; widths are only as large as each order's divisibility rules
  // need.
  const Case cases[] = {
      {ElementOrder::amp(AmpOrder::Left), Precision::f16(), 6, 48},
      {ElementOrder::amp(AmpOrder::TransposedLeft), Precision::f32(), 24, 5},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), 32, 48},
      {ElementOrder::amp(AmpOrder::TransposedRight), Precision::f8f143(0), 16, 64},
      {ElementOrder::block_major({K::Matrix, 32, 16}), Precision::f16(), 64, 48},
      {ElementOrder::block_major({K::Matrix, 16, 8}), Precision::f32(), 32, 24},
      {ElementOrder::block_major({K::TransposedMatrix, 32, 16}), Precision::f16(), 48, 64},
  };
  for (const Case& c : cases) {
    const TensorFormat f = with_order(c.order, c.precision);
    // Whole-matrix shard without padding, so storage indices cover exactly rows * columns
    // elements.
    const std::vector<ShardExtent> extents{{0, 0, c.rows, c.rows}, {1, 0, c.columns, c.columns}};
    auto digits = vyr_codegen::storage::traversal::digits({f, extents});
    ASSERT_TRUE(digits) << vyr_support::debug(c.order);
    // Every storage index of the matrix is checked.
    for (uint32_t index = 0; index < c.rows * c.columns; ++index) {
      uint32_t coordinate[2] = {0, 0};
      uint32_t rest = index;
      // Digits are listed outermost first, so the index is peeled from the last digit: each value
      // is rest % count and adds value * unit to its axis. Example, Left 6 x 48 F16 with digits
      // (column, 16, 3), (row, 1, 6), (column, 1, 16): index 100 gives column 4, then row 0, then
      // column + 16, so (0, 20), which matches the AMP map.
      for (size_t d = digits->size(); d-- > 0;) {
        const auto& digit = (*digits)[d];
        coordinate[digit.axis] += rest % digit.count * digit.unit;
        rest /= digit.count;
      }
      // Each order is checked against its own map, and both maps are given the same precision and
      // shape.
      StorageResult<Coords> got =
          c.order.block_major() != nullptr
              ? block_major_matrix_coordinates(*c.order.block_major(), c.precision, c.rows, c.columns, index)
              : amp_matrix_coordinates(*c.order.amp(), c.precision, c.rows, c.columns, index);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, (Coords{coordinate[0], coordinate[1]})) << vyr_support::debug(c.order) << " index " << index;
    }
  }
}

}  // namespace
