/*
 * Checks the device's tile debug operations against a simulated card, mostly by comparing the
 * card's access log with an expected list built from small helpers. The access helpers return what
 * one step does in tile 37's 64-byte block: reading context states at offset 0 and the stop mask
 * at 4, issuing an instruction through 0x24, 0x10 and 0x0C and polling status at 0x20, moving data
 * through 0x1C, and releasing through 0x18. Log concatenates these pieces in order, so a test can
 * spell a whole operation as stop, save, main step, restore, release. Other tests script debug
 * statuses or a refusal to halt on the card to reach the error paths, and the last one runs two
 * threads through one device.
 */
#include "vyr_driver/tile_debug.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vyr_driver/device.hpp"
#include "vyr_driver/test_support.hpp"

namespace {

using namespace vyr_driver;
using namespace std::chrono_literals;
using sim_testing::open_sim;
using vyr_sim::Access;
using vyr_sim::read_access;
using vyr_sim::write_access;

// Any tile well inside the window works; 37 makes base 0x30000 + 64 * 37 = 0x30940, so every
// offset below is relative to that block.
constexpr uint16_t tile = 37;
constexpr uint32_t base = 0x30000 + 64 * tile;

// The log of one debug instruction that succeeds at once.
std::vector<Access> tdi(uint32_t context, uint32_t word) {
  // Writes 6 to 0x24, selects the context at 0x10, writes the instruction word at 0x0C, then reads
  // status 0 at 0x20 on the first poll, which is what "succeeds at once" means here.
  return {write_access(base + 0x24, 6), write_access(base + 0x10, context), write_access(base + 0x0C, word),
          read_access(base + 0x20, 0)};
}

// Builder for an expected access log; both add overloads append in call order and return the same
// Log so calls can be chained.
struct Log {
  std::vector<Access> entries;
  Log& add(const std::vector<Access>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return *this;
  }
  Log& add(Access a) {
    entries.push_back(a);
    return *this;
  }
};

// Saving $m0 and $m1 of `context` that hold these values.
std::vector<Access> save(uint32_t context, uint32_t m0, std::optional<uint32_t> m1) {
  Log log;
  // Reading $m1 uses the read_m word with register 1 shifted to bit 20: 0x43008070 | 1 << 20 =
  // 0x43108070. The value read back appears as a read of the debug data register at 0x1C.
  log.add(tdi(context, 0x43008070)).add(read_access(base + 0x1C, m0));
  if (m1) log.add(tdi(context, 0x43108070)).add(read_access(base + 0x1C, *m1));
  return log.entries;
}

std::vector<Access> restore(uint32_t context, uint32_t m0, std::optional<uint32_t> m1) {
  Log log;
  // Restore runs in the reverse order of save: $m1 is written back through the data register
  // first, then $m0, and with no $m1 only the $m0 half is logged.
  if (m1) log.add(write_access(base + 0x1C, *m1)).add(tdi(context, 0x41010070));
  log.add(write_access(base + 0x1C, m0)).add(tdi(context, 0x41000070));
  return log.entries;
}

// A running context: read state and mask, stop, see it halted.
std::vector<Access> stop_running(uint32_t context, uint32_t state_before, uint32_t mask) {
  // Clears the context's two state bits and sets them to 2. For context 3 running (state 1 << 6 =
  // 0x40) this gives 2 << 6 = 0x80.
  const uint32_t halted = (state_before & ~(3u << (2 * context))) | (2u << (2 * context));
  // Stopping reads state and mask, writes the mask with the context's bit added, then reads state
  // once more and sees the context halted.
  return {read_access(base, state_before), read_access(base + 4, mask), write_access(base + 4, mask | 1u << context),
          read_access(base, halted)};
}

std::vector<Access> release(uint32_t context, uint32_t mask) {
  // Puts back the stop mask read before the stop and writes the context's bit to 0x18, which lets
  // it run again.
  return {write_access(base + 4, mask), write_access(base + 0x18, 1u << context)};
}

std::vector<Access> word_read(uint32_t context, uint32_t address, uint32_t value) {
  Log log;
  // Address goes into $m1 through the data register, load_word puts the word into $m0, and read_m
  // copies $m0 out to 0x1C where the value is read.
  log.add(write_access(base + 0x1C, address)).add(tdi(context, 0x41010070)).add(tdi(context, 0x01F01000));
  log.add(tdi(context, 0x43008070)).add(read_access(base + 0x1C, value));
  return log.entries;
}

// Little-endian bytes of a 32-bit word, matching how the card's tile memory is laid out for word
// reads and writes.
std::vector<uint8_t> le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(TileException, DisplayDebugAndStatusBits) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"TEXCPT_NONE", "None"},
      {"TEXCPT_RBRK", "RetirementBreak"},
      {"TEXCPT_PBRK0", "PatchedBreak0"},
      {"TEXCPT_PBRK1", "PatchedBreak1"},
      {"TEXCPT_BOS", "BreakOnSync"},
      {"TEXCPT_FP", "FloatingPoint"},
      {"TEXCPT_CONFLICT", "MemoryConflict"},
      {"TEXCPT_EXCONF", "InvalidExchangeConfiguration"},
      {"TEXCPT_INVALID_ADDR", "InvalidMemoryAddress"},
      {"TEXCPT_INVALID_OP", "InvalidOperand"},
      {"TEXCPT_INVALID_PC", "InvalidProgramCounter"},
      {"TEXCPT_DBRK", "DataBreak"},
      {"TEXCPT_INVALID_INSTR", "InvalidInstruction"},
      {"TEXCPT_EXERR", "ExchangeError"},
      {"TEXCPT_MEMERR", "MemoryError"},
      {"TEXCPT_IBRK", "InstructionBreak"},
  };
  for (uint32_t v = 0; v < 16; ++v) {
    // Sets the low nibble and bit 8 as well, so only bits 4 to 7 can decide the result; for v = 2
    // the status is 0x12F and the exception is PatchedBreak0.
    const TileException e = tile_exception_from_status(v << 4 | 0xF | 0x100);
    EXPECT_EQ(static_cast<uint32_t>(e), v);
    EXPECT_EQ(display(e), table[v].first);
    EXPECT_EQ(vyr_support::debug(e), table[v].second);
  }
}

