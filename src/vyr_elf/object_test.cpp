/*
 * Checks the object reader against files built by ObjectWriter and against one prebuilt
 * executable. Each test builds or loads bytes, parses them with Object::parse, then queries
 * sections, symbols, relocations and segments through the accessors. Damage is done by patching
 * header fields in place. This separates faults that parse itself rejects from faults that surface
 * only when a section's contents are later read.
 */
#include "vyr_elf/object.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "vyr_elf/object_writer.hpp"
#include "vyr_elf/test_support.hpp"

namespace {

namespace obj = vyr_elf::object;

// A small object: .text (8 bytes), .bss (16 bytes), symbols and two relocations.
std::vector<uint8_t> sample_object() {
  obj::ObjectWriter w;
  uint16_t text = w.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4,
                                {1, 2, 3, 4, 5, 6, 7, 8});
  uint16_t bss = w.add_nobits(".bss", obj::shf_alloc | obj::shf_write, 8, 16);
  // The writer numbers sections and symbols from 1, after their null entries. So .text is 1 and
  // .bss is 2, and the four symbols get indexes 1 to 4, with f at 2 and ext at 4, as the
  // relocation checks below expect.
  w.add_symbol({"", 0, 0, obj::stt_section, obj::stb_local, text});
  uint32_t f = w.add_symbol({"f", 4, 0, obj::stt_func, obj::stb_global, text});
  w.add_symbol({"buffer", 0, 16, obj::stt_object, obj::stb_global, bss});
  uint32_t ext = w.add_symbol({"ext", 0, 0, obj::stt_notype, obj::stb_global, obj::shn_undef});
  // Type 4 at offset 0 against ext with addend -8. Because .text has relocations, finish adds
  // .rela.text as section 3, ahead of .symtab (4), .strtab (5) and .shstrtab (6).
  w.add_relocation(text, {0, 4, ext, -8});
  w.add_relocation(text, {4, 8, f, 0});
  return w.finish();
}

// The 32-bit ELF header keeps the section header table offset at byte 32, and each header is 40
// bytes, so header 4 of a table at 0x200 starts at 0x2A0.
uint32_t section_header_offset(const std::vector<uint8_t>& bytes, uint32_t index) {
  return obj::load_u32(bytes.data() + 32) + 40 * index;
}

TEST(ObjectReader, ReadsWhatTheWriterWrote) {
  auto bytes = sample_object();
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->machine(), obj::machine_vastorn);
  EXPECT_EQ(o->type(), obj::type_relocatable);

  std::vector<std::string> names;
  // An unreadable name shows as "?", so it fails the comparison instead of throwing on an empty
  // optional.
  for (const auto& s : o->sections()) names.push_back(s.name.value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".bss", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
  const obj::Section& text = o->sections()[1];
  auto data = o->section_data(text);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const obj::Section& bss = o->sections()[2];
  EXPECT_EQ(bss.type, obj::sht_nobits);
  EXPECT_EQ(bss.size, 16u);
  EXPECT_EQ(bss.alignment, 8u);
  // A no-bits section reports its size from the header but has no bytes in the file.
  EXPECT_TRUE(o->section_data(bss)->empty());

  // Four entries, because symbols() leaves out the null symbol.
  ASSERT_EQ(o->symbols().size(), 4u);
  auto f = o->symbol(2);
  ASSERT_TRUE(f);
  EXPECT_EQ(*o->symbol_name(**f), "f");
  EXPECT_EQ((*f)->value, 4u);
  EXPECT_EQ((*f)->type(), obj::stt_func);

  auto relocations = o->relocations(1);
  ASSERT_TRUE(relocations);
  ASSERT_EQ(relocations->size(), 2u);
  // The target index is the symbol table index the writer returned, 4 for ext, and the addend
  // comes back as -8.
  EXPECT_EQ((*relocations)[0], (obj::Relocation{0, 4, {obj::RelocationTarget::Kind::Symbol, 4}, -8}));
  EXPECT_EQ((*relocations)[1], (obj::Relocation{4, 8, {obj::RelocationTarget::Kind::Symbol, 2}, 0}));
  // No relocation section applies to .bss, which gives an empty list rather than an error.
  EXPECT_TRUE(o->relocations(2)->empty());
}

