/*
 * Tests the exchange-row decoder and the checker that compares an encoded row with its schedule.
 * Single words and word pairs are decoded to pin each operation, its cycle count and its printed
 * form. Whole rows from the testing helpers' `encode` are decoded back to timed instructions,
 * where each instruction starts at the cycle the previous one ended. `validate_tile_program` is
 * driven through each mismatch it reports, including the debug log it writes when incoming
 * controls differ. A randomized test then checks that `check_tile_program`, which reuses one
 * `RowCheck` across rows, gives exactly the same outcome as `validate_tile_program` on every row.
 */
#include "vyr_codegen/exchange/program/diagnostic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vyr_codegen/exchange/program/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::exchange::program;
using namespace vyr_codegen::exchange::program::diagnostic;
using namespace vyr_codegen::exchange::program::testing;

using Words = std::vector<uint32_t>;
using Stream = IncomingControlStream;

// Builds a PIC-stream control, so expected operations can be spelled out compactly.
IncomingControl pic_value(uint32_t v) { return {Stream::Pic, v}; }
// Builds an XPIC-stream control; a SENDPICP lists its XPIC control before its PIC control.
IncomingControl xpic_value(uint32_t v) { return {Stream::Xpic, v}; }

// Every validator failure message carries this prefix, and the assertions compare whole messages,
// so any change to the wording breaks them.
std::string reason(const std::string& text) { return "exchange schedule is not encodable: " + text; }

// One decoder case: the row's words (two for a SENDPICP), the single operation they must decode
// to, and its cycle count, which is also the instruction's end and the row total because the
// instruction starts at cycle 0.
struct FormCase {
  Words words;
  PlanOperation operation;
  uint32_t cycles;
};

