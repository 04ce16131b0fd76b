/*
 * Encodes a tile's exchange schedule into a row of instruction words, keeping a single cursor
 * cycle and writing into a single RowSink. build_scheduled_program alternates two writers.
 * append_receive_events_record writes the receive events before the next message and delays to its
 * start. append_sender_message then writes that message, folding the events up to its end into its
 * send words. The sink is either a RowBuffer, which keeps words and address records, or a
 * WordCounter, which only counts words and checks their indices. Checkpoints pushed after each
 * receive run and each message let a later encoding resume at the newest one that resumable
 * accepts.
 */
#include "vyr_codegen/exchange/program/encoding.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "vyr_codegen/exchange/program/tail_search.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange::program::encoding {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

// Narrows a word index to 32 bits: 0xFFFFFFFF passes, 2^32 fails.
ExchangeResult<uint32_t> word_index(uint64_t index) {
  if (index > u32_max) return schedule_error("row word offset exceeds u32");
  return static_cast<uint32_t>(index);
}

ExchangeResult<void> fits_word_index(uint64_t index) {
  if (auto checked = word_index(index); !checked) return std::unexpected(checked.error());
  return {};
}

// Bit 2 of the control picks the unit size: control 7 gives shift 3, control 1 gives shift 2.
uint8_t unit_shift(uint32_t control) { return (control & 4) != 0 ? 3 : 2; }

// Delays up to cycle x, in words of at most 0x80000 cycles.
ExchangeResult<void> delay_to(RowSink& sink, uint32_t& cursor, int64_t x) {
  // A target behind the cursor fails, and a target equal to it writes nothing. A gap of 600000
  // cycles gives one word of 524288 cycles and one of 75712.
  if (x < static_cast<int64_t>(cursor)) return schedule_error("plan delay order");
  while (static_cast<int64_t>(cursor) < x) {
    const auto cycles = static_cast<uint32_t>(std::min<int64_t>(x - cursor, row::max_delay));
    sink.push_word(row::delay(cycles));
    cursor += cycles;
  }
  return {};
}

// The number of events from i on that share event i's cycle.
size_t run_length(std::span<const ReceiveEvent> events, size_t i) {
  // The result is at least 1, and it gathers every same-cycle event only because events arrive
  // sorted by cycle.
  size_t j = i + 1;
  while (j < events.size() && events[j].cycle == events[i].cycle) ++j;
  return j - i;
}

// The last cycle a step may use before the run that starts with `next`: a
// base write needs its 13 cycles, a control the cycle before it.
uint32_t limit_before(const ReceiveEvent& next) {
  // Saturates at 0 for an early event. A base write at cycle 100 gives limit 87.
  const uint32_t lead = next.kind == event_kind::base_write ? row::base_write_cycles : 1;
  return next.cycle >= lead ? next.cycle - lead : 0;
}

// The pair's PIC and XPIC values, already masked, and whether either event needs a receive-address
// record.
struct PairControls {
  uint32_t pic = 0;
  uint32_t xpic = 0;
  bool receive_address = false;
};

// The two controls of a SENDPICP: one of each stream, at one cycle.
ExchangeResult<PairControls> pair_controls(const ReceiveEvent& a, const ReceiveEvent& b) {
  // Orders the two events so that pic points at the PIC-stream one, and rejects two events from
  // the same stream.
  const ReceiveEvent* pic = &a;
  const ReceiveEvent* xpic = &b;
  if (is_xpic_stream(a.kind)) {
    if (!is_pic_stream(b.kind)) return schedule_error("SENDPICP PIC control");
    std::swap(pic, xpic);
  } else {
    if (!is_xpic_stream(b.kind)) return schedule_error("SENDPICP XPIC control");
    if (!is_pic_stream(a.kind)) return schedule_error("SENDPICP PIC control");
  }
  if (a.cycle != b.cycle) return schedule_error("SENDPICP event time");
  return PairControls{pic->word & 0x7FFFF, xpic->word & 0x3FFF,
                      carries_receive_address(a.kind) || carries_receive_address(b.kind)};
}

void push_pair(RowSink& sink, std::pair<uint32_t, uint32_t> words) {
  sink.push_word(words.first);
  sink.push_word(words.second);
}

