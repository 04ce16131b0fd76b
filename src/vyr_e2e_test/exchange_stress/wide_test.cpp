/*
 * Tests the wide pattern from its pure helpers up to the compiled package. Placement, row ends,
 * payload words and destination lists are checked against traced numbers, and the option checks
 * run on both sides of each bound through plan_wide. A fixture plans the default sixteen cases
 * once and shares that plan and its captured standard error across its tests. Variant tests replan
 * single cases with the mask, validation, all_active or explicit configuration changed, and a last
 * test builds the package and checks its readback bindings.
 */
#include "vyr_e2e_test/exchange_stress/wide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "vyr_elf/test_support.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;
namespace supervisor = vyr_codegen::supervisor;

// The expected words of the entry row and of a row's closing word, written as literals so the
// tests compare encoded rows directly.
constexpr uint32_t return_word = 0x43A00000;
const std::vector<uint32_t> sync_row = {0x41800003, 0x40A00000, 0x43A00000};

// The command line's defaults, except the case count, which defaults to the
// random pattern's 128.
WideOptions defaults() {
  WideOptions o;
  o.active_tiles = 4;
  o.first_case = 0;
  o.cases = 16;
  o.payload_words = 256;
  return o;
}

// Starts from defaults() and applies one change, so each caller names only what differs.
WideOptions with(const std::function<void(WideOptions&)>& change) {
  WideOptions o = defaults();
  change(o);
  return o;
}

// The result of plan_wide, together with everything it wrote to standard error.
struct Planned {
  std::expected<StressPlan, vyr_support::AnyError> plan;
  std::string err;
};

// plan is held in an optional so the lambda can assign the result; the final *plan relies on
// standard_error_of having run the lambda.
Planned planned(const WideOptions& o) {
  std::optional<std::expected<StressPlan, vyr_support::AnyError>> plan;
  std::string err = vyr_support::testing::standard_error_of([&] { plan = plan_wide(o); });
  return {std::move(*plan), std::move(err)};
}

// Reduces a plan to "ok" or its error message, so each table row compares one string.
std::string outcome(const WideOptions& o) {
  auto p = planned(o);
  return p.plan ? "ok" : p.plan.error().message();
}

// The expected readback, built from the same word formula as the plan.
std::vector<uint32_t> payload(uint32_t words) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < words; ++i) out.push_back(wide_payload_word(i));
  return out;
}

// ---- placement

TEST(WidePlacement, WorkedExampleWithTheDefaults) {
  struct Row {
    uint32_t case_index, source, destination;
  };
  // With 256 words (0x400 bytes), case 5 is region 1 with elements 0 and 1, giving 0x88000 and
  // 0x98000 + 0x8000. Case 15 is region 3 with both elements 1 in slot 1, giving 0x88000 + 0x8000
  // + 0x400 = 0x90400 and 0x60000 + 0x4000 + 0x400 = 0x64400.
  const Row rows[] = {
      {0, 0x65000, 0x60000}, {1, 0x65000, 0x64000}, {2, 0x69000, 0x60000},
      {5, 0x88000, 0xA0000}, {8, 0x65400, 0x98400}, {15, 0x90400, 0x64400},
  };
  for (const Row& r : rows) {
    auto p = wide_placement(r.case_index, 256);
    ASSERT_TRUE(p) << r.case_index;
    EXPECT_EQ(p->source_address, r.source) << r.case_index;
    EXPECT_EQ(p->destination_address, r.destination) << r.case_index;
  }
}

TEST(WidePlacement, RegionsAndElementsFromTheCaseBits) {
  // (region, source element, destination element) of every case.
  const uint32_t expected[16][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1},
                                    {1, 1, 0}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {2, 1, 1},
                                    {3, 0, 0}, {3, 0, 1}, {3, 1, 0}, {3, 1, 1}};
  // Case c is region c / 4, source element bit 1 and destination element bit 0, so the table
  // counts through those bits in binary.
  for (uint32_t c = 0; c < 16; ++c) {
    auto p = wide_placement(c, 128);
    ASSERT_TRUE(p) << c;
    EXPECT_EQ(p->region, expected[c][0]) << c;
    EXPECT_EQ(p->source_element, expected[c][1]) << c;
    EXPECT_EQ(p->destination_element, expected[c][2]) << c;
  }
  EXPECT_EQ(wide_regions[2].name, "standard->interleaved");
  // Case 7: interleaved both ways, both buffers one 32 KiB element up.
  EXPECT_EQ(wide_placement(7, 128), (WidePlacement{1, 1, 1, 0x90000, 0xA0000}));
  // Case 11: standard source one 16 KiB element up, interleaved destination
  // one 32 KiB element up, both in slot 1 of 512 bytes.
  EXPECT_EQ(wide_placement(11, 128), (WidePlacement{2, 1, 1, 0x69200, 0xA0200}));
}

