#include "vyr_codegen/exchange/select.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "vyr_codegen/exchange/greedy.hpp"
#include "vyr_codegen/exchange/matching.hpp"
#include "vyr_codegen/exchange/packet.hpp"
#include "vyr_codegen/exchange/problem.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/repair.hpp"
#include "vyr_codegen/exchange/reuse.hpp"
#include "vyr_codegen/exchange/streams.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange {
namespace {

constexpr std::string_view log_target = "vyr_codegen::exchange::select";
using vyr_support::log::field;

// The candidate's cost; its rows are measured only with a stream setting.
LoweringResult<CandidateCost> candidate_cost(MaterializedSchedule& schedule, uint32_t stream_words) {
  CandidateCost cost{0, 0, schedule.horizon};
  if (stream_words == 0) return cost;
  auto programs = schedule.builder.finish();
  if (!programs) return exchange_failure(std::move(programs.error()));
  for (const auto& row : programs->rows) {
    if (!row) continue;  // an idle tile counts 0
    cost.longest_row = std::max(cost.longest_row, row->words.size());
    cost.total_words += row->words.size();
  }
  return cost;
}

LoweringResult<ScheduledPending> select_transfer_widths(low::graph::ExchangePhaseId phase, const Topology& topology,
                                                        std::vector<PendingTransfer> transfers, uint16_t tile_count,
                                                        uint32_t stream_words) {
  VYR_TRY_ASSIGN(alternatives, paired_transfer_alternatives(transfers, topology, tile_count));
  const uint64_t candidates =
      static_cast<uint64_t>(std::count_if(alternatives.begin(), alternatives.end(), [](const auto& a) {
        return a.has_value();
      }));
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count, stream_words);
  std::vector<PendingTransfer> paired_list;
  paired_list.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    paired_list.push_back(alternatives[i] ? std::move(*alternatives[i]) : transfers[i]);
  }
  // A paired form reads and writes the same bytes as its ordinary one (only
  // the order of its receivers, its partner and its width differ), so the
  // two candidates share one set of memory dependencies, found before they
  // split. A receiver beyond the board is left to each candidate to report.
  std::optional<MemoryDependencies> dependencies;
  if (receive_configuration(transfers, tile_count)) dependencies = MemoryDependencies::of(transfers, tile_count);
  // The two candidates are scheduled independently (each owns its list and
  // every budget of its portfolio counts work, not time), so they run side
  // by side and the choice below is the same on any number of threads.
  struct Scheduled {
    LoweringResult<ScheduledPending> result;
  };
  std::vector<Scheduled> both = vyr_support::parallel_map(2, [&](size_t k) {
    return Scheduled{optimize_owned_pending(topology, std::move(k == 0 ? transfers : paired_list), tile_count,
                                            stream_words, dependencies)};
  });
  LoweringResult<ScheduledPending>& ordinary = both[0].result;
  LoweringResult<ScheduledPending>& paired = both[1].result;
  const uint64_t id = phase.index();
  if (!paired) {
    VYR_DEBUG(log_target, "paired exchange candidate is not encodable", field("phase", id),
              field("error", paired.error().message()));
    return std::move(ordinary);
  }
  if (!ordinary) {
    VYR_DEBUG(log_target, "ordinary exchange candidate is not encodable", field("phase", id),
              field("error", ordinary.error().message()));
    return std::move(paired);
  }
  VYR_TRY_ASSIGN(paired_cost, candidate_cost(paired->schedule, stream_words));
  VYR_TRY_ASSIGN(ordinary_cost, candidate_cost(ordinary->schedule, stream_words));
  const bool use_paired = paired_beats_ordinary(ordinary_cost, paired_cost);
  VYR_INFO(log_target, "compared ordinary and paired exchange schedules", field("phase", id),
           field("candidates", candidates), field("ordinary_horizon", ordinary->schedule.horizon),
           field("paired_horizon", paired->schedule.horizon), field("use_paired", use_paired));
  return use_paired ? std::move(paired) : std::move(ordinary);
}

