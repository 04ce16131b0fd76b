#include "vyr_codegen/exchange/program/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vyr_codegen/exchange/program/diagnostic.hpp"
#include "vyr_codegen/exchange/program/testing.hpp"

namespace {

using namespace vyr_codegen::exchange::program;
using namespace vyr_codegen::exchange::program::testing;
using encoding::Checkpoint;
using encoding::EncodedSchedule;
using encoding::RowBuffer;
using encoding::WordCounter;
using row::EncodedRow;
using row::SendAddress;

using Words = std::vector<uint32_t>;

// The buffer-free sort orders receive events as std::stable_sort does: equal
// cycles keep their order (told apart by the word), on lists of every short
// length with few distinct cycles, already sorted, reversed and tied.
TEST(ReceiveEvents, StableSortByCycleMatchesStableSort) {
  std::mt19937 rng(5);
  auto check = [](std::vector<ReceiveEvent> events) {
    std::vector<ReceiveEvent> expected = events;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; });
    stable_sort_by_cycle(std::span<ReceiveEvent>(events));
    EXPECT_EQ(events, expected);
  };
  for (uint32_t length = 0; length <= 7; ++length) {
    std::vector<ReceiveEvent> ascending;
    std::vector<ReceiveEvent> descending;
    std::vector<ReceiveEvent> tied;
    for (uint32_t k = 0; k < length; ++k) {
      ascending.push_back({k, k, event_kind::select, 0});
      descending.push_back({length - k, k, event_kind::pointer, 0});
      tied.push_back({7, k, event_kind::route, 0});
    }
    check(ascending);
    check(descending);
    check(tied);
    for (int round = 0; round < 200; ++round) {
      std::vector<ReceiveEvent> events;
      for (uint32_t k = 0; k < length; ++k) {
        events.push_back({static_cast<uint32_t>(rng() % 4), k, static_cast<uint8_t>(rng() % 8), 0});
      }
      check(events);
    }
  }
}

Words words_of(const TileProgramSchedule& s) {
  auto row = encode(s);
  EXPECT_TRUE(row) << row.error().message();
  return row ? row->words : Words{};
}

std::string failure(const TileProgramSchedule& s) {
  auto row = encode(s);
  return row ? "encoded" : row.error().message();
}

std::string reason(const std::string& text) { return "exchange schedule is not encodable: " + text; }

TEST(RowEncoder, EmptySchedulesDelayToTheHorizon) {
  EXPECT_EQ(words_of(schedule({}, {}, 0)), (Words{0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {}, 1)), (Words{0x40A00000, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {}, 1000)), (Words{0x40A003E7, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {}, 524288)), (Words{0x40A7FFFF, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {}, 524289)), (Words{0x40A7FFFF, 0x40A00000, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {}, 600000)), (Words{0x40A7FFFF, 0x40A127BF, 0x43A00000}));
}

TEST(RowEncoder, SingleControlsEndAtTheirCycle) {
  // Count field 9: ten cycles from cycle 0, no delay.
  auto at10 = encode(schedule({}, {pic(10, 0x1234)}, 10));
  ASSERT_TRUE(at10);
  EXPECT_EQ(at10->words, (Words{0x60481234, 0x43A00000}));
  EXPECT_EQ(at10->receive_address_words, (Words{0}));
  // 128 cycles is the longest PIC control: 172 cycles of delay come first.
  EXPECT_EQ(words_of(schedule({}, {pic(300, 0x1234)}, 300)), (Words{0x40A000AB, 0x63F81234, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {pic(128, 0x7FFFF, event_kind::route)}, 128)), (Words{0x63FFFFFF, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {pic(129, 0, event_kind::route)}, 129)), (Words{0x40A00000, 0x63F80000, 0x43A00000}));
  // An XPIC control lasts up to 4096 cycles.
  EXPECT_EQ(words_of(schedule({}, {xpic(4096, 0x3FFF)}, 4096)), (Words{0x67FFFFFF, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({}, {xpic(4097, 0x640, event_kind::teardown)}, 4100)),
            (Words{0x40A00000, 0x67FFC640, 0x40A00002, 0x43A00000}));
  // Only pointers carry a receive address.
  auto route = encode(schedule({}, {pic(5, 1, event_kind::route), pic(9, 2, event_kind::paired_pointer)}, 9));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->receive_address_words, (Words{1}));
}

TEST(RowEncoder, BaseWritesTakeThirteenCycles) {
  auto row = encode(schedule({}, {base_write(20, 6)}, 30));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x40A00006, 0x436080A7, 0x40A00009, 0x43A00000}));
  EXPECT_EQ(row->outgoing_base_writes, (std::vector<row::OutgoingBaseWrite>{{1, 6}}));
  EXPECT_EQ(words_of(schedule({}, {base_write(13, 15)}, 13)), (Words{0x43F080A7, 0x43A00000}));
  EXPECT_EQ(failure(schedule({}, {base_write(12, 15)}, 13)), reason("plan delay order"));
}

