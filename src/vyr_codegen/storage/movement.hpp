// Copy geometry: the orders in which a copy walks its bytes, the pairing of
// a source byte stream with a destination byte stream, and the bytes of a
// destination shard that no copy writes (which tile lowering zeroes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/storage/traversal.hpp"

namespace vyr_codegen::storage::movement {

// How a copy walks the bytes of its views: logical element order, storage
// order, or panel by panel. Ordered by its number.
enum class CopyOrder : uint8_t { Semantic = 0, Physical = 1, Panels = 2 };
void debug_fmt(vyr_support::DebugWriter& w, CopyOrder order);

// Pairs two byte streams (anything with `std::optional<ByteSpan> next()`,
// normally `SpanIter`s) of equal length: calls visit(source offset,
// destination offset, length) for each longest run contiguous on both sides,
// in stream order. Zero-length spans are skipped. Streams of different
// lengths are `InvalidView`, found after the pieces of the common length have
// been visited.
template <class Source, class Destination, class Visit>
StorageResult<void> for_each_copy_span(Source& source, Destination& destination, Visit&& visit) {
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  auto next_nonempty = [](auto& stream) -> std::optional<ByteSpan> {
    while (std::optional<ByteSpan> s = stream.next()) {
      if (s->bytes != 0) return s;
    }
    return std::nullopt;
  };
  std::optional<ByteSpan> from = next_nonempty(source);
  std::optional<ByteSpan> to = next_nonempty(destination);
  while (from && to) {
    const uint32_t n = std::min(from->bytes, to->bytes);
    visit(from->offset, to->offset, n);
    if (uint64_t{from->offset} + n > limit || uint64_t{to->offset} + n > limit) {
      return std::unexpected(StorageError::overflow());
    }
    if (from->bytes > to->bytes) {
      *from = {from->offset + n, from->bytes - n};
    } else {
      from = next_nonempty(source);
    }
    if (to->bytes == n) {
      to = next_nonempty(destination);
    } else {
      *to = {to->offset + n, to->bytes - n};
    }
  }
  if (from || to) return std::unexpected(StorageError::invalid_view());
  return {};
}

// The gaps of [0, total) that no span of the traversal touches, in offset
// order. The traversal's stream must come in offset order (physical
// traversals and their unions); overlapping and repeated spans are allowed.
StorageResult<std::vector<ByteSpan>> uncovered_ranges(uint32_t total, const traversal::ByteTraversal& traversal);

namespace detail {
// The physical traversal of one view for coverage; without padding, only the
// view's real data (up to each `logical_end`) counts as covered.
StorageResult<traversal::ByteTraversal> coverage_traversal(const TensorStorage& storage,
                                                           std::span<const ShardExtent> view, bool include_padding);
}  // namespace detail

// The bytes of the shard's storage that none of the views covers. `views` is
// any range of extent lists; the first view that fails ends the operation
// with its error. With the shard's own extents as the only view and
// `include_padding` false, the result is exactly the shard's padding.
template <class Views>
StorageResult<std::vector<ByteSpan>> uncovered_bytes(const TensorStorage& storage, const Views& views,
                                                     bool include_padding) {
  auto size = storage_bytes(storage);
  if (!size) return std::unexpected(size.error());
  std::vector<traversal::ByteTraversal> traversals;
  for (const auto& view : views) {
    auto t = detail::coverage_traversal(storage, std::span<const ShardExtent>(view), include_padding);
    if (!t) return std::unexpected(t.error());
    traversals.push_back(std::move(*t));
  }
  return uncovered_ranges(*size, traversal::ByteTraversal::physical_union(traversals));
}

}  // namespace vyr_codegen::storage::movement
