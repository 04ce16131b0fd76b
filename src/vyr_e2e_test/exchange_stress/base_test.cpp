/*
 * Tests the base pattern's payload formula and per-kind receivers, then checks one base::build
 * result, built once for the whole suite, for its span count, span order and contents, row layout
 * and the stage B set-up words.
 */
#include "vyr_e2e_test/exchange_stress/base.hpp"

#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"

namespace {

using namespace vyr_e2e_test::exchange_stress;

TEST(BasePayload, WordFormula) {
  EXPECT_EQ(base::payload_word(0, 0), 0xA5310000u);
  EXPECT_EQ(base::payload_word(1, 0), 0x9E3779B9u ^ 0xA5310000u);
  // 0x3C6EF372 is 2 × 0x9E3779B9 cut to 32 bits, and case 5 adds 5 << 16 = 0x50000.
  EXPECT_EQ(base::payload_word(2, 5), 0x3C6EF372u ^ 0xA5310000u ^ 0x50000u);
}

TEST(BaseReceivers, PerKind) {
  EXPECT_EQ(base::receivers(0), (std::vector<uint16_t>{2}));
  EXPECT_EQ(base::receivers(1), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(base::receivers(2), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(base::receivers(3), (std::vector<uint16_t>{0, 2}));
}

class BasePattern : public ::testing::Test {
 protected:
  // Builds once for every test in the suite. On failure package_ stays null, and each test's
  // ASSERT_NE stops it.
  static void SetUpTestSuite() {
    const auto toolchain = vyr_elf::testing::standin_toolchain();
    auto built = base::build(toolchain, vyr_elf::testing::device_dir() / "static_runtime.S");
    if (!built) FAIL() << built.error().message();
    package_ = new StressPackage(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete package_;
    package_ = nullptr;
  }
  static StressPackage* package_;
};
StressPackage* BasePattern::package_ = nullptr;

// Kinds 0..3 have 1, 2, 2 and 2 receivers, each with spans for D and R0..R2, which gives 28 spans
// per four cases, 56 for eight, and 56 × 128 = 7168 words.
TEST_F(BasePattern, FiftySixSpansOf128Words) {
  ASSERT_NE(package_, nullptr);
  ASSERT_EQ(package_->spans.size(), 56u);
  size_t words = 0;
  for (const auto& s : package_->spans) {
    EXPECT_EQ(s.words.size(), 128u);
    words += s.words.size();
  }
  EXPECT_EQ(words, 7168u);
  EXPECT_EQ(package_->active_tiles, 4);
  EXPECT_TRUE(package_->transfers.empty());
}

TEST_F(BasePattern, SpanOrderAndContentsOfCaseOne) {
  ASSERT_NE(package_, nullptr);
  // Case 0 (kind 0) has one receiver: 4 spans; case 1 (kind 1) follows.
  const auto& spans = package_->spans;
  std::vector<uint32_t> front, back;
  for (uint32_t i = 0; i < 128; ++i) front.push_back(base::payload_word(i, 1));
  for (uint32_t i = 256; i < 384; ++i) back.push_back(base::payload_word(i, 1));
  // Per receiver, in order: D, then R0, R1 and R2. R1 holds the front because it is the absolute
  // send, and the relocated R0 and R2 end on the third iteration's back words.
  const std::vector<ExpectedSpan> case1 = {
      {front, 0x60200, 2}, {front, 0x60200, 3},  // D
      {back, 0x6D600, 2},  {back, 0x6D600, 3},   // R0
      {front, 0x6D800, 2}, {front, 0x6D800, 3},  // R1
      {back, 0x6DA00, 2},  {back, 0x6DA00, 3},   // R2
  };
  ASSERT_GE(spans.size(), 12u);
  EXPECT_EQ(std::vector<ExpectedSpan>(spans.begin() + 4, spans.begin() + 12), case1);
}

TEST_F(BasePattern, ThreeRegionsPerCaseAlignedOnEight) {
  ASSERT_NE(package_, nullptr);
  const auto& rows = package_->rows;
  // Three regions per case (A relocated, A absolute, B), so region i belongs to case i / 3.
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0].start, 0x5C000u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].case_index, std::optional<uint32_t>(i / 3)) << i;
    if (i > 0) {
      EXPECT_EQ(rows[i].start, (rows[i - 1].end + 7) & ~7u) << i;
    }
  }
  // Stage B rows exist on every tile, stage A rows only where the transfer is.
  EXPECT_EQ(rows[2].tile_rows.size(), 1472u);
  EXPECT_LT(rows[0].tile_rows.size(), 10u);
}

TEST_F(BasePattern, StageBSetUpWords) {
  ASSERT_NE(package_, nullptr);
  // Kind 0 (case 0): every tile sets its incoming base to Re.
  const auto& idle0 = package_->rows[2].tile_rows.at(100);
  ASSERT_GE(idle0.size(), 6u);
  EXPECT_EQ(std::vector<uint32_t>(idle0.begin(), idle0.begin() + 6),
            (std::vector<uint32_t>{0x40A00000, 0x40A00000, 0x19800000 + 0x6D000, 0x438080A4, 0x43F080A7, 0x40A00000}));
  const auto& sender0 = package_->rows[2].tile_rows.at(0);
  EXPECT_EQ(sender0[4], 0x436080A7u);
  // Kind 1 (case 1): other tiles only wait; tile 0 sets base 0.
  const auto& idle1 = package_->rows[5].tile_rows.at(100);
  EXPECT_EQ(std::vector<uint32_t>(idle1.begin(), idle1.begin() + 6),
            (std::vector<uint32_t>{0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00018, 0x40A00000}));
  const auto& sender1 = package_->rows[5].tile_rows.at(0);
  EXPECT_EQ(std::vector<uint32_t>(sender1.begin() + 2, sender1.begin() + 6),
            (std::vector<uint32_t>{0x19800000, 0x438080A4, 0x436080A7, 0x40A00000}));
  // Every row ends in a return, and each phase segment closes on an even count.
  for (const auto& [tile, row] : package_->rows[5].tile_rows) {
    ASSERT_EQ(row.back(), 0x43A00000u) << tile;
    EXPECT_EQ(row.size() % 2, 1u) << tile;
  }
}

}  // namespace
