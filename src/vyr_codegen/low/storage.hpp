// Addressing of tile-graph shards in tile memory: following a shard's alias
// chain to the shard that owns the storage (its storage root), checking a
// view against its shard, a shard's storage size, a view's logical bytes,
// and turning a (shard, byte offset) pair into a tile address.
//
// The alias walk from a shard replaces the current shard by the source of
// its alias definition, summing the offsets of shifted aliases, until it
// reaches a `Value` or `Staging` shard, an id outside the shard list, or
// N + 2 links for N shards (the guard against alias cycles; the walk then
// stands on an alias).
//
// Note for code in `vyr_codegen::low`: this namespace hides
// `vyr_codegen::storage` there; name that one in full.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/id.hpp"

// The tile graph (graph.hpp) includes this header; its shard types are
// declared here and complete wherever the functions are called.
namespace vyr_codegen::low::graph {
struct BlockValueIdTag;
using BlockValueId = ::vyr_support::Id<BlockValueIdTag>;
struct BlockValue;
struct ShardView;
}  // namespace vyr_codegen::low::graph

namespace vyr_codegen::low::storage {

using graph::BlockValue;
using graph::BlockValueId;
using supervisor::TileAddress;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::StorageResult;
using vyr_codegen::tensor::layout::ShardExtent;

class AddressError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { UnplacedShard = 0, Overflow = 1 };

  static AddressError unplaced_shard(uint32_t shard) { return AddressError(Kind::UnplacedShard, shard); }
  static AddressError overflow() { return AddressError(Kind::Overflow, 0); }

  Kind kind() const { return kind_; }
  uint32_t shard() const { return shard_; }  // UnplacedShard

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const AddressError&) const = default;

 private:
  AddressError(Kind kind, uint32_t shard) : kind_(kind), shard_(shard) {}
  Kind kind_;
  uint32_t shard_;
};

// A view checked against its shard: the shard and the extents (both
// borrowed), the storage root and the byte offset of the shard's storage in
// the root's (the sum of the shifted-alias offsets on the way).
struct BoundShardView {
  const BlockValue& shard;
  std::span<const ShardExtent> extents;
  BlockValueId root;
  int64_t offset = 0;
};

// Where the alias walk from `shard` stops and the offset summed on the way.
// Never fails: a walk that leaves the list or meets the guard returns where
// it stopped, and callers check the root where they need a valid one.
std::pair<BlockValueId, int64_t> storage_location(std::span<const BlockValue> shards, BlockValueId shard);

// The view's shard must exist and be consistent (`WrongShard`), the walk
// must stay inside the list (`WrongShard`) and end on a consistent storage
// root on the shard's tile (`InvalidView`), and the view must fit the
// shard's own storage (the `validate_view` error).
StorageResult<BoundShardView> bind_view(std::span<const BlockValue> shards, BlockValueId shard,
                                        std::span<const ShardExtent> extents);

// The shard's storage bytes: the product of its physical widths times the
// element size; `Overflow` at 2^32 bytes or more.
StorageResult<uint32_t> shard_storage_bytes(const BlockValue& shard);

// The view's bytes in logical element order; `WrongShard` when the view
// names another shard.
StorageResult<std::vector<ByteSpan>> logical_view_byte_spans(const BlockValue& shard, const graph::ShardView& view);

// Shard addresses of a placement: the tile address of each placed shard's
// first byte (aliases have their own entries).
using ShardAddresses = std::map<BlockValueId, uint32_t>;
// Addresses the caller fixes for some shards (repeat bodies address shards
// through repeat pointers).
using AddressOverrides = std::map<BlockValueId, TileAddress>;

// The tile address of byte `offset` of `shard`. The first shard on its alias
// chain (itself first) with an override gives the address, plus the shifts
// of the shards before it; otherwise the shard's own placement address.
std::expected<TileAddress, AddressError> resolve_address(std::span<const BlockValue> shards,
                                                         const ShardAddresses& shard_addresses,
                                                         const AddressOverrides& address_overrides,
                                                         BlockValueId shard, uint32_t offset);

}  // namespace vyr_codegen::low::storage
