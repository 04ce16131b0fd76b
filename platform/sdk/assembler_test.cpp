/*
 * Tests the assembler by assembling short directive texts, parsing the bytes back with the object
 * reader and checking the resulting sections, symbols, relocations and data bytes. Error cases
 * compare the full "file:line: message" text. The last test checks the routine marker table that
 * `.routine` draws its marker words from.
 */
#include "sdk/assembler.hpp"

#include <gtest/gtest.h>

#include "routine_markers.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/object.hpp"

namespace {

namespace obj = vyr_elf::object;

// On failure the test is marked failed with the assembler's message, and empty bytes come back so
// the caller's parse assertion stops that test.
std::vector<uint8_t> assemble_ok(std::string_view text) {
  auto r = vyr_sdk::assemble(text, "unit.S");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : std::vector<uint8_t>{};
}

// Linear scan by name; null when no symbol has that name, including symbols whose name cannot be
// read.
const obj::Symbol* find_symbol(const obj::Object& o, std::string_view name) {
  for (const obj::Symbol& s : o.symbols()) {
    auto n = o.symbol_name(s);
    if (n && *n == name) return &s;
  }
  return nullptr;
}

const obj::Section* find_section(const obj::Object& o, std::string_view name) {
  for (const obj::Section& s : o.sections()) {
    if (s.name && *s.name == name) return &s;
  }
  return nullptr;
}

// `.byte 1` leaves offset 1, and the routine's marker lands at 4, so the symbol value is 4. The
// section is 1 byte, padding up to 4, then the 4-byte marker and the 4-byte `.word`, 12 bytes in
// all.
TEST(Assembler, RoutineStartsWithItsMarkerAsAlignedGlobalFunction) {
  auto bytes = assemble_ok(".section .text, \"ax\"\n.byte 1\n.routine copy_u64, copy_u64\n.word 7\n");
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->machine(), obj::machine_vastorn);
  EXPECT_EQ(o->type(), obj::type_relocatable);
  const obj::Symbol* s = find_symbol(*o, "copy_u64");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->value, 4u);
  EXPECT_EQ(s->type(), obj::stt_func);
  EXPECT_EQ(s->binding(), obj::stb_global);
  const obj::Section* text = find_section(*o, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(s->section, text->index);
  auto data = o->section_data(*text);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 12u);
  EXPECT_EQ(obj::load_u32(data->data() + 4), *vyr_platform::marker_word("copy_u64"));
  EXPECT_EQ(obj::load_u32(data->data() + 8), 7u);
}

// The marker fills text offsets 0 to 3, `table + 4` is at 4 and the call word is at 8. The label
// `table` sits after `.word 1`, at rodata offset 4.
TEST(Assembler, PrivateLabelsBecomeSectionRelocationsAndUnknownNamesUndefinedSymbols) {
  auto bytes = assemble_ok(
      ".section .text, \"ax\"\n"
      ".routine gelu_f8, gelu_f8; .word table + 4; .reloc 8, other_kernel; .word 0x18A00000\n"
      ".section .rodata, \"a\", 16\n"
      ".word 1\n"
      "table: .word 2, 3\n");
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  EXPECT_EQ(find_symbol(*o, "table"), nullptr) << "private labels stay out of the symbol table";
  const obj::Symbol* other = find_symbol(*o, "other_kernel");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->is_undefined());

  const obj::Section* text = find_section(*o, ".text");
  const obj::Section* rodata = find_section(*o, ".rodata");
  ASSERT_TRUE(text && rodata);
  EXPECT_EQ(rodata->alignment, 16u);
  auto relocations = o->relocations(text->index);
  ASSERT_TRUE(relocations);
  ASSERT_EQ(relocations->size(), 2u);
  // Private label references are expressed against the rodata section symbol, with the label
  // offset folded into the addend.
  const obj::Relocation& to_table = (*relocations)[0];
  EXPECT_EQ(to_table.offset, 4u);
  EXPECT_EQ(to_table.type, 4u);
  EXPECT_EQ(to_table.addend, 8) << "label offset 4 plus 4";
  auto section_symbol = o->symbol(to_table.target.index);
  ASSERT_TRUE(section_symbol);
  EXPECT_EQ((*section_symbol)->type(), obj::stt_section);
  EXPECT_EQ((*section_symbol)->section, rodata->index);
  // `.reloc 8` gives the following word a type-8 relocation against the undefined name rather than
  // a type-4 data relocation.
  const obj::Relocation& call = (*relocations)[1];
  EXPECT_EQ(call.offset, 8u);
  EXPECT_EQ(call.type, 8u);
  EXPECT_EQ(call.target.index, other->index);
}

