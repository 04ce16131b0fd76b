/*
 * Builds small relocatable objects in memory, links them with `vyr_elf::link` and checks where
 * sections land, how segments and image bytes line up, what enters the symbol map, what
 * relocations write, and the exact error and log text. `TestObject` wraps an `ObjectWriter` to add
 * sections, symbols and relocations and then serialises them. `options` fills a `LinkOptions` that
 * always carries the same relocation base. `word_at` reads a placed word back by address through
 * the segment table. Most tests derive their expected addresses by hand from the 0x4C018 start of
 * the first tile region and each section's size and alignment.
 */
#include "vyr_elf/link.hpp"

#include <gtest/gtest.h>

#include "vyr_elf/inspect.hpp"
#include "vyr_elf/object_writer.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

namespace obj = vyr_elf::object;
using vyr_elf::LinkedImage;
using vyr_elf::LinkedSegment;
using vyr_elf::LinkOptions;
using Objects = std::vector<std::vector<uint8_t>>;

// Default flags for code sections: allocatable and executable, so they are placeable.
constexpr uint32_t AX = obj::shf_alloc | obj::shf_execinstr;
// Every request built by `options` uses this relocation base; the empty-region test expects the
// entry to land exactly on it.
constexpr uint32_t base = 0x4C000;
// The first region starts 0x18 bytes past `base`, which is why most expected addresses begin at
// 0x4C018.
const std::vector<std::pair<uint32_t, uint32_t>> tile_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};

// A small object under construction.
class TestObject {
 public:
  explicit TestObject(uint16_t machine = obj::machine_vastorn) : w_(machine) {}
  // Returns the writer's index for the new section, which is what `symbol` and `relocate` take as
  // their section argument.
  uint16_t section(std::string name, std::vector<uint8_t> data, uint32_t alignment = 4, uint32_t flags = AX) {
    return w_.add_section(std::move(name), obj::sht_progbits, flags, alignment, std::move(data));
  }
  // Code is filled with 0xAA so that placed bytes can be told apart from the zero bytes of
  // alignment gaps and no-bits sections.
  uint16_t code(std::string name, size_t size, uint32_t alignment = 4) {
    return section(std::move(name), std::vector<uint8_t>(size, 0xAA), alignment);
  }
  // Defaults give a global function at offset 0 of the section; `value` is the offset inside the
  // section and the return is the symbol index used by `relocate`.
  uint32_t symbol(std::string name, uint16_t section, uint32_t value = 0, uint8_t type = obj::stt_func,
                  uint8_t binding = obj::stb_global) {
    return w_.add_symbol({std::move(name), value, 0, type, binding, section});
  }
  uint32_t undefined(std::string name) { return symbol(std::move(name), obj::shn_undef, 0, obj::stt_notype); }
  // Adds one relocation at `offset` within `section` against symbol index `symbol`; index 0 and
  // out-of-range indices are passed through unchecked so error paths can be tested.
  void relocate(uint16_t section, uint32_t offset, uint32_t type, uint32_t symbol, int32_t addend = 0) {
    w_.add_relocation(section, {offset, type, symbol, addend});
  }
  obj::ObjectWriter& writer() { return w_; }
  std::vector<uint8_t> bytes() const { return w_.finish(); }

 private:
  obj::ObjectWriter w_;
};

// Argument order follows the `LinkOptions` fields: regions, entry, retained, absolute, then the
// relocation base, which is always `base`.
LinkOptions options(std::string entry, std::vector<std::string> retained = {},
                    std::vector<std::pair<uint32_t, uint32_t>> regions = tile_regions,
                    std::vector<std::pair<std::string, uint32_t>> absolute = {}) {
  return LinkOptions{std::move(regions), std::move(entry), std::move(retained), std::move(absolute), base};
}

// Folds success into the string "linked" so that passing and failing links can be checked with the
// same string comparison.
std::string link_error(const Objects& objects, const LinkOptions& o) {
  auto r = vyr_elf::link(objects, o);
  if (r) return "linked";
  return r.error().message();
}

