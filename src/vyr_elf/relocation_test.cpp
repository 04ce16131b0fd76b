/*
 * Checks apply_relocation against tables of cases, each run on a copy of its starting bytes with
 * base B and compared with the expected bytes or the expected error message. A failing case must
 * also leave the bytes as they were. The tests cover what each type writes, the quantity each
 * unrepresentable value reports, unknown types, fields outside the window, and the public word
 * read and write.
 */
#include <gtest/gtest.h>

#include "vyr_elf/link.hpp"

namespace {

// A multiple of 4, so type 6 and 9 values written as B + 4 × n put n in the field.
constexpr uint32_t B = 0x4C000;

struct Case {
  uint32_t type;
  uint64_t v;
  std::vector<uint8_t> before;  // the window's bytes
  std::vector<uint8_t> after;   // expected bytes; empty when an error is expected
  // Empty when success is expected; otherwise the whole message, including its "link error: "
  // prefix.
  std::string error;
  uint64_t offset = 0;
};

// Little-endian bytes of w, the order the 32-bit fields are compared in.
std::vector<uint8_t> le32(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

void check(const Case& c) {
  // Working on a copy lets the failure branch compare against the untouched starting bytes.
  std::vector<uint8_t> bytes = c.before;
  auto r = vyr_elf::apply_relocation(bytes, c.offset, c.type, c.v, B);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << "type " << c.type << " value " << c.v << ": " << r.error().message();
    EXPECT_EQ(bytes, c.after) << "type " << c.type << " value " << c.v;
  } else {
    ASSERT_FALSE(r) << "type " << c.type << " value " << c.v;
    EXPECT_EQ(r.error().message(), c.error) << "type " << c.type << " value " << c.v;
    EXPECT_EQ(bytes, c.before) << "a failed relocation writes nothing";
  }
}

// Most windows start all ones, so any bit a type keeps shows as 1 beside the bits it writes.
TEST(ApplyRelocation, FieldsAndValuesOfEveryType) {
  const std::vector<uint8_t> ones = le32(0xFFFFFFFF);
  const Case cases[] = {
      {0, 0xDEADBEEF, ones, ones, ""},
      {1, 0xAB, ones, {0xAB, 0xFF, 0xFF, 0xFF}, ""},
      {2, 0x1234, ones, {0x34, 0x12, 0xFF, 0xFF}, ""},
      {3, 0xABCDE, ones, le32(0xFFFABCDE), ""},
      {4, 0x12345678, ones, le32(0x12345678), ""},
      {5, 0x0102030405060708, std::vector<uint8_t>(8, 0xFF), {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {6, B + 4 * 0xFFFF, ones, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {6, B + 8, std::vector<uint8_t>(4, 0), {2, 0, 0, 0}, ""},
      {7, 0x4C010, ones, le32(0xFFFC0000 | (0x4C010 >> 2)), ""},
      {8, 0x7FFFC, ones, le32(0xFFF80000 | 0x1FFFF), ""},
      // Bits 0-11 of W into bits 0-11, bits 12-15 into 16-19; bits 12-15 and 20-31 kept.
      {9, B + 4 * 0xFFFF, le32(0x00000000), le32(0x000F0FFF), ""},
      {9, B + 4 * 0xFFFF, le32(0xFFF0F000), le32(0xFFFFFFFF), ""},
      {9, B + 4 * 0x1234, le32(0xABC0D000), le32(0xABC1D234), ""},
      {14, 8 * 0xFFFF, ones, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {15, 16 * 3, ones, {3, 0, 0xFF, 0xFF}, ""},
      {16, 32 * 5, ones, {5, 0, 0xFF, 0xFF}, ""},
      {17, 0x1FFFFF, le32(0), le32(0x1FFFFF), ""},
  };
  for (const Case& c : cases) check(c);
}

// Each expected message shows the value that failed its check: type 6 with B + 2 shows 2, the
// unaligned distance, while B − 4 shows the value itself.
TEST(ApplyRelocation, UnrepresentableValuesShowTheFailedQuantity) {
  const std::vector<uint8_t> w = le32(0);
  auto msg = [](uint32_t type, uint64_t shown) {
    return fmt::format("link error: unrepresentable relocation type {} value 0x{:x}", type, shown);
  };
  const Case cases[] = {
      {1, 0x100, w, {}, msg(1, 0x100)},
      {2, 0x10000, w, {}, msg(2, 0x10000)},
      {3, 0x100000, w, {}, msg(3, 0x100000)},
      {4, 0x100000000, w, {}, msg(4, 0x100000000)},
      {6, B + 4 * 0x10000, w, {}, msg(6, 0x10000)},
      {6, B - 4, w, {}, msg(6, B - 4)},
      {6, B + 2, w, {}, msg(6, 2)},
      {7, 0x4C002, w, {}, msg(7, 0x4C002)},
      {7, 4 << 18, w, {}, msg(7, 1 << 18)},
      {8, 4 << 19, w, {}, msg(8, 1 << 19)},
      {8, 0x13, w, {}, msg(8, 0x13)},
      {9, B + 4 * 0x10000, w, {}, msg(9, 0x10000)},
      {9, B - 4, w, {}, msg(9, B - 4)},
      {9, B + 6, w, {}, msg(9, B + 6)},
      {14, 12, w, {}, msg(14, 12)},
      {14, 8 * 0x10000, w, {}, msg(14, 0x10000)},
      {15, 8, w, {}, msg(15, 8)},
      {15, 16 * 0x10000, w, {}, msg(15, 0x10000)},
      {16, 48, w, {}, msg(16, 48)},
      {16, 32 * 0x10000, w, {}, msg(16, 0x10000)},
      {17, 0x200000, w, {}, msg(17, 0x200000)},
  };
  for (const Case& c : cases) check(c);
}

TEST(ApplyRelocation, UnknownTypes) {
  // Types between and past the handled ones; each message names the type.
  for (uint32_t type : {10u, 11u, 12u, 13u, 18u, 255u, 0x10000u}) {
    check({type, 0, le32(0), {}, fmt::format("link error: unknown Vastorn relocation {}", type)});
  }
}

// Widths are checked against the window: 2 bytes at offset 2 of 3, 8 bytes in 4, and an offset
// near 2^64 that would wrap if offset and width were added.
TEST(ApplyRelocation, FieldsOutsideTheWindow) {
  const std::string outside = "link error: relocation outside section";
  const std::vector<uint8_t> three = {0, 0, 0};
  const Case cases[] = {
      {4, 1, three, {}, outside},
      {3, 1, three, {}, outside},
      {9, B, three, {}, outside},
      {2, 1, three, {}, outside, 2},
      {5, 1, le32(0), {}, outside},
      {4, 1, le32(0), {}, outside, 1},
      {4, 1, le32(0), {}, outside, 0xFFFFFFFFFFFFFFF0ull},
      // Type 1 reports an offset outside the window as an unrepresentable value.
      {1, 7, three, {}, "link error: unrepresentable relocation type 1 value 0x7", 3},
      // The value tests come before the bounds test.
      {4, 0x100000000, three, {}, "link error: unrepresentable relocation type 4 value 0x100000000"},
  };
  for (const Case& c : cases) check(c);
  // Type 1 at the last byte still fits, so its refusal at offset 3 above comes from the bound
  // alone.
  std::vector<uint8_t> ok = three;
  EXPECT_TRUE(vyr_elf::apply_relocation(ok, 2, 1, 9, B));
  EXPECT_EQ(ok, (std::vector<uint8_t>{0, 0, 9}));
}

// Offset 4 of 8 fits a word exactly; 5 runs one byte over, 8 leaves no room and 9 lies past the
// end.
TEST(WordAccess, ReadAndWriteInsideTheWindowOnly) {
  std::vector<uint8_t> bytes(8, 0);
  ASSERT_TRUE(vyr_elf::write(bytes, 4, 0x11223344));
  EXPECT_EQ(*vyr_elf::read_u32(bytes, 4), 0x11223344u);
  EXPECT_EQ(vyr_elf::write(bytes, 5, 1).error().message(), "link error: relocation outside section");
  EXPECT_EQ(vyr_elf::read_u32(bytes, 8).error().message(), "link error: relocation outside section");
  EXPECT_EQ(vyr_elf::read_u32(bytes, 9).error().message(), "link error: relocation outside section");
}

}  // namespace
