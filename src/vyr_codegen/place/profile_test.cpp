/*
 * Tests for the placement profile: label interning, filling one tile's allocation list (support
 * regions, uncovered image bytes, the fixed tail padding), ordering and lane packing, JSON output,
 * chunking and the summary, collection from a lowered program, and writing files to disk. `range`,
 * `dump_tiles` and the `TwoTiles` fixture build inputs and turn results into text that can be
 * compared. The collection tests call `collect` on the fixture. The write tests call `write` under
 * a temporary directory named per process, then read back the JSON, the chunk files, the HTML page
 * and the captured log event.
 */
#include "vyr_codegen/place/profile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vyr_codegen/place/testing.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace vyr_codegen::place::profile {
namespace {

using memory::MemoryAllocation;
using low::graph::ShardDefinition;

// Builds an activation allocation with no payload gap (payload_end equals end) and no shards.
// Steps and label default to zero, so each test sets only the fields it checks; the brace order is
// start, end, payload_end, label, kind, first, last, shards.
Allocation range(uint32_t start, uint32_t end, uint32_t first = 0, uint32_t last = 0, uint64_t label = 0) {
  return Allocation{start, end, end, label, "activation", first, last, {}};
}

// `intern` returns a position that is fixed by first appearance. Repeating a text returns its
// earlier position and adds no entry, so `texts()` holds each distinct text once.
TEST(PlacementProfileLabels, SameTextSharesOnePosition) {
  Labels labels;
  EXPECT_EQ(labels.intern("value 1 · origin 2\nF16 [1, 64] · Vyr21Standard"), 0u);
  EXPECT_EQ(labels.intern("Repeat stride padding"), 1u);
  EXPECT_EQ(labels.intern("value 1 · origin 2\nF16 [1, 64] · Vyr21Standard"), 0u);
  // Byte for byte: a text that differs only in case is another label.
  EXPECT_EQ(labels.intern("repeat stride padding"), 2u);
  // The empty text is an ordinary label: it takes the next free position, 3.
  EXPECT_EQ(labels.intern(""), 3u);
  EXPECT_EQ(labels.texts(), (std::vector<std::string>{"value 1 · origin 2\nF16 [1, 64] · Vyr21Standard",
                                                      "Repeat stride padding", "repeat stride padding", ""}));
}

// "stack" is interned first, so the region of that name reuses label 0. The other regions get new
// labels 1 to 3 in list order.
TEST(PlacementProfileSupport, LowWindowRegionIsListedBeforeAndAfterTheProgram) {
  const std::vector<MemoryAllocation> regions{
      {"window", {0x50000, 0x57000}, {0x50000, 0x58000}},
      {"starts in the window", {0x50000, 0x50100}, {0x50000, 0x50200}},
      {"ends at the window's end", {0x4C000, 0x58000}, {0x4C000, 0x58000}},
      {"stack", {0x60000, 0x60400}, {0x60000, 0x60800}},
  };
  Tile tile;
  Labels labels;
  labels.intern("stack");
  append_support_regions(tile, regions, labels);
  // Each region's second range becomes start/end and its first range's end becomes payload_end.
  // "window" is listed twice, first with steps 0..0 and last with 0xFFFFFFFF..0xFFFFFFFF, while
  // every other region spans 0..0xFFFFFFFF. Example: "window" becomes [0x50000, 0x58000) with
  // payload_end 0x57000.
  const std::vector<Allocation> expected{
      {0x50000, 0x58000, 0x57000, 1, "support", 0, 0, {}},
      {0x50000, 0x58000, 0x57000, 1, "support", 0xFFFFFFFF, 0xFFFFFFFF, {}},
      {0x50000, 0x50200, 0x50100, 2, "support", 0, 0xFFFFFFFF, {}},
      {0x4C000, 0x58000, 0x58000, 3, "support", 0, 0xFFFFFFFF, {}},
      {0x60000, 0x60800, 0x60400, 0, "support", 0, 0xFFFFFFFF, {}},
  };
  EXPECT_EQ(tile.allocations, expected);
}

// `append_image_data` adds, as support ranges, only the image bytes that no existing allocation
// and no earlier-added range already covers. It then always adds the tail padding.
TEST(PlacementProfileImageData, OnlyUncoveredBytesAreAddedOnce) {
  struct Case {
    const char* name;
    // The first two fields of each segment are its address and byte size.
    std::vector<vyr_package::Segment> segments;
    std::vector<std::pair<uint32_t, uint32_t>> added;
  };
  // The tile already holds [0x60000, 0x61000) and [0x70000, 0x70010).
  const Case cases[] = {
      {"fully covered", {{0x60000, 0x1000, 0, {}}}, {}},
      {"half covered", {{0x60800, 0x1000, 0, {}}}, {{0x61000, 0x61800}}},
      {"overlapping segments", {{0x62000, 0x100, 0, {}}, {0x62080, 0x100, 0, {}}}, {{0x62000, 0x62100}, {0x62100, 0x62180}}},
      {"around a covered range", {{0x6FFF0, 0x30, 0, {}}}, {{0x6FFF0, 0x70000}, {0x70010, 0x70020}}},
      {"empty segment", {{0x65000, 0, 0, {}}}, {}},
      {"reaching past the address space", {{0xFFFFFFF0, 0x20, 0, {}}}, {{0xFFFFFFF0, 0xFFFFFFFF}}},
  };
  // Each case starts from a fresh tile, so ranges added by one case cannot cover bytes in the
  // next.
  for (const Case& c : cases) {
    Tile tile;
    tile.physical = 9;
    tile.allocations = {range(0x60000, 0x61000), range(0x70000, 0x70010)};
    // The tile is matched by the image's first field, its physical tile, which is 9 here. The
    // image of tile 8 and the second image of tile 9 must add nothing.
    const std::vector<vyr_package::TileImage> images{
        {8, 0, 0, 0, {{0x40000, 0x1000, 0, {}}}},  // another tile's image
        {9, 0, 0, 0, c.segments},
        {9, 0, 0, 0, {{0x90000, 0x1000, 0, {}}}},  // only the first image of a tile counts
    };
    Labels labels;
    append_image_data(tile, images, labels);
    std::vector<Allocation> expected{range(0x60000, 0x61000), range(0x70000, 0x70010)};
    // Image bytes get label 0, the image-data label, with kind "support" and steps 0..0xFFFFFFFF.
    // Example "overlapping segments": the second segment [0x62080, 0x62180) loses the part the
    // first already added and keeps [0x62100, 0x62180). The last case is clipped at 0xFFFFFFFF
    // instead of wrapping.
    for (const auto& [start, end] : c.added) expected.push_back({start, end, end, 0, "support", 0, 0xFFFFFFFF, {}});
    // The tail [0xE7BB0, 0xE8000) has payload_end equal to its start, so it carries no payload. It
    // takes label 1 because the image-data label is interned before it.
    expected.push_back({0xE7BB0, 0xE8000, 0xE7BB0, 1, "padding", 0, 0xFFFFFFFF, {}});
    EXPECT_EQ(tile.allocations, expected) << c.name;
    // Both labels are interned even when a case adds no image bytes ("fully covered", "empty
    // segment"): having an image is enough.
    EXPECT_EQ(labels.texts(),
              (std::vector<std::string>{"Per-tile image data / host descriptors", "Outside application load range"}))
        << c.name;
  }
}

// When no image names physical tile 3, the image-data label is never interned, so the tail padding
// takes label 0.
TEST(PlacementProfileImageData, TileWithoutImageGetsOnlyTheTail) {
  Tile tile;
  tile.physical = 3;
  Labels labels;
  append_image_data(tile, std::vector<vyr_package::TileImage>{{4, 0, 0, 0, {{0x60000, 0x10, 0, {}}}}}, labels);
  EXPECT_EQ(tile.allocations,
            (std::vector<Allocation>{{0xE7BB0, 0xE8000, 0xE7BB0, 0, "padding", 0, 0xFFFFFFFF, {}}}));
  EXPECT_EQ(labels.texts(), (std::vector<std::string>{"Outside application load range"}));
}

// The sort key is first step, then start address, then last step, and the sort keeps append order
// on ties.
TEST(PlacementProfileOrder, FirstStepBeforeAddressThenLastStepThenAppendOrder) {
  Tile tile;
  tile.allocations = {
      range(0x60000, 0x60010, 3, 9, 0),  // lower address, live later
      range(0x70000, 0x70010, 0, 5, 1),
      range(0x65000, 0x65010, 3, 4, 2),
      range(0x65000, 0x65010, 3, 2, 3),
      range(0x65000, 0x65010, 3, 2, 4),  // equal to the one before: stays after it
      range(0x50000, 0x50010, 0xFFFFFFFF, 0xFFFFFFFF, 5),
  };
  sort_allocations(tile);
  std::vector<uint64_t> order;
  for (const Allocation& a : tile.allocations) order.push_back(a.label);
  // Traced: label 1 has first step 0. Among first step 3, address 0x60000 (label 0) comes before
  // 0x65000 even though its last step, 9, is larger. At 0x65000, last step 2 (labels 3, 4 in
  // append order) comes before last step 4 (label 2). First step 0xFFFFFFFF sorts to the end.
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 0, 3, 4, 2, 5}));
}