// Finds the segment that holds all four bytes at `address` and maps it to image offset `s.offset +
// (address - s.start)`; for example, segment {0x4C018, 0x4C028, 0} maps 0x4C01C to image offset 4.
uint32_t word_at(const LinkedImage& image, uint32_t address) {
  for (const LinkedSegment& s : image.segments) {
    if (address >= s.start && address + 4 <= s.end) return obj::load_u32(image.bytes.data() + s.offset + (address - s.start));
  }
  // An address outside every segment fails the test and yields 0, so the caller's expectation
  // fails as well.
  ADD_FAILURE() << "address " << address << " lies in no segment";
  return 0;
}

TEST(Link, SectionsFillTheFirstRegionThenMoveToTheNextWithoutAGap) {
  TestObject o;
  uint16_t a = o.code(".text.a", 0x3F00);
  uint16_t b = o.code(".text.b", 0x100, 0x40);
  uint16_t c = o.code(".text.c", 8);
  o.symbol("start", a);
  o.symbol("b", b);
  o.symbol("c", c, 4);
  // `.text.a` fills 0x4C018..0x4FF18. `.text.b` aligns up to 0x4FF40, and adding 0x100 would pass
  // 0x50000, so it moves to 0x5C000. `.text.c` follows at 0x5C100 and its symbol adds 4.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {"b", "c"}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C018u);
  EXPECT_EQ(image->symbols.at("b"), 0x5C000u) << "0x4FF40 + 0x100 would pass 0x50000";
  EXPECT_EQ(image->symbols.at("c"), 0x5C104u);
  // The second segment's image offset is 0x3F00, directly after `.text.a`: moving to the next
  // region adds no padding bytes to the image.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C018, 0x4FF18, 0}, {0x5C000, 0x5C108, 0x3F00}}));
  EXPECT_EQ(image->bytes.size(), 0x3F00u + 0x100 + 8);
  EXPECT_EQ(image->relocation_base, base);
}

TEST(Link, AlignmentGapIsZeroImageBytesOutsideEverySegment) {
  TestObject o;
  uint16_t a = o.code(".text", 8, 64);
  o.symbol("start", a);
  // With an alignment of 64, 0x4C018 rounds up to 0x4C040. The 40-byte gap is still written to the
  // image as zeros, because image offset 0 corresponds to the region start, and 40 + 8 gives 48
  // bytes.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start"));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C040u);
  ASSERT_EQ(image->bytes.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(image->bytes.begin(), image->bytes.begin() + 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C040, 0x4C048, 40}}));
}

TEST(Link, GapBetweenSectionsSplitsSegments) {
  TestObject o;
  uint16_t a = o.code(".text.a", 6);
  uint16_t b = o.code(".text.b", 4, 8);
  o.symbol("start", a);
  o.symbol("b", b);
  // `.text.a` ends at 0x4C01E, and `.text.b` with an alignment of 8 starts at 0x4C020, so the
  // 2-byte gap breaks the run into two segments; the second begins at image offset 8.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {"b"}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C018, 0x4C01E, 0}, {0x4C020, 0x4C024, 8}}));
}

TEST(Link, SectionEndingAtTheRegionEndFits) {
  TestObject o;
  o.symbol("start", o.code(".text", 0x100));
  // A section whose end equals the region end is accepted: 0x1000 + 0x100 = 0x1100.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {}, {{0x1000, 0x1100}}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0x1100, 0}}));

  TestObject more;
  more.symbol("start", more.code(".text", 0x101));
  // Regions are given out of order. Once sorted, 0x1000 comes first, but 0x101 bytes do not fit
  // there, so the section goes to 0x2000.
  auto moved = vyr_elf::link(Objects{more.bytes()}, options("start", {}, {{0x2000, 0x3000}, {0x1000, 0x1100}}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->entry, 0x2000u) << "regions are sorted; one byte more moves it on";

  // The message gives sizes and regions in decimal (0x101 = 257, 0x1000 = 4096, 0x1100 = 4352),
  // with the region list after sorting.
  EXPECT_EQ(link_error(Objects{more.bytes()}, options("start", {}, {{0x1000, 0x1100}})),
            "link error: retained section .text (257 bytes, alignment 4) cannot fit executable regions "
            "[(4096, 4352)] (256 bytes total, 0 image bytes already placed)");
}

TEST(Link, FitMessageCountsTheBytesAlreadyPlaced) {
  TestObject o;
  o.symbol("start", o.code(".text.a", 0x80));
  o.symbol("big", o.code(".text.big", 0x90, 16));
  // `.text.a` fills 0x1000..0x1080. `.text.big` (0x90 bytes) would end at 0x1110, past 0x1090, and
  // at 0x1190 in the next region, past 0x1180, so it fails. The total is 0x90 + 0x100 = 272, and
  // 128 bytes are already placed.
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start", {"big"}, {{0x1100, 0x1180}, {0x1000, 0x1090}})),
            "link error: retained section .text.big (144 bytes, alignment 16) cannot fit executable regions "
            "[(4096, 4240), (4352, 4480)] (272 bytes total, 128 image bytes already placed)");
}

