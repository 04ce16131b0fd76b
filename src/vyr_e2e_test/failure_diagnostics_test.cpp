/*
 * Tests device_failure_diagnostics against a simulated card. Each test opens a fresh sim and sets
 * context states, program counters, registers and tile memory on it. It then builds a package with
 * diagnostics_application and compares the returned dump with the expected text, either whole, by
 * prefix or by substring.
 */
#include "vyr_e2e_test/failure_diagnostics.hpp"

#include <gtest/gtest.h>

#include "vyr_driver/test_support.hpp"
#include "vyr_support/debug.hpp"

namespace {

using vyr_driver::sim_testing::open_sim;
using vyr_e2e_test::device_failure_diagnostics;

// The dumps print addresses in decimal: 0x4D000 appears as 315392, and row_address 0x50000 as
// 327680.
constexpr uint32_t code_address = 0x4D000;
constexpr uint32_t row_address = 0x50000;

// Appends each word through put_u32 in order, so one word list can serve as both segment data and
// tile memory contents.
std::vector<uint8_t> le(std::vector<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) vyr_driver::sim_testing::put_u32(out, w);
  return out;
}

// Tile images on `tiles`; tile 5 holds code words 100, 101, ... (10 words in
// a 64-byte segment) and an exchange row.
vyr_package::Application diagnostics_application(std::vector<uint32_t> tiles,
                                                 std::vector<uint32_t> row = {0x43A00000}) {
  vyr_package::Application app = vyr_package::Application::make();
  for (uint32_t t : tiles) {
    // Every tile starts with no segments, and only tile 5 gets code and the row. So only tile 5
    // can show a window, readback or exchange row field.
    vyr_package::TileImage image{t, code_address, 0, 0x70000, {}};
    if (t == 5) {
      std::vector<uint32_t> code;
      for (uint32_t i = 0; i < 10; ++i) code.push_back(100 + i);
      // The segment is 64 bytes but holds 40 bytes of data. That is why a readback compares 16
      // words while a window stops after word 109.
      image.segments.push_back({code_address, 64, 5, le(code)});
      image.segments.push_back({row_address, static_cast<uint32_t>(4 * row.size()), 5, le(row)});
    }
    app.tiles.push_back(std::move(image));
  }
  // The symbol and the all-tile region both start at code_address, so code pcs print as
  // vyr_program+offset. A pc at row_address+4 prints against the "exchange row" region instead.
  app.debug_symbols = {{"vyr_program", code_address}};
  app.debug_regions = {{"linked executable", vyr_package::all_tiles, code_address, 0x100},
                       {"exchange row", 5, row_address, static_cast<uint32_t>(4 * row.size())}};
  return app;
}

// With no context set, every supervisor reads as state 0, so all three tiles fall in the first
// count and no record is written.
TEST(DeviceFailureDiagnostics, AllSupervisorsIdleGiveAnEmptyRecordList) {
  auto opened = open_sim();
  EXPECT_EQ(device_failure_diagnostics(opened.device, diagnostics_application({0, 5, 9})),
            "counts=[3, 0, 0, 0] firstUnexpected=[] contexts=[]");
}

TEST(DeviceFailureDiagnostics, ATileFinishedThroughTheCompletedSymbolGetsNoRecord) {
  // Tile 0 halted at the completed symbol with its completion word 1: it
  // counts as finished; tile 9, halted there with word 0, did not finish.
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  for (uint32_t t : {0u, 9u}) {
    card.set_context_state(t, 0, 3);
    card.set_context_status(t, 0, 0xA0);
    card.set_program_counter(t, 0, code_address + 0x40);
    // Writes the word at 0x70000, the fourth TileImage value: 1 for tile 0 and 0 for tile 9. Only
    // that word separates a finished tile from an unfinished one.
    card.write_tile_memory(t, 0x70000, le({t == 0 ? 1u : 0u}));
  }
  vyr_package::Application app = diagnostics_application({0, 5, 9});
  app.debug_symbols.push_back({"vyr_stack_static_completed", code_address + 0x40});
  const std::string dump = device_failure_diagnostics(opened.device, app);
  // Tile 0 joins idle tile 5 in the first count, while tile 9 stays under state 3. 315456 is
  // code_address + 0x40, and only the record's start is checked.
  EXPECT_EQ(dump.rfind("counts=[2, 0, 0, 1] firstUnexpected=[(9, 3)] contexts=[(9, 3, Ok(315456), "
                       "Some(\"vyr_stack_static_completed+0x0\"), ",
                       0),
            0u)
      << dump;
}

TEST(DeviceFailureDiagnostics, UnreadableStateListReplacesTheDump) {
  auto opened = open_sim();
  // Tile 70000 makes the state-list read fail. The dump is then only that error's text, with no
  // counts or records.
  EXPECT_EQ(device_failure_diagnostics(opened.device, diagnostics_application({0, 70000})),
            "supervisor state read failed: out of range integral type conversion attempted");
}