TEST(RowEncoder, ReceivePairBecomesAnAlignedSendpicp) {
  // One delay word would leave the SENDPICP at the odd index 1: 8 + 1 cycles.
  auto row = encode(schedule({}, {pic(10, 0x14000), xpic(10, 0x123)}, 100));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x40A00007, 0x40A00000, 0xF7E00000, 0x048D4000, 0x40A0001A, 0x43A00000}));
  EXPECT_EQ(row->receive_address_words, (Words{3}));
  EXPECT_TRUE(row->send_addresses.empty());
  // The XPIC control may come first; PIC value bit 18 goes to the first word.
  auto swapped = encode(schedule({}, {xpic(10, 1, event_kind::teardown), pic(10, 0x40005)}, 40));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->words, (Words{0x40A00007, 0x40A00000, 0xFBC00000, 0x00040005, 0x43A00000}));
  // From an odd index the gap is one delay word; gap 1 needs two words.
  EXPECT_EQ(words_of(schedule({}, {pic(5, 0, event_kind::route), pic(11, 7), xpic(11, 9)}, 12)),
            (Words{0x60200000, 0x40A00004, 0xF0200000, 0x00240007, 0x43A00000}));
  EXPECT_EQ(failure(schedule({}, {pic(2, 7), xpic(2, 9)}, 10)), reason("SENDPICP instruction alignment"));
  EXPECT_EQ(words_of(schedule({}, {pic(3, 7), xpic(3, 9)}, 10)),
            (Words{0x40A00000, 0x40A00000, 0xF0E00000, 0x00240007, 0x43A00000}));
  // Gap 0 at an odd word count cannot be aligned.
  EXPECT_EQ(failure(schedule({}, {pic(5, 0, event_kind::route), pic(6, 7), xpic(6, 9)}, 10)),
            reason("SENDPICP instruction alignment"));
  // Gap 0 at an even word count needs no delay.
  EXPECT_EQ(words_of(schedule({}, {pic(1, 7), xpic(1, 9)}, 2)), (Words{0xF0200000, 0x00240007, 0x43A00000}));
}

TEST(RowEncoder, ReceiveRecordFailures) {
  EXPECT_EQ(failure(schedule({}, {pic(0, 7), xpic(0, 9)}, 10)), reason("receive control at phase entry"));
  EXPECT_EQ(failure(schedule({}, {pic(0, 7)}, 10)), reason("receive control issue interval"));
  EXPECT_EQ(failure(schedule({}, {pic(20, 7), xpic(20, 9), base_write(25, 3)}, 30)), reason("receive control order"));
  EXPECT_EQ(failure(schedule({}, {pic(20, 7), xpic(20, 9), base_write(32, 3)}, 40)), reason("empty SENDPICP interval"));
  EXPECT_EQ(words_of(schedule({}, {pic(20, 7), xpic(20, 9), base_write(33, 3)}, 40)).size(), 7u);
  EXPECT_EQ(failure(schedule({}, {ReceiveEvent{5, 0x12345678, event_kind::select, 0}}, 10)),
            reason("receive timed event"));
  EXPECT_EQ(failure(schedule({}, {pic(5, 1), xpic(5, 2), xpic(5, 3, event_kind::teardown)}, 10)),
            reason("incompatible simultaneous receive controls"));
  EXPECT_EQ(failure(schedule({}, {pic(5, 1), pic(5, 2, event_kind::paired_pointer)}, 10)),
            reason("incompatible simultaneous receive controls"));
  EXPECT_EQ(failure(schedule({}, {xpic(5, 1), xpic(5, 2, event_kind::teardown)}, 10)),
            reason("incompatible simultaneous receive controls"));
  EXPECT_EQ(failure(schedule({}, {base_write(20, 1), pic(20, 2)}, 30)),
            reason("incompatible simultaneous receive controls"));
  EXPECT_EQ(failure(schedule({}, {pic(20, 7)}, 19)), reason("plan delay order"));
}

TEST(RowEncoder, RecordEmitterFailuresBehindTheTailCheck) {
  auto run = [](std::vector<ReceiveEvent> events, uint32_t cursor) {
    RowBuffer sink;
    chunked::Chunked<Checkpoint> checkpoints;
    auto r = encoding::append_receive_events_record(sink, cursor, events, 100, {checkpoints, 0, 0});
    return r ? std::string("encoded") : r.error().message();
  };
  EXPECT_EQ(run({base_write(20, 1), pic(20, 2)}, 0), reason("base write overlaps receive control"));
  EXPECT_EQ(run({pic(20, 1, event_kind::pointer), pic(20, 2, event_kind::route)}, 0), reason("SENDPICP XPIC control"));
  EXPECT_EQ(run({xpic(20, 1), xpic(20, 2, event_kind::teardown)}, 0), reason("SENDPICP PIC control"));
  EXPECT_EQ(run({base_write(20, 1), xpic(20, 2)}, 0), reason("base write overlaps receive control"));
  EXPECT_EQ(run({pic(20, 1), pic(30, 2), pic(30, 3)}, 0), reason("SENDPICP XPIC control"));
  EXPECT_EQ(run({pic(20, 1), xpic(20, 2), xpic(20, 3)}, 0), reason("incompatible simultaneous receive controls"));
  EXPECT_EQ(run({pic(20, 1)}, 21), reason("receive event order"));
  EXPECT_EQ(run({pic(20, 1)}, 20), reason("receive control issue interval"));
  EXPECT_EQ(run({pic(20, 1)}, 19), "encoded");
}