TEST(TileExchangeReceiveErrorTest, DebugNamesInOrder) {
  const std::vector<std::string> names = {"None",    "InstructionClash", "InstructionFetchClash", "Address",
                                          "Workers", "DataBreak",        "Configuration",         "Modification"};
  // The enum values 0 to 7 map to these names in declaration order.
  for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(vyr_support::debug(static_cast<TileExchangeReceiveError>(v)), names[v]);
}

TEST(TileDebugChecks, ContextBeforeTileAndTheOffsetEachOperationWouldTouch) {
  auto opened = open_sim();
  const Device& d = opened.device;
  const DriverError context = DriverError::invalid("tile context out of range");
  // Tile 6000 is also out of range, yet the context error is reported, so the context (valid 0 to
  // 6) is checked before the tile.
  EXPECT_EQ(d.tile_context_state(6000, 7).error(), context);
  EXPECT_EQ(d.execute_tile_instruction(0, 7, 0).error(), context);
  EXPECT_EQ(d.read_tile_m_register(0, 7, 0).error(), context);
  EXPECT_EQ(d.read_tile_words_at_addresses_from_inactive_context(6000, 7, std::vector<uint32_t>{0x4C000}).error(),
            context);
  auto offset = [](uint32_t o) { return DriverError::invalid(fmt::format("configuration offset 0x{:x}", o)); };
  // Tile 5120 has block 0x30000 + 64 * 5120 = 0x80000, the first offset outside the window; the
  // error names the offset the operation would touch.
  EXPECT_EQ(d.tile_context_state(5120, 0).error(), offset(0x80000));
  EXPECT_EQ(d.tile_context_state(5120, 0).error().message(), "invalid device data: configuration offset 0x80000");
  // Each operation reports its own register: 0x18 for clearing an exception, 0x24 for the first
  // write of an instruction, 0x28 for the exchange state.
  EXPECT_EQ(d.clear_tile_exception(5120, 0).error(), offset(0x80018));
  EXPECT_EQ(d.execute_tile_instruction(5120, 0, 0).error(), offset(0x80024));
  EXPECT_EQ(d.tile_exchange_state(5120).error(), offset(0x80028));
  // Tile 5121's block starts at 0x80040, and the receive error is read at the block start, so that
  // is the offset reported.
  EXPECT_EQ(d.tile_exchange_receive_error(5121).error(), offset(0x80040));
  EXPECT_EQ(d.read_tile_program_counter(5120, 0).error(), offset(0x80000));
  EXPECT_EQ(d.read_tile_word(5120, 0x4C000).error(), offset(0x80000));
  EXPECT_EQ(d.read_tile_m_register(5120, 0, 0).error(), offset(0x80000));
  // None of the rejected calls reached the card.
  EXPECT_TRUE(opened.sim.card->log().empty());
  // The last tile's block is inside the window.
  EXPECT_TRUE(d.tile_context_state(5119, 6));
}

