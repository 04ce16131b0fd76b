// The Vastorn relocation types.
#include <fmt/format.h>

#include "vyr_elf/link.hpp"

namespace vyr_elf {
namespace {

// The error every bounds check reports when a field's bytes would run past the end of the window.
std::unexpected<ElfError> outside() { return std::unexpected(ElfError::link("relocation outside section")); }

// Shows in hex the quantity whose check failed, which for a scaled field may be the quotient
// rather than the value given.
std::unexpected<ElfError> unrepresentable(uint32_t type, uint64_t shown) {
  return std::unexpected(ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
}

// Testing offset against the size before subtracting means nothing wraps: offset 9 of 8 bytes
// fails the first test, and an offset near 2^64 cannot overflow as offset + width would.
bool fits(std::span<const uint8_t> window, uint64_t offset, uint64_t width) {
  return offset <= window.size() && window.size() - offset >= width;
}

std::expected<void, ElfError> write_u16(std::span<uint8_t> window, uint64_t offset, uint64_t value) {
  if (!fits(window, offset, 2)) return outside();
  object::store_u16(window.data() + offset, static_cast<uint16_t>(value));
  return {};
}

std::expected<void, ElfError> write_u64(std::span<uint8_t> window, uint64_t offset, uint64_t value) {
  if (!fits(window, offset, 8)) return outside();
  // Least significant byte first.
  for (int i = 0; i < 8; ++i) window[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  return {};
}

// Rewrites the word's bits under `mask` with `bits`, keeping the others.
std::expected<void, ElfError> merge_word(std::span<uint8_t> window, uint64_t offset, uint32_t mask, uint32_t bits) {
  // A field outside the window fails at the read, before any write; under mask 0xFFFFF, bits
  // 0xABCDE turn 0xFFFFFFFF into 0xFFFABCDE.
  auto word = read_u32(window, offset);
  if (!word) return std::unexpected(word.error());
  return write(window, offset, (*word & ~mask) | (bits & mask));
}

// Types 14 to 16: a 16-bit field holding V / scale.
std::expected<void, ElfError> scaled_u16(std::span<uint8_t> window, uint64_t offset, uint32_t type, uint64_t v,
                                         uint64_t scale) {
  // Divisibility is tested before range, so 12 at scale 8 reports 12 while 8 × 0x10000 reports the
  // quotient 0x10000.
  if (v % scale != 0) return unrepresentable(type, v);
  if (v / scale > 0xFFFF) return unrepresentable(type, v / scale);
  return write_u16(window, offset, v / scale);
}

// Types 7 and 8: a word field of `bits` bits holding V / 4.
std::expected<void, ElfError> word_address(std::span<uint8_t> window, uint64_t offset, uint32_t type, uint64_t v,
                                           unsigned bits) {
  // Example: type 7 with 0x4C010 puts 0x13004 in the low 18 bits and keeps the top 14 bits.
  if (v % 4 != 0) return unrepresentable(type, v);
  if (v / 4 >= (uint64_t{1} << bits)) return unrepresentable(type, v / 4);
  return merge_word(window, offset, (uint32_t{1} << bits) - 1, static_cast<uint32_t>(v / 4));
}

}  // namespace

std::expected<void, ElfError> write(std::span<uint8_t> window, uint64_t offset, uint32_t value) {
  if (!fits(window, offset, 4)) return outside();
  object::store_u32(window.data() + offset, value);
  return {};
}

std::expected<uint32_t, ElfError> read_u32(std::span<const uint8_t> window, uint64_t offset) {
  if (!fits(window, offset, 4)) return outside();
  return object::load_u32(window.data() + offset);
}

// Each case checks its value before writing, so a failed relocation leaves the window's bytes as
// they were; base is subtracted only by types 6 and 9.
std::expected<void, ElfError> apply_relocation(std::span<uint8_t> window, uint64_t offset, uint32_t type, uint64_t v,
                                               uint32_t base) {
  const uint64_t b = base;
  switch (type) {
    case 0: return {};
    case 1:
      // Type 1 does its own bounds test and reports an offset past the window as an
      // unrepresentable value.
      if (v > 0xFF || offset >= window.size()) return unrepresentable(type, v);
      window[offset] = static_cast<uint8_t>(v);
      return {};
    case 2:
      if (v > 0xFFFF) return unrepresentable(type, v);
      return write_u16(window, offset, v);
    case 3:
      if (v >= (uint64_t{1} << 20)) return unrepresentable(type, v);
      return merge_word(window, offset, 0xFFFFF, static_cast<uint32_t>(v));
    case 4:
      if (v > 0xFFFFFFFF) return unrepresentable(type, v);
      return write(window, offset, static_cast<uint32_t>(v));
    case 5: return write_u64(window, offset, v);
    case 6:
      // Each check reports what it tested: v below base shows v, an unaligned distance shows v −
      // base, a quotient above 0xFFFF shows the quotient.
      if (v < b) return unrepresentable(type, v);
      if ((v - b) % 4 != 0) return unrepresentable(type, v - b);
      if ((v - b) / 4 > 0xFFFF) return unrepresentable(type, (v - b) / 4);
      return write_u16(window, offset, (v - b) / 4);
    case 7: return word_address(window, offset, type, v, 18);
    case 8: return word_address(window, offset, type, v, 19);
    case 9: {
      if (v % 4 != 0) return unrepresentable(type, v);
      if (v < b) return unrepresentable(type, v);
      if (v - b > 0x3FFFF) return unrepresentable(type, (v - b) / 4);
      const uint32_t w = static_cast<uint32_t>((v - b) / 4);
      // Bits 0-11 of w go to bits 0-11 and bits 12-15 to bits 16-19; the mask keeps bits 12-15 and
      // 20-31. For w = 0x1234 over 0xABC0D000 the word becomes 0xABC1D234.
      return merge_word(window, offset, 0x000F0FFF, (w & 0xFFF) | ((w & 0xF000) << 4));
    }
    case 14: return scaled_u16(window, offset, type, v, 8);
    case 15: return scaled_u16(window, offset, type, v, 16);
    case 16: return scaled_u16(window, offset, type, v, 32);
    case 17:
      if (v >= (uint64_t{1} << 21)) return unrepresentable(type, v);
      return merge_word(window, offset, 0x1FFFFF, static_cast<uint32_t>(v));
    // Any other type, such as 10 to 13 or 18 and up, fails and writes nothing.
    default: return std::unexpected(ElfError::link(fmt::format("unknown Vastorn relocation {}", type)));
  }
}

}  // namespace vyr_elf
