/*
 * Tests owner-map lookup, validation, remapping, equality, hashing and debug output, and the
 * behaviour of `remap_owners` across a batch of maps. A seeded random test checks the
 * division-free lookup against a plain modulo reference. The `remap_owners` tests cover several
 * cases: a bad permutation leaves everything as it was, and the identity skips validation. Lists
 * shared by content stay shared. A map that fails validation stops the batch after earlier maps
 * were rewritten.
 */
#include "vyr_codegen/tensor/owners.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace vyr_codegen::tensor::owners;
using vyr_support::debug;
using Tiles = std::vector<uint16_t>;

std::expected<void, LayoutError> ok() { return {}; }
// Builds the error with the same owner and tile counts passed to validate, as the error must echo
// them.
std::unexpected<LayoutError> invalid(uint16_t owners, uint16_t tiles) {
  return std::unexpected(LayoutError::invalid_owner_map(owners, tiles));
}

TEST(OwnerMap, ImplicitWithRotation) {
  // With rotation 2 over 8 tiles, owner 3 goes to position 5. Owner 6 goes to 8, which wraps to 0.
  // Owner 8 is at the table length, so it has no tile.
  OwnerMap m{2, nullptr};
  EXPECT_EQ(m.validate(4, 8), ok());
  EXPECT_EQ(m.tile(3, 8), 5);
  EXPECT_EQ(m.tile(6, 8), 0);
  EXPECT_EQ(m.tile(8, 8), std::nullopt);
  EXPECT_EQ(OwnerMap{}.tile(7, 8), 7);
}

TEST(OwnerMap, Validate) {
  struct Case {
    const char* what;
    OwnerMap map;
    uint16_t owners;
    uint16_t tiles;
    bool valid;
  };
  // The duplicate cases fail for one owner as well as for three. A duplicate or out-of-range entry
  // anywhere invalidates the list. The 65536-entry list is rejected by the size limit alone.
  const Case cases[] = {
      {"identity", OwnerMap{}, 8, 8, true},
      {"explicit list", OwnerMap::from_tiles({7, 2, 5}, 2), 3, 8, true},
      {"fewer owners than entries", OwnerMap::from_tiles({7, 2, 5}), 1, 8, true},
      {"duplicate, one owner", OwnerMap::from_tiles({3, 1, 3}), 1, 8, false},
      {"duplicate, three owners", OwnerMap::from_tiles({3, 1, 3}), 3, 8, false},
      {"entry beyond the owners reach", OwnerMap::from_tiles({0, 9}), 1, 8, false},
      {"more owners than tiles", OwnerMap{}, 5, 4, false},
      {"no owners", OwnerMap{}, 0, 4, false},
      {"no tiles", OwnerMap{}, 0, 0, false},
      {"more owners than entries", OwnerMap::from_tiles({0, 1}), 3, 8, false},
      {"rotation at the table length", OwnerMap{4, nullptr}, 1, 4, false},
      {"rotation at the list length", OwnerMap::from_tiles({0, 1}, 2), 1, 8, false},
      {"empty list", OwnerMap::from_tiles({}), 1, 8, false},
      {"list of 65536 entries", OwnerMap::from_tiles(Tiles(65536, 0)), 1, 65535, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.map.validate(c.owners, c.tiles), c.valid ? ok() : invalid(c.owners, c.tiles)) << c.what;
  }
  EXPECT_EQ(OwnerMap{}.validate(5, 4).error().message(), "invalid owner embedding for 5 logical owners on 4 device tiles");
}

TEST(OwnerMap, TileThroughExplicitList) {
  // With rotation 1, owner 0 reads position 1 (tile 8). Owner 3 reads position 4, which wraps to 0
  // (tile 9).
  OwnerMap m = OwnerMap::from_tiles({9, 8, 7, 6}, 1);
  const std::optional<uint16_t> expected[] = {8, 7, 6, 9};
  for (uint16_t o = 0; o < 4; ++o) EXPECT_EQ(m.tile(o, 16), expected[o]) << "owner " << o;
  EXPECT_EQ(m.tile(4, 16), std::nullopt);
  // A device tile outside the program has no answer.
  EXPECT_EQ(m.tile(0, 8), std::nullopt);
  // A rotation equal to the list length 2 has no lookup.
  EXPECT_EQ(OwnerMap::from_tiles({1, 2}, 2).tile(0, 8), std::nullopt);
  EXPECT_EQ(OwnerMap::from_tiles(Tiles(65536, 0)).tile(0, 8), std::nullopt);
  // Owner + rotation is taken modulo the length without 16-bit wrap.
  EXPECT_EQ((OwnerMap{65534, nullptr}.tile(65534, 65535)), 65533);
}

