/*
 * Places pending exchange transfers one at a time, in a given topological order, into a phase
 * program builder, and records each tile's link use, memory reads and writes, and activities.
 * `make` sizes the per-tile tables and a validation budget from the transfer counts. For each
 * transfer, `append` selects the outgoing base, plans a point-to-point, multicast or paired route,
 * searches the builder for the earliest offset free of memory hazards, and commits there, updating
 * `link_free`, `users`, `memory`, `activities` and `timings`. `place_order` drives `append` and
 * can give up early on a bound or a stop flag. `finish_horizon` must run before `into_phase`,
 * which compares the builder's rows against it. `first_or_rebuilt` runs an unvalidated build and a
 * validated rebuild side by side, and `endpoint_work_lower_bound` gives a per-tile work floor on
 * any horizon.
 */
#include "vyr_codegen/exchange/materialize.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_target/vyr21/memory.hpp"

namespace vyr_codegen::exchange {

namespace {

using program::ExchangeError;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

// Floor of the builder's validation budget, 2^29 = 536,870,912, used whenever four times the
// estimated work is smaller.
constexpr uint64_t minimum_validation_budget = uint64_t{1} << 29;

// Error that `append` returns in both of the cases where it refuses a destination on the
// transfer's own source tile.
std::unexpected<ExchangeLoweringError> loopback() {
  return std::unexpected(ExchangeLoweringError::invariant(
      "multicast loopback requires separate source and destination memory elements"));
}

// Walks two ascending lists with one index each, advancing the index at the smaller value, so the
// cost is linear in their combined length. Example: a = {1, 4, 7} and b = {2, 4}: 1 < 2 moves i, 4
// > 2 moves j, then 4 == 4 returns true. Unsorted input can miss a shared element.
bool share_element(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  // Both ascending.
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Aborts through `fatal` for an index at or past the count; callers run it before indexing any
// per-tile vector.
void check_tile(size_t tile, size_t tile_count) {
  if (tile >= tile_count) vyr_support::fatal("materialized transfer tile is below the tile count");
}

}  // namespace

// Counts sends and receives per tile, then sizes every per-tile table, the activity reserves and
// the validation budget from those counts; `timings` gets one empty slot per transfer.
MaterializedSchedule MaterializedSchedule::make(uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<uint64_t> sends(tile_count, 0);
  std::vector<uint64_t> receives(tile_count, 0);
  // Only a capacity: a partner past the tiles is left to `append` to refuse.
  std::vector<uint64_t> partner_sends(tile_count, 0);
  MaterializedSchedule s;
  // A tile starts marked as on the repeat base when any transfer from it varies its source;
  // `append` switches the base whenever the next transfer needs the other one.
  s.repeat_base.assign(tile_count, false);
  for (const PendingTransfer& t : transfers) {
    check_tile(t.source_tile, tile_count);
    ++sends[t.source_tile];
    // Counted only for paired transfers, matching the PartnerBusy activity that `append` pushes
    // onto the partner's list.
    if (t.width == ExchangeItemWidth::Paired && t.partner && *t.partner < tile_count) ++partner_sends[*t.partner];
    if (t.varying_source()) s.repeat_base[t.source_tile] = true;
    for (const TransferDestination& d : t.destinations) {
      check_tile(d.tile, tile_count);
      ++receives[d.tile];
    }
  }
  // Incremental encoding work grows with the messages and receives of each
  // tile times the events a placement on it may have to re-encode.
  uint64_t work = 0;
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const uint64_t s_ = sends[tile];
    const uint64_t r = receives[tile];
    // Example: 2 sends and 4 receives give events = 2 + 3·4 + 1 = 15, adding (2 + 4)·15 = 90 to
    // the work. Saturating arithmetic holds a huge phase at the uint64 maximum instead of
    // wrapping.
    const uint64_t events = saturating_add(saturating_add(s_, saturating_mul<uint64_t>(3, r)), uint64_t{1});
    work = saturating_add(work, saturating_mul(saturating_add(s_, r), events));
  }
  // Four times the estimate, never below the floor, so small phases still get a usable budget.
  const uint64_t budget = std::max(saturating_mul<uint64_t>(4, work), minimum_validation_budget);
  s.builder = program::PhaseProgramBuilder::make(tile_count).with_validation_budget(budget);
  // Every outgoing and incoming link starts free at cycle 0.
  s.link_free.assign(tile_count, {0, 0});
  s.memory.resize(tile_count);
  s.activities.resize(tile_count);
  // One activity per send and per receive, and one per send of a paired
  // partner: a tile of a whole-board broadcast phase holds thousands, and a
  // list that outgrows its reserve by its last few partner entries is copied
  // whole into fresh memory.
  for (size_t tile = 0; tile < tile_count; ++tile) {
    s.activities[tile].reserve(sends[tile] + receives[tile] + partner_sends[tile]);
  }
  s.timings.assign(transfers.size(), std::nullopt);
  return s;
}

// Validates the indices, selects the outgoing base, and finds the link that bounds the start. It
// then builds the destination element lists, refuses loopback, plans the route, and repeats the
// builder's earliest-offset search until no memory hazard remains, then commits. The `placing*`
// members and `windows` are scratch that each call overwrites.
LoweringResult<uint32_t> MaterializedSchedule::append(const Topology& topology,
                                                      std::span<const PendingTransfer> transfers,
                                                      std::span<const uint32_t> receive_addresses,
                                                      std::span<const uint64_t> receive_counts, size_t index,
                                                      uint32_t ready, bool incremental_validation, LinkUsers& users) {
  // Both the transfer list and the timing table must cover the index; a mismatch aborts rather
  // than returning an error.
  if (index >= transfers.size() || index >= timings.size()) vyr_support::fatal("materialized transfer index is in range");
  const PendingTransfer& t = transfers[index];
  const size_t tiles = link_free.size();
  check_tile(t.source_tile, tiles);
  if (t.partner) check_tile(*t.partner, tiles);
  for (const TransferDestination& d : t.destinations) check_tile(d.tile, tiles);
  if (users.size() < tiles) vyr_support::fatal("link user table covers every tile");
  const uint16_t source = t.source_tile;

  // The source's outgoing base must match how the transfer addresses its
  // source.
  const bool varying = t.varying_source();
  // The switch is emitted only on a change, so consecutive transfers of the same kind from one
  // tile add no switch.
  if (varying != repeat_base[source]) {
    auto switched = builder.switch_outgoing_base(source, varying ? repeat_base_register : fixed_base_register);
    if (!switched) return exchange_failure(switched.error());
    repeat_base[source] = varying;
  }

  // The endpoint link that frees up last bounds the start.
  uint16_t bounding = source;
  // Starts from the source's outgoing link; the partner's outgoing link and each destination's
  // incoming link compete with it. A tie goes to the lower tile number. Example: source free at
  // 40, destinations 7 then 3 both free at 55: tile 7 takes it, then tile 3 wins the tie.
  uint32_t latest = link_free[source][0];
  auto consider = [&](uint16_t tile, uint32_t free) {
    if (free > latest || (free == latest && tile < bounding)) {
      bounding = tile;
      latest = free;
    }
  };
  if (t.partner) consider(*t.partner, link_free[*t.partner][0]);
  for (const TransferDestination& d : t.destinations) consider(d.tile, link_free[d.tile][1]);
  // When dependencies finish later than every link, the source is recorded as bounding; `latest`
  // is left alone because it only serves to pick the tile whose last user goes into `waited_for`.
  if (ready > latest) bounding = source;
  const bool sending_side = bounding == source || (t.partner && bounding == *t.partner);
  // The source and the partner are bounded by their outgoing links, so their last send is what was
  // waited for; a destination is bounded by its incoming link, so its last receive is.
  const std::optional<uint32_t> waited_for = sending_side ? users[bounding].last_send : users[bounding].last_receive;

  // The index serves as the transfer id in the plan, the activities and the link users, so it must
  // fit in 32 bits.
  auto id = vyr_support::checked_cast<uint32_t>(index);
  if (!id) return std::unexpected(ExchangeLoweringError::overflow());
  if (t.words == 0 || t.source_elements.empty()) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  // Every destination's elements in one buffer, destination j's from
  // element_bounds[j] to element_bounds[j + 1].
  std::vector<uint32_t>& elements = placing_elements;
  std::vector<size_t>& element_bounds = placing_element_bounds;
  elements.clear();
  element_bounds.clear();
  element_bounds.push_back(0);
  for (const TransferDestination& d : t.destinations) {
    // Appends the elements the target memory maps for this destination's address and word count;
    // the bound pushed after each lets `destination_elements(j)` cut destination j's slice back
    // out.
    vyr_target::vyr21::memory::append_effective_memory_elements(d.address, t.words, elements);
    element_bounds.push_back(elements.size());
  }
  auto destination_elements = [&](size_t j) {
    return std::span<const uint32_t>(elements).subspan(element_bounds[j], element_bounds[j + 1] - element_bounds[j]);
  };
  // A lone destination on the source tile is refused outright; among several, only one on the
  // source tile whose elements overlap the source's is refused.
  if (t.destinations.size() == 1 && t.destinations[0].tile == source) return loopback();
  if (t.destinations.size() > 1) {
    for (size_t j = 0; j < t.destinations.size(); ++j) {
      if (t.destinations[j].tile == source && share_element(destination_elements(j), t.source_elements)) {
        return loopback();
      }
    }
  }

  // Receivers keep destination order, so plan receiver j and timing receiver j below both match
  // destination j.
  std::vector<uint16_t>& receivers = placing_receivers;
  receivers.clear();
  for (const TransferDestination& d : t.destinations) receivers.push_back(d.tile);
  const bool paired = t.width == ExchangeItemWidth::Paired;
  std::optional<uint16_t> partner;
  program::TransferPlan* plan = &placing;
  program::ExchangeResult<void> planned;
  uint32_t units = t.words;
  // A paired transfer moves two words per unit, so its word count must be even: 6 words give 3
  // units. Its partner comes from the topology, not from `t.partner`.
  if (paired) {
    if (t.words % 2 != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
    units = t.words / 2;
    auto p = topology.paired_logical(source);
    if (!p) return std::unexpected(ExchangeLoweringError::topology(p.error()));
    partner = *p;
    check_tile(*partner, tiles);
    planned = program::paired_multicast_into(topology, source, receivers, units, *plan);
  } else if (t.destinations.size() == 1 && receive_counts[t.destinations[0].tile] == 1 &&
             receive_addresses[t.destinations[0].tile] == t.destinations[0].address) {
    planned = program::point_to_point_into(topology, source, t.destinations[0].tile, units, *plan);
  } else {
    planned = program::multicast_into(topology, source, receivers, units, 0, *plan);
  }
  if (!planned) return exchange_failure(planned.error());

  // The plan's sender gets the first source address patched in, and each receiver its
  // destination's address.
  if (auto patched = program::patch_sender_address(plan->send, t.source_addresses[0]); !patched) {
    return exchange_failure(patched.error());
  }
  // Only as many receivers as both the plan and the destination list hold are patched.
  for (size_t j = 0; j < std::min(plan->receivers.size(), t.destinations.size()); ++j) {
    if (auto patched = program::patch_receiver_address(plan->receivers[j], t.destinations[j].address); !patched) {
      return exchange_failure(patched.error());
    }
  }
  plan->send.transfer = *id;

  const std::span<const uint16_t> partners =
      partner ? std::span<const uint16_t>(&*partner, 1) : std::span<const uint16_t>();
  // A write must not overlap a pending read of the same elements, nor a read
  // a pending write: move the transfer until neither does.
  uint32_t lower = ready;
  uint32_t offset = 0;
  program::TransferTiming placed;
  for (;;) {
    auto o = builder.earliest_transfer_offset_impl(source, partners, receivers, *plan, units, lower,
                                                   incremental_validation, &windows);
    if (!o) return exchange_failure(o.error());
    auto timing = program::timing_of_windows(*plan, *o, windows);
    if (!timing) return exchange_failure(timing.error());
    uint32_t delay = 0;
    if (auto c = memory[source].writes.conflict_end(t.source_elements, timing->send_start, timing->send_horizon)) {
      delay = std::max(delay, vyr_support::saturating_sub(*c, timing->send_start));
    }
    for (size_t j = 0; j < timing->receivers.size() && j < t.destinations.size(); ++j) {
      const program::ScheduledPayloadTiming& r = timing->receivers[j];
      if (auto c = memory[t.destinations[j].tile].reads.conflict_end(destination_elements(j), r.payload_start,
                                                                     r.horizon)) {
        delay = std::max(delay, vyr_support::saturating_sub(*c, r.payload_start));
      }
    }
    // Without a delay the search from `o` finds `o` again.
    if (delay == 0) {
      offset = *o;
      placed = std::move(*timing);
      break;
    }
    auto next = vyr_support::checked_add(*o, delay);
    // An offset past the 32-bit cycle range is reported as overflow rather than wrapping back to
    // an earlier cycle.
    if (!next) return std::unexpected(ExchangeLoweringError::overflow());
    lower = *next;
  }

  // Commits at the offset with the timing and windows found in the last round, so the builder does
  // not search again.
  auto timing = builder.append_windows_at(source, partners, receivers, *plan, offset, units, std::move(placed), windows);
  if (!timing) return exchange_failure(timing.error());

  const uint16_t receiver_count = vyr_support::saturating_cast<uint16_t>(t.destinations.size());
  const uint8_t paired_flag = paired ? 1 : 0;
  // The source read and each destination write are recorded so that later placements see them as
  // hazards.
  memory[source].reads.record(t.source_elements, timing->send_start, timing->send_horizon);
  activities[source].push_back(ExchangeActivity{*id, timing->send_start, timing->send_end, timing->send_horizon,
                                                t.source_addresses[0], t.words, receiver_count,
                                                ExchangeActivityKind::Send, paired_flag});
  if (partner) {
    // The partner is marked busy from the send start through the send horizon, and its outgoing
    // link below stays held to that horizon, while the source's link frees at the send end.
    activities[*partner].push_back(ExchangeActivity{*id, timing->send_start, timing->send_horizon,
                                                    timing->send_horizon, t.source_addresses[0], t.words,
                                                    receiver_count, ExchangeActivityKind::PartnerBusy, paired_flag});
  }
  uint32_t end = timing->send_end;
  for (size_t j = 0; j < timing->receivers.size() && j < t.destinations.size(); ++j) {
    prefetch_destination(t.destinations, j);
    const program::ScheduledPayloadTiming& r = timing->receivers[j];
    const uint16_t tile = t.destinations[j].tile;
    memory[tile].writes.record(destination_elements(j), r.payload_start, r.horizon);
    activities[tile].push_back(ExchangeActivity{*id, r.payload_start, r.payload_end, r.horizon,
                                                t.destinations[j].address, t.words, receiver_count,
                                                ExchangeActivityKind::Receive, paired_flag});
    // Each destination's incoming link frees at its own payload end; the returned `end` is the
    // latest of those and the send end.
    link_free[tile][1] = r.payload_end;
    users[tile].last_receive = *id;
    end = std::max(end, r.payload_end);
  }
  link_free[source][0] = timing->send_end;
  if (partner) {
    link_free[*partner][0] = timing->send_horizon;
    users[*partner].last_send = *id;
  }
  users[source].last_send = *id;
  order.push_back(index);
  // Stored by transfer index, while `order` keeps the placement order.
  timings[index] = TransferTimingRecord{waited_for, end};
  return end;
}

// Only issues cache hints and changes nothing; the size checks keep every hint inside the tables.
// The end hint points where the next `push_back` on that tile's list writes.
void MaterializedSchedule::prefetch_destination(std::span<const TransferDestination> destinations, size_t j) const {
  // Destination j + 8's memory history and activity list, and the end of
  // j + 3's list: each tile of a broadcast is cold when its turn comes.
  constexpr size_t header_ahead = 8;
  constexpr size_t end_ahead = 3;
  if (j + header_ahead < destinations.size()) {
    const uint16_t tile = destinations[j + header_ahead].tile;
    if (tile < memory.size()) {
      __builtin_prefetch(&memory[tile].writes);
      __builtin_prefetch(&activities[tile]);
    }
  }
  if (j + end_ahead < destinations.size()) {
    const uint16_t tile = destinations[j + end_ahead].tile;
    if (tile < activities.size()) __builtin_prefetch(activities[tile].data() + activities[tile].size());
  }
}

void MaterializedSchedule::finish_horizon() {
  // Takes the largest horizon over every tile's builder schedule. The stable sort keeps placement
  // order among activities with equal starts. Must run before `into_phase`, which compares this
  // horizon with the finished rows.
  horizon = 0;
  for (const program::TileProgramSchedule& s : builder.schedules()) horizon = std::max(horizon, s.horizon);
  for (auto& list : activities) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ExchangeActivity& a, const ExchangeActivity& b) { return a.start < b.start; });
  }
}

