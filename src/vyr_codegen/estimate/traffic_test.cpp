/*
 * Checks the traffic record's saturating counters and per-tile maxima, then checks
 * conversion_traffic against hand-worked small layouts and against a brute-force reference. Small
 * helpers build whole, row-sharded and grid layouts of f32 tensors, and wrap the call with no
 * factor view. brute_force intersects every source shard region with every destination shard
 * region. It charges each destination tile a receive or a local copy, and the sweeps compare its
 * maps with the nonzero entries of the model's lists. The last test runs each conversion on a
 * fresh thread, then again back to back, and expects identical results.
 */
#include "vyr_codegen/estimate/traffic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vyr_codegen/mid/program.hpp"

namespace {

using namespace vyr_codegen::estimate::traffic;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;
using vyr_codegen::tensor::view::AxisFactorView;
using Load = ExchangeEndpointLoad;

// The value the counters saturate at: adding any amount to it leaves it unchanged.
constexpr uint64_t max = std::numeric_limits<uint64_t>::max();

// The whole tensor on every one of `replicas` tiles.
Layout whole(uint16_t replicas = 1) {
  Layout l;
  // Tile count equals replica count, so there is one distinct piece, the whole tensor, held
  // `replicas` times; whole(2) on a 4x4 f32 gives two tiles of 64 bytes each.
  l.tiling.tile_count = replicas;
  l.tiling.replicas = replicas;
  return l;
}

// Rows cut into `parts`, each held by `replicas` consecutive tiles.
Layout rows(uint16_t parts, uint16_t replicas = 1) {
  Layout l = Layout::row_sharded(parts);
  l.tiling.replicas = replicas;
  // Tiles needed are parts × replicas: rows(2, 2) occupies 4 tiles, partition 0 on tiles 0 and 1
  // and partition 1 on tiles 2 and 3.
  l.tiling.tile_count = static_cast<uint16_t>(parts * replicas);
  return l;
}

TensorType f32(std::vector<uint32_t> dims, Layout layout) {
  // Four bytes per element, so an 8x4 tensor is 128 bytes and a row of 4 is 16 bytes; most worked
  // numbers below follow from this.
  return TensorType::make(std::move(dims), Precision::f32(), std::move(layout));
}

std::optional<ConversionTraffic> convert(const TensorType& from, const OwnerMap& from_owners, const TensorType& to,
                                         const OwnerMap& to_owners, uint16_t tiles,
                                         std::vector<uint32_t> offsets = {}) {
  // Passes no factor view, so only ranks, layouts, owners and offsets decide whether a result
  // exists; an empty offsets vector stands for all-zero offsets.
  return conversion_traffic({from, from_owners}, {to, to_owners}, offsets, std::nullopt, tiles);
}

// An all-zero add on tile 3 leaves the list empty; a controls-only add on tile 2 then grows it to
// three, padding tiles 0 and 1 with zero loads, and sends stay untouched.
TEST(ExchangeEndpointTraffic, AddReceiveGrowsOnlyForNonzeroAmounts) {
  ExchangeEndpointTraffic t;
  t.add_receive(3, 0, 0, 0);
  EXPECT_TRUE(t.receives.empty());
  t.add_receive(2, 0, 0, 1);
  ASSERT_EQ(t.receives.size(), 3u);
  EXPECT_EQ(t.receives[0], Load{});
  EXPECT_EQ(t.receives[2], (Load{0, 0, 1}));
  EXPECT_TRUE(t.sends.empty());
}

TEST(ExchangeEndpointTraffic, EmptyTableHasZeroMaxima) {
  const ExchangeEndpointTraffic t;
  EXPECT_EQ(t.maximum_payload_bytes(), 0u);
  EXPECT_EQ(t.maximum_fragments(), 0u);
  EXPECT_EQ(t.maximum_control_cycles(), 0u);
}

// Adding 5 to counters already at max keeps them at max, and the control figure 2·0 + 2·max + max
// clamps too; l.add shows each field clamps on its own, payload max−1+3 stopping at max while
// fragments go from 0 to 1.
TEST(ExchangeEndpointTraffic, CountersSaturate) {
  ExchangeEndpointTraffic t;
  t.add_receive(0, max, max, max);
  t.add_receive(0, 5, 5, 5);
  EXPECT_EQ(t.receives[0], (Load{max, max, max}));
  EXPECT_EQ(t.maximum_control_cycles(), max);
  Load l{max - 1, 0, 0};
  l.add(3, 1, 0);
  EXPECT_EQ(l, (Load{max, 1, 0}));
}

// The lists are paired by index and a missing entry counts as zero, so tiles 1 and 2 are scored
// from one list alone.
TEST(ExchangeEndpointTraffic, ControlCyclesPerTileOverListsOfDifferentLength) {
  ExchangeEndpointTraffic t;
  t.sends = {Load{0, 1, 0}, Load{0, 3, 9}};  // send controls do not count
  t.receives = {Load{0, 2, 1}, Load{}, Load{0, 0, 5}};
  // tile 0: 2 + 4 + 1 = 7; tile 1: 6; tile 2: 5.
  EXPECT_EQ(t.maximum_control_cycles(), 7u);
  // A fourth receive with 4 fragments and no send gives 2·4 = 8, beating tile 0's 7; its 100 bytes
  // and 4 fragments also become the list maxima.
  t.receives.push_back(Load{100, 4, 0});
  EXPECT_EQ(t.maximum_control_cycles(), 8u);
  EXPECT_EQ(t.maximum_fragments(), 4u);
  EXPECT_EQ(t.maximum_payload_bytes(), 100u);
}

// Default owners put logical tile t on device tile t here. Source halves of 64 bytes sit on tiles
// 0 and 1, and destination quarters of 32 bytes sit on tiles 0 to 3. Tile 0 keeps rows 0–1 locally
// and sends rows 2–3. Tile 1 sends rows 4–5 and 6–7, which is 64 bytes in 2 fragments. Tile 1's
// control figure is 2·2 + 2·1 + 1 = 7.
TEST(ConversionTraffic, RowShardsSplitInTwo) {
  const auto from = f32({8, 4}, Layout::row_sharded(2));
  const auto to = f32({8, 4}, Layout::row_sharded(4));
  auto c = convert(from, OwnerMap{}, to, OwnerMap{}, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->traffic.sends, (std::vector<Load>{{32, 1, 0}, {64, 2, 0}}));
  EXPECT_EQ(c->traffic.receives, (std::vector<Load>{{0, 0, 0}, {32, 1, 1}, {32, 1, 1}, {32, 1, 1}}));
  EXPECT_EQ(c->local_bytes, 32u);
  EXPECT_EQ(c->local_copies, 1u);
  EXPECT_EQ(c->paired_payload_bytes, 64u);
  EXPECT_FALSE(c->unaligned);
  EXPECT_EQ(c->traffic.maximum_fragments(), 2u);
  EXPECT_EQ(c->traffic.maximum_control_cycles(), 7u);
}

TEST(ConversionTraffic, RegularPieceToPairedTilesHalvesThePayload) {
  const auto from = f32({4, 4}, whole());
  const auto to = f32({4, 4}, whole(2));
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  auto c = convert(from, on_tile_2, to, OwnerMap{}, 4);
  ASSERT_TRUE(c);
  // One send serves both receivers: tile 2 counts the 64-byte piece once with one fragment, while
  // tiles 0 and 1 each record a receive.
  EXPECT_EQ(c->traffic.sends, (std::vector<Load>{{}, {}, {64, 1, 0}}));
  EXPECT_EQ(c->traffic.receives, (std::vector<Load>{{64, 1, 1}, {64, 1, 1}}));
  EXPECT_EQ(c->paired_payload_bytes, 32u);
  EXPECT_EQ(c->local_bytes, 0u);
  EXPECT_EQ(c->local_copies, 0u);

  // The sender's partner, tile 3, is outside a 3-tile program.
  c = convert(from, on_tile_2, to, OwnerMap{}, 3);
  ASSERT_TRUE(c);
  // Without tile 3 the pair cannot be used, so the paired figure equals the plain 64-byte payload.
  EXPECT_EQ(c->paired_payload_bytes, 64u);
}

TEST(ConversionTraffic, PairingNeedsEveryDestinationsPartnerAndAMatchingFormat) {
  const auto from = f32({4, 4}, whole());
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  struct Case {
    const char* what;
    TensorType to;
    OwnerMap to_owners;
    uint64_t paired;
  };
  // Same tiles as the pairing case, but the destination's element order differs from the source's,
  // which alone stops the halving.
  TensorType amp = f32({4, 4}, whole(2));
  amp.format.layout.order = ElementOrder::amp(AmpOrder::Left);
  const Case cases[] = {
      // Tiles 0 and 4: logical 4's partner is 5, not in the list.
      {"partner missing", f32({4, 4}, whole(2)), OwnerMap::from_tiles({0, 4}), 64},
      // Tiles 0, 1, 4, 5: two pairs.
      {"two pairs", f32({4, 4}, whole(4)), OwnerMap::from_tiles({0, 1, 4, 5}), 32},
      {"element orders differ", amp, OwnerMap{}, 64},
  };
  for (const Case& c : cases) {
    // Each case runs on 8 tiles with the source on tile 2; only the two-pairs case halves 64 to
    // 32.
    auto result = convert(from, on_tile_2, c.to, c.to_owners, 8);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->paired_payload_bytes, c.paired) << c.what;
  }
  // A piece of 12 bytes, not a multiple of 8, never pairs.
  const auto small = TensorType::make({1, 6}, Precision::f16(), whole());
  const auto small_to = TensorType::make({1, 6}, Precision::f16(), whole(2));
  auto odd = convert(small, on_tile_2, small_to, OwnerMap{}, 8);
  ASSERT_TRUE(odd);
  // Six f16 elements make 12 bytes, three whole words, so the piece counts as aligned even though
  // it cannot pair.
  EXPECT_EQ(odd->paired_payload_bytes, 12u);
  EXPECT_FALSE(odd->unaligned);
}

