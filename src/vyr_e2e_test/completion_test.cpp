/*
 * Drives the completion checks against a simulated card opened fresh for each case. A test sets
 * context states, statuses, program counters and completion words on the card, and builds a
 * package with tiles_application. It then compares the exact message diagnose_completion returns,
 * or counts reads in the card's access log. Timeouts of 0s and 1ms keep failing cases short, while
 * 0s still makes one pass.
 */
#include "vyr_e2e_test/completion.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_driver/test_support.hpp"

// GCC 12 at -O2 reports a string literal copied into a symbol name as an
// overread of its inlined small-string buffer, which it is not.
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace {

using namespace std::chrono_literals;
using vyr_driver::sim_testing::open_sim;
using vyr_e2e_test::completion::diagnose_completion;
using vyr_e2e_test::completion::summarize_states;
using vyr_e2e_test::completion::supervisor_states;
using vyr_e2e_test::completion::TileState;

// tiles_application gives every image this completion address, and stop_supervisor writes the word
// here.
constexpr uint32_t completion_word = 0x70000;
// Address of the completed symbol when tiles_application is asked to include it.
constexpr uint32_t completed_pc = 0x4D000;
// The cases below expect 0x20 to read as PatchedBreak0 and 0xB0 as DataBreak.
constexpr uint32_t invalid_pc_status = 0xA0;  // exception 10 in bits 4 to 7

// Tiles on physical ids `tiles`, each with its completion word at 0x70000;
// with `symbol` the package names the completion routine.
vyr_package::Application tiles_application(std::vector<uint32_t> tiles, bool symbol) {
  vyr_package::Application app = vyr_package::Application::make();
  // Every image shares the same completion word address, with only the physical tile varying.
  for (uint32_t t : tiles) app.tiles.push_back({t, 0x4C010, 0, completion_word, {}});
  // A symbol whose name differs only in its last letter sits 0x10 below, so a lookup that matched
  // loosely would pick it.
  app.debug_symbols = {{"vyr_stack_static_complete", completed_pc - 0x10}};
  if (symbol) app.debug_symbols.push_back({"vyr_stack_static_completed", completed_pc});
  // A later symbol of the same name is never the one used.
  app.debug_symbols.push_back({"vyr_stack_static_completed", completed_pc + 0x40});
  return app;
}

// Bytes go lowest first, so the value 1 is written as {1, 0, 0, 0}.
void write_word(vyr_sim::SimCard& card, uint32_t tile, uint32_t address, uint32_t value) {
  card.write_tile_memory(tile, address,
                         {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// A supervisor stopped in state 3 with this status, pc and completion word.
void stop_supervisor(vyr_sim::SimCard& card, uint32_t tile, uint32_t status, uint32_t pc, uint32_t word) {
  card.set_context_state(tile, 0, 3);
  card.set_context_status(tile, 0, status);
  card.set_program_counter(tile, 0, pc);
  write_word(card, tile, completion_word, word);
}

std::string error_of(const std::expected<void, vyr_support::AnyError>& r) {
  // Folding success into a string lets one EXPECT_EQ compare both outcomes and show the error text
  // on mismatch.
  return r ? std::string("success") : r.error().message();
}

TEST(DiagnoseCompletion, IdleSupervisorsCompleteWithOrWithoutSymbol) {
  // With no state set, all three supervisors and their workers read as state 0, so even a zero
  // timeout succeeds.
  for (bool symbol : {false, true}) {
    auto opened = open_sim();
    EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0, 5, 9}, symbol), 0s)), "success");
  }
}

TEST(DiagnoseCompletion, NoTilesSucceedsAtOnce) {
  auto opened = open_sim();
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({}, true), 0s)), "success");
  // An empty tile list finishes after one pass with nothing to read and no workers to check, so
  // the card sees no access.
  EXPECT_TRUE(opened.sim.card->log().empty());
}