// The two-link paired form of `t`, when it has one.
LoweringResult<std::optional<PendingTransfer>> paired_alternative(const PendingTransfer& t, const Topology& topology,
                                                                  uint16_t tile_count) {
  const auto multiple_of_8 = [](uint32_t a) { return a % 8 == 0; };
  if (t.width != ExchangeItemWidth::Ordinary || t.words < 2 || t.words % 2 != 0) return std::nullopt;
  if (!std::all_of(t.source_addresses.begin(), t.source_addresses.end(), multiple_of_8)) return std::nullopt;
  if (!std::all_of(t.destinations.begin(), t.destinations.end(),
                   [&](const TransferDestination& d) { return multiple_of_8(d.address); })) {
    return std::nullopt;
  }
  auto partner = topology.paired_logical(t.source_tile);
  if (!partner) return std::unexpected(ExchangeLoweringError::topology(std::move(partner.error())));
  if (*partner >= tile_count) return std::nullopt;
  // Receivers pair up by physical id with bit 1 cleared: (that key, list
  // position) sorted gives the groups in ascending key, each in list order.
  std::vector<std::pair<uint16_t, uint32_t>> keyed;
  keyed.reserve(t.destinations.size());
  for (size_t k = 0; k < t.destinations.size(); ++k) {
    const uint16_t tile = t.destinations[k].tile;
    if (tile >= topology.size()) {
      return std::unexpected(ExchangeLoweringError::topology(vyr_target::vyr21::fabric::TopologyError::tile(tile)));
    }
    keyed.emplace_back(static_cast<uint16_t>(topology.physical()[tile] & ~2u), static_cast<uint32_t>(k));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<TransferDestination> receivers;
  receivers.reserve(keyed.size());
  for (size_t k = 0; k < keyed.size(); k += 2) {
    const bool pair = k + 1 < keyed.size() && keyed[k + 1].first == keyed[k].first &&
                      (k + 2 == keyed.size() || keyed[k + 2].first != keyed[k].first);
    if (!pair) return std::nullopt;
    const TransferDestination& first = t.destinations[keyed[k].second];
    const TransferDestination& second = t.destinations[keyed[k + 1].second];
    const auto mate = topology.paired_logical(first.tile);
    if (!mate || *mate != second.tile) return std::nullopt;
    receivers.push_back(first);
    receivers.push_back(second);
  }
  if (receivers.empty()) return std::nullopt;
  std::vector<uint16_t> tiles;
  tiles.reserve(receivers.size());
  for (const TransferDestination& d : receivers) tiles.push_back(d.tile);
  // Only whether the paired plan exists matters: none of its receivers is built.
  program::TransferPlan plan;
  if (!program::paired_multicast_receiver_into(topology, t.source_tile, tiles, t.words / 2, tiles.size(), plan)) {
    return std::nullopt;
  }
  PendingTransfer alternative = t;
  alternative.width = ExchangeItemWidth::Paired;
  alternative.partner = *partner;
  alternative.destinations = std::move(receivers);
  return alternative;
}

}  // namespace

bool paired_beats_ordinary(const CandidateCost& ordinary, const CandidateCost& paired) {
  return std::tuple{paired.longest_row, paired.total_words, paired.horizon} <
         std::tuple{ordinary.longest_row, ordinary.total_words, ordinary.horizon};
}

LoweringResult<ReceiveConfiguration> receive_configuration(std::span<const PendingTransfer> transfers,
                                                           uint16_t tile_count) {
  ReceiveConfiguration config{std::vector<uint64_t>(tile_count, 0), std::vector<uint32_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) {
      if (d.tile >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++config.counts[d.tile];
    }
  }
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() == 1 && config.counts[t.destinations[0].tile] == 1) {
      config.addresses[t.destinations[0].tile] = t.destinations[0].address;
    }
  }
  return config;
}

LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, uint16_t tile_count) {
  // Each transfer's form depends on that transfer alone, so they are found
  // side by side; the first failure in list order is the one reported.
  return vyr_support::parallel_map(transfers.size(), [&](size_t i) {
    return paired_alternative(transfers[i], topology, tile_count);
  });
}