// A receive-only SENDPICP: delays so that it starts at o - 1 on an even word
// index, then carries both controls until the limit (at most 64 cycles).
ExchangeResult<void> append_receive_pair(RowSink& sink, uint32_t& cursor, const ReceiveEvent& a,
                                         const ReceiveEvent& b, uint32_t limit) {
  const uint32_t o = a.cycle;
  if (o == 0) return schedule_error("receive control at phase entry");
  if (o - 1 < cursor) return schedule_error("plan delay order");
  // The delay words must fill the cycles from the cursor up to o - 1, where the SENDPICP starts.
  const uint64_t gap = o - 1 - cursor;
  if (gap > 0) {
    // Takes the fewest delay words that cover the gap, plus one more if the SENDPICP would
    // otherwise land on an odd index. Each delay word needs at least one cycle, so k may not
    // exceed gap. From an empty row with a pair at 10: gap 9, k 1, count 1 is odd so k becomes 2,
    // and the words take 8 and 1 cycles. A gap of 1 would need k 2, which is refused.
    uint64_t k = (gap + row::max_delay - 1) / row::max_delay;
    if (((sink.word_count() + k) & 1) != 0) ++k;
    if (k > gap) return schedule_error("SENDPICP instruction alignment");
    // Each delay word takes as much as it can while leaving one cycle for
    // every later one.
    uint64_t left = gap;
    for (uint64_t r = k; r >= 1; --r) {
      const uint64_t cycles = std::min<uint64_t>(left - (r - 1), row::max_delay);
      sink.push_word(row::delay(static_cast<uint32_t>(cycles)));
      left -= cycles;
    }
    cursor = o - 1;
  } else if ((sink.word_count() & 1) != 0) {
    return schedule_error("SENDPICP instruction alignment");
  }
  if (limit < cursor) return schedule_error("receive control order");
  if (limit == cursor) return schedule_error("empty SENDPICP interval");
  // The pair lasts until the limit, at most max_explicit_units. A pair at 10 with limit 40 starts
  // at 9 and lasts 31 cycles.
  const uint32_t units = std::min<uint32_t>(limit - cursor, row::max_explicit_units);
  auto controls = pair_controls(a, b);
  if (!controls) return std::unexpected(controls.error());
  if (controls->receive_address) {
    // The receive address belongs to the second word of the pair.
    if (auto r = sink.receive_address(sink.word_count() + 1); !r) return r;
  }
  // A zero control and zero source make this a receive-only SENDPICP.
  push_pair(sink, row::picpair(units, 0, 0, controls->pic, controls->xpic));
  cursor += units;
  return {};
}

// One standalone control word that ends exactly at the event's cycle.
ExchangeResult<void> append_receive_control(RowSink& sink, uint32_t& cursor, const ReceiveEvent& event) {
  const uint32_t o = event.cycle;
  if (o < cursor) return schedule_error("receive event order");
  // A control word takes at least one cycle, so it cannot end at the cursor.
  if (o == cursor) return schedule_error("receive control issue interval");
  const bool pic = row::is_pic_control(event.word);
  if (!pic && !row::is_xpic_control(event.word)) return schedule_error("receive timed event");
  const uint32_t cap = pic ? row::max_pic_control_cycles : row::max_xpic_control_cycles;
  // A control longer than its cap is shortened by a delay. A PIC control at 300 from cursor 0 gets
  // 172 delay cycles, then a word with count 127.
  if (o - cursor > cap) {
    if (auto r = delay_to(sink, cursor, int64_t{o} - cap); !r) return r;
  }
  // The count field holds the control's length minus one: from cursor 0 to cycle 10 it is 9.
  const uint32_t count = o - cursor - 1;
  const uint32_t word =
      pic ? (event.word & 0x6007FFFF) | count << 19 : (event.word & 0x64003FFF) | count << 14;
  if (carries_receive_address(event.kind)) {
    // The control word itself carries the receive address, so the record uses its own index.
    if (auto r = sink.receive_address(sink.word_count()); !r) return r;
  }
  sink.push_word(word);
  cursor = o;
  return {};
}

// A Pic send of `units` carrying one control.
uint32_t pic_send(uint32_t units, const ReceiveEvent& event) {
  // The units field holds units - 1, so callers pass at least one unit. An XPIC value keeps its
  // low 13 bits and moves bit 13 to bit 18. A PIC value sets bit 19 and keeps its 19 bits.
  uint32_t word = row::pic_send_word | (units - 1) << 21;
  if (is_xpic_stream(event.kind)) {
    const uint32_t value = event.word & 0x3FFF;
    return word | (value & 0x1FFF) | ((value >> 13) & 1) << 18;
  }
  const uint32_t value = event.word & 0x7FFFF;
  return word | 1u << 19 | (value & 0x3FFFF) | ((value >> 18) & 1) << 18;
}

}  // namespace