TEST(WidePlacement, ElementSizeChangesAtTheInterleavedStart) {
  // 0x7FFFF is the last address with a 16 KiB element.
  EXPECT_EQ(wide_element_bytes(0x7FFFF), 0x4000u);
  EXPECT_EQ(wide_element_bytes(0x80000), 0x8000u);
}

TEST(WidePlacement, LargestPayloadThatFitsPerCaseGroup) {
  const std::string too_big = "paired exchange bank matrix payloads do not fit within their selected memory elements";
  struct Row {
    uint32_t case_index, fits;
  };
  // Cases 0-3 touch a standard element; 4-7 only interleaved ones; 8-15 need
  // two payloads in a standard element.
  const Row rows[] = {{0, 4096}, {3, 4096}, {4, 8192}, {7, 8192}, {8, 2048}, {12, 2048}, {15, 2048}};
  // Each listed size fills its limit exactly, and two more words, the next even count, fail. That
  // is 4096 words = 0x4000 bytes in one standard element, 8192 words = 0x8000 bytes in one
  // interleaved element, and 2048 words twice within a standard element for slot 1.
  for (const Row& r : rows) {
    EXPECT_TRUE(wide_placement(r.case_index, r.fits)) << r.case_index;
    auto over = wide_placement(r.case_index, r.fits + 2);
    ASSERT_FALSE(over) << r.case_index;
    EXPECT_EQ(over.error().message(), too_big);
  }
  // 8296 words are 33184 bytes, more than even a 32 KiB element.
  EXPECT_FALSE(wide_placement(4, 8296));
}

TEST(WideRowEnd, RowsEndAtTheRowRegionAtMost) {
  // 0x5C010 + 4 x 8 = 0x5C030. From 0x5FFF0, four words land exactly on the limit and five pass
  // it.
  EXPECT_EQ(wide_row_end(0x5C010, 8), 0x5C030u);
  EXPECT_EQ(wide_row_end(0x5FFF0, 4), 0x60000u);
  auto over = wide_row_end(0x5FFF0, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "paired exchange rows exceed the diagnostic row region");
  // A word count beyond 32 bits neither wraps nor passes.
  auto huge = wide_row_end(0x5C010, size_t{1} << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "out of range integral type conversion attempted");
}

TEST(WidePayload, WordFormula) {
  EXPECT_EQ(wide_payload_word(0), 0x64000000u);
  // Word 1 is 0x9E3779B9 ^ 0x64000000. For word 2, the product 0x13C6EF372 keeps only its low 32
  // bits before the XOR.
  EXPECT_EQ(wide_payload_word(1), 0xFA3779B9u);
  EXPECT_EQ(wide_payload_word(2), 0x586EF372u);  // 2 x 0x9E3779B9 wraps
}

