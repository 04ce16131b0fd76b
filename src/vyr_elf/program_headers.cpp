/*
 * Parses only the ELF identification bytes, the three header fields that locate the program header
 * table, and each entry's type, offset, address and sizes. Field offsets are chosen by class and
 * byte order by encoding. Each read follows a size or bounds check, so Reader never indexes past
 * the span.
 */
#include "vyr_elf/program_headers.hpp"

#include <fmt/format.h>

namespace vyr_elf::object {

namespace {

std::unexpected<ObjectError> fail(std::string text) { return std::unexpected(ObjectError(std::move(text))); }

// Reads unsigned numbers of the file's byte order; the caller checks bounds.
struct Reader {
  std::span<const uint8_t> bytes;
  bool big_endian;

  // Builds the value most significant byte first. Big-endian takes at, at+1, and so on;
  // little-endian walks from at+size-1 down, so bytes 34 12 read as 0x1234.
  uint64_t read(uint64_t at, int size) const {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      const uint64_t byte = bytes[at + static_cast<uint64_t>(big_endian ? i : size - 1 - i)];
      v = (v << 8) | byte;
    }
    return v;
  }
};

// Written as a subtraction rather than offset + size <= length, so a huge offset or size cannot
// wrap around and pass.
bool in_bounds(uint64_t offset, uint64_t size, size_t length) { return offset <= length && size <= length - offset; }

}  // namespace

std::expected<std::vector<ProgramHeader>, ObjectError> program_headers(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return fail("missing ELF magic");
  }
  const uint8_t file_class = bytes[4], encoding = bytes[5];
  if (file_class != 1 && file_class != 2) return fail(fmt::format("unknown ELF class {}", file_class));
  if (encoding != 1 && encoding != 2) return fail(fmt::format("unknown ELF data encoding {}", encoding));
  const bool wide = file_class == 2;
  const Reader r{bytes, encoding == 2};
  // Header and program header layouts of the two classes.
  const size_t header_size = wide ? 64 : 52;
  const size_t entry_size = wide ? 56 : 32;
  if (bytes.size() < header_size) return fail("file is too short for an ELF header");
  // e_phoff, e_phentsize and e_phnum sit at these offsets in the 64- and 32-bit headers as ELF
  // lays them out.
  const uint64_t phoff = wide ? r.read(32, 8) : r.read(28, 4);
  const uint64_t phentsize = r.read(wide ? 54 : 42, 2);
  const uint64_t phnum = r.read(wide ? 56 : 44, 2);

  std::vector<ProgramHeader> headers;
  if (phnum == 0) return headers;
  if (phentsize < entry_size) return fail("invalid program header size");
  // Both factors come from 16-bit fields, so their product cannot overflow. The stride is
  // phentsize, so entries longer than the known layout are stepped over correctly.
  if (!in_bounds(phoff, phentsize * phnum, bytes.size())) return fail("program headers out of bounds");
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t p = phoff + phentsize * i;
    ProgramHeader h;
    h.type = static_cast<uint32_t>(r.read(p, 4));
    if (wide) {
      h.offset = r.read(p + 8, 8);
      h.virtual_address = r.read(p + 16, 8);
      h.file_size = r.read(p + 32, 8);
      h.memory_size = r.read(p + 40, 8);
    } else {
      h.offset = r.read(p + 4, 4);
      h.virtual_address = r.read(p + 8, 4);
      h.file_size = r.read(p + 16, 4);
      h.memory_size = r.read(p + 20, 4);
    }
    if (!in_bounds(h.offset, h.file_size, bytes.size())) return fail(fmt::format("segment {} data out of bounds", i));
    headers.push_back(h);
  }
  return headers;
}

}  // namespace vyr_elf::object
