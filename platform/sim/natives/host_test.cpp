#include <fmt/format.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/interpreter.hpp"
#include "sim/natives.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t host_run_routine = 0x4C300;
constexpr uint32_t repeat_call_routine = 0x4C310;
constexpr uint32_t table = 0x61000;
constexpr uint32_t program = 0x5D000;
constexpr uint32_t barrier_routine = 0x4C320;
// The worker barrier's code offset: (0x4C320 - 0x4C000) / 4 words.
constexpr uint32_t barrier_offset = 0xC8;

// A host program returns only after its host phase: tile 0's, moving
// nothing, is its first six words (select 0x600, sync 7, closing sync 7,
// select 0x640); the words a case gives follow it, from `body` on.
constexpr uint32_t body = program + 24;
void put_hosted(Tile& tile, const std::vector<uint32_t>& words) {
  std::vector<uint32_t> all = {setzi(8, 0x600), 0x438080A0, 0x41800007, 0x41800007, setzi(8, 0x640), 0x438080A0};
  all.insert(all.end(), words.begin(), words.end());
  for (size_t i = 0; i < all.size(); ++i) tile.memory.write32(static_cast<uint32_t>(program + 4 * i), all[i]);
}

struct HostNatives : ::testing::Test {
  Tile tile{0xDEADBEEF, 0};
  void SetUp() override {
    put(tile, host_run_routine, {0xF8000008, 0x50180, barrier_offset});
    put(tile, repeat_call_routine, {0xF8000009, barrier_offset});
    put(tile, barrier_routine, {0xF8000003, 0});
  }
  // Runs from `pc` until the tile halts, stops or waits at an exchange
  // sync: the host opens its host phases' barriers at once.
  RunStop run(uint32_t pc) {
    run_from(tile, pc);
    RunStop stop = run_supervisor(tile, 100000);
    while (stop == RunStop::Waiting && tile.wait == Wait::HostBarrier) {
      tile.wait = Wait::None;
      stop = run_supervisor(tile, 100000);
    }
    return stop;
  }
  // Runs a case from `pc`: with no reason the tile waits at its host sync,
  // with one it halts with exactly that fault. True when it halted.
  bool run_case(uint32_t pc, const std::string& reason, const std::string& label) {
    const RunStop stop = run(pc);
    tile.wait = Wait::None;
    if (reason.empty()) {
      EXPECT_EQ(stop, RunStop::Waiting) << label << ": " << tile.fault;
      return false;
    }
    EXPECT_EQ(stop, RunStop::Halted) << label;
    EXPECT_EQ(tile.fault, reason) << label;
    return true;
  }
};

TEST_F(HostNatives, TheHostRunnerMovesEachPhasesWordsAroundItsProgram) {
  // The phase program copies the aperture's first word to the staging
  // buffer, so the staged word shows what the runner put in the aperture.
  put_hosted(tile, {setzi(1, 0x50000), 0x0116F000, setzi(1, 0x50180), 0x4F16F000, row_return});
  // Phase 0: 3 data words at 0x63000 to 0x50000 (with a mask), 2 staged words
  // to 0x62000. Phase 1: 1 data word to 0x50008 (no mask), nothing staged.
  put(tile, table, {0x62000, 3u << 24 | 2, 0x63000, 0, 1u << 24 | 1u << 23, 0x63100});
  put(tile, 0x63000, {0xA0, 0xA1, 0xA2});
  put(tile, 0x63100, {0xB0});
  put(tile, 0x50184, {0x5555});
  put(tile, 0x5C000, {setzi(2, 2), setzi(3, table), setzi(4, program), call(9, host_run_routine), exchange_sync});
  ASSERT_EQ(run(0x5C000), RunStop::Waiting) << tile.fault;
  EXPECT_EQ(tile.memory.read32(0x62000), 0xA0u);
  EXPECT_EQ(tile.memory.read32(0x62004), 0x5555u);
  EXPECT_EQ(tile.memory.read32(0x62008), 0xDEADBEEFu);
  EXPECT_EQ(tile.memory.read32(0x50004), 0xA1u);
  EXPECT_EQ(tile.memory.read32(0x50008), 0xB0u);  // phase 1 wrote over phase 0's third word
  EXPECT_EQ(tile.context[0].pc, 0x5C014u);        // back after the call, past the sync
  EXPECT_FALSE(tile.loop.active);
}

TEST_F(HostNatives, TheRepeatedCallRunsTheIdleProgramOncePerPhase) {
  // The program counts its calls at 0x64000.
  put(tile, program, {setzi(1, 0x64000), 0x0112F000, 0x22220001, 0x4F12F000, row_return});
  for (uint32_t n : {0u, 1u, 3u}) {
    put(tile, 0x64000, {0});
    put(tile, 0x5C000, {setzi(2, n), setzi(3, program), call(9, repeat_call_routine), exchange_sync});
    ASSERT_EQ(run(0x5C000), RunStop::Waiting) << n;
    EXPECT_EQ(tile.memory.read32(0x64000), n);
    tile.wait = Wait::None;
  }
}

