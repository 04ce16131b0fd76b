/*
 * Records, for one copy, which source views hold each distinct region of the source and answers,
 * per destination box, which pieces overlap it and which view should supply each piece. `make`
 * groups views by their extents with padding removed, giving each group one shared `Owners`. It
 * then picks a split axis and sorts the regions along it, keeping a running maximum of their ends
 * so that `answer` can narrow a query to a window with two binary searches. `answer` cuts, orders
 * and deduplicates the pieces and memoises them by box. `intersections` only then applies the
 * asking tile, so one cached answer serves every tile.
 */
#include "vyr_codegen/low/expand/copy/ownership.hpp"

#include <algorithm>

#include "vyr_codegen/low/expand/copy/mapping.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand::copy::ownership {

void Owners::merge(const Owners& other) {
  // Keeps the lower index both overall and per tile. For example, {first 2, tile 1→2} merged with
  // {first 0, tile 1→5, tile 3→0} gives {first 0, tile 1→2, tile 3→0}.
  first = std::min(first, other.first);
  for (const auto& [tile, index] : other.tiles) {
    auto [it, inserted] = tiles.emplace(tile, index);
    // `emplace` leaves an existing entry in place, so a tile that is already known only takes the
    // smaller of the two view indices.
    if (!inserted) it->second = std::min(it->second, index);
  }
}

size_t Owners::supplier(uint16_t tile) const {
  const auto own = tiles.find(tile);
  // A tile that holds no copy of the piece falls back to the lowest view overall.
  return own != tiles.end() ? own->second : first;
}

Extents strip_padding(std::span<const ShardExtent> extents) {
  Extents stripped(extents.begin(), extents.end());
  // Views that differ only in padding then compare equal, both as region keys and as cache keys.
  for (ShardExtent& e : stripped) e.physical_end = e.logical_end;
  return stripped;
}