TEST(WideDestinations, PairsFromTheFirstTileSaturating) {
  EXPECT_EQ(wide_destinations(2, 1), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(wide_destinations(4, 2), (std::vector<uint16_t>{4, 5, 6, 7}));
  // No pairs give no tiles.
  EXPECT_TRUE(wide_destinations(2, 0).empty());
  // The end stops at 0xFFFF: 0xFFF0 + 2 x 8 would be 0x10000.
  EXPECT_EQ(wide_destinations(0xFFF0, 8).size(), 15u);
  EXPECT_EQ(wide_destinations(0xFFF0, 7).size(), 14u);
  // The doubling stops at 0xFFFF too.
  const auto all = wide_destinations(0, 0x8000);
  // 0x8000 pairs would be 0x10000 tiles, but the count stops at 0xFFFF, so the tiles run from 0 to
  // 0xFFFE.
  EXPECT_EQ(all.size(), 0xFFFFu);
  EXPECT_EQ(all.back(), 0xFFFE);
}

// ---- argument checks

TEST(WideArguments, EveryCheckOnBothSidesOfItsBound) {
  const std::string active = "the paired 64-bit exchange matrix requires at least four active tiles";
  const std::string matrix = "the paired 64-bit exchange matrix selects cases from 0..16";
  const std::string mask = "paired 64-bit receiver mask must fit in two bits";
  const std::string tiles = "paired 64-bit diagnostic has invalid source or receiver-pair tiles";
  const std::string words = "paired 64-bit exchange payload must contain 128..=8296 even u32 words";
  const std::string fit = "paired exchange bank matrix payloads do not fit within their selected memory elements";
  struct Case {
    std::string name;
    WideOptions options;
    std::string message;
  };
  // one() narrows the plan to a single case before applying the change, so rows that test the case
  // range itself use with() instead.
  auto one = [](const std::function<void(WideOptions&)>& change) {
    return with([&](WideOptions& o) {
      o.cases = 1;
      change(o);
    });
  };
  // The tile rows trace check(): the partner is source ^ 1, and the destinations run from
  // first_destination for 2 x pairs tiles. Example: source 4 with five active tiles has partner 5,
  // which is not below 5, so it fails; with six tiles it passes. The 8296-word row passes the size
  // check, but case 0 then fails placement above 4096 words.
  const std::vector<Case> cases = {
      {"three active tiles", one([](WideOptions& o) { o.active_tiles = 3; }), active},
      {"four active tiles", one([](WideOptions&) {}), "ok"},
      {"the default 128 cases", with([](WideOptions& o) { o.cases = 128; }), matrix},
      {"no case", with([](WideOptions& o) { o.cases = 0; }), matrix},
      {"first case 15, one case", one([](WideOptions& o) { o.first_case = 15; }), "ok"},
      {"first case 16", one([](WideOptions& o) { o.first_case = 16; }), matrix},
      {"first case 15, two cases", with([](WideOptions& o) { o.first_case = 15, o.cases = 2; }), matrix},
      {"all sixteen cases", with([](WideOptions&) {}), "ok"},
      {"seventeen cases", with([](WideOptions& o) { o.cases = 17; }), matrix},
      {"a sum that wraps", with([](WideOptions& o) { o.first_case = 1, o.cases = 0xFFFFFFFF; }), matrix},
      {"mask 3", one([](WideOptions& o) { o.receiver_mask = 3; }), "ok"},
      {"mask 4", one([](WideOptions& o) { o.receiver_mask = 4; }), mask},
      {"no pair", one([](WideOptions& o) { o.pairs = 0; }), tiles},
      {"source 1 beside destinations 2, 3", one([](WideOptions& o) { o.source = 1; }), "ok"},
      {"odd first destination", one([](WideOptions& o) { o.first_destination = 3, o.active_tiles = 6; }), tiles},
      {"destinations holding the source pair",
       one([](WideOptions& o) { o.source = 1, o.first_destination = 0; }), tiles},
      {"destinations 2 to 5 beyond four active tiles", one([](WideOptions& o) { o.pairs = 2; }), tiles},
      {"destinations 2 to 5 with six active tiles", one([](WideOptions& o) { o.pairs = 2, o.active_tiles = 6; }),
       "ok"},
      {"destinations 2 to 5 with five active tiles", one([](WideOptions& o) { o.pairs = 2, o.active_tiles = 5; }),
       tiles},
      // An odd source at the active count has its partner below it.
      {"source at the active count",
       one([](WideOptions& o) { o.active_tiles = 5, o.source = 5, o.first_destination = 0; }), tiles},
      {"source just below the active count",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 5, o.first_destination = 0; }), "ok"},
      {"source partner at the active count",
       one([](WideOptions& o) { o.active_tiles = 5, o.source = 4, o.first_destination = 0; }), tiles},
      {"source pair just below the active count",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 4, o.first_destination = 0; }), "ok"},
      {"source right after the destinations",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 4, o.first_destination = 2; }), "ok"},
      {"source at the first destination",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 2, o.first_destination = 2; }), tiles},
      {"source at the last destination",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 5, o.first_destination = 4; }), tiles},
      {"source right before the destinations",
       one([](WideOptions& o) { o.active_tiles = 6, o.source = 3, o.first_destination = 4; }), "ok"},
      {"explicit configuration does not skip the tile checks",
       one([](WideOptions& o) { o.pairs = 2, o.explicit_configuration = true; }), tiles},
      {"127 words", one([](WideOptions& o) { o.payload_words = 127; }), words},
      {"128 words", one([](WideOptions& o) { o.payload_words = 128; }), "ok"},
      {"129 words", one([](WideOptions& o) { o.payload_words = 129; }), words},
      {"130 words", one([](WideOptions& o) { o.payload_words = 130; }), "ok"},
      {"8296 words pass the payload check", one([](WideOptions& o) { o.payload_words = 8296; }), fit},
      {"8297 words", one([](WideOptions& o) { o.payload_words = 8297; }), words},
      {"8298 words", one([](WideOptions& o) { o.payload_words = 8298; }), words},
      {"4096 words in case 0", one([](WideOptions& o) { o.payload_words = 4096; }), "ok"},
      {"4098 words in case 0", one([](WideOptions& o) { o.payload_words = 4098; }), fit},
      // The first failing check wins.
      {"few tiles before a bad case range", with([](WideOptions& o) { o.active_tiles = 3, o.cases = 0; }), active},
      {"case range before the mask", with([](WideOptions& o) { o.cases = 0, o.receiver_mask = 4; }), matrix},
      {"mask before the tiles", one([](WideOptions& o) { o.receiver_mask = 4, o.pairs = 0; }), mask},
      {"tiles before the payload", one([](WideOptions& o) { o.pairs = 0, o.payload_words = 1; }), tiles},
  };
  // Each row runs the full plan_wide, so "ok" means every selected case planned.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.options), c.message) << c.name;
}