// Consumes the schedule: finishes the builder and moves its rows, tile horizons and activities
// into the phase. A tile without a row gets an inactive encoded row and `active` false, so both
// vectors have one entry per tile. Row patches and outgoing bases start empty.
LoweringResult<PhysicalExchangePhase> MaterializedSchedule::into_phase(low::graph::ExchangePhaseId phase,
                                                                       std::vector<uint32_t> receive_addresses) && {
  auto programs = builder.finish();
  if (!programs) return exchange_failure(programs.error());
  if (programs->horizon != horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} row horizon {} differs from scheduled horizon {}", phase.value, programs->horizon, horizon)));
  }
  PhysicalExchangePhase out;
  const size_t tiles = programs->rows.size();
  out.active.reserve(tiles);
  out.rows.reserve(tiles);
  for (auto& row : programs->rows) {
    out.active.push_back(row.has_value());
    out.rows.push_back(row ? std::move(*row) : program::row::EncodedRow::inactive());
  }
  out.receive_addresses = std::move(receive_addresses);
  out.tile_horizons = std::move(programs->tile_horizons);
  out.activities = std::move(activities);
  out.row_patches.assign(tiles, {});
  out.outgoing_bases.assign(tiles, std::nullopt);
  out.phase = phase;
  out.horizon = horizon;
  return out;
}

