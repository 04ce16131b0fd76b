/*
 * Counts the exchange fragments needed to re-partition a tensor from one partition grid to
 * another. grid_fragments rejects pairs whose shape, precision or element order differ, resolves
 * both layouts into per-axis (start, physical_end) ranges, and hands them to endpoint_fragments.
 * That function finds the innermost axis where the grids cut differently, sums fragment-rounded
 * overlaps there, and scales by the longest partitions of the other axes, saturating instead of
 * wrapping.
 */
#include "vyr_codegen/estimate/movement.hpp"

#include <algorithm>

#include "vyr_codegen/estimate/cycles.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::estimate::movement {

namespace {

using storage::traversal::AxisRanges;
using tensor::layout::Precision;
using vyr_support::div_ceil;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

// Empty or reversed ranges count as 0, so an axis with no real partition yields 0 and zeroes any
// product it joins.
uint64_t longest_partition(const AxisRanges& axis) {
  uint64_t best = 0;
  for (const auto& [start, end] : axis) {
    if (end > start) best = std::max<uint64_t>(best, end - start);
  }
  return best;
}

// Product of the longest partitions of axes [first, last) of the grid.
uint64_t longest_product(const PartitionGrid& grid, size_t first, size_t last) {
  uint64_t product = 1;
  for (size_t i = first; i < last; ++i) product = saturating_mul(product, longest_partition(grid[i]));
  return product;
}

std::optional<PartitionGrid> grid_of(const tensor::layout::TensorType& type) {
  auto resolved = type.format.layout.resolve(type.shape);
  // Linear-block layouts have no per-axis grid, so they get the same absent result as a layout
  // that does not resolve.
  if (!resolved || resolved->linear_block) return std::nullopt;
  PartitionGrid grid;
  grid.reserve(resolved->axes.size());
  for (const auto& axis : resolved->axes) {
    AxisRanges ranges;
    ranges.reserve(axis.extents.size());
    for (const auto& e : axis.extents) ranges.emplace_back(e.start, e.physical_end);
    grid.push_back(std::move(ranges));
  }
  return grid;
}

}  // namespace

uint64_t endpoint_fragments(const PartitionGrid& first, const PartitionGrid& second, uint64_t element_size) {
  // The innermost axis on which the two grids cut differently.
  std::optional<size_t> mismatch;
  // Counting down makes the first difference found the innermost one; axes beyond the shorter grid
  // are never compared, only folded into the row bytes.
  for (size_t i = std::min(first.size(), second.size()); i-- > 0;) {
    if (first[i] != second[i]) {
      mismatch = i;
      break;
    }
  }
  if (!mismatch) {
    // Identical cuts move the largest partition whole: 4-byte elements with longest partitions 3
    // and 4096 give 49152 bytes, then rounded up to whole fragments.
    return div_ceil(saturating_mul(element_size, longest_product(first, 0, first.size())), cycles::fragment_bytes);
  }
  const size_t m = *mismatch;
  const uint64_t row_bytes = saturating_mul(element_size, longest_product(first, m + 1, first.size()));
  const AxisRanges& mine = first[m];
  const AxisRanges& theirs = second[m];
  uint64_t best = 0;
  size_t k = 0;
  for (const auto& [start, end] : mine) {
    while (k < theirs.size() && theirs[k].second <= start) ++k;
    uint64_t sum = 0;
    for (size_t j = k; j < theirs.size() && theirs[j].first < end; ++j) {
      const uint32_t lo = std::max(start, theirs[j].first);
      const uint32_t hi = std::min(end, theirs[j].second);
      const uint64_t overlap = hi > lo ? hi - lo : 0;
      // Each overlap is rounded to fragments on its own, so one partition meeting two halves costs
      // two roundings rather than one of the summed bytes.
      sum = saturating_add(sum, div_ceil(saturating_mul(row_bytes, overlap), cycles::fragment_bytes));
    }
    best = std::max(best, sum);
  }
  // Inner axes already sit in row_bytes; the outer axes multiply the best count by their longest
  // partitions.
  return saturating_mul(best, longest_product(first, 0, m));
}

std::optional<uint64_t> grid_fragments(const tensor::layout::TensorType& source,
                                       const tensor::layout::TensorType& destination) {
  const Precision a = source.format.precision;
  const Precision b = destination.format.precision;
  if (source.shape != destination.shape || a.kind != b.kind ||
      (a.kind == Precision::Kind::F8F143 && a.scale_exponent != b.scale_exponent) ||
      source.format.layout.order != destination.format.layout.order) {
    return std::nullopt;
  }
  std::optional<PartitionGrid> from = grid_of(source);
  std::optional<PartitionGrid> to = grid_of(destination);
  if (!from || !to) return std::nullopt;
  const uint64_t element = a.bytes();
  if (*from == *to) return endpoint_fragments(*from, *to, element);
  // Different cuts are compared digit by digit of each side's storage order.
  auto physical_from = storage::traversal::physical_partition_axes(source.format, *from);
  auto physical_to = storage::traversal::physical_partition_axes(destination.format, *to);
  if (!physical_from || !physical_to) return std::nullopt;
  // Sending and receiving can differ, as when one shard meets two versus one of two meeting one,
  // so the larger direction is returned.
  return std::max(endpoint_fragments(*physical_from, *physical_to, element),
                  endpoint_fragments(*physical_to, *physical_from, element));
}

}  // namespace vyr_codegen::estimate::movement
