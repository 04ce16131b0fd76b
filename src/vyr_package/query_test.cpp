/*
 * Tests the read-only application queries. `tile_image` flattens a tile's segments into one
 * zero-filled buffer based at the lowest segment address. `symbolize_pc` finds the first region
 * that matches and, for all-tile regions, names the nearest symbol at or below the pc. `byte_len`
 * measures a binding, and `output_binding` locates an output in the host buffer. Most tests build
 * a single-tile application with `one_tile`, and the symbol tests share the regions and symbols
 * from `symbol_app`.
 */
#include <gtest/gtest.h>

#include "vyr_package/lib.hpp"
#include "vyr_package/test_fixtures.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_package;
using fixtures::bytes;

Application one_tile(std::vector<Segment> segments, uint32_t id = 5) {
  Application app = Application::make();
  app.tiles.push_back({id, 0x4C010, 0, 0x58000, std::move(segments)});
  return app;
}

TEST(TileImage, SegmentsWithGapAndZeroTail) {
  std::vector<uint8_t> code = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> data(16, 0xCD);
  // The segments are listed out of address order. The base is still the lowest address, 0x4C010,
  // and the length is 0x5C000 − 0x4C010 + 0x100 = 0x100F0.
  Application app = one_tile({{0x5C000, 0x100, 3, data}, {0x4C010, 8, 5, code}});
  ASSERT_TRUE(app.validate());
  vyr_support::log::Capture capture;
  auto image = app.tile_image(5);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 0x100F0u);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), image->begin()));
  const size_t data_at = 0x5C000 - 0x4C010;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), image->begin() + data_at));
  // The gap between the end of the code and the data stays zero.
  EXPECT_TRUE(std::all_of(image->begin() + 8, image->begin() + data_at, [](uint8_t b) { return b == 0; }));
  // Only 16 data bytes are given for a 0x100-byte segment, so the rest of it reads as zeros.
  EXPECT_TRUE(std::all_of(image->begin() + data_at + 16, image->end(), [](uint8_t b) { return b == 0; }));

  auto events = capture.find("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Trace);
  EXPECT_EQ(events[0].target, "vyr_package");
  EXPECT_EQ(events[0].field_text("physical_tile"), "5");
  EXPECT_EQ(events[0].field_text("load_base"), "0x4c010");
  // 0x100F0 in decimal.
  EXPECT_EQ(events[0].field_text("image_bytes"), "65776");
}

TEST(TileImage, ZeroSizeSegmentsTakePartInTheBase) {
  // Only a zero-size segment: an empty image based at its address.
  Application only_empty = one_tile({{0x60000, 0, 1, {}}});
  vyr_support::log::Capture capture;
  auto image = only_empty.tile_image(5);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->empty());
  auto events = capture.find("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("load_base"), "0x60000");
  EXPECT_EQ(events[0].field_text("image_bytes"), "0");

  // A zero-size segment below the data moves the base down.
  Application lowered = one_tile({{0x60000, 4, 1, bytes({1, 2, 3, 4})}, {0x5FFF0, 0, 1, {}}});
  image = lowered.tile_image(5);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(TileImage, Failures) {
  Application app = one_tile({{0x60000, 4, 1, {}}});
  EXPECT_EQ(app.tile_image(6).error(), PackageError::invalid("unknown tile 6"));
  Application empty = one_tile({});
  // Validation accepts a tile with no segments, but the image query still rejects it.
  ASSERT_TRUE(empty.validate());
  EXPECT_EQ(empty.tile_image(5).error(), PackageError::invalid("tile has no loadable segments"));
}

TEST(TileImage, DuplicateTileUsesTheFirst) {
  // The lookup stops at the first tile with a matching id, so the second tile's bytes never
  // appear, even though validation rejects the duplicate.
  Application app = one_tile({{0x60000, 2, 1, bytes({1, 1})}});
  app.tiles.push_back({5, 0, 0, 0, {{0x60000, 2, 1, bytes({2, 2})}}});
  EXPECT_FALSE(app.validate());
  EXPECT_EQ(app.tile_image(5).value(), bytes({1, 1}));
}

TEST(TileImage, UnvalidatedSegmentsAreCopiedWithinBounds) {
  // Data longer than the segment's memory size: only memory_size bytes load.
  Application longer = one_tile({{0x60000, 2, 1, bytes({1, 2, 3, 4})}, {0x60004, 2, 1, bytes({5, 6})}});
  EXPECT_FALSE(longer.validate());
  EXPECT_EQ(longer.tile_image(5).value(), bytes({1, 2, 0, 0, 5, 6}));
  // A zero-size segment that carries data loads nothing.
  Application zero = one_tile({{0x60000, 0, 1, bytes({9, 9})}, {0x60000, 1, 1, bytes({1})}});
  EXPECT_EQ(zero.tile_image(5).value(), bytes({1}));
  // Segment ends that wrap the 32-bit image length are cut at the image end.
  Application wrapped = one_tile(
      {{0x10, 4, 1, bytes({1, 2, 3, 4})}, {0x20, 0xFFFFFFF8, 1, bytes({7, 7})}, {0x18, 4, 1, bytes({5, 6, 7, 8})}});
  auto image = wrapped.tile_image(5);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, bytes({1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}));
}

