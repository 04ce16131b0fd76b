/*
 * Checks the word builders against known encodings and checks the EncodedRow views. Normalising
 * must clear only the listed address fields, nonzero offsets must come from those fields, and an
 * index past the words or a delay out of range must stop the program.
 */
#include "vyr_codegen/exchange/program/row.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::exchange::program::row;

TEST(EncodedRow, InactiveIsASingleReturn) {
  EncodedRow row = EncodedRow::inactive();
  EXPECT_EQ(row.words, std::vector<uint32_t>{0x43A00000});
  EXPECT_TRUE(row.send_addresses.empty());
  EXPECT_TRUE(row.receive_address_words.empty());
  EXPECT_TRUE(row.outgoing_base_writes.empty());
  // A row with no address fields normalises to its words unchanged.
  EXPECT_EQ(row.normalized_words(), std::vector<uint32_t>{0x43A00000});
  EXPECT_TRUE(row.nonzero_address_word_offsets().empty());
}

TEST(EncodedRow, ZeroAddressesNormaliseToTheWords) {
  // An Explicit send and a PIC pointer whose address fields are 0.
  EncodedRow row{{0x40A00009, 0x78200003, 0x60380000, 0x43A00000}, {{1, 0, 0, 2}}, {2}, {}};
  // 0x78200003 & 0x001FFFF8 and 0x60380000 & 0x0003FFFF are both 0, so no offset is nonzero and
  // nothing is cleared.
  EXPECT_TRUE(row.nonzero_address_word_offsets().empty());
  EXPECT_EQ(row.normalized_words(), row.words);
}

TEST(EncodedRow, NormalisingClearsOnlyTheAddressFields) {
  EncodedRow row{{0x78201FFB, 0x60383FFF, 0x43A00000}, {{0, 0, 0, 2}}, {1}, {}};
  // 0x78201FFB loses 0x1FF8 and becomes 0x78200003, and 0x60383FFF loses 0x3FFF and becomes
  // 0x60380000; the count and control bits stay.
  EXPECT_EQ(row.normalized_words(), (std::vector<uint32_t>{0x78200003, 0x60380000, 0x43A00000}));
  EXPECT_EQ(row.nonzero_address_word_offsets(), (std::set<uint32_t>{0, 1}));
  // The row itself is unchanged.
  EXPECT_EQ(row.words[0], 0x78201FFBu);
}

TEST(EncodedRow, SendpicpFieldsKeepTheirOtherBits) {
  // First word: PIC bit 18, 64 units, address field 0x3FFFF, control 7.
  // Second word: XPIC value 0x3FFF, PIC low bits 0x3FFFF.
  EncodedRow row{{0xFFFFFFFF, 0xFFFFFFFF, 0x43A00000}, {{0, 4, 0, 3}}, {1}, {}};
  // Only word_index of a SendAddress is read here, so transfer 4 and unit_shift 3 change neither
  // result.
  const std::vector<uint32_t> normalized = row.normalized_words();
  EXPECT_EQ(normalized[0], 0xFFE00007u);  // bits 27..31, 21..26 and 0..2
  EXPECT_EQ(normalized[1], 0xFFFC0000u);  // the XPIC value in bits 18..31
  EXPECT_EQ(row.nonzero_address_word_offsets(), (std::set<uint32_t>{0, 1}));
}

TEST(EncodedRow, RowsDifferingOnlyInAddressesNormaliseAlike) {
  EncodedRow a{{0x78200803, 0x60000100, 0x43A00000}, {{0, 0, 0, 2}}, {1}, {}};
  EncodedRow b{{0x78201003, 0x60000200, 0x43A00000}, {{0, 0, 0, 2}}, {1}, {}};
  EXPECT_NE(a.words, b.words);
  // The send fields 0x800 and 0x1000 and the receive fields 0x100 and 0x200 are all cleared,
  // leaving 0x78200003 and 0x60000000 in both rows.
  EXPECT_EQ(a.normalized_words(), b.normalized_words());
  // A change outside the fields is kept.
  EncodedRow c{{0x78400803, 0x60000100, 0x43A00000}, {{0, 0, 0, 2}}, {1}, {}};
  // c's count field in bits 21..26 is 2 (three units) against a's 1, and those bits lie outside
  // the mask.
  EXPECT_NE(a.normalized_words(), c.normalized_words());
}

