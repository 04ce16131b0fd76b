/*
 * Builds transfer plans for one exchange send and places their receivers at absolute cycles. Each
 * planner first checks the word count, the tiles and the receiver set. It then takes each
 * receiver's mux arrival time from the fabric to set the send window and build the receivers:
 * ordinary ones come from `ordinary_receiver_into`, paired ones from `PairedControls`. The `_into`
 * forms write over a caller's plan so that event lists keep their capacity, and `fresh` wraps them
 * to return new values. The patch functions rewrite the address fields of a built send word or
 * pointer event. The timing functions shift a built receiver by a base offset to get absolute
 * windows and timings.
 */
#include "vyr_codegen/exchange/program/plan.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::exchange::program {

namespace {

namespace fabric = vyr_target::vyr21::fabric;

constexpr const char* log_target = "vyr_codegen::exchange::program";
// Cycles from a send to the receiving row's multiplexer before the select.
constexpr int32_t point_to_point_arrival = 112;
// Multicast sends start early enough that every receive lands below this.
constexpr uint32_t multicast_cycle_limit = 4096;
// Multicast receivers get this in their pointer word in place of the point-to-point 0;
// `patch_receiver_address` can rewrite the field later.
constexpr uint32_t multicast_placeholder_address = 0x50000;

// The row is the physical id above its low six bits: ids 0..63 are row 0, and 200 is row 3.
uint32_t fabric_row(uint16_t physical) { return physical >> 6; }

// Logical ids are checked against the topology before `physical` indexes its table with them.
bool in_range(const Topology& topology, uint16_t tile) { return tile < topology.size(); }

// Not bounds-checked here, so every caller runs `in_range` on the tile first.
uint16_t physical(const Topology& topology, uint16_t tile) { return topology.physical()[tile]; }

// The accepted range is 1 through max_transfer_words inclusive: words equal to the maximum gives
// words - 1 = max - 1, which passes.
ExchangeResult<void> check_words(uint32_t words) {
  // Unsigned: 0 wraps to the largest value.
  if (words - 1 >= max_transfer_words) return std::unexpected(ExchangeError::count(words));
  return {};
}

// Absent cycles stay absent. On overflow the flag is set and 0 is returned, so a caller can shift
// every field and report one error at the end. The flag is only ever set, never cleared, so the
// caller starts it false.
std::optional<uint32_t> shifted(std::optional<uint32_t> cycle, uint32_t base, bool& overflow) {
  if (!cycle) return std::nullopt;
  auto r = vyr_support::checked_add(*cycle, base);
  if (!r) overflow = true;
  return r.value_or(0);
}


}  // namespace

// A linear search of the prefix before i, so i must be below tiles.size().
bool repeats_earlier(std::span<const uint16_t> tiles, size_t i) {
  return std::find(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(i), tiles[i]) !=
         tiles.begin() + static_cast<std::ptrdiff_t>(i);
}

// An empty list takes the pairwise branch and returns 0, so max_element below never sees an empty
// range.
size_t first_repeat(std::span<const uint16_t> tiles) {
  // A short list is cheaper to compare pairwise than to mark.
  constexpr size_t pairwise_limit = 16;
  if (tiles.size() <= pairwise_limit) {
    for (size_t i = 0; i < tiles.size(); ++i) {
      if (repeats_earlier(tiles, i)) return i;
    }
    return tiles.size();
  }
  // The bitmap is sized by the largest tile value, not by the count: a list whose largest value is
  // 300 needs 301 entries.
  std::vector<bool> seen(size_t{*std::max_element(tiles.begin(), tiles.end())} + 1, false);
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (seen[tiles[i]]) return i;
    seen[tiles[i]] = true;
  }
  return tiles.size();
}

void PlannedSend::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PlannedSend").field("transfer", transfer).field("word", word).finish();
}

void Receiver::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Receiver")
      .field("events", events)
      .field("teardown", teardown)
      .field("select", select)
      .field("route", route)
      .field("route_end", route_end)
      .field("pointer", pointer)
      .field("address", address)
      .field("horizon", horizon)
      .field("paired", paired)
      .finish();
}

void TransferPlan::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TransferPlan")
      .field("receivers", receivers)
      .field("send", send)
      .field("words", words)
      .field("send_start", send_start)
      .field("send_end", send_end)
      .field("send_horizon", send_horizon)
      .finish();
}

