// How one tile shard of a tensor lies in tile memory and which part of it a
// view addresses: the storage description, byte spans, the check that a view
// fits its shard, and the coordinate maps of AMP and block-major storage.
// `StorageError` is the error of the whole storage module.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::storage {

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;

class StorageError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow };

  static StorageError wrong_shard() { return StorageError(Kind::WrongShard); }
  static StorageError invalid_view() { return StorageError(Kind::InvalidView); }
  static StorageError matrix_rank() { return StorageError(Kind::MatrixRank); }
  static StorageError amp_block(AmpOrder role) {
    StorageError e(Kind::AmpBlock);
    e.role_ = role;
    return e;
  }
  static StorageError block_major_block(BlockMajorOrder order) {
    StorageError e(Kind::BlockMajorBlock);
    e.order_ = order;
    return e;
  }
  static StorageError overflow() { return StorageError(Kind::Overflow); }

  Kind kind() const { return kind_; }
  AmpOrder role() const { return role_; }           // AmpBlock
  BlockMajorOrder order() const { return order_; }  // BlockMajorBlock

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const StorageError&) const = default;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  AmpOrder role_ = AmpOrder::Left;
  BlockMajorOrder order_;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// One shard: its format and one extent per tensor axis, outermost first. It
// borrows both; they must outlive it.
struct TensorStorage {
  const TensorFormat& format;
  std::span<const ShardExtent> extents;

  // Physical width (`physical_end - start`) of every axis, in axis order.
  std::vector<uint32_t> widths() const;
};

// A contiguous byte range of a shard's storage.
struct ByteSpan {
  uint32_t offset = 0;
  uint32_t bytes = 0;

  bool operator==(const ByteSpan&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The shard's storage size: product of its physical widths times the element
// size. Storage of 2^32 bytes or more is `Overflow`.
StorageResult<uint32_t> storage_bytes(const TensorStorage& storage);

// The one check that a view fits its shard; every traversal calls it first.
// A failure is logged at error level and returned as `InvalidView`.
StorageResult<void> validate_view(const TensorStorage& storage, std::span<const ShardExtent> view);
// The test `validate_view` makes, without reporting a failure.
bool view_fits(const TensorStorage& storage, std::span<const ShardExtent> view);

// The view's bytes in logical element order, touching spans joined.
StorageResult<std::vector<ByteSpan>> logical_byte_spans(const TensorStorage& storage,
                                                        std::span<const ShardExtent> view);

// The (row, column) of a rows x columns matrix held in the `index`-th
// element of its AMP storage.
StorageResult<std::pair<uint32_t, uint32_t>> amp_matrix_coordinates(AmpOrder role, Precision precision, uint32_t rows,
                                                                    uint32_t columns, uint32_t index);
// The same for block-major storage.
StorageResult<std::pair<uint32_t, uint32_t>> block_major_matrix_coordinates(BlockMajorOrder order, Precision precision,
                                                                            uint32_t rows, uint32_t columns,
                                                                            uint32_t index);

}  // namespace vyr_codegen::storage