// Allocations are placed in list order, each into the first lane where it overlaps nothing. Ranges
// are half-open, so [0, 8) and [8, 16) touch without overlapping. Each lane comes back sorted by
// start, and a tile with no allocations still yields one empty lane.
TEST(PlacementProfileLanes, TouchingRangesShareALaneOverlappingOnesDoNot) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lanes;
  };
  const Case cases[] = {
      {"none", {}, {{}}},
      {"touching", {range(0, 8), range(8, 16)}, {{{0, 8}, {8, 16}}}},
      {"overlapping", {range(0, 8), range(4, 12)}, {{{0, 8}}, {{4, 12}}}},
      // A range fits between two of lane 0, in start order.
      {"into a gap", {range(0, 8), range(16, 24), range(8, 16)}, {{{0, 8}, {8, 16}, {16, 24}}}},
      {"gap too small", {range(0, 8), range(16, 24), range(7, 16)}, {{{0, 8}, {16, 24}}, {{7, 16}}}},
      {"overlaps the next", {range(0, 8), range(16, 24), range(8, 17)}, {{{0, 8}, {16, 24}}, {{8, 17}}}},
      // The first lane that accepts takes it.
      {"back to lane 1", {range(0, 10), range(5, 8), range(0, 4), range(8, 12)},
       {{{0, 10}}, {{0, 4}, {5, 8}, {8, 12}}}},
      {"third lane", {range(0, 10), range(0, 10), range(0, 10), range(10, 20)},
       {{{0, 10}, {10, 20}}, {{0, 10}}, {{0, 10}}}},
  };
  for (const Case& c : cases) {
    Tile tile;
    tile.allocations = c.allocations;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lanes;
    // Lanes hold pointers into `tile.allocations`, so they are copied into pairs while the tile is
    // still alive.
    for (const auto& lane : allocation_lanes(tile)) {
      lanes.emplace_back();
      for (const Allocation* a : lane) lanes.back().emplace_back(a->start, a->end);
    }
    EXPECT_EQ(lanes, c.lanes) << c.name;
  }
}