TEST(RowEncoder, RecordCheckpointsFollowEveryRun) {
  RowBuffer sink;
  chunked::Chunked<Checkpoint> checkpoints;
  uint32_t cursor = 0;
  std::vector<ReceiveEvent> events = {pic(10, 7), xpic(10, 9), base_write(100, 2), pic(110, 1)};
  ASSERT_TRUE(encoding::append_receive_events_record(sink, cursor, events, 200, {checkpoints, 3, 40}));
  EXPECT_EQ(cursor, 200u);
  // The pair's limit is 13 cycles before the base write.
  EXPECT_EQ(checkpoints.to_vector(), (std::vector<Checkpoint>{{1, 87, 3, 42, 4, 73},
                                                              {0, 109, 3, 43, 6, 100},
                                                              {0, 200, 3, 44, 7, 110}}));
}

TEST(RowEncoder, MessagesWithoutEvents) {
  auto row = encode(schedule({sender(50, 100, 1, 0x100)}, {}, 150));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x40A00031, 0x7FE00801, 0x74600001, 0x43A00000}));
  EXPECT_EQ(row->send_addresses, (std::vector<SendAddress>{{1, 0, 0, 2}}));
  TileProgramSchedule s = schedule({sender(50, 100, 1, 0x100)}, {}, 150);
  auto encoded = s.encoded();
  ASSERT_TRUE(encoded);
  // Receive records without events push no checkpoint.
  EXPECT_EQ((*encoded)->checkpoints.to_vector(), (std::vector<Checkpoint>{{0, 0, 1, 0, 3, 150}}));

  EXPECT_EQ(words_of(schedule({sender(0, 5000, 1)}, {}, 5000)),
            (Words{0x7FE00001, 0x77EFC001, 0x70E34001, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({sender(0, 64, 5, 0, 7)}, {}, 64)), (Words{0x7FE00005, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({sender(0, 65, 5)}, {}, 65)), (Words{0x7FE00005, 0x70000005, 0x43A00000}));
  EXPECT_EQ(words_of(schedule({sender(0, 1, 2)}, {}, 1)), (Words{0x78000002, 0x43A00000}));
  // Paired sends record 8-byte units, and the transfer identifier.
  auto paired = encode(schedule({sender(0, 70, 7, 0, 9)}, {}, 70));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->send_addresses, (std::vector<SendAddress>{{0, 9, 0, 3}}));
}

TEST(RowEncoder, PairInsideAMessageCarriesData) {
  auto row = encode(schedule({sender(10, 100, 1, 0x100)}, {pic(30, 0x14000), xpic(30, 0x123)}, 110));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x40A00009, 0x7A400801, 0xF7E00899, 0x048D4000, 0x72000001, 0x43A00000}));
  // The SENDPICP's address field continues after the 19 units already sent.
  EXPECT_EQ(row->send_addresses, (std::vector<SendAddress>{{1, 0, 0, 2}, {2, 0, 76, 2}}));
  EXPECT_EQ(row->receive_address_words, (Words{3}));
}

TEST(RowEncoder, PairInsideAMessageSplitsForAlignment) {
  // 18 units in one word would put the SENDPICP at the odd index 1: the
  // initial send is split 1 + 17.
  auto row = encode(schedule({sender(0, 100, 1)}, {pic(19, 1), xpic(19, 2)}, 100));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x78000001, 0x72000001, 0xF7E00091, 0x00080001, 0x72200001, 0x43A00000}));
  EXPECT_EQ(row->send_addresses, (std::vector<SendAddress>{{0, 0, 0, 2}, {2, 0, 72, 2}}));
  // After a delay word the same 18 units need no split.
  auto delayed = encode(schedule({sender(10, 100, 1)}, {pic(29, 1), xpic(29, 2)}, 110));
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->words[1], 0x7A200001u);
  EXPECT_EQ(delayed->words[2], 0xF7E00091u);
}

TEST(RowEncoder, PicSendsCarrySingleControlsInsideAMessage) {
  auto row = encode(
      schedule({sender(0, 50, 2)}, {xpic(10, 0x2640, event_kind::paired_teardown), pic(20, 0x40010)}, 50));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->words, (Words{0x79000002, 0x71340640, 0x73DC0010, 0x43A00000}));
  EXPECT_EQ(row->receive_address_words, (Words{2}));
  EXPECT_EQ(row->send_addresses, (std::vector<SendAddress>{{0, 0, 0, 2}}));
}

