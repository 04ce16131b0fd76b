/*
 * Builds packages in memory, with one tile image per tile and one segment and one exchange-row
 * debug region per row. The tests check inspect_exchange_rows's text against them: the empty
 * package, an idle row, kind counts and a chosen tile's detail, the ranking and its cut at
 * sixteen, and each way a region fails to match its segment.
 */
#include "vyr_e2e_test/inspect_exchanges.hpp"

#include <gtest/gtest.h>

#include "vyr_driver/test_support.hpp"

namespace {

using vyr_e2e_test::inspect_exchange_rows;

// A lone return word: one word, no cycles and no counted kind, as the idle-row test shows.
constexpr uint32_t idle_row = 0x43A00000;
// A 50-cycle delay, an explicit send of 64 units and an offset send of 36,
// return at cycle 150.
const std::vector<uint32_t> send_row = {0x40A00031, 0x7FE00801, 0x74600001, 0x43A00000};

// Writes each word with put_u32, four bytes apiece, as a segment's data.
std::vector<uint8_t> le(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) vyr_driver::sim_testing::put_u32(out, w);
  return out;
}

struct Row {
  uint32_t tile;
  uint32_t address;
  std::vector<uint32_t> words;
};

// One tile image per distinct tile, each row its own segment and region.
vyr_package::Application rows_application(const std::vector<Row>& rows) {
  vyr_package::Application app = vyr_package::Application::make();
  for (const Row& r : rows) {
    auto it =
        std::find_if(app.tiles.begin(), app.tiles.end(), [&](const auto& t) { return t.physical_tile == r.tile; });
    // Rows on a tile already seen join its image, so one image can hold several segments.
    if (it == app.tiles.end()) {
      app.tiles.push_back({r.tile, 0x4C010, 0, 0x4C010, {}});
      it = app.tiles.end() - 1;
    }
    // The segment and the region both take the row's size in bytes, four per word, so each region
    // matches its segment exactly.
    const auto size = static_cast<uint32_t>(4 * r.words.size());
    it->segments.push_back({r.address, size, 5, le(r.words)});
    app.debug_regions.push_back({"exchange row", r.tile, r.address, size});
  }
  // A region under another name is put first, so the inspection must skip it rather than read it
  // as a row.
  app.debug_regions.insert(app.debug_regions.begin(), {"linked executable", vyr_package::all_tiles, 0x4C010, 16});
  return app;
}

// Turns an error into text, so every test compares a single string.
std::string text_of(const std::expected<std::string, vyr_support::AnyError>& r) {
  return r ? *r : "error: " + r.error().message();
}