// Owners {0, 2, 1, 3} send destination logical 1 (rows 2–3) to tile 2, which holds rows 4–7, and
// logical 2 (rows 4–5) to tile 1, which holds rows 0–3; tiles 0 and 3 already hold theirs.
TEST(ConversionTraffic, TileHoldingEveryPieceReceivesNothing) {
  // Partition 0 of the rows on tiles 0 and 1, partition 1 on tiles 2 and 3.
  const auto from = f32({8, 4}, rows(2, 2));
  const auto to = f32({8, 4}, rows(4));
  // Tiles 0 and 3 hold their rows already; tiles 2 and 1 must receive.
  auto c = convert(from, OwnerMap{}, to, OwnerMap::from_tiles({0, 2, 1, 3}), 4);
  ASSERT_TRUE(c);
  // The receive list stops at tile 2 because tile 3 receives nothing.
  EXPECT_EQ(c->traffic.receives, (std::vector<Load>{{0, 0, 0}, {32, 1, 1}, {32, 1, 1}}));
  // Each travelling piece leaves from the lowest tile holding it.
  EXPECT_EQ(c->traffic.sends, (std::vector<Load>{{32, 1, 0}, {}, {32, 1, 0}}));
  EXPECT_EQ(c->local_bytes, 32u);
  EXPECT_EQ(c->local_copies, 1u);

  // Fully replicated sources: every tile copies locally.
  c = convert(f32({8, 4}, whole(4)), OwnerMap{}, to, OwnerMap{}, 4);
  ASSERT_TRUE(c);
  // Every destination tile holds a full replica, so nothing travels, both lists stay empty rather
  // than zero-padded, and no payload exists to pair.
  EXPECT_TRUE(c->traffic.receives.empty());
  EXPECT_TRUE(c->traffic.sends.empty());
  EXPECT_EQ(c->local_bytes, 32u);
  EXPECT_EQ(c->local_copies, 1u);
  EXPECT_EQ(c->paired_payload_bytes, 0u);
}

