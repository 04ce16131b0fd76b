#include "vyr_codegen/low/storage.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/testing.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::low::storage::AddressError;
using vyr_codegen::low::storage::AddressOverrides;
using vyr_codegen::low::storage::bind_view;
using vyr_codegen::low::storage::logical_view_byte_spans;
using vyr_codegen::low::storage::resolve_address;
using vyr_codegen::low::storage::shard_storage_bytes;
using vyr_codegen::low::storage::ShardAddresses;
using vyr_codegen::low::storage::storage_location;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::StorageError;
using vyr_codegen::supervisor::TileAddress;

TEST(AddressError, MessagesAndDebugForms) {
  EXPECT_EQ(AddressError::unplaced_shard(7).message(), "shard 7 has no assigned address");
  EXPECT_EQ(vyr_support::debug(AddressError::unplaced_shard(7)), "UnplacedShard(7)");
  EXPECT_EQ(AddressError::overflow().message(), "storage address arithmetic overflowed");
  EXPECT_EQ(vyr_support::debug(AddressError::overflow()), "Overflow");
  EXPECT_EQ(AddressError::overflow().cause(), nullptr);
  EXPECT_NE(AddressError::unplaced_shard(7), AddressError::unplaced_shard(8));
}

// shard 0 owns its storage; 1 starts 16 bytes before it; 2 starts 64 bytes
// after 1.
std::vector<BlockValue> shifted_chain() {
  return {shard(0, dense({64}), owned()), shard(1, dense({64}), shifted(0, -16)), shard(2, dense({8}), shifted(1, 64))};
}

TEST(StorageLocation, SumsShiftsDownToTheRoot) {
  const auto shards = shifted_chain();
  EXPECT_EQ(storage_location(shards, BlockValueId(2)), std::make_pair(BlockValueId(0), int64_t{48}));
  EXPECT_EQ(storage_location(shards, BlockValueId(1)), std::make_pair(BlockValueId(0), int64_t{-16}));
  EXPECT_EQ(storage_location(shards, BlockValueId(0)), std::make_pair(BlockValueId(0), int64_t{0}));
}

TEST(StorageLocation, StopsOutsideTheListWithoutFailing) {
  const std::vector<BlockValue> shards{shard(0, dense({8}), shifted(9, 4))};
  EXPECT_EQ(storage_location(shards, BlockValueId(0)), std::make_pair(BlockValueId(9), int64_t{4}));
}

// Two shards that alias each other, 1 and 10 bytes apart.
std::vector<BlockValue> alias_cycle() {
  return {shard(0, dense({8}), shifted(1, 1)), shard(1, dense({8}), shifted(0, 10))};
}

TEST(StorageLocation, AliasCycleStopsAfterShardCountPlusTwoLinks) {
  // Four links from shard 0: 0 -> 1 -> 0 -> 1 -> 0, adding 1 + 10 + 1 + 10.
  EXPECT_EQ(storage_location(alias_cycle(), BlockValueId(0)), std::make_pair(BlockValueId(0), int64_t{22}));
  EXPECT_EQ(storage_location(alias_cycle(), BlockValueId(1)), std::make_pair(BlockValueId(1), int64_t{22}));
}

TEST(BindView, ResolvesRootAndOffset) {
  const auto shards = shifted_chain();
  const Extents part{{0, 2, 6, 6}};
  const auto bound = bind_view(shards, BlockValueId(2), part);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(&bound->shard, &shards[2]);
  EXPECT_EQ(bound->root, BlockValueId(0));
  EXPECT_EQ(bound->offset, 48);
  EXPECT_EQ(std::vector<ShardExtent>(bound->extents.begin(), bound->extents.end()), part);
  // Through the member form too.
  EXPECT_EQ(ShardView(BlockValueId(2), part).bind(shards)->root, BlockValueId(0));
}

