// The executing card driven through the driver: loaded images start at the
// final mark and run to completion, breakpoints stop a tile until the host
// patches and resumes it.
#include <gtest/gtest.h>

#include <map>

#include "sim/board.hpp"
#include "sim/card.hpp"
#include "vyr_driver/loader.hpp"
#include "vyr_driver/test_support.hpp"

namespace vyr_sim {
namespace {

using vyr_driver::sim_testing::default_bootloader;

constexpr uint32_t program = 0x5C000;

uint32_t setzi(uint32_t r, uint32_t v) { return 0x19000000 | r << 20 | v; }

void put_words(std::vector<uint8_t>& bytes, size_t at, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(w >> (8 * i));
    at += 4;
  }
}

// Tiles 0..n-1 with a bootstrap jump, the runtime's start, complete and
// completed routines as marker words, and `code` as the program.
vyr_package::Application application(uint32_t tiles, std::initializer_list<uint32_t> code) {
  vyr_package::Application app = vyr_driver::sim_testing::application(tiles);
  // The start routine's worker sync context and seed: 8 x the tile's logical
  // index, and 8 more.
  const auto low = [](uint32_t physical) {
    const uint32_t context = 8 * board::logical_index(physical).value();
    std::vector<uint8_t> words;
    put_words(words, 0x0, {setzi(0, 0x4C100), 0x43000000});                                 // 0x4C010
    put_words(words, 0xF0, {0xF8000000, 0x580E0, context, context + 8, program});           // 0x4C100 start
    put_words(words, 0x110, {0xF8000001, 0x58000, setzi(0, 0x4C140), 0x43000000});          // 0x4C120 complete
    put_words(words, 0x130, {0xF8000002});                                                  // 0x4C140 completed
    return words;
  };
  std::vector<uint8_t> high;
  size_t at = 0;
  for (uint32_t w : code) {
    put_words(high, at, {w});
    at += 4;
  }
  for (auto& tile : app.tiles) {
    const std::vector<uint8_t> runtime = low(tile.physical_tile);
    tile.segments = {{0x4C010, static_cast<uint32_t>(runtime.size()), 5, runtime},
                     {0x58000, 0x6E0, 3, {0, 0, 0, 0}},
                     {program, static_cast<uint32_t>(high.size()), 5, high}};
    tile.completion_address = 0x58000;
  }
  return app;
}

struct Loaded {
  std::shared_ptr<SimCard> card;
  vyr_driver::Device device;
};

Loaded load(const vyr_package::Application& app) {
  static int counter = 0;
  const std::string name = "executing" + std::to_string(counter++);
  auto card = SimCard::create(name, SimCard::executing());
  auto device = vyr_driver::Device::open("sim:" + name);
  if (!device) ADD_FAILURE() << "open";
  auto loader = vyr_driver::Loader::make(*device, default_bootloader());
  if (!loader) ADD_FAILURE() << "bootloader";
  auto loaded = loader->load(app, 0);
  if (!loaded) ADD_FAILURE() << vyr_support::debug(loaded.error());
  return {card, std::move(*device)};
}

TEST(ExecutingCard, EveryTileCompletesThroughTheCompletedSymbolAtTheFinalMark) {
  Loaded l = load(application(64, {setzi(0, 0x4C120), 0x43000000}));
  EXPECT_EQ(l.card->started_tiles(), 64u);
  EXPECT_EQ(l.card->completions(), 64u);
  for (uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(l.device.tile_context_state(t, 0), 3);
    EXPECT_EQ(l.device.read_tile_context_status(t, 0).value() & 0xF0, 0xA0u);
    EXPECT_EQ(l.device.read_tile_program_counter(t, 0), 0x4C140u);
    EXPECT_EQ(l.device.read_tile_word(t, 0x58000), 1u);
    for (uint32_t worker = 1; worker < 7; ++worker) EXPECT_EQ(l.device.tile_context_state(t, worker), 0);
  }
}

TEST(ExecutingCard, ABreakStopsTheTileUntilTheHostPatchesAndResumesIt) {
  Loaded l = load(application(64, {setzi(3, 1), 0x41801000, setzi(0, 0x4C120), 0x43000000}));
  for (uint16_t t = 0; t < 2; ++t) {
    ASSERT_EQ(l.device.tile_context_state(t, 0), 2);
    EXPECT_EQ(l.device.read_tile_context_status(t, 0).value() & 0xF0, 0x20u);  // PatchedBreak0
    EXPECT_EQ(l.device.read_tile_program_counter(t, 0), program + 4);
    EXPECT_EQ(l.device.read_tile_m_register(t, 0, 3), 1u);
  }
  EXPECT_EQ(l.card->completions(), 0u);
  // Tile 0 patched over its break and resumed completes; tile 1 resumed on
  // its break word stops there again.
  ASSERT_TRUE(l.device.write_tile_word_from_stopped_context(0, 0, program + 4, 0x19E00000));
  ASSERT_TRUE(l.device.clear_tile_exception(0, 0));
  ASSERT_TRUE(l.device.clear_tile_exception(1, 0));
  EXPECT_EQ(l.device.tile_context_state(0, 0), 3);
  EXPECT_EQ(l.device.read_tile_program_counter(0, 0), 0x4C140u);
  EXPECT_EQ(l.device.tile_context_state(1, 0), 2);
  EXPECT_EQ(l.device.read_tile_program_counter(1, 0), program + 4);
  EXPECT_EQ(l.card->completions(), 1u);
}

TEST(ExecutingCard, ACorruptedBootstrapWordFaultsInsteadOfCompleting) {
  vyr_package::Application app = application(64, {setzi(0, 0x4C120), 0x43000000});
  app.tiles[1].segments[0].data[3] = 0x00;  // the bootstrap setzi becomes an unknown word
  Loaded l = load(app);
  EXPECT_EQ(l.card->completions(), 63u);
  EXPECT_EQ(l.device.tile_context_state(1, 0), 3);
  EXPECT_EQ(l.device.read_tile_context_status(1, 0).value() & 0xF0, 0xC0u);
  EXPECT_EQ(l.device.read_tile_program_counter(1, 0), 0x4C010u);
  EXPECT_EQ(l.card->tile_fault(1), "unknown instruction 0x0004c100");
}

TEST(ExecutingCard, MemoryNothingWroteReadsThePoison) {
  Loaded l = load(application(64, {setzi(0, 0x4C120), 0x43000000}));
  EXPECT_EQ(l.device.read_tile_word(0, 0x90000), 0xDEADBEEFu);
  EXPECT_EQ(l.card->tile_memory(0, 0x90000, 4), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
}

}  // namespace
}  // namespace vyr_sim
