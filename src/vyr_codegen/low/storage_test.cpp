/*
 * Tests the addressing helpers: AddressError's text and debug forms, the alias walk with its
 * summed shifts and cycle guard, ShardView::bind's checks, and shard_storage_bytes up to its
 * overflow limit. f16_shard gives each shard a Staging definition by default, which makes it a
 * storage root unless an alias definition is passed in.
 */
#include "vyr_codegen/low/storage.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::low::storage::AddressError;

TEST(AddressError, MessagesAndDebugForms) {
  // The message and debug forms both carry the shard number.
  EXPECT_EQ(AddressError::unplaced_shard(7).message(), "shard 7 has no assigned address");
  EXPECT_EQ(vyr_support::debug(AddressError::unplaced_shard(7)), "UnplacedShard(7)");
  EXPECT_EQ(AddressError::overflow().message(), "storage address arithmetic overflowed");
  EXPECT_EQ(vyr_support::debug(AddressError::overflow()), "Overflow");
  // An AddressError has no cause.
  EXPECT_EQ(AddressError::overflow().cause(), nullptr);
  // Equality compares the kind and the shard, so two UnplacedShard errors for different shards
  // differ.
  EXPECT_NE(AddressError::unplaced_shard(7), AddressError::unplaced_shard(8));
}

}  // namespace

#include "vyr_codegen/low/graph.hpp"

namespace {

using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::low::graph::ShardView;
using vyr_codegen::low::storage::resolve_root;
using vyr_codegen::low::storage::shard_storage_bytes;
using vyr_codegen::low::storage::storage_location;
using vyr_codegen::storage::StorageError;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorType;

// The tensor's dimensions are the physical ends of the extents, so the shard's storage is exactly
// its extents; with no extents the tensor has no dimensions.
BlockValue f16_shard(uint32_t id, std::vector<ShardExtent> extents, uint16_t tile = 0,
                     ShardDefinition definition = {ShardDefinition::Staging{}}) {
  std::vector<uint32_t> dims;
  for (const ShardExtent& e : extents) dims.push_back(e.physical_end);
  return {BlockValueId(id), tile, TensorType::make(dims, Precision::f16(), Layout::logical_linear(1, 1)),
          std::move(extents), std::move(definition)};
}

TEST(StorageLocation, SumsShiftsToTheRoot) {
  // Shard 0 shifts +64 onto 1, shard 1 shifts -16 onto 2, and shard 2 is a Staging root, so the
  // walk ends at 2 with 64 - 16 = 48.
  const std::vector<BlockValue> shards{
      f16_shard(0, {{0, 0, 8, 8}}, 0, {ShardDefinition::ShiftedAlias{BlockValueId(1), 64}}),
      f16_shard(1, {{0, 0, 8, 8}}, 0, {ShardDefinition::ShiftedAlias{BlockValueId(2), -16}}),
      f16_shard(2, {{0, 0, 8, 8}})};
  EXPECT_EQ(storage_location(shards, BlockValueId(0)), std::pair(BlockValueId(2), int64_t{48}));
  EXPECT_EQ(resolve_root(shards, BlockValueId(0)), std::pair(BlockValueId(2), int64_t{48}));
}

TEST(StorageLocation, AliasCycleStopsOnAnAlias) {
  // Two plain aliases point at each other, so the walk runs the full guard of 2 + 2 = 4 links and
  // stops on an alias, which resolve_root rejects as InvalidView.
  const std::vector<BlockValue> shards{f16_shard(0, {{0, 0, 8, 8}}, 0, {ShardDefinition::Alias{BlockValueId(1)}}),
                                       f16_shard(1, {{0, 0, 8, 8}}, 0, {ShardDefinition::Alias{BlockValueId(0)}})};
  const BlockValueId stop = storage_location(shards, BlockValueId(0)).first;
  EXPECT_FALSE(shards[stop.index()].definition.is_root());
  EXPECT_EQ(resolve_root(shards, BlockValueId(0)), std::unexpected(StorageError::invalid_view()));
}

TEST(ShardViewBind, ChecksTheViewAgainstItsOwnShard) {
  // Shard 0 lies on tile 3 but aliases a root on tile 4, so binding it fails the same-tile check.
  const std::vector<BlockValue> shards{f16_shard(0, {{0, 0, 8, 8}}, 3, {ShardDefinition::Alias{BlockValueId(1)}}),
                                       f16_shard(1, {{0, 0, 16, 16}}, 4), f16_shard(2, {{0, 0, 8, 8}}, 3)};
  EXPECT_EQ(ShardView{BlockValueId(0)}.bind(shards), std::unexpected(StorageError::invalid_view()));
  // Id 7 is outside the three-shard list, which gives WrongShard.
  EXPECT_EQ(ShardView{BlockValueId(7)}.bind(shards), std::unexpected(StorageError::wrong_shard()));
  // The extent's last field, 9, passes the shard's physical end of 8, so validate_view rejects the
  // view.
  const ShardView past{BlockValueId(2), {{0, 0, 8, 9}}};
  EXPECT_EQ(past.bind(shards), std::unexpected(StorageError::invalid_view()));
  // A view inside shard 2, which is its own root, binds with root 2 and offset 0.
  const ShardView inside{BlockValueId(2), {{0, 2, 6, 8}}};
  const auto bound = inside.bind(shards);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->shard, &shards[2]);
  EXPECT_EQ(bound->root, BlockValueId(2));
  EXPECT_EQ(bound->offset, 0);
}

TEST(ShardStorageBytes, PhysicalWidthsTimesElementSize) {
  // 80 bytes is 2 bytes per f16 element times widths 4 and 10, so the first extent counts 4, not
  // 3.
  EXPECT_EQ(shard_storage_bytes(f16_shard(0, {{0, 0, 3, 4}, {1, 0, 10, 10}})), 80u);
  // With no extents, only the element size remains: 2 bytes.
  EXPECT_EQ(shard_storage_bytes(f16_shard(0, {})), 2u);
  // 0x8000 * 0xFFFF * 2 = 0xFFFF0000, which still fits in 32 bits.
  EXPECT_EQ(shard_storage_bytes(f16_shard(0, {{0, 0, 0x8000, 0x8000}, {1, 0, 0xFFFF, 0xFFFF}})),
            0x8000u * 0xFFFFu * 2u);
  // 0x8000 * 0x10000 * 2 = 2^32, one past the 32-bit range, which gives Overflow.
  EXPECT_EQ(shard_storage_bytes(f16_shard(0, {{0, 0, 0x8000, 0x8000}, {1, 0, 0x10000, 0x10000}})),
            std::unexpected(StorageError::overflow()));
}

}  // namespace
