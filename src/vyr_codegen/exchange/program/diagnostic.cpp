/*
 * Decodes a tile's exchange row of 32-bit words into typed operations with cycle spans, renders
 * them for diagnostics and checks their effects against a phase schedule. `decode_word` classifies
 * one instruction, which is one word or, for a pair send, two. `for_each_instruction` walks the
 * row with it and accumulates cycles. `diagnose_plan_program` records every instruction, while
 * `check_tile_program` and `validate_tile_program` pass each operation to `note`, which collects
 * outgoing base writes, incoming controls, send intervals and unknown words into a `RowCheck`.
 * `check_effects` then compares the collected effects with the schedule's horizon, receive events
 * and senders, stopping at the first mismatch.
 */
#include "vyr_codegen/exchange/program/diagnostic.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::exchange::program::diagnostic {

namespace {

constexpr const char* log_target = "vyr_codegen::exchange::program::diagnostic";
// Kept as a 64-bit value so that sums computed in 64 bits can be compared with it before they are
// narrowed to 32 bits.
constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

// Returns `bits` bits starting at bit `shift`; for example, field(0xABCD1234, 20, 4) is 0xABC &
// 0xF = 0xC. `bits` must stay below 32 for the mask shift to be defined.
uint32_t field(uint32_t w, int shift, uint32_t bits) { return (w >> shift) & ((1u << bits) - 1); }

}  // namespace

// Any value other than Pic prints as Xpic.
void debug_fmt(vyr_support::DebugWriter& w, IncomingControlStream stream) {
  w.write(stream == IncomingControlStream::Pic ? "Pic" : "Xpic");
}

void debug_fmt(vyr_support::DebugWriter& w, SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit: w.write("Explicit"); break;
    case SendEncoding::Offset: w.write("Offset"); break;
    case SendEncoding::Pic: w.write("Pic"); break;
    case SendEncoding::PicPair: w.write("PicPair"); break;
  }
}

void IncomingControl::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("IncomingControl").field("stream", stream).field("value", value).finish();
}

namespace op {
void Delay::debug_fmt(vyr_support::DebugWriter& w) const { w.write("Delay"); }
void SetImmediate::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("SetImmediate").field("register", reg).field("value", value).finish();
}
void WriteBase::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("WriteBase").field("incoming", incoming).field("register", reg).finish();
}
void Control::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("IncomingControl").field(control).finish(); }
void Send::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Send")
      .field("encoding", encoding)
      .field("words", words)
      .field("raw_operand", raw_operand)
      .field("send_control", send_control)
      .field("controls", controls)
      .finish();
}
void Sync::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Sync").field(byte).finish(); }
void Return::debug_fmt(vyr_support::DebugWriter& w) const { w.write("Return"); }
void Unknown::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Unknown").field(word).finish(); }
}  // namespace op

