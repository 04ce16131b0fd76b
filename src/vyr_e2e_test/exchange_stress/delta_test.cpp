/*
 * Checks that wrapped_row frames a row with the fixed prefix and suffix. It also checks that
 * delta::build gives five spans of 44 words, named readback bindings in span order and a single
 * row in which tiles outside the transfer run only the wrapping.
 */
#include "vyr_e2e_test/exchange_stress/delta.hpp"

#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;

std::vector<uint32_t> payload_words(uint32_t first, uint32_t count) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < count; ++i) words.push_back(first + i);
  return words;
}

TEST(DeltaWrappedRow, PrefixRowSuffix) {
  EXPECT_EQ(delta::wrapped_row({0xAAAA0001, 0xAAAA0002}),
            (std::vector<uint32_t>{0x41800003, 0x19000008, 0x430080A2, 0x430080A8, 0x19170000, 0x410000A2,
                                   0x4F10F000, 0x410000A8, 0x4F10F001, 0x40A00000, 0xAAAA0001, 0xAAAA0002,
                                   0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, 0x43A00000}));
  // Ten prefix words and five suffix words with no row between them.
  EXPECT_EQ(delta::wrapped_row({}).size(), 15u);
}

TEST(DeltaPattern, FiveSpansOfFortyFourWordsAndTheirBindings) {
  const auto toolchain = vyr_elf::testing::standin_toolchain();
  auto package = delta::build(toolchain, vyr_elf::testing::device_dir() / "static_runtime.S");
  ASSERT_TRUE(package) << package.error().message();

  const std::vector<uint32_t> received = payload_words(0x12340000, 16);
  // Order: tile 0's record, then per receiver its 16 words and its record. 0x65040 and 0x60040 are
  // each base plus 64 bytes.
  const std::vector<ExpectedSpan> spans = {
      {{8, 8, 8, 0x65040}, 0x70000, 0},
      {received, 0x60000, 1},
      {{8, 8, 0x60040, 8}, 0x70000, 1},
      {received, 0x60000, 2},
      {{8, 8, 0x60040, 8}, 0x70000, 2},
  };
  EXPECT_EQ(package->spans, spans);
  size_t words = 0;
  for (const auto& s : package->spans) words += s.words.size();
  // 4 + 16 + 4 + 16 + 4 = 44.
  EXPECT_EQ(words, 44u);
  EXPECT_TRUE(package->transfers.empty());
  EXPECT_EQ(package->active_tiles, 3);

  // The readback bindings follow each other in span order.
  const auto& outputs = package->application.outputs;
  auto first = std::find_if(outputs.begin(), outputs.end(),
                            [](const vyr_package::Binding& b) { return b.name == "exchange-result-0"; });
  // Bindings 0..4 must all lie inside `outputs` before first[i] is read.
  ASSERT_LE(first + 5, outputs.end());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i].name, fmt::format("exchange-result-{}", i));
    EXPECT_EQ(first[i].shape, (std::vector<uint32_t>{static_cast<uint32_t>(spans[i].words.size())}));
  }

  ASSERT_EQ(package->rows.size(), 1u);
  const StressRow& row = package->rows[0];
  EXPECT_EQ(row.case_index, std::optional<uint32_t>(0));
  EXPECT_EQ(row.start, 0x5C000u);
  ASSERT_EQ(row.tile_rows.size(), 1472u);
  size_t longest = 0;
  for (const auto& [tile, w] : row.tile_rows) longest = std::max(longest, w.size());
  // End is start plus the longest row in bytes.
  EXPECT_EQ(row.end, 0x5C000u + 4 * longest);
  // Tiles without a part in the transfer run the wrapping alone.
  EXPECT_EQ(row.tile_rows.at(3), delta::wrapped_row({}));
  EXPECT_EQ(row.tile_rows.at(1471), delta::wrapped_row({}));
  EXPECT_GT(row.tile_rows.at(0).size(), 15u);
  EXPECT_GT(row.tile_rows.at(1).size(), 15u);
}

}  // namespace