TEST(WideArguments, FailingCheckPrintsNoCaseLine) {
  // Mask 4 fails in check() before the case loop, so nothing is printed.
  auto p = planned(with([](WideOptions& o) { o.receiver_mask = 4; }));
  EXPECT_FALSE(p.plan);
  EXPECT_EQ(p.err, "");
}

TEST(WideArguments, CasesBeforeAPlacementFailureHaveTheirLines) {
  // 4096 words fit cases 0-7 but not case 8.
  auto p = planned(with([](WideOptions& o) { o.first_case = 6, o.cases = 3, o.payload_words = 4096; }));
  ASSERT_FALSE(p.plan);
  EXPECT_EQ(p.plan.error().message(),
            "paired exchange bank matrix payloads do not fit within their selected memory elements");
  // Case 6's low bits 10 give source element 1 and destination element 0; case 7's bits 11 give 1
  // for both.
  EXPECT_EQ(p.err,
            "exchangeWide case=6 region=interleaved->interleaved sourceElement=1 destinationElement=0 source=0 "
            "destinations=[2, 3]\n"
            "exchangeWide case=7 region=interleaved->interleaved sourceElement=1 destinationElement=1 source=0 "
            "destinations=[2, 3]\n");
}

TEST(WideArguments, DestinationBeyondTheBoardFailsInThePlan) {
  // The builder leaves the board's size to the transfer plan, which finds no
  // pair partner for tiles 1472 and 1473.
  auto p = planned(with([](WideOptions& o) { o.active_tiles = 1476, o.first_destination = 1472, o.cases = 1; }));
  // check() compares only against active_tiles, so 1476 active tiles let destinations 1472 and
  // 1473 through, while the plan covers 1472 tiles.
  ASSERT_FALSE(p.plan);
  EXPECT_EQ(p.plan.error().message(), "invalid multicast receiver set");
}

// ---- the plan with the defaults: cases 0 to 15, source 0, receivers 2 and 3

class WidePlan : public ::testing::Test {
 protected:
  // Plans the defaults once for the whole suite. If planning fails, the pointers stay null and
  // each test's ASSERT_NE stops it.
  static void SetUpTestSuite() {
    auto p = planned(defaults());
    if (!p.plan) FAIL() << p.plan.error().message();
    plan_ = new StressPlan(std::move(*p.plan));
    err_ = new std::string(std::move(p.err));
  }
  // Frees what SetUpTestSuite allocated; delete on a null pointer does nothing.
  static void TearDownTestSuite() {
    delete plan_;
    delete err_;
  }
  static inline StressPlan* plan_ = nullptr;
  static inline std::string* err_ = nullptr;
};