TEST(TileDebugChecks, WordAddresses) {
  auto opened = open_sim();
  const Device& d = opened.device;
  // One address at the end of memory, one unaligned, one just below the start, and zero; every one
  // fails both the read and the write check.
  for (uint32_t bad : {0xE8000u, 0x4C002u, 0x4BFFCu, 0u}) {
    EXPECT_EQ(d.read_tile_word(tile, bad).error(),
              DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", bad)));
    EXPECT_EQ(d.write_tile_word_from_stopped_context(tile, 1, bad, 0).error(),
              DriverError::invalid("tile memory write address is invalid"));
  }
  EXPECT_EQ(d.read_tile_word(tile, 0xE8000).error().message(),
            "invalid device data: invalid tile memory address 0xe8000");
  // The address is checked before the context.
  EXPECT_EQ(d.read_tile_word(9000, 0x4C001).error(), DriverError::invalid("invalid tile memory address 0x4c001"));
  EXPECT_TRUE(opened.sim.card->log().empty());
  // Word-aligned addresses from 0x4C000 up to 0xE7FFC are accepted.
  EXPECT_TRUE(d.read_tile_word(tile, 0xE7FFC));
  EXPECT_TRUE(d.read_tile_word(tile, 0x4C000));
}

TEST(TileDebugState, StatesExchangeStateAndReceiveError) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  // Context states cycle 1, 2, 3, 0, 1, 2, 3 so each two-bit field differs from its neighbour.
  for (uint32_t c = 0; c < 7; ++c) card.set_context_state(tile, c, static_cast<uint8_t>((c + 1) % 4));
  card.set_exchange_receive_error(tile, 5);
  card.set_exchange_state(tile, 0x11, 0x22);
  for (uint32_t c = 0; c < 7; ++c) EXPECT_EQ(opened.device.tile_context_state(tile, c), (c + 1) % 4) << c;
  // Receive error value 5 is the sixth enum entry, DataBreak.
  EXPECT_EQ(opened.device.tile_exchange_receive_error(tile), TileExchangeReceiveError::DataBreak);
  EXPECT_EQ(opened.device.tile_exchange_state(tile), (std::pair<uint32_t, uint32_t>{0x11, 0x22}));
}