// The lookup against the plain modulo formula, over implicit and explicit
// tables with owners and rotations at and around the table's length and
// devices at and around the tile count.
TEST(OwnerMap, TileAgreesWithTheModuloFormula) {
  // Mirrors `tile` but uses a plain `%` for the wrap.
  const auto reference = [](const OwnerMap& m, uint16_t owner, uint16_t tile_count) -> std::optional<uint16_t> {
    if (m.tiles && m.tiles->size() >= 65536) return std::nullopt;
    const size_t length = m.tiles ? m.tiles->size() : tile_count;
    if (owner >= length || m.rotation >= length) return std::nullopt;
    const size_t position = (size_t{owner} + m.rotation) % length;
    const size_t device = m.tiles ? (*m.tiles)[position] : position;
    if (device >= tile_count) return std::nullopt;
    return static_cast<uint16_t>(device);
  };
  // A fixed seed keeps the rounds reproducible.
  std::mt19937 rng(41);
  size_t answered = 0;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 1 to 9 and tile counts from 0 to 11. Rotations, entries and owners reach up
    // to two past their limits, so every rejecting branch is hit.
    const uint16_t length = static_cast<uint16_t>(1 + rng() % 9);
    const uint16_t tile_count = static_cast<uint16_t>(rng() % 12);
    const uint16_t rotation = static_cast<uint16_t>(rng() % (length + 2));
    OwnerMap m{rotation, nullptr};
    // Even rounds use an explicit list. Odd rounds keep the implicit table, whose length is the
    // tile count.
    if (round % 2 == 0) {
      Tiles list(length);
      for (uint16_t& t : list) t = static_cast<uint16_t>(rng() % (tile_count + 2));
      m = OwnerMap::from_tiles(std::move(list), rotation);
    }
    for (uint16_t owner = 0; owner < length + 2; ++owner) {
      const std::optional<uint16_t> expected = reference(m, owner, tile_count);
      EXPECT_EQ(m.tile(owner, tile_count), expected) << "round " << round << " owner " << owner;
      answered += expected.has_value();
    }
  }
  // Wrapped and unwrapped positions both come up.
  EXPECT_GT(answered, 3000u);
  // The largest sum that wraps, and the largest that does not.
  EXPECT_EQ((OwnerMap{65534, nullptr}.tile(1, 65535)), 0);
  EXPECT_EQ((OwnerMap{65533, nullptr}.tile(1, 65535)), 65534);
}

TEST(OwnerMap, Remapped) {
  const Tiles p{1, 0, 3, 2};
  // The implicit table becomes the permutation itself, with rotation 3 kept.
  EXPECT_EQ((OwnerMap{3, nullptr}.remapped(p)), OwnerMap::from_tiles({1, 0, 3, 2}, 3));
  // Entries 2 and 3 map to p[2] = 3 and p[3] = 2.
  EXPECT_EQ(OwnerMap::from_tiles({2, 3}, 1).remapped(p), OwnerMap::from_tiles({3, 2}, 1));
  // Tile 4 has no image in a four-entry permutation.
  EXPECT_EQ(OwnerMap::from_tiles({2, 4}).remapped(p), std::nullopt);
}

TEST(OwnerMap, EqualityAndHash) {
  vyr_support::FixedHash<OwnerMap> hash;
  // Two separate allocations with the same entries are equal and hash alike.
  OwnerMap a = OwnerMap::from_tiles({1, 2});
  OwnerMap b = OwnerMap::from_tiles({1, 2});
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_NE(a, OwnerMap::from_tiles({1, 2}, 1));
  EXPECT_NE(a, OwnerMap::from_tiles({1, 2, 3}));
  EXPECT_EQ(OwnerMap{}, OwnerMap{});
  // The implicit table is not an explicit list, whatever its entries.
  EXPECT_NE(OwnerMap{}, OwnerMap::from_tiles({}));
  EXPECT_NE(OwnerMap::from_tiles({0, 1}), OwnerMap{});
  EXPECT_NE(hash(OwnerMap{}), hash(OwnerMap::from_tiles({})));
  EXPECT_EQ(debug(OwnerMap{}), "OwnerMap { rotation: 0, tiles: None }");
  EXPECT_EQ(debug(OwnerMap::from_tiles({4, 5}, 1)), "OwnerMap { rotation: 1, tiles: Some([4, 5]) }");
}

