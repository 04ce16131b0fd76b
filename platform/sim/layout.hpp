// The card's own maps between a matrix element and its place in tile
// storage. Storage is built from 32-byte groups of E elements (E = 32 / the
// element size: 16 for half precision, 32 for 8-bit floats).
//
// - RowMajor: rows one after the other.
// - AmpLeft: column panels of E columns; a panel holds its rows in order,
//   each row as E consecutive elements.
// - AmpTransposedLeft: AmpLeft of the transposed matrix: row panels of E
//   rows, each panel column by column, each column segment E elements.
// - AmpTransposedRight: blocks of 16 rows x E columns, block row by block
//   row; inside a block the 16 rows follow each other, E elements each.
// - BlockMajor: blocks of rb x cb elements, block row by block row; inside a
//   block, rb / E groups of E rows, each group its cb columns in order, each
//   column E consecutive elements (the group's E rows of that column).
// - BlockMajorTransposed: BlockMajor (same blocks) of the transposed matrix.
#pragma once

#include <cstdint>
#include <string>

namespace vyr_sim {

enum class MatrixOrder : uint8_t {
  RowMajor,
  AmpLeft,
  AmpTransposedLeft,
  AmpTransposedRight,
  BlockMajor,
  BlockMajorTransposed,
};

struct MatrixCoordinate {
  uint32_t row = 0;
  uint32_t column = 0;
  friend bool operator==(const MatrixCoordinate&, const MatrixCoordinate&) = default;
};

struct MatrixLayout {
  MatrixOrder order = MatrixOrder::RowMajor;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t group = 16;        // E: elements per 32 bytes
  uint32_t row_block = 0;     // block-major orders only
  uint32_t column_block = 0;  // block-major orders only

  // Why the dimensions do not fit the order's blocks, or empty when they do
  // (and rows x columns fits 32 bits).
  std::string misfit() const;
  uint64_t elements() const { return static_cast<uint64_t>(rows) * columns; }
  // The element that storage index `index` holds (index < elements()).
  MatrixCoordinate at(uint32_t index) const;
  // The storage index of element (row, column) (inside the matrix).
  uint32_t index(uint32_t row, uint32_t column) const;
};

}  // namespace vyr_sim