namespace {

// Prefers the axis on which the regions start at the most distinct places, because sorting along
// it lets a query window exclude the most regions.
std::optional<size_t> choose_split_axis(std::span<const std::pair<Extents, SharedOwners>> regions) {
  if (regions.empty()) return std::nullopt;
  const size_t rank = regions.front().first.size();
  if (rank == 0) return std::nullopt;
  for (const auto& region : regions) {
    if (region.first.size() != rank) return std::nullopt;
  }
  std::optional<size_t> best;
  size_t best_count = 0;
  std::vector<uint32_t> starts;
  starts.reserve(regions.size());
  for (size_t axis = 0; axis < rank; ++axis) {
    starts.clear();
    for (const auto& region : regions) starts.push_back(region.first[axis].start);
    std::sort(starts.begin(), starts.end());
    const size_t count = static_cast<size_t>(std::unique(starts.begin(), starts.end()) - starts.begin());
    // `>=` lets a later axis replace an earlier one on a tie, so the higher axis wins.
    if (!best || count >= best_count) {
      best = axis;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

// Views are taken in list order, so `i` is each view's position in `views` and grows as the loop
// runs.
CopyRegions CopyRegions::make(std::span<const BlockValue> shards, std::span<const ShardView> views) {
  std::map<Extents, Owners> by_extents;
  for (size_t i = 0; i < views.size(); ++i) {
    const size_t shard = views[i].shard.index();
    if (shard >= shards.size()) {
      vyr_support::fatal(fmt::format("copy source view names shard {} of {}", shard, shards.size()));
    }
    const uint16_t tile = shards[shard].tile;
    // Only a new key constructs an empty `Owners`, which the first holder of that region then
    // fills.
    auto [it, inserted] = by_extents.try_emplace(strip_padding(views[i].extents));
    if (inserted) {
      it->second.first = i;
      it->second.tiles.emplace(tile, i);
    } else {
      // Every earlier holder has a smaller `i`, so `first` stays unchanged and the new view is
      // recorded only if its tile has no entry yet.
      it->second.merge(Owners{i, {{tile, i}}});
    }
  }
  CopyRegions result;
  result.regions.reserve(by_extents.size());
  for (auto& [extents, owners] : by_extents) {
    // Owners become shared and immutable here, so cached answers can point at them without
    // copying.
    result.regions.emplace_back(extents, std::make_shared<const Owners>(std::move(owners)));
  }
  result.split_axis = choose_split_axis(result.regions);
  if (const std::optional<size_t> axis = result.split_axis) {
    std::stable_sort(result.regions.begin(), result.regions.end(),
                     [a = *axis](const auto& x, const auto& y) { return x.first[a].start < y.first[a].start; });
    // Running maximum of the ends: it never decreases, which is what lets `answer` binary-search
    // it even though the regions' own ends are unsorted.
    uint32_t end = 0;
    result.ends.reserve(result.regions.size());
    for (const auto& region : result.regions) {
      end = std::max(end, region.first[*axis].logical_end);
      result.ends.push_back(end);
    }
  }
  return result;
}

// The window keeps the regions from the first one whose running end exceeds the query's start up
// to the first one that starts at or after the query's end. With ends {4, 10, 10} and a query [8,
// 12), this gives from = 1 and to = 3.
const Answer& CopyRegions::answer(Extents key) {
  if (auto hit = cache.find(key); hit != cache.end()) return hit->second;
  size_t from = 0;
  size_t to = regions.size();
  if (split_axis) {
    const size_t a = *split_axis;
    if (key.size() <= a) {
      // With too few axes the query can match no region, since every region has more axes than
      // `a`.
      to = 0;
    } else {
      const uint32_t s = key[a].start;
      const uint32_t e = key[a].logical_end;
      // Every region before `lo` ends at or before `s`, and with half-open extents it cannot
      // overlap the query.
      const size_t lo = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), s) - ends.begin());
      to = static_cast<size_t>(std::partition_point(regions.begin(), regions.end(),
                                                    [a, e](const auto& region) { return region.first[a].start < e; }) -
                               regions.begin());
      // `min` keeps the range empty rather than reversed when `lo` passes `to`.
      from = std::min(lo, to);
    }
  }
  // Pieces in extent-list order; a piece met more than once merges its
  // owners into a private copy.
  Answer result;
  for (size_t i = from; i < to; ++i) {
    const auto& [extents, owners] = regions[i];
    // Only matters without a split axis, where regions may differ in their number of axes.
    if (extents.size() != key.size()) continue;
    std::optional<Extents> piece = mapping::intersect_extents(extents, key);
    if (piece) result.emplace_back(std::move(*piece), owners);
  }
  // Brings equal pieces next to each other. Being stable, it keeps window order among them, so the
  // merge below sees them in region order.
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < result.size(); ++i) {
    if (kept > 0 && result[kept - 1].first == result[i].first) {
      // The merge works on a fresh copy so that the shared owners of the region list stay
      // unchanged.
      auto merged = std::make_shared<Owners>(*result[kept - 1].second);
      merged->merge(*result[i].second);
      result[kept - 1].second = std::move(merged);
    } else {
      // Compacts in place: `kept` is the count of distinct pieces so far, and each new piece moves
      // down to that slot.
      if (kept != i) result[kept] = std::move(result[i]);
      ++kept;
    }
  }
  result.resize(kept);
  // The key is moved into the map and the reference to the stored answer is returned. Map nodes do
  // not move when other answers are added.
  return cache.emplace(std::move(key), std::move(result)).first->second;
}

std::vector<std::pair<Extents, size_t>> CopyRegions::intersections(std::span<const ShardExtent> extents,
                                                                   uint16_t tile) {
  const Answer& found = pieces(extents);
  std::vector<std::pair<Extents, size_t>> result;
  result.reserve(found.size());
  // The tile is applied only after the tile-independent lookup. This is why one cached answer
  // serves every asking tile.
  for (const auto& [piece, owners] : found) result.emplace_back(piece, owners->supplier(tile));
  return result;
}

const Answer& CopyRegions::pieces(std::span<const ShardExtent> extents) { return answer(strip_padding(extents)); }

}  // namespace vyr_codegen::low::expand::copy::ownership