TEST(RowEncoder, SenderFailures) {
  EXPECT_EQ(failure(schedule({sender(10, 100)}, {pic(11, 1)}, 110)), reason("unencodable initial send control"));
  EXPECT_EQ(words_of(schedule({sender(10, 100)}, {pic(12, 1)}, 110)).size(), 5u);
  Sender not_explicit = sender(0, 10);
  not_explicit.word = 0x70000001;
  EXPECT_EQ(failure(schedule({not_explicit}, {}, 10)), reason("initial send size"));
  EXPECT_EQ(failure(schedule({not_explicit}, {pic(5, 1)}, 10)), reason("initial send size"));
  EXPECT_EQ(failure(schedule({sender(0, 0)}, {}, 10)), reason("initial send size"));
  Sender long_end = sender(10, 5);
  long_end.end = 30;
  EXPECT_EQ(failure(schedule({long_end}, {}, 30)), reason("sender payload horizon"));
  EXPECT_EQ(failure(schedule({long_end}, {pic(25, 1)}, 30)), reason("send control beyond payload"));
  EXPECT_EQ(failure(schedule({sender(0, 100)}, {pic(50, 1)}, 100)), "encoded");
  EXPECT_EQ(failure(schedule({sender(0, 100)}, {base_write(50, 1)}, 100)), reason("base switch inside send"));
  EXPECT_EQ(failure(schedule({sender(10, 100)}, {pic(20, 1), base_write(25, 1)}, 110)), reason("send control order"));
  EXPECT_EQ(failure(schedule({sender(10, 40)}, {pic(15, 1), base_write(27, 1)}, 50)),
            reason("empty receive-control continuation"));
  EXPECT_EQ(failure(schedule({sender(10, 100, 1, 0x3FFFF)}, {pic(20, 1), xpic(20, 2)}, 110)),
            reason("SENDPICP operand"));
  EXPECT_EQ(failure(schedule({sender(10, 100, 1, 0x3FFF0)}, {pic(20, 1), xpic(20, 2)}, 110)), "encoded");
  // Messages that overlap, or end after the horizon, cannot be delayed to.
  EXPECT_EQ(failure(schedule({sender(0, 100), sender(50, 10)}, {}, 100)), reason("plan delay order"));
  EXPECT_EQ(failure(schedule({sender(0, 100)}, {}, 99)), reason("plan delay order"));
}

TEST(RowEncoder, SenderEmitterFailuresBehindTheRecord) {
  RowBuffer sink;
  uint32_t cursor = 0;
  std::vector<ReceiveEvent> at_zero = {pic(0, 1)};
  EXPECT_EQ(encoding::append_sender_message(sink, cursor, sender(0, 10), at_zero).error(),
            ExchangeError::schedule("send control at phase entry"));
  cursor = 5;
  std::vector<ReceiveEvent> early = {pic(5, 1)};
  EXPECT_EQ(encoding::append_sender_message(sink, cursor, sender(5, 10), early).error(),
            ExchangeError::schedule("send control order"));
}

struct EmitCase {
  std::string name;
  uint64_t words_before;
  bool started;
  uint32_t count;
  bool align;
  Words words;        // written by the call
  std::string error;  // or its failure
};

TEST(RowEncoder, EmitSenderWordsPieces) {
  const uint32_t word = row::explicit_send(64, 1) | 0x10 << 3;
  const std::vector<EmitCase> cases = {
      {"initial piece", 0, false, 10, false, {0x79200081}, ""},
      {"initial split for alignment", 0, false, 10, true, {0x78000081, 0x71000001}, ""},
      {"two pieces need no split", 0, false, 100, true, {0x7FE00081, 0x74600001}, ""},
      {"last long piece is split", 1, false, 65, true, {0x78000081, 0x77C00001, 0x70000001}, ""},
      {"continuation pieces", 0, true, 4097, false, {0x77EFC001, 0x70000001}, ""},
      {"a single unit cannot be split", 0, true, 1, true, {}, "SENDPICP instruction alignment"},
      {"nothing to write when aligned", 0, true, 0, true, {}, ""},
      {"nothing to write at an odd index", 1, true, 0, true, {}, "SENDPICP instruction alignment"},
      {"no initial send before a control", 0, false, 0, false, {}, "unencodable initial send control"},
      {"more than remains", 0, true, 5001, false, {}, "sender payload overflow"},
  };
  for (const EmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowBuffer sink;
    for (uint64_t i = 0; i < c.words_before; ++i) sink.push_word(0x40A00000);
    uint32_t cursor = 7;
    uint32_t remaining = 5000;
    uint32_t sent = c.started ? 3 : 0;
    bool started = c.started;
    auto r = encoding::emit_sender_words(sink, cursor, 4, word, 1, remaining, sent, started, c.count, c.align);
    Words written;
    for (uint64_t i = c.words_before; i < sink.words.len(); ++i) written.push_back(sink.words[i]);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(cursor, 7 + c.count);
      EXPECT_EQ(remaining, 5000 - c.count);
      EXPECT_EQ(sent, (c.started ? 3 : 0) + c.count);
      EXPECT_EQ(started, c.started || c.count > 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ExchangeError::schedule(c.error));
    }
    EXPECT_EQ(written, c.words);
    if (!c.started && c.count > 0) {
      EXPECT_EQ(sink.send_addresses.to_vector(), (std::vector<SendAddress>{{static_cast<uint32_t>(c.words_before), 4, 0, 2}}));
    }
  }
}