namespace {

// Places `order`; with a bound, gives up (nothing) as soon as a tile's
// horizon reaches it, and with a stop flag once that is set. Placing a
// transfer only ever raises the horizons of its endpoint tiles, so the tiles
// a placement touched tell whether the phase's horizon has reached the
// bound; the rows are then never checked.
LoweringResult<std::optional<MaterializedSchedule>> place_order(const Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const uint32_t> receive_addresses,
                                                                std::span<const uint64_t> receive_counts,
                                                                std::span<const size_t> order,
                                                                bool incremental_validation,
                                                                std::optional<uint32_t> bound,
                                                                const std::atomic<bool>* stop = nullptr) {
  const size_t n = problem.transfers.size();
  // A length mismatch is reported as overflow; duplicate or out-of-range indices are caught in the
  // loop.
  if (order.size() != n) return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count, problem.transfers);
  LinkUsers users(problem.tile_count);
  std::vector<bool> placed(n, false);
  std::vector<uint32_t> ends(n, 0);
  // Dereferences `bound`, so it is called only when a bound is set.
  const auto reached = [&](uint16_t tile) { return schedule.builder.schedules()[tile].horizon >= *bound; };
  for (size_t t : order) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
    // A placement can take milliseconds: one that failed elsewhere in the
    // compile stops this one at the next.
    vyr_support::stop_if_map_cancelled();
    // An index must be in range, not yet placed, and come after every predecessor; its ready cycle
    // is the latest end among them, so a transfer with none is ready at 0.
    bool valid = t < n && !placed[t];
    uint32_t ready = 0;
    if (valid) {
      for (size_t p : problem.predecessors[t]) {
        if (!placed[p]) {
          valid = false;
          break;
        }
        ready = std::max(ready, ends[p]);
      }
    }
    if (!valid) {
      return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
    }
    VYR_TRY_ASSIGN(end, schedule.append(topology, problem.transfers, receive_addresses, receive_counts, t, ready,
                                        incremental_validation, users));
    placed[t] = true;
    ends[t] = end;
    if (bound) {
      // `append` checked every tile below the tile count.
      const PendingTransfer& p = problem.transfers[t];
      // Example: with bound 500, a placement that lifts one destination's horizon to 500 gives up
      // here, before any later transfer is placed.
      if (reached(p.source_tile) || (p.partner && reached(*p.partner)) ||
          std::any_of(p.destinations.begin(), p.destinations.end(),
                      [&](const TransferDestination& d) { return reached(d.tile); })) {
        return std::nullopt;
      }
    }
  }
  // A complete placement can still reach the bound once every tile's horizon is gathered.
  schedule.finish_horizon();
  if (bound && schedule.horizon >= *bound) return std::nullopt;
  // The finished rows are checked here, so an encoding failure is reported by the materialization
  // itself.
  if (auto finished = schedule.builder.finish(); !finished) return exchange_failure(finished.error());
  return std::optional<MaterializedSchedule>(std::move(schedule));
}

}  // namespace

