#include "sim/interpreter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/fabric.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint64_t cap = 1'000'000;

struct Interpreter : ::testing::Test {
  Tile tile{0xDEADBEEF};
  Context& c = tile.context[0];
};

TEST_F(Interpreter, TheLargeImmediateSequenceBuildsTheWholeValue) {
  put(tile, 0x5C000, {0x19012345, 0x4200A00C, 0x22000678, 0x19312345, 0x4233A00C, 0x22330FFF, exchange_sync});
  run_from(tile, 0x5C000);
  EXPECT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(c.m[0], 0x12345678u);
  EXPECT_EQ(c.m[3], 0x12345FFFu);
  EXPECT_EQ(c.pc, 0x5C01Cu);  // past the sync
  EXPECT_EQ(tile.wait, Wait::ExchangeBarrier);
  EXPECT_EQ(tile.cycle, 6u);  // one cycle a word, none for the sync
  EXPECT_EQ(tile.arrival, 6u);
}

TEST_F(Interpreter, SlotsLiveAboveTheStackPointer) {
  put(tile, 0x5C000,
      {setzi(11, 0x60000), 0x22BBFFF8, setzi(0, 7), 0x4FB0F001, 0x01B3F001, 0x22BB0008, exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(tile.memory.read32(0x5FFFC), 7u);  // slot 1 of 0x5FFF8
  EXPECT_EQ(c.m[3], 7u);
  EXPECT_EQ(c.m[11], 0x60000u);
}

TEST_F(Interpreter, RegisterFifteenReadsZero) {
  // $m15 = 5 is lost; mem[$m1 + $m15] = $m15; $m2 = mem[$m1 + $m15].
  put(tile, 0x5C000, {setzi(15, 5), setzi(1, 0x60000), setzi(2, 9), 0x4F1FF000, 0x0112F000, exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(tile.memory.read32(0x60000), 0u);
  EXPECT_EQ(c.m[2], 0u);
}

TEST_F(Interpreter, BranchIfZeroTakesOnlyZero) {
  // $m0 = 0: taken to 0x5C100; there $m2 = 1: not taken, falls to the sync.
  put(tile, 0x5C000, {setzi(0, 0), 0x13000000 | 0x5C100 >> 2, setzi(5, 1), exchange_sync});
  put(tile, 0x5C100, {setzi(2, 1), 0x13200000 | 0x5C000 >> 2, setzi(6, 1), exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(c.m[5], 0u);
  EXPECT_EQ(c.m[6], 1u);
  EXPECT_EQ(c.pc, 0x5C110u);
}

TEST_F(Interpreter, RowsKeepInstructionTimingAndReturnThroughTheirLink) {
  // Two setzi (1 each), the row call (1); the row's first fabric word hands
  // the tile to the exchange loop, where Delay 10 and a 13-cycle base write
  // keep their timing; the return (0), a sync (0).
  put(tile, 0x5C000, {setzi(6, 0x61000), setzi(8, 0x640), call(10, 0x60000), exchange_sync});
  put(tile, 0x60000, {0x40A00009, 0x436080A7, 0x438080A0, row_return});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Fabric);
  EXPECT_EQ(tile.wait, Wait::Fabric);
  EXPECT_EQ(c.pc, 0x60000u);
  EXPECT_EQ(tile.cycle, 3u);
  Tile* rows[] = {&tile};
  run_exchange(rows, cap);
  EXPECT_EQ(tile.wait, Wait::None);
  EXPECT_EQ(c.state, Running);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(tile.cycle, 3u + 10u + 13u);
  EXPECT_EQ(tile.csr[0xA7], 0x61000u);
  EXPECT_EQ(c.m[10], 0x5C00Cu);
  EXPECT_EQ(c.pc, 0x5C010u);
  EXPECT_EQ(tile.row_depth, 0);
}

TEST_F(Interpreter, AWholeProgramCompletesThroughTheCompletedSymbol) {
  put_runtime(tile, 0x5C000);
  put(tile, 0x5C000, {setzi(0, complete_address), jump_m0});
  tile.memory.write32(0x58000, 0);
  run_from(tile, bootstrap_address);
  tile.entered = true;
  EXPECT_EQ(run_supervisor(tile, cap), RunStop::Halted);
  EXPECT_TRUE(tile.completed);
  EXPECT_EQ(c.state, Halted);
  EXPECT_EQ(c.exception(), static_cast<uint32_t>(InvalidProgramCounter));
  EXPECT_EQ(c.pc, completed_address);
  EXPECT_EQ(tile.memory.read32(0x58000), 1u);
  EXPECT_EQ(c.m[11], 0x580E0u);
}

TEST_F(Interpreter, AMarkerReachedByFallingThroughIsNoRoutine) {
  // Only a transfer reaches a routine: the completed marker right after a
  // delay is executed as a word (a send that goes nowhere), not a completion.
  put(tile, 0x5C000, {0x40A00000, completed_marker, 0, exchange_sync});
  run_from(tile, 0x5C000);
  EXPECT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_FALSE(tile.completed);
}

TEST_F(Interpreter, NativeCallsReturnThroughTheLinkRegisterOfTheirCall) {
  // The worker barrier through $m7, then sample_cycle through $m10.
  put(tile, 0x4C200, {0xF8000003, 0});  // tile 0's worker sync context
  put(tile, 0x4C210, {0xF8000007});
  put(tile, 0x5C000, {call(7, 0x4C200), setzi(2, 0x60000), call(10, 0x4C210), setzi(4, 1), exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(c.m[7], 0x5C004u);
  EXPECT_EQ(c.m[10], 0x5C00Cu);
  EXPECT_EQ(c.m[4], 1u);
  EXPECT_EQ(tile.row_depth, 0);  // a routine called through $m10 is no row
  EXPECT_NE(tile.memory.read32(0x60000), 0xDEADBEEFu);
}

// Each routine is reached by its own call form and returns through that
// link register; the runtime's start and completion are jumped to. Any other
// way in halts the tile before the routine runs.
TEST_F(Interpreter, RoutinesAreReachedByTheirOwnCallForm) {
  constexpr uint32_t routine = 0x4C200;
  const auto reach_by_jump = std::vector<uint32_t>{setzi(0, routine), jump_m0};
  const auto reach_by_branch = std::vector<uint32_t>{setzi(0, 0), 0x13000000 | routine >> 2};
  struct Case {
    std::vector<uint32_t> routine_words;
    std::vector<uint32_t> reach;
    std::string fault;  // empty: it runs and returns to the sync
  };
  const Case cases[] = {
      {{0xF8000004}, {setzi(3, 0x60000), setzi(4, 0x60000), setzi(5, 0), call(9, routine)}, ""},
      {{0xF8000004}, {setzi(5, 0), call(10, routine)},
       "vyr_stack_static_patch_row: called through $m10, expected a call through $m9"},
      {{0xF8000007}, {setzi(2, 0x60000), call(10, routine)}, ""},
      {{0xF8000007}, reach_by_jump, "vyr_stack_static_sample_cycle: reached by a jump through $m0, expected a call through $m10"},
      {{0xF8000003, 0}, {call(7, routine)}, ""},
      {{0xF8000003, 0}, {call(10, routine)},
       "vyr_stack_static_worker_barrier: called through $m10, expected a call through $m7"},
      {{0xF8000101}, {setzi(4, 0), call(9, routine)}, "static_copy_u32: called through $m9, expected a call through $m10"},
      {{0xF8000101}, reach_by_branch, "static_copy_u32: reached by a jump, expected a call through $m10"},
      {{0xF8000001, 0x58000}, {call(10, routine)}, "vyr_stack_static_complete: called through $m10, expected a jump"},
  };
  for (const Case& k : cases) {
    Tile t(0xDEADBEEF);
    for (size_t i = 0; i < k.routine_words.size(); ++i) t.memory.write32(static_cast<uint32_t>(routine + 4 * i), k.routine_words[i]);
    std::vector<uint32_t> code = k.reach;
    code.push_back(exchange_sync);
    for (size_t i = 0; i < code.size(); ++i) t.memory.write32(static_cast<uint32_t>(0x5C000 + 4 * i), code[i]);
    run_from(t, 0x5C000);
    const RunStop stop = run_supervisor(t, cap);
    if (k.fault.empty()) {
      EXPECT_EQ(stop, RunStop::Waiting) << k.routine_words[0] << ": " << t.fault;
      continue;
    }
    EXPECT_EQ(stop, RunStop::Halted) << k.fault;
    EXPECT_EQ(t.fault, k.fault);
    EXPECT_EQ(t.context[0].pc, routine) << k.fault;
    EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(InvalidInstruction)) << k.fault;
  }
}

// Supervisor code writes the exchange registers 0xA0-0xA4 and 0xA6-0xA8;
// a put to any other number halts the tile, and the debug interface refuses
// it.
TEST_F(Interpreter, OnlyTheExchangeRegistersTakeAPut) {
  const auto put_word = [](uint32_t csr) { return 0x43808000 | csr; };  // control register csr = $m8
  for (uint32_t csr : {0xA0u, 0xA1u, 0xA2u, 0xA3u, 0xA4u, 0xA6u, 0xA7u, 0xA8u}) {
    Tile t(0xDEADBEEF);
    put(t, 0x5C000, {setzi(8, 0x640), put_word(csr), exchange_sync});
    run_from(t, 0x5C000);
    EXPECT_EQ(run_supervisor(t, cap), RunStop::Waiting) << csr << ": " << t.fault;
    EXPECT_EQ(t.csr[csr], 0x640u) << csr;
    uint32_t data = 0;
    EXPECT_EQ(execute_debug_instruction(t, 1, put_word(csr), data), DebugOk) << csr;
  }
  for (uint32_t csr : {0x00u, 0x01u, 0x70u, 0x9Fu, 0xA5u, 0xA9u, 0xFFu}) {
    Tile t(0xDEADBEEF);
    put(t, 0x5C000, {setzi(8, 1), put_word(csr), exchange_sync});
    run_from(t, 0x5C000);
    EXPECT_EQ(run_supervisor(t, cap), RunStop::Halted) << csr;
    EXPECT_EQ(t.fault, fmt::format("control register 0x{:02X}: not writable, expected a put to 0xA0-0xA4 or 0xA6-0xA8",
                                   csr));
    EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(InvalidInstruction));
    EXPECT_EQ(t.csr[csr], 0u) << csr;
    if (csr == 0x70) continue;  // the debug data register itself
    uint32_t data = 0;
    EXPECT_EQ(execute_debug_instruction(t, 1, put_word(csr), data), DebugUnknownInstruction) << csr;
  }
}

TEST_F(Interpreter, ABreakStopsOnItsWordAndAResumeFetchesItAgain) {
  put(tile, 0x5C000, {setzi(3, 1), 0x41801001, setzi(4, 1), exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Stopped);
  EXPECT_EQ(c.state, Stopped);
  EXPECT_EQ(c.exception(), static_cast<uint32_t>(PatchedBreak1));
  EXPECT_EQ(c.pc, 0x5C004u);
  // Resumed with the break still there: it stops again.
  c.state = Running;
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Stopped);
  // The host patched it over: the new word runs.
  tile.memory.write32(0x5C004, 0x19E00000);
  c.state = Running;
  ASSERT_EQ(run_supervisor(tile, cap), RunStop::Waiting);
  EXPECT_EQ(c.m[4], 1u);
}

TEST_F(Interpreter, IdleHandshakesChooseTheBarrierOfTheirSync) {
  const std::pair<uint32_t, Wait> cases[] = {{0x40C00000, Wait::ExchangeBarrier}, {0x40C00001, Wait::HostBarrier}};
  for (auto [handshake, wait] : cases) {
    Tile t(0);
    put(t, 0x5C000, {handshake, 0x41800001});
    run_from(t, 0x5C000);
    EXPECT_EQ(run_supervisor(t, cap), RunStop::Waiting);
    EXPECT_EQ(t.wait, wait);
  }
  Tile host(0);
  put(host, 0x5C000, {0x41800007});
  run_from(host, 0x5C000);
  EXPECT_EQ(run_supervisor(host, cap), RunStop::Waiting);
  EXPECT_EQ(host.wait, Wait::HostBarrier);
}

struct FaultCase {
  const char* name;
  std::vector<uint32_t> program;
  uint32_t exception;
  uint32_t pc;
  const char* reason;
};

TEST_F(Interpreter, FaultsHaltOnTheFaultingWord) {
  const FaultCase cases[] = {
      {"unknown word", {setzi(0, 1), 0x00000000}, InvalidInstruction, 0x5C004, "unknown instruction 0x00000000"},
      {"load outside memory", {setzi(0, 0x4B000), 0x0101F000}, BadAddress, 0x5C004,
       "load from 0x4b000 outside tile memory or misaligned"},
      {"load past the end", {setzi(0, 0xE7FFC), 0x0101F001}, BadAddress, 0x5C004,
       "load from 0xe8000 outside tile memory or misaligned"},
      {"misaligned store", {setzi(1, 0x60002), 0x4F10F000}, BadAddress, 0x5C004,
       "store to 0x60002 outside tile memory or misaligned"},
      {"unknown marker", {call(10, 0x5C100)}, InvalidInstruction, 0x5C100, "unknown routine marker 0xf80000ff"},
      {"jump outside memory", {setzi(0, 0x4B000), jump_m0}, BadAddress, 0x4B000,
       "instruction fetch at 0x4b000 outside tile memory"},
      {"idle sync without handshake", {0x41800001}, SyncMismatch, 0x5C000,
       "idle sync without an idle handshake, expected 0x40C00000 or 0x40C00001 before it"},
      {"unknown sync byte", {0x41800002}, InvalidInstruction, 0x5C000, "sync 0x02, expected sync 0, 1, 3, 7 or 15"},
      {"offset send with an operand", {0x70000008}, InvalidInstruction, 0x5C000,
       "offset send with operand 0x1, expected 0x0"},
  };
  for (const FaultCase& fc : cases) {
    Tile t(0xDEADBEEF);
    for (size_t i = 0; i < fc.program.size(); ++i) t.memory.write32(0x5C000 + 4 * static_cast<uint32_t>(i), fc.program[i]);
    put(t, 0x5C100, {0xF80000FF});
    run_from(t, 0x5C000);
    EXPECT_EQ(run_supervisor(t, cap), RunStop::Halted) << fc.name;
    EXPECT_EQ(t.context[0].state, Halted) << fc.name;
    EXPECT_EQ(t.context[0].exception(), fc.exception) << fc.name;
    EXPECT_EQ(t.context[0].pc, fc.pc) << fc.name;
    EXPECT_EQ(t.fault, fc.reason) << fc.name;
  }
}

// The incoming select is a 14-bit value: a put of anything wider halts the
// tile on the put.
TEST_F(Interpreter, TheSelectTakesFourteenBits) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x3FFF, ""},
      {0x2640, ""},
      {0x4000, "control register 0xA0: 0x4000 put, expected a select of 14 bits (at most 0x3FFF)"},
      {0x4640, "control register 0xA0: 0x4640 put, expected a select of 14 bits (at most 0x3FFF)"},
      {0x80000, "control register 0xA0: 0x80000 put, expected a select of 14 bits (at most 0x3FFF)"},
  };
  for (const auto& [value, reason] : cases) {
    Tile t(0xDEADBEEF);
    // $m8 = value: its low 12 bits, shifted, plus the rest.
    put(t, 0x5C000, {setzi(8, value >> 12), 0x4288A00C, 0x22880000 | (value & 0xFFF), 0x438080A0, exchange_sync});
    run_from(t, 0x5C000);
    const RunStop stop = run_supervisor(t, cap);
    if (*reason == 0) {
      EXPECT_EQ(stop, RunStop::Waiting) << value << ": " << t.fault;
      EXPECT_EQ(t.csr[0xA0], value);
      continue;
    }
    EXPECT_EQ(stop, RunStop::Halted) << value;
    EXPECT_EQ(t.fault, reason);
    EXPECT_EQ(t.context[0].pc, 0x5C00Cu) << value;
    EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(ExchangeError)) << value;
    EXPECT_EQ(t.csr[0xA0], 0u) << value;
  }
}

// How a case of a row after the tile's own sync 3 ends: with no `reason`
// the tile goes on to the break at `end`, with one it halts on the row's
// first word with exactly that exchange fault.
void expect_row_outcome(RunStop stop, const Tile& t, const std::string& reason, const char* name, uint32_t row,
                        uint32_t end) {
  if (reason.empty()) {
    EXPECT_EQ(stop, RunStop::Stopped) << name << ": " << t.fault;
    EXPECT_EQ(t.context[0].pc, end) << name;
    return;
  }
  EXPECT_EQ(stop, RunStop::Halted) << name;
  EXPECT_EQ(t.fault, reason) << name;
  EXPECT_EQ(t.context[0].pc, row) << name;
  EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(ExchangeError)) << name;
}