TEST(ObjectReader, DefinitionsFollowTypeBindingAndSection) {
  struct Case {
    obj::Symbol symbol;
    std::string_view name;
    bool definition;
  };
  // Binding goes in the high four bits and type in the low four, the split that Symbol::type and
  // Symbol::binding undo.
  auto sym = [](uint8_t type, uint8_t binding, uint16_t section) {
    obj::Symbol s;
    s.info = static_cast<uint8_t>((binding << 4) | type);
    s.section = section;
    return s;
  };
  // Only a local untyped name starting with "$" is dropped as a mapping label, so the global "$g"
  // and the local "label" stay definitions. Section, file, common and TLS types never count, nor
  // do the undefined, absolute, common and reserved 0xFF00 indexes, while the 0xFFFF escape still
  // counts as a section.
  const Case cases[] = {
      {sym(obj::stt_func, obj::stb_local, 1), "f", true},
      {sym(obj::stt_object, obj::stb_global, 1), "o", true},
      {sym(obj::stt_notype, obj::stb_global, 1), "$g", true},
      {sym(obj::stt_notype, obj::stb_local, 1), "$x", false},
      {sym(obj::stt_notype, obj::stb_local, 1), "label", true},
      {sym(obj::stt_section, obj::stb_local, 1), "", false},
      {sym(obj::stt_file, obj::stb_local, obj::shn_abs), "a.S", false},
      {sym(obj::stt_common, obj::stb_global, 1), "c", false},
      {sym(obj::stt_tls, obj::stb_global, 1), "t", false},
      {sym(obj::stt_func, obj::stb_global, obj::shn_undef), "u", false},
      {sym(obj::stt_func, obj::stb_global, obj::shn_abs), "a", false},
      {sym(obj::stt_object, obj::stb_global, obj::shn_common), "c", false},
      {sym(obj::stt_func, obj::stb_global, 0xFF00), "r", false},
      {sym(obj::stt_func, obj::stb_weak, obj::shn_xindex), "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obj::is_definition(c.symbol, c.name), c.definition) << c.name << " " << int(c.symbol.info);
  }
}

TEST(ObjectReader, MalformedObjectsAreErrorsNotCrashes) {
  const auto good = sample_object();
  struct Case {
    std::string_view what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string_view error;
  };
  // Patched header fields are byte 4 (class), 32 (section header offset), 48 (header count) and 50
  // (name table index, where 40 is past the seven sections). In section header 4, the symbol
  // table, +16 is the file offset, +20 the size and +24 the linked string table. A size of 17 is
  // not a whole number of 16-byte entries, and an offset of 0xFFFFFFF0 lies past any end of this
  // file.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(40); }, "file is too short for an ELF header"},
      {"magic", [](auto& b) { b[1] = 'X'; }, "missing ELF magic"},
      {"class", [](auto& b) { b[4] = 2; }, "not a 32-bit ELF file"},
      {"headers past the end", [](auto& b) { obj::store_u32(b.data() + 32, static_cast<uint32_t>(b.size()) - 20); },
       "section headers out of bounds"},
      {"header count past the end", [](auto& b) { obj::store_u16(b.data() + 48, 0xFFFF); }, "section headers out of bounds"},
      {"name table index", [](auto& b) { obj::store_u16(b.data() + 50, 40); }, "invalid section name table index"},
      {"symbol table truncated",
       [](auto& b) { obj::store_u32(b.data() + section_header_offset(b, 4) + 20, 17); },
       "invalid symbol table size"},
      {"symbol table past the end",
       [](auto& b) { obj::store_u32(b.data() + section_header_offset(b, 4) + 16, 0xFFFFFFF0); },
       "section 4 data out of bounds"},
      {"symbol name table index",
       [](auto& b) { obj::store_u32(b.data() + section_header_offset(b, 4) + 24, 99); },
       "invalid symbol name table index"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy of the good bytes, so no damage carries into the next case.
    auto bytes = good;
    c.damage(bytes);
    auto o = obj::Object::parse(bytes);
    ASSERT_FALSE(o) << c.what;
    EXPECT_EQ(o.error().message(), c.error) << c.what;
  }
}

TEST(ObjectReader, DamagedContentsFailWhenRead) {
  auto bytes = sample_object();
  // Section 1's data runs past the end of the file.
  obj::store_u32(bytes.data() + section_header_offset(bytes, 1) + 20, static_cast<uint32_t>(bytes.size()));
  // Relocation entries of a size that does not divide the table.
  obj::store_u32(bytes.data() + section_header_offset(bytes, 3) + 20, 13);
  // These faults sit in contents that are read on demand, so parse still succeeds. The relocation
  // table size of 13 is not a multiple of the 12-byte entries the writer emits.
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->section_data(o->sections()[1]).error().message(), "section 1 data out of bounds");
  EXPECT_EQ(o->relocations(1).error().message(), "invalid relocation section size in section 3");
  // Index 0 is the null symbol and 5 is one past the four listed symbols, so both are refused; the
  // object's sections run from 0 to 6.
  EXPECT_EQ(o->symbol(0).error().message(), "invalid symbol index 0");
  EXPECT_EQ(o->symbol(5).error().message(), "invalid symbol index 5");
  EXPECT_EQ(o->section(7).error().message(), "invalid section index 7");
  obj::Symbol bad;
  bad.index = 3;
  // A name offset far past the end of the symbol string table.
  bad.name_offset = 0xFFFFFF;
  EXPECT_EQ(o->symbol_name(bad).error().message(), "invalid name of symbol 3");
}

TEST(ObjectReader, CompressedSectionContentsAreRefused) {
  obj::ObjectWriter w;
  // Only the compressed flag is set; parse accepts the object, and the refusal comes from
  // section_data.
  w.add_section(".debug", obj::sht_progbits, obj::shf_compressed, 1, {1, 2, 3});
  auto bytes = w.finish();
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->section_data(o->sections()[1]).error().message(), "section 1 is compressed");
}

TEST(StandInSdk, BootloaderIsOneLoadableSegmentAtTheTileBase) {
  // Loads a prebuilt executable from the test SDK tree and checks its single loadable segment: its
  // address, a non-empty file image, a memory size of at most 4096 bytes, and the first word at
  // the segment's file offset.
  auto bytes = vyr_elf::testing::read_bytes(vyr_elf::testing::standin_sdk() / "bin/vyr/tile_bootloader_cc_vyr21.elf");
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->machine(), obj::machine_vastorn);
  EXPECT_EQ(o->type(), obj::type_executable);
  ASSERT_EQ(o->segments().size(), 1u);
  const obj::Segment& s = o->segments()[0];
  EXPECT_EQ(s.type, obj::pt_load);
  EXPECT_EQ(s.virtual_address, 0x4C000u);
  EXPECT_GT(s.file_size, 0u);
  EXPECT_LE(s.memory_size, 4096u);
  EXPECT_EQ(obj::load_u32(bytes.data() + s.offset), 0xF800FF00u) << "the bootloader's routine marker";
}

}  // namespace
