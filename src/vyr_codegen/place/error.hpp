// The error of memory placement: an error of the storage layer (shown with its
// own text) or one of the fixed placement conditions. It has no cause.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::place {

// A tagged error: kind_ decides which payload fields mean anything, and the others keep their
// defaults. The constructor is private, so every value comes from one of the static factories,
// which set exactly that kind's fields.
class PlacementError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    Storage = 0,
    InvalidAlias = 1,
    IncompatibleAlias = 2,
    IteratedOverlap = 3,
    IteratedStride = 4,
    OutOfMemory = 5,
    Overflow = 6,
  };

  // The storage error is moved in; message() and debug_fmt both rely on storage_ being set for
  // this kind.
  static PlacementError storage(storage::StorageError error) {
    PlacementError e(Kind::Storage);
    e.storage_ = std::move(error);
    return e;
  }
  static PlacementError invalid_alias(uint32_t shard) {
    PlacementError e(Kind::InvalidAlias);
    e.shard_ = shard;
    return e;
  }
  static PlacementError incompatible_alias() { return PlacementError(Kind::IncompatibleAlias); }
  static PlacementError iterated_overlap() { return PlacementError(Kind::IteratedOverlap); }
  static PlacementError iterated_stride() { return PlacementError(Kind::IteratedStride); }
  // tile is 16 bits, which is why place_tile reports an index above 0xFFFF as overflow rather than
  // building this error.
  static PlacementError out_of_memory(uint16_t tile, tensor::layout::MemoryClass memory_class, uint32_t bytes) {
    PlacementError e(Kind::OutOfMemory);
    e.tile_ = tile;
    e.class_ = memory_class;
    e.bytes_ = bytes;
    return e;
  }
  static PlacementError overflow() { return PlacementError(Kind::Overflow); }

  Kind kind() const { return kind_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  // These accessors return the field defaults (0 or Vyr21Standard) when the kind does not carry
  // the field.
  uint32_t shard() const { return shard_; }                                     // InvalidAlias
  uint16_t tile() const { return tile_; }                                       // OutOfMemory
  tensor::layout::MemoryClass memory_class() const { return class_; }           // OutOfMemory
  uint32_t bytes() const { return bytes_; }                                     // OutOfMemory

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // All fields are compared, unused ones included; since factories leave those at their defaults,
  // two errors of the same kind and payload compare equal.
  bool operator==(const PlacementError& other) const {
    return kind_ == other.kind_ && storage_ == other.storage_ && shard_ == other.shard_ && tile_ == other.tile_ &&
           class_ == other.class_ && bytes_ == other.bytes_;
  }

 private:
  explicit PlacementError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<storage::StorageError> storage_;
  uint32_t shard_ = 0;
  uint16_t tile_ = 0;
  tensor::layout::MemoryClass class_ = tensor::layout::MemoryClass::Vyr21Standard;
  uint32_t bytes_ = 0;
};

// Success or a PlacementError; the tests pass PlacementResult<void> and
// PlacementResult<TilePlacement> to gtest checks through their operator bool.
template <class T>
using PlacementResult = std::expected<T, PlacementError>;

}  // namespace vyr_codegen::place
