/*
 * Rewrites an encoded exchange phase so that one row serves every iteration of a structured
 * repeat. relocate_repeat_rows first weighs each transfer by its send words and lets
 * repeat_outgoing_bases pick each tile's base. base_list then turns a tile's base into one address
 * per iteration, and iteration_words derives from it each varying send's address field per
 * iteration. Row words keep iteration 0's value, and words that differ across iterations become
 * patches.
 */
#include "vyr_codegen/exchange/relocation.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::exchange {
namespace {

// Only bits 3..20, the send's address field, change between iterations.
constexpr uint32_t address_field_mask = 0xFFE00007;
// The largest scaled address the 18-bit field holds; anything above it is an address error.
constexpr uint32_t max_address_field = 0x3FFFF;

LoweringResult<std::vector<uint32_t>> base_list(const OutgoingBase& base, const RepeatSourceBases& bases) {
  // With no base the list is empty, and iteration_words then takes base 0 for every iteration.
  if (!base) return std::vector<uint32_t>{};
  const auto it = bases.find(base->first);
  if (it == bases.end() || it->second.empty()) {
    vyr_support::fatal("outgoing base shard has no repeat source bases");
  }
  std::vector<uint32_t> list;
  list.reserve(it->second.size());
  for (uint32_t entry : it->second) {
    // The sum is widened to 64 bits so that an entry past 32 bits is an overflow error, not a
    // wrap: 0xFFFFFFC0 plus 0x40 fails here.
    const uint64_t sum = uint64_t{entry} + base->second;
    if (sum > UINT32_MAX) return std::unexpected(ExchangeLoweringError::overflow());
    list.push_back(static_cast<uint32_t>(sum));
  }
  return list;
}

// The send word for each iteration.
LoweringResult<std::vector<uint32_t>> iteration_words(uint32_t word, const program::row::SendAddress& s,
                                                      const PendingTransfer& t, std::span<const uint32_t> base) {
  // A shorter list repeats its first entry for later iterations; with neither list varying there
  // is one word.
  const size_t n = std::max(t.source_addresses.size(), std::max<size_t>(base.size(), 1));
  std::vector<uint32_t> words;
  words.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t a = base.empty() ? 0 : base[k < base.size() ? k : 0];
    const uint32_t c = t.source_addresses[k < t.source_addresses.size() ? k : 0];
    if (c < a) return std::unexpected(ExchangeLoweringError::overflow());
    // g is the source's distance above its iteration's base plus the send offset: source 0x50040,
    // base 0x50040 and offset 0x10 give g = 0x10, so the field is 0x10 >> 2 = 4.
    const uint64_t g = uint64_t{c - a} + s.offset;
    if (g > UINT32_MAX) return std::unexpected(ExchangeLoweringError::overflow());
    const uint32_t unit = uint32_t{1} << s.unit_shift;
    // g must be whole units of 1 << unit_shift: 0x4 passes in 4-byte units but fails in 8-byte
    // ones.
    if (g % unit != 0 || (g >> s.unit_shift) > max_address_field) {
      return std::unexpected(
          ExchangeLoweringError::exchange(program::ExchangeError::address(static_cast<uint32_t>(g))));
    }
    // Adding is enough because the mask clears bits 3..20 and keeps the rest of the send word.
    words.push_back((word & address_field_mask) + (static_cast<uint32_t>(g >> s.unit_shift) << 3));
  }
  return words;
}

}  // namespace

LoweringResult<void> relocate_repeat_rows(PhysicalExchangePhase& phase, std::span<const PendingTransfer> transfers,
                                          const ShardAddresses& addresses, const RepeatSourceBases& bases) {
  // A transfer weighs as many send words as carry its address.
  std::vector<size_t> weights(transfers.size(), 0);
  for (const auto& row : phase.rows) {
    for (const auto& s : row.send_addresses) {
      if (s.transfer >= transfers.size()) vyr_support::fatal("send address names a missing transfer");
      ++weights[s.transfer];
    }
  }
  const auto tiles = static_cast<uint16_t>(phase.rows.size());
  phase.outgoing_bases = repeat_outgoing_bases(transfers, weights, addresses, tiles);
  std::vector<std::vector<ExchangeRowPatch>> patches(phase.rows.size());
  for (size_t tile = 0; tile < phase.rows.size(); ++tile) {
    auto& row = phase.rows[tile];
    const OutgoingBase& base = phase.outgoing_bases[tile];
    // A tile given no base turns its repeat-base selects into the fixed base word and register, so
    // its sends stay absolute.
    if (!base) {
      for (auto& write : row.outgoing_base_writes) {
        if (write.reg != repeat_base_register) continue;
        row.words[write.word_index] = fixed_outgoing_base_word;
        write.reg = fixed_base_register;
      }
    }
    VYR_TRY_ASSIGN(list, base_list(base, bases));
    for (const auto& s : row.send_addresses) {
      const PendingTransfer& t = transfers[s.transfer];
      if (!t.varying_source()) continue;
      uint32_t& word = row.words[s.word_index];
      VYR_TRY_ASSIGN(words, iteration_words(word, s, t, list));
      // Without a base the row already holds absolute addresses, so the computed word for
      // iteration 0 must equal it.
      if (list.empty() && words[0] != word) {
        return std::unexpected(
            ExchangeLoweringError::incompatible_repeat_rows("relocation changes the first iteration"));
      }
      word = words[0];
      // A pair of neighbours that differ means the words vary; uniform words need no patch, since
      // the row already holds them.
      if (std::adjacent_find(words.begin(), words.end(), std::not_equal_to<>()) != words.end()) {
        patches[tile].push_back(ExchangeRowPatch{std::move(words), s.word_index});
      }
    }
  }
  phase.row_patches = std::move(patches);
  return {};
}

}  // namespace vyr_codegen::exchange
