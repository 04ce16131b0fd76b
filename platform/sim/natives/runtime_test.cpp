#include <gtest/gtest.h>

#include "sim/natives.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;
using Kind = NativeOutcome::Kind;

TEST(RuntimeNatives, EveryRuntimeEntryHasItsMarker) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0xF8000000, "vyr_stack_static_start"},       {0xF8000001, "vyr_stack_static_complete"},
      {0xF8000002, "vyr_stack_static_completed"},   {0xF8000003, "vyr_stack_static_worker_barrier"},
      {0xF8000004, "vyr_stack_static_patch_row"},   {0xF8000005, "static_patch_repeat_tables"},
      {0xF8000006, "static_patch_repeat_arithmetic"}, {0xF8000007, "vyr_stack_static_sample_cycle"},
      {0xF8000100, "static_copy_u16"},              {0xF8000106, "fill_zero_strided_u64"},
      {0xF8000200, "static_assert_equal_u32"},      {0xF8000201, "static_worker_delay"},
  };
  for (auto [marker, name] : cases) {
    const NativeEntry* e = find_native(marker);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->name, name);
  }
  EXPECT_EQ(find_native(0xF80000FF), nullptr);
  EXPECT_EQ(find_native(0xF800FF00), nullptr);  // the bootloader never runs here
}

TEST(RuntimeNatives, StartSetsTheStackAndGoesToTheProgram) {
  Tile tile(0xDEADBEEF, 64);  // logical tile 2: sync context 16, seed 24
  const NativeOutcome out = invoke(tile, 0xF8000000, {}, {0x580E0, 16, 24, 0x5C040});
  EXPECT_EQ(out.kind, Kind::Continue);
  EXPECT_EQ(out.address, 0x5C040u);
  EXPECT_EQ(tile.context[0].m[11], 0x580E0u);
}

// The start routine's first three words are the tile's own: the worker stack
// base, 8 x its logical index and that plus 8. Any other value, a tile the
// board does not number, or a word the card cannot read halts the tile.
TEST(RuntimeNatives, StartChecksTheTilesFixedWords) {
  struct Case {
    uint32_t tile;
    std::vector<uint32_t> words;
    std::string reason;
  };
  const std::string start = "vyr_stack_static_start: ";
  const Case cases[] = {
      {1, {0x580E0, 720, 728, 0x5C040}, ""},  // physical 1 is logical 90
      {1471, {0x580E0, 11416, 11424, 0x5C040}, ""},
      {1, {0x580E0, 0, 8, 0x5C040}, start + "parameter 2 (worker sync context) at 0x4c408 is 0x0, expected 0x2d0"},
      {1, {0x580E0, 720, 720, 0x5C040}, start + "parameter 3 (PRNG seed) at 0x4c40c is 0x2d0, expected 0x2d8"},
      {0, {0x580E8, 0, 8, 0x5C040}, start + "parameter 1 (worker stack base) at 0x4c404 is 0x580e8, expected 0x580e0"},
      {1472, {0x580E0, 11776, 11784, 0x5C040}, start + "the board numbers no such tile, expected one of its 1472"},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF, c.tile);
    const NativeOutcome out = invoke(tile, 0xF8000000, {}, std::span<const uint32_t>(c.words));
    if (c.reason.empty()) {
      EXPECT_EQ(out.kind, Kind::Continue) << c.tile << ": " << out.reason;
      continue;
    }
    EXPECT_EQ(out.exception, static_cast<uint32_t>(InvalidInstruction)) << c.reason;
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(tile.context[0].m[11], 0u) << c.reason;
  }
}