// Tests the patterns in a fixed order and the first match wins, so reordering them changes how
// overlapping words decode. The result carries the operation, the number of words consumed and the
// cycles spent. `i` must index a word. Unrecognised words become Unknown rather than an error; the
// only error is a pair send missing its second word.
ExchangeResult<DecodedWord> decode_word(std::span<const uint32_t> words, size_t i) {
  const uint32_t w = words[i];
  auto send = [&](SendEncoding encoding, uint32_t units, uint32_t operand, std::optional<uint8_t> control,
                  std::vector<IncomingControl> controls, uint32_t word_count) {
    return DecodedWord{op::Send{encoding, units, operand, control, std::move(controls)}, word_count, units};
  };
  if (w == row::return_word) return DecodedWord{op::Return{}, 1, 0};
  // Unsigned wraparound makes one comparison cover delay_base through delay_base + max_delay - 1,
  // because smaller words wrap to huge values. Cycles are the offset plus one: delay_base costs 1
  // cycle and the top of the range costs max_delay.
  if (w - row::delay_base <= row::max_delay - 1) return DecodedWord{op::Delay{}, 1, w - row::delay_base + 1};
  if ((w & 0xFF000000) == 0x19000000) {
    // The register comes from bits 20..23 and the value from the low 20 bits; the instruction
    // costs one cycle.
    return DecodedWord{op::SetImmediate{static_cast<uint8_t>(field(w, 20, 4)), field(w, 0, 20)}, 1, 1};
  }
  // The mask clears bits 20..23, so the register field is ignored when matching either base word.
  // The low byte tells the two apart and sets `incoming`.
  if ((w & 0xFF0FFFFF) == row::outgoing_base_word || (w & 0xFF0FFFFF) == row::incoming_base_word) {
    return DecodedWord{op::WriteBase{(w & 0xFF) == 0xA4, static_cast<uint8_t>(field(w, 20, 4))}, 1,
                       row::base_write_cycles};
  }
  if (row::is_xpic_control(w)) {
    // The Xpic value sits in bits 0..13 and the cycle count in bits 14..25, plus one. The Pic
    // branch below uses bits 0..18 for the value and bits 19..25 for the cycles.
    return DecodedWord{op::Control{{IncomingControlStream::Xpic, field(w, 0, 14)}}, 1, field(w, 14, 12) + 1};
  }
  if (row::is_pic_control(w)) {
    return DecodedWord{op::Control{{IncomingControlStream::Pic, field(w, 0, 19)}}, 1, field(w, 19, 7) + 1};
  }
  // The pair send consumes two words, and its cycles equal its units (bits 21..26 plus one). Its
  // Pic value takes the low 18 bits of the second word, with bit 27 of the first word as bit 18.
  // The Xpic value comes from bits 18..31 of the second word.
  if (w >= row::picpair_word) {
    if (i + 1 >= words.size()) return schedule_error("truncated SENDPICP payload");
    const uint32_t second = words[i + 1];
    const uint32_t pic = field(second, 0, 18) | field(w, 27, 1) << 18;
    return send(SendEncoding::PicPair, field(w, 21, 6) + 1, field(w, 3, 18), static_cast<uint8_t>(w & 7),
                {{IncomingControlStream::Xpic, field(second, 18, 14)}, {IncomingControlStream::Pic, pic}}, 2);
  }
  // Bit 19 picks the stream. An Xpic value takes bits 0..12, with bit 18 as bit 13. This encoding
  // carries no send control, which `note` counts as a send that moves data.
  if ((w & 0xF8100000) == row::pic_send_word) {
    const bool pic = field(w, 19, 1) != 0;
    const IncomingControl control = pic ? IncomingControl{IncomingControlStream::Pic, field(w, 0, 19)}
                                        : IncomingControl{IncomingControlStream::Xpic,
                                                          field(w, 0, 13) | field(w, 18, 1) << 13};
    return send(SendEncoding::Pic, field(w, 21, 6) + 1, field(w, 0, 18), std::nullopt, {control}, 1);
  }
  if (row::is_explicit_send(w)) {
    return send(SendEncoding::Explicit, field(w, 21, 6) + 1, field(w, 3, 18), static_cast<uint8_t>(w & 7), {}, 1);
  }
  if ((w & 0xF8100000) == row::offset_send_word) {
    // The unit count spans 12 bits: bits 14..19 are high and bits 21..26 are low. For example,
    // fields 1 and 2 give (64 | 2) + 1 = 67 units.
    const uint32_t units = (field(w, 14, 6) << 6 | field(w, 21, 6)) + 1;
    return send(SendEncoding::Offset, units, field(w, 3, 11), static_cast<uint8_t>(w & 7), {}, 1);
  }
  if ((w & 0xFFFFFF00) == row::sync_word) return DecodedWord{op::Sync{static_cast<uint8_t>(w & 0xFF)}, 1, 0};
  // An unknown word takes zero cycles here; `check_effects` rejects any row containing one.
  return DecodedWord{op::Unknown{w}, 1, 0};
}