TEST(Link, EarlierRegionIsNeverRevisited) {
  TestObject o;
  o.symbol("start", o.code(".text.a", 0x20));
  o.symbol("big", o.code(".text.big", 0x40));
  o.symbol("small", o.code(".text.small", 4));
  // Sections are placed in object order: a at 0x1000..0x1020, then big does not fit before 0x1040
  // and jumps to 0x2000, and small follows it at 0x2040 even though 0x1020..0x1024 was free.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {"big", "small"}, {{0x1000, 0x1040}, {0x2000, 0x3000}}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->symbols.at("big"), 0x2000u);
  EXPECT_EQ(image->symbols.at("small"), 0x2040u) << "room was left in the first region, but it is behind";
}

TEST(Link, EmptyRegionListPlacesFromTheRelocationBase) {
  TestObject o;
  o.symbol("start", o.code(".text", 16));
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {}, {}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, base);
}

TEST(Link, InvalidRegionsAndAlignments) {
  TestObject o;
  // Alignment 12 is not a power of two, yet the first two links report the region error, so
  // regions are checked before any section's alignment.
  o.symbol("start", o.code(".text", 16, 12));
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start", {}, {{0x1000, 0x1000}})),
            "link error: invalid executable region");
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start", {}, {{0x2000, 0x3000}, {0x1100, 0x1000}})),
            "link error: invalid executable region");
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: non-power-of-two section alignment");

  TestObject high;
  high.symbol("start", high.code(".text", 4, 0x1000));
  // Rounding 0xFFFFF001 up to a 0x1000 boundary gives 0x100000000, which does not fit in 32 bits.
  EXPECT_EQ(link_error(Objects{high.bytes()}, options("start", {}, {{0xFFFFF001, 0xFFFFFFFF}})),
            "link error: aligned address overflow");
}

TEST(Link, UnreachableSectionsAreDropped) {
  TestObject o;
  uint16_t a = o.code(".text.a", 8);
  uint16_t unused = o.code(".text.unused", 8);
  uint16_t used = o.code(".text.used", 8);
  o.symbol("start", a);
  o.symbol("unused", unused);
  uint32_t target = o.symbol("used", used);
  // Relocation type 4 stores the whole 32-bit address: with the unused section dropped,
  // `.text.used` sits at 0x4C020, and that value appears in the word at `start` + 4.
  o.relocate(a, 4, 4, target);
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start"));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_FALSE(image->symbols.contains("unused"));
  EXPECT_EQ(image->symbols.at("used"), 0x4C020u);
  EXPECT_EQ(word_at(*image, 0x4C01C), 0x4C020u);
  EXPECT_EQ(image->bytes.size(), 16u);
}

