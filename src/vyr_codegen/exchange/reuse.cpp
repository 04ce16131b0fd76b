/*
 * Recognizes phases whose transfers kept their structure but moved in memory, and rebuilds a
 * remembered schedule on them. structure_fingerprint hashes only the address-free shape of a
 * phase. normalized_rows reduces a finished schedule to address-masked words per tile. replay
 * rebuilds each transfer in the recipe's width, places the recipe's order, and accepts the result
 * only when its masked rows equal the recipe's.
 */
#include "vyr_codegen/exchange/reuse.hpp"

#include <atomic>
#include <utility>

#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::exchange {

// Writes the tile and transfer counts, then per transfer its source tile, words, source-address
// count, a varying-source byte, and its destination count and tiles in listed order; destination
// addresses never enter the hash.
uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  vyr_support::SipHasher13 h;
  h.write_int(tile_count);
  h.write_int(static_cast<uint64_t>(transfers.size()));
  for (const PendingTransfer& t : transfers) {
    h.write_int(t.source_tile);
    h.write_int(t.words);
    h.write_int(static_cast<uint64_t>(t.source_addresses.size()));
    h.write_int(static_cast<uint8_t>(t.varying_source() ? 1 : 0));
    // The count before the tiles keeps destinations {1,2} then {3} apart from {1} then {2,3}.
    h.write_int(static_cast<uint64_t>(t.destinations.size()));
    for (const TransferDestination& d : t.destinations) h.write_int(d.tile);
  }
  return h.finish();
}

LoweringResult<std::vector<std::vector<uint32_t>>> normalized_rows(MaterializedSchedule& schedule) {
  auto programs = schedule.builder.finish();
  if (!programs) return exchange_failure(std::move(programs.error()));
  std::vector<std::vector<uint32_t>> rows;
  rows.reserve(programs->rows.size());
  for (const auto& row : programs->rows) {
    // Tiles without a row get the inactive row's words, so every tile has an entry and comparisons
    // line up tile by tile.
    rows.push_back(row ? row->normalized_words() : program::row::EncodedRow::inactive().normalized_words());
  }
  return rows;
}

LoweringResult<std::optional<ScheduledPending>> ScheduleRecipe::replay(const Topology& topology,
                                                                       std::span<const PendingTransfer> transfers,
                                                                       uint16_t tile_count) const {
  // A different transfer count is a mismatch, reported as nullopt rather than an error.
  if (transfers.size() != widths.size()) return std::nullopt;
  VYR_TRY_ASSIGN(alternatives, paired_transfer_alternatives(transfers, topology, tile_count));
  std::vector<PendingTransfer> rebuilt;
  rebuilt.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    // A non-ordinary width needs the paired alternative; without one the recipe cannot apply here.
    if (widths[i] == ExchangeItemWidth::Ordinary) {
      rebuilt.push_back(transfers[i]);
    } else if (alternatives[i]) {
      rebuilt.push_back(std::move(*alternatives[i]));
    } else {
      return std::nullopt;
    }
  }
  VYR_TRY_ASSIGN(config, receive_configuration(rebuilt, tile_count));
  const SchedulingProblem problem = SchedulingProblem::make(rebuilt, tile_count);
  // The build without incremental validation decides unless it fails on
  // alignment; relocated rows that need the validated rebuild (those of
  // every phase of some workloads) then need not wait for it to fail.
  using Attempt = std::optional<LoweringResult<MaterializedSchedule>>;
  // The order placed with or without validation; nothing once `stop` is
  // set.
  const auto placed = [&](bool validation, const std::atomic<bool>& stop) -> Attempt {
    auto schedule = materialize_order_unless(topology, problem, config.addresses, config.counts, order, validation, stop);
    if (!schedule) return LoweringResult<MaterializedSchedule>(std::unexpected(std::move(schedule.error())));
    // An inner nullopt means `stop` ended the build, so the attempt gives no answer.
    if (!*schedule) return std::nullopt;
    return std::move(**schedule);
  };
  auto schedule = first_or_rebuilt(
                      [&](const std::atomic<bool>& rebuild_failed) -> Attempt {
                        Attempt first = placed(false, rebuild_failed);
                        // An alignment failure yields no answer, so the validated rebuild decides;
                        // any other success or error stands.
                        if (first && !*first && fails_on_alignment(first->error())) return std::nullopt;
                        return first;
                      },
                      [&](const std::atomic<bool>& settled) { return placed(true, settled); })
                      .result;
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  VYR_TRY_ASSIGN(normalized, normalized_rows(*schedule));
  // Masked addresses let a moved phase match; any other difference rejects the recipe.
  if (normalized != rows) return std::nullopt;
  // Copied before the schedule is moved into the result, which is built left to right.
  const uint32_t horizon = schedule->horizon;
  const uint32_t bound = endpoint_work_lower_bound(rebuilt, tile_count);
  return ScheduledPending{std::move(rebuilt), std::move(config.addresses), std::move(*schedule), "reused", 0,
                          horizon, bound};
}

}  // namespace vyr_codegen::exchange
