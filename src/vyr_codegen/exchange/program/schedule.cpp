/*
 * Formats the schedule records for debugging and keeps a tile schedule's encoding cache consistent
 * with its contents. encoded() returns the cached shared encoding when it serves the request.
 * Otherwise it calls build_scheduled_program with previous_encoding and the counts of leading
 * unchanged senders and receive events, then caches the result. Each mutator first calls
 * changed_sender or changed_receive_event. These move the current encoding into previous_encoding
 * and lower the unchanged count to the changed index, so a later build resumes before the change.
 */
#include "vyr_codegen/exchange/program/schedule.hpp"

#include <algorithm>

#include "vyr_codegen/exchange/program/encoding.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange::program {

void Sender::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Sender")
      .field("transfer", transfer)
      .field("word", word)
      .field("words", words)
      .field("start", start)
      .field("end", end)
      .field("horizon", horizon)
      .finish();
}

void ReceiveEvent::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ReceiveEvent").field("cycle", cycle).field("word", word).field("kind", kind).field("register", reg).finish();
}

void IncomingStream::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("IncomingStream")
      .field("route", route)
      .field("route_end", route_end)
      .field("address_end", address_end)
      .field("source_end", source_end)
      .field("payload_end", payload_end)
      .field("paired", paired)
      .finish();
}

ExchangeResult<std::shared_ptr<const encoding::EncodedSchedule>> TileProgramSchedule::encoded(Checkpoints checkpoints,
                                                                                            Rows rows) {
  // A request for the row is served only by an encoding that kept its row; a count-only request is
  // served by any cached encoding.
  if (encoding && (encoding->has_row || rows == Rows::count)) return encoding;
  // A counted encoding of the current contents leaves the resume base and
  // its unchanged counts as they were.
  const encoding::EncodedSchedule* cached = encoding.get();
  encoding::EncodingResume resume{previous_encoding.get(), valid_senders, valid_receive_events};
  auto built = encoding::build_scheduled_program(*this, receive_events, horizon, resume, checkpoints, rows);
  if (!built) return std::unexpected(built.error());
  // The build must leave `encoding` as it was. Otherwise storing the new result would overwrite a
  // value this call has not seen, so the program stops.
  if (encoding.get() != cached) vyr_support::fatal("successful encoding was cached");
  encoding = std::make_shared<const encoding::EncodedSchedule>(std::move(*built));
  return encoding;
}

void TileProgramSchedule::invalidate_encoding() {
  // With no current encoding, the earlier base and its counts stay as they are, and later changes
  // can only lower those counts.
  if (!encoding) return;
  previous_encoding = std::move(encoding);
  encoding.reset();
  // Every entry present now matches the encoding just moved into previous_encoding.
  valid_senders = senders.len();
  valid_receive_events = receive_events.len();
}

void TileProgramSchedule::changed_sender(uint64_t index) {
  invalidate_encoding();
  // min keeps the lowest change point. For example, changes at 5 and then 2 leave 2 valid senders.
  valid_senders = std::min(valid_senders, index);
}

void TileProgramSchedule::changed_receive_event(uint64_t index) {
  invalidate_encoding();
  valid_receive_events = std::min(valid_receive_events, index);
}

void TileProgramSchedule::insert_sender(uint64_t index, Sender sender) {
  // The change is recorded before inserting because entries from `index` on shift, so only the
  // first `index` stay unchanged.
  changed_sender(index);
  senders.insert(index, sender);
}

void TileProgramSchedule::insert_receive_event(uint64_t index, ReceiveEvent event) {
  changed_receive_event(index);
  receive_events.insert(index, event);
}

ReceiveEvent TileProgramSchedule::remove_receive_event(uint64_t index) {
  changed_receive_event(index);
  return receive_events.remove(index);
}

}  // namespace vyr_codegen::exchange::program