TEST(ConversionTraffic, UncoveredDestinationBytesAreLocalWork) {
  const auto from = f32({4, 4}, whole());
  const auto to = f32({4, 4}, whole(2));
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  // Destination rows 0..4 read source rows 2..6: rows 4 and 5 are nowhere.
  auto c = convert(from, on_tile_2, to, OwnerMap{}, 3, {2, 0});
  ASSERT_TRUE(c);
  // Each destination tile fills rows 4–5 itself, 2 × 4 × 4 = 32 bytes as one local piece, and
  // receives the other 32 bytes from tile 2.
  EXPECT_EQ(c->local_bytes, 32u);
  EXPECT_EQ(c->local_copies, 1u);
  EXPECT_EQ(c->traffic.receives, (std::vector<Load>{{32, 1, 1}, {32, 1, 1}}));
  EXPECT_EQ(c->traffic.sends, (std::vector<Load>{{}, {}, {32, 1, 0}}));
  // Offsets rule out pairing.
  EXPECT_EQ(c->paired_payload_bytes, 32u);

  // Entirely outside the source: everything is local fill.
  c = convert(from, on_tile_2, to, OwnerMap{}, 3, {8, 0});
  ASSERT_TRUE(c);
  // The whole 64-byte destination is one fill piece per tile; with no source overlap no tile sends
  // or receives.
  EXPECT_EQ(c->local_bytes, 64u);
  EXPECT_EQ(c->local_copies, 1u);
  EXPECT_TRUE(c->traffic.receives.empty());
  EXPECT_TRUE(c->traffic.sends.empty());
}