TEST(EncodedRow, AddressFieldsListSendsThenReceives) {
  EncodedRow row{{0x60000001, 0x78200008, 0x60000000, 0x78200000, 0x43A00000},
                 {{1, 0, 0, 2}, {3, 1, 4, 2}},
                 {0, 2},
                 {}};
  // Pairs follow list order, not word order: send indices 1 and 3 come first, then receive indices
  // 0 and 2.
  EXPECT_EQ(row.address_fields(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                      {1, 0x001FFFF8}, {3, 0x001FFFF8}, {0, 0x0003FFFF}, {2, 0x0003FFFF}}));
  // Only words 0 (receive field 1) and 1 (send field 1) hold an address.
  EXPECT_EQ(row.nonzero_address_word_offsets(), (std::set<uint32_t>{0, 1}));
}

TEST(EncodedRow, CloneAndIntoWords) {
  EncodedRow row{{0x78200008, 0x43A00000}, {{0, 2, 0, 2}}, {}, {{1, 6}}};
  EncodedRow copy = row.clone();
  copy.words[0] = 0;
  copy.outgoing_base_writes[0].reg = 15;
  EXPECT_EQ(row.words[0], 0x78200008u);
  EXPECT_EQ(row.outgoing_base_writes[0].reg, 6);
  // into_words is rvalue-qualified, so the row must be moved to call it.
  EXPECT_EQ(std::move(row).into_words(), (std::vector<uint32_t>{0x78200008, 0x43A00000}));
}

TEST(EncodedRow, DebugForm) {
  EncodedRow row{{1}, {{0, 2, 8, 3}}, {0}, {{0, 6}}};
  EXPECT_EQ(vyr_support::debug(row),
            "EncodedRow { words: [1], send_addresses: [SendAddress { word_index: 0, transfer: 2, offset: 8, "
            "unit_shift: 3 }], receive_address_words: [0], outgoing_base_writes: [OutgoingBaseWrite { word_index: "
            "0, register: 6 }] }");
}

TEST(RowWords, Builders) {
  EXPECT_EQ(delay(1), 0x40A00000u);
  EXPECT_EQ(delay(0x80000), 0x40A7FFFFu);
  // Here n = 4095; its low 6 bits (0x3F) go to bits 21..26 and its high 6 bits (0x3F) go to bits
  // 14..19.
  EXPECT_EQ(offset_send(4096, 1), 0x77EFC001u);
  EXPECT_EQ(offset_send(65, 3), 0x70004003u);
  // n = 35 = 0x23 fits the low field alone, since 0x23 << 21 = 0x4600000.
  EXPECT_EQ(offset_send(36, 1), 0x74600001u);
  EXPECT_EQ(explicit_send(64, 7), 0x7FE00007u);
  EXPECT_EQ(with_send_count(0x7FE00801, 1), 0x78000801u);
  // Bit 18 of the PIC value lands in bit 27 of the first word. Its low 18 bits, all 0 here, fill
  // the second word below the XPIC value.
  EXPECT_EQ(picpair(64, 0, 0, 0x40000, 0x3FFF), (std::pair<uint32_t, uint32_t>{0xFFE00000, 0xFFFC0000}));
  EXPECT_EQ(picpair(1, 5, 0x3FFFF, 0x3FFFF, 1), (std::pair<uint32_t, uint32_t>{0xF01FFFFD, 0x0007FFFF}));
}

TEST(RowWordsDeathTest, DelayOutsideItsRangeStops) {
  // The message prints the count in decimal, so 0x80001 appears as 524289.
  EXPECT_DEATH((void)delay(0), "exchange row delay of 0 cycles");
  EXPECT_DEATH((void)delay(0x80001), "exchange row delay of 524289 cycles");
}

TEST(EncodedRowDeathTest, AnAddressFieldPastTheWordsStops) {
  // Receive index 1 is past the single Return word, so word_at stops before reading it.
  EncodedRow row{{0x43A00000}, {}, {1}, {}};
  EXPECT_DEATH((void)row.normalized_words(), "exchange row address field at word 1 of 1");
}

}  // namespace