TEST(RowBuffer, RecordsFieldsAtTheNextWord) {
  RowBuffer buffer;
  buffer.push_word(1);
  ASSERT_TRUE(buffer.send_address(3, 8, 3));
  buffer.push_word(2);
  ASSERT_TRUE(buffer.outgoing_base(15));
  buffer.push_word(3);
  ASSERT_TRUE(buffer.receive_address(4));
  EXPECT_EQ(buffer.word_count(), 3u);
  EXPECT_EQ(buffer.receive_address(uint64_t{1} << 32).error(), ExchangeError::schedule("row word offset exceeds u32"));
  EXPECT_TRUE(buffer.receive_address(0xFFFFFFFF));
  EncodedSchedule schedule{{}, buffer};
  EncodedRow row = schedule.finish();
  EXPECT_EQ(row.words, (Words{1, 2, 3}));
  EXPECT_EQ(row.send_addresses, (std::vector<SendAddress>{{1, 3, 8, 3}}));
  EXPECT_EQ(row.outgoing_base_writes, (std::vector<row::OutgoingBaseWrite>{{2, 15}}));
  EXPECT_EQ(row.receive_address_words, (Words{4, 0xFFFFFFFF}));
  EXPECT_EQ(EncodedSchedule{}.finish(), EncodedRow{});
}

TEST(RowBuffer, TruncateDropsTheRecordsOfDroppedWords) {
  RowBuffer buffer;
  for (uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(buffer.send_address(i, 0, 2));
    ASSERT_TRUE(buffer.receive_address(i));
    ASSERT_TRUE(buffer.outgoing_base(1));
    buffer.push_word(i);
  }
  buffer.truncate(4);
  EXPECT_EQ(buffer.words.len(), 4u);
  EXPECT_EQ(buffer.send_addresses.len(), 4u);
  EXPECT_EQ(buffer.receive_address_words.to_vector(), (Words{0, 1, 2, 3}));
  EXPECT_EQ(buffer.outgoing_base_writes.len(), 4u);
}

// A long row: 70 messages of 100 units, three words each.
TileProgramSchedule long_schedule() {
  std::vector<Sender> senders;
  for (uint32_t i = 0; i < 70; ++i) senders.push_back(sender(200 * i + 10, 100, 1, 0, i));
  return schedule(senders, {}, 14000);
}

TEST(RowEncoder, AppendAfterTheLastSenderResumesFromItsCheckpoint) {
  TileProgramSchedule s = long_schedule();
  auto first = s.encoded();
  ASSERT_TRUE(first);
  const std::shared_ptr<const EncodedSchedule> before = *first;
  ASSERT_GT(before->row.words.len(), 200u);

  s.insert_receive_event(s.receive_events.len(), pic(13990, 0x1111));
  EXPECT_EQ(s.previous_encoding, before);
  EXPECT_EQ(s.valid_senders, 70u);
  EXPECT_EQ(s.valid_receive_events, 0u);
  auto again = s.encoded();
  ASSERT_TRUE(again);
  const EncodedSchedule& after = **again;

  auto full = encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::record);
  ASSERT_TRUE(full);
  EXPECT_EQ(after.finish(), full->finish());
  EXPECT_EQ(after.checkpoints, full->checkpoints);
  // Everything up to the last sender's checkpoint is kept and shared.
  EXPECT_EQ(after.checkpoints.len(), 71u);
  EXPECT_EQ(after.checkpoints[69], before->checkpoints[69]);
  EXPECT_TRUE(after.row.words.shares_chunk(before->row.words, 0));
  // The cached encoding is returned until the next change.
  EXPECT_EQ(*s.encoded(), *again);
}

TEST(RowEncoder, ChangedPairLimitRestartsTheEncoding) {
  // With the horizon at 40 the pair's SENDPICP lasts 31 cycles; a later event
  // raises its limit, so its checkpoint must not be resumed from.
  TileProgramSchedule s = schedule({}, {pic(10, 1), xpic(10, 2)}, 40);
  ASSERT_TRUE(s.encoded());
  s.invalidate_encoding();
  s.horizon = 100;
  s.insert_receive_event(2, pic(80, 3, event_kind::route));
  auto again = s.encoded();
  ASSERT_TRUE(again);
  auto full = encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::record);
  ASSERT_TRUE(full);
  EXPECT_EQ((*again)->finish(), full->finish());
  EXPECT_EQ((*again)->row.words[2], 0xF7E00000u);  // 64 cycles
}

