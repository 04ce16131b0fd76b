/*
 * Tests execute_exchange_replay end to end against a simulated card. The setup is a 64-tile replay
 * package whose images already hold the expected words and a breakpoint word, a Card fixture that
 * writes configuration and bootloader images into a scoped directory, and supervisor scripts that
 * carry each tile to the breakpoint. The tests check the PASS line, the readback summary on
 * standard error, the replaced breakpoints, and the host sync mark that must come before the
 * completion check. They also cover the sample-limit and tile-list arguments, and the failures
 * when tiles never stop, stop wrongly or an image is missing.
 */
#include "vyr_e2e_test/exchange_replay_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/standard_error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

using namespace vyr_e2e_test;
using exchange_stress::ExpectedSpan;
using exchange_stress::PhaseReplayPackage;

constexpr uint32_t break_pc = 0x5D000;
// The loader takes whole batches of 64 tiles.
constexpr uint16_t tiles = 64;

// Maps a logical tile to its physical number through the k537 topology.
uint16_t physical(uint16_t logical) { return vyr_target::vyr21::fabric::Topology::k537().physical()[logical]; }

std::vector<uint8_t> le_words(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  // Each word becomes four little-endian bytes.
  for (uint32_t w : words) vyr_driver::sim_testing::put_u32(bytes, w);
  return bytes;
}

// A replay on logical tiles 0 to 63 whose images already hold the expected
// words of tiles 0 and 1 and, at `break_pc`, the breakpoint word
// `break_word`.
PhaseReplayPackage replay_package(uint32_t break_word) {
  PhaseReplayPackage p;
  p.phase = 3;
  // Tile 0 expects two words at 0x60000 and tile 1 one word at 0x61000, three touched words in
  // all.
  p.spans = {{{0x11, 0x12}, 0x60000, 0}, {{0x21}, 0x61000, 1}};
  p.activities = {{}, {}};
  vyr_package::Application app = vyr_driver::sim_testing::application(tiles);
  for (uint16_t t = 0; t < tiles; ++t) {
    app.tiles[t].physical_tile = physical(t);
    // Each tile holds break_word at break_pc, and the readback must replace it for the tiles to
    // run on.
    app.tiles[t].segments.push_back({break_pc, 4, 5, le_words({break_word})});
  }
  // These segments preload the expected words, so the readback compares equal.
  app.tiles[0].segments.push_back({0x60000, 8, 3, le_words({0x11, 0x12})});
  app.tiles[1].segments.push_back({0x61000, 4, 3, le_words({0x21})});
  // Ordering by physical number makes package_tiles_first() the application's first tile.
  std::sort(app.tiles.begin(), app.tiles.end(),
            [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });
  app.inputs.push_back({"gate", "u32", {1}, {{physical(0), 0x58004, 0, 4}}});
  app.outputs.push_back({"finish", "u32", {1}, {{physical(0), 0x58008, 0, 4}}});
  device_testing::with_host_calls(app);
  p.application = std::move(app);
  return p;
}

// The lowest physical tile, the first in the application's tile list.
uint16_t package_tiles_first() {
  // Takes the minimum over all 64 logical tiles, which matches the first entry after the sort in
  // replay_package.
  uint16_t lowest = physical(0);
  for (uint16_t t = 1; t < tiles; ++t) lowest = std::min(lowest, physical(t));
  return lowest;
}

struct Card {
  vyr_e2e_test::testing::ScopedDirectory dir;
  vyr_driver::sim_testing::SimSetup sim = vyr_driver::sim_testing::sim_card();
  Arguments arguments;

  Card() {
    // Each fixture installs the sim and writes both images into its own directory.
    vyr_sim::SimCard::install();
    vyr_elf::testing::write_bytes(dir.path() / "config.bin", vyr_driver::sim_testing::config_image({}));
    vyr_elf::testing::write_bytes(dir.path() / "boot.elf", vyr_driver::sim_testing::default_bootloader());
    arguments.configuration = (dir.path() / "config.bin").string();
    arguments.device = sim.path;
    arguments.package = (dir.path() / "replay.vyrexe").string();
    // One second bounds the completion check.
    arguments.timeout_seconds = 1;
  }
  // Every supervisor runs to the breakpoint once the run call's first
  // acknowledge arrives (the session start takes the first host sync mark).
  void script() const {
    std::map<uint32_t, vyr_sim::SimCard::SupervisorScript> scripts;
    // All 64 tiles get the same script, keyed by physical number.
    for (uint16_t t = 0; t < tiles; ++t) scripts[physical(t)] = {{0x5C000, break_pc}, 2};
    sim.card->script_supervisors(2, std::move(scripts));
  }
};

using Outcome = device_testing::CapturedRun;

Outcome execute(const Card& card, const PhaseReplayPackage& package) {
  // Captures the result text, standard output and standard error of one run.
  return device_testing::captured_run(
      [&] { return execute_exchange_replay(card.arguments, package, card.dir.path() / "boot.elf"); });
}