// Ordered JSON keeps the declared key order, and addresses are written in decimal (0x60000 is
// 393216). The end value 950272 is 0xE8000, the tail padding's end. Labels are not escaped here:
// "a<b" stays as is.
TEST(PlacementProfileJson, KeysInOrder) {
  Profile profile;
  profile.labels.intern("a<b");
  Tile tile;
  tile.logical = 7;
  tile.physical = 300;
  tile.allocations.push_back({0x60000, 0x60010, 0x6000C, 0, "parameter", 1, 2, {4, 5}});
  tile.allocations.push_back({0x61000, 0x61010, 0x61010, 0, "support", 0, 0xFFFFFFFF, {}});
  profile.tiles.push_back(tile);
  profile.tiles.push_back(Tile{8, 301, {}});
  EXPECT_EQ(nlohmann::ordered_json(profile).dump(),
            R"({"schema_version":1,"start":311296,"end":950272,"labels":["a<b"],"tiles":[{"logical":7,)"
            R"("physical":300,"allocations":[{"start":393216,"end":393232,"payload_end":393228,"label":0,)"
            R"("kind":"parameter","first":1,"last":2,"shards":[4,5]},{"start":397312,"end":397328,)"
            R"("payload_end":397328,"label":0,"kind":"support","first":0,"last":4294967295,"shards":[]}]},)"
            R"({"logical":8,"physical":301,"allocations":[]}]})");
}