// A row the tile calls after entering its phase by its own sync 3 finds 0xA6
// set to 1 since its last row; a timed row (whose own first word is the
// sync) and an idle tile's row need no put. 0xA6 is one register: a host
// phase's put of its word count is what a later row finds.
TEST_F(Interpreter, AnUntimedRowFindsOneInRegisterA6) {
  constexpr uint32_t row = 0x60000, timed_row = 0x60100, end = 0x5C100;
  const uint32_t put_a6 = 0x438080A6, idle_handshake = 0x40C00000, idle_sync = 0x41800001;
  const std::string none = "control register 0xA6: no put since the tile's last row, expected 0x1 before this row";
  // Tile 0's host phase around `body`; it moves nothing, so a put of 0xA6
  // in it must be 0 for its closing sync.
  const auto host_phase = [](std::vector<uint32_t> body) {
    const uint32_t put_a0 = 0x438080A0, sync7 = 0x41800007;
    std::vector<uint32_t> words = {setzi(8, 0x600), put_a0, sync7};
    words.insert(words.end(), body.begin(), body.end());
    words.insert(words.end(), {sync7, setzi(8, 0x640), put_a0});
    return words;
  };
  const auto joined = [](std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> words;
    for (const auto& p : parts) words.insert(words.end(), p.begin(), p.end());
    return words;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> program;  // then a jump to `end`
    std::string reason;
  };
  const Case cases[] = {
      {"a host phase's put after the row's",
       joined({{setzi(8, 1), put_a6}, host_phase({setzi(8, 0), put_a6}), {exchange_sync, call(10, row)}}),
       "control register 0xA6: 0x0 before the exchange row, expected 0x1"},
      {"a host phase's put alone", joined({host_phase({setzi(8, 0), put_a6}), {exchange_sync, call(10, row)}}),
       "control register 0xA6: 0x0 before the exchange row, expected 0x1"},
      {"the row's put after a host phase's",
       joined({host_phase({setzi(8, 0), put_a6}), {setzi(8, 1), put_a6, exchange_sync, call(10, row)}}), ""},
      {"a host phase without a put after the row's",
       joined({{setzi(8, 1), put_a6}, host_phase({}), {exchange_sync, call(10, row)}}), ""},
      {"a host phase without a put after one with a put",
       joined({host_phase({setzi(8, 0), put_a6}), {setzi(8, 1), put_a6}, host_phase({}), {exchange_sync, call(10, row)}}),
       ""},
      {"one", {setzi(8, 1), put_a6, exchange_sync, call(10, row)}, ""},
      {"two", {setzi(8, 2), put_a6, exchange_sync, call(10, row)},
       "control register 0xA6: 0x2 before the exchange row, expected 0x1"},
      {"zero", {setzi(8, 0), put_a6, exchange_sync, call(10, row)},
       "control register 0xA6: 0x0 before the exchange row, expected 0x1"},
      {"no put", {setzi(8, 1), exchange_sync, call(10, row)}, none},
      {"the last value counts", {setzi(8, 2), put_a6, setzi(8, 1), put_a6, exchange_sync, call(10, row)}, ""},
      {"one put for two rows",
       {setzi(8, 1), put_a6, exchange_sync, call(10, row), exchange_sync, call(10, row)}, none},
      {"a put for each of two rows",
       {setzi(8, 1), put_a6, exchange_sync, call(10, row), put_a6, exchange_sync, call(10, row)}, ""},
      {"a timed row", {call(10, timed_row)}, ""},
      {"two timed rows", {call(10, timed_row), call(10, timed_row)}, ""},
      {"an idle tile's row", {idle_handshake, idle_sync, call(10, row)}, ""},
      {"an idle phase after an own sync", {exchange_sync, idle_handshake, idle_sync, call(10, row)}, ""},
  };
  for (const Case& k : cases) {
    Tile t(0xDEADBEEF);
    put(t, row, {row_return});
    put(t, timed_row, {exchange_sync, row_return});
    std::vector<uint32_t> code = k.program;
    code.insert(code.end(), {setzi(0, end), jump_m0});
    for (size_t i = 0; i < code.size(); ++i) t.memory.write32(0x5C000 + 4 * static_cast<uint32_t>(i), code[i]);
    put(t, end, {0x41801000});  // a break to stop at
    run_from(t, 0x5C000);
    RunStop stop = run_supervisor(t, cap);
    while (stop == RunStop::Waiting) {
      t.wait = Wait::None;
      stop = run_supervisor(t, cap);
    }
    expect_row_outcome(stop, t, k.reason, k.name, row, end);
  }
}

