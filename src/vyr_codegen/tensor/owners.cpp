/*
 * Implements owner-map validation, lookup remapping, equality, debug output and hashing, plus
 * `remap_owners`, which rewrites many maps through one tile permutation. `remap_owners` first
 * checks that the permutation is a bijection over the tile count, and returns untouched on the
 * identity. Otherwise it validates each map and swaps in a new list. Every implicit map receives
 * the same shared copy of the permutation. Explicit lists are remapped once per distinct content
 * through a memo, so maps with equal lists end up holding one shared list.
 */
#include "vyr_codegen/tensor/owners.hpp"

#include <unordered_map>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::tensor::owners {

namespace {

using SharedList = std::shared_ptr<const std::vector<uint16_t>>;

// Memo keys compare tile lists by content, so equal lists held by different
// values remap to one shared list.
struct ListHash {
  // Hashes the list contents, consistent with ListEqual, so equal lists meet in one bucket.
  size_t operator()(const SharedList& list) const { return static_cast<size_t>(vyr_support::fixed_hash(*list)); }
};
struct ListEqual {
  // Dereferences both sides. Memo keys come only from explicit lists, so they are never null.
  bool operator()(const SharedList& a, const SharedList& b) const { return *a == *b; }
};

}  // namespace

std::expected<void, LayoutError> OwnerMap::validate(uint16_t owners, uint16_t tile_count) const {
  const auto invalid = [&] { return std::unexpected(LayoutError::invalid_owner_map(owners, tile_count)); };
  // Rejects an over-long list before its size is used as the table length.
  if (tiles && tiles->size() >= OwnerMap::list_limit) return invalid();
  const size_t length = tiles ? tiles->size() : tile_count;
  // An empty list fails here, because its length 0 makes any rotation too large. A list shorter
  // than the owner count also fails: the owners could not all be placed.
  if (owners == 0 || tile_count == 0 || owners > tile_count || owners > length || rotation >= length) {
    return invalid();
  }
  if (tiles) {
    // The whole list, not only the entries the owners reach.
    std::vector<bool> used(tile_count, false);
    // Any out-of-range or repeated entry fails, even one no owner reaches. For example, {3, 1, 3}
    // fails for a single owner.
    for (uint16_t t : *tiles) {
      if (t >= tile_count || used[t]) return invalid();
      used[t] = true;
    }
  }
  return {};
}

std::optional<OwnerMap> OwnerMap::remapped(std::span<const uint16_t> permutation) const {
  // The implicit table maps position i to tile i, so its image is the permutation itself. The
  // rotation is kept.
  if (!tiles) return from_tiles(std::vector<uint16_t>(permutation.begin(), permutation.end()), rotation);
  std::vector<uint16_t> mapped;
  mapped.reserve(tiles->size());
  for (uint16_t t : *tiles) {
    // A tile with no image fails the whole remap, with no partial result.
    if (t >= permutation.size()) return std::nullopt;
    mapped.push_back(permutation[t]);
  }
  return from_tiles(std::move(mapped), rotation);
}

bool OwnerMap::operator==(const OwnerMap& other) const {
  if (rotation != other.rotation) return false;
  // The implicit table equals only another implicit table, never an explicit list with the same
  // entries.
  if (!tiles || !other.tiles) return !tiles && !other.tiles;
  // Comparing pointers first skips the element-wise comparison for shared lists.
  return tiles == other.tiles || *tiles == *other.tiles;
}

void OwnerMap::debug_fmt(vyr_support::DebugWriter& w) const {
  std::optional<std::vector<uint16_t>> list;
  if (tiles) list = *tiles;
  // Copying into an optional prints None for the implicit table and Some([...]) for a list.
  w.record("OwnerMap").field("rotation", rotation).field("tiles", list).finish();
}

void OwnerMap::hash_append(vyr_support::SipHasher13& h) const {
  h.write_int(rotation);
  // The presence flag gives the implicit table and an empty list different hash input.
  h.write_int(static_cast<uint64_t>(tiles ? 1 : 0));
  if (tiles) vyr_support::hash_append(h, *tiles);
}

std::expected<void, LayoutError> remap_owners(std::span<OwnerMap* const> maps, std::span<const uint16_t> permutation,
                                              uint16_t tile_count) {
  const auto bad_permutation = [&] { return std::unexpected(LayoutError::invalid_tile_permutation(tile_count)); };
  // The size must match, and each entry must be below tile_count and unseen. Together these make
  // the permutation a bijection.
  if (permutation.size() != tile_count) return bad_permutation();
  std::vector<bool> hit(tile_count, false);
  bool identity = true;
  for (size_t i = 0; i < permutation.size(); ++i) {
    const uint16_t t = permutation[i];
    if (t >= tile_count || hit[t]) return bad_permutation();
    hit[t] = true;
    identity = identity && t == i;
  }
  // On the identity, maps are not even validated, so invalid maps pass through unchanged.
  if (identity) return {};

  // Owner position i of the implicit table was tile i and becomes p[i].
  SharedList implicit_list;
  std::unordered_map<SharedList, SharedList, ListHash, ListEqual> memo;
  for (OwnerMap* map : maps) {
    // Validating as a single-owner map checks that the whole list is injective and below
    // tile_count, which equals the permutation size.
    auto valid = map->validate(1, tile_count);
    if (!valid) return valid;
    SharedList list;
    if (!map->tiles) {
      // The list is built lazily, only when an implicit map appears. It is then shared by every
      // implicit map.
      if (!implicit_list) implicit_list = std::make_shared<const std::vector<uint16_t>>(permutation.begin(), permutation.end());
      list = implicit_list;
    } else if (auto found = memo.find(map->tiles); found != memo.end()) {
      list = found->second;
    } else {
      std::optional<OwnerMap> mapped = map->remapped(permutation);
      // Validation keeps every entry below the permutation size, so remapped cannot fail here.
      if (!mapped) vyr_support::fatal("validated owner and device maps");
      list = mapped->tiles;
      memo.emplace(map->tiles, list);
    }
    map->tiles = list;
    if (map->rotation >= list->size()) map->rotation = static_cast<uint16_t>(map->rotation % list->size());
  }
  return {};
}

}  // namespace vyr_codegen::tensor::owners