void ScheduledPayloadTiming::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ScheduledPayloadTiming")
      .field("payload_start", payload_start)
      .field("payload_end", payload_end)
      .field("horizon", horizon)
      .finish();
}

namespace {

// A fresh value written by `write`, one of the writers below that reuse
// what they are given.
template <class T, class Write>
ExchangeResult<T> fresh(Write&& write) {
  // T must be default-constructible. On failure the partly written value is dropped and only the
  // error is passed on.
  T out;
  if (auto r = write(out); !r) return std::unexpected(r.error());
  return out;
}

// `out` emptied for a new receiver, its event list keeping its capacity.
void reset_receiver(Receiver& out) {
  // The event list is moved out before the whole receiver is reset, so every optional, the horizon
  // and `paired` return to their defaults while the cleared list keeps its allocation.
  std::vector<ReceiveEvent> events = std::move(out.events);
  events.clear();
  out = Receiver{};
  out.events = std::move(events);
}

// `ordinary_receiver` written over `out`.
void ordinary_receiver_into(Receiver& out, uint32_t words, uint32_t row_delay, uint32_t select_cycle,
                            uint16_t sender_physical, uint32_t address) {
  const uint32_t n = words;
  const uint32_t c = select_cycle;
  // Worked example: row_delay 4 and select 113 give a pointer at 169.
  const uint32_t pointer = row_delay + c + 52;
  // Short payloads are torn down behind the select; long ones behind the
  // pointer, so 52 and 53 words end alike.
  const uint32_t beyond = n >= 53 ? n - 53 : 0;
  const uint32_t teardown = n < 52 ? c + n : pointer + 1 + beyond;
  // With pointer 169: n = 10 gives teardown 123 and horizon 184; n = 60 gives beyond 7, teardown
  // 177 and horizon 234.
  const uint32_t horizon = n < 52 ? pointer + n + 5 : pointer + beyond + 58;
  reset_receiver(out);
  // The select word carries the low 13 bits of the sender's physical id.
  out.events.push_back({c, row::xpic_control_word | (uint32_t{sender_physical} & 0x1FFF), event_kind::select, 0});
  out.events.push_back({teardown, 0x64000640, event_kind::teardown, 0});
  // The pointer takes the byte address shifted right by two, so the address is a 4-byte-aligned
  // byte offset.
  out.events.push_back({pointer, row::pic_control_word | address >> 2, event_kind::pointer, 0});
  // A short payload's teardown (c + n, below c + 52) comes before the pointer, while a long one
  // comes after it, so the insertion order is not always cycle order.
  stable_sort_by_cycle(std::span<ReceiveEvent>(out.events));
  out.teardown = teardown;
  out.select = c;
  out.pointer = pointer;
  out.address = address;
  out.horizon = horizon;
}

}  // namespace

Receiver ordinary_receiver(uint32_t words, uint32_t row_delay, uint32_t select_cycle, uint16_t sender_physical,
                           uint32_t address) {
  Receiver out;
  ordinary_receiver_into(out, words, row_delay, select_cycle, sender_physical, address);
  return out;
}

// The checks run in a fixed order: word count, then equal tiles, then ranges. Two equal
// out-of-range tiles are therefore reported as a duplicate, not as a bad tile.
ExchangeResult<void> point_to_point_into(const Topology& topology, uint16_t source, uint16_t destination,
                                        uint32_t words, TransferPlan& plan) {
  if (auto r = check_words(words); !r) return std::unexpected(r.error());
  if (source == destination) return std::unexpected(ExchangeError::duplicate_tile());
  if (!in_range(topology, source)) return std::unexpected(ExchangeError::tile(source));
  if (!in_range(topology, destination)) return std::unexpected(ExchangeError::tile(destination));
  const uint16_t s = physical(topology, source);
  const uint16_t r = physical(topology, destination);
  // d is the send direction and t the cycles from the send to the receiver's mux; both depend only
  // on the two physical ids.
  const uint32_t d = fabric::direction(s, r);
  const int32_t t = fabric::time_to_mux(s, r);
  // The send waits until its data reaches the receiver's mux at cycle 112.
  if (static_cast<uint32_t>(t) + 524176u > row::max_delay) return schedule_error("sender delay");
  // The direction must fit the send instruction's three-bit operand.
  if (d >= 8) return schedule_error("send instruction operand");
  // The first explicit send covers at most max_explicit_units of the payload.
  plan.send = PlannedSend{0, row::explicit_send(std::min(words, row::max_explicit_units), d)};
  plan.words = words;
  // The send is placed so that the data arrives at cycle 112: t = 40 gives send_start 72, and with
  // 10 words send_end 82.
  plan.send_start = static_cast<uint32_t>(point_to_point_arrival - t);
  plan.send_end = plan.send_start + words;
  // The send horizon is at least 6 even for a tiny send: start 0 with 3 words still reserves up to
  // cycle 6.
  plan.send_horizon = std::max<uint32_t>(plan.send_end, 6);
  plan.receivers.resize(1);
  // The receiver selects one cycle after arrival (113). Its row delay is twice the receiver's
  // fabric row, and its address field is 0.
  ordinary_receiver_into(plan.receivers[0], words, 2 * fabric_row(r), point_to_point_arrival + 1, s, 0);
  VYR_DEBUG(log_target, "assembled point-to-point exchange", vyr_support::log::field("sender_logical", source),
            vyr_support::log::field("receiver_logical", destination), vyr_support::log::field("count", words));
  return {};
}