TEST(BindView, Failures) {
  const auto wrong_shard = StorageError::wrong_shard();
  const auto invalid_view = StorageError::invalid_view();
  struct Case {
    const char* name;
    std::vector<BlockValue> shards;
    uint32_t view_shard;
    Extents extents;
    StorageError expected;
  };
  std::vector<BlockValue> renumbered{shard(0, dense({8}), owned())};
  renumbered[0].id = BlockValueId(3);
  std::vector<BlockValue> bad_root{shard(0, dense({8}), owned()), shard(1, dense({8}), alias(0))};
  bad_root[0].id = BlockValueId(5);
  const Case cases[] = {
      {"shard outside the list", {shard(0, dense({8}), owned())}, 1, dense({8}), wrong_shard},
      {"inconsistent shard id", renumbered, 0, dense({8}), wrong_shard},
      {"walk leaves the list", {shard(0, dense({8}), alias(4))}, 0, dense({8}), wrong_shard},
      {"alias cycle", alias_cycle(), 0, dense({8}), invalid_view},
      {"root on another tile", {shard(0, dense({8}), owned(), 4), shard(1, dense({8}), alias(0), 3)}, 1,
       dense({8}), invalid_view},
      {"inconsistent root id", bad_root, 1, dense({8}), invalid_view},
      {"one more axis than the shard", {shard(0, dense({8}), owned())}, 0, dense({8, 1}), invalid_view},
      {"physical end past the shard", {shard(0, dense({8}), owned())}, 0, {{0, 0, 8, 9}}, invalid_view},
  };
  for (const Case& c : cases) {
    const auto bound = bind_view(c.shards, BlockValueId(c.view_shard), c.extents);
    ASSERT_FALSE(bound.has_value()) << c.name;
    EXPECT_EQ(bound.error(), c.expected) << c.name;
  }
  // The same root on the same tile, and a view ending exactly at the shard's end, bind.
  const std::vector<BlockValue> same_tile{shard(0, dense({8}), owned(), 3), shard(1, dense({8}), alias(0), 3)};
  EXPECT_TRUE(bind_view(same_tile, BlockValueId(1), Extents{{0, 0, 8, 8}}).has_value());
}