Application symbol_app() {
  Application app = one_tile({}, 7);
  // Two symbols share 0x4C200, and the later one wins because ties are accepted with >=.
  app.debug_symbols = {{"later", 0x4C200}, {"early", 0x4C100}, {"same_address_last", 0x4C200}};
  app.debug_regions = {{"generated tile program", 7, 0x60000, 0x100},
                       {"linked executable", all_tiles, 0x4C010, 0x3FF0},
                       {"host exchange program", 8, 0x70000, 0x10},
                       {"tail", all_tiles, 0xFFFFFF00, 0xFFFF}};
  return app;
}

TEST(SymbolizePc, Regions) {
  Application app = symbol_app();
  EXPECT_EQ(app.symbolize_pc(7, 0x60000), "generated tile program+0x0");
  EXPECT_EQ(app.symbolize_pc(7, 0x600AB), "generated tile program+0xab");
  EXPECT_EQ(app.symbolize_pc(7, 0x60100), std::nullopt);  // the region's end
  EXPECT_EQ(app.symbolize_pc(8, 0x60010), std::nullopt);  // another tile's region
  EXPECT_EQ(app.symbolize_pc(8, 0x7000F), "host exchange program+0xf");
  EXPECT_EQ(app.symbolize_pc(7, 0x1000), std::nullopt);
  // The end saturates at 2^32 - 1, which itself stays outside.
  EXPECT_EQ(app.symbolize_pc(7, 0xFFFFFFFE), "same_address_last+0xfffb3dfe");
  EXPECT_EQ(app.symbolize_pc(7, 0xFFFFFFFF), std::nullopt);
}

TEST(SymbolizePc, AllTileRegionsUseTheNearestSymbolBelow) {
  Application app = symbol_app();
  // Tile 7's own region does not cover this pc, so the all-tile region is used.
  EXPECT_EQ(app.symbolize_pc(7, 0x4C234), "same_address_last+0x34");
  EXPECT_EQ(app.symbolize_pc(3, 0x4C1FF), "early+0xff");
  // 0x4C050 − 0x4C010 = 0x40.
  EXPECT_EQ(app.symbolize_pc(3, 0x4C050), "linked executable+0x40");  // no symbol at or below
  app.debug_symbols.clear();
  EXPECT_EQ(app.symbolize_pc(3, 0x4C234), "linked executable+0x224");
}

TEST(SymbolizePc, FirstMatchingRegionWins) {
  Application app = one_tile({}, 7);
  app.debug_regions = {{"outer", 7, 0x60000, 0x100}, {"inner", 7, 0x60010, 0x10}};
  // Regions are searched in list order, so the enclosing region listed first hides the inner one.
  EXPECT_EQ(app.symbolize_pc(7, 0x60018), "outer+0x18");
  app.debug_regions = {{"first", 7, 0x60000, 0x10}, {"second", 7, 0x60000, 0x20}};
  // The first region ends at 0x60010, which is exclusive, so the second region matches.
  EXPECT_EQ(app.symbolize_pc(7, 0x60010), "second+0x10");
}