TEST_F(HostNatives, ARunTableOutsideMemoryFaults) {
  put(tile, program, {row_return});
  put(tile, 0x5C000, {setzi(2, 1), setzi(3, 0x4B000), setzi(4, program), call(9, host_run_routine)});
  EXPECT_EQ(run(0x5C000), RunStop::Halted);
  EXPECT_EQ(tile.context[0].exception(), static_cast<uint32_t>(BadAddress));
  EXPECT_EQ(tile.context[0].pc, host_run_routine);
  EXPECT_EQ(tile.fault, "vyr_stack_static_host_run: run table entry 0 at 0x4b000 outside tile memory or misaligned, "
                        "expected 12 bytes inside it");
}

uint32_t brz(uint32_t r, uint32_t target) { return 0x13000000 | r << 20 | target >> 2; }

// A loop routine's program returns only by a jump through $m10, the register
// it was called with, to the routine's entry: any other jump, a taken branch
// out of the program or a call while the routine waits halts the tile on
// that word. The program here is the phase's after its host phase: one word
// before its closing word.
TEST_F(HostNatives, AProgramReturnsToItsLoopOnlyByAJumpThroughItsLink) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // placed at `body`, after the host phase
    std::string what;             // empty: the runner finishes and the tile reaches its sync
    uint32_t at = body + 4;       // the faulting word
  };
  constexpr uint32_t complete_routine = 0x4C340;
  const uint32_t br_m9 = 0x43900000, br_m4 = 0x43400000;
  const uint32_t add_4_to_m10 = 0x22AA0004;
  const uint32_t poison = 0xDEADBEEF;
  // The programs below that branch end in their return at body + 8.
  const auto branch_out = [](uint32_t target) {
    return fmt::format("branch to 0x{:x} while the routine waits for its return, expected a target from 0x5d000 to "
                       "the program's return at 0x5d020",
                       target);
  };
  const Case cases[] = {
      {"through $m10", {setzi(5, 1), row_return}, ""},
      {"through $m9 to the runner's caller", {setzi(5, 1), br_m9}, "jump through $m9 to 0x5c010"},
      {"through $m9 holding the runner's entry", {setzi(9, host_run_routine), br_m9}, "jump through $m9 to 0x4c300"},
      {"through $m10 to elsewhere", {setzi(10, 0x5C010), row_return}, "jump through $m10 to 0x5c010"},
      {"through $m10 to the runner's parameter word", {add_4_to_m10, row_return}, "jump through $m10 to 0x4c304"},
      {"back to its own start", {setzi(5, 1), br_m4}, "jump through $m4 to 0x5d000"},
      {"a jump to the completion", {setzi(0, complete_routine), jump_m0}, "jump through $m0 to 0x4c340"},
      {"a branch to the runner", {setzi(5, 0), brz(5, host_run_routine), row_return}, branch_out(host_run_routine)},
      {"a branch back to the runner's caller", {setzi(5, 0), brz(5, 0x5C010), row_return}, branch_out(0x5C010)},
      {"a branch not taken", {setzi(5, 1), brz(5, 0x5C010), row_return}, ""},
      // Tile memory holds no other word from the program on: the cases
      // before wrote at most three.
      {"a branch to the completion in a program without a return",
       {brz(15, complete_routine), poison, poison, poison},
       "branch to 0x4c340 while the routine waits for its return, expected a target inside the program, which holds "
       "no jump through $m10 to return by",
       body},
      {"a call of the runner", {setzi(5, 1), call(9, host_run_routine)}, "call of 0x4c300 through $m9"},
      {"a call of the runner through $m10", {setzi(5, 1), call(10, host_run_routine)}, "call of 0x4c300 through $m10"},
      {"a call of the repeated call", {setzi(2, 1), setzi(3, 0x5CF00), call(9, repeat_call_routine)},
       "call of 0x4c310 through $m9", body + 8},
      {"a call of the worker barrier", {setzi(5, 1), call(7, barrier_routine), row_return},
       "call of 0x4c320 through $m7"},
  };
  for (const Case& c : cases) {
    SetUp();
    tile.loop = {};
    put(tile, complete_routine, {complete_marker, 0x58000});
    put(tile, 0x5CF00, {row_return});  // below the program: nothing after it returns
    put(tile, table, {0, 0, 0x63000});
    put_hosted(tile, c.words);
    put(tile, 0x5C000, {setzi(2, 1), setzi(3, table), setzi(4, program), call(9, host_run_routine), exchange_sync});
    const std::string waits = " while the routine waits for its return, expected a jump through $m10 to 0x4c300";
    const std::string reason =
        c.what.empty() ? ""
                       : "vyr_stack_static_host_run's program at 0x5d000: " + c.what +
                             (c.what.starts_with("branch") ? "" : waits);
    if (run_case(0x5C000, reason, c.name)) {
      EXPECT_EQ(tile.context[0].pc, c.at) << c.name;
      EXPECT_EQ(tile.context[0].exception(), static_cast<uint32_t>(InvalidInstruction)) << c.name;
    } else {
      EXPECT_EQ(tile.context[0].pc, 0x5C014u) << c.name;
      EXPECT_FALSE(tile.loop.active) << c.name;
    }
  }
}