// A counted row records nothing, but refuses what a kept one refuses.
ExchangeResult<void> WordCounter::send_address(uint32_t, uint32_t, uint8_t) { return fits_word_index(words); }

ExchangeResult<void> WordCounter::outgoing_base(uint8_t) { return fits_word_index(words); }

// Callers pass either the next word's index or the one after it, for the second word of a pair.
ExchangeResult<void> WordCounter::receive_address(uint64_t index) { return fits_word_index(index); }

ExchangeResult<void> RowBuffer::send_address(uint32_t transfer, uint32_t offset, uint8_t unit_shift) {
  // The record points at the word about to be pushed, whose index is the current length.
  auto index = word_index(words.len());
  if (!index) return std::unexpected(index.error());
  send_addresses.push(row::SendAddress{*index, transfer, offset, unit_shift});
  return {};
}

ExchangeResult<void> RowBuffer::outgoing_base(uint8_t reg) {
  auto index = word_index(words.len());
  if (!index) return std::unexpected(index.error());
  outgoing_base_writes.push(row::OutgoingBaseWrite{*index, reg});
  return {};
}

ExchangeResult<void> RowBuffer::receive_address(uint64_t index) {
  auto checked = word_index(index);
  if (!checked) return std::unexpected(checked.error());
  receive_address_words.push(*checked);
  return {};
}

// Records are pushed as the row grows, so each list is ordered by word index. partition_point
// finds the first record at or past the cut, and everything from there is dropped.
void RowBuffer::truncate(uint64_t word_count) {
  words.truncate(word_count);
  send_addresses.truncate(
      send_addresses.partition_point([&](const row::SendAddress& s) { return s.word_index < word_count; }));
  receive_address_words.truncate(
      receive_address_words.partition_point([&](uint32_t index) { return index < word_count; }));
  outgoing_base_writes.truncate(
      outgoing_base_writes.partition_point([&](const row::OutgoingBaseWrite& b) { return b.word_index < word_count; }));
}

void Checkpoint::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Checkpoint")
      .field("paired", paired)
      .field("limit", limit)
      .field("senders_done", senders_done)
      .field("events_done", events_done)
      .field("word_count", word_count)
      .field("cycle", cycle)
      .finish();
}

row::EncodedRow EncodedSchedule::finish() const {
  // Without a kept row the buffer is empty, so finishing is refused rather than returning an empty
  // row.
  if (!has_row) vyr_support::fatal("finishing an encoding that kept no row");
  return row::EncodedRow{row.words.to_vector(), row.send_addresses.to_vector(), row.receive_address_words.to_vector(),
                         row.outgoing_base_writes.to_vector()};
}

ExchangeResult<void> append_receive_events_record(RowSink& sink, uint32_t& cursor,
                                                  std::span<const ReceiveEvent> events, uint32_t target,
                                                  CheckpointContext context) {
  size_t i = 0;
  while (i < events.size()) {
    const ReceiveEvent& first = events[i];
    const size_t n = run_length(events, i);
    // Each run may use cycles up to the start of the next run, or up to target for the last one.
    const uint32_t limit = i + n < events.size() ? limit_before(events[i + n]) : target;
    ExchangeResult<void> step;
    if (first.kind == event_kind::base_write) {
      // A base write needs 13 cycles of its own, so it cannot share its cycle with a control.
      if (n != 1) return schedule_error("base write overlaps receive control");
      // The write starts 13 cycles early and ends at its cycle. A base write at 20 from cursor 0
      // gets 7 delay cycles, and its word lands at index 1.
      step = delay_to(sink, cursor, int64_t{first.cycle} - row::base_write_cycles);
      if (step) step = sink.outgoing_base(first.reg);
      if (step) {
        sink.push_word(first.word);
        cursor = first.cycle;
      }
    } else if (n == 1) {
      step = append_receive_control(sink, cursor, first);
    } else if (n == 2) {
      step = append_receive_pair(sink, cursor, first, events[i + 1], limit);
    } else {
      return schedule_error("incompatible simultaneous receive controls");
    }
    if (!step) return step;
    i += n;
    if (context.record) {
      // Events done is absolute: first_event 40 after a pair gives 42. The limit is stored for
      // every run, but resumption compares it only for pairs.
      context.checkpoints.push(Checkpoint{n == 2 ? 1u : 0u, limit, context.sender_index, context.first_event + i,
                                          sink.word_count(), cursor});
    }
  }
  // Delaying to target fails if the runs overshot it.
  return delay_to(sink, cursor, target);
}

