// Local (same-tile) byte copies: the shape of the bytes a copy moves and the
// copy operation between two shards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::low::copy {

using vyr_codegen::storage::StorageResult;
using vyr_codegen::storage::traversal::StridedSpan;

// [source, destination] spans of one piece of a copy: the same bytes in the
// same order on both sides.
using SpanPair = std::array<StridedSpan, 2>;

// `Contiguous`: `bytes` consecutive bytes on both sides. `Strided`: `rows`
// rows of `row_bytes`, row k at k * `source_stride` after the source offset
// and k * `destination_stride` after the destination offset. The strided
// fields of a contiguous pattern mean nothing and are never compared.
struct CopyPattern {
  enum class Kind : uint32_t { Contiguous = 0, Strided = 1 };
  Kind kind = Kind::Contiguous;
  uint32_t rows = 0;
  uint32_t row_bytes = 0;
  uint32_t source_stride = 0;
  uint32_t destination_stride = 0;

  static constexpr CopyPattern contiguous() { return {}; }
  static constexpr CopyPattern strided(uint32_t rows, uint32_t row_bytes, uint32_t source_stride,
                                       uint32_t destination_stride) {
    return {Kind::Strided, rows, row_bytes, source_stride, destination_stride};
  }

  constexpr bool operator==(const CopyPattern& other) const {
    if (kind != other.kind) return false;
    return kind == Kind::Contiguous ||
           (rows == other.rows && row_bytes == other.row_bytes && source_stride == other.source_stride &&
            destination_stride == other.destination_stride);
  }
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A copy from one shard's storage into another's. In a `Strided` operation
// rows >= 2 and rows * row_bytes = bytes.
template <class ShardId>
struct CopyOperation {
  CopyPattern pattern;
  ShardId source{};
  uint32_t source_offset = 0;
  ShardId destination{};
  uint32_t destination_offset = 0;
  uint32_t bytes = 0;

  // The fewest copy operations that move the span pairs: merged in the given
  // order, or in destination order when that merges into fewer and no two
  // destination rows overlap. Copies within one storage root (`same_root`)
  // keep the given order, since reordering could read bytes already written.
  // Offsets or totals past 32 bits are `Overflow`.
  static StorageResult<std::vector<CopyOperation>> from_pair(ShardId source, ShardId destination, bool same_root,
                                                             std::span<const SpanPair> pairs);

  bool operator==(const CopyOperation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("CopyOperation")
        .field("pattern", pattern)
        .field("source", source)
        .field("source_offset", source_offset)
        .field("destination", destination)
        .field("destination_offset", destination_offset)
        .field("bytes", bytes)
        .finish();
  }
};

// A local copy bound to the storage of its two shards, with the word width
// its kernel moves (2, 4 or 8 bytes; strided copies never use 2) and how far
// the copied ranges, rounded up to the alignment, reach past each shard's
// storage.
struct CopyRun {
  CopyOperation<graph::BlockValueId> operation;
  uint32_t width = 0;
  uint32_t source_alignment = 0;  // max(width, 4)
  uint32_t source_overrun = 0;
  uint32_t destination_alignment = 0;  // max(width, 4)
  uint32_t destination_overrun = 0;

  // Checks the operation against its two shards (both roots on one tile,
  // both ranges inside their storage) and picks the word width. Malformed
  // patterns, misalignment, ranges past the storage and a tile mismatch are
  // `InvalidView`; ids that name no consistent shard `WrongShard`; 32-bit
  // overflow of ends and sizes `Overflow`.
  static StorageResult<CopyRun> bind(const CopyOperation<graph::BlockValueId>& operation,
                                     std::span<const graph::BlockValue> shards);

  // The copy kernel that moves it (defined with the copy kernels). A width
  // the binding never chooses stops the process.
  kernel::binding::KernelCall call() const;

  bool operator==(const CopyRun&) const = default;
};

}  // namespace vyr_codegen::low::copy
