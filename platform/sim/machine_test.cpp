#include "sim/machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <optional>

#include "sim/interpreter.hpp"
#include "sim/testing.hpp"
#include "vyr_support/log.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t program = 0x5C000;
constexpr uint32_t row = 0x60000;
constexpr uint32_t sample_routine = 0x4C200;

// Tile t: a row of a 10 * t + 1 cycle delay, an exchange barrier, a cycle
// sample at 0x61000, completion.
void load_barrier_program(Machine& machine, uint32_t t) {
  Tile& tile = machine.tile(t);
  put_runtime(tile, program);
  put(tile, sample_routine, {0xF8000007});
  put(tile, row, {0x40A00000 + 10 * t, row_return});
  put(tile, program,
      {call(10, row), exchange_sync, setzi(2, 0x61000), call(10, sample_routine), setzi(0, complete_address), jump_m0});
  tile.loaded = true;
}

TEST(Machine, EveryLoadedTileCompletesAndUnloadedOnesNeverStart) {
  Machine machine(MachineOptions{.execute = true});
  for (uint32_t t = 0; t < 4; ++t) load_barrier_program(machine, t);
  machine.tile(9).memory.write32(0x4C010, 0);  // memory, but no image
  machine.start();
  machine.pump();
  EXPECT_EQ(machine.started_tiles(), 4u);
  EXPECT_EQ(machine.completions(), 4u);
  EXPECT_EQ(machine.find(9)->context[0].state, Idle);
  for (uint32_t t = 0; t < 4; ++t) {
    const Context& c = machine.find(t)->context[0];
    EXPECT_EQ(c.state, Halted);
    EXPECT_EQ(c.exception(), static_cast<uint32_t>(InvalidProgramCounter));
    EXPECT_EQ(c.pc, completed_address);
  }
}

TEST(Machine, AnExchangeBarrierAlignsEveryTilesClock) {
  Machine machine(MachineOptions{.execute = true});
  for (uint32_t t = 0; t < 4; ++t) load_barrier_program(machine, t);
  machine.start();
  machine.pump();
  // Tile 3 arrives last: bootstrap jump (2), start (4), the row call (1) and
  // its 31-cycle delay; the release comes 8 cycles later, the sample's own
  // setzi and call 2 cycles after that.
  const uint32_t expected = 2 + 4 + 1 + 31 + 8 + 2;
  for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(machine.find(t)->memory.read32(0x61000), expected) << t;
}

TEST(Machine, NothingRunsUntilSomethingWakesIt) {
  Machine machine(MachineOptions{.execute = true});
  load_barrier_program(machine, 0);
  Tile& tile = machine.tile(0);
  tile.memory.write32(program, 0x41801000);  // a break first
  machine.start();
  machine.pump();
  ASSERT_EQ(tile.context[0].state, Stopped);
  // Patched and resumed, but nobody woke the card: it stays put.
  tile.memory.write32(program, call(10, row));
  tile.context[0].state = Running;
  machine.pump();
  EXPECT_EQ(machine.completions(), 0u);
  machine.wake();
  machine.pump();
  EXPECT_EQ(machine.completions(), 1u);
}

TEST(Machine, AStoppedTileHoldsTheBarrierForEveryone) {
  Machine machine(MachineOptions{.execute = true});
  for (uint32_t t = 0; t < 2; ++t) load_barrier_program(machine, t);
  machine.tile(1).memory.write32(program, 0x41801001);
  machine.start();
  machine.pump();
  EXPECT_EQ(machine.find(0)->context[0].state, Running);
  EXPECT_EQ(machine.find(0)->wait, Wait::ExchangeBarrier);
  EXPECT_EQ(machine.find(1)->context[0].state, Stopped);
  EXPECT_EQ(machine.completions(), 0u);
}

std::string host_phases(const Machine& machine) {
  const auto fields = machine.progress()->fields();
  return *vyr_support::log::Event{vyr_support::log::Level::Info, "", "", fields, {}}.field_text("host_phases");
}

