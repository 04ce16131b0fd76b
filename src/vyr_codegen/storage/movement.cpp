/*
 * Holds the non-template parts of copy geometry: debug names for copy orders, the sweep that finds
 * unwritten gaps in a byte range, and the per-view coverage traversal that the header's
 * uncovered_bytes unions before sweeping.
 */
#include "vyr_codegen/storage/movement.hpp"

namespace vyr_codegen::storage::movement {

void debug_fmt(vyr_support::DebugWriter& w, CopyOrder order) {
  switch (order) {
    case CopyOrder::Semantic: w.write("Semantic"); break;
    case CopyOrder::Physical: w.write("Physical"); break;
    case CopyOrder::Panels: w.write("Panels"); break;
  }
}

StorageResult<std::vector<ByteSpan>> uncovered_ranges(uint32_t total, const traversal::ByteTraversal& traversal) {
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  std::vector<ByteSpan> gaps;
  uint64_t covered = 0;  // end of the covered prefix
  traversal::SpanIter it = traversal.spans();
  while (std::optional<ByteSpan> span = it.next()) {
    // Summed in 64 bits so the end cannot wrap; overflow is tested before the total, so a span
    // ending at 2^32 reports overflow, not invalid_view.
    const uint64_t end = uint64_t{span->offset} + span->bytes;
    if (end > limit) return std::unexpected(StorageError::overflow());
    if (end > total) return std::unexpected(StorageError::invalid_view());
    if (covered < span->offset) {
      gaps.push_back({static_cast<uint32_t>(covered), static_cast<uint32_t>(span->offset - covered)});
    }
    // The max keeps a span that lies inside bytes already covered from pulling the covered end
    // back.
    covered = std::max(covered, end);
  }
  // Total 64 with spans {4,12} and {40,8} gives {0,4}, {16,24}, then this tail {48,16}; an empty
  // stream gives all of [0, total).
  if (covered < total) gaps.push_back({static_cast<uint32_t>(covered), static_cast<uint32_t>(total - covered)});
  return gaps;
}

namespace detail {

StorageResult<traversal::ByteTraversal> coverage_traversal(const TensorStorage& storage,
                                                           std::span<const ShardExtent> view, bool include_padding) {
  std::vector<ShardExtent> extents(view.begin(), view.end());
  if (!include_padding) {
    // Clamping each axis's physical end to its logical end leaves padding out of what counts as
    // covered.
    for (ShardExtent& e : extents) e.physical_end = e.logical_end;
  }
  return traversal::byte_traversal(storage, extents, true);
}

}  // namespace detail

}  // namespace vyr_codegen::storage::movement