LoweringResult<ScheduledPending> optimize_owned_pending(const Topology& topology,
                                                        std::vector<PendingTransfer> transfers, uint16_t tile_count,
                                                        uint32_t stream_words,
                                                        std::optional<MemoryDependencies> dependencies) {
  VYR_TRY_ASSIGN(config, receive_configuration(transfers, tile_count));
  const SchedulingProblem problem =
      dependencies ? SchedulingProblem::make(transfers, tile_count, std::move(*dependencies))
                   : SchedulingProblem::make(transfers, tile_count);
  const uint32_t bound = endpoint_work_lower_bound(transfers, tile_count);
  if (stream_words != 0) {
    VYR_TRY_ASSIGN(streamed, streams::schedule(topology, problem, config.addresses, config.counts, stream_words));
    const uint32_t horizon = streamed.horizon;
    return ScheduledPending{std::move(transfers), std::move(config.addresses), std::move(streamed),
                            "balanced-compact-streams", 0, horizon, bound};
  }
  VYR_TRY_ASSIGN(best, greedy::schedule(topology, problem, config.addresses, config.counts));
  std::string kind = "full-duplex";
  const uint32_t initial = best.horizon;
  // A candidate order counts only when it ends below the best horizon so far
  // (a failure counts as not), so each is placed only until it reaches that.
  const auto below = [&](std::span<const size_t> order, uint32_t bound) -> std::optional<MaterializedSchedule> {
    auto schedule = materialize_order_below(topology, problem, config.addresses, config.counts, order, false, bound);
    if (!schedule || !*schedule) return std::nullopt;
    return std::move(**schedule);
  };
  // A repair of `from`: the schedule of its repaired order when that beats
  // it; nothing when the order is unchanged or does not.
  const auto repaired_below = [&](const MaterializedSchedule& from) -> std::optional<MaterializedSchedule> {
    const std::vector<size_t> repaired = repair::broad_or_local_order(problem, from);
    if (repaired == from.order) return std::nullopt;
    return below(repaired, from.horizon);
  };
  // The matching waves and the first repair both start from the greedy
  // schedule, and that repair counts whenever the waves do not beat it (no
  // large phase measured has seen them do so): the two run side by side,
  // and the repair is made again from the waves' schedule when they win.
  std::vector<std::optional<MaterializedSchedule>> first =
      vyr_support::parallel_map(2, [&](size_t k) -> std::optional<MaterializedSchedule> {
        if (k == 1) return repaired_below(best);
        auto waves = matching::order(problem, best.order);
        return waves ? below(*waves, best.horizon) : std::nullopt;
      });
  std::optional<MaterializedSchedule> step = std::move(first[1]);
  if (first[0]) {
    best = std::move(*first[0]);
    kind = "matching-waves";
    step = repaired_below(best);
  }
  size_t improvements = 0;
  while (step) {
    best = std::move(*step);
    kind = "critical-neighborhood";
    ++improvements;
    step = repaired_below(best);
  }
  return ScheduledPending{std::move(transfers), std::move(config.addresses), std::move(best), std::move(kind),
                          improvements, initial, bound};
}

LoweringResult<ScheduledPending> select_phase(low::graph::ExchangePhaseId phase, const Topology& topology,
                                              std::vector<PendingTransfer> transfers, uint16_t tile_count,
                                              uint32_t stream_words, ExchangeScheduleCache& cache) {
  VYR_TRY_ASSIGN(split, split_self_receive_conflicts(topology, std::move(transfers)));
  const uint64_t fingerprint = structure_fingerprint(split, tile_count);
  const uint64_t id = phase.index();
  if (auto it = cache.find(phase);
      it != cache.end() && it->second->fingerprint == fingerprint && it->second->stream_words == stream_words) {
    auto replayed = it->second->replay(topology, split, tile_count);
    if (!replayed) {
      VYR_DEBUG(log_target, "exchange choices require reoptimization after placement", field("phase", id),
                field("error", replayed.error().message()));
    } else if (*replayed) {
      VYR_INFO(log_target, "reused exchange optimization after validating relocated rows", field("phase", id));
      return std::move(**replayed);
    }
  }
  VYR_TRY_ASSIGN(chosen, select_transfer_widths(phase, topology, std::move(split), tile_count, stream_words));
  auto recipe = std::make_shared<ScheduleRecipe>();
  for (const PendingTransfer& t : chosen.transfers) recipe->widths.push_back(t.width);
  recipe->order = chosen.schedule.order;
  VYR_TRY_ASSIGN(rows, normalized_rows(chosen.schedule));
  recipe->rows = std::move(rows);
  recipe->fingerprint = fingerprint;
  recipe->stream_words = stream_words;
  cache[phase] = std::move(recipe);
  return chosen;
}

}  // namespace vyr_codegen::exchange