// A chunk holds up to 16 tiles, so 17 tiles make two chunks and zero tiles make none. A chunk is
// an array of tiles, each an array of lanes, each an array of allocations.
TEST(PlacementProfileChunks, SeventeenTilesMakeTwoChunks) {
  Profile profile;
  for (uint16_t t = 0; t < 17; ++t) profile.tiles.push_back(Tile{t, static_cast<uint16_t>(100 + t), {}});
  profile.tiles[16].allocations = {range(0x60000, 0x60008), range(0x60004, 0x6000C)};
  EXPECT_EQ(chunk_count(profile), 2u);
  const auto first = chunk(profile, 0);
  ASSERT_EQ(first.size(), 16u);
  // Tile 0 has no allocations, yet it appears as one empty lane, matching the lane rule.
  EXPECT_EQ(first[0], nlohmann::ordered_json::parse("[[]]"));  // one empty lane
  const auto second = chunk(profile, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.dump(),
            R"([[[{"start":393216,"end":393224,"payload_end":393224,"label":0,"kind":"activation","first":0,)"
            R"("last":0,"shards":[]}],[{"start":393220,"end":393228,"payload_end":393228,"label":0,)"
            R"("kind":"activation","first":0,"last":0,"shards":[]}]]])");
  // An index past the last chunk gives an empty array, not an error.
  EXPECT_EQ(chunk(profile, 2), nlohmann::ordered_json::array());

  Profile sixteen;
  sixteen.tiles.resize(16);
  EXPECT_EQ(chunk_count(sixteen), 1u);
  EXPECT_EQ(chunk_count(Profile{}), 0u);
}

// The summary carries per-tile counts instead of allocations, along with the chunk size and the
// data directory name it was given. In the expected text the keys appear in alphabetical order,
// unlike the ordered output above.
TEST(PlacementProfileChunks, SummaryKeysAndCounts) {
  Profile profile;
  profile.labels.intern("a<b");
  Tile tile{3, 77, {range(0, 8), range(4, 12), range(8, 16), range(2, 6)}};
  profile.tiles.push_back(tile);
  profile.tiles.push_back(Tile{4, 78, {}});
  // Lanes of tile 3: [0,8) [8,16) | [4,12) | [2,6): three lanes, two reused.
  EXPECT_EQ(summary(profile, "placement-4242.data").dump(),
            R"({"chunk_size":16,"directory":"placement-4242.data","end":950272,"labels":["a<b"],)"
            R"("region_boundaries":[524288],"start":311296,"tiles":[{"allocation_count":4,"lane_count":3,)"
            R"("logical":3,"physical":77,"reused_count":2},{"allocation_count":0,"lane_count":1,"logical":4,)"
            R"("physical":78,"reused_count":0}]})");
}

// Prints one line per allocation, so a failing comparison shows a readable difference. Steps print
// in decimal, so 0xFFFFFFFF appears as 4294967295.
std::string dump_tiles(const Profile& profile) {
  std::string out;
  for (const Tile& t : profile.tiles) {
    out += fmt::format("tile L{} P{}\n", t.logical, t.physical);
    for (const Allocation& a : t.allocations) {
      out += fmt::format("  [{:#x}, {:#x}) payload {:#x} {} {} {}..{} shards {}\n", a.start, a.end, a.payload_end,
                         a.kind, a.label, a.first, a.last, fmt::join(a.shards, ","));
    }
  }
  return out;
}