// Neighbouring cases bracket each form's range: a delay word gives 1 cycle at its low end and
// 524288 at its high end, while the words just outside that range decode as Unknown carrying the
// raw word. Return, Sync and Unknown take 0 cycles.
TEST(RowDecoder, EveryWordForm) {
  const std::vector<FormCase> cases = {
      {{0x43A00000}, op::Return{}, 0},
      {{0x40A00000}, op::Delay{}, 1},
      {{0x40A7FFFF}, op::Delay{}, 524288},
      {{0x40A80000}, op::Unknown{0x40A80000}, 0},
      {{0x409FFFFF}, op::Unknown{0x409FFFFF}, 0},
      {{0x19800600}, op::SetImmediate{8, 1536}, 1},
      {{0x19FFFFFF}, op::SetImmediate{15, 0xFFFFF}, 1},
      {{0x433080A7}, op::WriteBase{false, 3}, 13},
      {{0x43F080A4}, op::WriteBase{true, 15}, 13},
      {{0x438080A0}, op::Unknown{0x438080A0}, 0},
      {{0x64000640}, op::Control{xpic_value(1600)}, 1},
      {{0x67FFFFFF}, op::Control{xpic_value(0x3FFF)}, 4096},
      {{0x60000000}, op::Control{pic_value(0)}, 1},
      {{0x63FFFFFF}, op::Control{pic_value(0x7FFFF)}, 128},
      {{0x68000000}, op::Unknown{0x68000000}, 0},
      {{0xF0000000, 0x00000000}, op::Send{SendEncoding::PicPair, 1, 0, 0, {xpic_value(0), pic_value(0)}}, 1},
      {{0xFFFFFFFF, 0xFFFFFFFF},
       op::Send{SendEncoding::PicPair, 64, 0x3FFFF, 7, {xpic_value(0x3FFF), pic_value(0x7FFFF)}},
       64},
      {{0xF7E0038B, 0x04015000},
       op::Send{SendEncoding::PicPair, 64, 0x71, 3, {xpic_value(0x100), pic_value(0x15000)}},
       64},
      {{0x70100000}, op::Send{SendEncoding::Pic, 1, 0, std::nullopt, {xpic_value(0)}}, 1},
      {{0x71340001}, op::Send{SendEncoding::Pic, 10, 1, std::nullopt, {xpic_value(0x2001)}}, 10},
      {{0x725D0001}, op::Send{SendEncoding::Pic, 19, 0x10001, std::nullopt, {pic_value(0x50001)}}, 19},
      {{0x77FFFFFF}, op::Send{SendEncoding::Pic, 64, 0x3FFFF, std::nullopt, {pic_value(0x7FFFF)}}, 64},
      {{0x77F7FFFF}, op::Send{SendEncoding::Pic, 64, 0x3FFFF, std::nullopt, {xpic_value(0x3FFF)}}, 64},
      {{0x78000000}, op::Send{SendEncoding::Explicit, 1, 0, 0, {}}, 1},
      {{0x7FFFFFFF}, op::Send{SendEncoding::Explicit, 64, 0x3FFFF, 7, {}}, 64},
      {{0x7FE00003}, op::Send{SendEncoding::Explicit, 64, 0, 3, {}}, 64},
      {{0x70000000}, op::Send{SendEncoding::Offset, 1, 0, 0, {}}, 1},
      {{0x77EFFFFF}, op::Send{SendEncoding::Offset, 4096, 0x7FF, 7, {}}, 4096},
      {{0x70004003}, op::Send{SendEncoding::Offset, 65, 0, 3, {}}, 65},
      {{0x418000FF}, op::Sync{0xFF}, 0},
      {{0x41800000}, op::Sync{0}, 0},
      {{0x41800100}, op::Unknown{0x41800100}, 0},
      {{0x00000000}, op::Unknown{0}, 0},
  };
  for (const FormCase& c : cases) {
    // Prints the words of a failing case, so the form that broke is named in the output.
    SCOPED_TRACE(vyr_support::debug(c.words));
    // With no base address every instruction's address stays empty, so only the operation and
    // cycles are compared.
    auto decoded = diagnose_plan_program(c.words, std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->instructions.size(), 1u);
    const DecodedPlanInstruction& i = decoded->instructions[0];
    EXPECT_EQ(i.operation, c.operation) << vyr_support::debug(i.operation);
    EXPECT_EQ(i.start, 0u);
    EXPECT_EQ(i.end, c.cycles);
    EXPECT_EQ(decoded->total_cycles, c.cycles);
    // word_count counts words, not instructions, so the two-word SENDPICP cases give 2 with a
    // single instruction.
    EXPECT_EQ(decoded->word_count, c.words.size());
  }
}

// A schedule whose row uses every form the encoder writes: a base write,
// both standalone controls, a receive-only SENDPICP, and a message with an
// Explicit send, Pic sends of both streams, an Offset send and a SENDPICP.
TileProgramSchedule every_form() {
  // The 400-cycle horizon becomes the end of the final delay and the cycle of the Return in
  // InvertsTheEncoder.
  return schedule({sender(100, 200, 3, 0x40, 2)},
                  {base_write(13, 6), xpic(20, 0x155), pic(30, 0x2AAAA), pic(40, 0x14000),
                   xpic(40, 0x640, event_kind::teardown), xpic(120, 0x2001, event_kind::paired_teardown),
                   pic(130, 0x50001, event_kind::route), pic(150, 0x15000), xpic(150, 0x100)},
                  400);
}

