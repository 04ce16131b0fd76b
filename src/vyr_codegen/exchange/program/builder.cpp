#include "vyr_codegen/exchange/program/builder.hpp"

#include <algorithm>
#include <limits>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_codegen/exchange/program/encoding.hpp"
#include "vyr_codegen/exchange/program/tail_search.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange::program {

namespace {

constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t base_switch_limit = u32_max - row::base_write_cycles;
constexpr std::string_view alignment = "SENDPICP instruction alignment";

std::unexpected<ExchangeError> tile_error(uint16_t tile) { return std::unexpected(ExchangeError::tile(tile)); }

bool same_events(const std::vector<ReceiveEvent>& a, const std::vector<ReceiveEvent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ReceiveEvent& x, const ReceiveEvent& y) {
    // The register byte means something for base writes only.
    return x.cycle == y.cycle && x.word == y.word && x.kind == y.kind &&
           (x.kind != event_kind::base_write || x.reg == y.reg);
  });
}

bool same_receiver(const Receiver& a, const Receiver& b) {
  return a.horizon == b.horizon && a.paired == b.paired && same_events(a.events, b.events) &&
         a.teardown == b.teardown && a.select == b.select && a.route == b.route && a.route_end == b.route_end &&
         a.pointer == b.pointer && a.address == b.address;
}

bool same_plan(const TransferPlan& a, const TransferPlan& b) {
  return a.send == b.send && a.words == b.words && a.send_start == b.send_start && a.send_end == b.send_end &&
         a.send_horizon == b.send_horizon &&
         std::equal(a.receivers.begin(), a.receivers.end(), b.receivers.begin(), b.receivers.end(), same_receiver);
}

// Whether staging the window would remove `existing` from the tile: the
// previous stream's route-off or teardown control, given way to a stream that
// continues it.
bool given_way(const ReceiveEvent& existing, const ReceiveWindow& w, const IncomingStream& previous, bool paired) {
  if (existing.kind == event_kind::route && w.continues_route && previous.route_end &&
      existing.cycle == *previous.route_end) {
    return true;
  }
  if (existing.cycle != previous.source_end || w.source_start != previous.source_end) return false;
  if (paired) return existing.kind == event_kind::paired_teardown && w.continues_route && previous.paired;
  return existing.kind == event_kind::teardown && !previous.paired;
}

uint64_t encoding_work(const TileProgramSchedule& s) {
  return vyr_support::saturating_add<uint64_t>(vyr_support::saturating_add<uint64_t>(s.senders.len(), s.receive_events.len()), 1);
}

// The shift that moves every event of the window off the 13 cycles of the
// tile's base writes, or 0.
uint32_t base_collision_shift(const ReceiveWindow& w, const std::vector<uint32_t>& base_switches) {
  uint32_t shift = 0;
  for (const ReceiveEvent& e : w.events) {
    for (uint32_t f : base_switches) {
      const uint32_t first = f >= row::base_write_cycles - 1 ? f - (row::base_write_cycles - 1) : 0;
      if (first <= e.cycle && e.cycle <= f) {
        shift = std::max(shift, f - e.cycle + 1);
        break;
      }
    }
  }
  return shift;
}

// Where an event or message goes among a tile's: a broadcast's receivers
// are mostly searched past everything they hold, and a search down the
// chunks of every receiving tile at every candidate offset is what the
// placement search spends its time on. The rest mostly lands among the
// tile's last events (a new select before the previous receives' pointers,
// routes and teardowns), which are probed from the back.
template <class T, class Pred>
uint64_t partition_point_from_back(const chunked::Chunked<T>& list, Pred pred) {
  return tail_search::partition_point(list, pred);
}

// Whether the window's events collide with the tile's events or with the
// start of one of its messages.
bool receive_conflicts(const ReceiveWindow& w, const TileProgramSchedule& tile, bool paired) {
  for (const ReceiveEvent& e : w.events) {
    const uint64_t first =
        partition_point_from_back(tile.receive_events, [&](const ReceiveEvent& x) { return x.cycle < e.cycle; });
    for (uint64_t i = first; i < tile.receive_events.len() && tile.receive_events[i].cycle == e.cycle; ++i) {
      const ReceiveEvent& existing = tile.receive_events[i];
      const bool removed = tile.incoming_stream && given_way(existing, w, *tile.incoming_stream, paired);
      if (!compatible_pair(e.kind, existing.kind) && !removed) return true;
    }
    const uint32_t before = e.cycle > 0 ? e.cycle - 1 : e.cycle;
    const uint64_t s = partition_point_from_back(tile.senders, [&](const Sender& x) { return x.start < before; });
    if (s < tile.senders.len() && tile.senders[s].start <= e.cycle) return true;
  }
  return false;
}