TEST(DiagnoseCompletion, StoppedSupervisorCountsOnlyAtTheCompletionRoutine) {
  struct Case {
    const char* name;
    bool symbol;
    uint32_t status, pc, word;
    const char* reason;  // why it did not complete, or none
  };
  const Case cases[] = {
      {"everything holds", true, invalid_pc_status, completed_pc, 1, nullptr},
      {"other bits of the status do not matter", true, invalid_pc_status | 0x10F, completed_pc, 1, nullptr},
      {"without the symbol", false, invalid_pc_status, completed_pc, 1, "halted with InvalidProgramCounter at 0x4d000"},
      {"another exception", true, 0x20, completed_pc, 1, "halted with PatchedBreak0 at 0x4d000"},
      {"exception 11", true, 0xB0, completed_pc, 1, "halted with DataBreak at 0x4d000"},
      {"pc one word past the routine", true, invalid_pc_status, completed_pc + 4, 1,
       "halted with InvalidProgramCounter at 0x4d004"},
      {"pc one word before the routine", true, invalid_pc_status, completed_pc - 4, 1,
       "halted with InvalidProgramCounter at 0x4cffc"},
      {"pc of a later same-named symbol", true, invalid_pc_status, completed_pc + 0x40, 1,
       "halted with InvalidProgramCounter at 0x4d040"},
      {"completion word 2", true, invalid_pc_status, completed_pc, 2, "halted with InvalidProgramCounter at 0x4d000"},
      {"completion word 0", true, invalid_pc_status, completed_pc, 0, "halted with InvalidProgramCounter at 0x4d000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_sim();
    stop_supervisor(*opened.sim.card, 7, c.status, c.pc, c.word);
    // Tile 2 is left idle, which makes counts=[1, 0, 0, 1] with only tile 7 unexpected in every
    // failing case.
    auto r = diagnose_completion(opened.device, tiles_application({2, 7}, c.symbol), 1ms);
    EXPECT_EQ(error_of(r), c.reason == nullptr
                               ? "success"
                               : fmt::format("supervisors did not complete: counts=[1, 0, 0, 1] firstUnexpected=[(7, "
                                             "3)] reasons=[(7, \"{}\")]",
                                             c.reason));
  }
}

TEST(DiagnoseCompletion, SupervisorInStateTwoOrOneNeverCompletes) {
  // Indexed by state; index 0 is unused.
  const char* const reasons[] = {"", "running", "stopped with InvalidProgramCounter at 0x4d000"};
  for (uint8_t state : {1, 2}) {
    auto opened = open_sim();
    stop_supervisor(*opened.sim.card, 1, invalid_pc_status, completed_pc, 1);
    // Overrides only the state, keeping a status, program counter and word that would pass in
    // state 3, so states 1 and 2 must fail on state alone.
    opened.sim.card->set_context_state(1, 0, state);
    EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({1}, true), 1ms)),
              fmt::format("supervisors did not complete: counts=[0, {}, {}, 0] firstUnexpected=[(1, {})] "
                          "reasons=[(1, \"{}\")]",
                          int{state == 1}, int{state == 2}, state, reasons[state]));
  }
}

TEST(DiagnoseCompletion, TimeoutSummaryCountsTilesThatCompletedAsFinished) {
  // Tile 0 finished through the completed symbol (state 3 there): the
  // summary counts it with the finished tiles and lists only tile 4.
  auto opened = open_sim();
  // Tile 0 passes the full completion check in state 3, and tile 2 stays idle. Tile 4 runs, so the
  // summary reads counts=[2, 1, 0, 0].
  stop_supervisor(*opened.sim.card, 0, invalid_pc_status, completed_pc, 1);
  opened.sim.card->set_context_state(4, 0, 1);
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0, 2, 4}, true), 1ms)),
            "supervisors did not complete: counts=[2, 1, 0, 0] firstUnexpected=[(4, 1)] reasons=[(4, \"running\")]");
}

TEST(DiagnoseCompletion, ReasonsNameTheSymbolOfEachUnfinishedTileAndStopAtSixteen) {
  // Twenty tiles halted on the assert routine (exception 11); the summary
  // counts all, the reasons name the first sixteen.
  auto opened = open_sim();
  std::vector<uint32_t> tiles;
  for (uint32_t t = 0; t < 20; ++t) {
    tiles.push_back(t);
    // Each of the twenty tiles stops in state 3 with exception 0xB0 at 0x4C104, which is not the
    // completion routine.
    stop_supervisor(*opened.sim.card, t, 0xB0, 0x4C104, 1);
  }
  vyr_package::Application app = tiles_application(tiles, true);
  // The region and the symbol at 0x4C100 let the reasons show 0x4c104 as
  // static_assert_equal_u32+0x4.
  app.debug_regions = {{"linked executable", vyr_package::all_tiles, 0x4C010, 0x3FF0}};
  app.debug_symbols.push_back({"static_assert_equal_u32", 0x4C100});
  std::string reasons;
  for (uint32_t t = 0; t < 16; ++t) {
    reasons += fmt::format("{}({}, \"halted with DataBreak at 0x4c104 (static_assert_equal_u32+0x4)\")",
                           t == 0 ? "" : ", ", t);
  }
  const std::string message = error_of(diagnose_completion(opened.device, app, 0s));
  // The counts cover all twenty tiles, while the reasons below stop at sixteen.
  EXPECT_EQ(message.substr(0, message.find(" firstUnexpected=")), "supervisors did not complete: counts=[0, 0, 0, 20]");
  EXPECT_EQ(message.substr(message.find(" reasons=")), " reasons=[" + reasons + "]");
}