TEST(Link, SectionReachableOnlyThroughAnUnplaceableSectionIsRetained) {
  TestObject o;
  uint16_t text = o.code(".text", 8);
  uint16_t meta = o.section(".meta", {0, 0, 0, 0}, 4, 0);  // not allocatable: never placed
  uint16_t extra = o.code(".text.extra", 8);
  o.symbol("start", text);
  o.symbol("meta_table", meta, 0, obj::stt_object);
  uint32_t extra_symbol = o.symbol("extra", extra);
  o.relocate(meta, 0, 4, extra_symbol);
  // `.meta` is never placed, but its relocation still makes `.text.extra` reachable, so extra
  // follows `.text` at 0x4C020 and the image is 8 + 8 bytes.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {"meta_table"}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->symbols.at("extra"), 0x4C020u);
  EXPECT_FALSE(image->symbols.contains("meta_table")) << "its section contributes no bytes";
  EXPECT_EQ(image->bytes.size(), 16u);
}

TEST(Link, ReferenceIntoAnUnplacedSectionIsADiscardedSection) {
  TestObject o;
  uint16_t text = o.code(".text", 8);
  uint16_t meta = o.section(".meta", {0, 0, 0, 0}, 4, 0);
  o.symbol("start", text);
  uint32_t table = o.symbol("meta_table", meta, 0, obj::stt_object);
  o.relocate(text, 0, 4, table);
  // Here the reference runs the other way, from placed code into the unplaced section, and that
  // fails instead of being dropped.
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: symbol refers to discarded section");
}

TEST(Link, PlaceableSectionKinds) {
  TestObject o;
  uint16_t text = o.code(".text", 4);
  uint16_t data = o.section(".data", {1, 2, 3, 4}, 4, obj::shf_alloc | obj::shf_write);
  uint16_t tdata = o.section(".tdata", {5, 6, 7, 8}, 4, obj::shf_alloc | obj::shf_write | obj::shf_tls);
  uint16_t bss = o.writer().add_nobits(".bss", obj::shf_alloc | obj::shf_write, 8, 8);
  uint16_t note = o.writer().add_section(".note", obj::sht_note, obj::shf_alloc, 4, {9, 9, 9, 9});
  uint16_t init = o.writer().add_section(".init_array", obj::sht_init_array, obj::shf_alloc, 4, {9, 9, 9, 9});
  o.symbol("start", text);
  for (auto [name, section] : std::initializer_list<std::pair<const char*, uint16_t>>{
           {"data", data}, {"tdata", tdata}, {"bss", bss}, {"note", note}, {"init", init}}) {
    o.symbol(name, section, 0, obj::stt_object);
  }
  // Retaining symbols in unplaceable sections (TLS, note, init array) is not an error; those
  // symbols are simply left out of the map.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {"data", "tdata", "bss", "note", "init"}));
  ASSERT_TRUE(image) << image.error().message();
  // `.text` takes 0x4C018..0x4C01C and `.data` follows at 0x4C01C. `.bss` aligns to 8 at 0x4C020
  // and adds 8 zero image bytes inside the same single segment.
  EXPECT_EQ(image->symbols.at("data"), 0x4C01Cu);
  EXPECT_EQ(image->symbols.at("bss"), 0x4C020u);
  EXPECT_FALSE(image->symbols.contains("tdata"));
  EXPECT_FALSE(image->symbols.contains("note"));
  EXPECT_FALSE(image->symbols.contains("init"));
  EXPECT_EQ(image->bytes, (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C018, 0x4C028, 0}}));
}

TEST(Link, DuplicateSymbols) {
  // Two global definitions.
  TestObject a;
  a.symbol("start", a.code(".text", 4));
  TestObject b;
  b.symbol("start", b.code(".text", 4));
  EXPECT_EQ(link_error(Objects{a.bytes(), b.bytes()}, options("start")), "link error: duplicate symbol start");

  // Local functions of the same name in two placed sections.
  TestObject c;
  uint16_t ct = c.code(".text", 8);
  c.symbol("helper", ct, 4, obj::stt_func, obj::stb_local);
  c.symbol("start", ct);
  TestObject d;
  uint16_t dt = d.code(".text", 8);
  d.symbol("helper", dt, 4, obj::stt_func, obj::stb_local);
  d.symbol("other", dt);
  // Local definitions enter the same map as globals, so two reachable local `helper` definitions
  // clash just as two globals would.
  EXPECT_EQ(link_error(Objects{c.bytes(), d.bytes()}, options("start", {"other"})),
            "link error: duplicate symbol helper");
  // When the second one's section is not placed, nothing clashes.
  EXPECT_EQ(link_error(Objects{c.bytes(), d.bytes()}, options("start")), "linked");
}