// A program may branch inside itself, from its first word to its return
// (its first jump through $m10), as any code may; a branch anywhere else
// while the routine waits halts the tile on the branch. The words of a case
// follow the program's host phase, from `body` on. The programs count
// at 0x64000 (from 5) with $m1 pointing there; a loop reads its flags
// ($m5, $m7: 0, 0, 1) to branch back twice and fall through the third time.
TEST_F(HostNatives, AProgramBranchesInsideItselfButNotOutOfIt) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // placed at `body`, after the host phase
    uint32_t count;               // at 0x64000 when the program ran
    std::string fault;            // empty: the runner finishes
    uint32_t at = 0;              // the branch that faults
  };
  const uint32_t load_count = 0x0112F000, add_one = 0x22220001, store_count = 0x4F12F000;
  const uint32_t load_flag = 0x01567000, next_flag = 0x22770004;
  const auto outside = [](uint32_t target, uint32_t end) {
    return fmt::format("vyr_stack_static_host_run's program at 0x5d000: branch to 0x{:x} while the routine waits for "
                       "its return, expected a target from 0x5d000 to the program's return at 0x{:x}",
                       target, end);
  };
  const Case cases[] = {
      {"to the next word", {brz(15, body + 4), load_count, add_one, store_count, row_return}, 6, ""},
      {"forward over one word",
       {load_count, add_one, brz(15, body + 16), add_one, store_count, row_return}, 6, ""},
      {"back to the first word after its host phase, three times round",
       {load_count, add_one, store_count, load_flag, next_flag, brz(6, body), row_return}, 8, ""},
      {"to its return, past the store", {load_count, add_one, brz(15, body + 16), store_count, row_return}, 5, ""},
      {"to the word before it", {load_count, brz(15, program - 4), row_return}, 5, outside(program - 4, body + 8),
       body + 4},
      {"past its return to another", {brz(15, body + 8), row_return, row_return}, 5,
       outside(body + 8, body + 4), body},
  };
  for (const Case& c : cases) {
    SetUp();
    tile.loop = {};
    put(tile, table, {0, 0, 0x63000});
    put(tile, 0x64000, {5});
    put(tile, 0x64100, {0, 0, 1});
    put_hosted(tile, c.words);
    put(tile, 0x5C000, {setzi(1, 0x64000), setzi(5, 0x64100), setzi(7, 0), setzi(2, 1), setzi(3, table),
                        setzi(4, program), call(9, host_run_routine), exchange_sync});
    if (run_case(0x5C000, c.fault, c.name)) {
      EXPECT_EQ(tile.context[0].pc, c.at) << c.name;
      EXPECT_EQ(tile.context[0].exception(), static_cast<uint32_t>(InvalidInstruction)) << c.name;
    } else {
      EXPECT_EQ(tile.context[0].pc, 0x5C020u) << c.name;
      EXPECT_FALSE(tile.loop.active) << c.name;
    }
    EXPECT_EQ(tile.memory.read32(0x64000), c.count) << c.name;
  }
}

// A loop routine's program may be no routine: the runner, or the
// completion, reached as the program halts the tile there.
TEST_F(HostNatives, ALoopWhoseProgramIsARoutineHaltsTheTileAtIt) {
  struct Case {
    const char* name;
    uint32_t program;
    std::string reason;
  };
  constexpr uint32_t complete_routine = 0x4C340;
  const Case cases[] = {
      {"the repeated call itself", repeat_call_routine,
       "vyr_stack_static_repeat_call: reached by a jump while it waits for its program at 0x4c310 to return, expected "
       "that return first: a jump through $m10 to 0x4c310"},
      {"the completion", complete_routine,
       "vyr_stack_static_complete: reached by a jump while vyr_stack_static_repeat_call at 0x4c310 waits for its "
       "program at 0x4c340 to return, expected that return first: a jump through $m10 to 0x4c310"},
  };
  for (const Case& c : cases) {
    SetUp();
    tile.loop = {};
    put(tile, complete_routine, {complete_marker, 0x58000});
    put(tile, 0x58000, {0});
    put(tile, 0x5C000, {setzi(2, 1), setzi(3, c.program), call(9, repeat_call_routine), exchange_sync});
    EXPECT_EQ(run(0x5C000), RunStop::Halted) << c.name;
    EXPECT_EQ(tile.fault, c.reason) << c.name;
    EXPECT_EQ(tile.context[0].pc, c.program) << c.name;
    EXPECT_EQ(tile.memory.read32(0x58000), 0u) << c.name;  // no completion word
  }
}