TEST(TileDebugRead, WordOfARunningContextExactSequence) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 1);
  card.set_context_state(tile, 3, 2);  // another context, halted
  card.write32(base + 4, 0x40);        // context 6 is held by someone else
  card.set_m_register(tile, 0, 0, 0xAAAA);
  card.set_m_register(tile, 0, 1, 0xBBBB);
  card.write_tile_memory(tile, 0x5000C, le(0xCAFEF00D));
  card.clear_log();
  auto word = opened.device.read_tile_word(tile, 0x5000C);
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(*word, 0xCAFEF00Du);
  // Context 6 halted when its stop bit was set.
  const uint32_t state = 1 | 2 << 6 | 2 << 12;
  Log log;
  // Context 0 is running, so the read stops it, saves both registers, reads, restores, and
  // releases with the stop mask 0x40 that context 6's owner had set.
  log.add(stop_running(0, state, 0x40)).add(save(0, 0xAAAA, 0xBBBB)).add(word_read(0, 0x5000C, 0xCAFEF00D));
  log.add(restore(0, 0xAAAA, 0xBBBB)).add(release(0, 0x40));
  EXPECT_EQ(card.log(), log.entries);
  EXPECT_EQ(card.m_register(tile, 0, 0), 0xAAAAu);
  EXPECT_EQ(card.m_register(tile, 0, 1), 0xBBBBu);
  EXPECT_EQ(card.context_state(tile, 0), 1);
  // The other owner's stop bit for context 6 survives the read.
  EXPECT_EQ(card.stop_mask(tile), 0x40u);
}

TEST(TileDebugRead, HaltedContextsAreNeitherStoppedNorResumed) {
  for (uint8_t state : {2, 3}) {
    auto opened = open_sim();
    auto& card = *opened.sim.card;
    card.set_context_state(tile, 0, state);
    card.write_tile_memory(tile, 0x4C000, le(7));
    auto word = opened.device.read_tile_word(tile, 0x4C000);
    EXPECT_EQ(word, 7u);
    Log log;
    // States 2 and 3 count as halted: after reading state and mask the read goes straight to
    // saving, with no stop write and no release at the end.
    log.add(read_access(base, state)).add(read_access(base + 4, 0)).add(save(0, 0, 0)).add(word_read(0, 0x4C000, 7));
    log.add(restore(0, 0, 0));
    EXPECT_EQ(card.log(), log.entries);
    EXPECT_EQ(card.context_state(tile, 0), state);
  }
}

TEST(TileDebugRead, IdleContextIsStoppedForAWordReadOnly) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  ASSERT_TRUE(opened.device.read_tile_word(tile, 0x4C000));
  auto log = card.log();
  // An idle context (state 0) is stopped too: the third access writes stop bit 1 for context 0.
  EXPECT_EQ(log[2], write_access(base + 4, 1));
  EXPECT_EQ(card.context_state(tile, 0), 0);  // back to idle

  card.clear_log();
  ASSERT_TRUE(opened.device.read_tile_words_from_inactive_context(tile, 2, 0x4C000, 1));
  // The inactive-context read never stops context 2 and leaves the stop mask at zero.
  for (const Access& a : card.log()) EXPECT_NE(a, write_access(base + 4, 1 << 2));
  EXPECT_EQ(card.log()[0], read_access(base, 0));
  EXPECT_EQ(card.stop_mask(tile), 0u);
}

TEST(TileDebugWrite, RoundTripThroughTheDebugInterface) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 1, 1);
  // Context 1 is running, so each write stops it, stores one word and releases it again.
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t address = 0x60000 + 4 * i;
    ASSERT_TRUE(opened.device.write_tile_word_from_stopped_context(tile, 1, address, 0x1000 + i));
  }
  EXPECT_EQ(card.tile_memory(tile, 0x60000, 4), le(0x1000));
  EXPECT_EQ(card.context_state(tile, 1), 1);
  auto words = opened.device.read_tile_words_from_inactive_context(tile, 1, 0x60000, 8);
  ASSERT_TRUE(words);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ((*words)[i], 0x1000 + i);
  // The eighth word sits at 0x60000 + 4 * 7 = 0x6001C and holds 0x1000 + 7.
  EXPECT_EQ(opened.device.read_tile_word(tile, 0x6001C), 0x1007u);
}

