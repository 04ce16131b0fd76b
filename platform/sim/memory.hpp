// One tile's memory, 0x4C000..0xE8000, allocated page by page as it is
// written. Bytes that nothing wrote read as a poison pattern (the poison word
// repeated at every 4-byte boundary), never as zeros: a program that relies on
// memory it never filled, or on padding nobody cleared, reads garbage here as
// it would on a card.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyr_sim {

inline constexpr uint32_t tile_memory_start = 0x4C000;
inline constexpr uint32_t tile_memory_end = 0xE8000;
inline constexpr uint32_t default_poison = 0xDEADBEEF;

class TileMemory {
 public:
  static constexpr uint32_t page_bytes = 4096;
  static constexpr uint32_t page_count = (tile_memory_end - tile_memory_start) / page_bytes;

  explicit TileMemory(uint32_t poison = default_poison) : poison_(poison) {}

  // [address, address + length) lies inside tile memory.
  static bool contains(uint64_t address, uint64_t length) {
    return address >= tile_memory_start && address <= tile_memory_end && length <= tile_memory_end - address;
  }

  // Accesses outside tile memory are the caller's fault (fatal); callers
  // check `contains` first.
  void read(uint32_t address, uint8_t* out, size_t length) const;
  std::vector<uint8_t> read(uint32_t address, size_t length) const {
    std::vector<uint8_t> out(length);
    read(address, out.data(), length);
    return out;
  }
  void write(uint32_t address, const uint8_t* data, size_t length);
  // Aligned words and halves lie inside one page: they skip the chunking
  // (the exchange and the natives move most of their data this way).
  uint32_t read32(uint32_t address) const {
    if (address % 4 != 0 || !contains(address, 4)) return read32_bytes(address);
    const uint32_t at = address - tile_memory_start;
    const Page* p = page_[at / page_bytes].get();
    if (p == nullptr) return poison_;
    const uint8_t* b = p->bytes + at % page_bytes;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }
  void write32(uint32_t address, uint32_t value) {
    if (address % 4 != 0 || !contains(address, 4)) return write32_bytes(address, value);
    const uint32_t at = address - tile_memory_start;
    // An untouched page already reads the poison word there.
    if (!page_[at / page_bytes] && value == poison_) return;
    uint8_t* b = page_for_write(at / page_bytes).bytes + at % page_bytes;
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
    b[2] = static_cast<uint8_t>(value >> 16);
    b[3] = static_cast<uint8_t>(value >> 24);
  }
  // A hint that the word at `address` will be written soon: its cache line
  // is fetched meanwhile. Changes nothing; untouched pages are skipped.
  void prefetch(uint32_t address) const {
    if (!contains(address, 4)) return;
    const uint32_t at = address - tile_memory_start;
    if (const Page* p = page_[at / page_bytes].get()) __builtin_prefetch(p->bytes + at % page_bytes, 1);
  }
  uint16_t read16(uint32_t address) const {
    if (address % 2 != 0 || !contains(address, 2)) return read16_bytes(address);
    const uint32_t at = address - tile_memory_start;
    const Page* p = page_[at / page_bytes].get();
    if (p == nullptr) return static_cast<uint16_t>(poison_ >> (8 * (address % 4)));
    const uint8_t* b = p->bytes + at % page_bytes;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  void write16(uint32_t address, uint16_t value) {
    if (address % 2 != 0 || !contains(address, 2)) return write16_bytes(address, value);
    const uint32_t at = address - tile_memory_start;
    if (!page_[at / page_bytes] && value == static_cast<uint16_t>(poison_ >> (8 * (address % 4)))) return;
    uint8_t* b = page_for_write(at / page_bytes).bytes + at % page_bytes;
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
  }
  uint64_t read64(uint32_t address) const;
  void write64(uint32_t address, uint64_t value);

  uint32_t poison() const { return poison_; }
  size_t allocated_pages() const { return pages_; }
  bool empty() const { return pages_ == 0; }

 private:
  struct Page {
    uint8_t bytes[page_bytes];
  };
  uint8_t poison_byte(uint32_t address) const { return static_cast<uint8_t>(poison_ >> (8 * (address % 4))); }
  Page& page_for_write(uint32_t index) {
    auto& p = page_[index];
    return p ? *p : allocate(index);
  }
  Page& allocate(uint32_t index);
  // Accesses that may cross a page or lie outside, byte by byte.
  uint32_t read32_bytes(uint32_t address) const;
  void write32_bytes(uint32_t address, uint32_t value);
  uint16_t read16_bytes(uint32_t address) const;
  void write16_bytes(uint32_t address, uint16_t value);
  // Calls f(page index, offset in the page, bytes done, chunk bytes) for
  // each page-sized piece of [address, address + length).
  template <class F>
  void for_chunks(uint32_t address, size_t length, F&& f) const;

  uint32_t poison_;
  size_t pages_ = 0;
  std::array<std::unique_ptr<Page>, page_count> page_{};
};

}  // namespace vyr_sim