// The routines' parameter words: host_run's staging buffer is 0x50180, and
// both name the worker barrier by its code offset (bits 0-11 and 16-19).
TEST_F(HostNatives, TheHostRoutinesParametersAreChecked) {
  struct Case {
    const char* name;
    uint32_t routine, index, word;
    std::string reason;
  };
  const std::string runner = "vyr_stack_static_host_run: ";
  const std::string repeat = "vyr_stack_static_repeat_call: parameter 1 (worker barrier offset) at 0x4c314 is ";
  const std::string barrier = ", expected the code offset of vyr_stack_static_worker_barrier";
  const Case cases[] = {
      {"accepted", host_run_routine, 1, 0x50180, ""},
      {"staging elsewhere", host_run_routine, 1, 0x50188,
       runner + "parameter 1 (host staging) at 0x4c304 is 0x50188, expected 0x50180"},
      {"no staging", host_run_routine, 1, 0, runner + "parameter 1 (host staging) at 0x4c304 is 0x0, expected 0x50180"},
      {"offset of another routine", host_run_routine, 2, barrier_offset - 4,
       runner + "parameter 2 (worker barrier offset) at 0x4c308 is 0xc4, naming 0x4c310" + barrier},
      {"offset with a stray bit", host_run_routine, 2, barrier_offset | 0x1000,
       runner + "parameter 2 (worker barrier offset) at 0x4c308 is 0x10c8, with bits outside the offset" + barrier},
      // Bits 16-19 carry offset bits 12-15: 0x100C8 is 0x10C8 words, 0x50320.
      {"offset in the high field", repeat_call_routine, 1, 0x100C8, repeat + "0x100c8, naming 0x50320" + barrier},
      {"repeat offset of another routine", repeat_call_routine, 1, 0, repeat + "0x0, naming 0x4c000" + barrier},
  };
  put_hosted(tile, {row_return});
  put(tile, table, {0, 0, 0x63000});
  for (const Case& c : cases) {
    SetUp();
    put(tile, c.routine + 4 * c.index, {c.word});
    tile.loop = {};
    const uint32_t target = c.routine == host_run_routine ? call(9, host_run_routine) : call(9, repeat_call_routine);
    put(tile, 0x5C000, {setzi(2, 1), setzi(3, c.routine == host_run_routine ? table : program), setzi(4, program), target,
                        exchange_sync});
    if (run_case(0x5C000, c.reason, c.name)) {
      EXPECT_EQ(tile.context[0].exception(), static_cast<uint32_t>(InvalidInstruction)) << c.name;
    }
  }
}

// A run-table descriptor stages its chunk with both an address and a word
// count (1 to 1024, the largest chunk), or with neither.
TEST_F(HostNatives, ADescriptorsStagedAddressAndCountGoTogether) {
  struct Case {
    uint32_t staged, shape;
    std::string reason;
  };
  const std::string entry = "vyr_stack_static_host_run: run table entry 0 at 0x61000 ";
  const Case cases[] = {
      {0, 1u << 24, ""},
      {0x62000, 1u << 24 | 1024, ""},
      {0, 1u << 24 | 2, entry + "(0x0 0x1000002 0x63000): staged words without a staged address, expected none"},
      {0x62000, 1u << 24, entry + "(0x62000 0x1000000 0x63000): a staged address without staged words, expected 1 to 1024"},
      {0x62000, 1u << 24 | 1025,
       entry + "(0x62000 0x1000401 0x63000): more staged words than a chunk holds, expected 1 to 1024"},
  };
  put_hosted(tile, {row_return});
  put(tile, 0x63000, {0xA0});
  for (const Case& c : cases) {
    SetUp();
    tile.loop = {};
    put(tile, table, {c.staged, c.shape, 0x63000});
    put(tile, 0x50000, {0});
    put(tile, 0x5C000, {setzi(2, 1), setzi(3, table), setzi(4, program), call(9, host_run_routine), exchange_sync});
    if (run_case(0x5C000, c.reason, std::to_string(c.shape))) {
      EXPECT_EQ(tile.memory.read32(0x50000), 0u) << c.reason;  // nothing copied, nothing called
    }
  }
}

}  // namespace
}  // namespace vyr_sim