ExchangeResult<void> emit_sender_words(RowSink& sink, uint32_t& cursor, uint32_t transfer, uint32_t word,
                                       uint32_t control, uint32_t& remaining, uint32_t& sent, bool& started,
                                       uint32_t count, bool align) {
  // When count is 0, nothing is written, and the call succeeds only if the message has begun and,
  // when aligning, the row is already even.
  if (count > remaining) return schedule_error("sender payload overflow");
  if (count == 0) {
    // A message cannot begin with a control instruction.
    if (!started) return schedule_error("unencodable initial send control");
    if (align && (sink.word_count() & 1) != 0) return schedule_error("SENDPICP instruction alignment");
    return {};
  }
  std::vector<uint32_t> pieces;
  uint32_t rest = count;
  while (rest > 0) {
    // An unstarted message's first piece is capped at max_explicit_units and later pieces at
    // max_offset_units. 100 new units become 64 and 36.
    const uint32_t cap = pieces.empty() && !started ? row::max_explicit_units : row::max_offset_units;
    pieces.push_back(std::min(rest, cap));
    rest -= pieces.back();
  }
  // Ten new units at index 0 with align make one piece and an odd count, so they become 1 and 9.
  // If every piece is a single unit, there is nothing to split.
  if (align && ((sink.word_count() + pieces.size()) & 1) != 0) {
    // One more word: the last piece that can give up a unit is split.
    auto it = std::find_if(pieces.rbegin(), pieces.rend(), [](uint32_t p) { return p >= 2; });
    if (it == pieces.rend()) return schedule_error("SENDPICP instruction alignment");
    // Converts the reverse iterator into the forward position of the same piece.
    const auto at = pieces.begin() + (pieces.rend() - it - 1);
    const uint32_t units = *at;
    *at = 1;
    pieces.insert(at + 1, units - 1);
  }
  for (uint32_t units : pieces) {
    if (!started) {
      // The first piece must be an explicit send that fits its count field. It records a send
      // address at offset 0 for this word.
      if (!row::is_explicit_send(word) || units > row::max_explicit_units) {
        return schedule_error("initial send size");
      }
      if (auto r = sink.send_address(transfer, 0, unit_shift(control)); !r) return r;
      sink.push_word(row::with_send_count(word, units));
      started = true;
    } else {
      sink.push_word(row::offset_send(units, control));
    }
    cursor += units;
    sent += units;
    remaining -= units;
  }
  if (align && (sink.word_count() & 1) != 0) return schedule_error("SENDPICP instruction alignment");
  return {};
}

