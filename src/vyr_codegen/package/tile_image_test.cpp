#include "vyr_codegen/package/tile_image.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/package/testing.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::supervisor::GeneratedProgram;
using Names = std::vector<std::string>;

const Names retained = {"vyr_stack_static_complete"};

using vyr_codegen::package::testing::runtime_objects;

// Finds the linked segment that holds all four bytes at address and loads the word from the image
// bytes at that segment's offset. A miss records a test failure and returns 0, so the caller's
// comparison fails too.
uint32_t word_at(const vyr_elf::LinkedImage& image, uint32_t address) {
  for (const auto& s : image.segments) {
    if (address >= s.start && address + 4 <= s.end) {
      return vyr_elf::object::load_u32(image.bytes.data() + s.offset + (address - s.start));
    }
  }
  ADD_FAILURE() << "no segment holds " << address;
  return 0;
}

// The start routine lists, after its marker, the stack base, the sync
// context, the PRNG seed and the program address the link gave it.
std::vector<uint32_t> start_operands(const vyr_elf::LinkedImage& image) {
  std::vector<uint32_t> words;
  // The operands are the four words after the entry word, at entry + 4 through entry + 16; with
  // entry 0x4C018 the first is at 0x4C01C.
  for (uint32_t i = 1; i <= 4; ++i) words.push_back(word_at(image, image.entry + 4 * i));
  return words;
}

TEST(ActiveTopology, FirstTilesOfTheBoard) {
  const auto none = active_topology(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), PackageBuildError::Kind::Topology);
  EXPECT_EQ(none.error().message(), "tile mapping must be nonempty and injective");

  const auto t64 = active_topology(64);
  ASSERT_TRUE(t64);
  const auto& p = t64->physical();
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ((std::vector<uint16_t>(p.begin(), p.begin() + 4)), (std::vector<uint16_t>{0, 2, 64, 66}));
  EXPECT_EQ(p[45], 1410);
  EXPECT_EQ(p[46], 1409);
  EXPECT_EQ(*std::ranges::max_element(p), 1411);

  // A 93-tile prefix ends on physical tiles 3 and 4, and the full 1472-tile board equals the
  // predefined k537 topology.
  const auto t93 = active_topology(93);
  ASSERT_TRUE(t93);
  EXPECT_EQ(t93->physical()[91], 3);
  EXPECT_EQ(t93->physical()[92], 4);
  const auto all = active_topology(1472);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, vyr_target::vyr21::fabric::Topology::k537());
}

TEST(LinkRuntime, EachTileGetsItsOwnAbsoluteSymbols) {
  struct Case {
    uint32_t tile;
    uint32_t sync;
    uint32_t seed;
  };
  // The sync context is 8 * tile and the seed 8 * tile + 8. Tile 1471 gives 11768 and 11776;
  // 0x1FFFFFFE, the last seeded tile, gives 0xFFFFFFF0 and 0xFFFFFFF8, which still fit in 32 bits.
  for (const Case& c : {Case{0, 0, 8}, Case{1471, 11768, 11776}, Case{0x1FFFFFFE, 0xFFFFFFF0, 0xFFFFFFF8}}) {
    const auto image = link_runtime(runtime_objects(), c.tile, 0x5C000, 0x50180, {}, retained);
    ASSERT_TRUE(image) << image.error().message();
    // The entry and relocation base do not depend on the tile; only the absolute symbols differ.
    EXPECT_EQ(image->entry, 0x4C018u);
    EXPECT_EQ(start_operands(*image), (std::vector<uint32_t>{0x580E0, c.sync, c.seed, 0x5C000})) << c.tile;
    EXPECT_EQ(image->relocation_base, 0x4C000u);
  }
}

TEST(LinkRuntime, TileIndexLimits) {
  // 0x1FFFFFFF passes the tile check but its seed would reach 2^32; larger indices fail the tile
  // check first.
  for (const auto& [tile, message] : std::vector<std::pair<uint32_t, std::string>>{
           {0x1FFFFFFF, "invalid package build: PRNG seed overflow"},
           {0x20000000, "invalid package build: tile index overflow"},
           {0xFFFFFFFF, "invalid package build: tile index overflow"}}) {
    const auto image = link_runtime(runtime_objects(), tile, 0x5C000, 0x50180, {}, retained);
    ASSERT_FALSE(image) << tile;
    EXPECT_EQ(image.error().message(), message);
  }
}

TEST(LinkRuntime, RetainsTheKernelSymbolsToo) {
  vyr_codegen::kernel::build::KernelObjects kernels;
  // The objects do not define this kernel symbol, so the link must fail, which shows kernel
  // symbols are retained. The ELF error names the symbol and keeps its cause.
  kernels.symbols = {"gemm_missing"};
  const auto image = link_runtime(runtime_objects(), 0, 0x5C000, 0x50180, kernels, retained);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), PackageBuildError::Kind::Elf);
  EXPECT_NE(image.error().message().find("gemm_missing"), std::string::npos) << image.error().message();
  ASSERT_NE(image.error().cause(), nullptr);
}

// Uses no kernels and only the completion symbol, with code at 0x5C000 and host staging at
// 0x50180, the same values as the direct link_runtime calls.
TileLinkContext context() { return {runtime_objects(), {}, retained, 0x5C000, 0x50180}; }

