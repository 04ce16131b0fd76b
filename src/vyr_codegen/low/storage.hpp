// Addressing of tile-graph shards in tile memory. Here: the error of turning
// a (shard, byte offset) pair into a tile address.
//
// Note for code in `vyr_codegen::low`: this namespace hides
// `vyr_codegen::storage` there; name that one in full.
#pragma once

#include <cstdint>
#include <string>

#include "vyr_support/error.hpp"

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

}  // namespace vyr_codegen::low::storage
