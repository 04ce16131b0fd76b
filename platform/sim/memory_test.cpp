#include "sim/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vyr_sim {
namespace {

TEST(TileMemory, UnwrittenBytesReadAsThePoisonAtEveryWord) {
  TileMemory m(0xDEADBEEF);
  EXPECT_EQ(m.read32(0x4C000), 0xDEADBEEFu);
  EXPECT_EQ(m.read32(0xE7FFC), 0xDEADBEEFu);
  // The pattern is tied to the 4-byte boundary, whatever the access.
  EXPECT_EQ(m.read16(0x60002), 0xDEADu);
  EXPECT_EQ(m.read64(0x60000), 0xDEADBEEFDEADBEEFull);
  EXPECT_EQ(m.read(0x60001, 3), (std::vector<uint8_t>{0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(m.allocated_pages(), 0u);
}

TEST(TileMemory, WritesKeepThePoisonAroundThem) {
  TileMemory m(0x01020304);
  m.write16(0x60002, 0xAAAA);
  EXPECT_EQ(m.read32(0x60000), 0xAAAA0304u);
  EXPECT_EQ(m.read32(0x60004), 0x01020304u);
  EXPECT_EQ(m.read32(0x5FFFC), 0x01020304u);
  EXPECT_EQ(m.allocated_pages(), 1u);
}

TEST(TileMemory, AWrittenPageReadsThePoisonInEveryWordTheWriteLeftAlone) {
  // A write allocates its page: every other byte of the page, its first and
  // last words included, reads the pattern as before. Each case has a poison
  // of its own, so a page that reuses another case's freed memory cannot
  // pass by holding that case's pattern.
  struct Case {
    const char* name;
    uint32_t address;
    std::vector<uint8_t> bytes;  // written there, lowest address first
    uint32_t poison;
  };
  const Case cases[] = {
      {"a word at the first page's start", 0x4C000, {1, 2, 3, 4}, 0x13579BDF},
      {"a word in a page's middle", 0x60800, {5, 6, 7, 8}, 0x2468ACE0},
      {"a page's last word", 0x61FFC, {9, 10, 11, 12}, 0x0F1E2D3C},
      {"a half in the last page", 0xE7402, {13, 14}, 0x4B5A6978},
      {"one byte", 0x70123, {15}, 0x8796A5B4},
  };
  for (const Case& c : cases) {
    TileMemory m(c.poison);
    m.write(c.address, c.bytes.data(), c.bytes.size());
    const uint32_t page = c.address - (c.address - tile_memory_start) % TileMemory::page_bytes;
    std::vector<uint8_t> expected(TileMemory::page_bytes);
    for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(c.poison >> (8 * (i % 4)));
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + (c.address - page));
    // Both ways in: the whole page at once, and word by word (naming the first wrong word).
    EXPECT_TRUE(m.read(page, TileMemory::page_bytes) == expected) << c.name;
    for (uint32_t at = page; at < page + TileMemory::page_bytes; at += 4) {
      const uint32_t i = at - page;
      const uint32_t word = static_cast<uint32_t>(expected[i]) | static_cast<uint32_t>(expected[i + 1]) << 8 |
                            static_cast<uint32_t>(expected[i + 2]) << 16 | static_cast<uint32_t>(expected[i + 3]) << 24;
      ASSERT_EQ(m.read32(at), word) << c.name << std::hex << " at 0x" << at;
    }
    EXPECT_EQ(m.allocated_pages(), 1u) << c.name;
  }
}

TEST(TileMemory, AWriteAcrossAPageBoundaryLandsOnBothPages) {
  TileMemory m(0);
  m.write64(0x4CFFC, 0x1122334455667788ull);
  EXPECT_EQ(m.read32(0x4CFFC), 0x55667788u);
  EXPECT_EQ(m.read32(0x4D000), 0x11223344u);
  EXPECT_EQ(m.allocated_pages(), 2u);
}

TEST(TileMemory, WritingWhatAnUntouchedPageHoldsAllocatesNothing) {
  TileMemory zero(0);
  zero.write(0x50000, std::vector<uint8_t>(4096, 0).data(), 4096);
  EXPECT_EQ(zero.allocated_pages(), 0u);
  TileMemory poisoned(0xDEADBEEF);
  poisoned.write32(0x50000, 0);
  EXPECT_EQ(poisoned.allocated_pages(), 1u);
  EXPECT_EQ(poisoned.read32(0x50000), 0u);
}

TEST(TileMemory, AWordOrHalfWriteOfWhatAnUntouchedPageHoldsAllocatesNothing) {
  struct Case {
    int bits;
    uint32_t address, value;
    size_t pages;
  };
  // The poison 0xDEADBEEF holds 0xBEEF in a word's low half, 0xDEAD in its high half.
  const Case cases[] = {
      {32, 0x60000, 0xDEADBEEF, 0}, {32, 0x60000, 0xDEADBEEE, 1}, {16, 0x60000, 0xBEEF, 0},
      {16, 0x60002, 0xDEAD, 0},     {16, 0x60000, 0xDEAD, 1},     {16, 0x60002, 0xBEEF, 1},
  };
  for (const Case& c : cases) {
    TileMemory m(0xDEADBEEF);
    if (c.bits == 32) {
      m.write32(c.address, c.value);
      EXPECT_EQ(m.read32(c.address), c.value) << c.address << " " << c.value;
    } else {
      m.write16(c.address, static_cast<uint16_t>(c.value));
      EXPECT_EQ(m.read16(c.address), c.value) << c.address << " " << c.value;
    }
    EXPECT_EQ(m.allocated_pages(), c.pages) << c.bits << " " << c.address << " " << c.value;
    EXPECT_EQ(m.read32(0x60004), 0xDEADBEEFu);
  }
}

TEST(TileMemory, WordsAtBothEndsOfAPageAndOfMemoryKeepTheirBytes) {
  TileMemory m(0);
  for (uint32_t address : {0x4C000u, 0x4CFFCu, 0x4D000u, 0xE7FFCu}) m.write32(address, address ^ 0x12345678);
  for (uint32_t address : {0x4C000u, 0x4CFFCu, 0x4D000u, 0xE7FFCu}) {
    EXPECT_EQ(m.read32(address), address ^ 0x12345678) << address;
    EXPECT_EQ(m.read(address, 4), (std::vector<uint8_t>{static_cast<uint8_t>(address ^ 0x78),
                                                        static_cast<uint8_t>((address >> 8) ^ 0x56),
                                                        static_cast<uint8_t>((address >> 16) ^ 0x34),
                                                        static_cast<uint8_t>((address >> 24) ^ 0x12)}))
        << address;
  }
  // Halves of a word at both ends of a page.
  m.write16(0x4D000, 0x1234);
  m.write16(0x4CFFE, 0x5678);
  EXPECT_EQ(m.read32(0x4CFFC), 0x56780000u | ((0x4CFFCu ^ 0x12345678) & 0xFFFF));
  EXPECT_EQ(m.read16(0x4D000), 0x1234u);
  EXPECT_EQ(m.read16(0x4D002), static_cast<uint16_t>((0x4D000u ^ 0x12345678) >> 16));
  // Unaligned words still cross into the next page.
  m.write32(0x4DFFE, 0xAABBCCDD);
  EXPECT_EQ(m.read32(0x4DFFE), 0xAABBCCDDu);
  EXPECT_EQ(m.read16(0x4E000), 0xAABBu);
}

TEST(TileMemory, ContainsIsExactAtBothEnds) {
  EXPECT_TRUE(TileMemory::contains(0x4C000, 4));
  EXPECT_FALSE(TileMemory::contains(0x4BFFC, 4));
  EXPECT_FALSE(TileMemory::contains(0x4BFFF, 4));
  EXPECT_TRUE(TileMemory::contains(0xE7FFC, 4));
  EXPECT_FALSE(TileMemory::contains(0xE7FFD, 4));
  EXPECT_TRUE(TileMemory::contains(0xE8000, 0));
  EXPECT_FALSE(TileMemory::contains(0xFFFFFFFF, 4));
  EXPECT_FALSE(TileMemory::contains(0x4C000, 0x9C001));
  EXPECT_TRUE(TileMemory::contains(0x4C000, 0x9C000));
}

TEST(TileMemoryDeathTest, AccessOutsideIsABrokenInvariant) {
  TileMemory m;
  EXPECT_DEATH(m.read32(0x4BFFC), "outside tile memory");
  EXPECT_DEATH(m.write32(0xE7FFE, 0), "outside tile memory");
}

}  // namespace
}  // namespace vyr_sim
