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

struct HostNatives : ::testing::Test {
  Tile tile{0xDEADBEEF, 0};
  void SetUp() override {
    put(tile, host_run_routine, {0xF8000008});
    put(tile, repeat_call_routine, {0xF8000009});
  }
  RunStop run(uint32_t pc) {
    run_from(tile, pc);
    return run_supervisor(tile, 100000);
  }
};

TEST_F(HostNatives, TheHostRunnerMovesEachPhasesWordsAroundItsProgram) {
  // The phase program copies the aperture's first word to the staging
  // buffer, so the staged word shows what the runner put in the aperture.
  put(tile, program, {setzi(1, 0x50000), 0x0116F000, setzi(1, 0x50180), 0x4F16F000, row_return});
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
}

}  // namespace
}  // namespace vyr_sim
