// Widths and element counts of kernel operand views, shared by the kernel
// families. A physical width includes the stored padding (physical_end -
// start), a logical width does not (logical_end - start). Malformed extents
// (an end below the start) count as width 0 rather than wrapping.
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

inline uint32_t physical_width(const ShardExtent& e) { return vyr_support::saturating_sub(e.physical_end, e.start); }
inline uint32_t logical_width(const ShardExtent& e) { return vyr_support::saturating_sub(e.logical_end, e.start); }

// Product of the physical widths, saturating; 1 for no axes.
inline uint64_t physical_elements(std::span<const ShardExtent> extents) {
  uint64_t n = 1;
  for (const ShardExtent& e : extents) n = vyr_support::saturating_mul<uint64_t>(n, physical_width(e));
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
    const auto next = vyr_support::checked_mul<uint32_t>(n, logical_width(e));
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
