#include "vyr_codegen/package/tile_program.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "vyr_codegen/package/testing.hpp"
#include "vyr_codegen/supervisor/testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_target/k537.hpp"

namespace {

using namespace vyr_codegen::package;
using namespace vyr_codegen::package::tile_program;
using namespace vyr_codegen::supervisor;
using namespace vyr_codegen::supervisor::testing;

std::filesystem::path runtime_source() { return vyr_elf::testing::device_dir() / "static_runtime.S"; }

// Outputs default to none, so an application then has "completion" and "run-finish" as its only
// outputs.
PackageResult<vyr_package::Application> build(std::vector<TileProgram> programs, std::vector<TileProgramData> data,
                                              std::vector<vyr_package::Binding> outputs = {}) {
  return build_tile_program_package(programs, data, outputs, vyr_elf::testing::standin_toolchain(), runtime_source());
}

// Returns "built" on success, so a test that expects an error message fails with a readable
// mismatch.
std::string failure(std::vector<TileProgram> programs, std::vector<TileProgramData> data) {
  const auto app = build(std::move(programs), std::move(data));
  return app ? "built" : app.error().message();
}

using vyr_codegen::package::testing::file_bytes;

// The segment of a physical tile's image that starts at `address`.
const vyr_package::Segment* segment_at(const vyr_package::Application& app, uint32_t physical, uint32_t address) {
  for (const auto& image : app.tiles) {
    if (image.physical_tile != physical) continue;
    for (const auto& s : image.segments) {
      if (s.address == address) return &s;
    }
  }
  return nullptr;
}

// Even with no programs and no data, every one of the 1472 tiles gets an image, listed in physical
// order. The bindings carry the fixed run-word addresses on physical tile 0.
TEST(TileProgramPackage, EmptyProgramsGiveAWholeBoard) {
  const auto app = build({}, {});
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->tiles.size(), 1472u);
  for (size_t i = 0; i < app->tiles.size(); ++i) EXPECT_EQ(app->tiles[i].physical_tile, i);
  ASSERT_EQ(app->inputs.size(), 1u);
  EXPECT_EQ(app->inputs[0], (vyr_package::Binding{"run-gate", "u32", {1}, {{0, 0x58004, 0, 4}}}));
  ASSERT_EQ(app->outputs.size(), 2u);
  EXPECT_EQ(app->outputs[0].name, "completion");
  EXPECT_EQ(app->outputs[1], (vyr_package::Binding{"run-finish", "u32", {1}, {{0, 0x58008, 0, 4}}}));
  EXPECT_EQ(app->entry_points, (std::vector<vyr_package::EntryPoint>{{"run", 0, 0}}));

  // The package file holds it byte for byte.
  const std::vector<uint8_t> bytes = file_bytes(*app);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  const auto read = vyr_package::Application::read(in);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, *app);
  EXPECT_EQ(file_bytes(*read), bytes);
}

// Includes an exchange row, a compute call and data on two tiles. The payload at 0x50010 on tile 9
// lies in the aperture, so the build is only byte-identical if the blocks and copy steps come out
// in the same order every time.
TEST(TileProgramPackage, TwoBuildsWriteTheSameBytes) {
  const std::vector<TileProgram> programs = {
      {{step(exchange({send, ret}, 0x60040)), compute("static_copy_u32", TileAddress::absolute(0x61000),
                                                      {TileAddress::absolute(0x60000)}, {4})},
       0}};
  const std::vector<TileProgramData> data = {{std::vector<uint8_t>(16, 5), 0x60000, 0}, {{1, 2, 3, 4}, 0x50010, 9}};
  const auto first = build(programs, data);
  const auto second = build(programs, data);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_EQ(file_bytes(*first), file_bytes(*second));
}

// Extra outputs land between "completion" and "run-finish".
TEST(TileProgramPackage, ExtraOutputsComeBeforeRunFinish) {
  const vyr_package::Binding extra{"received", "u32", {2}, {{2, 0x60000, 0, 8}}};
  const auto app = build({}, {}, {extra});
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->outputs.size(), 3u);
  EXPECT_EQ(app->outputs[0].name, "completion");
  EXPECT_EQ(app->outputs[1], extra);
  EXPECT_EQ(app->outputs[2].name, "run-finish");
}