TEST(TileDebugWrite, StoppedContextStaysStopped) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 4, 2);
  card.write32(base + 4, 1 << 4);
  card.set_m_register(tile, 4, 0, 5);
  card.set_m_register(tile, 4, 1, 6);
  card.clear_log();
  ASSERT_TRUE(opened.device.write_tile_word_from_stopped_context(tile, 4, 0x70000, 0x19E00000));
  Log log;
  // Context 4's state field sits at bits 8 and 9, so a halted context 4 reads as 2 << 8; its stop
  // bit 0x10 is already set, so no stop write or release follows.
  log.add(read_access(base, 2 << 8)).add(read_access(base + 4, 0x10)).add(save(4, 5, 6));
  log.add(write_access(base + 0x1C, 0x70000)).add(tdi(4, 0x41010070));
  // The write loads the address into $m1, the value into $m0, then store_word puts $m0 at $m1.
  log.add(write_access(base + 0x1C, 0x19E00000)).add(tdi(4, 0x41000070)).add(tdi(4, 0x4F10F000));
  log.add(restore(4, 5, 6));
  EXPECT_EQ(card.log(), log.entries);
  EXPECT_EQ(card.tile_memory(tile, 0x70000, 4), le(0x19E00000));
  EXPECT_EQ(card.context_state(tile, 4), 2);
}

TEST(TileDebugSpecial, ProgramCounterAndStatusSaveOnlyM0) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 2);
  card.set_program_counter(tile, 0, 0x4C123);
  card.set_context_status(tile, 0, 0x25);
  card.set_m_register(tile, 0, 0, 99);
  EXPECT_EQ(opened.device.read_tile_program_counter(tile, 0), 0x4C123u);
  EXPECT_EQ(opened.device.read_tile_context_status(tile, 0), 0x25u);
  // Status 0x25 has 2 in bits 4 to 7, which is PatchedBreak0.
  EXPECT_EQ(tile_exception_from_status(*opened.device.read_tile_context_status(tile, 0)), TileException::PatchedBreak0);
  EXPECT_EQ(card.m_register(tile, 0, 0), 99u);
  card.clear_log();
  ASSERT_TRUE(opened.device.read_tile_program_counter(tile, 0));
  Log log;
  // Program counter and status reads only use $m0, so only $m0 is saved and restored: read_pc
  // fills $m0 and read_m copies it to the data register.
  log.add(read_access(base, 2)).add(read_access(base + 4, 0)).add(save(0, 99, std::nullopt));
  log.add(tdi(0, 0x41000000)).add(tdi(0, 0x43008070)).add(read_access(base + 0x1C, 0x4C123));
  log.add(restore(0, 99, std::nullopt));
  EXPECT_EQ(card.log(), log.entries);
}

TEST(TileDebugMRegister, ReadsWithoutSaving) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 2, 3);
  card.set_m_register(tile, 2, 15, 0xF15);
  // Reading an M register needs no save; register 15 of context 2 is reachable and register 0
  // reads as the card's default 0.
  EXPECT_EQ(opened.device.read_tile_m_register(tile, 2, 15), 0xF15u);
  EXPECT_EQ(opened.device.read_tile_m_register(tile, 2, 0), 0u);
}

TEST(TileDebugMRegister, IndexSixteenUndoesTheStopFirst) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 5, 1);
  auto r = opened.device.read_tile_m_register(tile, 5, 16);
  EXPECT_EQ(r.error(), DriverError::invalid("M register index out of range"));
  Log log;
  // Context 5 (state bits at 10 and 11) is stopped and released before index 16 is rejected, so
  // the index check comes after the stop.
  log.add(stop_running(5, 1 << 10, 0)).add(release(5, 0));
  EXPECT_EQ(card.log(), log.entries);
  EXPECT_EQ(card.context_state(tile, 5), 1);
}