LoweringResult<MaterializedSchedule> materialize_schedule_order(const Topology& topology,
                                                                const SchedulingProblem& problem,
                                                                std::span<const uint32_t> receive_addresses,
                                                                std::span<const uint64_t> receive_counts,
                                                                std::span<const size_t> order,
                                                                bool incremental_validation) {
  VYR_TRY_ASSIGN(schedule, place_order(topology, problem, receive_addresses, receive_counts, order,
                                       incremental_validation, std::nullopt));
  // Without a bound or a stop flag, `place_order` yields a schedule or an error, never nothing.
  if (!schedule) vyr_support::fatal("an order without a bound is placed whole");
  return std::move(*schedule);
}

LoweringResult<std::optional<MaterializedSchedule>> materialize_order_below(
    const Topology& topology, const SchedulingProblem& problem, std::span<const uint32_t> receive_addresses,
    std::span<const uint64_t> receive_counts, std::span<const size_t> order, bool incremental_validation,
    uint32_t bound) {
  return place_order(topology, problem, receive_addresses, receive_counts, order, incremental_validation, bound);
}

LoweringResult<std::optional<MaterializedSchedule>> materialize_order_unless(
    const Topology& topology, const SchedulingProblem& problem, std::span<const uint32_t> receive_addresses,
    std::span<const uint64_t> receive_counts, std::span<const size_t> order, bool incremental_validation,
    const std::atomic<bool>& stop) {
  return place_order(topology, problem, receive_addresses, receive_counts, order, incremental_validation,
                     std::nullopt, &stop);
}

