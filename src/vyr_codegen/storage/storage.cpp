/*
 * Computes a shard's storage size, checks that a view fits its shard, lists a view's logical byte
 * spans and maps a storage index back to matrix (row, column) for AMP and block-major storage.
 * `validate_view` wraps `view_fits` and adds an error log. `logical_byte_spans` hands the view to
 * the traversal module, which validates it again, and flattens the resulting tree into spans. The
 * coordinate maps undo the storage orders that `traversal::digits` describes: AMP orders by direct
 * division, block-major orders through `matrix_coordinates`. TransposedLeft and TransposedMatrix
 * are served by swapping rows and columns on the way in and the coordinates on the way out.
 */
#include "vyr_codegen/storage/storage.hpp"

#include <limits>

#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::storage {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

// Narrows a (row, column) pair computed in 64 bits; either part above 2^32 - 1 becomes Overflow
// instead of a truncated value.
StorageResult<std::pair<uint32_t, uint32_t>> coordinates(uint64_t row, uint64_t column) {
  if (row > u32_max || column > u32_max) return std::unexpected(StorageError::overflow());
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(row), static_cast<uint32_t>(column)};
}

// Block-major `Matrix` storage of a rows x columns matrix; `TransposedMatrix`
// comes here with the matrix transposed.
StorageResult<std::pair<uint32_t, uint32_t>> matrix_coordinates(BlockMajorOrder order, uint64_t e, uint64_t rows,
                                                                uint64_t columns, uint64_t index) {
  const uint64_t rb = order.row_block;
  const uint64_t cb = order.column_block;
  // The block checks come before the zero test, so a zero-sized matrix with a bad block shape
  // reports the block error. rb must be a whole number of e-row groups because the innermost
  // storage level holds e consecutive rows of one column, 32 bytes.
  if (cb == 0 || rb == 0 || rows % rb != 0 || columns % cb != 0 || rb % e != 0) {
    return std::unexpected(StorageError::block_major_block(order));
  }
  // A matrix without elements has no storage position to map.
  if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
  // Storage runs block row, block column, group of e rows, column within block, row within group,
  // innermost last, so index = q * (e * cb) + r with column r / e and row r % e inside one group.
  // Example, 64 x 80 with 64 x 16 blocks and e = 16: index 256 gives q = 1, r = 0, then block_row
  // 0, block_column 0, group 1, so (16, 0); index 1024 gives q = 4, hence block_column 1 and (0,
  // 16).
  const uint64_t block_columns = columns / cb;
  const uint64_t groups = rb / e;
  const uint64_t q = index / (e * cb);
  const uint64_t r = index % (e * cb);
  const uint64_t block_row = q / (block_columns * groups);
  const uint64_t t = q % (block_columns * groups);
  const uint64_t block_column = t / groups;
  const uint64_t group = t % groups;
  return coordinates(block_row * rb + group * e + r % e, block_column * cb + r / e);
}

}  // namespace

// Only AmpBlock and BlockMajorBlock carry a payload, and it is printed through its debug form.
std::string StorageError::message() const {
  switch (kind_) {
    case Kind::WrongShard: return "view does not refer to the supplied shard";
    case Kind::InvalidView: return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank: return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape", vyr_support::dbg(role_));
    case Kind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         vyr_support::dbg(order_));
    case Kind::Overflow: return "tensor storage size overflowed";
  }
  // Reached only for a kind value outside the enumerators; the text is then empty.
  return {};
}

// Payload-free kinds print as the bare kind name, and the others as records such as `AmpBlock {
// role: Left }`.
void StorageError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::WrongShard: w.write("WrongShard"); break;
    case Kind::InvalidView: w.write("InvalidView"); break;
    case Kind::MatrixRank: w.write("MatrixRank"); break;
    case Kind::AmpBlock: w.record("AmpBlock").field("role", role_).finish(); break;
    case Kind::BlockMajorBlock: w.record("BlockMajorBlock").field("order", order_).finish(); break;
    case Kind::Overflow: w.write("Overflow"); break;
  }
}

// Widths run from start to physical_end, so padding beyond logical_end is counted.
std::vector<uint32_t> TensorStorage::widths() const {
  std::vector<uint32_t> w;
  w.reserve(extents.size());
  for (const ShardExtent& e : extents) w.push_back(e.physical_width());
  return w;
}

void ByteSpan::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ByteSpan").field("offset", offset).field("bytes", bytes).finish();
}

// Starts from the element size and multiplies in every axis width, so rank zero yields one
// element. Example: F16 widths 4 and 16 give 2 * 4 * 16 = 128 bytes.
StorageResult<uint32_t> storage_bytes(const TensorStorage& storage) {
  uint64_t size = storage.format.precision.bytes();
  for (const ShardExtent& e : storage.extents) {
    // Saturation keeps any oversized product at or above the limit.
    size = vyr_support::saturating_mul<uint64_t>(size, e.physical_width());
  }
  // A saturated product also lands here, so no wrapped size can pass.
  if (size > u32_max) return std::unexpected(StorageError::overflow());
  return static_cast<uint32_t>(size);
}

