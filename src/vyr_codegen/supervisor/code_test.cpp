/*
 * Tests the supervisor instruction encoders against expected words. It covers a table of single
 * encoder calls with their words or error text, the chunked additions, code address arithmetic and
 * its overflow limits, and the placement of data blocks after the code by finish.
 */
#include "vyr_codegen/supervisor/code.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::supervisor::CodegenError;
using vyr_codegen::supervisor::CodegenResult;
using vyr_codegen::supervisor::TileCode;
using Words = std::vector<uint32_t>;

// The words one encoder call adds, or its error message.
struct Case {
  std::string name;
  CodegenResult<void> (*encode)(TileCode&);
  // The words expected in the code afterwards, even when the call fails.
  Words words;
  // Empty when the call must succeed; otherwise the operand text that follows the instruction
  // error prefix.
  std::string error;
};

TEST(TileCode, Encoders) {
  // The failing branch cases still expect the pending word 0x13000000, because pending_branch adds
  // it before complete_branch rejects the target.
  const std::vector<Case> cases = {
      {"setzi below 0x100000", [](TileCode& c) { return c.setzi(15, 0xFFFFF); }, {0x19FFFFFF}, ""},
      {"setzi of 0x100000", [](TileCode& c) { return c.setzi(5, 0x100000); }, {0x19500100, 0x4255A00C, 0x22550000},
       ""},
      {"setzi of a 32-bit value", [](TileCode& c) { return c.setzi(0, 0xFFFFFFFF); },
       {0x190FFFFF, 0x4200A00C, 0x22000FFF}, ""},
      {"setzi register 16", [](TileCode& c) { return c.setzi(16, 0); }, {}, "setzi operand"},
      {"call", [](TileCode& c) { return c.call(0x4C0C0); }, {0x18913030}, ""},
      {"call of the highest target", [](TileCode& c) { return c.call(0x1FFFFC); }, {0x1897FFFF}, ""},
      {"call of 0x200000", [](TileCode& c) { return c.call(0x200000); }, {}, "call operand"},
      {"call of an unaligned target", [](TileCode& c) { return c.call(0x4C0C2); }, {}, "call operand"},
      {"routine call", [](TileCode& c) { return c.routine_call(0x5C000); }, {0x18A17000}, ""},
      {"routine call of an unaligned target", [](TileCode& c) { return c.routine_call(0x5C001); }, {},
       "call operand"},
      {"barrier call", [](TileCode& c) { return c.barrier_call(0x4C080); }, {0x18713020}, ""},
      {"barrier call of 0x200000", [](TileCode& c) { return c.barrier_call(0x200000); }, {}, "call operand"},
      {"jump", [](TileCode& c) { return c.jump(0x4C040); }, {0x1904C040, 0x43000000}, ""},
      {"add -32768 to the stack", [](TileCode& c) { return c.add_immediate(-32768); }, {0x22BB8000}, ""},
      {"add 32767 to the stack", [](TileCode& c) { return c.add_immediate(32767); }, {0x22BB7FFF}, ""},
      {"add -32769 to the stack", [](TileCode& c) { return c.add_immediate(-32769); }, {}, "add immediate operand"},
      {"add 32768 to the stack", [](TileCode& c) { return c.add_immediate(32768); }, {}, "add immediate operand"},
      {"load the last slot into register 15", [](TileCode& c) { return c.load_slot(15, 0xFFF); }, {0x01BFFFFF}, ""},
      {"load into register 16", [](TileCode& c) { return c.load_slot(16, 0); }, {}, "ld32 operand"},
      {"load slot 0x1000", [](TileCode& c) { return c.load_slot(0, 0x1000); }, {}, "ld32 operand"},
      {"store the last slot", [](TileCode& c) { return c.store_slot(0xFFF); }, {0x4FB0FFFF}, ""},
      {"store slot 0x1000", [](TileCode& c) { return c.store_slot(0x1000); }, {}, "st32 operand"},
      {"branch on register 0", [](TileCode& c) { return c.complete_branch(c.pending_branch(0), 0x64010); },
       {0x13019004}, ""},
      {"branch on register 2 to the highest target",
       [](TileCode& c) { return c.complete_branch(c.pending_branch(2), 0x1FFFFC); }, {0x1327FFFF}, ""},
      {"branch to an unaligned target", [](TileCode& c) { return c.complete_branch(c.pending_branch(0), 0x64012); },
       {0x13000000}, "brz operand"},
      {"branch to 0x200000", [](TileCode& c) { return c.complete_branch(c.pending_branch(0), 0x200000); },
       {0x13000000}, "brz operand"},
  };
  for (const Case& c : cases) {
    // A fresh TileCode for each case, so each case sees only the words its own call adds.
    TileCode code;
    const auto result = c.encode(code);
    // Checked before the result, so an encoder that fails must leave no stray word.
    EXPECT_EQ(code.words, c.words) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else if (result) {
      ADD_FAILURE() << c.name << " encoded";
    } else {
      // The prefix comes from the InstructionError message, which CodegenError passes through
      // unchanged.
      EXPECT_EQ(result.error().message(), "invalid supervisor instruction: " + c.error) << c.name;
      EXPECT_EQ(result.error().kind(), CodegenError::Kind::Instruction) << c.name;
    }
  }
}