TEST(DiagnoseCompletion, CompleteTilesAreNotReadAgainWhilePolling) {
  auto opened = open_sim();
  opened.sim.card->set_context_state(1, 0, 1);
  // A 2ms timeout with 100µs polling allows several passes for tile 1 after tile 0 finished in the
  // first.
  auto r = diagnose_completion(opened.device, tiles_application({0, 1}, false), 2ms);
  ASSERT_FALSE(r);
  size_t tile0 = 0, tile1 = 0;
  for (const auto& a : opened.sim.card->log()) {
    if (a.kind != vyr_sim::Access::Kind::Read) continue;
    tile0 += a.address == 0x30000;
    tile1 += a.address == 0x30040;
  }
  // Tile 0: the first pass and the summary; tile 1: every pass and the summary.
  EXPECT_EQ(tile0, 2u);
  // A lower bound only, since the number of passes depends on the clock.
  EXPECT_GT(tile1, 3u);
}

TEST(DiagnoseCompletion, ZeroTimeoutMakesExactlyOnePass) {
  auto opened = open_sim();
  opened.sim.card->set_context_state(1, 0, 1);
  // Zero timeout: the single pass finds tile 1 running, then the summary reads it once more.
  ASSERT_FALSE(diagnose_completion(opened.device, tiles_application({1}, false), 0s));
  size_t reads = 0;
  for (const auto& a : opened.sim.card->log()) reads += a.kind == vyr_sim::Access::Kind::Read && a.address == 0x30040;
  EXPECT_EQ(reads, 2u);  // one pass, then the summary
}

TEST(DiagnoseCompletion, BusyWorkersListTheFirstSixteen) {
  auto opened = open_sim();
  // Four tiles with five busy workers each (contexts 2 to 6): twenty.
  for (uint32_t t = 0; t < 4; ++t) {
    // Context 1 stays idle while contexts 2 to 5 run and 6 halts. Four tiles give twenty busy
    // workers, and the list ends at (3, 2, 1).
    for (uint32_t c = 2; c <= 6; ++c) opened.sim.card->set_context_state(t, c, c == 6 ? 3 : 1);
  }
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0, 1, 2, 3}, false), 0s)),
            "workers did not halt: [(0, 2, 1), (0, 3, 1), (0, 4, 1), (0, 5, 1), (0, 6, 3), (1, 2, 1), (1, 3, 1), "
            "(1, 4, 1), (1, 5, 1), (1, 6, 3), (2, 2, 1), (2, 3, 1), (2, 4, 1), (2, 5, 1), (2, 6, 3), (3, 2, 1)]");
}

TEST(DiagnoseCompletion, OneBusyWorkerFails) {
  auto opened = open_sim();
  // A worker in state 2 is busy too: any nonzero state fails.
  opened.sim.card->set_context_state(3, 1, 2);
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0, 3}, false), 0s)),
            "workers did not halt: [(3, 1, 2)]");
}

TEST(DiagnoseCompletion, TileBeyondSixteenBitsFailsAtOnce) {
  auto opened = open_sim();
  // Tile 0 is read first; 0x10000 then fails the narrowing before any read of it.
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0, 0x10000}, false), 0s)),
            "out of range integral type conversion attempted");
  // 0xFFFF fits 16 bits, so the device's own read error is returned unchanged.
  EXPECT_EQ(error_of(diagnose_completion(opened.device, tiles_application({0xFFFF}, false), 0s)),
            "invalid device data: configuration offset 0x42ffc0");
}

TEST(SupervisorStates, OnePerTileInTileListOrder) {
  auto opened = open_sim();
  opened.sim.card->set_context_state(9, 0, 2);
  opened.sim.card->set_context_state(3, 0, 1);
  // Results follow the list order 9, 3, 4, not tile order, and tile 4 keeps the idle state 0.
  auto states = supervisor_states(opened.device, tiles_application({9, 3, 4}, false));
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<TileState>{{9, 2}, {3, 1}, {4, 0}}));
  // 70000 does not fit 16 bits, so the whole call fails.
  EXPECT_EQ(supervisor_states(opened.device, tiles_application({1, 70000}, false)).error().message(),
            "out of range integral type conversion attempted");
}

TEST(SummarizeStates, CountsEveryStateAndListsTheFirstSixteenUnexpected) {
  EXPECT_EQ(summarize_states({}), "counts=[0, 0, 0, 0] firstUnexpected=[]");
  std::vector<TileState> states = {{4, 0}, {5, 0}};
  EXPECT_EQ(summarize_states(states), "counts=[2, 0, 0, 0] firstUnexpected=[]");
  states.clear();
  // States cycle 1, 2, 3 over tiles 0 to 16, giving six 1s, six 2s and five 3s. Tile 100 adds the
  // one 0, and tile 16 falls past the sixteen listed.
  for (uint16_t t = 0; t < 17; ++t) states.emplace_back(t, 1 + t % 3);
  states.emplace_back(100, 0);
  EXPECT_EQ(summarize_states(states),
            "counts=[1, 6, 6, 5] firstUnexpected=[(0, 1), (1, 2), (2, 3), (3, 1), (4, 2), (5, 3), (6, 1), (7, 2), "
            "(8, 3), (9, 1), (10, 2), (11, 3), (12, 1), (13, 2), (14, 3), (15, 1)]");
}

}  // namespace