// Two tiles whose board order is not their physical order: logical 0 is
// physical 5, logical 1 is physical 3; images come in physical order.
struct TwoTiles {
  testing::Program program{2};
  Placement placement;
  std::vector<vyr_package::TileImage> images;
  std::vector<MemoryAllocation> regions;
  vyr_target::vyr21::fabric::Topology topology = *vyr_target::vyr21::fabric::Topology::make({5, 3});
  // Shard ids are returned by `program.shard` in the constructor. They stay zero until then.
  uint32_t a = 0, b = 0, c = 0;

  TwoTiles() {
    // The first argument is the byte size: shard a's 100 bytes show up later as [0x60000,
    // 0x60064).
    a = program.shard(100, 0, low::testing::owned(0));
    program.input(a, graph::InputKind::Parameter);
    program.graph().inputs[0].name = "w<x>";
    b = program.shard(64, 0, low::testing::owned(1));
    program.kernel(0, {a}, {b});
    c = program.shard(32, 1, ShardDefinition{ShardDefinition::Staging{}});
    program.kernel(1, {}, {c});
    // Adds mid values whose graph ids are 10 and 11. Shard b's label then reads "value 1 · origin
    // 11", while a is labelled by its input name "w<x>".
    for (uint32_t v = 0; v < 2; ++v) {
      program.graph().values.push_back(
          mid::MidValue{mid::MidValueId(v), {}, program.graph().shards[v].tensor_type, graph::ValueId(10 + v),
                        mid::MidValueId(v)});
    }
    placement.addresses = {{BlockValueId(a), 0x60000}, {BlockValueId(b), 0x61000}, {BlockValueId(c), 0x62000}};
    // Indexed by program tile, the second entry gives a stack [0x70000, 0x70100) over all steps.
    // It appears under tile L1 P3.
    placement.auxiliary = {{}, {AuxiliaryAllocation{"stack", 0x70000, 0x100, 0, 0xFFFFFFFF}}};
    // The image of physical 3 covers [0x62000, 0x62040). Shard c already holds [0x62000, 0x62020),
    // so only [0x62020, 0x62040) becomes image data. The image of physical 5 has no segments.
    images = {{3, 0, 0, 0, {{0x62000, 0x40, 0, {}}}}, {5, 0, 0, 0, {}}};
    regions = {{"support window", {0x50000, 0x57000}, {0x50000, 0x58000}}};
  }
};

