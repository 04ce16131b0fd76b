/*
 * Builds delay words, formats row records for debugging, and derives views of a finished
 * EncodedRow from its lists of address-field word indices. address_fields pairs each listed index
 * with its field mask. normalized_words clears those masks in a copy of the words, and
 * nonzero_address_word_offsets keeps the indices whose masked bits are set. Every index is read
 * through word_at, so an index at or past the end of `words` stops the program with a message
 * instead of reading out of bounds.
 */
#include "vyr_codegen/exchange/program/row.hpp"

#include <fmt/format.h>

#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/instruction.hpp"

namespace vyr_codegen::exchange::program::row {

uint32_t delay(uint32_t cycles) {
  // encode_delay_m gives no word for a count it cannot encode, and such a count stops the program
  // here. Per the tests, 0 and 0x80001 stop, while 1 gives 0x40A00000 and 0x80000 gives
  // 0x40A7FFFF.
  auto word = vyr_target::vyr21::instruction::encode_delay_m(cycles);
  if (!word) vyr_support::fatal(fmt::format("exchange row delay of {} cycles", cycles));
  return *word;
}

void SendAddress::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("SendAddress")
      .field("word_index", word_index)
      .field("transfer", transfer)
      .field("offset", offset)
      .field("unit_shift", unit_shift)
      .finish();
}

void OutgoingBaseWrite::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("OutgoingBaseWrite").field("word_index", word_index).field("register", reg).finish();
}

// It has one Return word and no address fields, so its normalised words equal its words.
EncodedRow EncodedRow::inactive() { return EncodedRow{{return_word}, {}, {}, {}}; }

namespace {

uint32_t word_at(const std::vector<uint32_t>& words, uint32_t index) {
  if (index >= words.size()) {
    vyr_support::fatal(fmt::format("exchange row address field at word {} of {}", index, words.size()));
  }
  return words[index];
}

void check_index(const std::vector<uint32_t>& words, uint32_t index) { (void)word_at(words, index); }

}  // namespace

std::vector<uint32_t> EncodedRow::normalized_words() const {
  std::vector<uint32_t> out = words;
  for (auto [index, mask] : address_fields()) {
    check_index(words, index);
    // A word listed more than once is cleared under each of its masks. For example, 0x78201FFB &
    // ~0x001FFFF8 gives 0x78200003.
    out[index] &= ~mask;
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> EncodedRow::address_fields() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  out.reserve(send_addresses.size() + receive_address_words.size());
  for (const SendAddress& s : send_addresses) out.emplace_back(s.word_index, send_address_mask);
  for (uint32_t index : receive_address_words) out.emplace_back(index, receive_address_mask);
  return out;
}

std::set<uint32_t> EncodedRow::nonzero_address_word_offsets() const {
  std::set<uint32_t> out;
  for (auto [index, mask] : address_fields()) {
    // The set drops duplicate indices and yields them in increasing order, whatever order the
    // lists hold.
    if ((word_at(words, index) & mask) != 0) out.insert(index);
  }
  return out;
}

void EncodedRow::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("EncodedRow")
      .field("words", words)
      .field("send_addresses", send_addresses)
      .field("receive_address_words", receive_address_words)
      .field("outgoing_base_writes", outgoing_base_writes)
      .finish();
}

}  // namespace vyr_codegen::exchange::program::row
