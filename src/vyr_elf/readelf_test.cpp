// The stand-in compiler writes its objects with the same ELF writer whose
// reader the linker uses, so a fault shared by both would pass every other
// test. Here binutils' readelf reads what the writer wrote, and its view of
// sections, symbols, relocations and segments must match the reader's.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "vyr_elf/link.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/object_writer.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace obj = vyr_elf::object;
using Words = std::vector<std::string>;
using vyr_support::testing::ScopedDirectory;

// Splits on runs of whitespace, which turns readelf's column-aligned output into comparable words.
Words split(const std::string& line) {
  std::istringstream in(line);
  Words out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Parses a hexadecimal word, as readelf prints addends; std::stoul throws when the text begins
// with no hexadecimal digit.
uint32_t hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

// readelf's report of the file, one line per entry; its output goes through
// a file in `scratch`.
std::vector<std::string> readelf(const fs::path& file, const Words& options, const ScopedDirectory& scratch) {
  // VYR_READELF is a path set when the build is configured; an empty one fails the calling test
  // instead of running anything.
  const fs::path readelf_program = VYR_READELF;
  if (readelf_program.empty()) {
    ADD_FAILURE() << "readelf was not found when the build was configured (scripts/bootstrap installs binutils)";
    return {};
  }
  const fs::path out = scratch / (file.filename().string() + ".readelf");
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // -W keeps each entry on one full-width line, which the parsers below rely on when they split
  // columns.
  Words arguments = {"-W"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(file.string());
  auto r = vyr_elf::run({readelf_program, arguments, fd}, "readelf");
  close(fd);
  // A failed run is recorded, but the report file is still read, so the caller gets whatever
  // readelf wrote, possibly nothing.
  EXPECT_TRUE(r) << r.error().message();
  std::istringstream text(vyr_elf::testing::read_text(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string type_name(uint32_t type) {
  switch (type) {
    case obj::sht_null: return "NULL";
    case obj::sht_progbits: return "PROGBITS";
    case obj::sht_symtab: return "SYMTAB";
    case obj::sht_strtab: return "STRTAB";
    case obj::sht_rela: return "RELA";
    case obj::sht_nobits: return "NOBITS";
    case obj::sht_rel: return "REL";
  }
  return "?";
}

// readelf's flag letters, in its order.
std::string flag_letters(uint32_t flags) {
  // Section flag bits as ELF defines them, each paired with readelf's letter. Testing them in this
  // order yields readelf's letter order, so alloc plus execinstr (0x2 | 0x4) gives "AX".
  const std::pair<uint32_t, char> letters[] = {{0x1, 'W'},   {0x2, 'A'},   {0x4, 'X'},   {0x10, 'M'},
                                               {0x20, 'S'},  {0x40, 'I'},  {0x80, 'L'},  {0x100, 'O'},
                                               {0x200, 'G'}, {0x400, 'T'}, {0x800, 'C'}};
  std::string out;
  for (auto [bit, letter] : letters) {
    if (flags & bit) out.push_back(letter);
  }
  return out;
}

// "[Nr] Name Type Addr Off Size ES Flg Lk Inf Al", the name and flags possibly empty.
std::string section_line(const obj::Section& s) {
  // Widths follow readelf's -W columns for a 32-bit file: eight hex digits of address, six of
  // offset and size, two of entry size. Link, info and alignment stay decimal.
  return fmt::format("{} {} {:08x} {:06x} {:06x} {:02x} {} {} {} {}", s.name.value_or("?"), type_name(s.type),
                     s.address, s.offset, s.size, s.entry_size, flag_letters(s.flags), s.link, s.info, s.alignment);
}

std::vector<std::string> readelf_sections(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t close = line.find(']');
    // Only table rows are kept: they start with two spaces and '[' and contain ']', and the "[Nr]"
    // heading is skipped. Splitting after ']' drops the row number, whose padding varies.
    if (line.find("  [") != 0 || close == std::string::npos || line.find("[Nr]") != std::string::npos) continue;
    Words w = split(line.substr(close + 1));
    // An empty name (section 0) or no flags leave a column out.
    static const std::set<std::string> types = {"NULL", "PROGBITS", "SYMTAB", "STRTAB", "RELA", "NOBITS", "REL"};
    // readelf prints nothing for an empty name, so a row whose first word is a type gets an empty
    // name put back in front.
    if (!w.empty() && types.contains(w[0])) w.insert(w.begin(), "");
    // A full row has ten words, and nine means the flag column was empty, so the gap is restored
    // before Lk. Section 0 lacks both: eight words, nine after the name, ten after the flags.
    if (w.size() == 9) w.insert(w.begin() + 6, "");
    std::string joined;
    for (size_t i = 0; i < w.size(); ++i) joined += (i ? " " : "") + w[i];
    out.push_back(joined);
  }
  return out;
}

std::string symbol_type(uint8_t type) {
  switch (type) {
    case obj::stt_notype: return "NOTYPE";
    case obj::stt_object: return "OBJECT";
    case obj::stt_func: return "FUNC";
    case obj::stt_section: return "SECTION";
    case obj::stt_file: return "FILE";
  }
  return "?";
}

std::string symbol_binding(uint8_t binding) {
  switch (binding) {
    case obj::stb_local: return "LOCAL";
    case obj::stb_global: return "GLOBAL";
    case obj::stb_weak: return "WEAK";
  }
  return "?";
}

// "Num Value Size Type Bind Ndx Name"; readelf names a section symbol after
// its section.
std::string symbol_line(const obj::Object& o, const obj::Symbol& s) {
  // Matches readelf's Ndx column: UND, ABS, or the section index in decimal.
  std::string index = s.is_undefined() ? "UND" : s.is_absolute() ? "ABS" : std::to_string(s.section);
  std::string name;
  if (s.type() == obj::stt_section) {
    name = o.sections()[s.section].name.value_or("?");
  } else {
    name = std::string(o.symbol_name(s).value_or("?"));
  }
  return fmt::format("{}: {:08x} {} {} {} {} {}", s.index, s.value, s.size, symbol_type(s.type()),
                     symbol_binding(s.binding()), index, name);
}

std::vector<std::string> readelf_symbols(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool in_table = false;
  for (const std::string& line : lines) {
    // Every line after the first symbol table heading is a candidate row; the "Num:" column
    // heading is skipped.
    if (line.starts_with("Symbol table")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.find("Num:") != std::string::npos) continue;
    Words w = split(line);
    // Lines of fewer than seven words are not symbol rows. Entry 0 is dropped so that readelf's
    // rows line up with the reader's symbol list.
    if (w.size() < 7 || w[0] == "0:") continue;  // the null symbol
    // With Vis removed, the words run Num Value Size Type Bind Ndx Name, the order symbol_line
    // writes.
    w.erase(w.begin() + 5);                       // visibility, always DEFAULT here
    std::string joined;
    for (size_t i = 0; i < w.size(); ++i) joined += (i ? " " : "") + w[i];
    out.push_back(joined);
  }
  return out;
}

// "<section the relocations apply to>: Offset Info Addend"
std::vector<std::string> readelf_relocations(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::string applies_to;
  for (const std::string& line : lines) {
    if (line.starts_with("Relocation section '.rela")) {
      // "Relocation section '" plus ".rela" is 25 characters, so the text up to the closing quote
      // names the relocated section: ".rela.data" gives ".data".
      applies_to = line.substr(25, line.find('\'', 25) - 25);
      continue;
    }
    Words w = split(line);
    // Lines before the first relocation heading, or after a table's closing blank line, leave
    // applies_to empty and are skipped.
    if (w.empty()) applies_to.clear();  // a blank line ends a table
    if (applies_to.empty() || w.size() < 3 || w[0] == "Offset") continue;
    // The addend is the last word, after "+" or "-", in hexadecimal.
    const int64_t addend = (w[w.size() - 2] == "-" ? -1 : 1) * static_cast<int64_t>(hex(w.back()));
    // Besides the addend, only the offset and r_info columns are kept, each as readelf's eight hex
    // digits.
    out.push_back(fmt::format("{}: {} {} {}", applies_to, w[0], w[1], addend));
  }
  return out;
}

std::vector<uint8_t> compile_fixture(const ScopedDirectory& dir) {
  // Sections of every kind the assembler writes, symbols of every binding
  // and type, relocations against symbols, sections and undefined names.
  vyr_elf::testing::write_text(dir / "k.S",
                               ".routine copy_u64, copy_u64\n"
                               "  .word 1\n"
                               "  .word helper\n"
                               "inner:\n"
                               "  .word inner + 4\n"
                               ".section .data\n"
                               "table: .word copy_u64, missing - 8\n"
                               ".weak weak_one\n"
                               "weak_one: .word 0\n"
                               ".global table\n"
                               ".type table, object\n"
                               ".section .bss\n"
                               ".space 16\n"
                               ".set limit, 0x40\n");
  // The compile cache is kept under this test's own directory.
  auto toolchain = vyr_elf::Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "cache"});
  auto artifact = toolchain.compile(dir / "k.S", "k", {});
  EXPECT_TRUE(artifact) << artifact.error().message();
  // On failure the error is recorded and no bytes come back.
  return artifact ? vyr_elf::testing::read_bytes(artifact->object) : std::vector<uint8_t>{};
}

TEST(Readelf, AgreesWithTheReaderOnAStandInObject) {
  ScopedDirectory dir;
  const std::vector<uint8_t> bytes = compile_fixture(dir);
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().message();
  vyr_elf::testing::write_bytes(dir / "k.o", bytes);
  const std::vector<std::string> lines = readelf(dir / "k.o", {"-h", "-S", "-s", "-r"}, dir);

  std::vector<std::string> sections;
  for (const obj::Section& s : o->sections()) sections.push_back(section_line(s));
  EXPECT_EQ(readelf_sections(lines), sections);
  // The counts after each comparison keep two equally empty or short lists from passing. The
  // fixture's four relocations come from helper, inner + 4, copy_u64 and missing - 8.
  ASSERT_GE(sections.size(), 7u);

  std::vector<std::string> symbols;
  for (const obj::Symbol& s : o->symbols()) symbols.push_back(symbol_line(*o, s));
  EXPECT_EQ(readelf_symbols(lines), symbols);
  ASSERT_EQ(symbols.size(), 10u);

  std::vector<std::string> relocations;
  for (const obj::Section& s : o->sections()) {
    auto list = o->relocations(s.index);
    ASSERT_TRUE(list) << list.error().message();
    for (const obj::Relocation& r : *list) {
      // readelf shows r_info: the symbol table index and the type.
      uint32_t symbol = r.target.index;
      if (r.target.kind == obj::RelocationTarget::Kind::Section) {
        symbol = 0;
        for (const obj::Symbol& candidate : o->symbols()) {
          if (candidate.type() == obj::stt_section && candidate.section == r.target.index) symbol = candidate.index;
        }
      }
      relocations.push_back(fmt::format("{}: {:08x} {:08x} {}", s.name.value_or("?"), r.offset,
                                        (symbol << 8) | r.type, r.addend));
    }
  }
  EXPECT_EQ(readelf_relocations(lines), relocations);
  ASSERT_EQ(relocations.size(), 4u);
}

// Segments as "Type Offset VirtAddr FileSiz MemSiz Flg".
std::vector<std::string> readelf_segments(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    Words w = split(line);
    // Keeps only LOAD rows. With -W they read Type Offset VirtAddr PhysAddr FileSiz MemSiz, then
    // the flags, then Align.
    if (w.size() < 8 || w[0] != "LOAD") continue;
    std::string flags;
    // Flags may span several words, so every word between MemSiz and Align is joined: "R E"
    // becomes "RE".
    for (size_t i = 6; i + 1 < w.size(); ++i) flags += w[i];
    // PhysAddr and Align are left out of the comparison.
    out.push_back(fmt::format("{} {} {} {} {}", w[1], w[2], w[4], w[5], flags));
  }
  return out;
}

// ELF segment permission bits are 4 read, 2 write and 1 execute, emitted in readelf's R W E order,
// so 5 gives "RE".
std::string segment_flags(uint32_t flags) {
  std::string out;
  if (flags & 4) out += 'R';
  if (flags & 2) out += 'W';
  if (flags & 1) out += 'E';
  return out;
}

std::vector<std::string> reader_segments(const obj::Object& o) {
  std::vector<std::string> out;
  for (const obj::Segment& s : o.segments()) {
    // Zero-padded to readelf's -W widths for a 32-bit file, so both sides compare as plain text.
    out.push_back(fmt::format("0x{:06x} 0x{:08x} 0x{:05x} 0x{:05x} {}", s.offset, s.virtual_address, s.file_size,
                              s.memory_size, segment_flags(s.flags)));
  }
  return out;
}

std::string entry_of(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The address is the last word of the "Entry point address:" line. With no such line the
    // result is an empty string, which no real address equals.
    if (line.find("Entry point address:") != std::string::npos) return split(line).back();
  }
  return "";
}