TEST(ExecuteExchangeReplay, ReadsBackAtTheBreakpointAndPasses) {
  Card card;
  card.script();
  const Outcome o = execute(card, replay_package(0x41801000));
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.out, "package=" + card.arguments.package + " exchangeReplayPhase=3 hardwareTest=PASS\n");
  // Three words are sampled: tile 0's two and tile 1's one.
  EXPECT_NE(o.err.find("exchangeReplay phase=3 sampledWords=3\n"), std::string::npos) << o.err;
  EXPECT_TRUE(std::filesystem::exists(card.arguments.package));
  // The breakpoints were overwritten so the tiles ran on.
  for (uint16_t t = 0; t < tiles; ++t) {
    // Every breakpoint word now reads 0x19E00000.
    EXPECT_EQ(card.sim.card->tile_memory(physical(t), break_pc, 4), le_words({0x19E00000})) << t;
  }
}

TEST(ExecuteExchangeReplay, ReleasesTheLastHostPhaseBeforeTheCompletionCheck) {
  // The tiles' last host barrier waits for one more host sync mark than the
  // run call's phases give: without it no tile reaches its completed symbol.
  Card card;
  card.script();
  const PhaseReplayPackage package = replay_package(0x41801000);
  uint32_t phases = 0;
  for (const auto& call : package.application.host_exchange.calls) {
    // The phase count of the "run" call, taken from the package's host exchange.
    if (call.name == "run") phases = call.phases;
  }
  ASSERT_GT(phases, 0u);
  // Clearing the log first leaves only this run's accesses in it.
  card.sim.card->clear_log();
  ASSERT_EQ(execute(card, package).result, "ok");
  const auto log = card.sim.card->log();
  size_t marks = 0, last_mark = 0, first_state_read_after = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // Each write of 1 to 0x3030 counts as a mark, and last_mark keeps the index of the final one.
    if (log[i] == vyr_sim::write_access(0x3030, 1)) {
      ++marks;
      last_mark = i;
    }
  }
  // The session's start takes one mark, the call one per phase.
  EXPECT_EQ(marks, 1 + phases + 1);
  // The final mark is the one that run_on_card writes after collecting the call, and a later read
  // of any other address shows the completion check came after it. The loop stops at the first
  // such read, and 0 means none was found.
  for (size_t i = last_mark; i < log.size() && first_state_read_after == 0; ++i) {
    if (log[i].kind == vyr_sim::Access::Kind::Read && log[i].address != 0x3030) first_state_read_after = i;
  }
  EXPECT_GT(first_state_read_after, last_mark);
}

TEST(ExecuteExchangeReplay, SampleLimitAndTileListComeFromTheArguments) {
  Card card;
  card.script();
  // With a limit of one, one word is sampled.
  card.arguments.exchange_replay_samples = 1;
  EXPECT_NE(execute(card, replay_package(0x41801000)).err.find("exchangeReplay phase=3 sampledWords=1\n"),
            std::string::npos);
  card.script();
  card.arguments.exchange_replay_samples = 8192;
  // Reading only tile 1 also gives one word, its single expected word.
  card.arguments.exchange_replay_tiles = {1};
  EXPECT_NE(execute(card, replay_package(0x41801000)).err.find("exchangeReplay phase=3 sampledWords=1\n"),
            std::string::npos);
}

TEST(ExecuteExchangeReplay, ACallThatNeverStopsFails) {
  Card card;
  // Without a supervisor script the tiles never reach the breakpoint, so the readback never
  // completes.
  const Outcome o = execute(card, replay_package(0x41801000));
  EXPECT_EQ(o.result, "exchange replay completed without reaching its readback trap");
  EXPECT_EQ(o.out, "");
  // The card and the lock were released: the card opens again.
  card.script();
  EXPECT_EQ(execute(card, replay_package(0x41801000)).result, "ok");
}

TEST(ExecuteExchangeReplay, AWrongStopEndsTheCallWithTheDeviceDump) {
  Card card;
  card.script();
  vyr_support::log::Capture capture(vyr_support::log::Level::Error);
  // With 0x41801001 at break_pc, the readback sees a stop with status 0x30 on the first tile it
  // checks, which is the lowest physical tile.
  const Outcome o = execute(card, replay_package(0x41801001));
  // The readback's error reaches the call as invalid device data and comes back wrapped in the
  // call's device timeout.
  EXPECT_EQ(o.result, fmt::format("device timeout: host call run phase 0/2: invalid device data: exchange replay "
                                  "phase 3 tile {} stopped with TEXCPT_PBRK1 (status 0x30)",
                                  package_tiles_first()));
  EXPECT_EQ(o.out, "");
  const auto events = capture.find("exchange replay failed");
  // run_on_card logs exactly one failure event, carrying the same error and a device dump.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("error"), o.result);
  EXPECT_TRUE(events[0].field_text("device"));
}

TEST(ExecuteExchangeReplay, UnreadableImagesNameTheirFile) {
  Card card;
  const auto missing = card.dir.path() / "missing.bin";
  // The configuration image now points at a file that does not exist.
  card.arguments.configuration = missing.string();
  const Outcome o = execute(card, replay_package(0x41801000));
  // Only the first line of the error is compared.
  EXPECT_EQ(o.result.substr(0, o.result.find('\n')), "read " + missing.string());
  // The package is written before the images are read.
  EXPECT_TRUE(std::filesystem::exists(card.arguments.package));
  EXPECT_EQ(o.out, "");
}

}  // namespace
