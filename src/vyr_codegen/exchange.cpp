/*
 * Lowers every exchange phase of a placed graph to its physical form. For each phase,
 * prepare_phase builds the pending transfers, select_phase schedules them against the topology
 * using the phase's cache slice, the schedule is encoded into a phase, and repeat rows are
 * relocated. Phases run in parallel through parallel_map. The shared cache is split into one slice
 * per phase before the run and merged back after it, so no task's slice is another task's map.
 */
#include "vyr_codegen/exchange.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_codegen/exchange/prepare.hpp"
#include "vyr_codegen/exchange/relocation.hpp"
#include "vyr_codegen/exchange/select.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_codegen::exchange {
namespace {

constexpr std::string_view log_target = "vyr_codegen::exchange";
// Phases above this many transfers report their scheduling.
constexpr size_t large_phase_transfers = 1000;
using vyr_support::log::field;

// Logs at info level only for phases worth noting; a small phase whose transfers all have distinct
// destination sets logs nothing.
void report(const ScheduledPending& chosen, uint64_t phase) {
  const uint64_t transfers = chosen.transfers.size();
  const uint64_t identical = maximum_identical_destinations(chosen.transfers);
  // A phase of 10 transfers where two share a destination set logs this line but not the schedule
  // line below, which needs more than 1000 transfers.
  if (transfers > large_phase_transfers || identical > 1) {
    VYR_INFO(log_target, "prepared large physical exchange phase", field("phase", phase),
             field("transfers", transfers), field("maximum_identical_destinations", identical));
  }
  if (transfers > large_phase_transfers) {
    const uint32_t selected = chosen.schedule.horizon;
    // The gap is clamped at 0 because the unsigned difference would wrap when the selected horizon
    // is not above the bound; a horizon of 1200 over a bound of 1150 gives 50.
    const uint32_t gap = selected > chosen.endpoint_lower_bound ? selected - chosen.endpoint_lower_bound : 0;
    VYR_INFO(log_target, "optimized physical exchange schedule", field("phase", phase),
             field("initial_horizon", chosen.initial_horizon), field("selected_horizon", selected),
             field("endpoint_lower_bound", chosen.endpoint_lower_bound), field("lower_bound_gap", gap),
             field("selected_kind", chosen.selected_kind),
             field("neighborhood_improvements", static_cast<uint64_t>(chosen.neighborhood_improvements)));
  }
}

LoweringResult<PhysicalExchangePhase> lower_phase(const low::LowGraph& graph, const place::Placement& placement,
                                                  const vyr_target::vyr21::fabric::Topology& topology,
                                                  uint32_t stream_words, const RepeatSourceBases& bases,
                                                  const low::graph::ExchangePhase& phase,
                                                  ExchangeScheduleCache& slice) {
  // Each step's failure returns at once through VYR_TRY_ASSIGN, so a phase is either lowered fully
  // or yields only its first error.
  VYR_TRY_ASSIGN(transfers, prepare_phase(graph, placement.addresses, phase, bases));
  VYR_TRY_ASSIGN(chosen, select_phase(phase.id, topology, std::move(transfers), graph.graph->tiles, stream_words,
                                      slice));
  // Must run before the schedule is moved out below, because it reads chosen.schedule.horizon.
  report(chosen, phase.id.index());
  // Only the schedule and the receive addresses are moved out of chosen; chosen.transfers stays
  // intact for the relocation that follows.
  VYR_TRY_ASSIGN(physical, std::move(chosen.schedule).into_phase(phase.id, std::move(chosen.receive_addresses)));
  // Relocation works on the encoded phase, so it must follow into_phase; its error is passed on
  // unchanged.
  if (auto relocated = relocate_repeat_rows(physical, chosen.transfers, placement.addresses, bases); !relocated) {
    return std::unexpected(std::move(relocated.error()));
  }
  return physical;
}

}  // namespace

LoweringResult<std::vector<PhysicalExchangePhase>> lower_exchanges_cached(
    const low::LowGraph& graph, const place::Placement& placement,
    const vyr_target::vyr21::fabric::Topology& topology, uint32_t stream_words, ExchangeScheduleCache& cache) {
  // Computed once and read by every phase; if this fails, the function returns before any cache
  // entry has been extracted.
  VYR_TRY_ASSIGN(bases, repeat_source_bases(graph, placement.addresses));
  const auto& phases = graph.graph->exchanges;
  // Each phase owns its cache entry while the phases run in parallel.
  std::vector<ExchangeScheduleCache> slices(phases.size());
  // extract removes the phase's entry from the shared cache, so during the run each entry lives in
  // exactly one slice; a phase without an entry gets an empty slice.
  for (size_t i = 0; i < phases.size(); ++i) {
    if (auto node = cache.extract(phases[i].id)) slices[i].insert(std::move(node));
  }
  // Whichever thread lowers a phase reports inside the caller's log spans.
  vyr_support::progress::Task progress(log_target, "exchange phases", phases.size());
  // Each task reaches only its own slice and phases[i]; the progress task is the one object
  // advanced from many threads.
  auto lowered = vyr_support::parallel_map(phases.size(), [&](size_t i) {
    auto phase = lower_phase(graph, placement, topology, stream_words, bases, phases[i], slices[i]);
    progress.advance();
    return phase;
  });
  progress.finish();
  // Runs whatever the phases returned, so every slice, updated or not, goes back to the cache even
  // when some phase failed; insert_or_assign replaces any entry with the same id.
  for (auto& slice : slices) {
    for (auto& [id, recipe] : slice) cache.insert_or_assign(id, std::move(recipe));
  }
  return lowered;
}

}  // namespace vyr_codegen::exchange