TEST(RowEncoder, FailedEncodingsAreNotCached) {
  TileProgramSchedule s = schedule({}, {pic(0, 1)}, 10);
  EXPECT_FALSE(s.encoded());
  EXPECT_EQ(s.encoding, nullptr);
  s.remove_receive_event(0);
  auto ok = s.encoded();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->finish().words, (Words{0x40A00009, 0x43A00000}));
}

TEST(TileProgramSchedule, ClonesShareTheirEncoding) {
  TileProgramSchedule s = long_schedule();
  ASSERT_TRUE(s.encoded());
  TileProgramSchedule copy = s.clone();
  EXPECT_EQ(copy.encoding, s.encoding);
  EXPECT_TRUE(copy.senders.shares_chunk(s.senders, 0));
  copy.insert_sender(copy.senders.len(), sender(14000, 10));
  copy.horizon = 14010;
  EXPECT_EQ(copy.encoding, nullptr);
  EXPECT_EQ(copy.previous_encoding, s.encoding);
  EXPECT_EQ(copy.valid_senders, 70u);
  EXPECT_EQ(s.senders.len(), 70u);
  ASSERT_TRUE(copy.encoded());
  ASSERT_TRUE(s.encoded());
}

// A counted row takes the words a kept row takes and refuses the same word
// indices: the address records of the last index below 2^32 and of 2^32.
TEST(WordCounter, CountsAndRefusesLikeARowBuffer) {
  const auto refused = ExchangeError::schedule("row word offset exceeds u32");
  struct Case {
    uint64_t words;
    bool fits;
  };
  for (const Case c : {Case{0, true}, {0xFFFFFFFF, true}, {uint64_t{1} << 32, false}}) {
    WordCounter counter;
    counter.words = c.words;
    auto send = counter.send_address(1, 8, 2);
    auto base = counter.outgoing_base(3);
    auto receive = counter.receive_address(c.words);
    EXPECT_EQ(send.has_value(), c.fits) << c.words;
    EXPECT_EQ(base.has_value(), c.fits) << c.words;
    EXPECT_EQ(receive.has_value(), c.fits) << c.words;
    if (!c.fits) {
      EXPECT_EQ(send.error(), refused);
      EXPECT_EQ(base.error(), refused);
      EXPECT_EQ(receive.error(), refused);
    }
    counter.push_word(7);
    EXPECT_EQ(counter.word_count(), c.words + 1);
  }
  RowBuffer buffer;
  WordCounter counter;
  for (uint32_t w = 0; w < 300; ++w) {
    buffer.push_word(w);
    counter.push_word(w);
  }
  EXPECT_EQ(counter.word_count(), buffer.word_count());
}

// Checkpoints as resumption reads them: the limit counts for pairs only.
std::vector<Checkpoint> resume_points(const chunked::Chunked<Checkpoint>& checkpoints) {
  std::vector<Checkpoint> out = checkpoints.to_vector();
  for (Checkpoint& c : out) {
    if (c.paired == 0) c.limit = 0;
  }
  return out;
}

// Checks of a receive pair after one or two standalone controls: the pair's
// SENDPICP must start on an even word, with at least one cycle per delay
// word. One control leaves the row at one word, two at two; the pair one
// cycle after the last control needs no delay, two cycles after it one.
// Each check is made by an encoding that counts its words and resumes from
// the counted encoding of the controls alone, as a staged placement makes it,
// and must agree with the full encoding from scratch.
TEST(RowEncoder, CountedChecksAgreeWithFullEncodingsAtTheAlignmentBoundary) {
  struct Case {
    std::vector<ReceiveEvent> before;
    uint32_t pair;
    bool fits;
  };
  const std::vector<ReceiveEvent> one = {pic(5, 1)};
  const std::vector<ReceiveEvent> two = {pic(3, 1), pic(5, 2)};
  const Case cases[] = {
      {one, 6, false}, {one, 7, true}, {one, 8, true},   // odd row: no delay refused, one delay fits
      {two, 6, true},  {two, 7, false}, {two, 8, true},  // even row: one delay refused, none or two fit
  };
  for (const Case& c : cases) {
    TileProgramSchedule s = schedule({}, c.before, 100);
    auto base = s.encoded(Checkpoints::record, Rows::count);
    ASSERT_TRUE(base);
    EXPECT_FALSE((*base)->has_row);
    EXPECT_TRUE((*base)->row.words.empty());
    TileProgramSchedule copy = s.clone();
    copy.insert_receive_event(copy.receive_events.len(), pic(c.pair, 0x40));
    copy.insert_receive_event(copy.receive_events.len(), xpic(c.pair, 0x20));
    EXPECT_EQ(copy.previous_encoding, *base);
    auto counted = copy.encoded(Checkpoints::record, Rows::count);
    auto full = encoding::build_scheduled_program(copy, copy.receive_events, copy.horizon, {}, Checkpoints::record);
    ASSERT_EQ(full.has_value(), c.fits) << "pair at " << c.pair;
    ASSERT_EQ(counted.has_value(), c.fits) << "pair at " << c.pair;
    if (!c.fits) {
      EXPECT_EQ(full.error(), ExchangeError::schedule("SENDPICP instruction alignment"));
      EXPECT_EQ(counted.error(), full.error());
      continue;
    }
    EXPECT_EQ(resume_points((*counted)->checkpoints), resume_points(full->checkpoints)) << "pair at " << c.pair;
    // The row asked for afterwards replaces the counted encoding.
    auto kept = copy.encoded();
    ASSERT_TRUE(kept);
    EXPECT_TRUE((*kept)->has_row);
    EXPECT_NE(*kept, *counted);
    EXPECT_EQ((*kept)->finish(), full->finish());
    EXPECT_EQ(*copy.encoded(Checkpoints::record, Rows::count), *kept);
  }
}