TEST(Link, RequestAbsoluteSymbolsResolveAndReplace) {
  TestObject o;
  uint16_t text = o.code(".text", 12);
  o.symbol("start", text);
  o.symbol("local_label", text, 8, obj::stt_func, obj::stb_local);
  uint32_t completion = o.undefined("vyr_stack_static_completion");
  uint32_t moved = o.symbol("moved", text, 4);
  o.symbol("absolute_in_object", obj::shn_abs, 0x1234, obj::stt_notype);
  o.symbol("local_absolute", obj::shn_abs, 0x99, obj::stt_notype, obj::stb_local);
  o.relocate(text, 0, 4, completion);
  o.relocate(text, 4, 4, moved);
  // The absolute entries both define an undefined name and override an object definition of the
  // same name.
  auto image = vyr_elf::link(Objects{o.bytes()},
                             options("start", {}, tile_regions, {{"vyr_stack_static_completion", 0x58000}, {"moved", 7}}));
  ASSERT_TRUE(image) << image.error().message();
  // `vyr_stack_static_completion` is undefined in the object, so the relocation takes its value
  // only from the request.
  EXPECT_EQ(word_at(*image, 0x4C018), 0x58000u);
  EXPECT_EQ(image->symbols.at("moved"), 7u) << "the request replaces an object symbol silently";
  // `moved` is defined at `.text` + 4 = 0x4C01C; the relocation keeps using that section address
  // even though the map reports the request's 7.
  EXPECT_EQ(word_at(*image, 0x4C01C), 0x4C01Cu) << "a relocation against a defined symbol uses its section";
  EXPECT_EQ(image->symbols.at("local_label"), 0x4C020u) << "local definitions enter the map";
  EXPECT_EQ(image->symbols.at("absolute_in_object"), 0x1234u);
  EXPECT_FALSE(image->symbols.contains("local_absolute"));
}

TEST(Link, MissingSymbols) {
  TestObject o;
  uint16_t text = o.code(".text", 8);
  o.symbol("start", text);
  uint32_t missing = o.undefined("nowhere");
  o.relocate(text, 0, 4, missing);
  // An entry name that no object defines is reported as a missing retained symbol, the same way as
  // a retained name.
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("vyr_stack_static_start")),
            "link error: missing retained symbol vyr_stack_static_start");
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start", {"static_copy_u32"})),
            "link error: missing retained symbol static_copy_u32");
  EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: undefined symbol nowhere");

  // An entry whose section cannot be placed has no address.
  TestObject meta;
  meta.symbol("start", meta.section(".meta", {1, 2, 3, 4}, 4, 0), 0, obj::stt_object);
  EXPECT_EQ(link_error(Objects{meta.bytes()}, options("start")), "link error: missing entry symbol start");
}

TEST(Link, RelocationTargetsAndValues) {
  {
    TestObject o;
    uint16_t text = o.code(".text", 8);
    o.symbol("start", text);
    // Symbol index 0 is parsed as an Absolute target, which the linker rejects.
    o.relocate(text, 0, 4, 0);
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: unsupported relocation target Absolute");
  }
  {
    TestObject o;
    uint16_t text = o.code(".text", 8);
    o.symbol("start", text);
    // A common symbol is not in any section, so a relocation against it has nothing to place.
    uint32_t common = o.symbol("common_block", obj::shn_common, 16, obj::stt_object);
    o.relocate(text, 0, 4, common);
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: relocation symbol has no section");
  }
  {
    TestObject o;
    uint16_t text = o.code(".text", 8);
    uint32_t start = o.symbol("start", text);
    // `start` is at 0x4C018, and adding -0x4C019 gives -1.
    o.relocate(text, 0, 4, start, -0x4C019);
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: negative relocation value");
  }
  {
    // Section symbols and addends: the address of the section plus the addend.
    TestObject o;
    uint16_t text = o.code(".text", 8);
    uint16_t data = o.section(".rodata", {0, 0, 0, 0, 0, 0, 0, 0}, 8, obj::shf_alloc);
    uint32_t data_section = o.symbol("", data, 0, obj::stt_section, obj::stb_local);
    o.symbol("start", text);
    o.relocate(text, 0, 4, data_section, 4);
    o.relocate(text, 4, 8, data_section, 4);
    auto image = vyr_elf::link(Objects{o.bytes()}, options("start"));
    ASSERT_TRUE(image) << image.error().message();
    // `.rodata` aligns to 8 right after the 8-byte `.text`, at 0x4C020, so section symbol + 4 =
    // 0x4C024.
    EXPECT_EQ(word_at(*image, 0x4C018), 0x4C024u);
    // Type 8 leaves bits 19-31 of the existing 0xAAAAAAAA word (0xAAA80000) and stores the address
    // shifted right by two in the bits below.
    EXPECT_EQ(word_at(*image, 0x4C01C), 0xAAA80000u | (0x4C024 >> 2)) << "bits 19-31 kept";
  }
}

