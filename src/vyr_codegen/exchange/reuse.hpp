// Remembered schedule decisions and their replay on a phase whose transfers
// kept their structure but moved in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/select.hpp"

namespace vyr_codegen::exchange {

// Immutable once stored in a cache.
struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;  // per transfer of the chosen candidate
  std::vector<size_t> order;
  // Per tile its row with every patchable address cleared.
  std::vector<std::vector<uint32_t>> rows;
  uint64_t fingerprint = 0;
  uint32_t stream_words = 0;

  bool operator==(const ScheduleRecipe&) const = default;

  // The recipe's schedule rebuilt on `transfers`; nullopt when the rows it
  // gives differ from the remembered ones up to addresses.
  LoweringResult<std::optional<ScheduledPending>> replay(const Topology& topology,
                                                         std::span<const PendingTransfer> transfers,
                                                         uint16_t tile_count) const;
};

// Covers the tiles, sources, lengths, receivers and whether each source moves
// with repeat iterations; addresses, widths and partners are left out, so a
// new placement keeps the fingerprint.
uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers, uint16_t tile_count);

// Per tile the address-masked words of its row (the idle row for a tile
// without one).
LoweringResult<std::vector<std::vector<uint32_t>>> normalized_rows(MaterializedSchedule& schedule);

}  // namespace vyr_codegen::exchange
