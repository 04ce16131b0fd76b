/*
 * Lists each partition count from 1 to min(blocks, limit) whose largest chunk differs from the
 * previous count's.
 */
#include "vyr_codegen/planner/gemm/partitions.hpp"

#include <algorithm>

namespace vyr_codegen::planner::gemm {

std::vector<uint32_t> distinct_partition_counts(uint64_t blocks, uint64_t limit) {
  std::vector<uint32_t> out;
  const uint64_t last = std::min(blocks, limit);
  uint64_t previous = 0;
  for (uint64_t p = 1; p <= last; ++p) {
    // Ceiling division: 10 blocks give chunks 10, 5, 4, 3, 2, 2, so p = 6 is skipped.
    const uint64_t chunk = blocks / p + (blocks % p != 0 ? 1 : 0);
    if (p == 1 || chunk != previous) out.push_back(static_cast<uint32_t>(p));
    previous = chunk;
  }
  return out;
}

}  // namespace vyr_codegen::planner::gemm
