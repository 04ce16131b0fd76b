/*
 * Checks which partition counts survive, including caps from the tile limit and the empty results
 * for zero blocks or a zero limit.
 */
#include "vyr_codegen/planner/gemm/partitions.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::planner::gemm::distinct_partition_counts;
using Counts = std::vector<uint32_t>;

TEST(DistinctPartitionCounts, CountsThatChangeTheChunk) {
  // 10 blocks give chunks 10, 5, 4, 3, 2, 2, 2, 2 for counts 1 to 8, so only counts 1 to 5 start a
  // new chunk.
  EXPECT_EQ(distinct_partition_counts(10, 8), (Counts{1, 2, 3, 4, 5}));
  // 7 blocks: chunks 7, 4, 3, 2, 2, 2, 1.
  EXPECT_EQ(distinct_partition_counts(7, 64), (Counts{1, 2, 3, 4, 7}));
  EXPECT_EQ(distinct_partition_counts(16, 4), (Counts{1, 2, 3, 4}));
  EXPECT_EQ(distinct_partition_counts(1, 4), (Counts{1}));
  EXPECT_EQ(distinct_partition_counts(5, 1), (Counts{1}));
}

TEST(DistinctPartitionCounts, EmptyRanges) {
  EXPECT_TRUE(distinct_partition_counts(0, 8).empty());
  EXPECT_TRUE(distinct_partition_counts(8, 0).empty());
}

}  // namespace