TEST_F(WidePlan, OneLinePerCase) {
  ASSERT_NE(plan_, nullptr);
  std::vector<std::string> lines;
  // Splits the captured text at each newline; every case line ends with one, so no case line is
  // lost.
  for (size_t at = 0, end; (end = err_->find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(err_->substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0],
            "exchangeWide case=0 region=standard->standard sourceElement=0 destinationElement=0 source=0 "
            "destinations=[2, 3]");
  EXPECT_EQ(lines[9],
            "exchangeWide case=9 region=standard->interleaved sourceElement=0 destinationElement=1 source=0 "
            "destinations=[2, 3]");
  EXPECT_EQ(lines[14],
            "exchangeWide case=14 region=interleaved->standard sourceElement=1 destinationElement=0 source=0 "
            "destinations=[2, 3]");
}

TEST_F(WidePlan, EntryRowThenOneRowPerCaseAlignedOnEight) {
  ASSERT_NE(plan_, nullptr);
  const auto& rows = plan_->rows;
  // One entry row plus one row per default case. The entry row covers three words, 0x5C000 to
  // 0x5C00C, and names all 1472 tiles.
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0].case_index, std::nullopt);
  EXPECT_EQ(rows[0].start, 0x5C000u);
  EXPECT_EQ(rows[0].end, 0x5C00Cu);
  ASSERT_EQ(rows[0].tile_rows.size(), 1472u);
  EXPECT_EQ(rows[0].tile_rows.at(1471), sync_row);
  EXPECT_EQ(rows[1].start, 0x5C010u);
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].case_index, std::optional<uint32_t>(i - 1)) << i;
    if (i > 1) {
      // Each start is the previous end rounded up to eight bytes, matching the cursor step in
      // plan_wide.
      EXPECT_EQ(rows[i].start, (rows[i - 1].end + 7) & ~7u) << i;
    }
    size_t longest = 0;
    for (const auto& [tile, words] : rows[i].tile_rows) {
      longest = std::max(longest, words.size());
      ASSERT_GE(words.size(), 2u) << tile;
      // Every case row opens with the prepended sync word, the first word of sync_row.
      EXPECT_EQ(words.front(), 0x41800003u) << tile;
      EXPECT_EQ(words.back(), return_word) << tile;
    }
    // A case's region is as long as its longest tile row.
    EXPECT_EQ(rows[i].end, rows[i].start + 4 * longest) << i;
    // The source and both receivers take part; an uninvolved tile does not.
    EXPECT_TRUE(rows[i].tile_rows.contains(0)) << i;
    EXPECT_TRUE(rows[i].tile_rows.contains(2)) << i;
    EXPECT_TRUE(rows[i].tile_rows.contains(3)) << i;
    // Without all_active, an uninvolved tile such as 100 gets no row.
    EXPECT_FALSE(rows[i].tile_rows.contains(100)) << i;
  }
}

TEST_F(WidePlan, EveryTileHasTheEntryStepAndOneStepPerCase) {
  ASSERT_NE(plan_, nullptr);
  ASSERT_EQ(plan_->programs.size(), 1472u);
  // Checks the source, both receivers and two uninvolved tiles, including the last tile, 1471.
  for (uint16_t t : {0, 2, 3, 100, 1471}) {
    const auto& program = plan_->programs[t];
    EXPECT_EQ(program.tile, t);
    ASSERT_EQ(program.steps.size(), 17u) << t;
    supervisor::ExchangeStep entry;
    entry.row = {sync_row, 0x5C000};
    entry.active = true;
    entry.boundary = true;
    EXPECT_EQ(program.steps[0], supervisor::TileStep{entry}) << t;
    for (size_t i = 1; i < 17; ++i) {
      const auto* step = std::get_if<supervisor::ExchangeStep>(&program.steps[i].value);
      ASSERT_NE(step, nullptr);
      const auto& record = plan_->rows[i];
      const auto row = record.tile_rows.find(t);
      supervisor::ExchangeStep expected;
      // The expected step is rebuilt from the recorded row: a tile without a row gets an inactive
      // step holding return_word alone.
      expected.row = {row != record.tile_rows.end() ? row->second : std::vector<uint32_t>{return_word}, record.start};
      expected.active = row != record.tile_rows.end();
      expected.boundary = expected.active;
      expected.preserve_bases = true;
      EXPECT_EQ(*step, expected) << t << " " << i;
    }
  }
}