// Where the send goes among the tile's messages, once it is known to fit.
ExchangeResult<uint64_t> send_position(const TileProgramSchedule& tile, const TransferPlan& plan, uint32_t offset) {
  if (!vyr_support::checked_add(offset, plan.send_horizon)) return schedule_error("sender event horizon overflow");
  const uint32_t s = offset + plan.send_start;
  const uint32_t e = offset + plan.send_end;
  if (!tile.base_switches.empty() && s < tile.base_switches.back()) {
    return schedule_error("send crosses outgoing base transition");
  }
  const uint64_t p = tile.senders.partition_point([&](const Sender& x) { return x.start < s; });
  if ((p > 0 && tile.senders[p - 1].end > s) || (p < tile.senders.len() && tile.senders[p].start < e)) {
    return schedule_error("overlapping outgoing messages");
  }
  // Only a base write may take effect as the message starts.
  const uint32_t last = s == u32_max ? s : s + 1;
  for (uint64_t i = tile.receive_events.partition_point([&](const ReceiveEvent& x) { return x.cycle < s; });
       i < tile.receive_events.len() && tile.receive_events[i].cycle <= last; ++i) {
    if (tile.receive_events[i].kind != event_kind::base_write) {
      return schedule_error("unencodable initial send control");
    }
  }
  return p;
}

void place_send(TileProgramSchedule& tile, const TransferPlan& plan, uint32_t offset, uint64_t position) {
  const uint32_t h = offset + plan.send_horizon;  // checked by send_position
  tile.horizon = std::max(tile.horizon, h);
  tile.insert_sender(position, Sender{plan.send.transfer, plan.send.word, plan.words, offset + plan.send_start,
                                      offset + plan.send_end, h});
}

// The end of the receive's payload addresses, once its window `w` on the
// tile is known to fit.
ExchangeResult<std::optional<uint32_t>> window_fits(const TileProgramSchedule& tile, const Receiver& receiver,
                                                    uint32_t words, const ReceiveWindow& w) {
  std::optional<uint32_t> address_end;
  if (w.address) {
    const uint64_t unit = receiver.paired ? 8 : 4;
    const uint64_t end = uint64_t{*w.address} + uint64_t{words} * unit;
    if (end > u32_max) return schedule_error("receive address overflow");
    address_end = static_cast<uint32_t>(end);
  }
  if (tile.incoming_stream &&
      (w.source_start < tile.incoming_stream->source_end || w.payload_start < tile.incoming_stream->payload_end)) {
    return schedule_error("overlapping receive streams");
  }
  return address_end;
}

// The receive's window on the tile and the end of its payload's addresses,
// once the receive is known to fit.
ExchangeResult<std::optional<uint32_t>> receive_fits(const TileProgramSchedule& tile, const Receiver& receiver,
                                                     uint32_t offset, uint32_t words, ReceiveWindow& w) {
  if (auto r = scheduled_receive_window_into(receiver, offset, words, tile.incoming_stream, w); !r) {
    return std::unexpected(r.error());
  }
  return window_fits(tile, receiver, words, w);
}

void place_receive(TileProgramSchedule& tile, const Receiver& receiver, const ReceiveWindow& w,
                   std::optional<uint32_t> address_end, uint32_t offset) {
  tile.invalidate_encoding();
  if (tile.incoming_stream) {
    const IncomingStream& previous = *tile.incoming_stream;
    const uint32_t from = std::min(previous.source_end, previous.route_end.value_or(u32_max));
    // The previous stream's controls are among the tile's last events.
    uint64_t k = partition_point_from_back(tile.receive_events, [&](const ReceiveEvent& x) { return x.cycle < from; });
    while (k < tile.receive_events.len()) {
      if (given_way(tile.receive_events[k], w, previous, receiver.paired)) {
        tile.remove_receive_event(k);
      } else {
        ++k;
      }
    }
  }
  for (const ReceiveEvent& e : w.events) {
    tile.insert_receive_event(
        partition_point_from_back(tile.receive_events, [&](const ReceiveEvent& x) { return x.cycle <= e.cycle; }), e);
  }
  tile.horizon = std::max(tile.horizon, w.horizon);
  std::optional<uint32_t> route;
  if (receiver.route) {
    auto on = std::find_if(receiver.events.begin(), receiver.events.end(), [&](const ReceiveEvent& e) {
      return e.kind == event_kind::route && e.cycle == *receiver.route;
    });
    if (on != receiver.events.end()) route = on->word & 0x3FFFF;
  }
  std::optional<uint32_t> route_end;
  if (receiver.route_end) route_end = offset + *receiver.route_end;
  tile.incoming_stream = IncomingStream{route, route_end, address_end, w.source_end, w.payload_end, receiver.paired};
}

}  // namespace