ExchangeResult<TransferPlan> point_to_point(const Topology& topology, uint16_t source, uint16_t destination,
                                            uint32_t words) {
  // `fresh` supplies an empty plan, so a caller gets a new value without reusing buffers.
  return fresh<TransferPlan>(
      [&](TransferPlan& plan) { return point_to_point_into(topology, source, destination, words, plan); });
}

namespace {

// Which receivers of a broadcast a plan writer builds: every one at its list
// position, only the one at `index` as the plan's single receiver (none when
// `index` is past the list), or none with the plan's receivers left as they
// are. Every receiver is checked whatever the choice, so it changes nothing
// but the receivers built.
class ReceiverChoice {
 public:
  static ReceiverChoice all() { return ReceiverChoice(Mode::all, 0); }
  static ReceiverChoice only(size_t index) { return ReceiverChoice(Mode::only, index); }
  static ReceiverChoice untouched() { return ReceiverChoice(Mode::untouched, 0); }

  // untouched leaves plan.receivers as they are. only sizes them to one slot when index is within
  // count, or to none when it is past the list.
  void size(TransferPlan& plan, size_t count) const {
    if (mode_ == Mode::all) plan.receivers.resize(count);
    if (mode_ == Mode::only) plan.receivers.resize(index_ < count ? 1 : 0);
  }
  // Where receiver `i` is written, or null when it is only checked.
  Receiver* slot(TransferPlan& plan, size_t i) const {
    // In all mode, size must have been called with a count greater than i before this slot is
    // indexed.
    if (mode_ == Mode::all) return &plan.receivers[i];
    return mode_ == Mode::only && i == index_ ? &plan.receivers[0] : nullptr;
  }