TEST(TileDebugClear, ResumeBitLetsAContextRunOn) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 2);
  card.set_context_status(tile, 0, 0x35);
  ASSERT_TRUE(opened.device.clear_tile_exception(tile, 0));
  // Clearing writes only the context's bit to 0x18, with no stop and no state read.
  EXPECT_EQ(card.log(), (std::vector<Access>{write_access(base + 0x18, 1)}));
  EXPECT_EQ(card.context_state(tile, 0), 1);
  // Status 0x35 loses its exception bits (3, PatchedBreak1) and keeps the low bits, giving 0x05,
  // and the halted context goes back to running.
  EXPECT_EQ(card.context_status(tile, 0), 0x05u);
}

TEST(TileDebugInactive, RangeChecks) {
  auto opened = open_sim();
  const Device& d = opened.device;
  // Context 0 is rejected for inactive reads, even with an empty address list.
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 0, 0x4C000, 1).error(),
            DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  EXPECT_EQ(d.read_tile_words_at_addresses_from_inactive_context(tile, 0, std::vector<uint32_t>{}).error(),
            DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  // 0x40000000 words are 0x100000000 bytes, which does not fit in 32 bits.
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0x4C000, 0x40000000).error(),
            DriverError::invalid("tile diagnostic size overflow"));
  // 0xFFFFFFF0 + 4 * 4 wraps to zero; with three words the end is exactly 0xFFFFFFFC, so the
  // overflow check passes and the memory range check fails instead.
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0xFFFFFFF0, 4).error(),
            DriverError::invalid("tile diagnostic range overflow"));
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0xFFFFFFF0, 3).error(),
            DriverError::invalid("invalid tile memory range 0xfffffff0..0xfffffffc"));
  // The message shows start..start + 4 * count, here 0xE7FFC + 8 = 0xE8004, past the last word.
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0xE7FFC, 2).error().message(),
            "invalid device data: invalid tile memory range 0xe7ffc..0xe8004");
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0x4BFFC, 1).error(),
            DriverError::invalid("invalid tile memory range 0x4bffc..0x4c000"));
  EXPECT_EQ(d.read_tile_words_from_inactive_context(tile, 1, 0x4C002, 1).error(),
            DriverError::invalid("invalid tile memory range 0x4c002..0x4c006"));
  // All range checks happen before any card access.
  EXPECT_TRUE(opened.sim.card->log().empty());
  EXPECT_TRUE(d.read_tile_words_from_inactive_context(tile, 1, 0xE7FFC, 1));
}

TEST(TileDebugInactive, CountZeroStillSavesAndRestores) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 3, 1);
  card.set_m_register(tile, 3, 0, 1);
  card.set_m_register(tile, 3, 1, 2);
  // A zero count still stops, saves, restores and releases, and returns an empty vector.
  auto words = opened.device.read_tile_words_from_inactive_context(tile, 3, 0x4C000, 0);
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->empty());
  Log log;
  log.add(stop_running(3, 1 << 6, 0)).add(save(3, 1, 2)).add(restore(3, 1, 2)).add(release(3, 0));
  EXPECT_EQ(card.log(), log.entries);
}

TEST(TileDebugInactive, ListReadChecksEveryAddressFirst) {
  auto opened = open_sim();
  // 0x4C006 is unaligned, so the whole list fails before any word is read.
  std::vector<uint32_t> addresses = {0x4C000, 0x4C004, 0x4C006, 0x4C008};
  EXPECT_EQ(opened.device.read_tile_words_at_addresses_from_inactive_context(tile, 1, addresses).error(),
            DriverError::invalid("invalid tile memory address in diagnostic read"));
  EXPECT_TRUE(opened.sim.card->log().empty());
  opened.sim.card->write_tile_memory(tile, 0x80000, le(0x80));
  opened.sim.card->write_tile_memory(tile, 0x4C000, le(0x4C));
  // Addresses are read in the given order, and repeats are read each time.
  addresses = {0x80000, 0x4C000, 0x80000};
  EXPECT_EQ(opened.device.read_tile_words_at_addresses_from_inactive_context(tile, 1, addresses),
            (std::vector<uint32_t>{0x80, 0x4C, 0x80}));
}