TEST(ConversionTraffic, OnlyZeroOffsetsKeepAPieceRegular) {
  // A piece held by tile 2, needed by tiles 0 and 1 (a pair) of a 4-tile
  // program: regular pieces halve the paired payload.
  const auto from = f32({4, 4}, whole());
  const auto to = f32({4, 4}, whole(2));
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  struct Case {
    const char* what;
    std::vector<uint32_t> offsets;
    uint64_t payload, paired;
  };
  const Case cases[] = {
      {"no offsets", {}, 64, 32},
      {"offsets that are all zero", {0, 0}, 64, 32},
      // Rows 2 and 3 travel: 32 bytes, 8-byte rows and stride, a pair of
      // destinations; only the offset keeps the piece from pairing.
      {"a nonzero offset", {2, 0}, 32, 32},
  };
  for (const Case& c : cases) {
    // The first two cases halve a 64-byte payload to 32. In the third, the 32-byte payload equals
    // its paired figure, so nothing was halved.
    auto result = convert(from, on_tile_2, to, OwnerMap{}, 4, c.offsets);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->traffic.maximum_payload_bytes(), c.payload) << c.what;
    EXPECT_EQ(result->paired_payload_bytes, c.paired) << c.what;
  }
}

TEST(ConversionTraffic, AbsentWhereTheModelDoesNotApply) {
  const auto from = f32({8, 4}, Layout::row_sharded(2));
  const auto to = f32({8, 4}, Layout::row_sharded(4));
  // Any factor view makes the result absent, whatever the layouts and owners.
  AxisFactorView view{0, 1, 2, false};
  EXPECT_EQ(conversion_traffic({from, OwnerMap{}}, {to, OwnerMap{}}, {}, view, 4), std::nullopt);
  // The destination has rank 3 against the source's rank 2.
  EXPECT_EQ(convert(from, OwnerMap{}, f32({2, 4, 4}, Layout::row_sharded(4)), OwnerMap{}, 4), std::nullopt);
  // Owner 3 goes to tile 4, outside a 4-tile program.
  EXPECT_EQ(convert(from, OwnerMap{}, to, OwnerMap::from_tiles({1, 2, 3, 4}), 4), std::nullopt);
  // With default owners, destination logical tile 3 lands on device tile 3, outside a 3-tile
  // program.
  EXPECT_EQ(convert(from, OwnerMap{}, to, OwnerMap{}, 3), std::nullopt);
  Layout miscounted = Layout::row_sharded(4);
  // A tile count of 5 for four row parts gives no result even with 8 tiles available, so the
  // absence comes from the layout, not the program size.
  miscounted.tiling.tile_count = 5;
  EXPECT_EQ(convert(from, OwnerMap{}, f32({8, 4}, miscounted), OwnerMap{}, 8), std::nullopt);
  // Adding 0xFFFFFFFF to the destination row extents goes past 32 bits.
  EXPECT_EQ(convert(from, OwnerMap{}, to, OwnerMap{}, 4, {0xFFFFFFFFu, 0}), std::nullopt);
}

TEST(ConversionTraffic, TakesOffsetsAndViewFromACopyMapping) {
  const auto from = f32({4, 4}, whole());
  const auto to = f32({4, 4}, whole(2));
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  const Distribution source{from, on_tile_2};
  const Distribution destination{to, OwnerMap{}};
  const vyr_codegen::mid::CoordinateMapping shifted{{2, 0}, std::nullopt};
  // The mapping overload must equal the span overload fed the mapping's offsets and no view; a
  // mapping that carries a view is absent, like a passed view.
  EXPECT_EQ(conversion_traffic(source, destination, shifted, 3),
            conversion_traffic(source, destination, shifted.offsets, std::nullopt, 3));
  EXPECT_EQ(conversion_traffic(source, destination, shifted, 3)->local_bytes, 32u);
  const vyr_codegen::mid::CoordinateMapping viewed{{}, AxisFactorView{0, 1, 2, false}};
  EXPECT_EQ(conversion_traffic(source, destination, viewed, 3), std::nullopt);
}

