/*
 * Unit tests for the exchange stress package. They check how spans of expected words become
 * readback bindings, and how validate_readbacks compares host output with those spans and prints
 * its pass line. They also check the live exchange state, failure context and static diagnostic
 * texts, which are read from a simulated device whose tile contexts, program counters and memory
 * each test sets first. Small helpers build byte output, packages and transfers so that each test
 * sets only the fields it checks.
 */
#include "vyr_e2e_test/exchange_stress.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vyr_driver/test_support.hpp"
#include "vyr_support/debug.hpp"

namespace {

using vyr_driver::sim_testing::open_sim;
using vyr_e2e_test::exchange_stress::ExpectedSpan;
using vyr_e2e_test::exchange_stress::readback_bindings;
using vyr_e2e_test::exchange_stress::StressPackage;
using vyr_e2e_test::exchange_stress::StressRow;
using vyr_e2e_test::exchange_stress::Transfer;
using vyr_target::vyr21::fabric::Topology;

// Packs each word in turn with put_u32, giving the byte form that validate_readbacks receives as
// host output.
std::vector<uint8_t> le(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) vyr_driver::sim_testing::put_u32(out, w);
  return out;
}

// Consecutive words from first on, for example counting(10, 5) is 10, 11, 12, 13, 14; the sum
// wraps as unsigned arithmetic.
std::vector<uint32_t> counting(uint32_t first, size_t n) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < n; ++i) words.push_back(first + static_cast<uint32_t>(i));
  return words;
}

// A package whose only set field is its spans; everything else keeps its default.
StressPackage with_spans(std::vector<ExpectedSpan> spans) {
  StressPackage package;
  package.spans = std::move(spans);
  return package;
}

// The error message of a failed validation, or "ok", with what it printed.
std::pair<std::string, std::string> validate(const StressPackage& package, const std::vector<uint8_t>& output) {
  ::testing::internal::CaptureStderr();
  // Stderr is captured around the call because a passing check prints its summary line there, and
  // a failing one must print nothing.
  auto result = package.validate_readbacks(output);
  std::string printed = ::testing::internal::GetCapturedStderr();
  return {result ? "ok" : result.error().message(), printed};
}

// ---- readback bindings

TEST(ReadbackBindings, OneBindingPerSpanInOrder) {
  const Topology& k537 = Topology::k537();
  // Each span is (words, address, logical tile); the slice size in bytes is four per word, so 3
  // words give 12 and 2 words give 8.
  auto bindings = readback_bindings({{{1, 2, 3}, 0x60000, 0}, {{4, 5}, 0x61004, 7}}, k537);
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->size(), 2u);
  EXPECT_EQ((*bindings)[0], (vyr_package::Binding{"exchange-result-0", "u32", {3}, {{k537.physical()[0], 0x60000, 0, 12}}}));
  EXPECT_EQ((*bindings)[1], (vyr_package::Binding{"exchange-result-1", "u32", {2}, {{k537.physical()[7], 0x61004, 0, 8}}}));
  // Logical 7 is not physical 7 on this board: a mix-up of the two would show.
  EXPECT_NE(k537.physical()[7], 7);
}

TEST(ReadbackBindings, TileRangeEdge) {
  // Logical tile 1471 is the last one accepted on k537.
  auto last = readback_bindings({{{1}, 0x60000, 1471}}, Topology::k537());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0].slices[0].tile, Topology::k537().physical()[1471]);
  // One out-of-range span fails the whole call, even after a valid span.
  auto outside = readback_bindings({{{1}, 0x60000, 0}, {{1}, 0x60000, 1472}}, Topology::k537());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "logical tile 1472 is out of range");
}

TEST(ReadbackBindings, NoSpansNoBindings) {
  auto bindings = readback_bindings({}, Topology::k537());
  ASSERT_TRUE(bindings);
  EXPECT_TRUE(bindings->empty());
}

// ---- validate_readbacks