TEST(TileProgramPackage, ProgramsMustBeAnOrderedPrefix) {
  const std::string message =
      "invalid package build: finalized tile programs must be an ordered prefix of K537 logical tiles";
  // A gap in the tile list and a list that starts at tile 1 both break the prefix rule.
  EXPECT_EQ(failure({{{}, 0}, {{}, 2}}, {}), message);
  EXPECT_EQ(failure({{{}, 1}}, {}), message);
  std::vector<TileProgram> too_many;
  // This builds 1473 programs, one more than the board has tiles.
  for (uint16_t t = 0; t <= 1472; ++t) too_many.push_back({{}, t});
  EXPECT_EQ(failure(too_many, {}), message);
}

// Data for the last tile, 1471, needs no program of its own. Its segment is looked up through the
// logical-to-physical map.
TEST(TileProgramPackage, PayloadsNeedATileOfTheBoardAndBytes) {
  const std::string message = "invalid package build: tile-program data has an invalid tile or empty payload";
  // An empty payload is refused even on a valid tile.
  EXPECT_EQ(failure({{{}, 0}}, {{{}, 0x60000, 0}}), message);
  EXPECT_EQ(failure({{{}, 0}}, {{{1, 2, 3, 4}, 0x60000, 1472}}), message);
  // A tile of the board beyond the given programs is fine.
  const auto app = build({{{}, 0}}, {{{1, 2, 3, 4}, 0x60000, 1471}});
  ASSERT_TRUE(app) << app.error().message();
  const auto* s = segment_at(*app, vyr_target::k537::logical_to_physical(1471), 0x60000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, (vyr_package::Segment{0x60000, 4, 3, {1, 2, 3, 4}}));
}

TEST(TileProgramPackage, DataAndRows) {
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::vector<TileProgram> programs = {{}, {}, {{step(exchange({send, ret}, 0x60040))}, 2}};
  std::vector<TileProgram> with_rows = {{{}, 0}, {{}, 1}, programs[2]};
  // Data ending where the tile's row starts passes; one byte more meets it.
  const auto app = build(with_rows, {{bytes, 0x60000, 2}});
  ASSERT_TRUE(app) << app.error().message();
  const auto* s = segment_at(*app, 64, 0x60000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, (vyr_package::Segment{0x60000, 64, 3, bytes}));
  // 65 bytes end at 0x60041, one byte into the row, and the error shows both ranges.
  bytes.push_back(0);
  EXPECT_EQ(failure(with_rows, {{bytes, 0x60000, 2}}),
            "invalid package build: tile 2 data at 0x60000..0x60041 overlaps exchange row 0x60040..0x60048");
}

TEST(TileProgramPackage, DataMustKeepOffTheRuntimeState) {
  EXPECT_EQ(failure({}, {{std::vector<uint8_t>(32, 1), 0x57FF0, 0}}),
            "invalid package build: tile-memory region tile-local data or exchange rows at 0x58000..0x58010 overlaps "
            "another allocation");
}

// Two bytes at 0x50001 on tile 3 become the one-word block 0, 0xAA, 0xBB, 0 at 0x50000. The stored
// copy and the copy call are then located in tile 3's image.
TEST(TileProgramPackage, ApertureDataIsCopiedInAtStart) {
  const auto app = build({}, {{{0xAA, 0xBB}, 0x50001, 3}});
  ASSERT_TRUE(app) << app.error().message();
  // The stored copy lies above 0x80000 on the tile and holds one word.
  const uint32_t physical = vyr_target::k537::logical_to_physical(3);
  std::optional<uint32_t> copy;
  for (const auto& image : app->tiles) {
    if (image.physical_tile != physical) continue;
    for (const auto& s : image.segments) {
      // The copy is recognised by address, flags and contents. Any other data segment with the
      // same bytes above 0x80000 would match as well.
      if (s.address >= 0x80000 && s.flags == 3 && s.data == std::vector<uint8_t>{0, 0xAA, 0xBB, 0}) copy = s.address;
    }
  }
  ASSERT_TRUE(copy);
  // The tile's first step copies that one word into the aperture: r2 = 0x50000,
  // r3 = the copy, r4 = 1, then the call.
  const std::vector<uint32_t> copy_call = {0x19250000, 0x19300000 | *copy, 0x19400001};
  bool called = false;
  // The generated code is found through its debug region, and the three argument words must appear
  // in sequence somewhere in it.
  for (const auto& region : app->debug_regions) {
    if (region.name != "generated tile program" || region.tile != physical) continue;
    const auto* code = segment_at(*app, physical, region.address);
    ASSERT_NE(code, nullptr);
    const auto w = words_of(code->data);
    called = std::search(w.begin(), w.end(), copy_call.begin(), copy_call.end()) != w.end();
  }
  EXPECT_TRUE(called);
}