TEST(ByteLen, FurthestSliceEnd) {
  Binding b{"b", "f32", {}, {{1, 0x60000, 8, 8}, {1, 0x60000, 0, 4}}};
  // The length is the furthest end, 8 + 8 = 16, not the sum of the slice lengths.
  EXPECT_EQ(b.byte_len().value(), 16u);
  b.slices.clear();
  EXPECT_EQ(b.byte_len().value(), 0u);
  b.slices = {{1, 0, 0xFFFFFFFFFFFFFFFF, 0}};
  // A largest offset with zero length ends exactly at 2^64 − 1 and still fits.
  EXPECT_EQ(b.byte_len().value(), 0xFFFFFFFFFFFFFFFFu);
  b.slices.push_back({1, 0, 0xFFFFFFFFFFFFFFFF, 1});
  EXPECT_EQ(b.byte_len().error(), PackageError::invalid("binding b file range overflows"));
}

TEST(OutputBinding, OffsetsFollowListOrder) {
  Application app = one_tile({});
  app.outputs = {{"first", "f32", {}, {{5, 0x60000, 0xFFFFFFFFFFFFFFFF, 2}}},  // broken, but never measured
                 {"second", "f32", {}, {}},
                 {"third", "f32", {}, {{5, 0x60000, 0, 10}}}};
  auto first = app.output_binding("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->binding, &app.outputs[0]);
  // The first binding is returned before it is measured, so its broken slice does no harm here.
  EXPECT_EQ(first->offset, 0u);
  // Reaching the second binding means measuring the first, so the first binding's overflow
  // surfaces.
  EXPECT_EQ(app.output_binding("second").error(), PackageError::invalid("binding first file range overflows"));

  app.outputs[0].slices = {{5, 0x60000, 4, 8}};
  auto third = app.output_binding("third");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->binding, &app.outputs[2]);
  // The first binding now ends at 4 + 8 = 12, and the empty second binding adds 0.
  EXPECT_EQ(third->offset, 12u);
  EXPECT_EQ(app.output_binding("fourth").error(), PackageError::invalid("application has no fourth output binding"));
  // Names must match exactly, and a prefix does not match.
  EXPECT_EQ(app.output_binding("thir").error(), PackageError::invalid("application has no thir output binding"));

  app.outputs[1].slices = {{5, 0x60000, 0xFFFFFFFFFFFFFFF0, 0xF}};
  // The second binding's own length fits, but 12 + 0xFFFFFFFFFFFFFFFF wraps the running offset.
  EXPECT_EQ(app.output_binding("third").error(), PackageError::invalid("output binding size overflow"));
}

// The completion word never reaches the host's output buffer: packages from
// hand-made programs list it first, compiled ones last, and neither moves
// the other outputs.
TEST(OutputBinding, TheCompletionWordTakesNoRoom) {
  Application app = one_tile({});
  const Binding completion{"completion", "u32", {1}, {{5, 0x58000, 0, 4}}};
  const Binding readback{"readback", "u32", {2}, {{5, 0x60000, 0, 8}}};
  const Binding finish{"run-finish", "u32", {1}, {{5, 0x58008, 0, 4}}};
  app.outputs = {completion, readback, finish};
  // The completion binding is listed first but adds nothing, so readback starts at 0.
  EXPECT_EQ(app.output_binding("readback")->offset, 0u);
  EXPECT_EQ(app.output_binding("run-finish")->offset, 8u);
  app.outputs = {readback, finish, completion};
  EXPECT_EQ(app.output_binding("run-finish")->offset, 8u);
  // The completion binding's own offset is still reported: 8 from readback plus 4 from run-finish.
  EXPECT_EQ(app.output_binding("completion")->offset, 12u);
  // Only that exact name is left out.
  app.outputs = {Binding{"completions", "u32", {1}, {{5, 0x58000, 0, 4}}}, readback};
  // A similar name is measured normally, so readback moves to 4.
  EXPECT_EQ(app.output_binding("readback")->offset, 4u);
}

TEST(OutputBinding, InputsAndWeightsAreNotOutputs) {
  Application app = fixtures::small_application();
  // Only outputs are searched, so a name that is not among the fixture's outputs is not found.
  EXPECT_EQ(app.output_binding("x").error(), PackageError::invalid("application has no x output binding"));
  EXPECT_EQ(app.output_binding("y").value().offset, 0u);
}

}  // namespace