// Starts chain from one instruction to the next: 0, 13, 20, 30, 39 and so on up to 400. Indexes 5
// and 11 are skipped because the SENDPICPs at words 4 and 10 take two words each. The receive-only
// SENDPICP starts at 39 so that its controls land at 39 + 1 = 40, as scheduled, and it runs 61
// words to reach the sender at 100.
TEST(RowDecoder, InvertsTheEncoder) {
  auto row = encode(every_form());
  ASSERT_TRUE(row) << row.error().message();
  // Pins the encoder's exact output, so a change in encoding shows up here before any decoding.
  ASSERT_EQ(row->words, (Words{0x436080A7, 0x64018155, 0x604AAAAA, 0x40A00008, 0xF7800000, 0x19014000, 0x7A400203,
                               0x71340001, 0x725D0001, 0x70000003, 0xF7E0038B, 0x04015000, 0x72C04003, 0x40A00063,
                               0x43A00000}));
  auto decoded = diagnose_plan_program(row->words, std::nullopt);
  ASSERT_TRUE(decoded);
  const std::vector<DecodedPlanInstruction> expected = {
      {op::WriteBase{false, 6}, std::nullopt, 0, 0, 13},
      {op::Control{xpic_value(0x155)}, std::nullopt, 1, 13, 20},
      {op::Control{pic_value(0x2AAAA)}, std::nullopt, 2, 20, 30},
      {op::Delay{}, std::nullopt, 3, 30, 39},
      {op::Send{SendEncoding::PicPair, 61, 0, 0, {xpic_value(0x640), pic_value(0x14000)}}, std::nullopt, 4, 39, 100},
      {op::Send{SendEncoding::Explicit, 19, 0x40, 3, {}}, std::nullopt, 6, 100, 119},
      {op::Send{SendEncoding::Pic, 10, 1, std::nullopt, {xpic_value(0x2001)}}, std::nullopt, 7, 119, 129},
      {op::Send{SendEncoding::Pic, 19, 0x10001, std::nullopt, {pic_value(0x50001)}}, std::nullopt, 8, 129, 148},
      {op::Send{SendEncoding::Offset, 1, 0, 3, {}}, std::nullopt, 9, 148, 149},
      {op::Send{SendEncoding::PicPair, 64, 0x71, 3, {xpic_value(0x100), pic_value(0x15000)}}, std::nullopt, 10, 149,
       213},
      {op::Send{SendEncoding::Offset, 87, 0, 3, {}}, std::nullopt, 12, 213, 300},
      {op::Delay{}, std::nullopt, 13, 300, 400},
      {op::Return{}, std::nullopt, 14, 400, 400},
  };
  // The render is printed on failure, so a mismatch reads as a list of timed lines.
  EXPECT_EQ(decoded->instructions, expected) << decoded->render();
  EXPECT_EQ(decoded->total_cycles, 400u);
  EXPECT_EQ(decoded->word_count, 15u);
  // The encoder's side tables are pinned alongside the words, so any change in the row's layout is
  // caught here too.
  EXPECT_EQ(row->send_addresses, (std::vector<row::SendAddress>{{6, 2, 0, 2}, {10, 2, 196, 2}}));
  EXPECT_EQ(row->receive_address_words, (Words{2, 5, 11}));
  EXPECT_EQ(row->outgoing_base_writes, (std::vector<row::OutgoingBaseWrite>{{0, 6}}));
  TileProgramSchedule s = every_form();
  // For a row that matches its schedule, validation returns the same decoded instructions as the
  // plain decoder.
  auto valid = validate_tile_program(0, s, row->words);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(valid->instructions, expected);
}

// An empty span is not an error: it yields no instructions, zero cycles and empty renders.
// render_around_address also gives "" here instead of picking a line.
TEST(RowDecoder, EmptyAndShortRows) {
  auto empty = diagnose_plan_program({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->instructions.empty());
  EXPECT_EQ(empty->total_cycles, 0u);
  EXPECT_EQ(empty->word_count, 0u);
  EXPECT_EQ(empty->render(), "");
  EXPECT_EQ(empty->render_around_address(0x4C000, 12), "");

  auto ret = diagnose_plan_program(Words{0x43A00000}, std::nullopt);
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->render(), "word+0 cycles=0..0 Return\n");

  // This delay word lasts 1000 cycles, and the Return after it both starts and ends at 1000
  // because Return takes no cycles.
  auto delayed = diagnose_plan_program(Words{0x40A003E7, 0x43A00000}, std::nullopt);
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->render(), "word+0 cycles=0..1000 Delay\nword+1 cycles=1000..1000 Return\n");
  EXPECT_EQ(delayed->total_cycles, 1000u);

  // Decoding goes on past Return and unknown words.
  auto after = diagnose_plan_program(Words{0x43A00000, 0x12345678, 0x40A00001}, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->instructions.size(), 3u);
  EXPECT_EQ(after->total_cycles, 2u);
}