TEST_F(Interpreter, ALoopWithoutABarrierRunsUpToTheCapOnly) {
  put(tile, 0x5C000, {setzi(0, 0x5C000), jump_m0});
  run_from(tile, 0x5C000);
  EXPECT_EQ(run_supervisor(tile, 1000), RunStop::Runaway);
  EXPECT_TRUE(tile.runaway);
  EXPECT_EQ(tile.instructions, 1000u);
  EXPECT_EQ(run_supervisor(tile, 1000), RunStop::NotRunning);
}

TEST_F(Interpreter, BarriersResetTheInstructionCount) {
  put(tile, 0x5C000, {setzi(0, 1), setzi(0, 2), exchange_sync, setzi(0, 3), exchange_sync});
  run_from(tile, 0x5C000);
  ASSERT_EQ(run_supervisor(tile, 3), RunStop::Waiting);
  tile.wait = Wait::None;
  EXPECT_EQ(run_supervisor(tile, 2), RunStop::Waiting);
}

TEST(DebugInstruction, MovesThroughTheDataRegister) {
  Tile tile(0xDEADBEEF);
  Context& c = tile.context[2];
  c.state = Stopped;
  c.m[3] = 0x1234;
  c.pc = 0x5C010;
  c.status = 0xA0;
  uint32_t data = 0;
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x43308070, data), DebugOk);
  EXPECT_EQ(data, 0x1234u);
  data = 0x60000;
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x41010070, data), DebugOk);
  EXPECT_EQ(c.m[1], 0x60000u);
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x01F01000, data), DebugOk);  // $m0 = mem[$m1]
  EXPECT_EQ(c.m[0], 0xDEADBEEFu);
  c.m[0] = 77;
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x4F10F000, data), DebugOk);  // mem[$m1] = $m0
  EXPECT_EQ(tile.memory.read32(0x60000), 77u);
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x41000000, data), DebugOk);
  EXPECT_EQ(c.m[0], 0x5C010u);
  EXPECT_EQ(execute_debug_instruction(tile, 2, 0x41000001, data), DebugOk);
  EXPECT_EQ(c.m[0], 0xA0u);
}

