#include <gtest/gtest.h>

#include <vector>

#include "sim/natives.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t src = 0x60000, dst = 0x70000;

void fill_pattern(Tile& tile, uint32_t at, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) tile.memory.write32(at + 4 * i, 0x1000 + i);
}

TEST(CopyNatives, ContiguousCopiesMoveExactlyTheirCount) {
  struct Case {
    uint32_t marker;
    std::initializer_list<uint32_t> scalars;
    uint32_t bytes;
  };
  const Case cases[] = {
      {0xF8000100, {3}, 6},       // static_copy_u16: 3 halves
      {0xF8000101, {5}, 20},      // static_copy_u32: 5 words
      {0xF8000102, {1, 1}, 56},   // copy_u64: 6 * 1 + 1 double words
      {0xF8000102, {0, 5}, 40},
      {0xF8000102, {2, 0}, 96},
  };
  for (const Case& c : cases) {
    Tile tile(0xDEADBEEF);
    fill_pattern(tile, src, 64);
    std::vector<uint32_t> regs = {dst, src};
    regs.insert(regs.end(), c.scalars);
    ASSERT_EQ(invoke(tile, c.marker, regs).kind, NativeOutcome::Kind::Return);
    EXPECT_EQ(tile.memory.read(dst, c.bytes), tile.memory.read(src, c.bytes)) << std::hex << c.marker;
    // Nothing past the count.
    EXPECT_EQ(tile.memory.read(dst + c.bytes, 2), TileMemory(0xDEADBEEF).read(dst + c.bytes, 2)) << std::hex << c.marker;
  }
}

TEST(CopyNatives, StridedCopiesStepBothSidesByTheirOwnStride) {
  Tile tile(0xDEADBEEF);
  fill_pattern(tile, src, 64);
  // Two words per row, three rows, source stride 16 bytes, destination 8.
  ASSERT_EQ(invoke(tile, 0xF8000103, {dst, src, 2, 3, 16, 8}).kind, NativeOutcome::Kind::Return);
  const uint32_t expected[] = {0x1000, 0x1001, 0x1004, 0x1005, 0x1008, 0x1009};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(tile.memory.read32(dst + 4 * i), expected[i]) << i;
  EXPECT_EQ(tile.memory.read32(dst + 24), 0xDEADBEEFu);
  // The 8-byte form: one double word per row, two rows, strides 24 and 16.
  ASSERT_EQ(invoke(tile, 0xF8000104, {dst + 0x100, src, 1, 2, 24, 16}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read64(dst + 0x100), tile.memory.read64(src));
  EXPECT_EQ(tile.memory.read64(dst + 0x110), tile.memory.read64(src + 24));
  EXPECT_EQ(tile.memory.read32(dst + 0x108), 0xDEADBEEFu);
}

TEST(CopyNatives, OverlappingCopiesGoInAscendingOrder) {
  Tile tile(0);
  fill_pattern(tile, src, 8);
  // Destination one word above the source: each word reads what the one
  // before it just wrote.
  ASSERT_EQ(invoke(tile, 0xF8000101, {src + 4, src, 4}).kind, NativeOutcome::Kind::Return);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(tile.memory.read32(src + 4 * i), 0x1000u) << i;
}

TEST(CopyNatives, OverlappingCopiesOfHalvesAndDoubleWordsGoInAscendingOrder) {
  // One element above the source: every element copies the first one, and
  // the one past the last keeps the pattern.
  struct Case {
    uint32_t marker;
    std::initializer_list<uint32_t> count;
    uint32_t width;
  };
  const Case cases[] = {{0xF8000100, {5}, 2}, {0xF8000102, {0, 3}, 8}};
  for (const Case& c : cases) {
    Tile tile(0);
    fill_pattern(tile, src, 16);
    std::vector<uint32_t> regs = {src + c.width, src};
    regs.insert(regs.end(), c.count);
    ASSERT_EQ(invoke(tile, c.marker, regs).kind, NativeOutcome::Kind::Return) << c.width;
    const uint32_t copies = c.width == 2 ? 5 : 3;
    const std::vector<uint8_t> first = tile.memory.read(src, c.width);
    for (uint32_t i = 1; i <= copies; ++i) EXPECT_EQ(tile.memory.read(src + i * c.width, c.width), first) << c.width << " " << i;
    const uint32_t past = src + (copies + 1) * c.width;
    EXPECT_EQ(tile.memory.read16(past), c.width == 2 ? 0x1003u : 0x1008u) << c.width;
  }
}

TEST(CopyNatives, OperandsOutsideMemoryOrMisalignedFaultBeforeWriting) {
  const std::pair<uint32_t, std::vector<uint32_t>> cases[] = {
      {0xF8000101, {dst, 0xE7FF8, 4}},       // source runs past the end
      {0xF8000101, {dst + 2, src, 1}},       // misaligned destination
      {0xF8000102, {dst + 4, src, 0, 1}},    // 8-byte copy on a 4-byte boundary
      {0xF8000103, {dst, src, 1, 2, 16, 0x80000}},  // second row outside
  };
  for (auto [marker, regs] : cases) {
    Tile tile(0xDEADBEEF);
    const NativeOutcome out = invoke(tile, marker, regs);
    EXPECT_EQ(out.kind, NativeOutcome::Kind::Fault) << std::hex << marker;
    EXPECT_EQ(out.exception, static_cast<uint32_t>(BadAddress));
    EXPECT_EQ(tile.memory.read32(dst), 0xDEADBEEFu);
  }
}

TEST(CopyNatives, FillsClearSixTimesTheFirstScalarPlusTheSecond) {
  Tile tile(0xDEADBEEF);
  ASSERT_EQ(invoke(tile, 0xF8000105, {dst, 1, 2}).kind, NativeOutcome::Kind::Return);
  EXPECT_EQ(tile.memory.read64(dst + 8 * 7), 0u);
  EXPECT_EQ(tile.memory.read32(dst + 8 * 8), 0xDEADBEEFu);
}

TEST(CopyNatives, StridedFillsSplitByWordsOrRows) {
  // k = 1: a row holds 6 * a + b words; k = 6: a row holds a words.
  const std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> cases[] = {{1, 1, 1, 7}, {0, 3, 1, 3}, {5, 0, 6, 5}};
  for (auto [a, b, k, words] : cases) {
    Tile tile(0xDEADBEEF);
    ASSERT_EQ(invoke(tile, 0xF8000106, {dst, a, b, 2, 0x100, k}).kind, NativeOutcome::Kind::Return);
    for (uint32_t row = 0; row < 2; ++row) {
      EXPECT_EQ(tile.memory.read64(dst + 0x100 * row + 8 * (words - 1)), 0u) << a << b << k;
      EXPECT_EQ(tile.memory.read32(dst + 0x100 * row + 8 * words), 0xDEADBEEFu) << a << b << k;
    }
  }
  Tile tile(0);
  EXPECT_EQ(invoke(tile, 0xF8000106, {dst, 1, 0, 1, 8, 3}).kind, NativeOutcome::Kind::Fault);
}

}  // namespace
}  // namespace vyr_sim