 private:
  enum class Mode : uint8_t { all, only, untouched };
  // The constructor is private, so a choice only comes from the three factories.
  ReceiverChoice(Mode mode, size_t index) : mode_(mode), index_(index) {}
  Mode mode_;
  size_t index_;
};

// `multicast_into` building the ordinary receivers `choice` names (a paired
// plan builds none and replaces them).
ExchangeResult<void> multicast_plan(const Topology& topology, uint16_t source, std::span<const uint16_t> receivers,
                                    uint32_t words, uint32_t schedule_offset, ReceiverChoice choice,
                                    TransferPlan& plan) {
  // These checks run before anything is written, but the plan's receivers are resized before the
  // per-receiver cycle checks, so a late failure leaves them changed.
  if (auto r = check_words(words); !r) return std::unexpected(r.error());
  if (!in_range(topology, source)) return std::unexpected(ExchangeError::tile(source));
  // With two or more receivers the source may be one of them (a loopback).
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == source)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  for (uint16_t r : receivers) {
    if (!in_range(topology, r)) return std::unexpected(ExchangeError::receiver_set());
  }
  // Any repeated logical tile rejects the whole set.
  if (first_repeat(receivers) != receivers.size()) return std::unexpected(ExchangeError::receiver_set());
  const uint16_t s = physical(topology, source);
  std::vector<int32_t> times;
  times.reserve(receivers.size());
  // Mux times are computed once and reused for the start and for every arrival.
  for (uint16_t r : receivers) times.push_back(fabric::time_to_mux(s, physical(topology, r)));
  // earliest can be negative when a receiver's data reaches its mux before the send cycle.
  const int32_t earliest = *std::min_element(times.begin(), times.end());
  // The send starts late enough that no receiver's data arrives before 0.
  const uint64_t start = uint64_t{schedule_offset} + static_cast<uint64_t>(std::max(0, -earliest));
  if (start >= multicast_cycle_limit) return schedule_error("multicast start cycle");
  // A single receiver uses its own direction as the send operand; two or more use control 3.
  const uint32_t control = receivers.size() == 1 ? fabric::direction(s, physical(topology, receivers[0])) : 3;
  if (control >= 8) return schedule_error("send instruction operand");
  // Each arrival below is still checked for every receiver even when its slot is null, so only and
  // untouched fail exactly as all does.
  choice.size(plan, receivers.size());
  for (size_t i = 0; i < receivers.size(); ++i) {
    // arrival is never negative, because start is at least schedule_offset + (-earliest) whenever
    // earliest is negative.
    const int64_t arrival = int64_t{times[i]} + static_cast<int64_t>(start);
    if (arrival >= multicast_cycle_limit) return schedule_error("multicast receive cycle");
    Receiver* out = choice.slot(plan, i);
    if (out == nullptr) continue;
    const uint16_t r = physical(topology, receivers[i]);
    // The receiver selects one cycle after arrival: arrival 40 gives select 41.
    ordinary_receiver_into(*out, words, 2 * fabric_row(r), static_cast<uint32_t>(arrival) + 1, s,
                           multicast_placeholder_address);
  }
  VYR_DEBUG(log_target, "assembled multicast exchange", vyr_support::log::field("sender_logical", source),
            vyr_support::log::field("receiver_logical", std::vector<uint16_t>(receivers.begin(), receivers.end())),
            vyr_support::log::field("count", words), vyr_support::log::field("schedule_offset", schedule_offset));
  // The send fields are written only after every receiver passes, and the send word's operand is
  // the control chosen above.
  plan.send = PlannedSend{0, row::explicit_send(std::min(words, row::max_explicit_units), control)};
  plan.words = words;
  plan.send_start = static_cast<uint32_t>(start);
  plan.send_end = plan.send_start + words;
  plan.send_horizon = std::max<uint32_t>(plan.send_end, 6);
  return {};
}

}  // namespace

ExchangeResult<void> multicast_into(const Topology& topology, uint16_t source, std::span<const uint16_t> receivers,
                                    uint32_t words, uint32_t schedule_offset, TransferPlan& plan) {
  return multicast_plan(topology, source, receivers, words, schedule_offset, ReceiverChoice::all(), plan);
}

ExchangeResult<void> multicast_receiver_into(const Topology& topology, uint16_t source,
                                             std::span<const uint16_t> receivers, uint32_t words,
                                             uint32_t schedule_offset, size_t index, TransferPlan& plan) {
  return multicast_plan(topology, source, receivers, words, schedule_offset, ReceiverChoice::only(index), plan);
}

ExchangeResult<TransferPlan> multicast(const Topology& topology, uint16_t source, std::span<const uint16_t> receivers,
                                       uint32_t words, uint32_t schedule_offset) {
  return fresh<TransferPlan>(
      [&](TransferPlan& plan) { return multicast_into(topology, source, receivers, words, schedule_offset, plan); });
}

namespace {

// The controls of one tile of a receiving pair, checked and not yet written.
struct PairedControls {
  // The cycles are signed and 64-bit, so shifted values below zero or above 32 bits can be checked
  // before they are narrowed into a `Receiver`.
  struct Timed {
    int64_t cycle;
    uint32_t word;
    uint8_t kind;
  };
  // An early tile holds five controls (select, teardown, route-on, pointer, route-off); a late
  // tile holds the last three.
  std::array<Timed, 5> held;
  size_t count = 0;
  bool early = false;
  // t0 is the shifted arrival cycle, u the route-on cycle and n the word count;
  // `write_paired_receiver` reads all three.
  int64_t t0 = 0;
  int64_t u = 0;
  int64_t n = 0;