ExchangeResult<void> append_sender_message(RowSink& sink, uint32_t& cursor, const Sender& sender,
                                           std::span<const ReceiveEvent> events) {
  if (auto r = delay_to(sink, cursor, sender.start); !r) return r;
  const uint32_t control = sender.word & 7;
  const uint8_t shift = unit_shift(control);
  uint32_t remaining = sender.words;
  uint32_t sent = 0;
  bool started = false;
  // Sends past the largest cycle can never end at the sender's end.
  auto advance = [&](uint32_t units) -> ExchangeResult<void> {
    // Refuses to move the cursor past the largest cycle, and keeps cursor, sent and remaining in
    // step.
    if (cursor > u32_max - units) return schedule_error("sender payload horizon");
    cursor += units;
    sent += units;
    remaining -= units;
    return {};
  };
  if (events.empty()) {
    // With no events the initial explicit send is written here. With events, emit_sender_words
    // writes it before the first control.
    if (!row::is_explicit_send(sender.word) || remaining == 0) return schedule_error("initial send size");
    if (auto r = sink.send_address(sender.transfer, 0, shift); !r) return r;
    const uint32_t units = std::min(remaining, row::max_explicit_units);
    sink.push_word(row::with_send_count(sender.word, units));
    started = true;
    if (auto r = advance(units); !r) return r;
  }
  size_t i = 0;
  while (i < events.size()) {
    const ReceiveEvent& event = events[i];
    const uint32_t o = event.cycle;
    const size_t n = run_length(events, i);
    if (n > 2) return schedule_error("incompatible simultaneous receive controls");
    if (o == 0) return schedule_error("send control at phase entry");
    if (o - 1 < cursor) return schedule_error("send control order");
    // At least one unit must remain after the units before the control, for the word that carries
    // it.
    if (o - 1 - cursor >= remaining) return schedule_error("send control beyond payload");
    // The control instruction starts at o - 1 and takes effect at o.
    if (auto r = emit_sender_words(sink, cursor, sender.transfer, sender.word, control, remaining, sent, started,
                                   o - 1 - cursor, n == 2);
        !r) {
      return r;
    }
    const size_t next = i + n;
    // The carrying word may last until the next run's limit, or until the sender's end.
    const uint32_t until = next < events.size() ? limit_before(events[next]) : sender.end;
    if (until < cursor) return schedule_error("send control order");
    uint32_t window = until - cursor;
    // Leave a cycle for the split that puts the next SENDPICP on an even word.
    if (next < events.size() && run_length(events, next) == 2 && window >= 2 &&
        ((sink.word_count() + n) & 1) != 0) {
      window -= 1;
    }
    // The cap can reach zero, for example when a base write's 13-cycle lead leaves no cycle after
    // the cursor.
    const uint32_t units = std::min({window, remaining, row::max_explicit_units});
    if (units == 0) return schedule_error("empty receive-control continuation");
    if (n == 2) {
      // The source operand is the sender word's 18-bit base plus the units already sent. A base of
      // 0x3FFF0 with 9 units sent gives 0x3FFF9, which fits, while a base of 0x3FFFF does not.
      const uint64_t field = uint64_t{sent} + ((sender.word >> 3) & 0x3FFFF);
      if (field > u32_max) return schedule_error("SENDPICP source overflow");
      if (field > 0x3FFFF) return schedule_error("SENDPICP operand");
      auto controls = pair_controls(event, events[i + 1]);
      if (!controls) return std::unexpected(controls.error());
      // The address continues after the units already sent: 19 units at shift 2 give offset 76.
      if (auto r = sink.send_address(sender.transfer, sent << shift, shift); !r) return r;
      if (controls->receive_address) {
        if (auto r = sink.receive_address(sink.word_count() + 1); !r) return r;
      }
      push_pair(sink, row::picpair(units, control, static_cast<uint32_t>(field), controls->pic, controls->xpic));
    } else {
      // The outgoing base cannot change while a message is being sent.
      if (event.kind == event_kind::base_write) return schedule_error("base switch inside send");
      if (carries_receive_address(event.kind)) {
        if (auto r = sink.receive_address(sink.word_count()); !r) return r;
      }
      sink.push_word(pic_send(units, event));
    }
    if (auto r = advance(units); !r) return r;
    i = next;
  }
  // The rest of the payload goes out in offset sends of at most max_offset_units each.
  while (remaining > 0) {
    const uint32_t units = std::min(remaining, row::max_offset_units);
    sink.push_word(row::offset_send(units, control));
    if (auto r = advance(units); !r) return r;
  }
  // The units written must bring the cursor exactly to the sender's end. A 5-unit message declared
  // to end 20 cycles after its start fails here.
  if (cursor != sender.end) return schedule_error("sender payload horizon");
  return {};
}

namespace {

// Whether encoding may resume at checkpoint c of the previous encoding: the
// steps up to it are unchanged and the steps after it start in the same state.
bool resumable(const Checkpoint& c, const chunked::Chunked<Sender>& senders,
               const chunked::Chunked<ReceiveEvent>& events, uint32_t horizon, const EncodingResume& resume) {
  // Only the prefix the change left valid, and still present, can be resumed.
  if (c.senders_done > resume.valid_senders || c.events_done > resume.valid_receive_events) return false;
  if (c.senders_done > senders.len() || c.events_done > events.len()) return false;
  // The resumed record would next delay to the next sender's start or the horizon, which the
  // cursor must not have passed.
  const uint32_t next = c.senders_done < senders.len() ? senders[c.senders_done].start : horizon;
  if (c.cycle > next) return false;
  const bool has_next_event = c.events_done < events.len();
  // An event at or before the checkpoint's cycle would have had to be written before it.
  if (has_next_event && events[c.events_done].cycle <= c.cycle) return false;
  if (c.events_done >= 1 && events[c.events_done - 1].cycle >= next) return false;
  if (c.paired == 1) {
    // Recomputes the limit the pair would get now. A pair at 10 encoded with horizon 40 had limit
    // 40; with an event added at 80 it would get 79, so it is refused.
    uint32_t limit = next;
    if (has_next_event && events[c.events_done].cycle < next) limit = limit_before(events[c.events_done]);
    if (limit != c.limit) return false;
  }
  return true;
}

}  // namespace

