// Exchange rows: the 32-bit instruction words one tile runs during one
// exchange phase, and the record of a finished row with the word indices of
// its patchable address fields.
//
// Word forms, tested in this order (the first match decides):
//   Return        0x43A00000                                      0 cycles
//   Delay         0x40A00000 + (n - 1), n = 1..=0x80000           n cycles
//   SetImmediate  0x19000000 | reg << 20 | 20-bit value           1 cycle
//   WriteBase     0x430080A7 (outgoing) / 0x430080A4 (incoming) | reg << 20, 13 cycles
//   XPIC control  0x64000000 | (n - 1) << 14 | 14-bit value, n = 1..=4096
//   PIC control   0x60000000 | (n - 1) << 19 | 19-bit value, n = 1..=128
//   SENDPICP      two words; the first >= 0xF0000000                n = 1..=64
//   Pic send      0x70100000 | (n - 1) << 21 | stream bit 19 | value bits
//   Explicit send 0x78000000 | (n - 1) << 21 | address field << 3 | control
//   Offset send   0x70000000 | 12-bit n - 1 in bits 21..26 (low) and 14..19 (high)
//   Sync          0x41800000 | byte
// A send moves one unit per cycle: 4 bytes, or 8 when bit 2 of its control is
// set. A control carried by a standalone control word takes effect at the
// word's end; one carried by a send takes effect one cycle after it starts.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange::program::row {

inline constexpr uint32_t return_word = 0x43A00000;
inline constexpr uint32_t delay_base = 0x40A00000;
inline constexpr uint32_t max_delay = 0x80000;
inline constexpr uint32_t outgoing_base_word = 0x430080A7;
inline constexpr uint32_t incoming_base_word = 0x430080A4;
inline constexpr uint32_t base_write_cycles = 13;
inline constexpr uint32_t pic_control_word = 0x60000000;
inline constexpr uint32_t xpic_control_word = 0x64000000;
inline constexpr uint32_t max_pic_control_cycles = 128;
inline constexpr uint32_t max_xpic_control_cycles = 4096;
inline constexpr uint32_t picpair_word = 0xF0000000;
inline constexpr uint32_t pic_send_word = 0x70100000;
inline constexpr uint32_t explicit_send_word = 0x78000000;
inline constexpr uint32_t offset_send_word = 0x70000000;
inline constexpr uint32_t sync_word = 0x41800000;
inline constexpr uint32_t max_explicit_units = 64;
inline constexpr uint32_t max_offset_units = 4096;

// Address fields: bits 3..20 of a send word (source address >> unit shift),
// bits 0..17 of a receive-address word (destination address / 4).
inline constexpr uint32_t send_address_mask = 0x001FFFF8;
inline constexpr uint32_t receive_address_mask = 0x0003FFFF;

constexpr bool is_explicit_send(uint32_t w) { return w >= explicit_send_word; }
constexpr bool is_pic_control(uint32_t w) { return (w & 0xFC000000) == pic_control_word; }
constexpr bool is_xpic_control(uint32_t w) { return (w & 0xFC000000) == xpic_control_word; }

// The delay word of `cycles` (1..=0x80000).
uint32_t delay(uint32_t cycles);
// `word` (an Explicit send or SENDPICP first word) with its 6-bit count field
// set for `units` (1..=64).
constexpr uint32_t with_send_count(uint32_t word, uint32_t units) {
  return (word & ~(0x3Fu << 21)) | ((units - 1) << 21);
}
// An Offset send of `units` (1..=4096) with operand 0.
constexpr uint32_t offset_send(uint32_t units, uint32_t control) {
  const uint32_t n = units - 1;
  return offset_send_word | (control & 7) | (n & 0x3F) << 21 | (n >> 6) << 14;
}
// An Explicit send of `units` (1..=64) with address field 0.
constexpr uint32_t explicit_send(uint32_t units, uint32_t control) {
  return explicit_send_word | (units - 1) << 21 | (control & 7);
}
// The two words of a SENDPICP: a 19-bit PIC value and a 14-bit XPIC value.
constexpr std::pair<uint32_t, uint32_t> picpair(uint32_t units, uint32_t control, uint32_t address_field,
                                                uint32_t pic, uint32_t xpic) {
  return {picpair_word | ((pic >> 18) & 1) << 27 | (units - 1) << 21 | (address_field & 0x3FFFF) << 3 |
              (control & 7),
          (xpic & 0x3FFF) << 18 | (pic & 0x3FFFF)};
}

struct SendAddress {
  uint32_t word_index = 0;
  // The sending transfer's identifier, copied from its plan.
  uint32_t transfer = 0;
  // Bytes of the payload sent by earlier words of the same message.
  uint32_t offset = 0;
  uint8_t unit_shift = 2;

  bool operator==(const SendAddress&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct OutgoingBaseWrite {
  uint32_t word_index = 0;
  uint8_t reg = 0;

  bool operator==(const OutgoingBaseWrite&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One tile's finished row. Every index in the three lists is below the length
// of `words`, and each list is in increasing word order.
struct EncodedRow {
  std::vector<uint32_t> words;
  std::vector<SendAddress> send_addresses;
  std::vector<uint32_t> receive_address_words;
  std::vector<OutgoingBaseWrite> outgoing_base_writes;

  // The row of a tile that takes no part in a phase.
  static EncodedRow inactive();

  EncodedRow clone() const { return *this; }
  std::vector<uint32_t> into_words() && { return std::move(words); }
  // The words with every patchable address field cleared: rows that differ
  // only in buffer addresses normalise to the same list.
  std::vector<uint32_t> normalized_words() const;
  // (word index, field mask): the send-address words, then the
  // receive-address words.
  std::vector<std::pair<uint32_t, uint32_t>> address_fields() const;
  // The word indices whose address field holds a nonzero address.
  std::set<uint32_t> nonzero_address_word_offsets() const;

  bool operator==(const EncodedRow&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_codegen::exchange::program::row