// Progress reports last from the start while a tile may still run: a stopped
// tile can be resumed, a completed or halted one ends them.
TEST(Machine, TheRunReportsProgressUntilItCompletesOrATileHalts) {
  struct Case {
    const char* name;
    uint32_t first_word;  // of tile 1's program; 0 keeps it
    bool reports_after;
  };
  const Case cases[] = {
      {"every tile completes", 0, false},
      {"a tile stops at a break", 0x41801001, true},
      {"a tile halts on an unknown sync byte", 0x41800002, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(MachineOptions{.execute = true});
    for (uint32_t t = 0; t < 2; ++t) load_barrier_program(machine, t);
    if (c.first_word != 0) machine.tile(1).memory.write32(program, c.first_word);
    EXPECT_EQ(machine.progress(), nullptr);
    machine.start();
    ASSERT_NE(machine.progress(), nullptr);
    machine.pump();
    EXPECT_EQ(machine.progress() != nullptr, c.reports_after);
  }
}

TEST(Machine, ProgressCountsTheHostPhasesButNotTheSessionsOwnMark) {
  Machine machine(MachineOptions{.execute = true});
  load_barrier_program(machine, 0);
  machine.tile(0).memory.write32(program, 0x41801000);  // stays stopped
  machine.start();
  machine.start_session();
  machine.acknowledge_host();
  EXPECT_EQ(host_phases(machine), "0");
  machine.acknowledge_host();
  machine.acknowledge_host();
  EXPECT_EQ(host_phases(machine), "2");
}

TEST(Machine, ExchangedWordsAddUpEveryTilesReceivedWords) {
  Machine machine(MachineOptions{.execute = true});
  EXPECT_EQ(machine.exchanged_words(), 0u);
  machine.tile(3).received_words = 5;
  machine.tile(900).received_words = 2;
  machine.tile(7);
  EXPECT_EQ(machine.exchanged_words(), 7u);
}

TEST(Machine, AProtocolCardNeverRuns) {
  Machine machine(MachineOptions{.execute = false});
  load_barrier_program(machine, 0);
  machine.start();
  machine.pump();
  EXPECT_EQ(machine.started_tiles(), 0u);
  EXPECT_EQ(machine.find(0)->context[0].state, Idle);
}

TEST(Machine, OneAndManyThreadsGiveTheSameTiles) {
  const auto run = [](unsigned threads) {
    Machine machine(MachineOptions{.execute = true, .threads = threads});
    for (uint32_t t = 0; t < 64; ++t) load_barrier_program(machine, t);
    machine.tile(17).memory.write32(row, 0x00000000);  // one tile faults in its row
    machine.start();
    machine.pump();
    std::vector<uint64_t> out;
    machine.for_each([&](uint32_t, const Tile& t) {
      out.push_back(t.cycle);
      out.push_back(t.context[0].state);
      out.push_back(t.context[0].pc);
      out.push_back(t.memory.read32(0x61000));
    });
    return out;
  };
  const auto one = run(1);
  EXPECT_EQ(one, run(4));
  EXPECT_EQ(one, run(8));
}

// The pool runs at most its limit of threads: a threads option above it runs
// the limit, which the card says once in its own warning, and the pool
// library has nothing to warn about.
TEST(Machine, AThreadsOptionAboveThePoolsLimitRunsTheLimitAndSaysSo) {
  const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
  const auto run = [](unsigned threads) {
    Machine machine(MachineOptions{.execute = true, .threads = threads});
    for (uint32_t t = 0; t < 16; ++t) load_barrier_program(machine, t);
    machine.start();
    machine.pump();
    return machine.completions();
  };
  const std::pair<unsigned, std::optional<std::string>> cases[] = {{2, std::nullopt}, {3, "3"}, {256, "256"}};
  for (const auto& [threads, said] : cases) {
    vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(threads), 16u) << threads;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("TBB Warning"), std::string::npos) << threads << ": " << err;
    const auto events = capture.find(
        "simulated card: the threads option asks for more threads than the pool runs; it runs the pool's limit");
    if (!said) {
      EXPECT_TRUE(events.empty()) << threads;
      continue;
    }
    // Once, though the run used an arena before and after its barrier.
    ASSERT_EQ(events.size(), 1u) << threads;
    EXPECT_EQ(events[0].field_text("threads"), said);
    EXPECT_EQ(events[0].field_text("limit"), "2");
  }
}

TEST(Machine, ATilePastTheInstructionCapIsReportedAndStaysRunning) {
  // Tile 1 jumps to itself for ever; tile 0 reaches the barrier and waits
  // there for it. Only tile 1 is reported, once.
  Machine machine(MachineOptions{.execute = true, .instruction_cap = 1000});
  for (uint32_t t = 0; t < 2; ++t) load_barrier_program(machine, t);
  put(machine.tile(1), program, {setzi(0, program), jump_m0});
  machine.start();
  machine.pump();
  const Tile& looping = *machine.find(1);
  EXPECT_EQ(looping.context[0].state, Running);
  EXPECT_EQ(machine.take_reports(),
            std::vector<std::string>{fmt::format("tile 1 is still running at 0x{:x}: ran 1000 instructions without "
                                                 "reaching a barrier",
                                                 looping.context[0].pc)});
  EXPECT_EQ(machine.find(0)->wait, Wait::ExchangeBarrier);
  machine.wake();
  machine.pump();
  EXPECT_TRUE(machine.take_reports().empty());
}

// A run starts afresh: a tile that halted while a loop routine waited for its
// program, after a put of 0xA6, keeps neither for the next run. There the
// repeated call calls its program again (which counts its calls at
// 0x64000), and a row after the tile's own sync 3 finds no put of 0xA6.
TEST(Machine, ANewRunKeepsNoLoopAndNoPutOfTheRunBefore) {
  constexpr uint32_t repeat_call = 0x4C300, barrier = 0x4C320, idle = 0x5D000;
  Machine machine(MachineOptions{.execute = true});
  Tile& tile = machine.tile(0);
  put_runtime(tile, program);
  // The repeated call names the worker barrier at 0x4C320 by its code
  // offset, (0x4C320 - 0x4C000) / 4 words.
  put(tile, repeat_call, {0xF8000009, 0xC8});
  put(tile, barrier, {0xF8000003, 0});
  put(tile, row, {row_return});
  put(tile, idle, {0x41800002});  // no such sync: the tile halts in its loop
  put(tile, program, {setzi(8, 1), 0x438080A6, setzi(2, 1), setzi(3, idle), call(9, repeat_call)});
  tile.loaded = true;
  machine.start();
  machine.pump();
  ASSERT_EQ(tile.context[0].state, Halted);
  ASSERT_TRUE(tile.loop.active);

  put(tile, idle, {setzi(1, 0x64000), 0x0112F000, 0x22220001, 0x4F12F000, row_return});
  put(tile, 0x64000, {0});
  put(tile, program, {setzi(2, 1), setzi(3, idle), call(9, repeat_call), exchange_sync, call(10, row)});
  machine.start();
  machine.pump();
  EXPECT_EQ(tile.memory.read32(0x64000), 1u);
  EXPECT_EQ(tile.context[0].state, Halted);
  EXPECT_EQ(tile.context[0].pc, row);
  EXPECT_EQ(tile.fault, "control register 0xA6: no put since the tile's last row, expected 0x1 before this row");
}

}  // namespace
}  // namespace vyr_sim