// Runs the first build as task 0 and the rebuild as task 1 of a two-task parallel map, each
// watching the flag the other sets. The first build's outcome wins whenever it gives one, so the
// result depends on the outcomes, not on thread timing.
SettledBuild first_or_rebuilt(const FirstBuild& first, const Rebuild& rebuild) {
  using Attempt = std::optional<LoweringResult<MaterializedSchedule>>;
  // Set once the first build gives an outcome or fails: the rebuild is
  // given up.
  std::atomic<bool> settled{false};
  // Set once the rebuild fails: the first build is given up.
  std::atomic<bool> rebuild_failed{false};
  // A build that fails (memory ran out, say) fails the map, which reports
  // that failure: neither outcome is wanted then, and the other build stops
  // at its next placement rather than running to its end.
  const auto on_failure = [](std::atomic<bool>& stop, const auto& build) -> Attempt {
    // An exception sets the other build's stop flag before propagating, so that build stops at its
    // next placement.
    try {
      return build();
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  std::vector<Attempt> attempts = vyr_support::parallel_map(2, [&](size_t k) -> Attempt {
    if (k == 1) return on_failure(rebuild_failed, [&] { return rebuild(settled); });
    return on_failure(settled, [&] {
      Attempt outcome = first(rebuild_failed);
      // Only an outcome settles; nothing (the rebuild decides) leaves the rebuild running to its
      // end.
      if (outcome) settled.store(true, std::memory_order_relaxed);
      return outcome;
    });
  });
  if (attempts[0]) return SettledBuild{std::move(*attempts[0]), false};
  // The rebuild gives nothing only after `settled` is set, and that happens only when the first
  // build gave an outcome, so reaching here with both empty is a broken invariant.
  if (!attempts[1]) vyr_support::fatal("the rebuild is given up only when the first build settles");
  return SettledBuild{std::move(*attempts[1]), true};
}

// Sums payload cycles per tile for sends, counting a partner as sending too, and for receives,
// then returns the largest sum. Example: a tile sending transfers of 10 and 20 cycles and
// receiving 15 gives 30.
uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  std::vector<uint64_t> sends(tile_count, 0);
  std::vector<uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const uint64_t units = t.payload_cycles();
    check_tile(t.source_tile, tile_count);
    sends[t.source_tile] = saturating_add(sends[t.source_tile], units);
    if (t.partner) {
      check_tile(*t.partner, tile_count);
      sends[*t.partner] = saturating_add(sends[*t.partner], units);
    }
    for (const TransferDestination& d : t.destinations) {
      check_tile(d.tile, tile_count);
      receives[d.tile] = saturating_add(receives[d.tile], units);
    }
  }
  uint64_t most = 0;
  for (size_t tile = 0; tile < tile_count; ++tile) most = std::max({most, sends[tile], receives[tile]});
  // Clamps to the 32-bit maximum, since the saturated sums can exceed the horizon type.
  return static_cast<uint32_t>(std::min<uint64_t>(most, std::numeric_limits<uint32_t>::max()));
}

}  // namespace vyr_codegen::exchange