namespace {

// Decodes the row's instructions in order and hands each to `f` with its word
// index and cycles; the row's total cycles.
template <class F>
ExchangeResult<uint32_t> for_each_instruction(std::span<const uint32_t> words, F&& f) {
  // Cycles accumulate in 64 bits so an overflow past 32 bits is caught before narrowing. `f`
  // receives the instruction's first word index and its start and end cycles, and any error from
  // `f` stops the walk.
  uint64_t cycle = 0;
  size_t i = 0;
  while (i < words.size()) {
    auto decoded = decode_word(words, i);
    if (!decoded) return std::unexpected(decoded.error());
    const uint64_t end = cycle + decoded->cycles;
    if (end > u32_max) return schedule_error("diagnostic event horizon overflow");
    if (auto r = f(*decoded, i, static_cast<uint32_t>(cycle), static_cast<uint32_t>(end)); !r) {
      return std::unexpected(r.error());
    }
    cycle = end;
    // Advancing by the word count keeps a pair send's second word from being decoded as an
    // instruction of its own.
    i += decoded->word_count;
  }
  return static_cast<uint32_t>(cycle);
}

}  // namespace

// When `base_address` is given, each instruction's address is the base plus 4 bytes per word
// index; for example, base 0x1000 with index 3 gives 0x100C. Words without a base get no address.
ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const uint32_t> words,
                                                            std::optional<uint32_t> base_address) {
  PlanProgramDiagnostic out;
  auto total = for_each_instruction(
      words, [&](DecodedWord& decoded, size_t i, uint32_t start, uint32_t end) -> ExchangeResult<void> {
        std::optional<uint32_t> address;
        if (base_address) {
          const uint64_t a = uint64_t{*base_address} + 4 * uint64_t{i};
          if (a > u32_max) return schedule_error("diagnostic row address overflow");
          address = static_cast<uint32_t>(a);
        }
        out.instructions.push_back(
            DecodedPlanInstruction{std::move(decoded.operation), address, static_cast<uint32_t>(i), start, end});
        return {};
      });
  if (!total) return std::unexpected(total.error());
  out.total_cycles = *total;
  // This counts words, not instructions, so the two differ when the row contains pair sends.
  out.word_count = static_cast<uint32_t>(words.size());
  return out;
}

// Byte size matching the words consumed: 8 for a pair send, otherwise 4.
uint32_t DecodedPlanInstruction::size() const {
  const auto* send = std::get_if<op::Send>(&operation);
  return send != nullptr && send->encoding == SendEncoding::PicPair ? 8 : 4;
}

std::string DecodedPlanInstruction::render() const {
  // Addresses print as five zero-padded hex digits; without an address, the word index is shown
  // instead.
  std::string location = address ? fmt::format("0x{:05x}", *address) : fmt::format("word+{}", word_index);
  return fmt::format("{} cycles={}..{} {}", location, start, end, vyr_support::debug(operation));
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const DecodedPlanInstruction& instruction : instructions) {
    out += instruction.render();
    out += '\n';
  }
  return out;
}

// Marks with ">" the instruction whose byte range covers `address`. Failing that, it marks the
// first instruction at or past the address, clamped to the last one. It prints `context`
// instructions on each side. The partition search relies on addresses rising with word index.
// Instructions without addresses never cover, and the search then yields index 0.
std::string PlanProgramDiagnostic::render_around_address(uint32_t address, size_t context) const {
  const size_t n = instructions.size();
  if (n == 0) return {};
  auto covering = std::find_if(instructions.begin(), instructions.end(), [&](const DecodedPlanInstruction& i) {
    return i.address && *i.address <= address && address - *i.address < i.size();
  });
  size_t k;
  if (covering != instructions.end()) {
    k = static_cast<size_t>(covering - instructions.begin());
  } else {
    auto before = std::partition_point(instructions.begin(), instructions.end(), [&](const DecodedPlanInstruction& i) {
      return i.address && *i.address < address;
    });
    k = std::min(static_cast<size_t>(before - instructions.begin()), n - 1);
  }
  const size_t first = k > context ? k - context : 0;
  const size_t last = std::min(n - 1, context > n ? n - 1 : k + context);
  std::string out;
  for (size_t i = first; i <= last; ++i) {
    out += i == k ? ">" : " ";
    out += ' ';
    out += instructions[i].render();
    out += '\n';
  }
  return out;
}

