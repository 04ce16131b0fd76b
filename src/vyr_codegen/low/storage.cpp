/*
 * Implements shard addressing: the alias walk that finds a shard's storage root and summed offset,
 * the checked root lookup built on it, the byte size of a shard's storage, and the binding of a
 * ShardView against its shard. resolve_root and ShardView::bind call storage_location first and
 * then check what it returns, reporting problems as StorageError values. AddressError's message
 * and debug forms are defined here too.
 */
#include "vyr_codegen/low/storage.hpp"

#include <limits>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::storage {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::StorageResult;

std::string AddressError::message() const {
  if (kind_ == Kind::UnplacedShard) return fmt::format("shard {} has no assigned address", shard_);
  return "storage address arithmetic overflowed";
}

void AddressError::debug_fmt(vyr_support::DebugWriter& w) const {
  if (kind_ == Kind::UnplacedShard) {
    w.tuple("UnplacedShard").field(shard_).finish();
  } else {
    w.write("Overflow");
  }
}

std::pair<BlockValueId, int64_t> storage_location(std::span<const BlockValue> shards, BlockValueId shard) {
  BlockValueId current = shard;
  int64_t offset = 0;
  // Two links more than there are shards cannot all be distinct: a cycle.
  const size_t guard = shards.size() + 2;
  // The loop also stops as soon as `current` leaves the list, and returns that id for callers to
  // reject.
  for (size_t links = 0; links < guard && current.index() < shards.size(); ++links) {
    const ShardDefinition& definition = shards[current.index()].definition;
    const std::optional<BlockValueId> source = definition.source();
    if (!source) break;
    // Only shifted aliases add to the offset; a plain alias passes through with 0. For example, 0
    // shifted +64 onto 1, then 1 shifted -16 onto 2, ends at root 2 with 48.
    if (const auto* shifted = std::get_if<ShardDefinition::ShiftedAlias>(&definition.value)) offset += shifted->offset;
    current = *source;
  }
  return {current, offset};
}

StorageResult<std::pair<BlockValueId, int64_t>> resolve_root(std::span<const BlockValue> shards, BlockValueId shard) {
  // Rejects an index past the list and a shard whose stored id differs from its position.
  if (shard.index() >= shards.size() || shards[shard.index()].id != shard) {
    return std::unexpected(StorageError::wrong_shard());
  }
  const auto [root, offset] = storage_location(shards, shard);
  if (root.index() >= shards.size()) return std::unexpected(StorageError::wrong_shard());
  const BlockValue& r = shards[root.index()];
  // The root must be consistent, on the same tile as the starting shard, and a real root; a walk
  // stopped by the cycle guard ends on an alias and fails here.
  if (r.id != root || r.tile != shards[shard.index()].tile || !r.definition.is_root()) {
    return std::unexpected(StorageError::invalid_view());
  }
  return std::pair{root, offset};
}

StorageResult<uint32_t> shard_storage_bytes(const BlockValue& shard) {
  uint64_t product = shard.tensor_type.format.precision.bytes();
  for (const tensor::layout::ShardExtent& e : shard.extents) {
    const uint64_t width = e.physical_width();
    // Checks before multiplying so the 64-bit product never wraps; a zero width skips the check
    // and makes the product 0.
    if (width != 0 && product > std::numeric_limits<uint64_t>::max() / width) {
      return std::unexpected(StorageError::overflow());
    }
    product *= width;
  }
  // The product must then also fit in 32 bits.
  if (product > std::numeric_limits<uint32_t>::max()) return std::unexpected(StorageError::overflow());
  return static_cast<uint32_t>(product);
}

}  // namespace vyr_codegen::low::storage

namespace vyr_codegen::low::graph {

vyr_codegen::storage::StorageResult<storage::BoundShardView> ShardView::bind(std::span<const BlockValue> shards) const {
  const auto root = storage::resolve_root(shards, shard);
  if (!root) return std::unexpected(root.error());
  const BlockValue& own = shards[shard.index()];
  // The view is checked against the shard's own format and extents, not the root's, so an alias
  // view is bounded by the alias.
  const vyr_codegen::storage::TensorStorage storage{own.tensor_type.format, own.extents};
  if (auto valid = vyr_codegen::storage::validate_view(storage, extents); !valid) {
    return std::unexpected(valid.error());
  }
  // The result borrows `own` and this view's extents, so it is usable only while both the shard
  // list and this ShardView live.
  return storage::BoundShardView{&own, extents, root->first, root->second};
}

}  // namespace vyr_codegen::low::graph