// Tile 1's payload splits into 1,2,3,4 below the aperture and 5,6,7,8 inside it. The later 9,9 at
// 0x50001 overwrites the middle bytes of that inside part. Tile 2's payload keeps its upper 16
// bytes as local data at 0x58000.
TEST(SplitApertureData, PiecesAndBlocks) {
  const std::vector<TileProgramData> data = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x4FFFC, 1},   // half below, half in the aperture
      {{9, 9}, 0x50001, 1},                      // in the aperture, overlapping the first
      {std::vector<uint8_t>(0x20, 7), 0x57FF0, 2},  // in the aperture and in the runtime state
      {{0xAA, 0xBB}, 0x50001, 0},
  };
  const auto split = split_aperture_data(data);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->local, (std::vector<TileProgramData>{{{1, 2, 3, 4}, 0x4FFFC, 1},
                                                        {std::vector<uint8_t>(0x10, 7), 0x58000, 2}}));
  EXPECT_EQ(split->blocks, (std::vector<ApertureBlock>{{0, 0x50000, {0, 0xAA, 0xBB, 0}},
                                                       {1, 0x50000, {5, 9, 9, 8}},
                                                       {2, 0x57FF0, std::vector<uint8_t>(0x10, 7)}}));
  // 0xFFFFFFFF plus 2 bytes passes 32 bits, so the split fails before any clipping.
  const std::vector<TileProgramData> wrapping = {{{1, 2}, 0xFFFFFFFF, 0}};
  const auto refused = split_aperture_data(wrapping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid package build: tile data range overflow");
}

// Two words at 0x60000 end at 0x60008, and the three words in the repeat body raise that end to
// 0x6000C. The one word at 0x60100 ends at 0x60104, and the checkpoint adds nothing.
TEST(CollectExchangeRows, LongestRowPerStart) {
  const std::vector<TileStep> steps = {step(exchange({send, ret}, 0x60000)),
                                       repeat({}, {step(exchange({send, send, ret}, 0x60000))}, 2),
                                       step(exchange({ret}, 0x60100)), checkpoint(0)};
  RowRanges rows;
  ASSERT_TRUE(collect_exchange_rows(steps, rows));
  EXPECT_EQ(rows, (RowRanges{{0x60000, 0x6000C}, {0x60100, 0x60104}}));
  // 0xFFFFFFF8 plus one word reaches UINT32_MAX - 3 and still fits. The next test starts 4 bytes
  // higher and overflows.
  RowRanges edge;
  ASSERT_TRUE(collect_exchange_rows(std::vector<TileStep>{step(exchange({ret}, 0xFFFFFFF8))}, edge));
  EXPECT_EQ(edge, (RowRanges{{0xFFFFFFF8, 0xFFFFFFFC}}));
  const auto wraps = collect_exchange_rows(std::vector<TileStep>{step(exchange({ret}, 0xFFFFFFFC))}, edge);
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error().message(), "invalid package build: exchange row range overflow");
}

// The expected order shows a compute symbol before its sample symbol, and a repeat's body before
// the repeat's own sample symbol.
TEST(CollectComputeSymbols, CallsAndSamples) {
  TileStep sampled = compute("gemm", TileAddress::absolute(0x60000), {}, {1});
  std::get<TileStep::Compute>(sampled.value).sample_before = 0x58100;
  TileStep sampled_repeat = repeat({}, {compute("inner", TileAddress::absolute(0x60000), {}, {1}), sampled}, 2);
  std::get<TileStep::Repeat>(sampled_repeat.value).sample_after = 0x58104;
  std::vector<std::string> symbols;
  collect_compute_symbols(std::vector<TileStep>{sampled, checkpoint(0), sampled_repeat}, symbols);
  EXPECT_EQ(symbols, (std::vector<std::string>{"gemm", "vyr_stack_static_sample_cycle", "inner", "gemm",
                                               "vyr_stack_static_sample_cycle", "vyr_stack_static_sample_cycle"}));
}

}  // namespace