TEST_F(WidePlan, BuffersSharedBetweenCasesAreLoadedAndReadOnce) {
  ASSERT_NE(plan_, nullptr);
  // Cases 0-3: the sources 0x65000 (cases 0, 1) and 0x69000 (cases 2, 3),
  // the destinations 0x60000 (cases 0, 2) and 0x64000 (cases 1, 3).
  const auto words = payload(256);
  const std::vector<ExpectedSpan> first = {
      {words, 0x65000, 0}, {words, 0x60000, 2}, {words, 0x60000, 3},
      {words, 0x64000, 2}, {words, 0x64000, 3}, {words, 0x69000, 0},
  };
  ASSERT_GE(plan_->spans.size(), first.size());
  EXPECT_EQ(std::vector<ExpectedSpan>(plan_->spans.begin(), plan_->spans.begin() + 6), first);
  // Four groups of four cases, six spans each; no pair twice.
  EXPECT_EQ(plan_->spans.size(), 24u);
  // The loads follow the same order as the spans, because validation is on and mask 3 keeps both
  // receivers; each load is 256 words, 1024 bytes.
  ASSERT_EQ(plan_->data.size(), 24u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& d = plan_->data[i];
    EXPECT_EQ(d.tile, first[i].tile);
    EXPECT_EQ(d.address, first[i].address);
    ASSERT_EQ(d.bytes.size(), 1024u);
    const bool source = d.tile == 0;
    // Byte 0 is zero for both: word 0 is 0x64000000, and the destinations are loaded with zeros.
    EXPECT_EQ(d.bytes[0], source ? 0x00 : 0x00);
    EXPECT_EQ(d.bytes[3], source ? 0x64 : 0x00) << i;  // little-endian 0x64000000
    // Byte 4 is the low byte of word 1, 0xFA3779B9.
    EXPECT_EQ(d.bytes[4], source ? 0xB9 : 0x00) << i;
  }
}