  std::span<const Timed> timed() const { return {held.data(), count}; }
};

// The checks of `paired_receiver` past the tiles' ranges, with the controls
// they pass, for physical tiles `s` and `r`, the receiver's
// `fabric::paired_time_to_mux` and whether it is the early tile of its pair.
ExchangeResult<void> paired_controls_of(PairedControls& c, uint16_t s, uint16_t r, int32_t paired_time, bool early,
                                        uint32_t words, int32_t earliest) {
  // Shifted so that the earliest pair of the plan is reached at cycle 1.
  c.t0 = int64_t{paired_time} + std::max<int64_t>(1 - int64_t{earliest}, 0);
  // This is reached only when the receiver's paired time is below the earliest value the caller
  // supplied.
  if (c.t0 < 0) return schedule_error("paired source timing");
  c.early = early;
  c.n = words;
  // t0 = 1 on fabric row 3 gives u = 1 + 6 + 51 = 58.
  c.u = c.t0 + 2 * int64_t{fabric_row(r)} + 51;
  c.count = 0;
  if (c.early) {
    // The select word combines the sender's low 13 bits with bit 1 of the receiver's physical id.
    c.held[c.count++] = {c.t0, 0x64002000 | ((uint32_t{s} & 0x1FFF) ^ (uint32_t{r} & 2)), event_kind::paired_select};
    c.held[c.count++] = {c.t0 + c.n, 0x64002640, event_kind::paired_teardown};
  }
  // The route-on word carries the direction's low 18 bits; the route-off word at u + n carries an
  // empty direction field.
  c.held[c.count++] = {c.u, 0x60040000 | (fabric::direction(s, r) & 0x3FFFF), event_kind::route};
  // The pointer's address field starts at 0 and is left for `patch_receiver_address`.
  c.held[c.count++] = {c.u + 2, row::pic_control_word, event_kind::paired_pointer};
  c.held[c.count++] = {c.u + c.n, 0x60040000, event_kind::route};
  const std::span<PairedControls::Timed> timed(c.held.data(), c.count);
  stable_sort_by_cycle(timed);
  // Sorted controls sharing a cycle are rejected. With 2 words, for example, the pointer at u + 2
  // and the route-off at u + n share a cycle.
  for (size_t i = 1; i < timed.size(); ++i) {
    if (timed[i].cycle == timed[i - 1].cycle) return schedule_error("paired receive coincident controls");
  }
  // 0xFFFFFFF8 + 7 = 0xFFFFFFFF, so the receiver's horizon (the last control + 7) and every
  // narrowed cycle fit in 32 bits.
  if (timed.back().cycle > 0xFFFFFFF8) return schedule_error("paired receive horizon overflow");
  return {};
}

// The checks of `paired_receiver`, with the controls they pass.
ExchangeResult<void> paired_controls(PairedControls& c, const Topology& topology, uint16_t source, uint16_t receiver,
                                     uint32_t words, int32_t earliest) {
  if (!in_range(topology, source)) return std::unexpected(ExchangeError::tile(source));
  if (!in_range(topology, receiver)) return std::unexpected(ExchangeError::tile(receiver));
  const uint16_t s = physical(topology, source);
  const uint16_t r = physical(topology, receiver);
  // The topology decides which tile of the pair is early for this source; its error is converted
  // into an exchange error.
  auto early = topology.paired_receiver_is_early(receiver, source);
  if (!early) return std::unexpected(ExchangeError::from_topology(early.error()));
  return paired_controls_of(c, s, r, fabric::paired_time_to_mux(s, r), *early, words, earliest);
}

// The receiver of controls that passed `paired_controls`, written over `out`.
void write_paired_receiver(Receiver& out, const PairedControls& c) {
  // A late tile never sets select or teardown, so after the reset they stay absent. The timing
  // functions then fall back on route and route_end.
  reset_receiver(out);
  for (const PairedControls::Timed& e : c.timed()) {
    out.events.push_back({static_cast<uint32_t>(e.cycle), e.word, e.kind, 0});
  }
  if (c.early) {
    out.teardown = static_cast<uint32_t>(c.t0 + c.n);
    out.select = static_cast<uint32_t>(c.t0);
  }
  out.route = static_cast<uint32_t>(c.u);
  out.route_end = static_cast<uint32_t>(c.u + c.n);
  out.pointer = static_cast<uint32_t>(c.u + 2);
  out.address = 0;
  // The horizon is seven cycles past the last control, whatever its kind.
  out.horizon = static_cast<uint32_t>(c.timed().back().cycle + 7);
  out.paired = true;
}

}  // namespace

