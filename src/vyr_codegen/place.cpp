/*
 * Validates the SRAM windows and the per-tile support-area requests, runs the allocation analysis
 * over the whole lowered program, then places each tile independently on the parallel pool through
 * place_tile, with every tile reading the one shared analysis. The per-tile results are merged in
 * tile order. Free ranges and auxiliary placements stay one entry per tile, while shard addresses
 * and strides go into single shard-keyed maps.
 */
#include <bit>
#include <chrono>

#include "vyr_codegen/place.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::place {

namespace {

bool valid_auxiliary(const AuxiliaryRequest& r) {
  // An alignment of 0 fails has_single_bit, so each request needs a nonzero size, a power-of-two
  // alignment and its first bound not above its last.
  return r.size != 0 && std::has_single_bit(r.alignment) && r.first <= r.last;
}

bool valid_windows(std::span<const Range> windows) {
  for (const Range& w : windows) {
    if (w.first < window_floor) {
      // Below window_floor only the exact low window is accepted; any other window must end at or
      // below window_ceiling and be non-empty.
      if (w != low_window) return false;
    } else if (w.second > window_ceiling || w.first >= w.second) {
      return false;
    }
  }
  for (size_t i = 1; i < windows.size(); ++i) {
    // Windows that touch, where one ends exactly where the next starts, pass; overlapping or
    // descending windows fail.
    if (windows[i - 1].second > windows[i].first) return false;
  }
  return true;
}

// Tiles usually hold ascending runs of shards: append at the end when the key
// is the largest so far.
template <class Map>
void insert_or_replace(Map& map, typename Map::key_type key, typename Map::mapped_type value) {
  if (map.empty() || map.rbegin()->first < key) {
    map.emplace_hint(map.end(), key, value);
  } else {
    map.insert_or_assign(key, value);
  }
}

}  // namespace

PlacementResult<Placement> place_with_auxiliary(const low::LowGraph& graph, std::span<const Range> windows,
                                                std::span<const std::vector<AuxiliaryRequest>> auxiliary) {
  const auto started = std::chrono::steady_clock::now();
  for (const auto& list : auxiliary) {
    for (const AuxiliaryRequest& r : list) {
      if (!valid_auxiliary(r)) return std::unexpected(PlacementError::overflow());
    }
  }
  if (!valid_windows(windows))
    return std::unexpected(PlacementError::out_of_memory(0, tensor::layout::MemoryClass::Vyr21Standard, 0));

  VYR_TRY_ASSIGN(analysis, analyze_allocations(graph));
  const low::graph::TileGraph& g = *graph.graph;
  const size_t tiles = std::max<size_t>(g.tiles, auxiliary.size());
  // Tiles that exist only in `auxiliary` get empty analysis entries, so place_tile can index every
  // tile below `tiles`.
  if (analysis.tiles.size() < tiles) analysis.tiles.resize(tiles);

  VYR_TRY_ASSIGN(per_tile, vyr_support::parallel_map(tiles, [&](size_t t) {
                   const std::span<const AuxiliaryRequest> requests =
                       t < auxiliary.size() ? std::span<const AuxiliaryRequest>(auxiliary[t])
                                            : std::span<const AuxiliaryRequest>();
                   return place_tile(t, graph, windows, requests, analysis);
                 }));

  Placement placement;
  placement.free_ranges.reserve(tiles);
  placement.auxiliary.reserve(tiles);
  for (TilePlacement& tile : per_tile) {
    placement.free_ranges.push_back(std::move(tile.free_ranges));
    placement.auxiliary.push_back(std::move(tile.auxiliary));
    // A shard reported by more than one tile keeps the value from the later tile in per_tile
    // order.
    for (const auto& [shard, address] : tile.addresses) insert_or_replace(placement.addresses, shard, address);
    for (const auto& [shard, stride] : tile.strides) insert_or_replace(placement.strides, shard, stride);
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  VYR_DEBUG("vyr_codegen::place", "placed tile storage", vyr_support::log::field("tiles", g.tiles),
            vyr_support::log::field("shards", g.shards.size()),
            vyr_support::log::field("elapsed_us", static_cast<uint64_t>(elapsed)));
  return placement;
}

}  // namespace vyr_codegen::place
