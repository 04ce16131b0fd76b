// Schedule selection for one exchange phase: the scheduler portfolio, the
// choice between ordinary and paired transfer widths, and the replay of the
// schedule chosen for the same phase earlier in the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::exchange {

// What `select_phase` chose for one phase.
struct ScheduledPending {
  // The scheduled transfers, in the order the schedule's indexes refer to.
  std::vector<PendingTransfer> transfers;
  std::vector<uint32_t> receive_addresses;
  MaterializedSchedule schedule;
  std::string selected_kind;
  size_t neighborhood_improvements = 0;
  uint32_t initial_horizon = 0;
  uint32_t endpoint_lower_bound = 0;
};

// Per tile: how many receiver entries target it, and the address of its one
// receive when that is the only receiver of a point-to-point transfer (else 0).
struct ReceiveConfiguration {
  std::vector<uint64_t> counts;
  std::vector<uint32_t> addresses;
};

struct ScheduleRecipe;
// The build's remembered schedule decisions, one per exchange phase.
using ExchangeScheduleCache = std::map<low::graph::ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>>;

// What the choice between the ordinary and the paired candidate weighs: the
// horizon, and with a stream setting first the longest row and then the
// total of all rows, in words (both 0 without one).
struct CandidateCost {
  size_t longest_row = 0;
  size_t total_words = 0;
  uint32_t horizon = 0;
};

// Whether the paired candidate is strictly better; a tie keeps the ordinary.
bool paired_beats_ordinary(const CandidateCost& ordinary, const CandidateCost& paired);

LoweringResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> transfers,
                                                           uint16_t tile_count);

// Per transfer, its two-link paired form when it has one.
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, uint16_t tile_count);

// The best schedule of the portfolio for one candidate transfer list.
// `dependencies`, when given, are the list's memory dependencies found
// already (on a list reading and writing the same bytes transfer by
// transfer); else they are found here.
LoweringResult<ScheduledPending> optimize_owned_pending(const Topology& topology,
                                                        std::vector<PendingTransfer> transfers, uint16_t tile_count,
                                                        uint32_t stream_words,
                                                        std::optional<MemoryDependencies> dependencies = std::nullopt);

// Reads and writes only `cache`'s entry for `phase`.
LoweringResult<ScheduledPending> select_phase(low::graph::ExchangePhaseId phase, const Topology& topology,
                                              std::vector<PendingTransfer> transfers, uint16_t tile_count,
                                              uint32_t stream_words, ExchangeScheduleCache& cache);

}  // namespace vyr_codegen::exchange