TEST(RowDecoder, Failures) {
  // A SENDPICP first word in the last position has no payload word, so decoding stops with an
  // error instead of reading past the span.
  EXPECT_EQ(diagnose_plan_program(Words{0x40A00001, 0xF0000000}, std::nullopt).error(),
            ExchangeError::schedule("truncated SENDPICP payload"));
  // 8192 delays of 524288 cycles reach 2^32.
  Words longest(8191, 0x40A7FFFF);
  longest.push_back(0x40A7FFFE);
  auto fits = diagnose_plan_program(longest, std::nullopt);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->total_cycles, 0xFFFFFFFFu);
  longest.back() = 0x40A7FFFF;
  EXPECT_EQ(diagnose_plan_program(longest, std::nullopt).error(),
            ExchangeError::schedule("diagnostic event horizon overflow"));
  // The last word's address must fit 32 bits.
  EXPECT_TRUE(diagnose_plan_program(Words{0x43A00000}, 0xFFFFFFFC));
  EXPECT_EQ(diagnose_plan_program(Words{0x43A00000, 0x43A00000}, 0xFFFFFFFC).error(),
            ExchangeError::schedule("diagnostic row address overflow"));
}

TEST(RowDecoder, PrintedForms) {
  // Renders only the first instruction. It uses EXPECT rather than ASSERT so the lambda can still
  // return a string; a decode failure yields "" and a second failure at the comparison.
  auto line = [](Words words, std::optional<uint32_t> base) {
    auto d = diagnose_plan_program(words, base);
    EXPECT_TRUE(d);
    return d ? d->instructions.at(0).render() : std::string();
  };
  EXPECT_EQ(line({0x19800600}, std::nullopt), "word+0 cycles=0..1 SetImmediate { register: 8, value: 1536 }");
  EXPECT_EQ(line({0x64000640}, std::nullopt),
            "word+0 cycles=0..1 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })");
  // An Unknown word prints as its raw value in decimal.
  EXPECT_EQ(line({0x438080A0}, std::nullopt), "word+0 cycles=0..0 Unknown(1132495008)");
  EXPECT_EQ(line({0x7FE00003}, std::nullopt),
            "word+0 cycles=0..64 Send { encoding: Explicit, words: 64, raw_operand: 0, send_control: Some(3), "
            "controls: [] }");
  // With a base the location is the hex address, zero-padded to at least five digits: 0x10 prints
  // as 0x00010, while 0x123456 keeps all six digits.
  EXPECT_EQ(line({0x433080A7}, 0x4C0A0), "0x4c0a0 cycles=0..13 WriteBase { incoming: false, register: 3 }");
  EXPECT_EQ(line({0x418000FF}, 0x10), "0x00010 cycles=0..0 Sync(255)");
  EXPECT_EQ(line({0x43A00000}, 0x123456), "0x123456 cycles=0..0 Return");
  EXPECT_EQ(line({0x70100000}, std::nullopt),
            "word+0 cycles=0..1 Send { encoding: Pic, words: 1, raw_operand: 0, send_control: None, controls: "
            "[IncomingControl { stream: Xpic, value: 0 }] }");

  // Two controls at cycle 10 become a receive-only SENDPICP at word 2. It starts at 9 so its
  // controls land at 9 + 1 = 10, and its 64 words end it at 73.
  auto pair = encode(schedule({}, {pic(10, 0x14000), xpic(10, 0x123)}, 100));
  ASSERT_TRUE(pair);
  auto decoded = diagnose_plan_program(pair->words, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->instructions[2].render(),
            "word+2 cycles=9..73 Send { encoding: PicPair, words: 64, raw_operand: 0, send_control: Some(0), "
            "controls: [IncomingControl { stream: Xpic, value: 291 }, IncomingControl { stream: Pic, value: 81920 "
            "}] }");

  // address = base + 4 × word_index: word 2 at base 0x4C000 is 0x4C008, and at base 0x10 it is
  // 0x18.
  auto based = diagnose_plan_program(Words{0x40A00000, 0x40A00000, 0x43A00000}, 0x4C000);
  ASSERT_TRUE(based);
  EXPECT_EQ(based->instructions[2].address, 0x4C008u);
  EXPECT_EQ(based->instructions[2].render(), "0x4c008 cycles=2..2 Return");
  auto low = diagnose_plan_program(Words{0x40A00000, 0x40A00000, 0x43A00000}, 0x10);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->instructions[2].render(), "0x00018 cycles=2..2 Return");
}

