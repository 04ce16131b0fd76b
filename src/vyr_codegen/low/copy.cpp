/*
 * Builds and checks local copy operations. from_pair turns span pairs into the fewest coalesced
 * operations, trying destination order only when the two sides lie in different storage roots and
 * no destination rows overlap. CopyRun::bind validates one operation's pattern, picks its word
 * width through the copy kernels, and checks each side against its shard: both roots, reached
 * through whole-shard views, must be on one tile, and each range must end inside the shard's own
 * storage. Any reach past that storage after rounding up to the alignment is kept as overrun.
 */
#include "vyr_codegen/low/copy.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::low::copy {

using graph::BlockValue;
using graph::BlockValueId;
using vyr_codegen::storage::StorageError;
using vyr_support::checked_add;
using vyr_support::checked_align_up;
using vyr_support::checked_mul;

// Stale strided fields of a contiguous pattern are not printed, matching the equality that ignores
// them.
void CopyPattern::debug_fmt(vyr_support::DebugWriter& w) const {
  if (kind == Kind::Contiguous) {
    w.write("Contiguous");
    return;
  }
  w.record("Strided")
      .field("rows", rows)
      .field("row_bytes", row_bytes)
      .field("source_stride", source_stride)
      .field("destination_stride", destination_stride)
      .finish();
}

namespace {

// Whether some byte is written by two of the pairs, which are sorted by
// destination offset: each pair is only compared with the later pairs that
// start before its last destination row ends.
bool destinations_overlap(std::span<const SpanPair> sorted) {
  for (size_t i = 0; i < sorted.size(); ++i) {
    const StridedSpan& d = sorted[i][1];
    // End of the last destination row, summed in 64 bits so it cannot wrap; a row count of 0
    // counts as one row. For offset 0, 16 bytes and 1 row the end is 16.
    const uint64_t end =
        uint64_t{d.offset} + d.bytes + (uint64_t{std::max<uint32_t>(d.rows, 1)} - 1) * uint64_t{d.stride};
    // Later pairs start no earlier, so once one starts at or past this end none after it can touch
    // d.
    for (size_t j = i + 1; j < sorted.size() && sorted[j][1].offset < end; ++j) {
      if (d.overlaps_rows(sorted[j][1])) return true;
    }
  }
  return false;
}

std::unexpected<StorageError> invalid_view() { return std::unexpected(StorageError::invalid_view()); }

// The storage root of a shard, checked through a whole-shard view.
StorageResult<BlockValueId> checked_root(std::span<const BlockValue> shards, BlockValueId shard) {
  if (shard.index() >= shards.size()) return std::unexpected(StorageError::wrong_shard());
  // The view over the shard's full extents is bound only to reach its root; any error from that
  // binding is returned unchanged.
  const auto bound = storage::bind_view(shards, shard, shards[shard.index()].extents);
  if (!bound) return std::unexpected(bound.error());
  return bound->root;
}

// One side of a copy checked against its shard: where its range ends once
// rounded up to whole alignment units, beyond the shard's storage.
struct BoundSide {
  BlockValueId root;
  uint32_t overrun = 0;
};

StorageResult<BoundSide> bind_side(std::span<const BlockValue> shards, BlockValueId shard, uint32_t offset,
                                   uint32_t stride, const CopyOperation<BlockValueId>& operation,
                                   uint32_t alignment) {
  const auto root = checked_root(shards, shard);
  if (!root) return std::unexpected(root.error());
  const auto bytes = storage::shard_storage_bytes(shards[shard.index()]);
  if (!bytes) return std::unexpected(bytes.error());
  // Strided ends are offset + (rows - 1) * stride + row_bytes, e.g. 3 rows of 4 bytes with stride
  // 4 from offset 0 end at 12; rows >= 2 is checked by CopyRun::bind first, so rows - 1 does not
  // wrap.
  std::optional<uint32_t> end;
  if (operation.pattern.kind == CopyPattern::Kind::Strided) {
    const CopyPattern& p = operation.pattern;
    const std::optional<uint32_t> rows_span = checked_mul(p.rows - 1, stride);
    end = rows_span ? checked_add(offset, *rows_span) : std::nullopt;
    end = end ? checked_add(*end, p.row_bytes) : std::nullopt;
  } else {
    end = checked_add(offset, operation.bytes);
  }
  // A 32-bit wrap anywhere in the end is Overflow, reported before the range check.
  if (!end) return std::unexpected(StorageError::overflow());
  // The end may equal the storage size; only a range past it is invalid.
  if (*end > *bytes) return invalid_view();
  const std::optional<uint32_t> raised = checked_align_up(*end, alignment);
  if (!raised) return std::unexpected(StorageError::overflow());
  // Example: 6 bytes from offset 4 end at 10 in 10 bytes of storage; raised to a 4-byte unit that
  // is 12, an overrun of 2.
  return BoundSide{*root, *raised > *bytes ? *raised - *bytes : 0};
}

}  // namespace

