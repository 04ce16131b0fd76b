// Host calls on the executing simulated card with packages the compiler
// builds from hand-made tile programs: host data moves only because the
// tiles' host exchange programs ask for it, and a package whose host
// exchange is wrong fails with a fault naming the tile and the word.
#include <gtest/gtest.h>

#include "sim/card.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

using vyr_codegen::supervisor::TileAddress;
using vyr_codegen::supervisor::TileProgram;
using vyr_codegen::supervisor::TileStep;

constexpr uint32_t readback = 0x60000;
constexpr uint32_t marker = 0x60100;
constexpr uint32_t run_gate = 0x58004;
constexpr uint32_t gate_value = 0x600D600D;

uint32_t tile_word(uint16_t logical) { return 0xC0DE0000u + logical; }

std::vector<uint8_t> le(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

// Every tile copies one word into its readback span: logical tile 0 the run's
// gate, every other tile a word of its own that it starts with.
vyr_package::Application gate_package(uint16_t tiles) {
  const auto& physical = vyr_target::vyr21::fabric::Topology::k537().physical();
  std::vector<TileProgram> programs;
  std::vector<vyr_codegen::package::TileProgramData> data;
  std::vector<vyr_package::Binding> outputs;
  for (uint16_t i = 0; i < tiles; ++i) {
    TileStep::Compute copy{"static_copy_u32", TileAddress::absolute(readback),
                           {TileAddress::absolute(i == 0 ? run_gate : marker)}, {1}, {}, {}};
    programs.push_back(TileProgram{{TileStep{copy}}, i});
    if (i != 0) data.push_back({le(tile_word(i)), marker, i});
    outputs.push_back({fmt::format("readback-{}", i), "u32", {1}, {{physical[i], readback, 0, 4}}});
  }
  auto app = vyr_codegen::package::tile_program::build_tile_program_package(
      programs, data, outputs, vyr_elf::testing::standin_toolchain(),
      vyr_elf::testing::device_dir() / "static_runtime.S");
  if (!app) vyr_support::fatal("gate package: " + app.error().message());
  return std::move(*app);
}

struct CardRun {
  std::shared_ptr<vyr_sim::SimCard> card;
  std::expected<std::vector<uint8_t>, std::string> output = std::unexpected("not run");
};

CardRun run(const vyr_package::Application& app) {
  static int counter = 0;
  const std::string name = fmt::format("host-calls-on-card-{}", counter++);
  CardRun r{vyr_sim::SimCard::create(name, vyr_sim::SimCard::executing())};
  // Opening the card blocks every signal of the opening thread, and of the
  // processes it starts later: never the test's own thread.
  vyr_e2e_test::device_testing::on_own_thread([&] {
    auto runtime = vyr_e2e_test::open_and_load_once("sim:" + name, vyr_driver::sim_testing::config_image({}), app,
                                                    vyr_driver::sim_testing::default_bootloader(),
                                                    app.host_exchange.startup_mark);
    if (!runtime) {
      ADD_FAILURE() << runtime.error().message();
      return;
    }
    auto output = vyr_e2e_test::run_initialized_program(*runtime, app, {}, le(gate_value), 1);
    if (output) {
      r.output = std::move(*output);
    } else {
      r.output = std::unexpected(output.error().message());
    }
  });
  return r;
}

uint32_t output_word(const vyr_package::Application& app, const std::vector<uint8_t>& output, const std::string& name) {
  const auto located = app.output_binding(name);
  if (!located || located->offset + 4 > output.size()) {
    ADD_FAILURE() << name;
    return 0;
  }
  const uint8_t* p = output.data() + located->offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

TEST(HostCallsOnCard, EveryTileCopiesItsWordIntoItsReadbackSpan) {
  const uint16_t tiles = 1472;
  const vyr_package::Application app = gate_package(tiles);
  const CardRun r = run(app);
  ASSERT_TRUE(r.output) << r.output.error() << "\n" << fmt::format("{}", fmt::join(r.card->faults(), "\n"));
  EXPECT_EQ(output_word(app, *r.output, "readback-0"), gate_value);
  for (uint16_t i = 1; i < tiles; ++i) EXPECT_EQ(output_word(app, *r.output, fmt::format("readback-{}", i)), tile_word(i)) << i;
  EXPECT_EQ(r.card->completions(), 1472u);
  EXPECT_TRUE(r.card->faults().empty());
}

// The gate's request on tile 0: its host data holds the request mask, then
// the request's header pair (0xCC000200 | offset, tile 0).
std::optional<std::pair<size_t, size_t>> request_header(vyr_package::TileImage& tile) {
  for (size_t s = 0; s < tile.segments.size(); ++s) {
    const auto& d = tile.segments[s].data;
    if (tile.segments[s].flags != 1) continue;
    for (size_t i = 8; i + 4 <= d.size(); i += 4) {
      const uint32_t w = static_cast<uint32_t>(d[i]) | d[i + 1] << 8 | d[i + 2] << 16 | static_cast<uint32_t>(d[i + 3]) << 24;
      if (w == 0xCC00020C) return std::pair(s, i);  // the staging buffer, tile 0, last pair
    }
  }
  return std::nullopt;
}

TEST(HostCallsOnCard, AWrongHeaderTileOrAMissingRequestMaskIsAGatewayFault) {
  const vyr_package::Application original = gate_package(64);
  struct Mutation {
    const char* name;
    std::function<void(std::vector<uint8_t>&, size_t)> apply;
    const char* fault;
  };
  const Mutation mutations[] = {
      {"header tile", [](std::vector<uint8_t>& d, size_t i) { d[i + 1] |= 0x80; },  // tile field 1
       "tile 0 halted at 0x5c028: host gateway: header names tile 1 (bit 31 of word 1: 0), expected tile 0 (bit 31 "
       "of word 1: 0) (header 0xcc00820c 0x00004001)"},
      {"request mask", [](std::vector<uint8_t>& d, size_t i) { std::fill(d.begin() + i - 8, d.begin() + i, 0); },
       "tile 0 halted at 0x5c034: host gateway: no request mask of tile 0 covers the tile (header 0xcc00020c), "
       "expected bit 0 of word 0 set in one"},
  };
  for (const Mutation& m : mutations) {
    vyr_package::Application app = original;
    auto& tile0 = *std::find_if(app.tiles.begin(), app.tiles.end(), [](const auto& t) { return t.physical_tile == 0; });
    const auto at = request_header(tile0);
    ASSERT_TRUE(at) << m.name;
    m.apply(tile0.segments[at->first].data, at->second);
    const CardRun r = run(app);
    EXPECT_FALSE(r.output) << m.name;
    const auto faults = r.card->faults();
    ASSERT_FALSE(faults.empty()) << m.name;
    EXPECT_NE(faults.front().find(m.fault), std::string::npos) << m.name << ": " << faults.front();
    EXPECT_EQ(r.card->completions(), 0u) << m.name;
  }
}

// In the first run of `pattern` in a segment of `tile` with the given flags,
// the word at `index` becomes `to`; false when there is none.
bool replace_word(vyr_package::TileImage& tile, uint32_t flags, std::vector<uint32_t> pattern, size_t index, uint32_t to) {
  const auto word = [](const std::vector<uint8_t>& d, size_t i) {
    return static_cast<uint32_t>(d[i]) | d[i + 1] << 8 | d[i + 2] << 16 | static_cast<uint32_t>(d[i + 3]) << 24;
  };
  for (auto& segment : tile.segments) {
    auto& d = segment.data;
    if (segment.flags != flags) continue;
    for (size_t i = 0; i + 4 * pattern.size() <= d.size(); i += 4) {
      bool match = true;
      for (size_t k = 0; k < pattern.size() && match; ++k) match = word(d, i + 4 * k) == pattern[k];
      if (!match) continue;
      for (int b = 0; b < 4; ++b) d[i + 4 * index + b] = static_cast<uint8_t>(to >> (8 * b));
      return true;
    }
  }
  return false;
}

// One wrong word the card reads, in a package the compiler built: the tile
// halts with a fault that names it, the routine or register, and the value
// it expected.
TEST(HostCallsOnCard, AWordTheCardReadsWithAnotherValueHaltsTheTile) {
  struct Case {
    const char* name;
    uint16_t tile;
    std::vector<uint32_t> pattern;
    size_t index;
    uint32_t to;
    const char* fault;
  };
  const Case cases[] = {
      {"host link group", 0, {0x19800600, 0x438080A0}, 0, 0x19800604,
       "control register 0xA0: host link group 0x604 selected, expected 0x600"},
      {"leaving host mode", 0, {0x19800640, 0x438080A0}, 0, 0x19800641,
       "control register 0xA0: 0x641 put in host mode, expected 0x640"},
      {"host staging parameter", 0, {0xF8000008, 0x50180}, 1, 0x50188,
       "vyr_stack_static_host_run: parameter 1 (host staging) at 0x4c05c is 0x50188, expected 0x50180"},
      // Physical tile 2 is logical tile 1: sync context 8, seed 16.
      {"worker sync context", 2, {0xF8000000, 0x580E0, 8, 16}, 2, 0,
       "vyr_stack_static_start: parameter 2 (worker sync context) at 0x4c020 is 0x0, expected 0x8"},
  };
  const vyr_package::Application original = gate_package(64);
  for (const Case& c : cases) {
    vyr_package::Application app = original;
    auto& tile = *std::find_if(app.tiles.begin(), app.tiles.end(), [&](const auto& t) { return t.physical_tile == c.tile; });
    ASSERT_TRUE(replace_word(tile, 5, c.pattern, c.index, c.to)) << c.name;
    const CardRun r = run(app);
    EXPECT_FALSE(r.output) << c.name;
    const auto faults = r.card->faults();
    ASSERT_FALSE(faults.empty()) << c.name;
    EXPECT_NE(faults.front().find(fmt::format("tile {} halted at", c.tile)), std::string::npos) << c.name << ": " << faults.front();
    EXPECT_NE(faults.front().find(c.fault), std::string::npos) << c.name << ": " << faults.front();
  }
}

// Tile 0's generated code calls the copy routine: with the call's target
// moved out of tile memory the tile faults there, and the run fails.
TEST(HostCallsOnCard, AFlippedBitInARoutineCallWordFaultsTheTile) {
  vyr_package::Application app = gate_package(64);
  auto& tile0 = *std::find_if(app.tiles.begin(), app.tiles.end(), [](const auto& t) { return t.physical_tile == 0; });
  auto& code = tile0.segments[tile0.segments.size() - 2].data;
  bool flipped = false;
  for (size_t i = 0; i + 4 <= code.size() && !flipped; i += 4) {
    if (code[i + 3] == 0x18 && (code[i + 2] & 0xF0) == 0xA0) {
      code[i + 2] ^= 0x04;  // bit 18 of the word: the target moves by 0x100000
      flipped = true;
    }
  }
  ASSERT_TRUE(flipped);
  const CardRun r = run(app);
  EXPECT_FALSE(r.output);
  ASSERT_FALSE(r.card->faults().empty());
  EXPECT_NE(r.card->faults().front().find("tile 0 halted at 0x14c"), std::string::npos) << r.card->faults().front();
  EXPECT_NE(r.card->faults().front().find("outside tile memory"), std::string::npos) << r.card->faults().front();
}

// Every tile takes part in one exchange phase whose row starts with a word
// that only its setup patch makes runnable (a one-cycle delay over an
// unknown word). The package runs; with tile 0's patch offset pointing at
// the row's second word instead, tile 0 meets the unknown word and faults.
// Each run takes every tile of the board through the phase: one test each,
// the package built once per process.
constexpr uint32_t patched_row = 0x62000, patch_offsets = 0x62100, patch_values = 0x62200;

const vyr_package::Application& row_patch_package() {
  static const vyr_package::Application app = [] {
    std::vector<TileProgram> programs;
    for (uint16_t i = 0; i < 1472; ++i) {
      vyr_codegen::supervisor::ExchangeStep step;
      step.row = {{0x00000000, 0x43A00000}, patched_row};
      step.setup = vyr_codegen::supervisor::ExchangeSetupPatch{{{0}, patch_offsets}, {{0x40A00000}, patch_values}};
      step.active = true;
      programs.push_back(TileProgram{{TileStep{step}}, i});
    }
    auto built = vyr_codegen::package::tile_program::build_tile_program_package(
        programs, {}, {}, vyr_elf::testing::standin_toolchain(),
        vyr_elf::testing::device_dir() / "static_runtime.S");
    if (!built) vyr_support::fatal("row patch package: " + built.error().message());
    return std::move(*built);
  }();
  return app;
}

TEST(HostCallsOnCard, ARowItsSetupPatchMakesRunnableRunsOnEveryTile) {
  const CardRun good = run(row_patch_package());
  EXPECT_TRUE(good.output) << good.output.error();
  EXPECT_EQ(good.card->completions(), 1472u);
}

TEST(HostCallsOnCard, ARowPatchAtTheWrongAddressFaultsTheTile) {
  vyr_package::Application app = row_patch_package();
  auto& tile0 = *std::find_if(app.tiles.begin(), app.tiles.end(), [](const auto& t) { return t.physical_tile == 0; });
  auto table = std::find_if(tile0.segments.begin(), tile0.segments.end(),
                            [](const auto& s) { return s.address == patch_offsets; });
  ASSERT_NE(table, tile0.segments.end());
  table->data[0] = 4;  // the patch lands on the return word
  const CardRun r = run(app);
  EXPECT_FALSE(r.output);
  ASSERT_FALSE(r.card->faults().empty());
  EXPECT_EQ(r.card->faults().front(), "tile 0 halted at 0x62000: unknown instruction 0x00000000");
}

}  // namespace