TEST(TileDebugInstruction, BusyForAHundredMillisecondsTimesOut) {
  auto opened = open_sim();
  opened.sim.card->debug_stays_busy(tile, true);
  EXPECT_EQ(opened.device.execute_tile_instruction(tile, 0, 0x43008070).error(),
            DriverError::timeout("TDI instruction"));
  EXPECT_EQ(opened.device.execute_tile_instruction(tile, 0, 0x43008070).error().message(),
            "device timeout: TDI instruction");
  // Card time: each debug block access costs a microsecond.
  EXPECT_GE(opened.sim.card->clock().now(), 200ms);
  EXPECT_LT(opened.sim.card->clock().now(), 201ms);
}

TEST(TileDebugInstruction, FailureStatusAfterBusy) {
  auto opened = open_sim();
  // Statuses 0x9 and 0x8 are polled past; the next status is the result, so 0x1 fails and 0x0
  // succeeds.
  opened.sim.card->script_debug_status(tile, {0x9, 0x1});
  EXPECT_EQ(opened.device.execute_tile_instruction(tile, 0, 0x43008070).error(),
            DriverError::invalid("TDI instruction failed with status 0x1"));
  opened.sim.card->script_debug_status(tile, {0x8, 0x8, 0x0});
  EXPECT_TRUE(opened.device.execute_tile_instruction(tile, 0, 0x43008070));
  // 0xF4 is returned as the final status at once.
  opened.sim.card->script_debug_status(tile, {0xF4});
  EXPECT_EQ(opened.device.execute_tile_instruction(tile, 0, 0x43008070).error().message(),
            "invalid device data: TDI instruction failed with status 0xf4");
}

TEST(TileDebugInstruction, TheCardRefusesRunningContextsAndBadAddresses) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 1, 1);
  // The card answers status 1 for an instruction on a running context.
  EXPECT_EQ(opened.device.execute_tile_instruction(tile, 1, 0x43008070).error(),
            DriverError::invalid("TDI instruction failed with status 0x1"));
  for (uint32_t bad : {0x4C002u, 0xE8000u, 0x4BFFCu}) {
    // write_config puts a bad address straight into the data register, and set_m1 accepts it; only
    // load_word fails, with status 2.
    ASSERT_TRUE(opened.device.write_config(base + 0x1C, bad));
    ASSERT_TRUE(opened.device.execute_tile_instruction(tile, 0, 0x41010070));
    EXPECT_EQ(opened.device.execute_tile_instruction(tile, 0, 0x01F01000).error(),
              DriverError::invalid("TDI instruction failed with status 0x2"));
  }
}

TEST(TileDebugStop, ContextThatRefusesToHaltIsReleased) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 2, 1);
  // The card never shows context 2 halted, so the stop times out.
  card.refuse_halt(tile, 2);
  auto r = opened.device.read_tile_m_register(tile, 2, 0);
  EXPECT_EQ(r.error(), DriverError::timeout("stopping tile context"));
  EXPECT_EQ(r.error().message(), "device timeout: stopping tile context");
  auto log = card.log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<Access>(log.end() - 2, log.end()), release(2, 0));
  // The third access is the stop write for context 2; the last two release it, leaving the mask
  // zero.
  EXPECT_EQ(log[2], write_access(base + 4, 1 << 2));
  EXPECT_EQ(card.stop_mask(tile), 0u);
  // The stop wait lasts about 100 ms of card time before timing out.
  EXPECT_GE(card.clock().now(), 100ms);
  EXPECT_LT(card.clock().now(), 101ms);
}

