/*
 * Implements the helpers of a pending transfer and counts how often one destination repeats across
 * a list of transfers. A transfer's element list is rebuilt by expanding every source address over
 * the payload length and removing duplicates. maximum_identical_destinations makes two passes over
 * the list. The first records, per receiving tile, how many receives it has and whether their keys
 * strictly ascend. The second collects keys only for the other tiles, which are then sorted and
 * scanned in parallel.
 */
#include "vyr_codegen/exchange/pending.hpp"

#include <algorithm>

#include "vyr_support/parallel.hpp"
#include "vyr_target/vyr21/memory.hpp"

namespace vyr_codegen::exchange {

void debug_fmt(vyr_support::DebugWriter& w, ExchangeItemWidth width) {
  w.write(width == ExchangeItemWidth::Paired ? "Paired" : "Ordinary");
}

void TransferDestination::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TransferDestination").field("tile", tile).field("address", address).finish();
}

// Each address is expanded over `words` through the target's memory-element mapping, then sorted
// and deduplicated, so repeat iterations that touch the same element list it once; the list is
// stale after any change to source_addresses or words until this runs again.
void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (uint32_t a : source_addresses) {
    auto elements = vyr_target::vyr21::memory::effective_memory_elements(a, words);
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

std::vector<size_t> PendingTransfer::pressure_resources() const {
  std::vector<size_t> out;
  out.reserve(destinations.size() + 2);
  // Example: source tile 3 with partner 4 and a receiver on tile 3 gives 6, 8, 7; a self-receive
  // holds both 2t and 2t + 1, so it occupies both sides of its tile.
  out.push_back(2 * size_t{source_tile});
  if (partner) out.push_back(2 * size_t{*partner});
  for (const TransferDestination& d : destinations) out.push_back(2 * size_t{d.tile} + 1);
  return out;
}

// Paired width halves only an even count, since the free function tests the low bit against the
// width value: 58 paired words take 29 cycles, 5 paired words take 5.
uint32_t PendingTransfer::payload_cycles() const { return exchange::payload_cycles(words, width); }

// Each address is compared with entry 0, so a single-address list never varies.
bool PendingTransfer::varying_source() const {
  return std::any_of(source_addresses.begin(), source_addresses.end(),
                     [&](uint32_t a) { return a != source_addresses.front(); });
}

std::vector<uint16_t> PendingTransfer::destination_tiles() const {
  std::vector<uint16_t> out;
  out.reserve(destinations.size());
  for (const TransferDestination& d : destinations) out.push_back(d.tile);
  return out;
}

void PendingTransfer::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PendingTransfer")
      .field("destinations", destinations)
      .field("source_addresses", source_addresses)
      .field("source_elements", source_elements)
      .field("partner", partner)
      .field("source_shard", source_shard)
      .field("source_offset", source_offset)
      .field("words", words)
      .field("source_tile", source_tile)
      .field("width", width)
      .finish();
}

uint64_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  // Per tile, (address, words) packed into one sortable word: equal
  // destinations stand together once a tile's list is sorted. A whole-board
  // broadcast phase has millions of receives, mostly into fresh buffers in
  // list order: a tile whose keys strictly ascend in list order has no two
  // equal, so only the other tiles' keys are collected, and those tiles are
  // sorted and counted side by side.
  struct TileKeys {
    size_t count = 0;
    uint64_t last = 0;
    bool ascending = true;
  };
  // Address in the high 32 bits and words in the low, so keys are equal exactly when both parts
  // match; e.g. address 0x60000 with 4 words packs to 0x0006000000000004.
  auto key = [](const PendingTransfer& t, const TransferDestination& d) { return uint64_t{d.address} << 32 | t.words; };
  std::vector<TileKeys> tiles;
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) {
      // Tiles are not bounded in advance: the table grows to the highest tile seen, so tile 65534
      // costs 65535 entries.
      if (d.tile >= tiles.size()) tiles.resize(size_t{d.tile} + 1);
      TileKeys& k = tiles[d.tile];
      const uint64_t next = key(t, d);
      // An equal key also clears the flag; only a strictly rising tile is proven to hold no
      // repeat.
      if (k.count > 0 && next <= k.last) k.ascending = false;
      k.last = next;
      ++k.count;
    }
  }
  uint64_t most = 0;
  std::vector<size_t> slot(tiles.size(), 0);
  std::vector<std::vector<uint64_t>> keys;
  for (size_t tile = 0; tile < tiles.size(); ++tile) {
    if (tiles[tile].count == 0) continue;
    // A strictly ascending tile with receives has every key distinct, so it counts 1 and is never
    // collected.
    if (tiles[tile].ascending) {
      most = std::max<uint64_t>(most, 1);
      continue;
    }
    // slot is read only for non-ascending tiles; the entries of other tiles stay 0.
    slot[tile] = keys.size();
    keys.emplace_back().reserve(tiles[tile].count);
  }
  if (!keys.empty()) {
    for (const PendingTransfer& t : transfers) {
      for (const TransferDestination& d : t.destinations) {
        if (!tiles[d.tile].ascending) keys[slot[d.tile]].push_back(key(t, d));
      }
    }
  }
  // Each task sorts and scans only its own list, so the result does not depend on the thread
  // count.
  const std::vector<uint64_t> per_tile = vyr_support::parallel_map(keys.size(), [&](size_t k) {
    std::vector<uint64_t>& list = keys[k];
    std::sort(list.begin(), list.end());
    uint64_t repeats = 0;
    // Run-length scan: j moves past every copy of list[i]; sorted keys 3, 5, 5 give runs of 1 and
    // 2, so 2.
    for (size_t i = 0; i < list.size();) {
      size_t j = i + 1;
      while (j < list.size() && list[j] == list[i]) ++j;
      repeats = std::max<uint64_t>(repeats, j - i);
      i = j;
    }
    return repeats;
  });
  for (uint64_t repeats : per_tile) most = std::max(most, repeats);
  return most;
}

}  // namespace vyr_codegen::exchange