TEST(ShardStorageBytes, PhysicalWidthsTimesElementSize) {
  // Widths 3 padded to 4, and 10: 4 x 10 F16 elements.
  EXPECT_EQ(shard_storage_bytes(shard(0, {{0, 0, 3, 4}, {1, 0, 10, 10}}, owned())), 80u);
  // No extents: one element.
  EXPECT_EQ(shard_storage_bytes(shard(0, {}, owned())), 2u);
  // 65536 x 16384 F32 elements are exactly 2^32 bytes; one row fewer fits.
  const auto f32 = format(Precision::f32());
  EXPECT_EQ(shard_storage_bytes(shard(0, dense({65536, 16384}), owned(), 0, f32)),
            std::unexpected(StorageError::overflow()));
  EXPECT_EQ(shard_storage_bytes(shard(0, dense({65536, 16383}), owned(), 0, f32)), 4294705152u);
  // A 64-bit overflow of the product is an overflow too.
  EXPECT_EQ(shard_storage_bytes(shard(0, dense({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), owned())),
            std::unexpected(StorageError::overflow()));
}

TEST(LogicalViewByteSpans, ViewOfItsShard) {
  const BlockValue s = shard(0, dense({4, 8}), owned());
  // Rows 1 and 2 of a 4 x 8 F16 shard: one span of 32 bytes at 16.
  EXPECT_EQ(logical_view_byte_spans(s, ShardView{BlockValueId(0), {{0, 1, 3, 3}, {1, 0, 8, 8}}}),
            (std::vector<ByteSpan>{{16, 32}}));
  // Columns 0 to 3 of rows 0 and 1: two spans.
  EXPECT_EQ(logical_view_byte_spans(s, ShardView{BlockValueId(0), {{0, 0, 2, 2}, {1, 0, 4, 4}}}),
            (std::vector<ByteSpan>{{0, 8}, {16, 8}}));
  EXPECT_EQ(logical_view_byte_spans(s, ShardView{BlockValueId(1), dense({4, 8})}),
            std::unexpected(StorageError::wrong_shard()));
}

const AddressOverrides no_overrides;

TEST(ResolveAddress, PlacementAddressOfTheRequestedShard) {
  const auto shards = shifted_chain();
  const ShardAddresses placed{{BlockValueId(0), 0x50000}, {BlockValueId(2), 0x60000}};
  EXPECT_EQ(resolve_address(shards, placed, no_overrides, BlockValueId(2), 24), TileAddress::absolute(0x60018));
  // An alias of a placed shard without an entry of its own is unplaced.
  EXPECT_EQ(resolve_address(shards, placed, no_overrides, BlockValueId(1), 0),
            std::unexpected(AddressError::unplaced_shard(1)));
}

TEST(ResolveAddress, PlacementAddressMustFit32Bits) {
  const auto shards = shifted_chain();
  const ShardAddresses placed{{BlockValueId(0), 0xFFFFFFF0}};
  EXPECT_EQ(resolve_address(shards, placed, no_overrides, BlockValueId(0), 32),
            std::unexpected(AddressError::overflow()));
  EXPECT_EQ(resolve_address(shards, placed, no_overrides, BlockValueId(0), 15), TileAddress::absolute(0xFFFFFFFF));
  EXPECT_EQ(resolve_address(shards, placed, no_overrides, BlockValueId(0), 16),
            std::unexpected(AddressError::overflow()));
}

TEST(ResolveAddress, RelativeOverrideOnTheRootAddsTheShifts) {
  const std::vector<BlockValue> shards{shard(0, dense({64}), owned()), shard(1, dense({8}), shifted(0, 128))};
  const AddressOverrides overrides{{BlockValueId(0), TileAddress::relative(2, 0)}};
  EXPECT_EQ(resolve_address(shards, {}, overrides, BlockValueId(1), 16), TileAddress::relative(2, 144));
}

TEST(ResolveAddress, OverrideOnAnIntermediateAliasAddsOnlyTheShiftsBelowIt) {
  const std::vector<BlockValue> shards{shard(0, dense({64}), owned()), shard(1, dense({64}), shifted(0, 1000)),
                                       shard(2, dense({8}), shifted(1, 64))};
  const AddressOverrides overrides{{BlockValueId(1), TileAddress::absolute(0x4C000)},
                                   {BlockValueId(0), TileAddress::absolute(0x70000)}};
  EXPECT_EQ(resolve_address(shards, {}, overrides, BlockValueId(2), 8), TileAddress::absolute(0x4C000 + 64 + 8));
  // The requested shard's own override comes first, without its shift.
  const AddressOverrides own{{BlockValueId(2), TileAddress::absolute(0x4C000)},
                             {BlockValueId(1), TileAddress::absolute(0x70000)}};
  EXPECT_EQ(resolve_address(shards, {}, own, BlockValueId(2), 8), TileAddress::absolute(0x4C008));
}

TEST(ResolveAddress, OverrideArithmeticBounds) {
  const std::vector<BlockValue> shards{shard(0, dense({64}), owned()), shard(1, dense({8}), shifted(0, -32))};
  const auto at = [&](TileAddress root, uint32_t offset) {
    return resolve_address(shards, {}, AddressOverrides{{BlockValueId(0), root}}, BlockValueId(1), offset);
  };
  EXPECT_EQ(at(TileAddress::absolute(16), 0), std::unexpected(AddressError::overflow()));
  EXPECT_EQ(at(TileAddress::absolute(32), 0), TileAddress::absolute(0));
  EXPECT_EQ(at(TileAddress::absolute(0xFFFFFFFF), 32), TileAddress::absolute(0xFFFFFFFF));
  EXPECT_EQ(at(TileAddress::absolute(0xFFFFFFFF), 33), std::unexpected(AddressError::overflow()));
  const int32_t top = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(at(TileAddress::relative(1, top), 32), TileAddress::relative(1, top));
  EXPECT_EQ(at(TileAddress::relative(1, top), 33), std::unexpected(AddressError::overflow()));
  const int32_t bottom = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(at(TileAddress::relative(1, bottom + 32), 0), TileAddress::relative(1, bottom));
  EXPECT_EQ(at(TileAddress::relative(1, bottom + 31), 0), std::unexpected(AddressError::overflow()));
}

TEST(ResolveAddress, AliasCycleFallsBackToThePlacement) {
  const ShardAddresses placed{{BlockValueId(0), 0x50000}};
  const AddressOverrides elsewhere{{BlockValueId(7), TileAddress::absolute(0x4C000)}};
  EXPECT_EQ(resolve_address(alias_cycle(), placed, elsewhere, BlockValueId(0), 4), TileAddress::absolute(0x50004));
}

TEST(TileAddress, DebugForms) {
  EXPECT_EQ(vyr_support::debug(TileAddress::absolute(16)), "Absolute(16)");
  EXPECT_EQ(vyr_support::debug(TileAddress::relative(2, -8)), "Relative { pointer: 2, offset: -8 }");
}

}  // namespace