// Lines of a render, without their text after the location.
std::vector<std::string> marked_locations(const std::string& text) {
  // Keeps each line up to the first space found from index 2 on. Starting at 2 skips the space
  // after a "> " or "  " marker, so the marker and location survive while the "cycles=" text is
  // dropped.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    out.push_back(line.substr(0, line.find(' ', 2)));
    at = end + 1;
  }
  return out;
}

// Addresses run: delay at 0x4C000, SENDPICP covering 0x4C004–0x4C00B, six delays at
// 0x4C00C–0x4C020, Return at 0x4C024. That is ten words and nine instructions.
TEST(RowDecoder, RenderAroundAnAddress) {
  // Words: delay, SENDPICP (two words), six delays, Return.
  Words words = {0x40A00000, 0xF0000000, 0x00000000};
  for (int i = 0; i < 6; ++i) words.push_back(0x40A00000);
  words.push_back(0x43A00000);
  auto d = diagnose_plan_program(words, 0x4C000);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->instructions.size(), 9u);
  // The second word of the SENDPICP marks the SENDPICP.
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C008, 1)),
            (std::vector<std::string>{"  0x4c000", "> 0x4c004", "  0x4c00c"}));
  // Even an unaligned address marks the instruction whose bytes contain it: 0x4C00B is the last
  // byte of the SENDPICP.
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C00B, 0)), (std::vector<std::string>{"> 0x4c004"}));
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C00C, 0)), (std::vector<std::string>{"> 0x4c00c"}));
  // Before the row: the first line; past its end: the last line.
  EXPECT_EQ(marked_locations(d->render_around_address(0x4BFFC, 2)),
            (std::vector<std::string>{"> 0x4c000", "  0x4c004", "  0x4c00c"}));
  EXPECT_EQ(marked_locations(d->render_around_address(0x50000, 2)),
            (std::vector<std::string>{"  0x4c01c", "  0x4c020", "> 0x4c024"}));
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C028, 0)), (std::vector<std::string>{"> 0x4c024"}));
  // A window of at most 2 x context + 1 lines.
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C014, 2)),
            (std::vector<std::string>{"  0x4c00c", "  0x4c010", "> 0x4c014", "  0x4c018", "  0x4c01c"}));
  // A context larger than the row gives every instruction once: nine lines.
  EXPECT_EQ(marked_locations(d->render_around_address(0x4C014, 100)).size(), 9u);
  // The line itself: marker, space, printed instruction.
  EXPECT_EQ(d->render_around_address(0x4C024, 0), "> 0x4c024 cycles=8..8 Return\n");

  // Without a base address the first instruction is chosen.
  auto plain = diagnose_plan_program(words, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(marked_locations(plain->render_around_address(0x4C010, 1)),
            (std::vector<std::string>{"> word+0", "  word+1"}));
}

// A 10-cycle horizon needs instructions totalling exactly 10 cycles before the Return: one delay
// of 10 passes and a delay of 9 does not.
TEST(ValidateTileProgram, ChecksInOrder) {
  TileProgramSchedule s = schedule({}, {}, 10);
  EXPECT_TRUE(validate_tile_program(0, s, Words{0x40A00009, 0x43A00000}));
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00008, 0x43A00000}).error().message(),
            reason("encoded tile horizon mismatch"));
  // The horizon is checked before unknown words.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00008, 0x438080A0, 0x43A00000}).error().message(),
            reason("encoded tile horizon mismatch"));
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00009, 0x438080A0, 0x43A00000}).error().message(),
            reason("unknown encoded exchange instruction"));
  // A truncated SENDPICP fails decoding and is reported with the same prefixed schedule message.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00009, 0xF0000000}).error().message(),
            reason("truncated SENDPICP payload"));
}

