/*
 * Keeps one tile's memory as pages allocated on demand. for_chunks splits a byte range into
 * per-page pieces. read fills missing pages with the poison pattern. write allocates a page only
 * when the bytes change what that page already reads. The byte-wise 16- and 32-bit helpers here go
 * through read and write, which check the range. read64 and write64 each split into two 32-bit
 * accesses.
 */
#include "sim/memory.hpp"

#include <cstring>

#include "vyr_support/fatal.hpp"

namespace vyr_sim {

namespace {
// contains works in 64 bits, so address + length cannot wrap; an access leaving tile memory ends
// the run instead of returning.
void check(uint32_t address, size_t length) {
  if (!TileMemory::contains(address, length)) vyr_support::fatal("simulated tile memory access outside tile memory");
}
}  // namespace

template <class F>
void TileMemory::for_chunks(uint32_t address, size_t length, F&& f) const {
  check(address, length);
  size_t done = 0;
  while (done < length) {
    // Example: address 0x4CFFC, length 8 gives at 0xFFC, page 0, within 0xFFC, a first chunk of 4;
    // the next pass has at 0x1000, page 1, within 0, chunk 4.
    const uint32_t at = address + static_cast<uint32_t>(done) - tile_memory_start;
    const uint32_t index = at / page_bytes, within = at % page_bytes;
    const size_t chunk = std::min<size_t>(length - done, page_bytes - within);
    f(index, within, done, chunk);
    done += chunk;
  }
}

TileMemory::Page& TileMemory::allocate(uint32_t index) {
  auto& p = page_[index];
  p.reset(new Page);  // left uninitialised: the pattern fills it whole
  // Page starts are 4-byte aligned, so the pattern starts at the poison's
  // lowest byte: the page is the pattern's four bytes over and over.
  const uint8_t word[4] = {poison_byte(0), poison_byte(1), poison_byte(2), poison_byte(3)};
  uint8_t* bytes = p->bytes;
  for (uint32_t i = 0; i < page_bytes; i += 4) std::memcpy(bytes + i, word, 4);
  // Only page_for_write reaches here, and only for an empty slot, so each page is counted once.
  ++pages_;
  return *p;
}

void TileMemory::read(uint32_t address, uint8_t* out, size_t length) const {
  for_chunks(address, length, [&](uint32_t index, uint32_t within, size_t done, size_t chunk) {
    if (const auto& p = page_[index]) {
      std::memcpy(out + done, p->bytes + within, chunk);
    } else {
      // Page starts are multiples of 4, so within keeps the address's place in its word and the
      // bytes match what an allocated page would hold.
      for (size_t i = 0; i < chunk; ++i) out[done + i] = poison_byte(within + static_cast<uint32_t>(i));
    }
  });
}

void TileMemory::write(uint32_t address, const uint8_t* data, size_t length) {
  for_chunks(address, length, [&](uint32_t index, uint32_t within, size_t done, size_t chunk) {
    if (!page_[index]) {
      // Writing what an untouched page reads already allocates nothing.
      bool same = true;
      for (size_t i = 0; i < chunk && same; ++i) same = data[done + i] == poison_byte(within + static_cast<uint32_t>(i));
      // Returning skips only this chunk; the write's other pages are still compared or written.
      if (same) return;
    }
    std::memcpy(page_for_write(index).bytes + within, data + done, chunk);
  });
}

uint32_t TileMemory::read32_bytes(uint32_t address) const {
  uint8_t b[4];
  read(address, b, 4);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void TileMemory::write32_bytes(uint32_t address, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  write(address, b, 4);
}

uint16_t TileMemory::read16_bytes(uint32_t address) const {
  uint8_t b[2];
  read(address, b, 2);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void TileMemory::write16_bytes(uint32_t address, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  write(address, b, 2);
}

uint64_t TileMemory::read64(uint32_t address) const {
  // Little-endian: the low word is at address. Each half takes the aligned path or the byte path
  // on its own.
  return static_cast<uint64_t>(read32(address)) | static_cast<uint64_t>(read32(address + 4)) << 32;
}

void TileMemory::write64(uint32_t address, uint64_t value) {
  write32(address, static_cast<uint32_t>(value));
  write32(address + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace vyr_sim
