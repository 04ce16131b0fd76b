// Element counts of kernel operand views, shared by the kernel families,
// over the saturating widths of ShardExtent.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::extents {

using binding::KernelError;
using binding::KernelResult;
using tensor::layout::ShardExtent;

// Product of the physical widths, saturating; 1 for no axes.
inline uint64_t physical_elements(std::span<const ShardExtent> extents) {
  uint64_t n = 1;
  for (const ShardExtent& e : extents) n = vyr_support::saturating_mul<uint64_t>(n, e.physical_width());
  return n;
}

// The physical element count as a u32, `ElementCountOverflow` above.
inline KernelResult<uint32_t> physical_elements_u32(std::span<const ShardExtent> extents) {
  const uint64_t n = physical_elements(extents);
  if (n > std::numeric_limits<uint32_t>::max()) return std::unexpected(KernelError::element_count_overflow());
  return static_cast<uint32_t>(n);
}

// Product of the logical widths in checked u32 arithmetic; 1 for no axes.
inline std::optional<uint32_t> logical_elements_u32(std::span<const ShardExtent> extents) {
  uint32_t n = 1;
  for (const ShardExtent& e : extents) {
    const auto next = vyr_support::checked_mul<uint32_t>(n, e.logical_width());
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// The physical row count (all axes but the last) as a u32,
// `ElementCountOverflow` above; 1 for fewer than two axes.
inline KernelResult<uint32_t> physical_rows_u32(std::span<const ShardExtent> extents) {
  if (extents.empty()) return 1u;
  return physical_elements_u32(extents.first(extents.size() - 1));
}

}  // namespace vyr_codegen::kernel::extents