TEST(TileDebugRegisters, MainErrorWinsOverARestoreError) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 2);
  // Two saves succeed, the main step's first instruction fails (1), the
  // $m1 restore fails too (2), so the $m0 restore is skipped.
  card.script_debug_status(tile, {0, 0, 1, 2});
  EXPECT_EQ(opened.device.read_tile_word(tile, 0x4C000).error(),
            DriverError::invalid("TDI instruction failed with status 0x1"));
  auto log = card.log();
  // The last accesses are the $m1 restore instruction word and its failing status read; the $m0
  // restore never starts, yet the error returned is the main step's.
  EXPECT_EQ(log.back(), read_access(base + 0x20, 2));
  EXPECT_EQ(log[log.size() - 2], write_access(base + 0x0C, 0x41010070));
}

TEST(TileDebugRegisters, RestoreErrorAfterASuccessfulMainStep) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 2);
  // Saves (2) and the read (3) succeed; restoring $m1 fails.
  card.script_debug_status(tile, {0, 0, 0, 0, 0, 4});
  // A restore failure is reported when the main step succeeded.
  EXPECT_EQ(opened.device.read_tile_word(tile, 0x4C000).error(),
            DriverError::invalid("TDI instruction failed with status 0x4"));
}

TEST(TileDebugRegisters, SaveFailureChangesNothing) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  card.set_context_state(tile, 0, 1);
  // Status 3 fails the $m1 save, so the write never loads its address and memory keeps zero.
  card.script_debug_status(tile, {0, 3});
  EXPECT_EQ(opened.device.write_tile_word_from_stopped_context(tile, 0, 0x60000, 5).error(),
            DriverError::invalid("TDI instruction failed with status 0x3"));
  for (const Access& a : card.log()) EXPECT_NE(a, write_access(base + 0x1C, 0x60000));
  EXPECT_EQ(card.tile_memory(tile, 0x60000, 4), le(0));
  // The context was released all the same.
  EXPECT_EQ(card.context_state(tile, 0), 1);
}

// A watchdog thread and the main thread reading through one device: every
// read sees its own word, as with one thread.
TEST(TileDebugConcurrency, OneAndTwoThreadsReadTheSameWords) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  // Logging is off so 2000 reads from two threads do not fill the log.
  card.set_logging(false);
  card.set_context_state(tile, 0, 1);
  constexpr uint32_t words = 2000;
  // Word i holds 0x5000 + i, so a read that lands on the wrong address shows in the values.
  for (uint32_t i = 0; i < words; ++i) card.write_tile_memory(tile, 0x50000 + 4 * i, le(0x5000 + i));
  auto read_all = [&](uint32_t first, uint32_t step) {
    std::vector<uint32_t> out;
    for (uint32_t i = first; i < words; i += step) {
      auto w = opened.device.read_tile_word(tile, 0x50000 + 4 * i);
      out.push_back(w ? *w : 0xDEAD);
    }
    return out;
  };
  const std::vector<uint32_t> one = read_all(0, 1);
  std::vector<uint32_t> even, odd;
  // One thread reads odd indices while the main thread reads even ones, each stopping and
  // releasing context 0 on its own.
  std::thread watchdog([&] { odd = read_all(1, 2); });
  even = read_all(0, 2);
  watchdog.join();
  std::vector<uint32_t> two;
  // Interleaves the two halves back into index order: index i comes from odd[i / 2] when i is odd,
  // else even[i / 2].
  for (uint32_t i = 0; i < words; ++i) two.push_back(i % 2 ? odd[i / 2] : even[i / 2]);
  EXPECT_EQ(two, one);
  // Index 17 holds 0x5000 + 17 = 0x5011.
  EXPECT_EQ(one[17], 0x5011u);
  EXPECT_EQ(card.context_state(tile, 0), 1);
  EXPECT_EQ(card.stop_mask(tile), 0u);
}

}  // namespace