TEST(ConversionTraffic, UnalignedOnlyWhenAnOddPieceTravels) {
  const auto from = TensorType::make({1, 3}, Precision::f8f143(0), whole());
  const auto to = TensorType::make({1, 3}, Precision::f8f143(0), whole());
  // The tensor is 3 bytes, less than one word. Placing the destination on tile 1 makes the piece
  // travel from tile 0 and sets unaligned. The same piece kept on tile 0 is a local copy and
  // leaves it clear.
  auto travels = convert(from, OwnerMap{}, to, OwnerMap::from_tiles({1}), 2);
  ASSERT_TRUE(travels);
  EXPECT_TRUE(travels->unaligned);
  EXPECT_EQ(travels->traffic.sends, (std::vector<Load>{{3, 1, 0}}));
  auto stays = convert(from, OwnerMap{}, to, OwnerMap{}, 2);
  ASSERT_TRUE(stays);
  EXPECT_FALSE(stays->unaligned);
  EXPECT_EQ(stays->local_bytes, 3u);
}

TEST(ConversionTraffic, RankZero) {
  const auto scalar = f32({}, whole());
  // A rank-0 tensor is still one 4-byte piece: tile 0 copies it locally and tile 1 receives it, so
  // tile 0 appears as a zero receive entry.
  auto c = convert(scalar, OwnerMap{}, f32({}, whole(2)), OwnerMap{}, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->local_bytes, 4u);
  EXPECT_EQ(c->traffic.receives, (std::vector<Load>{{}, {4, 1, 1}}));
  EXPECT_EQ(c->traffic.sends, (std::vector<Load>{{4, 1, 0}}));
}

// Brute force over every pair of shards: what each tile sends, receives and
// copies, for checking the swept search on larger layouts.
struct Expected {
  // Keyed by device tile and holding only tiles with some load, to compare against nonzero() of
  // the model's lists.
  std::map<uint16_t, Load> sends;
  std::map<uint16_t, Load> receives;
  // Largest locally produced bytes and pieces over destination tiles, each maximum taken
  // separately.
  uint64_t local_bytes = 0;
  uint64_t local_copies = 0;
};

Expected brute_force(const TensorType& from, const OwnerMap& from_owners, const TensorType& to,
                     const OwnerMap& to_owners, uint16_t tiles) {
  using Region = std::vector<std::pair<uint32_t, uint32_t>>;
  // Collects each distinct shard region, as half-open [start, logical_end) per axis, with the set
  // of device tiles holding it; replicas of one region merge into one set. Both lookups are
  // dereferenced directly, so callers pass only inputs the model accepts.
  auto groups = [&](const TensorType& type, const OwnerMap& owners) {
    std::map<Region, std::set<uint16_t>> out;
    const auto shards = type.format.layout.shard_extents(type.shape);
    for (const auto& [owner, extents] : *shards) {
      Region r;
      for (const auto& e : extents) r.emplace_back(e.start, e.logical_end);
      out[r].insert(*owners.tile(owner, tiles));
    }
    return out;
  };
  const auto sources = groups(from, from_owners);
  const auto destinations = groups(to, to_owners);
  // Element size from the source precision; every caller uses the same precision on both sides.
  const uint64_t e = from.format.precision.bytes();
  Expected x;
  // Keyed by (lowest holding tile, piece region). A piece needed by several destination tiles is
  // therefore one send, and assigning rather than adding keeps it from being charged twice.
  std::map<std::pair<uint16_t, Region>, uint64_t> sent;
  // Per destination tile: locally produced (bytes, pieces).
  std::map<uint16_t, std::pair<uint64_t, uint64_t>> local;
  for (const auto& [d, dtiles] : destinations) {
    uint64_t covered = 0;
    // needed is the destination region's bytes; covered adds the bytes of each overlapping source
    // region once.
    uint64_t needed = e;
    for (auto [lo, hi] : d) needed *= hi - lo;
    std::vector<std::pair<Region, const std::set<uint16_t>*>> pieces;
    for (const auto& [s, stiles] : sources) {
      Region piece;
      uint64_t n = e;
      // An empty axis breaks out early, leaving piece shorter than d to mark no overlap; at rank 0
      // the loop never runs and the whole e-byte scalar overlaps.
      for (size_t i = 0; i < d.size(); ++i) {
        uint32_t lo = std::max(s[i].first, d[i].first), hi = std::min(s[i].second, d[i].second);
        if (lo >= hi) break;
        piece.emplace_back(lo, hi);
        n *= hi - lo;
      }
      if (piece.size() != d.size()) continue;
      covered += n;
      pieces.emplace_back(piece, &stiles);
    }
    for (uint16_t t : dtiles) {
      auto& l = local[t];
      // A shortfall between needed and covered becomes one extra local piece of the missing bytes.
      if (needed > covered) l = {l.first + needed - covered, l.second + 1};
      for (const auto& [piece, stiles] : pieces) {
        uint64_t n = e;
        for (auto [lo, hi] : piece) n *= hi - lo;
        // A tile already holding the source region copies it; otherwise it receives from the
        // lowest tile holding it, with one fragment and one control.
        if (stiles->count(t)) {
          l = {l.first + n, l.second + 1};
        } else {
          sent[{*stiles->begin(), piece}] = n;
          x.receives[t].add(n, 1, 1);
        }
      }
    }
  }
  // Each distinct (sender, piece) is one fragment with no controls on the sending side.
  for (const auto& [key, n] : sent) x.sends[key.first].add(n, 1, 0);
  for (const auto& [t, l] : local) {
    // Bytes and pieces may come from different tiles, as in ConversionTraffic.
    x.local_bytes = std::max(x.local_bytes, l.first);
    x.local_copies = std::max(x.local_copies, l.second);
  }
  return x;
}

