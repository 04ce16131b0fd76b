// Owner maps: which device tile holds each logical owner (tile 0 to
// tile_count - 1 of a layout) of one value. A rotation lets two values with
// the same layout live on different tiles, an explicit list places a value on
// any set of tiles, and remapping moves a whole program onto other tiles
// without touching a layout.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::tensor::owners {

using layout::LayoutError;

struct OwnerMap {
  // Added to an owner index before the lookup, modulo the table length.
  uint16_t rotation = 0;
  // Entry i is the device tile of table position i. Absent: the implicit
  // table, entry i being tile i, as long as the program's tile count. The
  // list is immutable and shared between copies.
  std::shared_ptr<const std::vector<uint16_t>> tiles;

  static OwnerMap from_tiles(std::vector<uint16_t> tiles, uint16_t rotation = 0) {
    return OwnerMap{rotation, std::make_shared<const std::vector<uint16_t>>(std::move(tiles))};
  }

  // Whether the map embeds `owners` logical owners injectively into
  // `tile_count` device tiles; InvalidOwnerMap otherwise.
  std::expected<void, LayoutError> validate(uint16_t owners, uint16_t tile_count) const;
  // Entries of an explicit list are 16-bit tiles, so a longer list cannot be
  // an injective table.
  static constexpr size_t list_limit = 65536;

  // The device tile of one logical owner, if it has one below `tile_count`.
  // Inline, and without a division: sizing storage and spreading a
  // conversion ask it for every tile of a large board. Owner and rotation
  // are both below the length, so one subtraction wraps their sum.
  std::optional<uint16_t> tile(uint16_t owner, uint16_t tile_count) const {
    if (tiles && tiles->size() >= list_limit) return std::nullopt;
    const size_t length = tiles ? tiles->size() : tile_count;
    if (owner >= length || rotation >= length) return std::nullopt;
    size_t position = size_t{owner} + rotation;
    if (position >= length) position -= length;
    const size_t device = tiles ? (*tiles)[position] : position;
    if (device >= tile_count) return std::nullopt;
    return static_cast<uint16_t>(device);
  }
  // Every device tile t replaced by permutation[t]; absent when a tile has no
  // image. The implicit table becomes the permutation itself.
  std::optional<OwnerMap> remapped(std::span<const uint16_t> permutation) const;

  bool operator==(const OwnerMap& other) const;
  void debug_fmt(vyr_support::DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// Rewrites every owner map, in order, through a permutation of the
// `tile_count` device tiles. A bad permutation touches nothing; the identity
// changes (and checks) nothing. Otherwise each map is first validated as a
// single-owner map, and a failure returns with the maps before it rewritten.
// Maps that shared a list before share the remapped list after.
std::expected<void, LayoutError> remap_owners(std::span<OwnerMap* const> maps, std::span<const uint16_t> permutation,
                                              uint16_t tile_count);

}  // namespace vyr_codegen::tensor::owners
