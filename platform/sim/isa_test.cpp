/*
 * Checks the decoder against words worked out by hand. Each case pairs a word with the Instruction
 * it should decode to, built by make from named fields, and compares whole structs with the
 * defaulted equality, so a field set where none was expected fails the test. Further tests cover
 * the two-word SendPicPair, the cycle counts rows rely on, and marker recognition. A word matching
 * no form must come back as Unknown with every field at its default.
 */
#include "sim/isa.hpp"

#include <gtest/gtest.h>

namespace vyr_sim::isa {
namespace {

struct Case {
  uint32_t word;
  Instruction expected;
};

// Builds an expected Instruction from name and value pairs. A name matching none of the checks
// below changes nothing. A "pic" or "xpic" entry also sets its has_ flag, as decode does. Fields
// left unnamed keep their defaults, so words stays 1 unless given.
Instruction make(Op op, std::initializer_list<std::pair<const char*, uint32_t>> fields) {
  Instruction in;
  in.op = op;
  for (auto [name, v] : fields) {
    std::string_view n(name);
    if (n == "d") in.d = static_cast<uint8_t>(v);
    if (n == "s") in.s = static_cast<uint8_t>(v);
    if (n == "b") in.b = static_cast<uint8_t>(v);
    if (n == "i") in.i = static_cast<uint8_t>(v);
    if (n == "imm") in.imm = v;
    if (n == "address") in.address = v;
    if (n == "control") in.control = static_cast<uint8_t>(v);
    if (n == "pic") {
      in.pic = v;
      in.has_pic = true;
    }
    if (n == "xpic") {
      in.xpic = v;
      in.has_xpic = true;
    }
    if (n == "words") in.words = static_cast<uint8_t>(v);
  }
  return in;
}

TEST(Decode, HandComputedWords) {
  // Worked examples: 0x22308000 has low half 0x8000, which sign-extends through int16_t to
  // 0xFFFF8000. 0x1877FFFF gives the Call target 0x7FFFF << 2 = 0x1FFFFC. The Unknown words sit
  // just past a form's edge: 0x40A80000 is one above the last Delay word, 0x40A00000 + 0x7FFFF.
  // 0x18080000 has bit 19 set, which the Call mask requires clear.
  const Case cases[] = {
      // Immediates, the three-word large set, additions with sign extension.
      {0x1904C018, make(Op::SetImmediate, {{"d", 0}, {"imm", 0x4C018}})},
      {0x19E00000, make(Op::SetImmediate, {{"d", 14}, {"imm", 0}})},
      {0x19FFFFFF, make(Op::SetImmediate, {{"d", 15}, {"imm", 0xFFFFF}})},
      {0x4255A00C, make(Op::ShiftLeft12, {{"d", 5}, {"s", 5}})},
      {0x22BBFFF8, make(Op::AddImmediate, {{"d", 11}, {"s", 11}, {"imm", 0xFFFFFFF8}})},
      {0x2200FFFF, make(Op::AddImmediate, {{"d", 0}, {"s", 0}, {"imm", 0xFFFFFFFF}})},
      {0x22BB0008, make(Op::AddImmediate, {{"d", 11}, {"s", 11}, {"imm", 8}})},
      {0x22307FFF, make(Op::AddImmediate, {{"d", 3}, {"s", 0}, {"imm", 0x7FFF}})},
      {0x22308000, make(Op::AddImmediate, {{"d", 3}, {"s", 0}, {"imm", 0xFFFF8000}})},
      // Calls by link register, branches.
      {0x18917004, make(Op::Call, {{"s", 9}, {"imm", 0x5C010}})},
      {0x18A13000, make(Op::Call, {{"s", 10}, {"imm", 0x4C000}})},
      {0x1877FFFF, make(Op::Call, {{"s", 7}, {"imm", 0x1FFFFC}})},
      {0x43000000, make(Op::BranchRegister, {{"s", 0}})},
      {0x43A00000, make(Op::BranchRegister, {{"s", 10}})},
      {0x13017040, make(Op::BranchIfZero, {{"s", 0}, {"imm", 0x5C100}})},
      {0x13217040, make(Op::BranchIfZero, {{"s", 2}, {"imm", 0x5C100}})},
      // Slot and debug memory forms.
      {0x01B4F003, make(Op::Load, {{"b", 11}, {"d", 4}, {"i", 15}, {"imm", 3}})},
      {0x01F01000, make(Op::Load, {{"b", 15}, {"d", 0}, {"i", 1}, {"imm", 0}})},
      {0x4FB0F005, make(Op::Store, {{"b", 11}, {"s", 0}, {"i", 15}, {"imm", 5}})},
      {0x4F10F000, make(Op::Store, {{"b", 1}, {"s", 0}, {"i", 15}, {"imm", 0}})},
      // Control register moves.
      {0x438080A0, make(Op::Put, {{"s", 8}, {"imm", 0xA0}})},
      {0x436080A7, make(Op::Put, {{"s", 6}, {"imm", 0xA7}})},
      {0x43F080A7, make(Op::Put, {{"s", 15}, {"imm", 0xA7}})},
      {0x43308070, make(Op::Put, {{"s", 3}, {"imm", 0x70}})},
      {0x41000070, make(Op::Get, {{"d", 0}, {"imm", 0x70}})},
      {0x41010070, make(Op::Get, {{"d", 1}, {"imm", 0x70}})},
      {0x41000001, make(Op::Get, {{"d", 0}, {"imm", 0x01}})},
      {0x410000A2, make(Op::Get, {{"d", 0}, {"imm", 0xA2}})},
      // Synchronisation, breaks, handshakes.
      {0x41800003, make(Op::Sync, {{"imm", 3}})},
      {0x418000FF, make(Op::Sync, {{"imm", 0xFF}})},
      {0x41801000, make(Op::Break, {{"imm", 0}})},
      {0x41801001, make(Op::Break, {{"imm", 1}})},
      {0x40C00000, make(Op::IdleHandshake, {{"imm", 0}})},
      {0x40C00001, make(Op::IdleHandshake, {{"imm", 1}})},
      // Row forms at their edges.
      {0x40A00000, make(Op::Delay, {{"imm", 1}})},
      {0x40A7FFFF, make(Op::Delay, {{"imm", 0x80000}})},
      {0x63FFFFFF, make(Op::PicControl, {{"imm", 128}, {"pic", 0x7FFFF}})},
      {0x60383FFF, make(Op::PicControl, {{"imm", 8}, {"pic", 0x3FFF}})},
      {0x67FFFFFF, make(Op::XpicControl, {{"imm", 4096}, {"xpic", 0x3FFF}})},
      {0x77EFFFFF, make(Op::SendOffset, {{"imm", 4096}, {"address", 0x7FF}, {"control", 7}})},
      {0x70000003, make(Op::SendOffset, {{"imm", 1}, {"control", 3}})},
      {0x70204003, make(Op::SendOffset, {{"imm", 66}, {"control", 3}})},
      {0x7FFFFFFF, make(Op::SendExplicit, {{"imm", 64}, {"address", 0x3FFFF}, {"control", 7}})},
      {0x78000003, make(Op::SendExplicit, {{"imm", 1}, {"control", 3}})},
      {0x78201FFB, make(Op::SendExplicit, {{"imm", 2}, {"address", 0x3FF}, {"control", 3}})},
      {0x705C5678, make(Op::SendPic, {{"imm", 3}, {"pic", 0x45678}})},
      {0x70141ABC, make(Op::SendPic, {{"imm", 1}, {"xpic", 0x3ABC}})},
      // Nothing the card knows.
      {0x00000000, make(Op::Unknown, {})},
      {0x40A80000, make(Op::Unknown, {})},
      {0x18080000, make(Op::Unknown, {})},
      {0x41802000, make(Op::Unknown, {})},
      {0x42000000, make(Op::Unknown, {})},
  };
  // The word is streamed in hex after the comparison so a failure names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.word), c.expected) << std::hex << c.word;
  }
}

// Trace of the first word, 0xF8600807: bits 21-26 hold 3, so n is 4. Bits 3-20 hold 0x100. Bit 27
// is set, so PIC becomes 0x1234 | 1 << 18 = 0x41234. XPIC is 0x80141234 >> 18 = 0x2005.
TEST(Decode, SendPicPairTakesItsControlsFromBothWords) {
  // Four 4-byte units from address field 0x100, control 7, PIC bit 18 set in
  // the first word; XPIC 0x2005 and PIC low bits 0x1234 in the second.
  const Instruction in = decode(0xF8600807, 0x80141234);
  EXPECT_EQ(in, make(Op::SendPicPair, {{"imm", 4}, {"address", 0x100}, {"control", 7}, {"pic", 0x41234},
                                       {"xpic", 0x2005}, {"words", 2}}));
  // Bit 27 clear: the PIC value's bit 18 is clear.
  EXPECT_EQ(decode(0xF0000004, 0x0003FFFF).pic, 0x3FFFFu);
  // XPIC is the second word shifted right by 18, and 0x3FFFF fills only the low 18 bits, so
  // nothing is left.
  EXPECT_EQ(decode(0xF0000004, 0x0003FFFF).xpic, 0u);
}

// 0x40A00009 is a Delay of 9 + 1 = 10 cycles. Puts to 0xA7 or 0xA4 (the base registers) cost 13.
// Puts to 0xA0 or 0xA6 are not fabric words, so they cost 0. SetImmediate is the one non-fabric
// form that costs a cycle.
TEST(Decode, RowCyclesAreTheInstructionDurations) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x40A00009, 10},  {0x40A7FFFF, 0x80000}, {0x19812345, 1}, {0x436080A7, 13}, {0x430080A4, 13},
      {0x438080A0, 0},   {0x438080A6, 0},       {0x41800003, 0}, {0x43A00000, 0},  {0x60383FFF, 8},
      {0x67FFFFFF, 4096}, {0x7FFFFFFF, 64},     {0x77EFFFFF, 4096},
  };
  for (auto [word, cycles] : cases) EXPECT_EQ(row_cycles(decode(word)), cycles) << std::hex << word;
}

TEST(Decode, MarkersHaveZeroInBitsSixteenToTwentyThree) {
  EXPECT_TRUE(is_marker(0xF8000000));
  EXPECT_TRUE(is_marker(0xF800FF00));
  EXPECT_TRUE(is_marker(0xF8001704));
  EXPECT_FALSE(is_marker(0xF8010000));
  // This word has 0xF8 in its top byte, but 0x60 in bits 16-23 keeps it from being a marker. The
  // same word starts the SendPicPair test above.
  EXPECT_FALSE(is_marker(0xF8600807));
  EXPECT_FALSE(is_marker(0xF9000000));
  EXPECT_FALSE(is_marker(0x78000000));
}

}  // namespace
}  // namespace vyr_sim::isa