TEST(RemapOwners, SwapsPairs) {
  OwnerMap implicit{1, nullptr};
  OwnerMap listed = OwnerMap::from_tiles({2, 3});
  OwnerMap* maps[] = {&implicit, &listed};
  const Tiles p{1, 0, 3, 2};
  EXPECT_EQ(remap_owners(maps, p, 4), ok());
  // The implicit map now holds the permutation as its list, with its rotation unchanged.
  EXPECT_EQ(implicit, OwnerMap::from_tiles({1, 0, 3, 2}, 1));
  EXPECT_EQ(listed, OwnerMap::from_tiles({3, 2}));
}

TEST(RemapOwners, SharedListsStayShared) {
  OwnerMap a = OwnerMap::from_tiles({2, 3});
  // A separate allocation with equal contents hits the memo, so it receives the same remapped list
  // as a.
  OwnerMap b = OwnerMap::from_tiles({2, 3}, 1);  // equal entries, another list
  OwnerMap c{0, nullptr};
  OwnerMap d{2, nullptr};
  OwnerMap* maps[] = {&a, &b, &c, &d};
  ASSERT_EQ(remap_owners(maps, Tiles{1, 0, 3, 2}, 4), ok());
  EXPECT_EQ(a.tiles, b.tiles);  // the same shared list
  // Both implicit maps share the one lazily built copy of the permutation.
  EXPECT_EQ(c.tiles, d.tiles);
  EXPECT_EQ(b.rotation, 1);
  EXPECT_EQ(d.rotation, 2);
}

TEST(RemapOwners, BadPermutationTouchesNothing) {
  const OwnerMap before = OwnerMap::from_tiles({2, 3});
  // The bad permutations are, in turn: a repeated entry, one too short, an out-of-range entry and
  // one too long.
  const Tiles bad[] = {{0, 1, 1, 3}, {0, 1, 2}, {0, 1, 2, 4}, {0, 1, 2, 3, 4}};
  for (const Tiles& p : bad) {
    OwnerMap m = before;
    OwnerMap implicit;
    OwnerMap* maps[] = {&m, &implicit};
    auto r = remap_owners(maps, p, 4);
    EXPECT_EQ(r, std::unexpected(LayoutError::invalid_tile_permutation(4))) << debug(p);
    EXPECT_EQ(m, before);
    EXPECT_EQ(implicit, OwnerMap{});
  }
  OwnerMap m;
  OwnerMap* maps[] = {&m};
  // A one-entry permutation for four tiles fails the size check.
  EXPECT_EQ(remap_owners(maps, Tiles{0}, 4).error().message(), "tile mapping must be a bijection over 4 active tiles");
}

TEST(RemapOwners, IdentityChangesAndChecksNothing) {
  // The list repeats 3, holds 9 beyond 4 tiles and has rotation 7 past its length. Only the
  // skipped validation would reject it.
  OwnerMap broken = OwnerMap::from_tiles({3, 3, 9}, 7);
  const OwnerMap before = broken;
  OwnerMap* maps[] = {&broken};
  EXPECT_EQ(remap_owners(maps, Tiles{0, 1, 2, 3}, 4), ok());
  EXPECT_EQ(broken, before);
  // Even the list pointer is unchanged, not just the contents.
  EXPECT_EQ(broken.tiles, before.tiles);

  OwnerMap untouched;
  OwnerMap* one[] = {&untouched};
  // With zero tiles the empty permutation is the identity.
  EXPECT_EQ(remap_owners(one, Tiles{}, 0), ok());
  EXPECT_EQ(untouched, OwnerMap{});
}

TEST(RemapOwners, InvalidMapStopsAfterEarlierOnesWereRewritten) {
  OwnerMap first = OwnerMap::from_tiles({0});
  OwnerMap bad = OwnerMap::from_tiles({1, 1});
  OwnerMap last = OwnerMap::from_tiles({2});
  OwnerMap* maps[] = {&first, &bad, &last};
  // `first` passes validation and is rewritten. `bad` repeats tile 1 and fails as a single-owner
  // map. `last` is never reached.
  EXPECT_EQ(remap_owners(maps, Tiles{3, 2, 1, 0}, 4), invalid(1, 4));
  EXPECT_EQ(first, OwnerMap::from_tiles({3}));
  EXPECT_EQ(bad, OwnerMap::from_tiles({1, 1}));
  EXPECT_EQ(last, OwnerMap::from_tiles({2}));
}

}  // namespace