TEST(BuildTile, SegmentsInTheirOrder) {
  GeneratedProgram program{{1, 2, 3, 4, 5, 6, 7, 8}, {{{0x43A00000, 0x70000000, 0x43A00000}, 0x60000}}};
  const vyr_package::Segment extra{0x60100, 8, 3, {9, 9, 9, 9, 9, 9, 9, 9}};
  // Physical tile 66 runs logical tile 3; the physical number goes into the image, while the
  // logical one drives the link's symbols.
  const auto image = build_tile(66, 3, program, {extra}, context());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->physical_tile, 66u);
  EXPECT_EQ(image->entry_address, 0x4C010u);
  EXPECT_EQ(image->reserved, 0u);
  EXPECT_EQ(image->completion_address, 0x58000u);

  // A separate link with the same inputs supplies the expected runtime segments, which build_tile
  // must copy one for one between the bootstrap and the row.
  const auto link = link_runtime(runtime_objects(), 3, 0x5C000, 0x50180, {}, retained);
  ASSERT_TRUE(link);
  const auto& s = image->segments;
  ASSERT_EQ(s.size(), 1 + link->segments.size() + 4);
  EXPECT_EQ(s[0], (vyr_package::Segment{0x4C010, 8, 5, {0x18, 0xC0, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43}}));
  for (size_t i = 0; i < link->segments.size(); ++i) {
    const auto& l = link->segments[i];
    EXPECT_EQ(s[1 + i].address, l.start);
    EXPECT_EQ(s[1 + i].memory_size, l.end - l.start);
    EXPECT_EQ(s[1 + i].flags, 5u);
    EXPECT_EQ(s[1 + i].data, std::vector<uint8_t>(link->bytes.begin() + l.offset,
                                                  link->bytes.begin() + l.offset + (l.end - l.start)));
  }
  const size_t row = 1 + link->segments.size();
  // Twelve bytes, four per row word, placed at the row's own address.
  EXPECT_EQ(s[row], (vyr_package::Segment{0x60000, 12, 5, {0x00, 0x00, 0xA0, 0x43, 0x00, 0x00, 0x00, 0x70, 0x00,
                                                           0x00, 0xA0, 0x43}}));
  EXPECT_EQ(s[row + 1], extra);
  EXPECT_EQ(s[row + 2], (vyr_package::Segment{0x5C000, 8, 5, {1, 2, 3, 4, 5, 6, 7, 8}}));
  // The size is the runtime's state range, 0x6E0 here, while the data is only four zero bytes.
  EXPECT_EQ(s[row + 3], (vyr_package::Segment{0x58000, 0x6E0, 3, {0, 0, 0, 0}}));
}

TEST(BuildTile, WithoutRowsOrExtraSegments) {
  const auto image = build_tile(0, 0, GeneratedProgram{{1, 2, 3, 4}, {}}, {}, context());
  ASSERT_TRUE(image) << image.error().message();
  const auto& s = image->segments;
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front().address, 0x4C010u);
  EXPECT_EQ(s[s.size() - 2], (vyr_package::Segment{0x5C000, 4, 5, {1, 2, 3, 4}}));
  EXPECT_EQ(s.back(), (vyr_package::Segment{0x58000, 0x6E0, 3, {0, 0, 0, 0}}));
  // Only linked segments lie between the bootstrap and the code, and none is placed at or above
  // 0x80000.
  for (size_t i = 1; i + 2 < s.size(); ++i) EXPECT_LT(s[i].address, 0x80000u) << "linked segment " << i;
}

TEST(BuildTile, LinkFailuresPassThrough) {
  TileLinkContext c = context();
  // An unknown retained symbol fails inside link_runtime, and build_tile passes that ELF error
  // through unchanged.
  c.retained_symbols.push_back("no_such_routine");
  const auto image = build_tile(0, 0, GeneratedProgram{}, {}, c);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), PackageBuildError::Kind::Elf);
}

struct RetainedCase {
  std::string name;
  bool exchanges;
  bool repeats;
  bool profile;
  bool inputs;
  bool outputs;
  Names expected;
};

TEST(RuntimeRetainedSymbols, WhatTheProgramCanCall) {
  const std::string complete = "vyr_stack_static_complete";
  const Names exchange = {"vyr_stack_static_worker_barrier", "vyr_stack_static_patch_row"};
  const Names patches = {"static_patch_repeat_tables", "static_patch_repeat_arithmetic"};
  const Names host = {"vyr_stack_static_host_run", "vyr_stack_static_repeat_call"};
  const std::string sample = "vyr_stack_static_sample_cycle";
  const auto join = [](std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Lists are compared in order: completion, exchange routines, repeat patches, cycle sample, then
  // host routines. Repeats without exchanges add nothing.
  const std::vector<RetainedCase> cases = {
      {"nothing", false, false, false, false, false, {complete}},
      {"repeat runs alone", false, true, false, false, false, {complete}},
      {"exchange phases", true, false, false, false, false, join({{complete}, exchange})},
      {"exchange phases and repeats", true, true, false, false, false, join({{complete}, exchange, patches})},
      {"profile", false, false, true, false, false, {complete, sample}},
      {"inputs", false, false, false, true, false, join({{complete}, host})},
      {"outputs", false, false, false, false, true, join({{complete}, host})},
      {"everything", true, true, true, true, true, join({{complete}, exchange, patches, {sample}, host})},
  };
  for (const RetainedCase& c : cases) {
    // Each list a case needs gets one default element, since only whether a list is empty matters.
    auto graph = std::make_shared<vyr_codegen::low::graph::TileGraph>();
    if (c.exchanges) graph->exchanges.emplace_back();
    if (c.inputs) graph->inputs.emplace_back();
    if (c.outputs) graph->outputs.emplace_back();
    vyr_codegen::low::LowGraph low{{}, {}, graph};
    if (c.repeats) low.repeats.emplace_back();
    vyr_codegen::config::PipelineConfig config;
    config.profile = c.profile;
    EXPECT_EQ(runtime_retained_symbols(low, config), c.expected) << c.name;
  }
}

}  // namespace
