#include "vyr_codegen/estimate/tensor.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vyr_codegen::estimate::maximum_shard_bytes;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

constexpr uint64_t max = std::numeric_limits<uint64_t>::max();

TEST(MaximumShardBytes, Table) {
  Layout unresolvable = Layout::row_sharded(2);
  unresolvable.tiling.tile_count = 3;
  Layout linear_unresolvable = Layout::logical_linear(4, 0);
  struct Case {
    const char* what;
    TensorType type;
    uint64_t bytes;
  };
  const Case cases[] = {
      // 14 elements in blocks of 2 over 4 tiles: at most 2 blocks per tile.
      {"linear", TensorType::make({2, 7}, Precision::f16(), Layout::logical_linear(4, 2)), 8},
      // 10 rows over 4 tiles: at most 3 rows of 6.
      {"rows", TensorType::make({10, 6}, Precision::f32(), Layout::row_sharded(4)), 72},
      // Columns padded to 64 and rows to the row block of 16.
      {"padded", TensorType::make({20, 100}, Precision::f16(), Layout::block_major_matrix(16, 2)), 2 * 32 * 64},
      {"whole", TensorType::make({3, 5}, Precision::f8f143(0), Layout{}), 15},
      {"unresolvable", TensorType::make({8, 4}, Precision::f16(), unresolvable), max},
      {"linear unresolvable", TensorType::make({8, 4}, Precision::f16(), linear_unresolvable), max},
      {"saturating", TensorType::make({0xFFFFFFFF, 0xFFFFFFFF, 4}, Precision::f32(), Layout{}), max},
  };
  for (const Case& c : cases) EXPECT_EQ(maximum_shard_bytes(c.type), c.bytes) << c.what;
}

}  // namespace