// A base write takes 13 cycles, so with a 13-cycle horizon it must be the first instruction. The
// expected pair also fixes which register is written and that the write is outgoing.
TEST(ValidateTileProgram, OutgoingBaseWrites) {
  TileProgramSchedule s = schedule({}, {base_write(13, 6)}, 13);
  EXPECT_TRUE(validate_tile_program(0, s, Words{0x436080A7, 0x43A00000}));
  EXPECT_EQ(validate_tile_program(0, s, Words{0x435080A7, 0x43A00000}).error().message(),
            reason("encoded outgoing base mismatch"));
  // An incoming base write is not an outgoing one.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x436080A4, 0x43A00000}).error().message(),
            reason("encoded outgoing base mismatch"));
  // A leading delay makes the row 14 cycles long, which is caught as a horizon mismatch rather
  // than as a base mismatch.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00000, 0x436080A7, 0x43A00000}).error().message(),
            reason("encoded tile horizon mismatch"));
  TileProgramSchedule none = schedule({}, {}, 13);
  // A base write that the schedule does not expect is also a mismatch.
  EXPECT_EQ(validate_tile_program(0, none, Words{0x436080A7, 0x43A00000}).error().message(),
            reason("encoded outgoing base mismatch"));
}

TEST(ValidateTileProgram, IncomingControls) {
  // A receive-only SENDPICP gives both controls at start + 1 and no interval.
  TileProgramSchedule pair = schedule({}, {pic(10, 0x14000), xpic(10, 0x123)}, 100);
  auto row = encode(pair);
  ASSERT_TRUE(row);
  EXPECT_TRUE(validate_tile_program(0, pair, row->words));

  TileProgramSchedule s = schedule({}, {pic(10, 5), xpic(20, 6)}, 20);
  EXPECT_TRUE(validate_tile_program(0, s, Words{0x60480005, 0x64024006, 0x43A00000}));
  // Captures debug-level log events, so the structured fields of the mismatch report can be read
  // back.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  EXPECT_EQ(validate_tile_program(7, s, Words{0x60480005, 0x64024007, 0x43A00000}).error().message(),
            reason("encoded incoming-control mismatch"));
  auto events = capture.find("encoded incoming controls differ from the phase schedule");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, vyr_support::log::Level::Debug);
  EXPECT_EQ(e.target, "vyr_codegen::exchange::program::diagnostic");
  EXPECT_EQ(e.field_text("tile"), "7");
  // Controls are compared as ordered (cycle, control) lists, and first_mismatch is the first
  // differing index: here index 1, the XPIC control.
  EXPECT_EQ(e.field_text("first_mismatch"), "1");
  EXPECT_EQ(e.field_text("actual_len"), "2");
  EXPECT_EQ(e.field_text("expected_len"), "2");
  EXPECT_EQ(e.field_text("actual"), "Some((20, IncomingControl { stream: Xpic, value: 7 }))");
  EXPECT_EQ(e.field_text("expected"), "Some((20, IncomingControl { stream: Xpic, value: 6 }))");
  EXPECT_EQ(e.field_text("actual_window"),
            "[(10, IncomingControl { stream: Pic, value: 5 }), (20, IncomingControl { stream: Xpic, value: 7 })]");

  // A missing control: the shorter list is a prefix of the longer.
  capture.clear();
  // The second control becomes a delay: the actual list has one entry, so index 1 is None and the
  // window shows only the PIC control.
  EXPECT_EQ(validate_tile_program(7, s, Words{0x60480005, 0x40A00009, 0x43A00000}).error().message(),
            reason("encoded incoming-control mismatch"));
  events = capture.find("encoded incoming controls differ from the phase schedule");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("first_mismatch"), "1");
  EXPECT_EQ(events[0].field_text("actual"), "None");
  EXPECT_EQ(events[0].field_text("actual_window"), "[(10, IncomingControl { stream: Pic, value: 5 })]");
  // A control one cycle late.
  EXPECT_EQ(validate_tile_program(7, s, Words{0x60500005, 0x64020006, 0x43A00000}).error().message(),
            reason("encoded incoming-control mismatch"));
}