// Uniform draws in [lo, hi] from a seeded generator.
struct Picker {
  std::mt19937 rng;
  uint32_t operator()(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
};

// One random change through the schedule's change methods: a message, a
// receive control or pair, a base write, a removal or a later horizon. False,
// with nothing changed, when the drawn message would overlap another.
bool random_change(TileProgramSchedule& s, Picker& pick) {
  const uint32_t op = pick(0, 9);
  if (op <= 2) {
    Sender x = sender(pick(0, 3000), pick(1, 150), pick(1, 3), pick(0, 0x100), pick(0, 5));
    const uint64_t at = s.senders.partition_point([&](const Sender& o) { return o.start < x.start; });
    const bool overlaps =
        (at > 0 && s.senders[at - 1].end > x.start) || (at < s.senders.len() && s.senders[at].start < x.end);
    if (overlaps) return false;
    s.insert_sender(at, x);
    s.horizon = std::max(s.horizon, x.end);
  } else if (op <= 7) {
    const uint32_t cycle = pick(1, 3200);
    std::vector<ReceiveEvent> add;
    switch (pick(0, 5)) {
      case 0: add = {pic(cycle, pick(0, 0x3FFFF))}; break;
      case 1: add = {xpic(cycle, pick(0, 0x3FFF))}; break;
      case 2: add = {pic(cycle, pick(0, 0x7FFFF), event_kind::route)}; break;
      case 3: add = {base_write(cycle, static_cast<uint8_t>(pick(0, 15)))}; break;
      case 4: add = {pic(cycle, pick(0, 0x3FFFF)), xpic(cycle, pick(0, 0x3FFF))}; break;
      default: add = {xpic(cycle, 0x640, event_kind::teardown), pic(cycle, pick(0, 0x3FFFF))}; break;
    }
    uint64_t at = s.receive_events.partition_point([&](const ReceiveEvent& e) { return e.cycle <= cycle; });
    for (const ReceiveEvent& e : add) s.insert_receive_event(at++, e);
    s.horizon = std::max(s.horizon, cycle);
  } else if (op == 8 && !s.receive_events.empty()) {
    s.remove_receive_event(pick(0, static_cast<uint32_t>(s.receive_events.len() - 1)));
  } else {
    s.invalidate_encoding();
    s.horizon += pick(0, 300);
  }
  return true;
}

// Random changes through the schedule's change methods: every incremental
// encoding must equal a full encoding, and every row must validate.
TEST(RowEncoder, IncrementalEncodingEqualsFullEncoding) {
  Picker pick{std::mt19937(12345)};
  int successes = 0;
  int resumed = 0;
  for (int round = 0; round < 60; ++round) {
    TileProgramSchedule s;
    for (int step = 0; step < 40; ++step) {
      TileProgramSchedule before = s.clone();
      if (!random_change(s, pick)) continue;
      const bool had_base = s.previous_encoding != nullptr;
      auto incremental = s.encoded();
      auto full = encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::record);
      ASSERT_EQ(incremental.has_value(), full.has_value()) << "round " << round << " step " << step;
      if (!incremental) {
        EXPECT_EQ(incremental.error(), full.error());
        s = std::move(before);
        continue;
      }
      ++successes;
      if (had_base) ++resumed;
      const EncodedRow row = (*incremental)->finish();
      ASSERT_EQ(row, full->finish()) << "round " << round << " step " << step;
      ASSERT_EQ(resume_points((*incremental)->checkpoints), resume_points(full->checkpoints));
      auto valid = diagnostic::validate_tile_program(0, s, row.words);
      ASSERT_TRUE(valid) << valid.error().message() << " round " << round << " step " << step;
    }
  }
  EXPECT_GT(successes, 1000);
  EXPECT_GT(resumed, 900);
}