bool StagedTransfer::matches(uint32_t transfer_id, uint16_t source_tile, std::span<const uint16_t> receiver_tiles,
                             const TransferPlan& other, uint32_t at, uint32_t length) const {
  return transfer == transfer_id && source == source_tile &&
         std::equal(receivers.begin(), receivers.end(), receiver_tiles.begin(), receiver_tiles.end()) &&
         offset == at && words == length && same_plan(plan, other);
}

PhaseProgramBuilder PhaseProgramBuilder::make(uint16_t tile_count) {
  PhaseProgramBuilder b;
  b.schedules_.resize(tile_count);
  return b;
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(uint64_t work) && {
  validation_budget_ = std::make_shared<std::atomic<uint64_t>>(work);
  return std::move(*this);
}

void PhaseProgramBuilder::recycle_staged() {
  if (!staged_) return;
  spare_ = std::move(*staged_);
  staged_.reset();
  spare_.tiles.clear();
}

ExchangeResult<void> PhaseProgramBuilder::prepare_transfer_at(uint16_t source, std::span<const uint16_t> receivers,
                                                              const TransferPlan& plan, uint32_t offset,
                                                              uint32_t words, bool validate, StagedTiles& tiles) {
  tiles.clear();
  if (receivers.size() != plan.receivers.size()) return schedule_error("receiver row count");
  if (source >= schedules_.size()) return tile_error(source);
  // Encoding the committed schedule first lets the copy resume from it. Only
  // whether the copies encode matters here: the rows are counted, not kept.
  if (validate) {
    if (auto e = schedules_[source].encoded(Checkpoints::record, Rows::count); !e) return std::unexpected(e.error());
  }
  tiles.emplace_back(source, schedules_[source].clone());
  {
    TileProgramSchedule& copy = tiles[0].second;
    auto p = send_position(copy, plan, offset);
    if (!p) return std::unexpected(p.error());
    place_send(copy, plan, offset, *p);
    if (validate) {
      if (auto r = copy.encoded(Checkpoints::record, Rows::count); !r) return std::unexpected(r.error());
    }
  }

  const size_t repeat = first_repeat(receivers);
  ReceiveWindow w;
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t tile = receivers[i];
    if (i == repeat) return std::unexpected(ExchangeError::duplicate_tile());
    size_t at = 0;  // a loopback receive lands on the source's copy
    if (tile != source) {
      if (tile >= schedules_.size()) return tile_error(tile);
      if (validate) {
        if (auto e = schedules_[tile].encoded(Checkpoints::record, Rows::count); !e) return std::unexpected(e.error());
      }
      tiles.emplace_back(tile, schedules_[tile].clone());
      at = tiles.size() - 1;
    }
    TileProgramSchedule& copy = tiles[at].second;
    const Receiver& receiver = plan.receivers[i];
    auto address_end = receive_fits(copy, receiver, offset, words, w);
    if (!address_end) return std::unexpected(address_end.error());
    place_receive(copy, receiver, w, *address_end, offset);
    if (validate) {
      if (auto r = copy.encoded(Checkpoints::record, Rows::count); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

ExchangeResult<void> PhaseProgramBuilder::apply_transfer_at(uint16_t source, std::span<const uint16_t> partners,
                                                            std::span<const uint16_t> receivers,
                                                            const TransferPlan& plan, uint32_t offset,
                                                            uint32_t words, std::span<const ReceiveWindow> windows) {
  // Every check of `prepare_transfer_at` without validation, then of the
  // partners, in the same order; none of them depends on an earlier change,
  // so the schedules change in place only once all have passed.
  if (receivers.size() != plan.receivers.size()) return schedule_error("receiver row count");
  if (source >= schedules_.size()) return tile_error(source);
  auto position = send_position(schedules_[source], plan, offset);
  if (!position) return std::unexpected(position.error());
  const size_t repeat = first_repeat(receivers);
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t tile = receivers[i];
    if (i == repeat) return std::unexpected(ExchangeError::duplicate_tile());
    if (tile >= schedules_.size()) return tile_error(tile);
    prefetch_receivers(schedules_, receivers, i);
    // A loopback receive sees the source's stream, which the send leaves alone.
    if (auto fits = window_fits(schedules_[tile], plan.receivers[i], words, windows[i]); !fits) {
      return std::unexpected(fits.error());
    }
  }
  for (size_t i = 0; i < partners.size(); ++i) {
    const uint16_t partner = partners[i];
    if (partner == source || repeats_earlier(partners, i)) return std::unexpected(ExchangeError::duplicate_tile());
    if (partner >= schedules_.size()) return tile_error(partner);
  }

  place_send(schedules_[source], plan, offset, *position);
  for (size_t i = 0; i < receivers.size(); ++i) {
    prefetch_receivers(schedules_, receivers, i);
    TileProgramSchedule& tile = schedules_[receivers[i]];
    auto address_end = window_fits(tile, plan.receivers[i], words, windows[i]);
    if (!address_end) vyr_support::fatal("a checked receive fits when it is placed");
    place_receive(tile, plan.receivers[i], windows[i], *address_end, offset);
  }
  const uint32_t send_horizon = offset + plan.send_horizon;  // checked by send_position
  for (uint16_t partner : partners) {
    TileProgramSchedule& tile = schedules_[partner];
    tile.invalidate_encoding();
    tile.outgoing_free = std::max(tile.outgoing_free, send_horizon);
    tile.horizon = std::max(tile.horizon, send_horizon);
  }
  return {};
}

ExchangeResult<void> PhaseProgramBuilder::charge_validation(uint16_t source, std::span<const uint16_t> receivers) {
  if (!validation_budget_) return {};
  uint64_t cost = encoding_work(schedules_[source]);
  for (uint16_t r : receivers) {
    if (r >= schedules_.size()) return tile_error(r);
    cost = vyr_support::saturating_add(cost, encoding_work(schedules_[r]));
  }
  uint64_t left = validation_budget_->load();
  do {
    if (left < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!validation_budget_->compare_exchange_weak(left, left - cost));
  return {};
}

ExchangeResult<uint32_t> PhaseProgramBuilder::earliest_transfer_offset(uint16_t source,
                                                                       std::span<const uint16_t> partners,
                                                                       std::span<const uint16_t> receivers,
                                                                       const TransferPlan& plan, uint32_t words,
                                                                       uint32_t not_before) {
  return earliest_transfer_offset_impl(source, partners, receivers, plan, words, not_before, true);
}

ExchangeResult<uint32_t> PhaseProgramBuilder::earliest_transfer_offset_impl(
    uint16_t source, std::span<const uint16_t> partners, std::span<const uint16_t> receivers,
    const TransferPlan& plan, uint32_t words, uint32_t not_before, bool validate,
    std::vector<ReceiveWindow>* windows) {
  if (receivers.size() != plan.receivers.size()) return schedule_error("receiver row count");
  if (source >= schedules_.size()) return tile_error(source);
  ReceiveWindow scratch;
  // Resizing keeps the event lists of the windows already there.
  if (windows != nullptr) windows->resize(receivers.size());
  // A receiver's step below depends only on the offset it starts from, as no
  // schedule changes during the search: each receiver's last step, kept as
  // (start, result), is not taken again from the same start. Most
  // broadcasts take a second pass over every receiver only to confirm. A
  // pass either returns or steps every receiver, so the steps are known from
  // the second pass on and need no marking before it.
  std::vector<std::pair<uint32_t, uint32_t>>& steps = steps_;
  if (steps.size() < receivers.size()) steps.resize(receivers.size());
  bool stepped = false;
  uint32_t candidate = not_before;
  for (;; stepped = true) {
    const TileProgramSchedule& from = schedules_[source];
    uint32_t free = from.outgoing_free;
    if (!from.base_switches.empty()) free = std::max(free, from.base_switches.back());
    uint32_t t = std::max(candidate, vyr_support::saturating_sub(free, plan.send_start));

    // The send may not overlap the tile's messages nor start on a control.
    for (;;) {
      auto start = vyr_support::checked_add(t, plan.send_start);
      if (!start) return schedule_error("send offset overflow");
      uint32_t at = *start;
      for (uint64_t i = partition_point_from_back(from.senders, [&](const Sender& x) { return x.end <= at; });
           i < from.senders.len(); ++i) {
        const Sender& other = from.senders[i];
        if (other.end <= at) continue;
        auto end = vyr_support::checked_add(t, plan.send_end);
        if (!end) return schedule_error("send offset overflow");
        if (other.start >= *end) break;
        if (other.end < plan.send_start) return schedule_error("send offset order");
        t = other.end - plan.send_start;
        at = other.end;
      }
      const uint32_t last = at == u32_max ? at : at + 1;
      bool clear = true;
      for (uint64_t i =
               partition_point_from_back(from.receive_events, [&](const ReceiveEvent& x) { return x.cycle < at; });
           i < from.receive_events.len() && from.receive_events[i].cycle <= last; ++i) {
        clear = clear && from.receive_events[i].kind == event_kind::base_write;
      }
      if (clear) break;
      if (t == u32_max) return schedule_error("send offset overflow");
      ++t;
    }

    for (uint16_t partner : partners) {
      if (partner >= schedules_.size()) return tile_error(partner);
      const TileProgramSchedule& p = schedules_[partner];
      t = std::max(t, p.outgoing_free);
      if (!p.senders.empty()) t = std::max(t, p.senders.back().end);
    }

    for (size_t i = 0; i < receivers.size(); ++i) {
      const uint16_t r = receivers[i];
      if (r >= schedules_.size()) return tile_error(r);
      prefetch_receivers(schedules_, receivers, i);
      if (stepped && steps[i].first == t) {
        t = steps[i].second;
        continue;
      }
      const uint32_t start = t;
      const TileProgramSchedule& tile = schedules_[r];
      const Receiver& receiver = plan.receivers[i];
      // The window of the offset this receiver's step ends at: the offset
      // found when no receiver moves it.
      ReceiveWindow& w = windows != nullptr ? (*windows)[i] : scratch;
      if (tile.incoming_stream) {
        const IncomingStream& stream = *tile.incoming_stream;
        const std::optional<uint32_t> source_cycle = receiver.select ? receiver.select : receiver.route;
        if (!source_cycle) return schedule_error("receive source timing");
        if (!receiver.pointer) return schedule_error("receive pointer event");
        // The new stream starts after the previous one's source and payload.
        t = std::max(t, vyr_support::saturating_sub(stream.source_end, *source_cycle));
        if (!stream.paired && receiver.route) t = std::max(t, vyr_support::saturating_sub(stream.payload_end, *receiver.route));
        t = std::max(t, vyr_support::saturating_sub(stream.payload_end, *receiver.pointer));
      }
      for (;;) {
        if (auto r = scheduled_receive_window_into(receiver, t, words, tile.incoming_stream, w); !r) {
          return std::unexpected(r.error());
        }
        if (const uint32_t shift = base_collision_shift(w, tile.base_switches); shift > 0) {
          auto moved = vyr_support::checked_add(t, shift);
          if (!moved) return schedule_error("base control collision overflow");
          t = *moved;
          continue;
        }
        if (!receive_conflicts(w, tile, receiver.paired)) break;
        if (t == u32_max) return schedule_error("receive offset overflow");
        ++t;
      }
      steps[i] = {start, t};
    }

    if (t != candidate) {
      candidate = t;
      continue;
    }
    if (!validate) return t;
    if (staged_ && staged_->matches(plan.send.transfer, source, receivers, plan, t, words)) return t;
    if (auto charged = charge_validation(source, receivers); !charged) return std::unexpected(charged.error());
    recycle_staged();
    auto prepared = prepare_transfer_at(source, receivers, plan, t, words, true, spare_.tiles);
    // Copies left from a failure would keep the chunks they share shared.
    if (!prepared) spare_.tiles.clear();
    if (prepared) {
      // Assigned over the spare buffers, which keep their capacity.
      spare_.receivers.assign(receivers.begin(), receivers.end());
      spare_.plan = plan;
      spare_.transfer = plan.send.transfer;
      spare_.offset = t;
      spare_.words = words;
      spare_.source = source;
      staged_ = std::move(spare_);
      return t;
    }
    // A two-word send cannot start at an odd word index: try one cycle later.
    if (!prepared.error().is_schedule(alignment)) return std::unexpected(prepared.error());
    if (t == u32_max) return schedule_error("receive offset overflow");
    candidate = t + 1;
  }
}

ExchangeResult<TransferTiming> PhaseProgramBuilder::transfer_timing_at(uint16_t source,
                                                                       std::span<const uint16_t> receivers,
                                                                       const TransferPlan& plan, uint32_t offset,
                                                                       uint32_t words) const {
  std::vector<ReceiveWindow> windows;
  return transfer_windows_at(source, receivers, plan, offset, words, windows);
}

ExchangeResult<TransferTiming> PhaseProgramBuilder::transfer_windows_at(uint16_t source,
                                                                        std::span<const uint16_t> receivers,
                                                                        const TransferPlan& plan, uint32_t offset,
                                                                        uint32_t words,
                                                                        std::vector<ReceiveWindow>& windows) const {
  if (receivers.size() != plan.receivers.size()) return schedule_error("receiver row count");
  if (source >= schedules_.size()) return tile_error(source);
  if (!vyr_support::checked_add(offset, plan.send_horizon)) return schedule_error("sender event horizon overflow");
  // Resizing keeps the event lists of the windows already there.
  windows.resize(receivers.size());
  for (size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] >= schedules_.size()) return tile_error(receivers[i]);
    if (auto r = scheduled_receive_window_into(plan.receivers[i], offset, words,
                                               schedules_[receivers[i]].incoming_stream, windows[i]);
        !r) {
      return std::unexpected(r.error());
    }
  }
  return timing_of_windows(plan, offset, windows);
}

ExchangeResult<TransferTiming> timing_of_windows(const TransferPlan& plan, uint32_t offset,
                                                 std::span<const ReceiveWindow> windows) {
  auto send_horizon = vyr_support::checked_add(offset, plan.send_horizon);
  if (!send_horizon) return schedule_error("sender event horizon overflow");
  TransferTiming timing;
  timing.send_start = offset + plan.send_start;
  timing.send_end = offset + plan.send_end;
  timing.send_horizon = *send_horizon;
  timing.horizon = *send_horizon;
  timing.receivers.reserve(windows.size());
  for (const ReceiveWindow& w : windows) {
    timing.receivers.push_back(ScheduledPayloadTiming{w.payload_start, w.payload_end, w.horizon});
    timing.horizon = std::max(timing.horizon, w.horizon);
  }
  return timing;
}

ExchangeResult<TransferTiming> PhaseProgramBuilder::append_transfer_at(uint16_t source,
                                                                       std::span<const uint16_t> partners,
                                                                       std::span<const uint16_t> receivers,
                                                                       const TransferPlan& plan, uint32_t offset,
                                                                       uint32_t words) {
  std::vector<ReceiveWindow> windows;
  auto timing = transfer_windows_at(source, receivers, plan, offset, words, windows);
  if (!timing) return timing;
  return append_windows_at(source, partners, receivers, plan, offset, words, std::move(*timing), windows);
}

ExchangeResult<TransferTiming> PhaseProgramBuilder::append_windows_at(
    uint16_t source, std::span<const uint16_t> partners, std::span<const uint16_t> receivers,
    const TransferPlan& plan, uint32_t offset, uint32_t words, TransferTiming timing,
    std::span<const ReceiveWindow> windows) {
  if (windows.size() != receivers.size()) return schedule_error("receiver row count");
  // The staged transfer is used up here, whatever happens.
  if (!staged_ || !staged_->matches(plan.send.transfer, source, receivers, plan, offset, words)) {
    recycle_staged();
    if (auto applied = apply_transfer_at(source, partners, receivers, plan, offset, words, windows); !applied) {
      return std::unexpected(applied.error());
    }
    return timing;
  }
  StagedTiles& tiles = staged_->tiles;
  for (size_t i = 0; i < partners.size(); ++i) {
    const uint16_t partner = partners[i];
    if (partner == source || repeats_earlier(partners, i)) {
      recycle_staged();
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    auto it = std::find_if(tiles.begin(), tiles.end(), [&](const auto& entry) { return entry.first == partner; });
    if (it == tiles.end()) {
      if (partner >= schedules_.size()) {
        recycle_staged();
        return tile_error(partner);
      }
      tiles.emplace_back(partner, schedules_[partner].clone());
      it = tiles.end() - 1;
    }
    TileProgramSchedule& copy = it->second;
    copy.invalidate_encoding();
    copy.outgoing_free = std::max(copy.outgoing_free, timing.send_horizon);
    copy.horizon = std::max(copy.horizon, timing.send_horizon);
  }
  for (auto& [tile, copy] : tiles) schedules_[tile] = std::move(copy);
  recycle_staged();
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::switch_outgoing_base(uint16_t tile, uint8_t reg) {
  if (reg >= 16) return schedule_error("put source register");
  recycle_staged();
  if (tile >= schedules_.size()) return tile_error(tile);
  TileProgramSchedule& schedule = schedules_[tile];
  uint32_t c = 0;
  if (!schedule.senders.empty()) c = schedule.senders.back().end;
  if (!schedule.base_switches.empty()) c = std::max(c, schedule.base_switches.back());
  uint64_t p = schedule.receive_events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= c; });
  // Validated placements leave their tiles' encodings counted, and the switch
  // checks as they do; elsewhere the row it keeps is what the phase's rows
  // are later encoded from.
  const Rows rows = schedule.encoding && !schedule.encoding->has_row ? Rows::count : Rows::keep;
  if (auto e = schedule.encoded(Checkpoints::record, rows); !e) return std::unexpected(e.error());
  if (c > base_switch_limit) return schedule_error("base switch horizon overflow");
  // The write takes 13 cycles after the last send and base write, and every
  // receive control before it lies at least 13 cycles earlier.
  uint32_t x = c + row::base_write_cycles;
  for (;;) {
    for (; p < schedule.receive_events.len() && schedule.receive_events[p].cycle <= x; ++p) {
      if (schedule.receive_events[p].cycle > base_switch_limit) return schedule_error("base switch horizon overflow");
      x = schedule.receive_events[p].cycle + row::base_write_cycles;
    }
    TileProgramSchedule copy = schedule.clone();
    copy.insert_receive_event(p, ReceiveEvent{x, row::outgoing_base_word | uint32_t{reg} << 20, event_kind::base_write, reg});
    copy.horizon = std::max(copy.horizon, x);
    copy.base_switches.push_back(x);
    auto encoded = copy.encoded(Checkpoints::record, rows);
    if (encoded) {
      schedule = std::move(copy);
      return {};
    }
    if (!encoded.error().is_schedule(alignment)) return std::unexpected(encoded.error());
    if (x == u32_max) return schedule_error("base switch horizon overflow");
    ++x;
  }
}

ExchangeResult<PhasePrograms> PhaseProgramBuilder::finish() {
  PhasePrograms out;
  validated_.resize(schedules_.size());
  for (const TileProgramSchedule& s : schedules_) {
    out.tile_horizons.push_back(s.horizon);
    out.horizon = std::max(out.horizon, s.horizon);
  }
  diagnostic::RowCheck lists;
  for (size_t tile = 0; tile < schedules_.size(); ++tile) {
    TileProgramSchedule& schedule = schedules_[tile];
    if (schedule.horizon == 0) {
      out.rows.emplace_back();
      continue;
    }
    // Encoding and checking every row of a large phase takes seconds: a
    // failure elsewhere in the compile stops it at the next row.
    vyr_support::stop_if_map_cancelled();
    // Rows are finished once the schedules are complete: nothing resumes
    // from these encodings, and a change made after all would only encode
    // its tile from the start.
    auto encoded = schedule.encoded(Checkpoints::skip);
    if (!encoded) return std::unexpected(encoded.error());
    row::EncodedRow row = (*encoded)->finish();
    // Every change to a schedule drops its encoding, so a row made from the
    // encoding validated last, at the same horizon, is that same row.
    auto& seen = validated_[tile];
    if (seen.first != *encoded || seen.second != schedule.horizon) {
      auto valid = diagnostic::check_tile_program(static_cast<uint16_t>(tile), schedule, row.words, lists);
      if (!valid) return std::unexpected(valid.error());
      seen = {*encoded, schedule.horizon};
    }
    out.rows.emplace_back(std::move(row));
  }
  return out;
}

}  // namespace vyr_codegen::exchange::program