TEST(Link, MalformedObjectsFailWithoutWritingOutside) {
  {
    TestObject o;
    uint16_t text = o.code(".text", 8);
    o.symbol("start", text);
    // A four-byte write at offset 6 needs bytes 6..10 of an 8-byte section.
    o.relocate(text, 6, 4, 1);  // past the end of its section
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "link error: relocation outside section");
  }
  {
    TestObject o;
    uint16_t text = o.code(".text", 8);
    o.symbol("start", text);
    o.relocate(text, 0, 4, 99);
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "object error: invalid symbol index 99");
  }
  {
    TestObject o;
    o.symbol("start", o.code(".text", 8));
    auto bytes = o.bytes();
    // Section 1's contents now run past the end of the file.
    uint32_t header = obj::load_u32(bytes.data() + 32) + 40;
    obj::store_u32(bytes.data() + header + 16, static_cast<uint32_t>(bytes.size()) - 4);
    EXPECT_EQ(link_error(Objects{bytes}, options("start")), "object error: section 1 data out of bounds");
  }
  {
    TestObject o;
    // The writer's section table has far fewer than 41 entries, so index 40 must be rejected when
    // the entry symbol is looked up.
    o.symbol("start", 40);  // a section index beyond the header table
    EXPECT_EQ(link_error(Objects{o.bytes()}, options("start")), "object error: invalid section index 40");
  }
  EXPECT_EQ(link_error(Objects{{1, 2, 3}}, options("start")), "object error: file is too short for an ELF header");
}

TEST(Link, EveryDamagedByteGivesAResultOrAnError) {
  // A runtime-like object with code, data, no-bits and relocations of
  // several types; every single-byte change must link or fail cleanly.
  TestObject o;
  // The object is built with a section symbol plus addend, a global function, a no-bits object and
  // an undefined name resolved by the request, with relocation types 4, 8, 3 and 9.
  uint16_t text = o.code(".text", 32);
  uint16_t data = o.section(".rodata", {1, 2, 3, 4, 5, 6, 7, 8}, 8, obj::shf_alloc);
  uint16_t bss = o.writer().add_nobits(".bss", obj::shf_alloc | obj::shf_write, 8, 16);
  uint32_t data_section = o.symbol("", data, 0, obj::stt_section, obj::stb_local);
  uint32_t start = o.symbol("start", text);
  uint32_t buffer = o.symbol("buffer", bss, 0, obj::stt_object);
  uint32_t external = o.undefined("external");
  o.relocate(text, 0, 4, data_section, 4);
  o.relocate(text, 4, 8, start, 8);
  o.relocate(text, 8, 3, buffer);
  o.relocate(text, 12, 9, start);
  o.relocate(text, 16, 4, external);
  const auto good = o.bytes();
  const LinkOptions request = options("start", {"buffer"}, tile_regions, {{"external", 0x58000}});
  ASSERT_TRUE(vyr_elf::link(Objects{good}, request));
  size_t failures = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Each byte is replaced with four values in turn. The link and `inspect_object` must both
    // return instead of crashing, and at least one change must make the link fail.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x41}}) {
      Objects damaged = {good};
      damaged[0][i] = value;
      failures += vyr_elf::link(damaged, request) ? 0 : 1;
      (void)vyr_elf::inspect_object(damaged[0]);
    }
  }
  EXPECT_GT(failures, 0u);
}