template <class ShardId>
StorageResult<std::vector<CopyOperation<ShardId>>> CopyOperation<ShardId>::from_pair(ShardId source,
                                                                                  ShardId destination,
                                                                                  bool same_root,
                                                                                  std::span<const SpanPair> pairs) {
  // The given order is tried first; its error, a same-root copy, or a result of at most one
  // operation is returned as it stands.
  auto first = kernel::copy::coalesce_copies(source, destination, pairs);
  if (!first || same_root || first->size() <= 1) return first;
  // Orders by destination offset, then source offset, so equal destinations still sort by their
  // source.
  const auto by_destination = [](const SpanPair& a, const SpanPair& b) {
    return std::pair(a[1].offset, a[0].offset) < std::pair(b[1].offset, b[0].offset);
  };
  // Pairs already in destination order would coalesce into the same list
  // again.
  if (std::is_sorted(pairs.begin(), pairs.end(), by_destination)) return first;
  std::vector<SpanPair> sorted(pairs.begin(), pairs.end());
  // Stable, so pairs with equal keys keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(), by_destination);
  // Overlapping destination rows stay in the given order so the later write still lands last.
  if (destinations_overlap(sorted)) return first;
  auto second = kernel::copy::coalesce_copies(source, destination, std::span<const SpanPair>(sorted));
  if (!second) return std::unexpected(second.error());
  // Only strictly fewer operations replace the given order; a tie keeps it.
  if (second->size() < first->size()) return second;
  return first;
}

// Explicit instantiations for the two shard id types, since the template body is defined in this
// file.
template StorageResult<std::vector<CopyOperation<BlockValueId>>> CopyOperation<BlockValueId>::from_pair(
    BlockValueId, BlockValueId, bool, std::span<const SpanPair>);
template StorageResult<std::vector<CopyOperation<std::monostate>>> CopyOperation<std::monostate>::from_pair(
    std::monostate, std::monostate, bool, std::span<const SpanPair>);

StorageResult<CopyRun> CopyRun::bind(const CopyOperation<BlockValueId>& operation,
                                     std::span<const BlockValue> shards) {
  const CopyPattern& p = operation.pattern;
  if (p.kind == CopyPattern::Kind::Strided) {
    // A strided pattern needs at least two non-empty rows whose product neither wraps nor differs
    // from bytes; 2 rows of 16 with 48 bytes is rejected.
    const std::optional<uint32_t> total = checked_mul(p.rows, p.row_bytes);
    if (p.rows < 2 || p.row_bytes == 0 || !total || *total != operation.bytes) return invalid_view();
  } else if (operation.bytes == 0) {
    return invalid_view();
  }
  const uint32_t width =
      kernel::copy::word_width(p, operation.source_offset, operation.destination_offset, operation.bytes);
  // A width of 0 means no word size fits the offsets and length.
  if (width == 0) return invalid_view();
  // Both sides are rounded to at least 4 bytes, so a 2-byte copy still checks whole 4-byte units.
  const uint32_t alignment = std::max<uint32_t>(width, 4);

  const auto source =
      bind_side(shards, operation.source, operation.source_offset, p.source_stride, operation, alignment);
  if (!source) return std::unexpected(source.error());
  // Every source error is reported before any destination error.
  const auto destination_root = checked_root(shards, operation.destination);
  if (!destination_root) return std::unexpected(destination_root.error());
  // Tiles are compared on the two roots, so an alias on this tile whose root lies on another tile
  // is rejected.
  if (shards[destination_root->index()].tile != shards[source->root.index()].tile) return invalid_view();
  const auto destination = bind_side(shards, operation.destination, operation.destination_offset,
                                     p.destination_stride, operation, alignment);
  if (!destination) return std::unexpected(destination.error());
  return CopyRun{operation, width, alignment, source->overrun, alignment, destination->overrun};
}

}  // namespace vyr_codegen::low::copy