ExchangeResult<Receiver> paired_receiver(const Topology& topology, uint16_t source, uint16_t receiver, uint32_t words,
                                         int32_t earliest) {
  // `earliest` comes from the caller, so it must match the one `paired_multicast_plan` computes
  // for the same plan if the timings are to agree.
  return fresh<Receiver>([&](Receiver& out) -> ExchangeResult<void> {
    PairedControls controls;
    if (auto r = paired_controls(controls, topology, source, receiver, words, earliest); !r) return r;
    write_paired_receiver(out, controls);
    return {};
  });
}

namespace {

// `paired_multicast_into` building the receivers `choice` names.
ExchangeResult<void> paired_multicast_plan(const Topology& topology, uint16_t source,
                                           std::span<const uint16_t> receivers, uint32_t words,
                                           ReceiverChoice choice, TransferPlan& plan) {
  if (auto r = check_words(words); !r) return std::unexpected(r.error());
  // Receivers come in pairs, so an odd count cannot be complete.
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());
  if (first_repeat(receivers) != receivers.size()) return std::unexpected(ExchangeError::receiver_set());
  // Both tiles of every receiving pair are listed. The tiles of a pair have
  // physical ids that differ in bit 1 alone, so each receiver's partner is
  // looked up among the listed physical ids directly: searching the topology
  // for it took a fifth of the planning of a paired broadcast.
  uint16_t highest = 0;
  for (uint16_t r : receivers) {
    // The range check comes first because `physical` indexes the topology with r.
    if (r >= topology.size()) return std::unexpected(ExchangeError::receiver_set());
    highest = std::max(highest, physical(topology, r));
  }
  // The size is rounded up past the largest possible partner: highest 9 gives 12 entries, which
  // covers partner 9 ^ 2 = 11.
  std::vector<bool> listed((size_t{highest} | 3) + 1, false);
  for (uint16_t r : receivers) listed[physical(topology, r)] = true;
  for (uint16_t r : receivers) {
    // Physical 12 needs 14 listed, and 14 needs 12.
    if (!listed[physical(topology, r) ^ 2u]) return std::unexpected(ExchangeError::receiver_set());
  }
  // The ordinary multicast checks and send window are reused with offset 0; untouched leaves the
  // receivers to be built below.
  if (auto r = multicast_plan(topology, source, receivers, words, 0, ReceiverChoice::untouched(), plan); !r) return r;
  const uint16_t s = physical(topology, source);
  // Control 7 is the default; two receivers that do not include the source take their direction
  // with bit 2 set.
  uint32_t control = 7;
  if (receivers.size() == 2 && std::find(receivers.begin(), receivers.end(), source) == receivers.end()) {
    control = fabric::direction(s, physical(topology, receivers[0])) | 4;
    if (control >= 8) return schedule_error("send control");
  }
  // Only the low three operand bits of the multicast send word are replaced.
  plan.send.word = (plan.send.word & ~7u) | control;
  // Every receiver is in range (the multicast checks above): its times are
  // worked out once, for the earliest pair and for its controls.
  std::vector<fabric::PairTimes> times;
  times.reserve(receivers.size());
  // The list is non-empty here, so every loop lowers this from the maximum to a real pair time.
  int32_t earliest = std::numeric_limits<int32_t>::max();
  for (uint16_t r : receivers) {
    times.push_back(fabric::pair_times(s, physical(topology, r)));
    earliest = std::min(earliest, times.back().paired());
  }
  choice.size(plan, receivers.size());
  // One set of controls is reused for every receiver; `paired_controls_of` resets its count each
  // time.
  PairedControls controls;
  for (size_t i = 0; i < receivers.size(); ++i) {
    const uint16_t r = physical(topology, receivers[i]);
    if (auto checked = paired_controls_of(controls, s, r, times[i].paired(), times[i].early(), words, earliest);
        !checked) {
      return checked;
    }
    // Every receiver is checked before this write, so a failure stops the loop at the first
    // receiver that does not pass.
    if (Receiver* out = choice.slot(plan, i)) write_paired_receiver(*out, controls);
  }
  return {};
}

}  // namespace

ExchangeResult<void> paired_multicast_into(const Topology& topology, uint16_t source,
                                           std::span<const uint16_t> receivers, uint32_t words, TransferPlan& plan) {
  return paired_multicast_plan(topology, source, receivers, words, ReceiverChoice::all(), plan);
}