ExchangeResult<EncodedSchedule> build_scheduled_program(const TileProgramSchedule& schedule,
                                                        const chunked::Chunked<ReceiveEvent>& events,
                                                        uint32_t horizon, const EncodingResume& resume,
                                                        Checkpoints checkpoints, Rows rows) {
  const bool record = checkpoints == Checkpoints::record;
  const bool keep_row = rows == Rows::keep;
  const chunked::Chunked<Sender>& senders = schedule.senders;
  // The count of leading events the previous encoding saw unchanged, or 0 without one.
  const uint64_t unchanged = resume.previous != nullptr ? std::min(resume.valid_receive_events, events.len()) : 0;
  // Runs before the first changed event were checked when they were encoded.
  if (auto r = check_simultaneous(events, unchanged); !r) return std::unexpected(r.error());

  EncodedSchedule out;
  out.has_row = keep_row;
  WordCounter counter;
  // Every writer goes through this reference, so counting and keeping produce the same words and
  // the same index checks.
  RowSink& sink = keep_row ? static_cast<RowSink&>(out.row) : counter;
  uint32_t cursor = 0;
  uint64_t events_done = 0;
  uint64_t s = 0;
  // A kept row resumes only from an encoding that kept its own.
  if (resume.previous != nullptr && (resume.previous->has_row || !keep_row)) {
    const chunked::Chunked<Checkpoint>& earlier = resume.previous->checkpoints;
    // Searches newest first and stops at the first resumable checkpoint. The checkpoint list
    // restarts as the earlier one, up to and including it.
    for (uint64_t k = earlier.len(); k-- > 0;) {
      const Checkpoint& c = earlier[k];
      if (!resumable(c, senders, events, horizon, resume)) continue;
      if (record) {
        out.checkpoints = earlier.prefix(k + 1);
      }
      if (keep_row) {
        // Copies the earlier row and cuts it back to the checkpoint's words, along with their
        // records.
        out.row = resume.previous->row;
        out.row.truncate(c.word_count);
      } else {
        counter.words = c.word_count;
      }
      cursor = c.cycle;
      events_done = c.events_done;
      s = c.senders_done;
      break;
    }
  }

  const uint64_t sender_count = senders.len();
  for (;;) {
    const bool sending = s < sender_count;
    // Receive events are written up to the next message's start, or up to the horizon once no
    // senders remain.
    const uint32_t target = sending ? senders[s].start : horizon;
    // Events are taken in order: the next message's are searched from the
    // first not yet written.
    uint64_t last = sending ? tail_search::partition_point_from(
                                  events, events_done, [&](const ReceiveEvent& e) { return e.cycle <= target; })
                            : std::max(events.len(), events_done);
    {
      auto slice = events.slice(events_done, last);
      // The first event's absolute index lets the record's checkpoints count events across the
      // whole list.
      if (auto r = append_receive_events_record(sink, cursor, slice.items(), target,
                                                CheckpointContext{out.checkpoints, s, events_done, record});
          !r) {
        return std::unexpected(r.error());
      }
    }
    events_done = last;
    if (!sending) break;
    const Sender& sender = senders[s];
    // Events up to the sender's end are carried by the message's words.
    last = tail_search::partition_point_from(events, events_done,
                                             [&](const ReceiveEvent& e) { return e.cycle <= sender.end; });
    auto slice = events.slice(events_done, last);
    if (auto r = append_sender_message(sink, cursor, sender, slice.items()); !r) return std::unexpected(r.error());
    events_done = last;
    ++s;
    // A message checkpoint has no pair, so its paired flag and limit stay 0.
    if (record) out.checkpoints.push(Checkpoint{0, 0, s, events_done, sink.word_count(), cursor});
  }
  // A successful encoding ends with the return word, written after the last delay has reached the
  // horizon.
  sink.push_word(row::return_word);
  return out;
}

}  // namespace vyr_codegen::exchange::program::encoding
