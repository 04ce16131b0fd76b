#include "vyr_codegen/low/storage.hpp"

#include <limits>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::storage {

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

namespace {

int64_t shift_of(const graph::ShardDefinition& definition) {
  const auto* shifted = std::get_if<graph::ShardDefinition::ShiftedAlias>(&definition.value);
  return shifted != nullptr ? shifted->offset : 0;
}

// Where an alias walk stopped.
struct WalkEnd {
  size_t shard = 0;     // may lie outside the list
  int64_t offset = 0;   // summed shifts of the shards left behind
  bool left_list = false;
};

// The alias walk; `visit(c, offset)` is asked at every shard of the list on
// the way (the start and the stop included) before c's own shift is added,
// and ends the walk by returning true.
template <class Visit>
WalkEnd walk_aliases(std::span<const BlockValue> shards, size_t shard, Visit&& visit) {
  const size_t limit = shards.size() + 2;
  WalkEnd end{shard, 0, false};
  for (size_t links = 0;; ++links) {
    if (end.shard >= shards.size()) {
      end.left_list = true;
      return end;
    }
    const BlockValue& current = shards[end.shard];
    if (visit(end.shard, end.offset)) return end;
    if (current.definition.is_root() || links == limit) return end;
    end.offset += shift_of(current.definition);
    end.shard = current.definition.source()->index();
  }
}

WalkEnd walk_aliases(std::span<const BlockValue> shards, size_t shard) {
  return walk_aliases(shards, shard, [](size_t, int64_t) { return false; });
}

}  // namespace

std::pair<BlockValueId, int64_t> storage_location(std::span<const BlockValue> shards, BlockValueId shard) {
  const WalkEnd end = walk_aliases(shards, shard.index());
  return {BlockValueId(static_cast<uint32_t>(end.shard)), end.offset};
}

StorageResult<BoundShardView> bind_view(std::span<const BlockValue> shards, BlockValueId shard,
                                        std::span<const ShardExtent> extents) {
  const size_t s = shard.index();
  if (s >= shards.size() || shards[s].id != shard) return std::unexpected(StorageError::wrong_shard());
  const WalkEnd end = walk_aliases(shards, s);
  if (end.left_list) return std::unexpected(StorageError::wrong_shard());
  const BlockValue& root = shards[end.shard];
  if (root.id.index() != end.shard || root.tile != shards[s].tile || !root.definition.is_root()) {
    return std::unexpected(StorageError::invalid_view());
  }
  const vyr_codegen::storage::TensorStorage own{shards[s].tensor_type.format, shards[s].extents};
  if (auto valid = vyr_codegen::storage::validate_view(own, extents); !valid) return std::unexpected(valid.error());
  return BoundShardView{shards[s], extents, root.id, end.offset};
}

StorageResult<uint32_t> shard_storage_bytes(const BlockValue& shard) {
  return vyr_codegen::storage::storage_bytes({shard.tensor_type.format, shard.extents});
}

StorageResult<std::vector<ByteSpan>> logical_view_byte_spans(const BlockValue& shard, const graph::ShardView& view) {
  if (view.shard != shard.id) return std::unexpected(StorageError::wrong_shard());
  return vyr_codegen::storage::logical_byte_spans({shard.tensor_type.format, shard.extents}, view.extents);
}

std::expected<TileAddress, AddressError> resolve_address(std::span<const BlockValue> shards,
                                                         const ShardAddresses& shard_addresses,
                                                         const AddressOverrides& address_overrides,
                                                         BlockValueId shard, uint32_t offset) {
  if (!address_overrides.empty()) {
    const TileAddress* hit = nullptr;
    int64_t shifts = 0;
    walk_aliases(shards, shard.index(), [&](size_t c, int64_t running) {
      const auto found = address_overrides.find(BlockValueId(static_cast<uint32_t>(c)));
      if (found == address_overrides.end()) return false;
      hit = &found->second;
      shifts = running;
      return true;
    });
    if (hit != nullptr) {
      // Wide enough that no sum of a 32-bit address, the summed shifts and
      // the offset can wrap before the range check.
      if (const auto* absolute = std::get_if<TileAddress::Absolute>(&hit->value)) {
        const __int128 address = __int128{absolute->address} + shifts + offset;
        if (address < 0 || address > std::numeric_limits<uint32_t>::max()) {
          return std::unexpected(AddressError::overflow());
        }
        return TileAddress::absolute(static_cast<uint32_t>(address));
      }
      const auto& relative = std::get<TileAddress::Relative>(hit->value);
      const __int128 moved = __int128{relative.offset} + shifts + offset;
      if (moved < std::numeric_limits<int32_t>::min() || moved > std::numeric_limits<int32_t>::max()) {
        return std::unexpected(AddressError::overflow());
      }
      return TileAddress::relative(relative.pointer, static_cast<int32_t>(moved));
    }
  }
  const auto placed = shard_addresses.find(shard);
  if (placed == shard_addresses.end()) return std::unexpected(AddressError::unplaced_shard(shard.value));
  const uint64_t address = uint64_t{placed->second} + offset;
  if (address > std::numeric_limits<uint32_t>::max()) return std::unexpected(AddressError::overflow());
  return TileAddress::absolute(static_cast<uint32_t>(address));
}

}  // namespace vyr_codegen::low::storage