ExchangeResult<void> paired_multicast_receiver_into(const Topology& topology, uint16_t source,
                                                    std::span<const uint16_t> receivers, uint32_t words,
                                                    size_t index, TransferPlan& plan) {
  return paired_multicast_plan(topology, source, receivers, words, ReceiverChoice::only(index), plan);
}

ExchangeResult<TransferPlan> paired_multicast(const Topology& topology, uint16_t source,
                                              std::span<const uint16_t> receivers, uint32_t words) {
  return fresh<TransferPlan>(
      [&](TransferPlan& plan) { return paired_multicast_into(topology, source, receivers, words, plan); });
}

ExchangeResult<void> patch_sender_address(PlannedSend& send, uint32_t address) {
  const uint32_t word = send.word;
  // Only explicit sends and words at or above picpair_word carry a send address, and their low
  // three bits must be a non-zero control.
  const bool sends = row::is_explicit_send(word) || word >= row::picpair_word;
  if (!sends || (word & 7) == 0) return std::unexpected(ExchangeError::address(address));
  // Bit 2 of the control selects 8-byte units (shift 3); otherwise units are 4 bytes (shift 2).
  const uint32_t shift = (word & 4) != 0 ? 3 : 2;
  // The address must be aligned to its unit, and its unit index must fit 18 bits: at most 0xFFFFC
  // with shift 2, or 0x1FFFF8 with shift 3.
  if (address % (1u << shift) != 0 || (address >> shift) > 0x3FFFF) {
    return std::unexpected(ExchangeError::address(address));
  }
  // The unit index goes in from bit 3 upward: address 0x100 with shift 2 gives index 0x40, added
  // as 0x200 after the old field is masked off.
  send.word = (word & ~row::send_address_mask) + ((address >> shift) << 3);
  return {};
}

ExchangeResult<void> patch_receiver_address(Receiver& receiver, uint32_t address) {
  // 0xFFFFC is the largest 4-byte-aligned address whose word index (address >> 2) fits 18 bits.
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::address(address));
  // Only the first event of a kind that carries an address is patched; a receiver without one is
  // rejected.
  auto pointer = std::find_if(receiver.events.begin(), receiver.events.end(),
                              [](const ReceiveEvent& e) { return carries_receive_address(e.kind); });
  if (pointer == receiver.events.end()) return std::unexpected(ExchangeError::address(address));
  pointer->word = (pointer->word & ~row::receive_address_mask) | address >> 2;
  // `receiver.address` is kept in step with the word, because `scheduled_receive_window_into`
  // compares it against the previous stream.
  receiver.address = address;
  return {};
}

ExchangeResult<Receiver> receive_row_timing_from_base(const Receiver& receiver, uint32_t base) {
  bool overflow = false;
  Receiver out = receiver;
  // Event cycles are never absent, so dereferencing the shifted value is defined; an overflow has
  // already set the flag.
  for (ReceiveEvent& e : out.events) e.cycle = *shifted(e.cycle, base, overflow);
  out.teardown = shifted(receiver.teardown, base, overflow);
  out.select = shifted(receiver.select, base, overflow);
  out.route = shifted(receiver.route, base, overflow);
  out.route_end = shifted(receiver.route_end, base, overflow);
  out.pointer = shifted(receiver.pointer, base, overflow);
  out.horizon = *shifted(receiver.horizon, base, overflow);
  // The address is not shifted. Any field that overflowed fails the whole receiver, after every
  // field has been tried.
  if (overflow) return schedule_error("receive offset overflow");
  return out;
}