std::map<uint16_t, Load> nonzero(const std::vector<Load>& list) {
  // Drops all-zero entries so padding inside the model's lists does not affect map equality; list
  // lengths are checked apart in the back-to-back test.
  std::map<uint16_t, Load> out;
  for (size_t t = 0; t < list.size(); ++t) {
    if (list[t] != Load{}) out[static_cast<uint16_t>(t)] = list[t];
  }
  return out;
}

TEST(ConversionTraffic, MatchesEveryPairOfShards) {
  // Every ordered pair of six 64-tile layouts of a 96x320 f32 tensor, each with destinations on
  // the reversed and the rotated owner maps; no offsets are used, so the brute force applies
  // directly.
  constexpr uint16_t tiles = 64;
  std::vector<uint16_t> reversed(tiles);
  for (uint16_t t = 0; t < tiles; ++t) reversed[t] = static_cast<uint16_t>(tiles - 1 - t);
  const OwnerMap backwards = OwnerMap::from_tiles(reversed);
  const OwnerMap rotated{5, nullptr};
  struct Side {
    const char* what;
    Layout layout;
  };
  const Side sides[] = {
      {"rows", Layout::row_sharded(64)},
      {"rows replicated", rows(16, 4)},
      {"column strips", Layout::block_major_matrix(16, 64)},
      {"amp", Layout::amp_left(32, 64)},
      {"linear", Layout::logical_linear(64, 48)},
      {"whole", whole(64)},
  };
  for (const Side& a : sides) {
    for (const Side& b : sides) {
      for (const OwnerMap* owners : {&backwards, &rotated}) {
        const auto from = f32({96, 320}, a.layout);
        auto to = f32({96, 320}, b.layout);
        auto c = convert(from, OwnerMap{}, to, *owners, tiles);
        ASSERT_TRUE(c) << a.what << " -> " << b.what;
        const Expected x = brute_force(from, OwnerMap{}, to, *owners, tiles);
        EXPECT_EQ(nonzero(c->traffic.sends), x.sends) << a.what << " -> " << b.what;
        EXPECT_EQ(nonzero(c->traffic.receives), x.receives) << a.what << " -> " << b.what;
        EXPECT_EQ(c->local_bytes, x.local_bytes) << a.what << " -> " << b.what;
        EXPECT_EQ(c->local_copies, x.local_copies) << a.what << " -> " << b.what;
        // Pairing can only lower the largest single payload, never raise it.
        EXPECT_LE(c->paired_payload_bytes, c->traffic.maximum_payload_bytes());
      }
    }
  }
}

// A grid of `row_parts` x `column_parts` shards dealt out unevenly (block 1),
// each held by `replicas` tiles.
Layout grid(uint16_t row_parts, uint16_t column_parts, uint16_t replicas = 1) {
  using vyr_codegen::tensor::layout::AxisTiling;
  using vyr_codegen::tensor::layout::Padding;
  using vyr_codegen::tensor::layout::TensorAxis;
  Layout l;
  // Tiles needed are rows × columns × replicas; the largest entry, {16, 16, 2}, uses all 512 tiles
  // of the WideGrids program.
  l.tiling.tile_count = static_cast<uint16_t>(row_parts * column_parts * replicas);
  l.tiling.replicas = replicas;
  l.tiling.axes = {AxisTiling{TensorAxis::from_end(2), row_parts, 1, 1, 1, 1, Padding::Reject, column_parts},
                   AxisTiling{TensorAxis::from_end(1), column_parts, 1, 1, 1, 1, Padding::Reject, 1}};
  return l;
}

