// The ELF object reader: every query on an accepted object answers without
// fault, and a relocatable object the writer can express writes back to an
// object that reads the same.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "target.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/object_writer.hpp"

namespace obj = vyr_elf::object;

namespace {

// Returns true for the null, symbol table, string table, RELA and REL section types, which
// content() leaves out and rewrite() never passes to the writer as sections; every other type
// counts as content.
bool generated(uint32_t type) {
  return type == obj::sht_null || type == obj::sht_symtab || type == obj::sht_strtab || type == obj::sht_rela ||
         type == obj::sht_rel;
}

// The content sections (what the writer takes as sections) in order.
std::vector<const obj::Section*> content(const obj::Object& o) {
  std::vector<const obj::Section*> out;
  for (const obj::Section& s : o.sections()) {
    // The pointers point into o.sections(), so they are valid only while o lives; keeping header
    // order lets the test pair the i-th content section of two objects.
    if (!generated(s.type)) out.push_back(&s);
  }
  return out;
}

// Writes the object again through the writer; nothing when the object holds
// what the writer cannot express.
std::optional<std::vector<uint8_t>> rewrite(const obj::Object& o) {
  // Only relocatable objects without segments are rewritten, so an executable such as the
  // "executable" seed yields nullopt, which the test treats as "nothing to compare", not as a
  // failure.
  if (o.type() != obj::type_relocatable || !o.segments().empty()) return std::nullopt;
  obj::ObjectWriter w(o.machine(), o.type());
  std::map<uint32_t, uint16_t> index;  // old section index -> new
  for (const obj::Section* s : content(o)) {
    // A section with no readable name or an alignment above 4096 is refused rather than written.
    if (!s->name || s->alignment > 4096) return std::nullopt;
    uint16_t n = 0;
    // NOBITS sections have a size but no file bytes, so they are added by size alone; any other
    // section copies its bytes, and unreadable data stops the rewrite.
    if (s->type == obj::sht_nobits) {
      n = w.add_nobits(*s->name, s->flags, s->alignment, s->size);
    } else {
      auto data = o.section_data(*s);
      if (!data) return std::nullopt;
      n = w.add_section(*s->name, s->type, s->flags, s->alignment, {data->begin(), data->end()});
    }
    w.set_section_address(n, s->address);
    // The map from old to new section numbers serves twice: it remaps each symbol's section and
    // picks which sections' relocations are copied.
    index[s->index] = n;
  }
  for (const obj::Section& s : o.sections()) {
    if (s.type == obj::sht_rel && index.contains(s.info)) return std::nullopt;  // the writer adds addends
  }
  for (const obj::Symbol& s : o.symbols()) {
    auto name = o.symbol_name(s);
    if (!name || s.other != 0) return std::nullopt;
    uint16_t section = s.section;
    // Only symbols defined in a section are remapped; special indexes such as undefined or
    // absolute pass through as they are, and a symbol in a left-out section (e.g. a string table)
    // stops the rewrite.
    if (s.in_section()) {
      auto it = index.find(s.section);
      if (it == index.end()) return std::nullopt;
      section = it->second;
    }
    w.add_symbol({std::string(*name), s.value, s.size, s.type(), s.binding(), section});
  }
  for (const auto& [old_index, new_index] : index) {
    auto relocations = o.relocations(old_index);
    if (!relocations) return std::nullopt;
    for (const obj::Relocation& r : *relocations) {
      // Relocations against a section, addends outside the int32_t range that the writer's record
      // takes, and types above 0xFF are refused.
      if (r.target.kind == obj::RelocationTarget::Kind::Section || r.addend < INT32_MIN || r.addend > INT32_MAX ||
          r.type > 0xFF) {
        return std::nullopt;
      }
      // Any target kind other than a symbol is written with symbol index 0.
      const uint32_t symbol = r.target.kind == obj::RelocationTarget::Kind::Symbol ? r.target.index : 0;
      w.add_relocation(new_index, {r.offset, r.type, symbol, static_cast<int32_t>(r.addend)});
    }
  }
  w.set_entry(o.entry());
  return w.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const std::span<const uint8_t> bytes(data, size);
  auto o = obj::Object::parse(bytes);
  if (!o) return 0;
  // Each section's data and relocations are queried and the results dropped, so the accessors run
  // on every accepted input even when no rewrite follows.
  for (const obj::Section& s : o->sections()) {
    (void)o->section_data(s);
    (void)o->relocations(s.index);
  }
  for (const obj::Symbol& s : o->symbols()) (void)o->symbol_name(s);

  auto written = rewrite(*o);
  if (!written) return 0;
  auto back = obj::Object::parse(*written);
  // Output that rewrite() produced must always parse again; failing here is a reported fault,
  // unlike a rejected fuzz input.
  if (!back) vyr_fuzz::fail("a rewritten object does not parse");
  const auto a = content(*o);
  const auto b = content(*back);
  if (a.size() != b.size()) vyr_fuzz::fail("rewritten sections differ in number");
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->name != b[i]->name || a[i]->type != b[i]->type || a[i]->flags != b[i]->flags ||
        a[i]->address != b[i]->address || a[i]->alignment != b[i]->alignment || a[i]->size != b[i]->size) {
      vyr_fuzz::fail("a rewritten section header differs");
    }
    auto da = o->section_data(*a[i]);
    auto db = back->section_data(*b[i]);
    // std::equal with four iterators also fails when the two byte ranges differ in length.
    if (!da || !db || !std::equal(da->begin(), da->end(), db->begin(), db->end())) {
      vyr_fuzz::fail("rewritten section data differs");
    }
    auto ra = o->relocations(a[i]->index);
    auto rb = back->relocations(b[i]->index);
    if (!ra || !rb || *ra != *rb) vyr_fuzz::fail("rewritten relocations differ");
  }
  if (o->symbols().size() != back->symbols().size()) vyr_fuzz::fail("rewritten symbols differ in number");
  // The rewrite adds the symbols in table order, so the i-th entries of both tables should be the
  // same symbol.
  for (size_t i = 0; i < o->symbols().size(); ++i) {
    const obj::Symbol& x = o->symbols()[i];
    const obj::Symbol& y = back->symbols()[i];
    // Dereferencing x's name relies on rewrite() having refused any symbol without one; comparing
    // info covers both type and binding.
    if (*o->symbol_name(x) != *back->symbol_name(y) || x.value != y.value || x.size != y.size || x.info != y.info) {
      vyr_fuzz::fail("a rewritten symbol differs");
    }
  }
  return 0;
}