ExchangeResult<void> scheduled_receive_window_into(const Receiver& receiver, uint32_t base, uint32_t words,
                                                   const std::optional<IncomingStream>& previous, ReceiveWindow& w) {
  // The checks of `receive_row_timing_from_base` without copying the
  // receiver: placement searches shift every receiver of a broadcast at
  // every candidate offset.
  bool overflow = false;
  // These results only feed the overflow flag, so any overflowing event fails before w is touched.
  for (const ReceiveEvent& e : receiver.events) (void)shifted(e.cycle, base, overflow);
  (void)shifted(receiver.teardown, base, overflow);
  const std::optional<uint32_t> select = shifted(receiver.select, base, overflow);
  const std::optional<uint32_t> route = shifted(receiver.route, base, overflow);
  const std::optional<uint32_t> pointer = shifted(receiver.pointer, base, overflow);
  const std::optional<uint32_t> horizon = shifted(receiver.horizon, base, overflow);
  (void)shifted(receiver.route_end, base, overflow);
  if (overflow) return schedule_error("receive offset overflow");
  w.events.clear();
  // An ordinary or early paired tile starts from its select; a late paired tile has only its
  // route.
  const std::optional<uint32_t> source = select ? select : route;
  if (!source) return schedule_error("receive source timing");
  w.source_start = *source;
  // Select 113 at base 1000 gives source_start 1113, and with 10 words source_end 1123.
  auto source_end = vyr_support::checked_add(w.source_start, words);
  if (!source_end) return schedule_error("receive source timing overflow");
  w.source_end = *source_end;

  // A receive continues the previous paired stream when its route-on control
  // would set the route that stream leaves at the same cycle.
  w.continues_route = false;
  if (previous && route) {
    auto route_on = std::find_if(receiver.events.begin(), receiver.events.end(), [&](const ReceiveEvent& e) {
      return e.kind == event_kind::route && e.cycle == *receiver.route;
    });
    // The route-on control is found by its unshifted cycle. Its low 18 bits must match the
    // previous route, and the previous route_end must equal this shifted route.
    w.continues_route = route_on != receiver.events.end() && previous->route == (route_on->word & 0x3FFFF) &&
                        previous->route_end == route;
  }
  // An ordinary receive whose data lands right after the previous one keeps
  // that stream's pointer.
  const bool continues_address = !receiver.paired && previous && !previous->paired &&
                                 ((receiver.address && receiver.address == previous->address_end) ||
                                  (!receiver.address && !previous->address_end));

  // A receiver with no pointer fails here even though all of its other fields shifted.
  if (!pointer) return schedule_error("receive pointer event");
  w.payload_start = *pointer;
  auto payload_end = vyr_support::checked_add(w.payload_start, words);
  if (!payload_end) return schedule_error("receive payload timing overflow");
  w.payload_end = *payload_end;
  // The window's horizon is the latest of the payload end, the source end and the shifted horizon.
  w.horizon = std::max({w.payload_end, w.source_end, *horizon});

  for (const ReceiveEvent& e : receiver.events) {
    ReceiveEvent out = e;
    out.cycle = e.cycle + base;  // checked above
    switch (e.kind) {
      // The teardown is placed at source_end, whatever cycle the receiver gave it: 1123 in the
      // example above.
      case event_kind::teardown: out.cycle = w.source_end; break;
      case event_kind::pointer:
        // The stream keeps writing through the previous pointer, so a new pointer control would
        // restart it.
        if (continues_address) continue;
        break;
      case event_kind::route:
        // Only the route-on that matches is dropped; the route-off is kept.
        if (w.continues_route && e.cycle == *receiver.route) continue;
        break;
      case event_kind::base_write: vyr_support::fatal("base writes are not primitive receive events");
      default: break;
    }
    w.events.push_back(out);
  }
  // The teardown has been moved and controls dropped, so the list is re-sorted before the
  // simultaneity check.
  stable_sort_by_cycle(std::span<ReceiveEvent>(w.events));
  if (auto c = check_simultaneous(w.events); !c) return std::unexpected(c.error());
  w.address = receiver.address;
  return {};
}

ExchangeResult<ReceiveWindow> scheduled_receive_window(const Receiver& receiver, uint32_t base, uint32_t words,
                                                       const std::optional<IncomingStream>& previous) {
  ReceiveWindow w;
  // The window is built fresh, so nothing of it survives a failure.
  if (auto r = scheduled_receive_window_into(receiver, base, words, previous, w); !r) {
    return std::unexpected(r.error());
  }
  return w;
}

ExchangeResult<ReceiverTiming> scheduled_receiver_timing(const Receiver& receiver, uint32_t base) {
  auto shifted_receiver = receive_row_timing_from_base(receiver, base);
  if (!shifted_receiver) return std::unexpected(shifted_receiver.error());
  const Receiver& r = *shifted_receiver;
  // A late paired tile gives its route as the source and its route_end as the teardown, because
  // select and teardown are absent for it.
  if (!r.select && !r.route) return schedule_error("receive source timing");
  if (!r.teardown && !r.route_end) return schedule_error("receive teardown timing");
  // The pointer stays optional because a receiver without one is still timed here.
  return ReceiverTiming{r.pointer, r.select ? *r.select : *r.route, r.teardown ? *r.teardown : *r.route_end,
                        r.horizon};
}

}  // namespace vyr_codegen::exchange::program