TEST(Readelf, AgreesWithTheReaderOnALinkedImageWrittenAsAnExecutable) {
  ScopedDirectory dir;
  const std::vector<std::vector<uint8_t>> objects = {compile_fixture(dir)};
  // helper and missing, which the fixture refers to but does not define, are paired here with
  // addresses.
  auto image = vyr_elf::link(objects, {{{0x4C018, 0x50000}}, "copy_u64", {"table"}, {{"helper", 0x60000},
                                                                                       {"missing", 0x60010}},
                                       0x4C000});
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_FALSE(image->segments.empty());

  // The image as an executable: one loadable section per segment, the
  // linked symbols as absolute ones, the entry address.
  obj::ObjectWriter writer(obj::machine_vastorn, obj::type_executable);
  for (size_t i = 0; i < image->segments.size(); ++i) {
    const vyr_elf::LinkedSegment& s = image->segments[i];
    // Each segment's bytes are copied from the image at its file offset, end - start bytes long,
    // and written as one allocated, executable section at address start.
    std::vector<uint8_t> data(image->bytes.begin() + static_cast<ptrdiff_t>(s.offset),
                              image->bytes.begin() + static_cast<ptrdiff_t>(s.offset + (s.end - s.start)));
    const uint16_t section = writer.add_section(".segment" + std::to_string(i), obj::sht_progbits,
                                                obj::shf_alloc | obj::shf_execinstr, 4, std::move(data));
    writer.set_section_address(section, s.start);
    // 5 is read plus execute in ELF's segment flag bits.
    writer.add_load_segment(section, 5);
  }
  for (const auto& [name, address] : image->symbols) {
    // Linked symbols are written as absolute globals, so readelf's Ndx column reads ABS for each.
    writer.add_symbol({name, address, 0, obj::stt_notype, obj::stb_global, obj::shn_abs});
  }
  writer.set_entry(image->entry);
  const std::vector<uint8_t> bytes = writer.finish();
  vyr_elf::testing::write_bytes(dir / "image.elf", bytes);

  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().message();
  const std::vector<std::string> lines = readelf(dir / "image.elf", {"-h", "-l", "-S", "-s"}, dir);
  // readelf prints the entry in lower-case hex after 0x, the format built here.
  EXPECT_EQ(entry_of(lines), fmt::format("0x{:x}", o->entry()));
  EXPECT_EQ(o->entry(), image->entry);
  EXPECT_EQ(readelf_segments(lines), reader_segments(*o));
  ASSERT_EQ(o->segments().size(), image->segments.size());
  for (size_t i = 0; i < image->segments.size(); ++i) {
    EXPECT_EQ(o->segments()[i].virtual_address, image->segments[i].start);
    EXPECT_EQ(o->segments()[i].file_size, image->segments[i].end - image->segments[i].start);
  }
  std::vector<std::string> sections;
  for (const obj::Section& s : o->sections()) sections.push_back(section_line(s));
  EXPECT_EQ(readelf_sections(lines), sections);
  std::vector<std::string> symbols;
  for (const obj::Symbol& s : o->symbols()) symbols.push_back(symbol_line(*o, s));
  EXPECT_EQ(readelf_symbols(lines), symbols);
  EXPECT_EQ(symbols.size(), image->symbols.size());
}

TEST(Readelf, AgreesWithTheReaderOnTheStandInBootloader) {
  ScopedDirectory dir;
  const fs::path bootloader = vyr_elf::testing::standin_sdk() / "bin/vyr/tile_bootloader_cc_vyr21.elf";
  const std::vector<uint8_t> bytes = vyr_elf::testing::read_bytes(bootloader);
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().message();
  const std::vector<std::string> lines = readelf(bootloader, {"-h", "-l"}, dir);
  EXPECT_EQ(entry_of(lines), "0x4c000");
  EXPECT_EQ(readelf_segments(lines), reader_segments(*o));
  EXPECT_EQ(reader_segments(*o).size(), 1u);
}

}  // namespace
