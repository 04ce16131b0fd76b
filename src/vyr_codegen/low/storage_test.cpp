#include "vyr_codegen/low/storage.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/graph.hpp"

namespace {

using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::storage::AddressError;
using vyr_codegen::low::storage::logical_view_byte_spans;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::StorageError;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorType;

TEST(AddressError, MessagesAndDebugForms) {
  EXPECT_EQ(AddressError::unplaced_shard(7).message(), "shard 7 has no assigned address");
  EXPECT_EQ(vyr_support::debug(AddressError::unplaced_shard(7)), "UnplacedShard(7)");
  EXPECT_EQ(AddressError::overflow().message(), "storage address arithmetic overflowed");
  EXPECT_EQ(vyr_support::debug(AddressError::overflow()), "Overflow");
  EXPECT_EQ(AddressError::overflow().cause(), nullptr);
  EXPECT_NE(AddressError::unplaced_shard(7), AddressError::unplaced_shard(8));
}

// A row-major F16 shard of rows [2, 5) padded to 6 and columns [0, 3) padded
// to 4 of a [8, 3] tensor.
BlockValue padded_shard() {
  BlockValue shard;
  shard.id = BlockValueId(4);
  shard.tile = 1;
  shard.tensor_type = TensorType::make({8, 3}, Precision::f16(), Layout::row_sharded(1));
  shard.extents = {{0, 2, 5, 6}, {1, 0, 3, 4}};
  return shard;
}

TEST(LogicalViewByteSpans, LogicalRowsOfAPaddedShard) {
  const BlockValue shard = padded_shard();
  auto spans = logical_view_byte_spans(shard, ShardView{shard.id, {{0, 2, 5, 5}, {1, 0, 3, 3}}});
  ASSERT_TRUE(spans) << spans.error().message();
  // Rows are 4 elements (8 bytes) apart; 3 logical elements (6 bytes) each.
  EXPECT_EQ(*spans, (std::vector<ByteSpan>{{0, 6}, {8, 6}, {16, 6}}));
}

TEST(LogicalViewByteSpans, ViewOfAnotherShardIsRejected) {
  const BlockValue shard = padded_shard();
  auto spans = logical_view_byte_spans(shard, ShardView{BlockValueId(5), {{0, 2, 5, 5}, {1, 0, 3, 3}}});
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), StorageError::wrong_shard());
  EXPECT_EQ(spans.error().message(), "view does not refer to the supplied shard");
}

TEST(LogicalViewByteSpans, ViewOutsideTheShardIsInvalid) {
  const BlockValue shard = padded_shard();
  auto spans = logical_view_byte_spans(shard, ShardView{shard.id, {{0, 2, 7, 7}, {1, 0, 3, 3}}});
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), StorageError::invalid_view());
}

}  // namespace
