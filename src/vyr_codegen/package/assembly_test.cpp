/*
 * Tests that `assemble_application` sorts images, places the completion output last, copies the
 * host exchange and entry, and builds the debug map from the runtime link and the executable host
 * segments. Also tests that `add_generated_debug_map` covers code and non-empty rows.
 */
#include "vyr_codegen/package/assembly.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::package;
using vyr_package::DebugRegion;
using vyr_package::DebugSymbol;

vyr_elf::LinkedImage layout_link() {
  vyr_elf::LinkedImage link;
  // The two segments span 0xE8 bytes (0x4C018 to 0x4C100) and 0x40 bytes (0x5C000 to 0x5C040).
  link.segments = {{0x4C018, 0x4C100, 0}, {0x5C000, 0x5C040, 0xE8}};
  link.symbols = {{"b_start", 0x4C018},  {"a_end", 0x4C100},     {"c_second", 0x5C000},
                  {"d_inner", 0x4C020},  {"completion", 0x58000}, {"e_last", 0x5C03C}};
  return link;
}

vyr_codegen::host::HostPackagePlan host_plan() {
  vyr_codegen::host::HostPackagePlan plan;
  // Segments are {address, memory_size, flags, bytes}. Flags 5 include bit 4 and flags 1 do not.
  // So tile 0 gives one region (12 bytes), tile 1 gives none, and tile 2 skips its zero-size
  // segment and gives 40 bytes.
  plan.data = {{{0x5C100, 12, 5, std::vector<uint8_t>(12)}, {0x60000, 8, 1, std::vector<uint8_t>(8)}},
               {},
               {{0x5C100, 0, 5, {}}, {0x5C110, 40, 5, std::vector<uint8_t>(40)}}};
  plan.exchange.startup_mark = 23;
  return plan;
}

TEST(AssembleApplication, ImagesOutputsEntryAndDebugMap) {
  std::vector<vyr_package::TileImage> images(3);
  images[0].physical_tile = 66;
  images[1].physical_tile = 0;
  images[2].physical_tile = 2;
  const vyr_package::Binding extra{"x", "u32", {1}, {{2, 0x60000, 0, 4}}};
  // The images come in as tiles 66, 0, 2 and must come out sorted.
  const auto app = assemble_application(images, {extra}, layout_link(), host_plan());
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->tiles.size(), 3u);
  EXPECT_EQ(app->tiles[0].physical_tile, 0u);
  EXPECT_EQ(app->tiles[1].physical_tile, 2u);
  EXPECT_EQ(app->tiles[2].physical_tile, 66u);
  // The version comes from `Application::make`, not from the assembly.
  EXPECT_EQ(app->compiler_version, "0.1.0");
  ASSERT_EQ(app->outputs.size(), 2u);
  EXPECT_EQ(app->outputs[0], extra);
  EXPECT_EQ(app->outputs[1], (vyr_package::Binding{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}));
  EXPECT_TRUE(app->inputs.empty());
  EXPECT_TRUE(app->weights.empty());
  EXPECT_EQ(app->host_exchange.startup_mark, 23u);
  EXPECT_EQ(app->entry_points, (std::vector<vyr_package::EntryPoint>{{"run", 0, 0}}));
  EXPECT_EQ(app->debug_regions, (std::vector<DebugRegion>{{"linked executable", 0xFFFFFFFF, 0x4C018, 0xE8},
                                                          {"linked executable", 0xFFFFFFFF, 0x5C000, 0x40},
                                                          {"host exchange program", 0, 0x5C100, 12},
                                                          {"host exchange program", 2, 0x5C110, 40}}));
  // Inside a segment from its start up to, not including, its end.
  EXPECT_EQ(app->debug_symbols, (std::vector<DebugSymbol>{{"b_start", 0x4C018},
                                                          {"d_inner", 0x4C020},
                                                          {"c_second", 0x5C000},
                                                          {"e_last", 0x5C03C}}));
}

TEST(AssembleApplication, CompletionIsTheOnlyOutputWithoutOthers) {
  // With all inputs defaulted, only the completion output is added and the debug map stays empty.
  const auto app = assemble_application({}, {}, {}, {});
  ASSERT_TRUE(app);
  ASSERT_EQ(app->outputs.size(), 1u);
  EXPECT_EQ(app->outputs[0].name, "completion");
  EXPECT_TRUE(app->debug_regions.empty());
}

TEST(GeneratedDebugMap, CodeAndRows) {
  auto app = vyr_package::Application::make();
  // Rows are {words, address}. Three words give a 12-byte region, the empty row gives none, and
  // one word gives 4 bytes.
  const vyr_codegen::supervisor::GeneratedProgram program{std::vector<uint8_t>(24),
                                                           {{{1, 2, 3}, 0x60000}, {{}, 0x60100}, {{4}, 0x60200}}};
  ASSERT_TRUE(add_generated_debug_map(app, 66, 0x64000, program));
  EXPECT_EQ(app.debug_regions, (std::vector<DebugRegion>{{"generated tile program", 66, 0x64000, 24},
                                                         {"exchange row", 66, 0x60000, 12},
                                                         {"exchange row", 66, 0x60200, 4}}));
  auto empty_code = vyr_package::Application::make();
  // Empty code adds no program region, but its rows are still mapped.
  ASSERT_TRUE(add_generated_debug_map(empty_code, 3, 0x64000, {{}, {{{1}, 0x60000}}}));
  EXPECT_EQ(empty_code.debug_regions, (std::vector<DebugRegion>{{"exchange row", 3, 0x60000, 4}}));
}

}  // namespace
