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
  out.push_back(2 * size_t{source_tile});
  if (partner) out.push_back(2 * size_t{*partner});
  for (const TransferDestination& d : destinations) out.push_back(2 * size_t{d.tile} + 1);
  return out;
}

uint32_t PendingTransfer::payload_cycles() const { return exchange::payload_cycles(words, width); }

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
  // broadcast phase has millions of receives; small per-tile sorts cost far
  // less than one ordered tree over all of them.
  std::vector<size_t> counts;
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) {
      if (d.tile >= counts.size()) counts.resize(size_t{d.tile} + 1, 0);
      ++counts[d.tile];
    }
  }
  std::vector<std::vector<uint64_t>> keys(counts.size());
  for (size_t tile = 0; tile < counts.size(); ++tile) keys[tile].reserve(counts[tile]);
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) keys[d.tile].push_back(uint64_t{d.address} << 32 | t.words);
  }
  // The tiles are counted side by side; a list in order already (receives
  // into fresh buffers in list order) needs no sort.
  const std::vector<uint64_t> per_tile = vyr_support::parallel_map(keys.size(), [&](size_t tile) {
    std::vector<uint64_t>& list = keys[tile];
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    uint64_t most = 0;
    for (size_t i = 0; i < list.size();) {
      size_t j = i + 1;
      while (j < list.size() && list[j] == list[i]) ++j;
      most = std::max<uint64_t>(most, j - i);
      i = j;
    }
    return most;
  });
  return per_tile.empty() ? 0 : *std::max_element(per_tile.begin(), per_tile.end());
}

}  // namespace vyr_codegen::exchange
