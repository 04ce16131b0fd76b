/*
 * Builds ELF executables byte by byte for each class and byte order. It then checks that
 * program_headers returns the headers written, matches the project's own writer and reader on the
 * same file, and rejects each malformed input with its own message.
 */
#include "vyr_elf/program_headers.hpp"

#include <gtest/gtest.h>

#include "vyr_elf/object_writer.hpp"

namespace {

using namespace vyr_elf::object;

// A hand-made executable: header, `count` program headers, then data.
struct Layout {
  bool wide;
  bool big_endian;
};

// Stores the low `size` bytes of value. The shift picks byte i from the low end for little-endian
// and from the high end for big-endian, so 0x1234 in two big-endian bytes is 12 34.
void put(std::vector<uint8_t>& out, size_t at, uint64_t value, int size, bool big_endian) {
  for (int i = 0; i < size; ++i) {
    const int shift = 8 * (big_endian ? size - 1 - i : i);
    out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> shift);
  }
}

// The program header table starts right after the ELF header, using the exact entry size for the
// class. Every other header field stays zero, and data_bytes zero bytes follow the table.
std::vector<uint8_t> executable(Layout l, const std::vector<ProgramHeader>& headers, size_t data_bytes) {
  const size_t header = l.wide ? 64 : 52, entry = l.wide ? 56 : 32;
  std::vector<uint8_t> out(header + entry * headers.size() + data_bytes, 0);
  out[0] = 0x7F;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = l.wide ? 2 : 1;
  out[5] = l.big_endian ? 2 : 1;
  put(out, l.wide ? 32 : 28, header, l.wide ? 8 : 4, l.big_endian);
  put(out, l.wide ? 54 : 42, entry, 2, l.big_endian);
  put(out, l.wide ? 56 : 44, headers.size(), 2, l.big_endian);
  for (size_t i = 0; i < headers.size(); ++i) {
    const size_t p = header + entry * i;
    const ProgramHeader& h = headers[i];
    put(out, p, h.type, 4, l.big_endian);
    if (l.wide) {
      put(out, p + 8, h.offset, 8, l.big_endian);
      put(out, p + 16, h.virtual_address, 8, l.big_endian);
      put(out, p + 32, h.file_size, 8, l.big_endian);
      put(out, p + 40, h.memory_size, 8, l.big_endian);
    } else {
      put(out, p + 4, h.offset, 4, l.big_endian);
      put(out, p + 8, h.virtual_address, 4, l.big_endian);
      put(out, p + 16, h.file_size, 4, l.big_endian);
      put(out, p + 20, h.memory_size, 4, l.big_endian);
    }
  }
  return out;
}

TEST(ProgramHeaders, EveryClassAndByteOrder) {
  for (Layout l : {Layout{false, false}, Layout{false, true}, Layout{true, false}, Layout{true, true}}) {
    SCOPED_TRACE(fmt::format("wide {} big-endian {}", l.wide, l.big_endian));
    // Data starts after the header and both entries: 52 + 2 * 32 = 116 in the 32-bit class, 64 + 2
    // * 56 = 176 in the 64-bit one. The first segment fills all 16 data bytes. The second has no
    // file bytes and begins exactly at the end of the file, which in_bounds accepts.
    const size_t data = (l.wide ? 64 : 52) + (l.wide ? 56 : 32) * 2;
    std::vector<ProgramHeader> headers = {{1, data, 0x4C000, 16, 0x1000}, {6, data + 16, 0x50000, 0, 8}};
    auto read = program_headers(executable(l, headers, 16));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, headers);
  }
}

TEST(ProgramHeaders, AgreesWithTheProjectsOwnWriter) {
  ObjectWriter writer(machine_vastorn, type_executable);
  uint16_t s = writer.add_section(".text", sht_progbits, shf_alloc, 4, std::vector<uint8_t>(24, 7));
  writer.set_section_address(s, 0x4C000);
  writer.add_load_segment(s, 5);
  auto bytes = writer.finish();
  auto read = program_headers(bytes);
  ASSERT_TRUE(read);
  auto parsed = Object::parse(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(read->size(), parsed->segments().size());
  EXPECT_EQ((*read)[0].offset, parsed->segments()[0].offset);
  EXPECT_EQ((*read)[0].virtual_address, 0x4C000u);
  EXPECT_EQ((*read)[0].file_size, 24u);
}

TEST(ProgramHeaders, Errors) {
  const Layout le32{false, false};
  // The 52 header bytes plus one 32-byte entry put the 4 data bytes at 84, so the file is 88
  // bytes. Below, 15 bytes fail the magic check, 51 fall short of the header, and entry size 31 is
  // under 32. 83 bytes cannot hold the entry ending at 84, and a file size of 5 from 84 reaches
  // 89.
  auto good = executable(le32, {{1, 84, 0x4C000, 4, 4}}, 4);
  auto with = [&](size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"magic", with(1, 'X'), "missing ELF magic"},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 15), "missing ELF magic"},
      {"class", with(4, 3), "unknown ELF class 3"},
      {"encoding", with(5, 0), "unknown ELF data encoding 0"},
      {"header", std::vector<uint8_t>(good.begin(), good.begin() + 51), "file is too short for an ELF header"},
      {"entry size", with(42, 31), "invalid program header size"},
      {"headers", std::vector<uint8_t>(good.begin(), good.begin() + 83), "program headers out of bounds"},
      {"data", with(52 + 16, 5), "segment 0 data out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = program_headers(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Data ending exactly at the end of the file is inside it.
  EXPECT_TRUE(program_headers(good));
  // With no program headers, the result is empty before the entry size or table position is looked
  // at.
  EXPECT_TRUE(program_headers(executable(le32, {}, 0))->empty());
}

}  // namespace