TEST(DebugInstruction, RefusesRunningContextsBadAddressesAndOtherWords) {
  Tile tile(0);
  uint32_t data = 0;
  tile.context[0].state = Running;
  EXPECT_EQ(execute_debug_instruction(tile, 0, 0x41000000, data), DebugContextRunning);
  tile.context[1].m[1] = 0xE8000;
  EXPECT_EQ(execute_debug_instruction(tile, 1, 0x01F01000, data), DebugBadAddress);
  tile.context[1].m[1] = 0x60001;
  EXPECT_EQ(execute_debug_instruction(tile, 1, 0x4F10F000, data), DebugBadAddress);
  EXPECT_EQ(execute_debug_instruction(tile, 1, 0x18A00000, data), DebugUnknownInstruction);
  EXPECT_EQ(execute_debug_instruction(tile, 1, 0x41800003, data), DebugUnknownInstruction);
}

// A put of 0xA6 through the debug interface is a put like any other: the
// row after it finds its value.
TEST(DebugInstruction, APutOfA6IsWhatTheNextRowFinds) {
  constexpr uint32_t row = 0x60000, end = 0x5C100;
  const uint32_t break0 = 0x41801000, put_a6 = 0x438080A6;
  struct Case {
    const char* name;
    std::vector<uint32_t> debug;  // run while the tile stops after its sync 3
    std::string reason;
  };
  const Case cases[] = {
      {"a put of 1", {setzi(8, 1), put_a6}, ""},
      {"a put of 2", {setzi(8, 2), put_a6}, "control register 0xA6: 0x2 before the exchange row, expected 0x1"},
      {"no put", {setzi(8, 1)}, "control register 0xA6: no put since the tile's last row, expected 0x1 before this row"},
  };
  for (const Case& k : cases) {
    Tile t(0xDEADBEEF);
    put(t, row, {row_return});
    put(t, 0x5C000, {exchange_sync, break0, call(10, row), setzi(0, end), jump_m0});
    put(t, end, {break0});
    run_from(t, 0x5C000);
    ASSERT_EQ(run_supervisor(t, cap), RunStop::Waiting) << k.name;
    t.wait = Wait::None;
    ASSERT_EQ(run_supervisor(t, cap), RunStop::Stopped) << k.name;
    uint32_t data = 0;
    for (uint32_t word : k.debug) ASSERT_EQ(execute_debug_instruction(t, 0, word, data), DebugOk) << k.name;
    put(t, 0x5C004, {0x19E00000});  // the host patches the break and resumes
    t.context[0].state = Running;
    expect_row_outcome(run_supervisor(t, cap), t, k.reason, k.name, row, end);
  }
}

}  // namespace
}  // namespace vyr_sim