TEST_F(WidePlan, OneTransferPerCase) {
  ASSERT_NE(plan_, nullptr);
  ASSERT_EQ(plan_->transfers.size(), 16u);
  // Case 15 is region 3 with both elements 1 in slot 1, so its source is 0x88000 + 0x8000 + 0x400
  // and its destination 0x60000 + 0x4000 + 0x400.
  const Transfer& t = plan_->transfers[15];
  EXPECT_EQ(t.case_index, 15u);
  EXPECT_EQ(t.source, 0);
  EXPECT_EQ(t.source_address, 0x90400u);
  EXPECT_EQ(t.destinations, (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(t.addresses, (std::vector<uint32_t>{0x64400, 0x64400}));
  EXPECT_EQ(t.words, 256u);
  EXPECT_EQ(t.receivers.size(), 2u);
  // plan_wide always requests offset 0; the encoded offset is whatever the builder chose.
  EXPECT_EQ(t.requested_offset, 0u);
  EXPECT_LE(t.sender_start, t.sender_end);
}

TEST_F(WidePlan, CaseRowsDecodeForTheStaticDiagnostic) {
  ASSERT_NE(plan_, nullptr);
  const StressPackage package{{}, plan_->transfers, plan_->rows, plan_->spans, 4};
  auto text = package.static_diagnostic(0);
  ASSERT_TRUE(text) << text.error().message();
  // 393216 is 0x60000, the case-0 destination, printed in decimal. The row ends at 0x5C030 because
  // case 0's longest row has eight words.
  EXPECT_TRUE(text->starts_with("exchangeCase=0 row=0x5c010..0x5c030\ntransfers:\nsource=0 address=0x65000 "
                                "destinations=[2, 3] addresses=[393216, 393216] words=256 requestedOffset=0 "))
      << *text;
  // Every row of the case decodes, each opening with the phase-entry sync.
  EXPECT_NE(text->find("\nprograms:\ntile=0 words="), std::string::npos) << *text;
  EXPECT_NE(text->find("\ntile=2 words="), std::string::npos) << *text;
  EXPECT_NE(text->find("\ntile=3 words="), std::string::npos) << *text;
  // Only cases 0 to 15 are in the plan.
  auto missing = package.static_diagnostic(16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange diagnostic case 16 is out of range");
}

// ---- variants

const StressRow& case_row(const StressPlan& plan, uint32_t case_index) {
  // Linear search over the plan's rows; the entry row's case_index is nullopt and never matches.
  for (const auto& row : plan.rows) {
    if (row.case_index == case_index) return row;
  }
  vyr_support::fatal("no row for the case");
}

TEST(WideVariants, ReceiverMaskKeepsRowsAndSpansByPosition) {
  struct Row {
    uint8_t mask;
    bool keeps_2, keeps_3;
  };
  // Bit 0 keeps the receiver at position 0 (tile 2), and bit 1 the receiver at position 1 (tile
  // 3).
  for (const Row& r : {Row{0, false, false}, Row{1, true, false}, Row{2, false, true}, Row{3, true, true}}) {
    auto p = planned(with([&](WideOptions& o) { o.cases = 1, o.receiver_mask = r.mask; }));
    ASSERT_TRUE(p.plan) << int{r.mask};
    const StressRow& row = case_row(*p.plan, 0);
    EXPECT_TRUE(row.tile_rows.contains(0));
    EXPECT_EQ(row.tile_rows.contains(2), r.keeps_2) << int{r.mask};
    EXPECT_EQ(row.tile_rows.contains(3), r.keeps_3) << int{r.mask};
    std::vector<uint16_t> span_tiles;
    for (const auto& s : p.plan->spans) span_tiles.push_back(s.tile);
    std::vector<uint16_t> expected = {0};
    if (r.keeps_2) expected.push_back(2);
    if (r.keeps_3) expected.push_back(3);
    EXPECT_EQ(span_tiles, expected) << int{r.mask};
    // A removed receiver runs no case row, yet its buffer is still cleared.
    const auto& step = std::get<supervisor::ExchangeStep>(p.plan->programs[3].steps[1].value);
    EXPECT_EQ(step.active, r.keeps_3);
    EXPECT_EQ(step.row.words.size() == 1, !r.keeps_3);
    // Every mask gives three loads: the source's payload and zeros for both receivers.
    EXPECT_EQ(p.plan->data.size(), 3u);
  }
}

TEST(WideVariants, WithoutValidationNoSpans) {
  auto p = planned(with([](WideOptions& o) { o.cases = 2, o.validate = false; }));
  ASSERT_TRUE(p.plan);
  EXPECT_TRUE(p.plan->spans.empty());
  // Case 0 loads the source and both receivers. Case 1 reuses the source at 0x65000 and adds only
  // its two destinations at 0x64000.
  EXPECT_EQ(p.plan->data.size(), 3u + 2u);
}

TEST(WideVariants, AllActiveGivesEveryOtherTileTheIdleRow) {
  auto p = planned(with([](WideOptions& o) { o.cases = 1, o.all_active = true, o.receiver_mask = 1; }));
  ASSERT_TRUE(p.plan);
  const StressRow& row = case_row(*p.plan, 0);
  // all_active fills every tile that has no row, so the case row names all 1472 tiles.
  EXPECT_EQ(row.tile_rows.size(), 1472u);
  EXPECT_EQ(row.tile_rows.at(100), sync_row);
  // The masked receiver joins the sync like any idle tile.
  EXPECT_EQ(row.tile_rows.at(3), sync_row);
  EXPECT_NE(row.tile_rows.at(2), sync_row);
  const auto& step = std::get<supervisor::ExchangeStep>(p.plan->programs[100].steps[1].value);
  EXPECT_TRUE(step.active);
  EXPECT_TRUE(step.boundary);
  EXPECT_EQ(step.row.words, sync_row);
  auto without = planned(with([](WideOptions& o) { o.cases = 1, o.receiver_mask = 1; }));
  ASSERT_TRUE(without.plan);
  EXPECT_FALSE(case_row(*without.plan, 0).tile_rows.contains(100));
}

TEST(WideVariants, ExplicitConfigurationOnlyOnReceiversWithARow) {
  // Logical tile 0 is physical tile 0, whose pair partner is physical tile 2.
  // From tile 0, receivers 2 and 4 see a paired word before their partners 3
  // and 5 do.
  auto explicit_plan = [](uint8_t mask) {
    // Two pairs put receivers on tiles 2 to 5, and eight active tiles leave room for them beside
    // the source pair 0 and 1.
    return planned(with([&](WideOptions& o) {
      o.cases = 1, o.explicit_configuration = true, o.receiver_mask = mask, o.active_tiles = 8, o.pairs = 2;
    }));
  };
  auto both = explicit_plan(3);
  auto first_only = explicit_plan(1);
  ASSERT_TRUE(both.plan && first_only.plan);
  auto step = [](const Planned& p, uint16_t t) {
    return std::get<supervisor::ExchangeStep>(p.plan->programs[t].steps[1].value);
  };
  struct Row {
    uint16_t tile;
    std::optional<uint16_t> partner;
    uint8_t timing;
  };
  // Receivers get control_a1 2 (physical 0 with bit 1 flipped), and control_a3 1 when early or 2
  // when late. The source pair and the tiles past the destinations get neither.
  for (const Row& r : {Row{2, 2, 1}, Row{3, 2, 2}, Row{4, 2, 1}, Row{5, 2, 2}, Row{0, {}, 0}, Row{1, {}, 0},
                       Row{6, {}, 0}, Row{100, {}, 0}}) {
    EXPECT_EQ(step(both, r.tile).control_a1, r.partner) << r.tile;
    EXPECT_EQ(step(both, r.tile).control_a3, r.timing) << r.tile;
    // Mask 1 removes the rows of the second receivers 3 and 5.
    const bool removed = r.tile == 3 || r.tile == 5;
    EXPECT_EQ(step(first_only, r.tile).control_a1, removed ? std::nullopt : r.partner) << r.tile;
    EXPECT_EQ(step(first_only, r.tile).control_a3, removed ? 0 : r.timing) << r.tile;
  }
  // The entry step never carries them.
  const auto& entry = std::get<supervisor::ExchangeStep>(both.plan->programs[2].steps[0].value);
  EXPECT_EQ(entry.control_a1, std::nullopt);
  EXPECT_EQ(entry.control_a3, 0);
  // Without explicit_configuration, no step carries the registers.
  auto plain = planned(with([](WideOptions& o) { o.cases = 1; }));
  ASSERT_TRUE(plain.plan);
  EXPECT_EQ(step(plain, 2).control_a1, std::nullopt);
  EXPECT_EQ(step(plain, 2).control_a3, 0);
}

TEST(WideVariants, SameInputsSameBytes) {
  auto a = planned(with([](WideOptions& o) { o.first_case = 10, o.cases = 2; }));
  auto b = planned(with([](WideOptions& o) { o.first_case = 10, o.cases = 2; }));
  ASSERT_TRUE(a.plan && b.plan);
  // Planning the same options twice must give equal programs, loads, spans and printed lines.
  EXPECT_EQ(a.plan->programs, b.plan->programs);
  EXPECT_EQ(a.plan->data, b.plan->data);
  EXPECT_EQ(a.plan->spans, b.plan->spans);
  EXPECT_EQ(a.err, b.err);
}

// ---- the compiled package

TEST(WidePackage, ReadbackBindingsBeforeTheCompletion) {
  // Builds only case 15 with six active tiles, so the package holds the entry row and one case
  // row.
  const auto toolchain = vyr_elf::testing::standin_toolchain();
  std::optional<std::expected<StressPackage, vyr_support::AnyError>> built;
  const std::string err = vyr_support::testing::standard_error_of([&] {
    built = build_wide(with([](WideOptions& o) { o.first_case = 15, o.cases = 1, o.active_tiles = 6; }), toolchain,
                       vyr_elf::testing::device_dir() / "static_runtime.S");
  });
  ASSERT_TRUE(*built) << built->error().message();
  const StressPackage& package = **built;
  EXPECT_TRUE(err.starts_with("exchangeWide case=15 region=interleaved->standard sourceElement=1 "
                              "destinationElement=1 source=0 destinations=[2, 3]\n"))
      << err;
  EXPECT_EQ(package.active_tiles, 6);
  // One span for the source buffer at 0x90400, and one for each receiver buffer at 0x64400.
  ASSERT_EQ(package.spans.size(), 3u);
  // One readback binding per span, in span order, on the span's physical
  // tile (logical 0, 2, 3 are physical 0, 64, 66).
  std::vector<vyr_package::Binding> readbacks;
  for (const auto& binding : package.application.outputs) {
    // Readback bindings are picked out by name prefix, and other outputs are skipped.
    if (binding.name.starts_with("exchange-result-")) readbacks.push_back(binding);
  }
  ASSERT_EQ(readbacks.size(), 3u);
  const uint32_t tiles[] = {0, 64, 66};
  const uint32_t addresses[] = {0x90400, 0x64400, 0x64400};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(readbacks[i].name, fmt::format("exchange-result-{}", i));
    // Each readback covers the 256-word payload: 1024 bytes from the span's address.
    EXPECT_EQ(readbacks[i].shape, (std::vector<uint32_t>{256}));
    EXPECT_EQ(readbacks[i].slices,
              (std::vector<vyr_package::RegionSlice>{{tiles[i], addresses[i], 0, 1024}}));
  }
  // One entry row plus the case row, and one transfer for the single case.
  EXPECT_EQ(package.rows.size(), 2u);
  EXPECT_EQ(package.transfers.size(), 1u);
}

}  // namespace