// Ten PIC controls at cycles 10 to 100, each one cycle after its word starts. The sixth control
// carries value 99 instead of 6, so the first mismatch is index 5. The expected window keeps three
// entries on each side of it: indexes 2 to 8, cycles 30 to 90, seven entries.
TEST(ValidateTileProgram, ControlWindowIsCutToSevenEntries) {
  std::vector<ReceiveEvent> events;
  Words words;
  for (uint32_t i = 1; i <= 10; ++i) {
    events.push_back(pic(10 * i, i));
    // ORs the control value into an otherwise fixed control word, so only the sixth word differs
    // from the schedule.
    words.push_back(0x60480000 | (i == 6 ? 99 : i));
  }
  words.push_back(0x43A00000);
  TileProgramSchedule s = schedule({}, events, 100);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  ASSERT_FALSE(validate_tile_program(1, s, words));
  auto found = capture.find("encoded incoming controls differ from the phase schedule");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field_text("first_mismatch"), "5");
  const std::string window = *found[0].field_text("expected_window");
  // Entries 2 to 8: three before the mismatch and three after it.
  EXPECT_EQ(window.substr(0, 5), "[(30,");
  EXPECT_EQ(window.substr(window.size() - 48), "(90, IncomingControl { stream: Pic, value: 9 })]");
  EXPECT_EQ(std::count(window.begin(), window.end(), '('), 7);
}

// sender(0, 10) expects sending over cycles 0 to 10. The sends must cover that span with no gap,
// start on time and not run past it; sends that follow each other directly chain into one
// interval.
TEST(ValidateTileProgram, SenderIntervals) {
  TileProgramSchedule s = schedule({sender(0, 10)}, {}, 15);
  // One Explicit send of ten units, then a delay.
  EXPECT_TRUE(validate_tile_program(0, s, Words{0x79200001, 0x40A00004, 0x43A00000}));
  // Split 4 + 6 still chains.
  EXPECT_TRUE(validate_tile_program(0, s, Words{0x78600001, 0x70A00001, 0x40A00004, 0x43A00000}));
  // Nine units do not reach the sender's end.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x79000001, 0x40A00005, 0x43A00000}).error().message(),
            reason("encoded sender interval mismatch"));
  // A gap inside the message.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x78600001, 0x40A00000, 0x70800001, 0x40A00004, 0x43A00000})
                .error()
                .message(),
            reason("encoded sender interval mismatch"));
  // Starting late.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A00000, 0x79000001, 0x40A00004, 0x43A00000}).error().message(),
            reason("encoded sender interval mismatch"));
  // No sends at all while the schedule has a sender.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x40A0000E, 0x43A00000}).error().message(),
            reason("encoded sender interval mismatch"));
  // A sender that no interval overlaps.
  TileProgramSchedule two = schedule({sender(0, 10), sender(12, 3)}, {}, 15);
  // The sends cover only the first sender, so the second sender at cycle 12 has no overlapping
  // interval and the row fails.
  EXPECT_EQ(validate_tile_program(0, two, Words{0x79200001, 0x40A00004, 0x43A00000}).error().message(),
            reason("encoded sender interval mismatch"));
  // A send outside every sender.
  EXPECT_EQ(validate_tile_program(0, s, Words{0x79200001, 0x78800001, 0x43A00000}).error().message(),
            reason("unexpected encoded outgoing interval"));
  // A send with control 0 sends nothing.
  TileProgramSchedule quiet = schedule({}, {}, 10);
  // A send whose control is 0 is not counted as sending, so it needs no sender; the same send with
  // control 1 does.
  EXPECT_TRUE(validate_tile_program(0, quiet, Words{0x79200000, 0x43A00000}));
  EXPECT_EQ(validate_tile_program(0, quiet, Words{0x79200001, 0x43A00000}).error().message(),
            reason("unexpected encoded outgoing interval"));
}