TEST(ValidateReadbacks, NoSpansPassesSilently) {
  EXPECT_EQ(validate(with_spans({}), {}), (std::pair<std::string, std::string>{"ok", ""}));
}

TEST(ValidateReadbacks, OutputLengthEdges) {
  // Spans take the output in order: words 0 and 1 go to the first span and word 2 to the second,
  // so 12 bytes are needed in all.
  const StressPackage package = with_spans({{{7, 8}, 0x60000, 1}, {{9}, 0x60100, 2}});
  std::vector<uint8_t> exact = le({7, 8, 9});
  EXPECT_EQ(validate(package, exact),
            (std::pair<std::string, std::string>{"ok", "exchange hardwareReadback=PASS spans=2 words=3\n"}));
  // One byte short is enough to report truncation, and on failure no pass line is printed.
  std::vector<uint8_t> short_by_one(exact.begin(), exact.end() - 1);
  EXPECT_EQ(validate(package, short_by_one).first, "exchange host output is truncated");
  EXPECT_EQ(validate(package, short_by_one).second, "");
  // Output beyond the spans' words, even a trailing partial word, is ignored.
  std::vector<uint8_t> longer = le({7, 8, 9, 0xDEAD, 0xBEEF});
  longer.push_back(1);
  EXPECT_EQ(validate(package, longer).first, "ok");
  EXPECT_EQ(validate(package, {}).first, "exchange host output is truncated");
}

TEST(ValidateReadbacks, PassLineCountsWordsOverAllSpans) {
  // The pass line's word count is summed over spans: 3 + 5 = 8.
  const StressPackage package = with_spans({{counting(1, 3), 0x60000, 0}, {counting(10, 5), 0x60000, 1}});
  EXPECT_EQ(validate(package, le({1, 2, 3, 10, 11, 12, 13, 14})).second,
            "exchange hardwareReadback=PASS spans=2 words=8\n");
}

TEST(ValidateReadbacks, ListsTheFirstSixteenDifferencesFromTheSpanStart) {
  std::vector<uint32_t> expected = counting(100, 24);
  std::vector<uint32_t> observed = expected;
  // Words 4 to 23 differ, but only the first sixteen (indices 4 to 19) are listed. Each is shown
  // as (index within the span, expected, observed), with expected 100 + i and observed 0.
  for (size_t i = 4; i < 24; ++i) observed[i] = 0;  // 20 differing words
  const StressPackage package = with_spans({{expected, 0x60040, 3}});
  auto [message, printed] = validate(package, le(observed));
  std::string triples;
  for (size_t i = 4; i < 20; ++i) triples += fmt::format("{}({}, {}, 0)", i == 4 ? "" : ", ", i, 100 + i);
  EXPECT_EQ(message, "exchange corrupted logical tile 3 at 0x60040: [" + triples + "]");
  EXPECT_EQ(printed, "");
}

TEST(ValidateReadbacks, SingleDifferenceAtTheLastWord) {
  const StressPackage package = with_spans({{{5, 6, 7}, 0xABC0, 9}});
  // The address is printed in lowercase hex, and the triple is (2, 7, 8).
  EXPECT_EQ(validate(package, le({5, 6, 8})).first, "exchange corrupted logical tile 9 at 0xabc0: [(2, 7, 8)]");
}

TEST(ValidateReadbacks, FirstCorruptSpanEndsTheCheck) {
  // The third span is short of output too: reaching it would report truncation.
  const StressPackage package =
      with_spans({{{1, 2}, 0x60000, 4}, {{3, 4}, 0x60200, 5}, {{5, 6}, 0x60400, 6}});
  // The second span's word 1 reads 0xFF instead of 4. The third span would need output words 4 and
  // 5, which do not exist, so a corruption message rather than truncation shows that checking
  // stops at the first corrupt span.
  auto [message, printed] = validate(package, le({1, 2, 3, 0xFF}));
  EXPECT_EQ(message, "exchange corrupted logical tile 5 at 0x60200: [(1, 4, 255)]");
  EXPECT_EQ(printed, "");
}