namespace {

// Both ends are clamped, and the result is empty when `from` is not below `to`.
std::vector<TimedControl> window(const std::vector<TimedControl>& list, size_t from, size_t to) {
  from = std::min(from, list.size());
  to = std::min(to, list.size());
  return from < to ? std::vector<TimedControl>(list.begin() + from, list.begin() + to) : std::vector<TimedControl>{};
}

std::optional<TimedControl> entry(const std::vector<TimedControl>& list, size_t i) {
  if (i < list.size()) return list[i];
  return std::nullopt;
}

// Sorts both lists in place, so the caller's vectors are reordered. On a mismatch it logs the
// first differing index m and the entries from m-3 through m+3; for example, m=10 logs entries 7
// to 13.
ExchangeResult<void> check_controls(uint16_t tile, std::vector<TimedControl>& actual,
                                    std::vector<TimedControl>& expected) {
  // Both lists come mostly in cycle order; equal cycles may be out of order.
  if (!std::is_sorted(actual.begin(), actual.end())) std::sort(actual.begin(), actual.end());
  if (!std::is_sorted(expected.begin(), expected.end())) std::sort(expected.begin(), expected.end());
  if (actual == expected) return {};
  auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const size_t m = static_cast<size_t>(a - actual.begin());
  const size_t from = m >= 3 ? m - 3 : 0;
  const size_t to = std::min(std::max(actual.size(), expected.size()), m + 4);
  VYR_DEBUG(log_target, "encoded incoming controls differ from the phase schedule", vyr_support::log::field("tile", tile),
            vyr_support::log::field("first_mismatch", m), vyr_support::log::field("actual_len", actual.size()),
            vyr_support::log::field("expected_len", expected.size()),
            vyr_support::log::field("actual", entry(actual, m)),
            vyr_support::log::field("expected", entry(expected, m)),
            vyr_support::log::field("actual_window", window(actual, from, to)),
            vyr_support::log::field("expected_window", window(expected, from, to)));
  return schedule_error("encoded incoming-control mismatch");
}

// Each sender's span must be tiled exactly by the intervals overlapping it: the first starts at
// sender.start, each next starts where the previous ended, and the last ends at sender.end. For
// example, a sender over [10,20) passes with [10,14),[14,20) but fails with [10,14),[15,20). A
// sender with no overlapping interval fails because `reached` stays empty.
ExchangeResult<void> check_senders(const chunked::Chunked<Sender>& senders, const std::vector<SendInterval>& intervals) {
  if (intervals.empty()) {
    if (!senders.empty()) return schedule_error("encoded sender interval mismatch");
    return {};
  }
  // Row instructions follow each other, so the intervals are ordered and
  // disjoint: those overlapping a sender are one run of the list.
  for (const Sender& sender : senders) {
    std::optional<uint32_t> reached;
    auto it = std::partition_point(intervals.begin(), intervals.end(),
                                   [&](const SendInterval& interval) { return interval.end <= sender.start; });
    for (; it != intervals.end() && it->start < sender.end; ++it) {
      if (it->start != reached.value_or(sender.start)) return schedule_error("encoded sender interval mismatch");
      reached = it->end;
    }
    if (reached != sender.end) return schedule_error("encoded sender interval mismatch");
  }
  for (const SendInterval& interval : intervals) {
    // Relies on senders being ordered by start. Each interval must end inside the last sender
    // starting at or before it.
    const uint64_t after = senders.partition_point([&](const Sender& s) { return s.start <= interval.start; });
    if (after == 0 || senders[after - 1].end < interval.end) {
      return schedule_error("unexpected encoded outgoing interval");
    }
  }
  return {};
}

}  // namespace

