// The partition counts worth trying when a count of blocks is split over at
// most a given number of tiles: only counts that change the per-tile chunk
// give a different split, so the others are left out.
#pragma once

#include <cstdint>
#include <vector>

namespace vyr_codegen::planner::gemm {

// The counts p from 1 to min(limit, blocks) at which ⌈blocks ÷ p⌉ first
// takes a new value, ascending; empty when blocks or limit is 0.
std::vector<uint32_t> distinct_partition_counts(uint64_t blocks, uint64_t limit);

}  // namespace vyr_codegen::planner::gemm
