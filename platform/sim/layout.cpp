/*
 * Converts between a matrix element's (row, column) and its storage index for each MatrixOrder,
 * and checks whether a layout's dimensions fit its order's blocks. misfit should come back empty
 * before at or index is used, because they divide by the group and block sizes and assume whole
 * blocks. The two block-major helpers serve both BlockMajor and its transposed form, which calls
 * them with the dimensions swapped.
 */
#include "sim/layout.hpp"

#include <fmt/format.h>

namespace vyr_sim {

namespace {

// Block-major storage of a rows x columns matrix: see the header.
MatrixCoordinate block_major_at(uint32_t rows, uint32_t columns, uint32_t e, uint32_t rb, uint32_t cb, uint32_t index) {
  (void)rows;
  // Splits the index into a group of E x cb elements (q) and an offset in it (r), then splits q
  // into block row, block column and group. Example: 64 x 80, E 16, rb 64, cb 16, index 256 gives
  // q 1, r 0, block row 0, block column 0, group 1, so (16, 0).
  const uint32_t block_columns = columns / cb, groups = rb / e;
  const uint32_t q = index / (e * cb), r = index % (e * cb);
  const uint32_t block_row = q / (block_columns * groups), t = q % (block_columns * groups);
  const uint32_t block_column = t / groups, group = t % groups;
  return {block_row * rb + group * e + r % e, block_column * cb + r / e};
}

uint32_t block_major_index(uint32_t columns, uint32_t e, uint32_t rb, uint32_t cb, uint32_t row, uint32_t column) {
  // The inverse of block_major_at. The block row is the outermost digit, so the row count never
  // enters. Example: (16, 0) in the same layout gives q = 1, so the index is 256.
  const uint32_t block_columns = columns / cb, groups = rb / e;
  const uint32_t q = ((row / rb) * block_columns + column / cb) * groups + (row % rb) / e;
  return q * e * cb + (column % cb) * e + row % e;
}

}  // namespace

std::string MatrixLayout::misfit() const {
  const uint32_t e = group;
  // Caught first because every blocked order divides by the group.
  if (e == 0) return "no element group";
  // Example: 70000 x 70000 is about 4.9e9 elements, past the 32-bit indices that at and index
  // return.
  if (elements() > UINT32_MAX) return fmt::format("{} x {} elements overflow 32 bits", rows, columns);
  switch (order) {
    case MatrixOrder::RowMajor:
      return {};
    case MatrixOrder::AmpLeft:
      if (columns % e != 0) return fmt::format("AMP left columns {} not a multiple of {}", columns, e);
      return {};
    case MatrixOrder::AmpTransposedLeft:
      if (rows % e != 0) return fmt::format("AMP transposed-left rows {} not a multiple of {}", rows, e);
      return {};
    case MatrixOrder::AmpTransposedRight:
      if (columns % e != 0 || rows % 16 != 0) {
        return fmt::format("AMP transposed-right {} x {} not in blocks of 16 x {}", rows, columns, e);
      }
      return {};
    case MatrixOrder::BlockMajor:
    case MatrixOrder::BlockMajorTransposed: {
      // The transposed form is the plain form of the transposed matrix.
      const bool plain = order == MatrixOrder::BlockMajor;
      const uint32_t r = plain ? rows : columns, c = plain ? columns : rows;
      // The zero checks come first so that the modulo tests never divide by zero.
      if (column_block == 0 || row_block == 0 || r % row_block != 0 || c % column_block != 0 || row_block % e != 0) {
        return fmt::format("block-major {} x {} not in blocks of {} x {} (groups of {})", r, c, row_block,
                           column_block, e);
      }
      return {};
    }
  }
  return "unknown order";
}

MatrixCoordinate MatrixLayout::at(uint32_t i) const {
  const uint32_t e = group;
  switch (order) {
    case MatrixOrder::RowMajor:
      return {i / columns, i % columns};
    case MatrixOrder::AmpLeft: {
      // p is one panel of E columns over all rows. Example: 32 x 48, E 16, i 512 gives p 512 and r
      // 0, so (0, 16).
      const uint32_t p = rows * e, r = i % p;
      return {r / e, (i / p) * e + r % e};
    }
    case MatrixOrder::AmpTransposedLeft: {
      const uint32_t p = columns * e, r = i % p;
      return {(i / p) * e + r % e, r / e};
    }
    case MatrixOrder::AmpTransposedRight: {
      const uint32_t block_columns = columns / e, q = i / (16 * e);
      return {16 * (q / block_columns) + (i % (16 * e)) / e, (q % block_columns) * e + i % e};
    }
    case MatrixOrder::BlockMajor:
      return block_major_at(rows, columns, e, row_block, column_block, i);
    case MatrixOrder::BlockMajorTransposed: {
      // The transposed matrix has the layout's columns as rows, so the helper gets the dimensions
      // swapped, and its answer is swapped back.
      const MatrixCoordinate t = block_major_at(columns, rows, e, row_block, column_block, i);
      return {t.column, t.row};
    }
  }
  return {};
}

uint32_t MatrixLayout::index(uint32_t row, uint32_t column) const {
  const uint32_t e = group;
  switch (order) {
    case MatrixOrder::RowMajor:
      return row * columns + column;
    case MatrixOrder::AmpLeft:
      return (column / e) * rows * e + row * e + column % e;
    case MatrixOrder::AmpTransposedLeft:
      return (row / e) * columns * e + column * e + row % e;
    case MatrixOrder::AmpTransposedRight:
      return ((row / 16) * (columns / e) + column / e) * 16 * e + (row % 16) * e + column % e;
    case MatrixOrder::BlockMajor:
      return block_major_index(columns, e, row_block, column_block, row, column);
    case MatrixOrder::BlockMajorTransposed:
      // Swaps the dimensions and the coordinates, as at does.
      return block_major_index(rows, e, row_block, column_block, column, row);
  }
  return 0;
}

}  // namespace vyr_sim
