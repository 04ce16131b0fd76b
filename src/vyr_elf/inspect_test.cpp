/*
 * Builds small objects with ObjectWriter and checks inspect_object against them. The first test
 * mixes file, section, local, absolute, weak and undefined symbols with relocations in two
 * sections. It checks which names land in each list and in what order. The second test changes
 * single header bytes of an empty writer's output, or cuts it short. It checks which message and
 * error kind each change produces, separating the header checks from the parser's own failure.
 */
#include "vyr_elf/inspect.hpp"

#include <gtest/gtest.h>

#include "vyr_elf/object_writer.hpp"

namespace {

namespace obj = vyr_elf::object;

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  obj::ObjectWriter w;
  uint16_t text = w.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4,
                                std::vector<uint8_t>(16, 0));
  uint16_t data = w.add_section(".data", obj::sht_progbits, obj::shf_alloc | obj::shf_write, 4, {0, 0, 0, 0});
  // File symbols are skipped, so k.S appears in neither list.
  w.add_symbol({"k.S", 0, 0, obj::stt_file, obj::stb_local, obj::shn_abs});
  // A section symbol has an empty name and is skipped.
  w.add_symbol({"", 0, 0, obj::stt_section, obj::stb_local, text});
  // The assertions below expect $d in neither list.
  w.add_symbol({"$d", 0, 0, obj::stt_notype, obj::stb_local, data});
  w.add_symbol({"local_helper", 8, 0, obj::stt_func, obj::stb_local, text});
  // This absolute global is expected in neither the defined nor the undefined list.
  w.add_symbol({"limit", 0x58000, 0, obj::stt_notype, obj::stb_global, obj::shn_abs});
  uint32_t zeta = w.add_symbol({"zeta", 0, 0, obj::stt_func, obj::stb_global, text});
  w.add_symbol({"alpha", 4, 0, obj::stt_func, obj::stb_global, text});
  // A weak zeta in .data alongside the global one. Both stay, because defined keeps duplicates.
  w.add_symbol({"zeta", 0, 0, obj::stt_object, obj::stb_weak, data});
  uint32_t b = w.add_symbol({"b_missing", 0, 0, obj::stt_notype, obj::stb_global, obj::shn_undef});
  w.add_symbol({"a_missing", 0, 0, obj::stt_notype, obj::stb_global, obj::shn_undef});
  // The second field is the type. The three relocations carry types 8, 4 and 8, which reduce to
  // {4, 8}.
  w.add_relocation(text, {0, 8, b, 0});
  w.add_relocation(text, {4, 4, zeta, 0});
  w.add_relocation(data, {0, 8, zeta, 0});
  auto bytes = w.finish();

  auto summary = vyr_elf::inspect_object(bytes);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Vastorn");
  EXPECT_EQ(summary->sections,
            (std::vector<std::string>{".text", ".data", ".rela.text", ".rela.data", ".symtab", ".strtab", ".shstrtab"}));
  // Sorted by bytes, so the local helper falls between alpha and the two zetas.
  EXPECT_EQ(summary->defined, (std::vector<std::string>{"alpha", "local_helper", "zeta", "zeta"}));
  EXPECT_EQ(summary->undefined, (std::vector<std::string>{"a_missing", "b_missing"}));
  EXPECT_EQ(summary->relocation_types, (std::vector<uint32_t>{4, 8}));
}

TEST(InspectObject, RejectsWhatIsNotAVastornElf32Object) {
  obj::ObjectWriter w;
  const auto good = w.finish();
  struct Case {
    std::string_view what;
    std::vector<uint8_t> bytes;
    std::string_view message;
  };
  // Returns a copy of the good object with the byte at `at` replaced.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}, "link error: kernel object is not little-endian ELF32"},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19),
       "link error: kernel object is not little-endian ELF32"},
      {"magic", with(0, 0x7E), "link error: kernel object is not little-endian ELF32"},
      {"64-bit", with(4, 2), "link error: kernel object is not little-endian ELF32"},
      {"big-endian", with(5, 2), "link error: kernel object is not little-endian ELF32"},
      {"ARM machine", obj::ObjectWriter(0x28).finish(), "link error: ELF machine 0x28 is not Vastorn"},
      {"machine 0x1F8", with(19, 1), "link error: ELF machine 0x1f8 is not Vastorn"},
      // Class, byte order and machine pass; the header itself is cut short.
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 30),
       "object error: file is too short for an ELF header"},
  };
  for (const Case& c : cases) {
    auto r = vyr_elf::inspect_object(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // cases[5] is the ARM object, rejected by inspect_object's own machine check. The truncated case
  // passes the header checks and fails in the parser as an Object error.
  EXPECT_EQ(vyr_elf::inspect_object(cases[5].bytes).error().kind(), vyr_elf::ElfError::Kind::Link);
  EXPECT_EQ(vyr_elf::inspect_object(cases.back().bytes).error().kind(), vyr_elf::ElfError::Kind::Object);
}

}  // namespace