TEST(Link, LogsItsFourSteps) {
  TestObject o;
  uint16_t text = o.code(".text", 8);
  o.symbol("start", text);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  // The regions are passed in reverse order; the log below shows them as given, not sorted.
  auto image = vyr_elf::link(Objects{o.bytes()}, options("start", {}, {{0x5C000, 0x80000}, {0x4C018, 0x50000}}));
  ASSERT_TRUE(image);
  auto linking = capture.find("linking tile image");
  ASSERT_EQ(linking.size(), 1u);
  EXPECT_EQ(linking[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(linking[0].target, "vyr_elf");
  EXPECT_EQ(linking[0].field_text("objects"), "1");
  EXPECT_EQ(linking[0].field_text("relocation_base"), "0x4c000");
  // 376832 = 0x5C000 and 311320 = 0x4C018. The region list and symbol addresses are logged in
  // decimal, while `relocation_base` and `entry` appear in hex.
  EXPECT_EQ(linking[0].field_text("regions"), "[(376832, 524288), (311320, 327680)]");
  EXPECT_EQ(linking[0].field_text("entry"), "start");
  auto retained = capture.find("retained reachable sections");
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].field_text("sections"), "1");
  auto resolved = capture.find("resolved linked symbols");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].field_text("symbols"), "{\"start\": 311320}");
  auto linked = capture.find("tile image linked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].field_text("bytes"), "8");
  EXPECT_EQ(linked[0].field_text("symbols"), "1");
  EXPECT_EQ(linked[0].field_text("entry"), "0x4c018");
}

TEST(Placement, FindsThePlacedSectionOrReportsItDiscarded) {
  // Each entry lists object, section, image offset, size and address; lookup is by the pair
  // (object, section) only.
  std::vector<vyr_elf::PlacedSection> placed = {{0, 1, 0, 8, 0x100}, {1, 1, 8, 4, 0x108}};
  EXPECT_EQ((*vyr_elf::placement(placed, 1, 1))->address, 0x108u);
  EXPECT_EQ(vyr_elf::placement(placed, 1, 2).error().message(), "link error: symbol refers to discarded section");
}

}  // namespace

namespace {

// Symbol names come from objects the linker did not write: at debug level in
// JSON they are logged in their lossy form and the link goes on.
TEST(Link, SymbolNamesThatAreNotUtf8AreLoggedLossily) {
  TestObject o;
  uint16_t text = o.code(".text", 8);
  o.symbol("start", text);
  o.symbol("odd\xFF", text, 4);
  vyr_support::log::set_filter("vyr_elf=debug");
  // Starts as an error so that, if the lambda never ran, the assertion below fails with "not run".
  std::expected<LinkedImage, vyr_elf::ElfError> image = std::unexpected(vyr_elf::ElfError::link("not run"));
  // The linker's log output on standard error is captured while the lambda runs, with JSON output
  // switched on only for the link itself.
  const std::string out = vyr_support::testing::standard_error_of([&] {
    vyr_support::log::set_json(true);
    image = vyr_elf::link(Objects{o.bytes()}, options("start"));
    vyr_support::log::set_json(false);
  });
  // Puts the filter back to info once the capture is over.
  vyr_support::log::set_filter("info");
  ASSERT_TRUE(image) << image.error().message();
  // The map keeps the raw name bytes: `.text` is at 0x4C018, plus 4.
  EXPECT_EQ(image->symbols.at("odd\xFF"), 0x4C01Cu);
  // In the JSON log the 0xFF byte shows up as the UTF-8 replacement character, and the raw byte
  // never appears.
  EXPECT_NE(out.find("odd\xEF\xBF\xBD"), std::string::npos) << out;
  EXPECT_EQ(out.find("odd\xFF"), std::string::npos) << out;
}

}  // namespace