// Grids of many cells per band of rows or columns, where the search narrows
// each band to the cells a destination meets: grids whose cuts coincide
// (pieces touching at the edges of a band), grids whose cuts fall inside the
// other side's cells, and bands just below and at the length the narrowing
// starts at; each checked against the pair-by-pair count.
struct WideGrid {
  uint16_t rows;
  uint16_t columns;
  uint16_t replicas;
};
constexpr WideGrid wide_grids[] = {{20, 24, 1}, {24, 20, 1}, {15, 16, 1}, {16, 17, 1}, {16, 16, 2},
                                   {4, 40, 1},  {40, 4, 1},  {1, 64, 1},  {7, 17, 2},  {6, 6, 1}};
// 97 and 331 are prime, so no cut count above 1 divides them evenly and most shards differ in
// size.
const std::vector<uint32_t> wide_grid_shapes[] = {{120, 640}, {97, 331}, {48, 64}};

// One shape converted from one grid to every grid: a test each, so that
// no one of them holds a busy machine's core for long.
class WideGrids : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(WideGrids, MatchEveryPairOfShards) {
  // The parameter picks a shape and a source grid; the body sweeps every destination grid.
  const auto& [shape, source] = GetParam();
  const uint16_t tiles = 512;
  std::vector<uint16_t> scattered(tiles);
  // 37 is odd, so t·37 mod 512 visits each tile once; tile 14 goes to 518 − 512 = 6.
  for (uint16_t t = 0; t < tiles; ++t) scattered[t] = static_cast<uint16_t>(t * 37 % tiles);
  const OwnerMap owners[] = {OwnerMap{}, OwnerMap::from_tiles(scattered)};
  const std::vector<uint32_t>& dims = wide_grid_shapes[shape];
  const WideGrid& a = wide_grids[source];
  for (const WideGrid& b : wide_grids) {
    const auto from = f32(dims, grid(a.rows, a.columns, a.replicas));
    const auto to = f32(dims, grid(b.rows, b.columns, b.replicas));
    // Choosing by the parity of a.rows + b.columns puts both default and scattered destinations in
    // each source's sweep, since the columns include odd and even counts.
    const OwnerMap& to_owners = owners[(a.rows + b.columns) % 2];
    SCOPED_TRACE(testing::Message() << dims[0] << "x" << dims[1] << ": " << a.rows << "x" << a.columns << "/"
                                    << a.replicas << " -> " << b.rows << "x" << b.columns << "/" << b.replicas);
    auto c = convert(from, OwnerMap{}, to, to_owners, tiles);
    ASSERT_TRUE(c);
    const Expected x = brute_force(from, OwnerMap{}, to, to_owners, tiles);
    EXPECT_EQ(nonzero(c->traffic.sends), x.sends);
    EXPECT_EQ(nonzero(c->traffic.receives), x.receives);
    EXPECT_EQ(c->local_bytes, x.local_bytes);
    EXPECT_EQ(c->local_copies, x.local_copies);
    EXPECT_LE(c->paired_payload_bytes, c->traffic.maximum_payload_bytes());
  }
}

// 3 shapes × 10 grids give 30 tests, each named after its shape and source grid, such as
// Shape97x331From16x16x2.
INSTANTIATE_TEST_SUITE_P(ConversionTraffic, WideGrids,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(wide_grid_shapes)),
                                            ::testing::Range<size_t>(0, std::size(wide_grids))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           const std::vector<uint32_t>& dims = wide_grid_shapes[std::get<0>(info.param)];
                           const WideGrid& g = wide_grids[std::get<1>(info.param)];
                           return fmt::format("Shape{}x{}From{}x{}x{}", dims[0], dims[1], g.rows, g.columns,
                                              g.replicas);
                         });