// Bytes traced: FF FF from `.byte`, 34 12 from `.half`, then `.regs` writes the count 3 followed
// by 3, 2 and 4 as words. `.float 0.125` gives 00 00 00 3E, `.quad -2` gives FE and seven FF, and
// `.space 2, 9` gives 9 9. That adds up to offset 34, where `here` is defined with no alignment
// padding.
TEST(Assembler, DataDirectivesRegistersFloatsAndAbsoluteSymbols) {
  auto bytes = assemble_ok(
      ".section .data\n"
      ".byte 0xFF, -1\n.half 0x1234\n.regs $m3,$m2,$m4\n.float 0.125\n.quad -2\n.space 2, 9\n"
      ".set limit, 0x58000\n.global limit\n.set hidden, 5\n"
      ".local here\nhere: .word 0\n");
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  auto data = o->section_data(*find_section(*o, ".data"));
  ASSERT_TRUE(data);
  std::vector<uint8_t> expected = {0xFF, 0xFF, 0x34, 0x12, 3, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0,
                                   0x00, 0x00, 0x00, 0x3E, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   9, 9, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), expected);
  const obj::Symbol* limit = find_symbol(*o, "limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_TRUE(limit->is_absolute());
  EXPECT_EQ(limit->value, 0x58000u);
  EXPECT_FALSE(limit->is_local());
  const obj::Symbol* hidden = find_symbol(*o, "hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->is_local());
  const obj::Symbol* here = find_symbol(*o, "here");
  ASSERT_NE(here, nullptr);
  EXPECT_TRUE(here->is_local());
  EXPECT_EQ(here->value, 34u);
}

// The 10 bytes of `.space` are rounded up to 16 by `.align 8`, and that size is recorded without
// any file data.
TEST(Assembler, NoBitsSectionsHaveSizeButNoData) {
  auto bytes = assemble_ok(".section .bss, \"awb\", 8\n.space 10\n.align 8\n");
  auto o = obj::Object::parse(bytes);
  ASSERT_TRUE(o);
  const obj::Section* bss = find_section(*o, ".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->type, obj::sht_nobits);
  EXPECT_EQ(bss->size, 16u);
  EXPECT_EQ(bss->alignment, 8u);
}

// The single `.word missing` yields one undefined symbol and one type-4 relocation.
TEST(Assembler, OutputIsDeterministicAndInspectable) {
  std::string_view text = ".routine static_copy_u32, static_copy_u32\n.word missing\n";
  auto a = assemble_ok(text);
  auto b = assemble_ok(text);
  EXPECT_EQ(a, b);
  auto summary = vyr_elf::inspect_object(a);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->defined, std::vector<std::string>{"static_copy_u32"});
  EXPECT_EQ(summary->undefined, std::vector<std::string>{"missing"});
  EXPECT_EQ(summary->relocation_types, std::vector<uint32_t>{4});
}

TEST(Assembler, ErrorsNameTheSourceLineFromPreprocessorMarkers) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"# 7 \"kernel.S\"\n.bogus 1\n", "kernel.S:7: unknown directive .bogus"},
      {".routine x, no_such_marker\n", "unit.S:1: unknown routine marker no_such_marker"},
      {".section .bss, \"awb\"\n.word 1\n", "unit.S:2: data in no-bits section .bss"},
      {"a: .word 1\na: .word 2\n", "unit.S:2: symbol a is defined twice"},
      {".section .rodata, \"a\"\n.routine copy_u64, copy_u64\n",
       "unit.S:2: routine copy_u64 outside an executable section"},
      {".byte 256\n", "unit.S:1: value 256 does not fit 1 bytes"},
      {".regs $m16\n", "unit.S:1: invalid worker register $m16"},
      {".align 3\n", "unit.S:1: alignment 3 is not a power of two up to 4096"},
      {"mov r1, r2\n", "unit.S:1: expected a directive or a label: mov r1, r2"},
      {".local nowhere\n", "unit.S:0: local symbol nowhere is not defined"},
  };
  for (const Case& c : cases) {
    auto r = vyr_sdk::assemble(c.text, "unit.S");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

// Each marker word must carry 0xF8 in its top byte, and every pair of entries must differ in both
// name and word so that lookups in either direction are unambiguous.
TEST(RoutineMarkers, NamesAndWordsAreUniqueAndMarked) {
  for (const auto& a : vyr_platform::routine_markers) {
    EXPECT_EQ(a.word >> 24, 0xF8u) << a.name;
    for (const auto& b : vyr_platform::routine_markers) {
      if (&a == &b) continue;
      EXPECT_NE(a.name, b.name);
      EXPECT_NE(a.word, b.word) << a.name << " " << b.name;
    }
  }
  EXPECT_EQ(vyr_platform::marker_name(0xF8000101), "static_copy_u32");
}

}  // namespace