// ---- live exchange state

Transfer transfer(uint32_t case_index, uint16_t source, std::vector<uint16_t> destinations) {
  // Every destination gets address 0x60000 (393216), each transfer moves 4 words, and the source
  // address is 0x65000 (413696); these decimals reappear in the failure-context texts.
  Transfer t;
  t.case_index = case_index;
  t.source = source;
  t.destinations = std::move(destinations);
  t.addresses.assign(t.destinations.size(), 0x60000);
  t.words = 4;
  t.source_address = 0x65000;
  return t;
}

// The logical tiles named by the live state, in order.
std::vector<std::string> listed_tiles(const std::string& text) {
  std::vector<std::string> tiles;
  size_t at = 0;
  // The 8 skips the length of "logical=". If no space follows, find gives npos and substr keeps
  // the rest of the text.
  while ((at = text.find("logical=", at)) != std::string::npos) {
    at += 8;
    tiles.push_back(text.substr(at, text.find(' ', at) - at));
  }
  return tiles;
}

TEST(LiveExchangeState, TilesOnceInAscendingOrderWithPartnersAndActiveBound) {
  auto opened = open_sim();
  const Topology& k537 = Topology::k537();
  StressPackage package;
  package.transfers = {transfer(0, 5, {2, 9}), transfer(1, 2, {5, 30})};
  const uint16_t partner5 = *k537.paired_logical(5);
  const uint16_t partner2 = *k537.paired_logical(2);
  // The listed tiles are sources, destinations and the sources' paired tiles, sorted and
  // deduplicated. Destinations 9 and 30 add no partner here.
  std::vector<uint16_t> expected = {2, 5, 9, partner5, partner2};
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // Tile 30 is the highest touched tile; the bound keeps it out.
  package.active_tiles = 30;
  std::vector<std::string> want;
  for (uint16_t t : expected) {
    if (t < 30) want.push_back(std::to_string(t));
  }
  // With the bound at 30, only tiles below 30 appear; raising it to 31 lets tile 30 in.
  EXPECT_EQ(listed_tiles(package.live_exchange_state(opened.device)), want);
  package.active_tiles = 31;
  want.push_back("30");
  EXPECT_EQ(listed_tiles(package.live_exchange_state(opened.device)), want);
}

TEST(LiveExchangeState, PartnerBelowTheBoundIsListedWithoutTransfers) {
  auto opened = open_sim();
  StressPackage package;
  package.transfers = {transfer(0, 4, {})};
  package.active_tiles = 1472;
  const uint16_t partner = *Topology::k537().paired_logical(4);
  ASSERT_NE(partner, 4);
  // A source with no destinations still lists itself and its partner, in ascending order.
  EXPECT_EQ(listed_tiles(package.live_exchange_state(opened.device)),
            (std::vector<std::string>{std::to_string(std::min<uint16_t>(4, partner)),
                                      std::to_string(std::max<uint16_t>(4, partner))}));
}

TEST(LiveExchangeState, NoTileGivesAnEmptyText) {
  auto opened = open_sim();
  StressPackage package;
  package.active_tiles = 4;
  // With no transfers there is nothing to list, and the text is empty rather than an empty list.
  EXPECT_EQ(package.live_exchange_state(opened.device), "");
  package.transfers = {transfer(0, 6, {7})};
  package.active_tiles = 6;
  // Every tile this transfer touches is at or above the bound of 6, so the text stays empty.
  EXPECT_EQ(package.live_exchange_state(opened.device), "");
}