// Conversions of very different sizes, run back to back on one thread, must
// each give what the same call gives on a thread that never converted
// before, and agree with the pair-by-pair count: a working list or per-tile
// counter left over from an earlier call would show here.
TEST(ConversionTraffic, BackToBackCallsMatchFreshOnes) {
  constexpr uint16_t board = 1472;
  std::vector<uint16_t> high(96);
  // 96 tiles counting down from the last board tile in steps of 7: 1471, 1464, and so on down to
  // 1471 − 7·95 = 806.
  for (uint16_t t = 0; t < high.size(); ++t) high[t] = static_cast<uint16_t>(board - 1 - 7 * t);
  const OwnerMap on_high_tiles = OwnerMap::from_tiles(high);
  const OwnerMap on_tile_2 = OwnerMap::from_tiles({2});
  const OwnerMap rotated{5, nullptr};
  struct Case {
    const char* what;
    TensorType from;
    OwnerMap from_owners;
    TensorType to;
    OwnerMap to_owners;
    uint16_t tiles;
    std::vector<uint32_t> offsets;
  };
  const Case cases[] = {
      // Every tile of the board receives; the sources sit on the highest tiles.
      {"rows high on the board to everywhere", f32({96, 320}, Layout::row_sharded(96)), on_high_tiles,
       f32({96, 320}, whole(board)), OwnerMap{}, board, {}},
      {"paired pair", f32({4, 4}, whole()), on_tile_2, f32({4, 4}, whole(2)), OwnerMap{}, 4, {}},
      // Destination rows 2..6: half of them local fill.
      {"partly uncovered", f32({4, 4}, whole()), on_tile_2, f32({4, 4}, whole(2)), OwnerMap{}, 3, {2, 0}},
      {"high rows to strips", f32({96, 320}, Layout::row_sharded(96)), on_high_tiles,
       f32({96, 320}, Layout::block_major_matrix(16, 64)), rotated, board, {}},
      // Fails on the destination side, after the source side was grouped.
      {"destination owner off the board", f32({8, 4}, rows(2)), OwnerMap{}, f32({8, 4}, rows(2)),
       OwnerMap::from_tiles({0, 5}), 4, {}},
      {"rows to replicated rows", f32({96, 320}, Layout::row_sharded(64)), OwnerMap{}, f32({96, 320}, rows(16, 4)),
       rotated, 64, {}},
      {"scalar", f32({}, whole()), OwnerMap{}, f32({}, whole(2)), OwnerMap{}, 2, {}},
      {"replicated sources copy locally", f32({8, 4}, whole(4)), OwnerMap{}, f32({8, 4}, rows(4)), OwnerMap{}, 4, {}},
      {"odd f16 piece", TensorType::make({1, 6}, Precision::f16(), whole()), on_tile_2,
       TensorType::make({1, 6}, Precision::f16(), whole(2)), OwnerMap{}, 8, {}},
      {"single tile", f32({8, 4}, rows(1)), OwnerMap{}, f32({8, 4}, whole()), OwnerMap{}, 1, {}},
      {"amp strips", f32({96, 320}, Layout::amp_left(32, 64)), OwnerMap{}, f32({96, 320}, Layout::logical_linear(64, 48)),
       rotated, 64, {}},
  };
  auto run = [](const Case& c) { return convert(c.from, c.from_owners, c.to, c.to_owners, c.tiles, c.offsets); };
  std::vector<std::optional<ConversionTraffic>> fresh;
  for (const Case& c : cases) {
    // Each fresh result comes from a new thread that has run no conversion. Joining before the
    // next case keeps push_back on one thread at a time and keeps results in case order.
    std::thread([&] { fresh.push_back(run(c)); }).join();
  }
  ASSERT_EQ(fresh.size(), std::size(cases));
  for (size_t i = 0; i < fresh.size(); ++i) {
    const Case& c = cases[i];
    // Only the off-the-board destination case is expected to be absent.
    EXPECT_EQ(fresh[i].has_value(), std::string(c.what) != "destination owner off the board") << c.what;
    // Cases with offsets are skipped here because brute_force takes no offsets.
    if (!fresh[i] || !c.offsets.empty()) continue;
    const Expected x = brute_force(c.from, c.from_owners, c.to, c.to_owners, c.tiles);
    EXPECT_EQ(nonzero(fresh[i]->traffic.sends), x.sends) << c.what;
    EXPECT_EQ(nonzero(fresh[i]->traffic.receives), x.receives) << c.what;
    // Neither list runs past its last tile with a load.
    EXPECT_EQ(fresh[i]->traffic.sends.size(), x.sends.empty() ? 0 : x.sends.rbegin()->first + 1u) << c.what;
    EXPECT_EQ(fresh[i]->traffic.receives.size(), x.receives.empty() ? 0 : x.receives.rbegin()->first + 1u) << c.what;
    EXPECT_EQ(fresh[i]->local_bytes, x.local_bytes) << c.what;
    EXPECT_EQ(fresh[i]->local_copies, x.local_copies) << c.what;
    EXPECT_LE(fresh[i]->paired_payload_bytes, fresh[i]->traffic.maximum_payload_bytes()) << c.what;
  }
  const size_t n = std::size(cases);
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) order.push_back(i);
  for (size_t i = n; i-- > 0;) order.push_back(i);
  // All cases run forward, then reversed, then each twice in a row: 11 cases give 44 calls, each
  // compared with its fresh result.
  for (size_t i = 0; i < n; ++i) order.insert(order.end(), {i, i});
  for (size_t i : order) EXPECT_EQ(run(cases[i]), fresh[i]) << cases[i].what;
}

}  // namespace
