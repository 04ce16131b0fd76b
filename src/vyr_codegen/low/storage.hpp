// Addressing of tile-graph shards in tile memory. Here: the error of turning
// a (shard, byte offset) pair into a tile address, and the bytes a view of a
// shard occupies in the shard's storage.
//
// Note for code in `vyr_codegen::low`: this namespace hides
// `vyr_codegen::storage` there; name that one in full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::low::graph {
struct BlockValue;
struct ShardView;
}  // namespace vyr_codegen::low::graph

namespace vyr_codegen::low::storage {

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

// The view's bytes in logical element order, offsets from the start of the
// shard's own storage; `WrongShard` when the view names another shard.
vyr_codegen::storage::StorageResult<std::vector<vyr_codegen::storage::ByteSpan>> logical_view_byte_spans(
    const graph::BlockValue& shard, const graph::ShardView& view);

}  // namespace vyr_codegen::low::storage