// Random changes, each checked by an encoding that counts its words or keeps
// its row, drawn at random, each resuming from whichever kind the last one
// was: every check must succeed or fail as the full encoding from scratch
// does, with its checkpoints, and every kept row must be the full row.
TEST(RowEncoder, CountedAndKeptEncodingsEqualFullEncodings) {
  Picker pick{std::mt19937(4242)};
  int counted = 0;
  int kept_after_counted = 0;
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    TileProgramSchedule s;
    bool last_counted = false;
    for (int step = 0; step < 40; ++step) {
      TileProgramSchedule before = s.clone();
      if (!random_change(s, pick)) continue;
      const Rows rows = pick(0, 2) == 0 ? Rows::keep : Rows::count;
      auto incremental = s.encoded(Checkpoints::record, rows);
      auto full = encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::record);
      ASSERT_EQ(incremental.has_value(), full.has_value()) << "round " << round << " step " << step;
      if (!incremental) {
        EXPECT_EQ(incremental.error(), full.error());
        ++refused;
        s = std::move(before);
        continue;
      }
      ASSERT_EQ(resume_points((*incremental)->checkpoints), resume_points(full->checkpoints))
          << "round " << round << " step " << step;
      EXPECT_EQ((*incremental)->has_row, rows == Rows::keep);
      if (rows == Rows::keep) {
        ASSERT_EQ((*incremental)->finish(), full->finish()) << "round " << round << " step " << step;
        if (last_counted) ++kept_after_counted;
      } else {
        EXPECT_TRUE((*incremental)->row.words.empty());
        ++counted;
      }
      last_counted = rows == Rows::count;
    }
    // The finished row of whatever the last check left.
    auto row = s.encoded(Checkpoints::skip);
    ASSERT_TRUE(row);
    auto full = encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::skip);
    ASSERT_TRUE(full);
    EXPECT_EQ((*row)->finish(), full->finish()) << "round " << round;
  }
  EXPECT_GT(counted, 700);
  EXPECT_GT(kept_after_counted, 150);
  EXPECT_GT(refused, 50);
}

// A schedule made by random changes, each kept only when the schedule still
// encodes.
TileProgramSchedule random_encodable_schedule(Picker& pick, int changes) {
  TileProgramSchedule s;
  for (int step = 0; step < changes; ++step) {
    TileProgramSchedule before = s.clone();
    if (random_change(s, pick) &&
        !encoding::build_scheduled_program(s, s.receive_events, s.horizon, {}, Checkpoints::skip)) {
      s = std::move(before);
    }
  }
  return s;
}

// Every checkpoint a full encoding records is a point it resumes from: an
// earlier encoding whose only checkpoint is that one gives, for the same
// schedule, the full row again and the full checkpoints from that one on.
// An encoding that skips checkpoints gives the same row, records none, and
// leaves the next encoding nothing to resume from.
TEST(RowEncoder, EveryRecordedCheckpointResumesToTheFullEncoding) {
  Picker pick{std::mt19937(777)};
  auto encode_with = [](const TileProgramSchedule& s, const EncodedSchedule* previous, Checkpoints mode) {
    return encoding::build_scheduled_program(s, s.receive_events, s.horizon,
                                             {previous, s.senders.len(), s.receive_events.len()}, mode);
  };
  constexpr Checkpoints modes[] = {Checkpoints::record, Checkpoints::skip};
  uint64_t tried = 0;
  uint64_t resumed = 0;
  for (int round = 0; round < 25; ++round) {
    const TileProgramSchedule s = random_encodable_schedule(pick, 60);
    auto full = encode_with(s, nullptr, Checkpoints::record);
    ASSERT_TRUE(full) << full.error().message();
    const EncodedRow row = full->finish();
    const std::vector<Checkpoint> points = resume_points(full->checkpoints);
    ASSERT_FALSE(points.empty());

    auto skipped = encode_with(s, nullptr, Checkpoints::skip);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->finish(), row) << "round " << round;
    EXPECT_TRUE(skipped->checkpoints.empty());
    for (Checkpoints mode : modes) {
      auto again = encode_with(s, &*skipped, mode);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->finish(), row) << "round " << round;
      EXPECT_EQ(resume_points(again->checkpoints),
                mode == Checkpoints::record ? points : std::vector<Checkpoint>{});
    }

    for (uint64_t k = 0; k < points.size(); ++k) {
      EncodedSchedule previous;
      previous.row = full->row;
      previous.checkpoints.push(full->checkpoints[k]);
      for (Checkpoints mode : modes) {
        auto again = encode_with(s, &previous, mode);
        ASSERT_TRUE(again) << again.error().message() << " round " << round << " checkpoint " << k;
        ASSERT_EQ(again->finish(), row) << "round " << round << " checkpoint " << k;
        if (mode == Checkpoints::skip) {
          EXPECT_TRUE(again->checkpoints.empty());
          continue;
        }
        // Resumed at checkpoint k, or encoded from the start.
        const std::vector<Checkpoint> got = resume_points(again->checkpoints);
        ASSERT_TRUE(got.size() == points.size() - k || got.size() == points.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), points.end() - static_cast<std::ptrdiff_t>(got.size())));
        ++tried;
        if (got.size() == points.size() - k) ++resumed;
      }
    }
  }
  EXPECT_GT(tried, 500u);
  EXPECT_GT(resumed * 10, tried * 9);
}

}  // namespace