bool view_fits(const TensorStorage& storage, std::span<const ShardExtent> view) {
  // Differing rank fails at once; equal rank zero passes because the loop never runs.
  bool valid = view.size() == storage.extents.size();
  // Per axis, the shard's own extents must be ordered, the axis numbers must match, and the view's
  // start, logical end and physical end must nest inside [shard start, shard physical end]; the
  // loop stops at the first failure.
  for (size_t i = 0; valid && i < view.size(); ++i) {
    const ShardExtent& s = storage.extents[i];
    const ShardExtent& v = view[i];
    // The view may end its data inside the shard's padding: its logical end
    // is bounded by the shard's physical end only.
    valid = s.start <= s.logical_end && s.logical_end <= s.physical_end && v.axis == s.axis && s.start <= v.start &&
            v.start <= v.logical_end && v.logical_end <= v.physical_end && v.physical_end <= s.physical_end;
  }
  return valid;
}

StorageResult<void> validate_view(const TensorStorage& storage, std::span<const ShardExtent> view) {
  if (view_fits(storage, view)) return {};
  // The layout and both extent lists are logged as fields so the rejected pair can be
  // reconstructed from the log.
  VYR_ERROR("vyr_codegen::storage", "tensor view falls outside its storage shard",
            vyr_support::log::field("layout", storage.format.layout),
            vyr_support::log::field("shard_extents", storage.extents), vyr_support::log::field("view_extents", view));
  return std::unexpected(StorageError::invalid_view());
}

StorageResult<std::vector<ByteSpan>> logical_byte_spans(const TensorStorage& storage,
                                                        std::span<const ShardExtent> view) {
  // false selects logical element order. The traversal runs validate_view itself, so a bad view is
  // logged there and its InvalidView is passed on here.
  auto traversal = traversal::byte_traversal(storage, view, false);
  if (!traversal) return std::unexpected(traversal.error());
  std::vector<ByteSpan> spans;
  // Each span the iterator yields is appended in order; in the tests, two whole rows of eight F16
  // elements come back as one 32-byte span.
  traversal::SpanIter it = traversal->spans();
  while (auto span = it.next()) spans.push_back(*span);
  return spans;
}

StorageResult<std::pair<uint32_t, uint32_t>> amp_matrix_coordinates(AmpOrder role, Precision precision, uint32_t rows,
                                                                    uint32_t columns, uint32_t index) {
  // e is both the panel width and the block width in elements.
  const uint64_t e = precision.elements_per_32_bytes();
  switch (role) {
    case AmpOrder::Left:
    case AmpOrder::TransposedLeft: {
      // TransposedLeft is Left on the transposed matrix, so it checks (and
      // names) the Left block shape.
      const bool transposed = role == AmpOrder::TransposedLeft;
      // TransposedLeft works on the transposed shape: r and c swap, and the result swaps back at
      // the end.
      const uint64_t r = transposed ? columns : rows;
      const uint64_t c = transposed ? rows : columns;
      // Columns must fill whole e-wide panels; zero passes this test and is caught below.
      if (c % e != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Left));
      const uint64_t panel_size = r * e;
      // Tested before the zero check: r * e itself must fit 32 bits. TransposedLeft with 2^28
      // columns and e = 16 reaches 2^32 and overflows.
      if (panel_size > u32_max) return std::unexpected(StorageError::overflow());
      // Also guards the divisions below, since panel_size is zero when r is zero.
      if (r == 0 || c == 0) return std::unexpected(StorageError::invalid_view());
      // Each panel holds r rows of e elements, row after row. Example, Left 32 x 48 with e = 16:
      // panel_size 512, so index 16 is (1, 0) and index 512 starts panel 1 at (0, 16).
      const uint64_t panel = index / panel_size;
      const uint64_t within = index % panel_size;
      const uint64_t row = within / e;
      const uint64_t column = panel * e + within % e;
      return transposed ? coordinates(column, row) : coordinates(row, column);
    }
    case AmpOrder::TransposedRight: {
      // Blocks are 16 rows by e columns, stored block row by block row, with e-element rows inside
      // each block. Example, 64 x 80 with e = 16: index 256 is block 1, meaning block row 0 and
      // block column 1, so (0, 16).
      if (columns % e != 0 || rows % 16 != 0 || rows == 0 || columns == 0) {
        return std::unexpected(StorageError::invalid_view());
      }
      const uint64_t block_columns = columns / e;
      const uint64_t q = index / (16 * e);
      return coordinates(16 * (q / block_columns) + (index % (16 * e)) / e, (q % block_columns) * e + index % e);
    }
  }
  // Reached only for a role value outside the enumerators.
  return std::unexpected(StorageError::invalid_view());
}

StorageResult<std::pair<uint32_t, uint32_t>> block_major_matrix_coordinates(BlockMajorOrder order, Precision precision,
                                                                            uint32_t rows, uint32_t columns,
                                                                            uint32_t index) {
  const uint64_t e = precision.elements_per_32_bytes();
  // TransposedMatrix is Matrix storage of the columns x rows matrix, so the dimensions swap here
  // and the coordinates swap on return.
  if (order.kind == BlockMajorOrder::Kind::Matrix) return matrix_coordinates(order, e, rows, columns, index);
  // Matrix storage of the transposed matrix; its errors name the Matrix order.
  BlockMajorOrder matrix{BlockMajorOrder::Kind::Matrix, order.row_block, order.column_block};
  auto swapped = matrix_coordinates(matrix, e, columns, rows, index);
  // An error is passed on unchanged, so it names the Matrix order with the same blocks.
  if (!swapped) return swapped;
  return std::pair<uint32_t, uint32_t>{swapped->second, swapped->first};
}

}  // namespace vyr_codegen::storage