TEST(TileCode, ChunkedAdditionsToAnyRegister) {
  TileCode code;
  // For register 5, 70000 splits into 32767, 32767 and 4466 (0x1172). Zero for register 9 adds
  // nothing, and -1 for register 0 encodes as 0xFFFF.
  code.add_chunked(5, 70000);
  code.add_chunked(9, 0);
  code.add_chunked(0, -1);
  EXPECT_EQ(code.words, (Words{0x22557FFF, 0x22557FFF, 0x22551172, 0x2200FFFF}));
}

TEST(TileCode, CodeAddresses) {
  struct AddressCase {
    uint64_t index;
    uint32_t code_address;
    std::string expected;  // the address in hex, or the error message
  };
  // Each limit is tested on both sides: 0x3FFFFFFF is the largest index whose 4 * index fits 32
  // bits, and 1 << 32 is the first index above u32.
  const std::vector<AddressCase> cases = {
      {0, 0x64000, "64000"},
      {3, 0x64000, "6400c"},
      {0x3FFFFFFF, 3, "ffffffff"},
      {0x3FFFFFFF, 4, "invalid tile program: generated code address overflow"},
      {0x40000000, 0, "invalid tile program: generated code size overflow"},
      {0xFFFFFFFF, 0, "invalid tile program: generated code size overflow"},
      {uint64_t{1} << 32, 0, "invalid tile program: generated code exceeds u32"},
  };
  for (const AddressCase& c : cases) {
    const auto address = TileCode::address(c.index, c.code_address);
    // A success prints the address in lowercase hex without a prefix, so one string compares
    // either outcome.
    EXPECT_EQ(address ? fmt::format("{:x}", *address) : address.error().message(), c.expected) << c.index;
  }
}

TEST(TileCode, DataBlocksFollowTheCode) {
  TileCode code;
  code.word(0x41801000);
  code.data_block(2, 0x19200000, {7, 8});
  code.data_block(3, 0x19300000, {9});
  code.word(0x41801001);
  // Four code words at 0x64000 put the first block at 0x64010, and its two words move the second
  // block to 0x64018.
  const auto bytes = code.finish(0x64000);
  ASSERT_TRUE(bytes);
  // The blocks lie at 0x64010 and 0x64018, after the four code words.
  EXPECT_EQ(code.words, (Words{0x41801000, 0x19264010, 0x19364018, 0x41801001, 7, 8, 9}));
  // Seven words of four bytes each.
  EXPECT_EQ(bytes->size(), 28u);
  // Bytes 4 to 7 hold the first placeholder, 0x19264010, least significant byte first.
  EXPECT_EQ(Words({(*bytes)[4], (*bytes)[5], (*bytes)[6], (*bytes)[7]}), (Words{0x10, 0x40, 0x26, 0x19}));

  TileCode beyond;
  // data_block accepts register 16; only finish rejects it.
  beyond.data_block(16, 0x19000000, {1});
  const auto refused = beyond.finish(0x64000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid supervisor instruction: setzi operand");
}

}  // namespace
