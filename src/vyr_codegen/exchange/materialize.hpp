// Materialization: turns an order of pending transfers into exact timing by
// placing each transfer, one at a time, into a phase program builder at the
// earliest cycle its dependencies, endpoint links, row encodability and
// memory hazards allow.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/hazards.hpp"
#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_codegen/exchange/program/builder.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange {

using vyr_target::vyr21::fabric::Topology;

// Memory elements that placed sends read and placed receives write.
struct TileMemorySchedule {
  MemoryHistory reads;
  MemoryHistory writes;
};

struct TransferTimingRecord {
  // The transfer that last held the endpoint link that bounded the start.
  std::optional<uint32_t> waited_for;
  // The cycle from which transfers depending on this one may start.
  uint32_t end = 0;

  bool operator==(const TransferTimingRecord&) const = default;
};

// The last placed transfer that used a tile's outgoing link (as source or
// partner) and its incoming link. The caller of `append` owns the table.
struct LinkUser {
  std::optional<uint32_t> last_send;
  std::optional<uint32_t> last_receive;
};
using LinkUsers = std::vector<LinkUser>;

// Outgoing base registers: the repeat base follows the iterations of a
// structured repeat, the fixed base does not.
inline constexpr uint8_t repeat_base_register = 6;
inline constexpr uint8_t fixed_base_register = 15;

class MaterializedSchedule {
 public:
  static MaterializedSchedule make(uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places transfer `transfer` no earlier than `ready`; returns the cycle
  // from which the transfers that depend on it may start. The receive
  // addresses and counts are the phase's per-tile receive configuration.
  LoweringResult<uint32_t> append(const Topology& topology, std::span<const PendingTransfer> transfers,
                                  std::span<const uint32_t> receive_addresses,
                                  std::span<const uint64_t> receive_counts, size_t transfer, uint32_t ready,
                                  bool incremental_validation, LinkUsers& users);
  // A hint to the cache for the placement loop at destination `j`.
  void prefetch_destination(std::span<const TransferDestination> destinations, size_t j) const;
  // Sets the horizon and sorts every tile's activities by start (stable).
  void finish_horizon();
  LoweringResult<PhysicalExchangePhase> into_phase(low::graph::ExchangePhaseId phase,
                                                   std::vector<uint32_t> receive_addresses) &&;

  program::PhaseProgramBuilder builder;
  // Per tile: the cycle from which its outgoing link is free, then its
  // incoming link.
  std::vector<std::array<uint32_t, 2>> link_free;
  std::vector<TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  // Transfer indices in placement order.
  std::vector<size_t> order;
  std::vector<std::optional<TransferTimingRecord>> timings;
  // Per tile: whether the selected outgoing base is the repeat base.
  std::vector<bool> repeat_base;
  uint32_t horizon = 0;
  // The receive windows of the transfer being placed, kept from one placement
  // to the next so that their event lists are allocated once.
  std::vector<program::ReceiveWindow> windows;
  // The plan of the transfer being placed, kept the same way: a broadcast's
  // plan holds an event list per receiving tile.
  program::TransferPlan placing;
  // The destinations' memory elements and receiving tiles of the transfer
  // being placed, kept the same way: a broadcast has one of each per tile.
  std::vector<uint32_t> placing_elements;
  std::vector<size_t> placing_element_bounds;
  std::vector<uint16_t> placing_receivers;
};

// The encoder's refusal to place a two-word send at an odd word index: a
// schedule built without validation that meets it is built again with every
// placement validated.
inline constexpr std::string_view instruction_alignment = "SENDPICP instruction alignment";
inline bool fails_on_alignment(const ExchangeLoweringError& error) {
  return error.kind() == ExchangeLoweringError::Kind::Exchange &&
         error.exchange_error()->is_schedule(instruction_alignment);
}

// Materializes a complete order; every transfer must come after its
// predecessors in the problem. The finished rows are checked once.
LoweringResult<MaterializedSchedule> materialize_schedule_order(const Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const uint32_t> receive_addresses,
                                                                std::span<const uint64_t> receive_counts,
                                                                std::span<const size_t> order,
                                                                bool incremental_validation);

// Materializes a complete order as `materialize_schedule_order` does when its
// horizon ends below `bound`; nothing once the horizon reaches the bound,
// which placing more transfers can only raise. A failure after that point is
// not met: nothing stands for both, as neither gives a schedule below the
// bound.
LoweringResult<std::optional<MaterializedSchedule>> materialize_order_below(
    const Topology& topology, const SchedulingProblem& problem, std::span<const uint32_t> receive_addresses,
    std::span<const uint64_t> receive_counts, std::span<const size_t> order, bool incremental_validation,
    uint32_t bound);

// Materializes a complete order as `materialize_schedule_order` does, given
// up (nothing) once `stop` is set, which is read before every placement.
LoweringResult<std::optional<MaterializedSchedule>> materialize_order_unless(
    const Topology& topology, const SchedulingProblem& problem, std::span<const uint32_t> receive_addresses,
    std::span<const uint64_t> receive_counts, std::span<const size_t> order, bool incremental_validation,
    const std::atomic<bool>& stop);

// A build without incremental validation and a rebuild with it, side by
// side. The rebuild does not depend on the first build, only on whether it
// is needed, so a thread with nothing else to do takes it up at once; it is
// given up (nothing) once `settled` is set, which happens as soon as `first`
// gives an outcome or fails. `first` gives nothing when the rebuild decides
// (an alignment refusal), and is given up (nothing) once `rebuild_failed` is
// set, which happens as soon as the rebuild fails. A failure is an exception
// (memory that ran out, say): it ends the call, the other build stopped.
// Which build decides never depends on the threads.
struct SettledBuild {
  LoweringResult<MaterializedSchedule> result;
  bool rebuilt = false;  // the rebuild with validation decided
};
using FirstBuild =
    std::function<std::optional<LoweringResult<MaterializedSchedule>>(const std::atomic<bool>& rebuild_failed)>;
using Rebuild = std::function<std::optional<LoweringResult<MaterializedSchedule>>(const std::atomic<bool>& settled)>;
SettledBuild first_or_rebuilt(const FirstBuild& first, const Rebuild& rebuild);

// A lower bound on the horizon of any schedule of these transfers: the
// largest per-tile send or receive work in link cycles.
uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, uint16_t tile_count);

}  // namespace vyr_codegen::exchange
