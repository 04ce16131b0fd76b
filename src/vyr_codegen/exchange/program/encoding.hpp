// The incremental row encoder: turns a tile's schedule into its exchange row.
// It walks the schedule in cycle order, fills gaps with delays, turns every
// message into a chain of send words that also carry the incoming controls
// falling inside it, and ends the row with `Return` exactly at the tile's
// horizon. It records checkpoints as it writes; the next encoding of a changed
// schedule resumes from the latest checkpoint the change left valid and
// shares every chunk of the earlier row before it.
#pragma once

#include <cstdint>
#include <span>

#include "vyr_codegen/exchange/program/chunked.hpp"
#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/exchange/program/schedule.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange::program::encoding {

// Where the row writers put instruction words and address-field records.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void push_word(uint32_t word) = 0;
  // The index the next word will get.
  virtual uint64_t word_count() const = 0;
  // Records a send-address field for the word about to be pushed.
  virtual ExchangeResult<void> send_address(uint32_t transfer, uint32_t offset, uint8_t unit_shift) = 0;
  // Records an outgoing base write for the word about to be pushed.
  virtual ExchangeResult<void> outgoing_base(uint8_t reg) = 0;
  virtual ExchangeResult<void> receive_address(uint64_t word_index) = 0;

 protected:
  RowSink() = default;
  RowSink(const RowSink&) = default;
  RowSink& operator=(const RowSink&) = default;
};

struct RowBuffer final : RowSink {
  chunked::Chunked<uint32_t> words;
  chunked::Chunked<row::SendAddress> send_addresses;
  chunked::Chunked<uint32_t> receive_address_words;
  chunked::Chunked<row::OutgoingBaseWrite> outgoing_base_writes;

  void push_word(uint32_t word) override { words.push(word); }
  uint64_t word_count() const override { return words.len(); }
  ExchangeResult<void> send_address(uint32_t transfer, uint32_t offset, uint8_t unit_shift) override;
  ExchangeResult<void> outgoing_base(uint8_t reg) override;
  ExchangeResult<void> receive_address(uint64_t word_index) override;

  // Keeps the first `word_count` words and the records of those words.
  void truncate(uint64_t word_count);
};

// Counts the words of a row without keeping them, refusing the same word
// indices a RowBuffer refuses: all that checking a schedule encodes needs.
struct WordCounter final : RowSink {
  uint64_t words = 0;

  void push_word(uint32_t) override { ++words; }
  uint64_t word_count() const override { return words; }
  ExchangeResult<void> send_address(uint32_t transfer, uint32_t offset, uint8_t unit_shift) override;
  ExchangeResult<void> outgoing_base(uint8_t reg) override;
  ExchangeResult<void> receive_address(uint64_t word_index) override;
};

// A point at which encoding can resume.
struct Checkpoint {
  // 1 when the step just written was a SENDPICP pair of a receive record.
  uint32_t paired = 0;
  // The limit cycle that pair was encoded against.
  uint32_t limit = 0;
  uint64_t senders_done = 0;
  uint64_t events_done = 0;
  uint64_t word_count = 0;
  uint32_t cycle = 0;

  bool operator==(const Checkpoint&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct EncodedSchedule {
  // Empty when the encoding skipped them.
  chunked::Chunked<Checkpoint> checkpoints;
  RowBuffer row;
  // False when the encoding only counted the row's words: `row` is empty and
  // nothing resumes a kept row from it.
  bool has_row = true;

  // The row alone, as flat lists; the encoding must have kept it.
  row::EncodedRow finish() const;
};

struct EncodingResume {
  const EncodedSchedule* previous = nullptr;
  uint64_t valid_senders = 0;
  uint64_t valid_receive_events = 0;
};

ExchangeResult<EncodedSchedule> build_scheduled_program(const TileProgramSchedule& schedule,
                                                        const chunked::Chunked<ReceiveEvent>& events,
                                                        uint32_t horizon, const EncodingResume& resume,
                                                        Checkpoints checkpoints, Rows rows = Rows::keep);

// Checkpoint bookkeeping of a receive record: the list to push to, the sender
// index to record and the absolute index of the record's first event.
struct CheckpointContext {
  chunked::Chunked<Checkpoint>& checkpoints;
  uint64_t sender_index = 0;
  uint64_t first_event = 0;
  bool record = true;
};

// Writes the receive events (outside any message) and then delays up to
// `target`.
ExchangeResult<void> append_receive_events_record(RowSink& sink, uint32_t& cursor,
                                                  std::span<const ReceiveEvent> events, uint32_t target,
                                                  CheckpointContext context);
// Writes one message, with the events that fall inside it carried by its
// send words.
ExchangeResult<void> append_sender_message(RowSink& sink, uint32_t& cursor, const Sender& sender,
                                           std::span<const ReceiveEvent> events);
// Writes exactly `count` units of a message before a control instruction;
// with `align` the next word lands on an even index.
ExchangeResult<void> emit_sender_words(RowSink& sink, uint32_t& cursor, uint32_t transfer, uint32_t word,
                                       uint32_t control, uint32_t& remaining, uint32_t& sent, bool& started,
                                       uint32_t count, bool align);

}  // namespace vyr_codegen::exchange::program::encoding