// Outcome of a check: empty when the row passes, else the message.
template <class R>
std::string outcome(const R& r) {
  // Turns either result type into a string, empty on success, so the outcomes of the two checkers
  // compare directly.
  return r ? std::string() : r.error().message();
}

TEST(ValidateTileProgram, CheckWhileDecodingAgreesWithTheDecodedRow) {
  // Encoded rows of random schedules, checked against their own schedule and
  // against changed ones, and with single words changed: each check of one
  // list gives the outcome of the check of the decoded instructions.
  std::mt19937 rng(5);
  // If anything from one row leaked into the next row's check through these shared lists, it would
  // show up as a differing outcome.
  RowCheck lists;  // kept from row to row, as a phase's rows share it
  size_t passed = 0;
  size_t failed = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Sender> senders;
    std::vector<ReceiveEvent> events;
    uint32_t cycle = 0;
    for (int k = 0; k < 6; ++k) {
      // Events are 20 to 139 cycles apart. After a sender the cycle jumps 110 more, so a message
      // and the next event are spaced apart.
      cycle += 20 + rng() % 120;
      switch (rng() % 4) {
        case 0: senders.push_back(sender(cycle, 1 + rng() % 100, 1 + rng() % 3)); cycle += 110; break;
        case 1: events.push_back(pic(cycle, rng() % 0x40000)); break;
        case 2: events.push_back(xpic(cycle, rng() % 0x2000)); break;
        default:
          events.push_back(xpic(cycle, rng() % 0x2000));
          events.push_back(pic(cycle, rng() % 0x40000));
          break;
      }
    }
    const uint32_t horizon = cycle + 120 + rng() % 50;
    TileProgramSchedule s = schedule(senders, events, horizon);
    auto row = encode(s);
    // Some random schedules cannot be encoded; those rounds are skipped rather than failed.
    if (!row) continue;
    std::vector<TileProgramSchedule> against;
    // The matching schedule comes first; the variants below each differ in one respect that should
    // make the row fail.
    against.push_back(s);
    against.push_back(schedule(senders, events, horizon + 1));
    if (!events.empty()) {
      std::vector<ReceiveEvent> moved = events;
      moved[rng() % moved.size()].cycle += 1;
      // Moving one event by a cycle can break the order by cycle, so the list is sorted again
      // before the schedule is built.
      std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.cycle < b.cycle; });
      against.push_back(schedule(senders, moved, horizon));
    }
    // Dropping the senders leaves the row's sends with no sender to match.
    if (!senders.empty()) against.push_back(schedule({}, events, horizon));
    std::vector<Words> rows = {row->words};
    for (int m = 0; m < 3; ++m) {
      Words changed = row->words;
      // A single flipped bit can change a delay, a value or an opcode, or turn a word unknown,
      // reaching many different failure paths.
      changed[rng() % changed.size()] ^= 1u << (rng() % 32);
      rows.push_back(changed);
    }
    rows.push_back(Words(row->words.begin(), row->words.end() - 1));  // no return
    for (const TileProgramSchedule& schedule : against) {
      for (const Words& words : rows) {
        const std::string expected = outcome(validate_tile_program(3, schedule, words));
        // Both checkers must agree on pass or fail and also on the exact message.
        EXPECT_EQ(outcome(check_tile_program(3, schedule, words, lists)), expected);
        (expected.empty() ? passed : failed) += 1;
      }
    }
  }
  // Both sides of the check were met.
  EXPECT_GT(passed, 100u);
  EXPECT_GT(failed, 100u);
}

}  // namespace