TEST(DeviceFailureDiagnostics, RecordHoldsTheTwelveFieldsInOrder) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  // The pc is 4 bytes into the code segment: the window starts at offset 0
  // and holds the word before the pc, the pc's word and the two after.
  card.set_context_state(5, 0, 2);
  card.set_program_counter(5, 0, code_address + 4);
  card.set_context_status(5, 0, 0x20);
  // Word 2 is 999 on the device but 102 in the package. The window shows the package's 102, and
  // the readback reports (2, 102, 999) as index, package word and device word.
  card.write_tile_memory(5, code_address, le({100, 101, 999, 103, 104, 105, 106, 107, 108, 109}));
  // Sets the supervisor's sixteen M registers, which print in index order as the eighth field.
  for (uint32_t i = 0; i < 16; ++i) card.set_m_register(5, 0, i, 1000 + i);
  card.set_exchange_state(5, 7, 8);
  card.set_exchange_receive_error(5, 3);
  // A worker halted on an exception keeps it while it is read.
  card.set_context_state(5, 2, 2);
  card.set_program_counter(5, 2, code_address + 0x20);
  card.set_context_status(5, 2, 0x90);
  card.set_context_state(5, 6, 3);
  card.set_program_counter(5, 6, 0x90000);
  // Ok([0, 2, 0, 0, 0, 3]) holds the states of contexts 1 to 6: worker 2's state 2 comes second
  // and worker 6's state 3 comes sixth. Only those two workers are listed. Worker 6's pc 0x90000
  // (589824) lies under no symbol, so it prints None.
  EXPECT_EQ(device_failure_diagnostics(opened.device, diagnostics_application({0, 5})),
            "counts=[1, 0, 1, 0] firstUnexpected=[(5, 2)] contexts=[(5, 2, Ok(315396), Some(\"vyr_program+0x4\"), "
            "Some((315392, 64, 0, [100, 101, 102, 103])), Some((16, 1, [(2, 102, 999)])), None, "
            "Ok([1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015]), "
            "Ok((7, 8)), Ok(Address), Ok([0, 2, 0, 0, 0, 3]), "
            "[(2, Ok((315424, Some(\"vyr_program+0x20\"), Ok(InvalidOperand)))), (6, Ok((589824, None, Ok(None))))])]");
}

