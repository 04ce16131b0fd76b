// The phase program builder: assembles the exchange rows of one phase from
// transfer plans. It keeps one tile schedule per logical tile; placing a
// transfer at an offset adds a message to the source's schedule and the
// receive events of every receiver to the receiving tiles' schedules.
// Validated placements are staged on cheap copy-on-write clones of the
// touched schedules and committed only when they fit; unvalidated ones are
// checked whole and then made in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/exchange/program/schedule.hpp"

namespace vyr_codegen::exchange::program {

using StagedTiles = std::vector<std::pair<uint16_t, TileProgramSchedule>>;

// A transfer staged (and validated) on copies of the schedules it touches.
struct StagedTransfer {
  std::vector<uint16_t> receivers;
  TransferPlan plan;
  // The source's copy first, then each distinct receiving tile's.
  StagedTiles tiles;
  uint32_t transfer = 0;
  uint32_t offset = 0;
  uint32_t words = 0;
  uint16_t source = 0;

  bool matches(uint32_t transfer, uint16_t source, std::span<const uint16_t> receivers, const TransferPlan& plan,
               uint32_t offset, uint32_t words) const;
};

struct TransferTiming {
  std::vector<ScheduledPayloadTiming> receivers;
  uint32_t send_start = 0;
  uint32_t send_end = 0;
  uint32_t send_horizon = 0;
  uint32_t horizon = 0;

  bool operator==(const TransferTiming&) const = default;
};

// The timing of the plan at `offset` with these receive windows, one per
// receiver at that offset: what `transfer_windows_at` gives with them.
ExchangeResult<TransferTiming> timing_of_windows(const TransferPlan& plan, uint32_t offset,
                                                 std::span<const ReceiveWindow> windows);

struct PhasePrograms {
  // Absent for a tile that takes no part in the phase.
  std::vector<std::optional<row::EncodedRow>> rows;
  std::vector<uint32_t> tile_horizons;
  uint32_t horizon = 0;

  bool operator==(const PhasePrograms&) const = default;
};

class PhaseProgramBuilder {
 public:
  static PhaseProgramBuilder make(uint16_t tile_count);
  // Limits the encoding work of validated searches; copies of the builder
  // share the counter.
  PhaseProgramBuilder with_validation_budget(uint64_t work) &&;

  // The earliest offset at or after `not_before` at which the plan fits
  // beside everything placed, with a row that still encodes.
  ExchangeResult<uint32_t> earliest_transfer_offset(uint16_t source, std::span<const uint16_t> partners,
                                                    std::span<const uint16_t> receivers, const TransferPlan& plan,
                                                    uint32_t words, uint32_t not_before);
  // With `windows`, every receiver's window at the offset found is written
  // over it, as `transfer_windows_at` would write it: the search has worked
  // each of them out already.
  ExchangeResult<uint32_t> earliest_transfer_offset_impl(uint16_t source, std::span<const uint16_t> partners,
                                                         std::span<const uint16_t> receivers, const TransferPlan& plan,
                                                         uint32_t words, uint32_t not_before, bool validate,
                                                         std::vector<ReceiveWindow>* windows = nullptr);
  // The timing the plan would have at `offset`; nothing changes.
  ExchangeResult<TransferTiming> transfer_timing_at(uint16_t source, std::span<const uint16_t> receivers,
                                                    const TransferPlan& plan, uint32_t offset, uint32_t words) const;
  // `transfer_timing_at`, with every receiver's window at `offset` written
  // over `windows` (whose event lists keep their capacity).
  ExchangeResult<TransferTiming> transfer_windows_at(uint16_t source, std::span<const uint16_t> receivers,
                                                     const TransferPlan& plan, uint32_t offset, uint32_t words,
                                                     std::vector<ReceiveWindow>& windows) const;
  // Places the plan at `offset`; `partners` are tiles whose outgoing link the
  // send occupies. A failure changes nothing.
  ExchangeResult<TransferTiming> append_transfer_at(uint16_t source, std::span<const uint16_t> partners,
                                                    std::span<const uint16_t> receivers, const TransferPlan& plan,
                                                    uint32_t offset, uint32_t words);
  // `append_transfer_at` with the timing and windows that
  // `transfer_windows_at` gave for the same plan and offset, the builder
  // unchanged since: a broadcast's windows are worked out once.
  ExchangeResult<TransferTiming> append_windows_at(uint16_t source, std::span<const uint16_t> partners,
                                                   std::span<const uint16_t> receivers, const TransferPlan& plan,
                                                   uint32_t offset, uint32_t words, TransferTiming timing,
                                                   std::span<const ReceiveWindow> windows);
  // Makes the tile's later sends read their source through outgoing base
  // register `reg`.
  ExchangeResult<void> switch_outgoing_base(uint16_t tile, uint8_t reg);
  // The validated rows and horizons of every tile.
  ExchangeResult<PhasePrograms> finish();

  const std::vector<TileProgramSchedule>& schedules() const { return schedules_; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  const std::shared_ptr<std::atomic<uint64_t>>& validation_budget() const { return validation_budget_; }

 private:
  // Stages the copies of the touched schedules in `tiles`, cleared first.
  ExchangeResult<void> prepare_transfer_at(uint16_t source, std::span<const uint16_t> receivers,
                                           const TransferPlan& plan, uint32_t offset, uint32_t words, bool validate,
                                           StagedTiles& tiles);
  // Drops the staged transfer, keeping its buffers for the next one.
  void recycle_staged();
  // `append_transfer_at` without a matching staged transfer: checks
  // everything first, then changes the schedules in place, without copies.
  ExchangeResult<void> apply_transfer_at(uint16_t source, std::span<const uint16_t> partners,
                                         std::span<const uint16_t> receivers, const TransferPlan& plan,
                                         uint32_t offset, uint32_t words, std::span<const ReceiveWindow> windows);
  ExchangeResult<void> charge_validation(uint16_t source, std::span<const uint16_t> receivers);

  std::vector<TileProgramSchedule> schedules_;
  // Per tile, the encoding and horizon whose row `finish` last validated: a
  // phase's rows are finished several times over (costing, recipes, the
  // phase itself), mostly unchanged in between.
  std::vector<std::pair<std::shared_ptr<const encoding::EncodedSchedule>, uint32_t>> validated_;
  std::optional<StagedTransfer> staged_;
  // The buffers of the last staged transfer, its copies dropped: a
  // broadcast's plan holds an event list per receiver and its staging a copy
  // of every receiving tile's schedule, made again at every placement.
  StagedTransfer spare_;
  // The placement search's (start, result) step of every receiver, kept from
  // one search to the next: a broadcast has one per receiving tile.
  std::vector<std::pair<uint32_t, uint32_t>> steps_;
  std::shared_ptr<std::atomic<uint64_t>> validation_budget_;
};

}  // namespace vyr_codegen::exchange::program