TEST(LiveExchangeState, StatusAndPcOnlyForStoppedContexts) {
  auto opened = open_sim();
  const Topology& k537 = Topology::k537();
  StressPackage package;
  package.transfers = {transfer(0, 0, {1})};
  package.active_tiles = 2;
  const uint16_t p0 = k537.physical()[0];
  const uint16_t p1 = k537.physical()[1];
  // Tile 0's partner is 1, so with a bound of 2 exactly tiles 0 and 1 are listed, separated by ";
  // ".
  ASSERT_EQ(*k537.paired_logical(0), 1);
  opened.sim.card->set_context_state(p0, 0, 2);
  opened.sim.card->set_program_counter(p0, 0, 0x5C010);
  opened.sim.card->set_context_status(p0, 0, 0x30);
  opened.sim.card->set_exchange_state(p0, 0x11, 0x22);
  opened.sim.card->set_context_state(p1, 0, 1);
  const std::string text = package.live_exchange_state(opened.device);
  const size_t separator = text.find("; ");
  ASSERT_NE(separator, std::string::npos);
  const std::string first = text.substr(0, separator);
  const std::string second = text.substr(separator + 2);
  // Each entry starts with its logical and physical tile numbers.
  EXPECT_EQ(first.substr(0, first.find(" context=")), fmt::format("logical=0 physical={}", p0));
  EXPECT_NE(first.find(" context=Ok(2) "), std::string::npos) << first;
  EXPECT_NE(first.find(" exchange=Ok((17, 34)) "), std::string::npos) << first;
  // In decimal, status 0x30 is 48, pc 0x5C010 is 376848 and exchange (0x11, 0x22) is (17, 34).
  EXPECT_NE(first.find(" status=Some(Ok(48)) pc=Some(Ok(376848))"), std::string::npos) << first;
  EXPECT_NE(second.find(" context=Ok(1) "), std::string::npos) << second;
  // Context state 1 is not stopped, so its status and pc are not read.
  EXPECT_NE(second.find(" status=None pc=None"), std::string::npos) << second;
  // State 3 is stopped too, state 4 is not.
  opened.sim.card->set_context_state(p1, 0, 3);
  EXPECT_NE(package.live_exchange_state(opened.device).find("context=Ok(3) "), std::string::npos);
  // With both tiles stopped, no entry carries status=None.
  EXPECT_EQ(package.live_exchange_state(opened.device).find("status=None"), std::string::npos);
  opened.sim.card->set_context_state(p1, 0, 4);
  EXPECT_NE(package.live_exchange_state(opened.device).find("status=None"), std::string::npos);
}

// ---- failure context

constexpr uint32_t row_start = 0x5C000;

// One case's row on tiles 0 and 1 and a set-up row without a case.
StressPackage rows_package() {
  StressPackage package;
  // The set-up row has no case; its words sit on tile 0 between 0x5B000 and 0x5B008.
  StressRow setup{std::nullopt, {{0, {0x40A00000, 0x43A00000}}}, 0x5B000, 0x5B008};
  // Case 3's row spans 0x5C000 up to, but not including, 0x5C00C: three words on tile 0 and one on
  // tile 1. The transfers include one for case 4, which has no row.
  StressRow case3{3, {{0, {0x40A00000, 0x40A00000, 0x43A00000}}, {1, {0x43A00000}}}, row_start, row_start + 12};
  package.rows = {setup, case3};
  package.transfers = {transfer(3, 0, {1}), transfer(4, 1, {0}), transfer(3, 1, {2})};
  package.active_tiles = 2;
  return package;
}

TEST(FailureContext, NothingStoppedInARow) {
  auto opened = open_sim();
  // A fresh simulator has nothing stopped, so all four lists are empty.
  EXPECT_EQ(rows_package().failure_context(opened.device),
            "random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]; unfinished=[]");
}