TEST(DeviceFailureDiagnostics, WindowEdges) {
  struct Case {
    uint32_t pc;
    const char* window;
  };
  // Ten data words in a 64-byte segment: the window is cut at the data's end
  // and is absent for a pc beyond it.
  const Case cases[] = {
      {code_address, "Some((315392, 64, 0, [100, 101, 102]))"},
      {code_address + 8, "Some((315392, 64, 0, [100, 101, 102, 103, 104]))"},
      {code_address + 12, "Some((315392, 64, 4, [101, 102, 103, 104, 105]))"},
      {code_address + 36, "Some((315392, 64, 28, [107, 108, 109]))"},
      {code_address + 40, "Some((315392, 64, 32, [108, 109]))"},
      {code_address + 52, "None"},
      {code_address + 64, "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    auto opened = open_sim();
    opened.sim.card->set_context_state(5, 0, 3);
    opened.sim.card->set_program_counter(5, 0, c.pc);
    const std::string dump = device_failure_diagnostics(opened.device, diagnostics_application({5}));
    // The window field follows the symbol: skip from the first Some(" to the "), " that closes it,
    // plus those three characters.
    const size_t symbol_end = dump.find("), ", dump.find("Some(\"")) + 3;
    EXPECT_EQ(dump.substr(symbol_end, std::string_view(c.window).size()), c.window) << dump;
  }
}

// row_address+4 is the row's second word, which the decodes mark with >.
TEST(DeviceFailureDiagnostics, ExchangeRowComparedWithTheDevice) {
  // Phase-entry sync, a 50-cycle delay, return.
  const std::vector<uint32_t> row = {0x41800003, 0x40A00031, 0x43A00000};
  const std::string expected_decode =
      "Ok(\\\"  0x50000 cycles=0..0 Sync(3)\\\\n> 0x50004 cycles=0..50 Delay\\\\n  0x50008 cycles=50..50 "
      "Return\\\\n\\\")";
  struct Case {
    uint32_t device_word;
    std::string readback, differences, actual;
  };
  // When the device's words match, the readback is (3, 0, []) and actualDecode is None. Changing
  // the delay word gives one difference at index 1 and adds a decode of the device's row, where
  // the delay spans 0..2 cycles instead of 0..50.
  const Case cases[] = {
      {0x40A00031, "Some((3, 0, []))", "readbackDifferences=0 firstDifferences=[]", "None"},
      {0x40A00001, "Some((3, 1, [(1, 1084227633, 1084227585)]))",
       "readbackDifferences=1 firstDifferences=[(1, 1084227633, 1084227585)]",
       "Some(Ok(\\\"  0x50000 cycles=0..0 Sync(3)\\\\n> 0x50004 cycles=0..2 Delay\\\\n  0x50008 cycles=2..2 "
       "Return\\\\n\\\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_word);
    auto opened = open_sim();
    opened.sim.card->set_context_state(5, 0, 3);
    opened.sim.card->set_program_counter(5, 0, row_address + 4);
    // Only the row's middle word varies between cases, so both cases share the expected decode and
    // the window.
    opened.sim.card->write_tile_memory(5, row_address, le({row[0], c.device_word, row[2]}));
    EXPECT_EQ(device_failure_diagnostics(opened.device, diagnostics_application({5}, row)),
              "counts=[0, 0, 0, 1] firstUnexpected=[(5, 3)] contexts=[(5, 3, Ok(327684), Some(\"exchange row+0x4\"), "
              "Some((327680, 12, 0, [1098907651, 1084227633, 1134559232])), " +
                  c.readback + ", Some(\"exchangeRow=0x50000..0x5000c pc=0x50004 " + c.differences +
                  " expectedDecode=" + expected_decode + " actualDecode=" + c.actual +
                  "\"), Ok([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), Ok((0, 0)), Ok(None), "
                  "Ok([0, 0, 0, 0, 0, 0]), [])]");
  }
}

TEST(DeviceFailureDiagnostics, RowRegionNeedsAnExactSegment) {
  const std::vector<uint32_t> row = {0x41800003, 0x40A00031, 0x43A00000};
  auto app = diagnostics_application({5}, row);
  // With the region at 16 bytes and the row segment at 12, the exchange row field is None. Since
  // row memory is never written here, all three readback words differ from the device's zeros.
  app.debug_regions[1].size = 16;  // longer than the row's segment
  auto opened = open_sim();
  opened.sim.card->set_context_state(5, 0, 3);
  opened.sim.card->set_program_counter(5, 0, row_address + 4);
  const std::string dump = device_failure_diagnostics(opened.device, app);
  EXPECT_NE(dump.find("Some((3, 3, [(0, 1098907651, 0), (1, 1084227633, 0), (2, 1134559232, 0)])), None, Ok(["),
            std::string::npos)
      << dump;
}

TEST(DeviceFailureDiagnostics, UnreadableRegistersAreRecordedAndTheRecordGoesOn) {
  auto opened = open_sim();
  auto& card = *opened.sim.card;
  // A running supervisor that ignores the stop: its pc and M registers
  // cannot be read.
  card.set_context_state(5, 0, 1);
  card.refuse_halt(5, 0);
  // Worker 1 refuses too; worker 3 can be read.
  card.set_context_state(5, 1, 1);
  card.refuse_halt(5, 1);
  card.set_context_state(5, 3, 2);
  card.set_program_counter(5, 3, 0x60000);
  // The supervisor in state 1 refuses to halt, so its pc and M registers read as Timeout errors,
  // and the symbol, window, readback and row fields are None. Exchange state, worker states and
  // the worker list still follow; worker 1 fails and worker 3 reads.
  EXPECT_EQ(
      device_failure_diagnostics(opened.device, diagnostics_application({5})),
      "counts=[0, 1, 0, 0] firstUnexpected=[(5, 1)] contexts=[(5, 1, Err(Timeout(\"stopping tile context\")), "
      "None, None, None, None, Err(Timeout(\"stopping tile context\")), Ok((0, 0)), Ok(None), "
      "Ok([1, 0, 2, 0, 0, 0]), [(1, Err(Timeout(\"stopping tile context\"))), (3, Ok((393216, None, Ok(None))))])]");
}

TEST(DeviceFailureDiagnostics, TwentyStoppedTilesGiveSixteenRecords) {
  auto opened = open_sim();
  std::vector<uint32_t> tiles;
  for (uint32_t t = 0; t < 20; ++t) {
    tiles.push_back(100 + t);
    // All twenty supervisors are in state 3 with pc 0, so each tile's record would begin "(t, 3,
    // Ok(0)".
    opened.sim.card->set_context_state(100 + t, 0, 3);
  }
  const std::string dump = device_failure_diagnostics(opened.device, diagnostics_application(tiles));
  // The counts include all twenty tiles, even though records stop short of that.
  EXPECT_EQ(dump.rfind("counts=[0, 0, 0, 20] firstUnexpected=[(100, 3), (101, 3),", 0), 0u) << dump;
  size_t records = 0;
  for (uint32_t t = 100; t < 120; ++t) {
    const bool present = dump.find(fmt::format("({}, 3, Ok(0)", t)) != std::string::npos;
    // Records are kept for the first sixteen tiles in order, 100 to 115, and none for 116 to 119.
    EXPECT_EQ(present, t < 116) << t;
    records += present;
  }
  EXPECT_EQ(records, 16u);
}

}  // namespace