TEST(InspectExchangeRows, PackageWithoutRows) {
  EXPECT_EQ(text_of(inspect_exchange_rows(rows_application({}), 3)),
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n");
}

TEST(InspectExchangeRows, IdleRowCountsNothing) {
  EXPECT_EQ(text_of(inspect_exchange_rows(rows_application({{5, 0x50000, {idle_row}}}), std::nullopt)),
            "exchangeRows=1 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[(1, 0, 5, 327680, [0, 0, 0, 0, 0, 0])]\n");
}

TEST(InspectExchangeRows, CountsAndDetailOfTheChosenTileInPackageOrder) {
  // Tile 5 holds two rows around one on tile 6, to show that rows, their ranking ties and the
  // detail keep package order.
  const auto app = rows_application({{5, 0x50000, send_row}, {6, 0x50000, {idle_row}}, {5, 0x50100, {idle_row}}});
  const std::string summary =
      "exchangeRows=3 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[1, 1, 0, 0, 0, 0] "
      "longest=[(4, 150, 5, 327680, [1, 1, 0, 0, 0, 0]), (1, 0, 6, 327680, [0, 0, 0, 0, 0, 0]), "
      "(1, 0, 5, 327936, [0, 0, 0, 0, 0, 0])]\n";
  EXPECT_EQ(text_of(inspect_exchange_rows(app, std::nullopt)), summary);
  // A chosen tile without rows adds nothing.
  EXPECT_EQ(text_of(inspect_exchange_rows(app, 7)), summary);
  const std::string with_detail = text_of(inspect_exchange_rows(app, 5));
  // The summary comes first, unchanged, and the detail follows it.
  ASSERT_EQ(with_detail.rfind(summary, 0), 0u) << with_detail;
  const std::string detail = with_detail.substr(summary.size());
  const size_t first = detail.find("tile=5 row=0x50000 words=4 events=150 counts=[1, 1, 0, 0, 0, 0]\n");
  const size_t second = detail.find("tile=5 row=0x50100 words=1 events=0 counts=[0, 0, 0, 0, 0, 0]\n");
  EXPECT_EQ(first, 0u) << detail;
  ASSERT_NE(second, std::string::npos) << detail;
  EXPECT_LT(first, second);
  // Every decoded instruction on its own line: four in the first row.
  EXPECT_EQ(std::count(detail.begin(), detail.begin() + second, '\n'), 5);
  EXPECT_EQ(detail.back(), '\n');
  // Only the chosen tile's rows are rendered.
  EXPECT_EQ(detail.find("tile=6"), std::string::npos);
}

TEST(InspectExchangeRows, LongestListsSixteenLargestFirstTiesByCycles) {
  std::vector<Row> rows;
  // Rows 2k and 2k + 1 both hold k delays and a return; the odd row's
  // delays are longer, so it ranks first.
  for (uint32_t i = 0; i < 20; ++i) {
    std::vector<uint32_t> words(i / 2, 0x40A00000 | (i % 2 == 0 ? 1u : 9u));  // 2- or 10-cycle delays
    words.push_back(idle_row);
    rows.push_back({i, 0x50000, words});
  }
  const std::string text = text_of(inspect_exchange_rows(rows_application(rows), std::nullopt));
  std::string expected = "longest=[";
  // Sixteen of the twenty rows are listed, 19 down to 4; rows 0 to 3, the shortest, are cut.
  for (uint32_t k = 0; k < 16; ++k) {
    // Pairs of equal length, the longer-lasting (odd) row first.
    const uint32_t i = 19 - k;
    const uint32_t words = i / 2 + 1;
    // Even rows' delays last 2 cycles each and odd rows' 10: row 19 holds 9 delays and a return,
    // so 10 words and 90 cycles, while row 18 has 10 words and 18 cycles and ranks after it.
    const uint32_t cycles = (i / 2) * (i % 2 == 0 ? 2 : 10);
    expected += fmt::format("{}({}, {}, {}, 327680, [0, 0, 0, 0, 0, 0])", k == 0 ? "" : ", ", words, cycles, i);
  }
  expected += "]\n";
  EXPECT_NE(text.find("exchangeRows=20 "), std::string::npos);
  EXPECT_EQ(text.substr(text.find("longest=")), expected);
}

TEST(InspectExchangeRows, RegionFailures) {
  auto missing_tile = rows_application({{5, 0x50000, {idle_row}}});
  // Tile 6 has no image, so the tile lookup fails.
  missing_tile.debug_regions.back().tile = 6;
  EXPECT_EQ(text_of(inspect_exchange_rows(missing_tile, std::nullopt)),
            "error: exchange debug region refers to a missing tile");

  struct Case {
    const char* name;
    void (*change)(vyr_package::Application&);
  };
  // Each change breaks the region's exact match with its segment: a shifted address, a region size
  // other than the segment's, a segment memory size other than the region's, or data shorter than
  // that size.
  const Case cases[] = {
      {"address", [](vyr_package::Application& a) { a.debug_regions.back().address += 4; }},
      {"size", [](vyr_package::Application& a) { a.debug_regions.back().size = 8; }},
      {"memory size", [](vyr_package::Application& a) { a.tiles[0].segments[0].memory_size = 8; }},
      {"data length", [](vyr_package::Application& a) { a.tiles[0].segments[0].data.resize(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = rows_application({{5, 0x50000, {idle_row}}});
    c.change(app);
    EXPECT_EQ(text_of(inspect_exchange_rows(app, std::nullopt)),
              "error: exchange debug region has no exact package segment");
  }
  // Other region names are never rows.
  auto renamed = rows_application({{5, 0x50000, {idle_row}}});
  // A trailing blank makes the name differ. The region also points at a tile with no image, so a
  // region taken for a row would fail the run instead of counting none.
  renamed.debug_regions.back().name = "exchange row ";
  renamed.debug_regions.back().tile = 6;
  EXPECT_EQ(text_of(inspect_exchange_rows(renamed, std::nullopt)).substr(0, 15), "exchangeRows=0 ");
}

}  // namespace