TEST(RuntimeNatives, CompleteWritesOneAndGoesOnAfterItsParameter) {
  Tile tile(0xDEADBEEF);
  const NativeOutcome out = invoke(tile, 0xF8000001, {}, {0x58000});
  EXPECT_EQ(out.kind, Kind::Continue);
  EXPECT_EQ(out.address, 0x4C408u);
  EXPECT_EQ(tile.memory.read32(0x58000), 1u);
  // The completion word is 0x58000 on every tile.
  Tile bad(0xDEADBEEF, 3);
  const NativeOutcome wrong = invoke(bad, 0xF8000001, {}, {0x58004});
  EXPECT_EQ(wrong.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(wrong.reason, "vyr_stack_static_complete: parameter 1 (completion word) at 0x4c404 is 0x58004, expected 0x58000");
  EXPECT_EQ(bad.memory.read32(0x58000), 0xDEADBEEFu);
  EXPECT_EQ(bad.memory.read32(0x58004), 0xDEADBEEFu);
}

TEST(RuntimeNatives, TheWorkerBarrierNamesTheTilesSyncContext) {
  Tile tile(0, 2);  // logical 1
  EXPECT_EQ(invoke(tile, 0xF8000003, {}, {8}).kind, Kind::Return);
  const NativeOutcome wrong = invoke(tile, 0xF8000003, {}, {0});
  EXPECT_EQ(wrong.exception, static_cast<uint32_t>(InvalidInstruction));
  EXPECT_EQ(wrong.reason,
            "vyr_stack_static_worker_barrier: parameter 1 (worker sync context) at 0x4c404 is 0x0, expected 0x8");
}

TEST(RuntimeNatives, PatchRowWritesEachValueAtItsByteOffset) {
  Tile tile(0);
  put(tile, 0x60000, {1, 2, 3, 4});
  put(tile, 0x61000, {12, 4});                  // offsets
  put(tile, 0x61100, {0xAAAA, 0xBBBB});         // values
  EXPECT_EQ(invoke(tile, 0xF8000004, {0x60000, 0x61000, 0x61100, 2}).kind, Kind::Return);
  EXPECT_EQ(tile.memory.read(0x60000, 16), (std::vector<uint8_t>{1, 0, 0, 0, 0xBB, 0xBB, 0, 0, 3, 0, 0, 0, 0xAA, 0xAA, 0, 0}));
  // An offset that leaves tile memory faults before anything is written.
  put(tile, 0x61000, {0, 0x90000});
  EXPECT_EQ(invoke(tile, 0xF8000004, {0x60000, 0x61000, 0x61100, 2}).exception, static_cast<uint32_t>(BadAddress));
}

TEST(RuntimeNatives, RepeatPatchesUseTheIterationFromTheRemainingCount) {
  // Iteration k = count - remaining: remaining 3 of 3 is k = 0, 1 of 3 is k = 2.
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {{3, 3, 0}, {2, 3, 1}, {1, 3, 2}};
  for (auto [remaining, count, k] : cases) {
    Tile tile(0);
    put(tile, 0x62000, {100, 101, 102});
    put(tile, 0x61000, {0x60004, 0x62000});  // tables: (word, table)
    ASSERT_EQ(invoke(tile, 0xF8000005, {0x61000, 1, remaining, count}).kind, Kind::Return);
    EXPECT_EQ(tile.memory.read32(0x60004), 100 + k);
    put(tile, 0x61100, {0x60008, 0xFFFFFFF0, 8});  // arithmetic: (word, base, stride), wrapping
    ASSERT_EQ(invoke(tile, 0xF8000006, {0x61100, 1, remaining, count}).kind, Kind::Return);
    EXPECT_EQ(tile.memory.read32(0x60008), 0xFFFFFFF0u + 8 * k);
  }
  Tile tile(0);
  EXPECT_EQ(invoke(tile, 0xF8000005, {0x61000, 0, 0, 3}).kind, Kind::Fault);
  // A table entry whose k-th word lies past tile memory, or a rewritten word
  // outside it, faults before anything is written.
  put(tile, 0x61000, {0x60004, 0xE7FF8});
  put(tile, 0x60004, {7});
  EXPECT_EQ(invoke(tile, 0xF8000005, {0x61000, 1, 2, 3}).kind, Kind::Return);  // k = 1: 0xE7FFC
  EXPECT_EQ(invoke(tile, 0xF8000005, {0x61000, 1, 1, 3}).exception, static_cast<uint32_t>(BadAddress));  // k = 2
  put(tile, 0x61100, {0xE8000, 0, 1});
  EXPECT_EQ(invoke(tile, 0xF8000006, {0x61100, 1, 1, 1}).exception, static_cast<uint32_t>(BadAddress));
  EXPECT_EQ(invoke(tile, 0xF8000006, {0x61000, 0, 4, 3}).kind, Kind::Fault);
}

TEST(RuntimeNatives, SampleCycleStoresTheLowWordOfTheTilesCounter) {
  Tile tile(0);
  tile.cycle = 0x1'2345'6789ull;
  EXPECT_EQ(invoke(tile, 0xF8000007, {0x60010}).kind, Kind::Return);
  EXPECT_EQ(tile.memory.read32(0x60010), 0x23456789u);
  EXPECT_EQ(invoke(tile, 0xF8000007, {0x60011}).exception, static_cast<uint32_t>(BadAddress));
}

}  // namespace
}  // namespace vyr_sim