namespace {

// Records only outgoing base writes, at their end cycle together with the raw word. Control words
// are recorded at their end cycle, and a send's embedded controls one cycle after it starts.
void note(RowCheck& effects, const PlanOperation& operation, uint32_t word, uint32_t start, uint32_t end) {
  if (std::holds_alternative<op::Unknown>(operation)) {
    effects.unknown = true;
  } else if (const auto* base = std::get_if<op::WriteBase>(&operation); base != nullptr && !base->incoming) {
    effects.bases.emplace_back(end, word);
  } else if (const auto* control = std::get_if<op::Control>(&operation)) {
    effects.controls.emplace_back(end, control->control);
  } else if (const auto* send = std::get_if<op::Send>(&operation)) {
    for (const IncomingControl& c : send->controls) effects.controls.emplace_back(start + 1, c);
    // A send with control 0 moves nothing out of the tile.
    if (send->send_control.value_or(1) != 0) effects.intervals.push_back(SendInterval{start, end});
  }
}

// Checks, in order, the horizon, unknown words, outgoing bases, controls and then senders,
// returning the first failure. Expected lists are built in the `RowCheck`'s own vectors so their
// storage is reused. Masks trim schedule words to the widths that decoding produces. Bases are
// compared in order without sorting.
ExchangeResult<void> check_effects(uint16_t tile, const TileProgramSchedule& schedule, uint32_t total_cycles,
                                   RowCheck& effects) {
  if (total_cycles != schedule.horizon) return schedule_error("encoded tile horizon mismatch");
  if (effects.unknown) return schedule_error("unknown encoded exchange instruction");
  std::vector<std::pair<uint32_t, uint32_t>>& expected_bases = effects.expected_bases;
  std::vector<TimedControl>& expected = effects.expected_controls;
  for (const ReceiveEvent& e : schedule.receive_events) {
    if (e.kind == event_kind::base_write) {
      expected_bases.emplace_back(e.cycle, e.word);
    } else if (is_xpic_stream(e.kind)) {
      expected.emplace_back(e.cycle, IncomingControl{IncomingControlStream::Xpic, e.word & 0x3FFF});
    } else if (is_pic_stream(e.kind)) {
      expected.emplace_back(e.cycle, IncomingControl{IncomingControlStream::Pic, e.word & 0x7FFFF});
    }
  }
  if (effects.bases != expected_bases) return schedule_error("encoded outgoing base mismatch");
  if (auto r = check_controls(tile, effects.controls, expected); !r) {
    return std::unexpected(r.error());
  }
  return check_senders(schedule.senders, effects.intervals);
}

}  // namespace

// `clear` keeps each vector's capacity, so a reused `RowCheck` avoids reallocating.
void RowCheck::clear() {
  bases.clear();
  controls.clear();
  intervals.clear();
  expected_bases.clear();
  expected_controls.clear();
  unknown = false;
}

// Checks without building the instruction list. `lists` serves as scratch storage and is cleared
// first, so leftovers from an earlier call cannot leak in.
ExchangeResult<void> check_tile_program(uint16_t tile, const TileProgramSchedule& schedule,
                                        std::span<const uint32_t> words, RowCheck& lists) {
  lists.clear();
  auto total = for_each_instruction(
      words, [&](const DecodedWord& decoded, size_t i, uint32_t start, uint32_t end) -> ExchangeResult<void> {
        note(lists, decoded.operation, words[i], start, end);
        return {};
      });
  if (!total) return std::unexpected(total.error());
  return check_effects(tile, schedule, *total, lists);
}

// Builds the full diagnostic, checks it with a fresh `RowCheck` and returns it on success so the
// caller can render it. Decode and check errors pass through unchanged.
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(uint16_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const uint32_t> words) {
  auto decoded = diagnose_plan_program(words, std::nullopt);
  if (!decoded) return decoded;
  RowCheck effects;
  for (const DecodedPlanInstruction& i : decoded->instructions) {
    note(effects, i.operation, words[i.word_index], i.start, i.end);
  }
  if (auto r = check_effects(tile, schedule, decoded->total_cycles, effects); !r) {
    return std::unexpected(r.error());
  }
  return decoded;
}

}  // namespace vyr_codegen::exchange::program::diagnostic