TEST(FailureContext, StoppedTileGivesItsCaseTransfersAndRowDifferences) {
  auto opened = open_sim();
  const Topology& k537 = Topology::k537();
  const uint16_t p0 = k537.physical()[0];
  // Tile 0 gets worker context 1 in state 2 and a context-0 pc of 0x5C004 (376836), inside case
  // 3's row. Its row word 1 is overwritten so that the device differs from the package.
  opened.sim.card->set_context_state(p0, 1, 2);
  opened.sim.card->write_tile_memory(p0, row_start, le({0x40A00000, 0x12345678, 0x43A00000}));
  opened.sim.card->set_program_counter(p0, 0, row_start + 4);
  // The row's end is exclusive: a pc there belongs to no row.
  const uint16_t p1 = k537.physical()[1];
  opened.sim.card->set_program_counter(p1, 0, row_start + 12);
  const std::string text = rows_package().failure_context(opened.device);
  // Only case 3's transfers are listed. The row difference shows word 1 as expected 0x40A00000
  // (1084227584) against observed 0x12345678 (305419896), after the row's word count of 3.
  const std::string head = fmt::format(
      "random exchange failure; stoppedRows=[(0, {}, Some(3), 376836)]; "
      "transfers=[(3, 0, [1], 4, 413696, [393216]), (3, 1, [2], 4, 413696, [393216])]; "
      "rowDiagnostics=[(0, {}, Some(3), 376836, 3, [(1, 1084227584, 305419896)], Ok(",
      p0, p0);
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
}

TEST(FailureContext, ATileHaltedOutsideTheRowsIsListedWithItsFault) {
  // An assert trap after a phase halts its tile on the assert routine, in no
  // row: the context names it and its fault.
  auto opened = open_sim();
  const Topology& k537 = Topology::k537();
  StressPackage package = rows_package();
  std::vector<uint32_t> physical = {k537.physical()[0], k537.physical()[1]};
  std::sort(physical.begin(), physical.end());
  // The application's tile images are added in ascending physical order, one for each of the two
  // tiles.
  for (uint32_t p : physical) package.application.tiles.push_back({p, 0x4C010, 0, 0x58000, {}});
  const uint16_t p1 = k537.physical()[1];
  opened.sim.card->set_context_state(p1, 0, 3);
  opened.sim.card->set_context_status(p1, 0, 0xB0);
  // The pc 0x4C104 is outside both rows, so stoppedRows stays empty and the tile appears only
  // under unfinished.
  opened.sim.card->set_program_counter(p1, 0, 0x4C104);
  EXPECT_EQ(package.failure_context(opened.device),
            fmt::format("random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]; "
                        "unfinished=[({}, \"halted with DataBreak at 0x4c104\")]",
                        p1));
}

// ---- static diagnostic

TEST(StaticDiagnostic, CaseOutOfRange) {
  // Case 4 has a transfer but no row, so it is still out of range.
  auto text = rows_package().static_diagnostic(4);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "exchange diagnostic case 4 is out of range");
  // The set-up row carries no case: case 0 does not find it.
  EXPECT_EQ(rows_package().static_diagnostic(0).error().message(), "exchange diagnostic case 0 is out of range");
}

TEST(StaticDiagnostic, TransfersAndDecodedRowsOfTheCase) {
  StressPackage package = rows_package();
  package.transfers[0].requested_offset = 5;
  package.transfers[0].encoded_offset = 7;
  package.transfers[0].sender_start = 10;
  package.transfers[0].sender_end = 14;
  package.transfers[0].receivers = {{20, 24, 30}};
  auto text = package.static_diagnostic(3);
  ASSERT_TRUE(text) << text.error().message();
  const std::string head =
      "exchangeCase=3 row=0x5c000..0x5c00c\ntransfers:\n"
      "source=0 address=0x65000 destinations=[1] addresses=[393216] words=4 requestedOffset=5 encodedOffset=7 "
      "sender=10..14 receivers=[ScheduledPayloadTiming { payload_start: 20, payload_end: 24, horizon: 30 }]\n"
      "source=1 address=0x65000 destinations=[2] addresses=[393216] words=4 requestedOffset=0 encodedOffset=0 "
      "sender=0..0 receivers=[]\nprograms:\ntile=0 words=3 events=";
  EXPECT_EQ(text->substr(0, head.size()), head) << *text;
  // The programs section gives each tile's word count in the row: 3 for tile 0 and 1 for tile 1.
  EXPECT_NE(text->find("tile=1 words=1 events="), std::string::npos) << *text;
}

}  // namespace