// Profile tiles follow the image list (physical 3 first), and the logical number comes from the
// tile's position on the board.
TEST(PlacementProfileCollect, TilesAreNumberedByTheBoardAndListEveryRange) {
  TwoTiles f;
  auto profile = collect(f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_TRUE(profile) << profile.error().message();
  // The first image is physical tile 3, logical tile 1: its storage, its
  // support area and the image bytes the storage does not cover.
  EXPECT_EQ(dump_tiles(*profile),
            "tile L1 P3\n"
            "  [0x50000, 0x58000) payload 0x57000 support 2 0..0 shards \n"
            "  [0x62020, 0x62040) payload 0x62040 support 3 0..4294967295 shards \n"
            "  [0x70000, 0x70100) payload 0x70100 support 1 0..4294967295 shards \n"
            "  [0xe7bb0, 0xe8000) payload 0xe7bb0 padding 4 0..4294967295 shards \n"
            "  [0x62000, 0x62020) payload 0x62020 scratch 0 1..1 shards 2\n"
            "  [0x50000, 0x58000) payload 0x57000 support 2 4294967295..4294967295 shards \n"
            "tile L0 P5\n"
            "  [0x50000, 0x58000) payload 0x57000 support 2 0..0 shards \n"
            "  [0x60000, 0x60064) payload 0x60064 parameter 5 0..4294967295 shards 0\n"
            "  [0xe7bb0, 0xe8000) payload 0xe7bb0 padding 4 0..4294967295 shards \n"
            "  [0x61000, 0x61040) payload 0x61040 activation 6 1..1 shards 1\n"
            "  [0x50000, 0x58000) payload 0x57000 support 2 4294967295..4294967295 shards \n");
  // Labels are interned in collection order, so the first tile's labels come first. "support
  // window" is interned only once even though both tiles use it.
  EXPECT_EQ(profile->labels.texts(),
            (std::vector<std::string>{"Staging\nF8F143 { scale_exponent: 0 } [32] · Vyr21Standard", "stack",
                                      "support window", "Per-tile image data / host descriptors",
                                      "Outside application load range",
                                      "w<x>\nF8F143 { scale_exponent: 0 } [100] · Vyr21Standard",
                                      "value 1 · origin 11\nF8F143 { scale_exponent: 0 } [64] · Vyr21Standard"}));
}

// Physical 9 has no shards, so its tile holds only the support window, its image segment and the
// tail. Its labels start from 0 because nothing else was interned.
TEST(PlacementProfileCollect, TileWithoutShardsListsSupportImageDataAndTail) {
  TwoTiles f;
  // Physical tile 9 is not in the lowered program's two tiles.
  f.topology = *vyr_target::vyr21::fabric::Topology::make({5, 3, 9});
  f.images = {{9, 0, 0, 0, {{0x90000, 0x10, 0, {}}}}};
  // Only the image of tile 9 remains, so the profile contains that tile alone.
  auto profile = collect(f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(dump_tiles(*profile),
            "tile L2 P9\n"
            "  [0x50000, 0x58000) payload 0x57000 support 0 0..0 shards \n"
            "  [0x90000, 0x90010) payload 0x90010 support 1 0..4294967295 shards \n"
            "  [0xe7bb0, 0xe8000) payload 0xe7bb0 padding 2 0..4294967295 shards \n"
            "  [0x50000, 0x58000) payload 0x57000 support 0 4294967295..4294967295 shards \n");
}

// Two input shards at the same address form one allocation that lists both shards. Its kind and
// label come from the lower shard a, not from "later input".
TEST(PlacementProfileCollect, GroupOfTwoInputViewsIsNamedAfterTheLowerShard) {
  TwoTiles f;
  // A second input whose view is an alias of the parameter shard a.
  const uint32_t view = f.program.alias(f.a, 100, 0);
  f.program.input(view, graph::InputKind::HostInput);
  f.program.graph().inputs[1].name = "later input";
  f.program.kernel(0, {view}, {f.b});
  f.placement.addresses[BlockValueId(view)] = 0x60000;
  auto profile = collect(f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_TRUE(profile) << profile.error().message();
  const Tile& tile = profile->tiles[1];
  const auto group = std::find_if(tile.allocations.begin(), tile.allocations.end(),
                                  [](const Allocation& a) { return a.shards.size() == 2; });
  ASSERT_NE(group, tile.allocations.end()) << dump_tiles(*profile);
  EXPECT_EQ(group->kind, "parameter");
  EXPECT_EQ(group->shards, (std::vector<uint32_t>{f.a, view}));
  EXPECT_EQ(profile->labels.texts()[group->label], "w<x>\nF8F143 { scale_exponent: 0 } [100] · Vyr21Standard");
}

// An image tile number that does not fit 16 bits fails the conversion. A number that fits but is
// not on the board fails as an invalid build.
TEST(PlacementProfileCollect, ImageErrors) {
  struct Case {
    uint32_t physical;
    std::string message;
  };
  const Case cases[] = {
      {65536, "out of range integral type conversion attempted"},
      {7, "invalid package build: tile image of physical tile 7 is not on the board"},
  };
  for (const Case& c : cases) {
    TwoTiles f;
    f.images.push_back({c.physical, 0, 0, 0, {}});
    auto profile = collect(f.program.low(), f.placement, f.regions, f.images, f.topology);
    ASSERT_FALSE(profile) << c.physical;
    EXPECT_EQ(profile.error().message(), c.message);
  }
}

TEST(PlacementProfileCollect, IteratedRequestListsStridePadding) {
  // Three 100-byte iterations, each copied out with 8-byte alignment and no
  // padding: 104 bytes apart.
  testing::Program p;
  const uint32_t s0 = p.shard(100), s1 = p.shard(100), s2 = p.shard(100), arg = p.shard(100);
  const uint32_t scratch = p.shard(16, 0, ShardDefinition{ShardDefinition::Staging{}});
  // The scratch shard is shared by every iteration's copy; its recorded steps are 1..3.
  for (uint32_t s : {s0, s1, s2}) p.copy(0, s, scratch, 4, {8, 0}, {4, 0});
  low::graph::BlockRepeatBinding binding;
  binding.iterated = {
      low::graph::RepeatIterated{{BlockValueId(s0), BlockValueId(s1), BlockValueId(s2)}, BlockValueId(arg)}};
  p.repeat(0, binding, [] {});
  p.graph().values.push_back(
      mid::MidValue{mid::MidValueId(0), {}, p.graph().shards[0].tensor_type, graph::ValueId(7), mid::MidValueId(0)});
  Placement placement;
  // The iterated argument is placed at the same address as s0, so they merge into one allocation
  // with shards 0 and 3.
  placement.addresses = {{BlockValueId(s0), 0x60000}, {BlockValueId(s1), 0x60068}, {BlockValueId(s2), 0x600D0},
                         {BlockValueId(arg), 0x60000}, {BlockValueId(scratch), 0x61000}};
  const auto topology = *vyr_target::vyr21::fabric::Topology::make({0});
  auto profile = collect(p.low(), placement, {}, std::vector<vyr_package::TileImage>{{0, 0, 0, 0, {}}}, topology);
  ASSERT_TRUE(profile) << profile.error().message();
  // The last padding ends at the request's end, 3 x 104 bytes above its base.
  EXPECT_EQ(dump_tiles(*profile),
            "tile L0 P0\n"
            "  [0xe7bb0, 0xe8000) payload 0xe7bb0 padding 4 0..4294967295 shards \n"
            "  [0x60000, 0x60064) payload 0x60064 activation 0 1..5 shards 0,3\n"
            "  [0x60064, 0x60068) payload 0x60064 padding 1 1..5 shards \n"
            "  [0x60068, 0x600cc) payload 0x600cc activation 0 1..5 shards 1\n"
            "  [0x600cc, 0x600d0) payload 0x600cc padding 1 1..5 shards \n"
            "  [0x600d0, 0x60134) payload 0x60134 activation 0 1..5 shards 2\n"
            "  [0x60134, 0x60138) payload 0x60134 padding 1 1..5 shards \n"
            "  [0x61000, 0x61010) payload 0x61010 scratch 2 1..3 shards 4\n");
  EXPECT_EQ(profile->labels.texts()[1], "Repeat stride padding");
}

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds the process id so parallel test runs do not collide, and removes leftovers from earlier
// runs. It does not create the directory, so a test can tell whether `write` did.
fs::path fresh_directory(std::string_view name) {
  const fs::path path =
      vyr_support::testing::temporary_directory() / fmt::format("vyr-placement-profile-{}-{}", ::getpid(), name);
  fs::remove_all(path);
  return path;
}

TEST(PlacementProfileWrite, WritesTheFileTheChunksAndThePage) {
  TwoTiles f;
  // The directory is two levels deep, so `write` must create missing parents.
  const fs::path dir = fresh_directory("write") / "nested";
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto written = write(dir, f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_TRUE(written) << written.error().message();
  const std::string stem = fmt::format("placement-{}", ::getpid());
  const std::string json = read(dir / (stem + ".json"));
  const auto doc = nlohmann::ordered_json::parse(json);
  // The JSON file must be exactly the ordered dump of itself: same key order and no extra
  // whitespace.
  EXPECT_EQ(doc.dump(), json);
  EXPECT_EQ(doc["labels"][5], "w<x>\nF8F143 { scale_exponent: 0 } [100] · Vyr21Standard");
  EXPECT_EQ(doc["tiles"].size(), 2u);
  const auto chunk0 = nlohmann::ordered_json::parse(read(dir / (stem + ".data") / "tiles-0.json"));
  EXPECT_EQ(chunk0.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / (stem + ".data") / "tiles-1.json"));
  const std::string html = read(dir / (stem + ".html"));
  EXPECT_EQ(html.find("w<x>"), std::string::npos);
  EXPECT_NE(html.find(R"("w\u003cx>\n)"), std::string::npos);
  EXPECT_NE(html.find(fmt::format(R"("directory":"{}.data")", stem)), std::string::npos);
  const auto events = capture.find("wrote exact tile placement profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::place::profile");
  EXPECT_EQ(events[0].field_text("path"), (dir / (stem + ".html")).string());

  // A second write replaces the same files.
  f.placement.auxiliary.clear();
  ASSERT_TRUE(write(dir, f.program.low(), f.placement, f.regions, f.images, f.topology));
  EXPECT_EQ(nlohmann::ordered_json::parse(read(dir / (stem + ".json")))["labels"][1], "support window");
  fs::remove_all(dir.parent_path());
}

TEST(PlacementProfileWrite, NothingIsWrittenWhenCollectionFails) {
  TwoTiles f;
  // Tile 70000 does not fit 16 bits, so collection fails before anything is written. The directory
  // is not even created.
  f.images.push_back({70000, 0, 0, 0, {}});
  const fs::path dir = fresh_directory("failed");
  auto written = write(dir, f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "out of range integral type conversion attempted");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PlacementProfileWrite, DirectoryThatCannotBeCreatedIsAnIoError) {
  TwoTiles f;
  const fs::path dir = fresh_directory("io");
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // A directory cannot be created under a regular file. The error names the full requested path.
  auto written = write(dir / "file" / "sub", f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            fmt::format("I/O error: create {}: Not a directory (os error 20)", (dir / "file" / "sub").string()));
  fs::remove_all(dir);
}

TEST(PlacementProfileWrite, LabelThatIsNotUtf8IsRefusedByTheWriter) {
  TwoTiles f;
  // The byte 0xFF at index 3 makes the label invalid UTF-8. The JSON writer rejects it, and the
  // error is reported as an invalid package build.
  f.regions[0].name = "bad\xff";
  const fs::path dir = fresh_directory("utf8");
  auto written = write(dir, f.program.low(), f.placement, f.regions, f.images, f.topology);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "invalid package build: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
  fs::remove_all(dir);
}

// The page that scripts/check-viewers opens in a browser (17 tiles, so two
// chunk files). With VYR_VIEWER_SAMPLE_DIRECTORY set the files go there and
// stay.
TEST(PlacementProfileViewerSample, SeventeenTilesWithAMarkupLabel) {
  TwoTiles f;
  std::vector<uint16_t> board{5, 3};
  // Tiles 100 to 114 join 5 and 3, which makes 17 tiles and therefore a second chunk file.
  for (uint16_t p = 100; p < 115; ++p) {
    board.push_back(p);
    f.images.push_back({p, 0, 0, 0, {{0x90000, 0x100, 0, {}}}});
  }
  f.topology = *vyr_target::vyr21::fabric::Topology::make(board);
  f.regions.push_back({"<b>region</b>", {0xA0000, 0xA0100}, {0xA0000, 0xA0200}});
  const char* kept = std::getenv("VYR_VIEWER_SAMPLE_DIRECTORY");
  const fs::path dir = kept != nullptr ? fs::path(kept) : fresh_directory("sample");
  ASSERT_TRUE(write(dir, f.program.low(), f.placement, f.regions, f.images, f.topology));
  const std::string stem = fmt::format("placement-{}", ::getpid());
  EXPECT_TRUE(fs::exists(dir / (stem + ".data") / "tiles-1.json"));
  // The markup label must appear escaped in the page, never as a raw tag.
  EXPECT_EQ(read(dir / (stem + ".html")).find("<b>region"), std::string::npos);
  if (kept == nullptr) fs::remove_all(dir);
}

}  // namespace
}  // namespace vyr_codegen::place::profile
