/*
 * Parses a 32-bit little-endian ELF file in place: `Object` keeps a non-owning span of the
 * caller's bytes, so that buffer must outlive it. `parse` reads the file header, then any program
 * headers, then the section headers, then fills section names from the name table and reads the
 * first symbol table it finds, checking every table against the file length first. The accessors
 * `section`, `section_data`, `symbol`, `symbol_name` and `relocations` then return index-checked
 * values or spans into those bytes. Failures are returned as `ObjectError` text instead of being
 * thrown.
 */
#include "vyr_elf/object.hpp"

#include <fmt/format.h>

namespace vyr_elf::object {
namespace {

// Minimum ELF32 entry sizes; larger declared entry sizes are accepted, and the declared size is
// used as the stride.
constexpr size_t header_size = 52;
constexpr size_t section_header_size = 40;
constexpr size_t symbol_entry_size = 16;
constexpr size_t program_header_size = 32;

std::unexpected<ObjectError> fail(std::string text) { return std::unexpected(ObjectError(std::move(text))); }

// Whether [offset, offset + size) lies within a buffer of `length` bytes.
bool in_bounds(uint64_t offset, uint64_t size, size_t length) { return offset <= length && size <= length - offset; }

// The NUL-terminated text at `offset` of a string table.
std::optional<std::string_view> read_string(std::span<const uint8_t> table, uint32_t offset) {
  // An offset at or past the end has no string.
  if (offset >= table.size()) return std::nullopt;
  // The returned view points into the table without copying; a table with no terminating NUL after
  // `offset` gives no name.
  for (size_t i = offset; i < table.size(); ++i) {
    if (table[i] == 0) return std::string_view(reinterpret_cast<const char*>(table.data() + offset), i - offset);
  }
  return std::nullopt;
}

}  // namespace

void RelocationTarget::debug_fmt(vyr_support::DebugWriter& w) const {
  // Produces `Symbol(SymbolIndex(n))`, `Section(SectionIndex(n))` or `Absolute`.
  switch (kind) {
    case Kind::Symbol: w.write(fmt::format("Symbol(SymbolIndex({}))", index)); break;
    case Kind::Section: w.write(fmt::format("Section(SectionIndex({}))", index)); break;
    case Kind::Absolute: w.write("Absolute"); break;
  }
}

// Functions and objects in a section always count as definitions. Untyped symbols count unless
// they are local and named with a leading '$', so a global "$x" counts and a local "$x" does not.
// Section, common, absolute and undefined symbols do not count.
bool is_definition(const Symbol& symbol, std::string_view name) {
  if (!symbol.in_section()) return false;
  switch (symbol.type()) {
    case stt_func:
    case stt_object: return true;
    case stt_notype: return !symbol.is_local() || !name.starts_with('$');
    default: return false;
  }
}

std::expected<Object, ObjectError> Object::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < header_size) return fail("file is too short for an ELF header");
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return fail("missing ELF magic");
  // Byte 4 (class) must be 1 for 32-bit and byte 5 (data encoding) must be 1 for little-endian, so
  // the fixed offsets and 4-byte loads below apply.
  if (bytes[4] != 1) return fail("not a 32-bit ELF file");
  if (bytes[5] != 1) return fail("not a little-endian ELF file");

  Object o;
  // Only the span is stored; every later section or name view points into the caller's buffer.
  o.bytes_ = bytes;
  const uint8_t* h = bytes.data();
  o.type_ = load_u16(h + 16);
  o.machine_ = load_u16(h + 18);
  o.entry_ = load_u32(h + 24);
  uint32_t phoff = load_u32(h + 28);
  uint32_t shoff = load_u32(h + 32);
  uint16_t phentsize = load_u16(h + 42);
  uint16_t phnum = load_u16(h + 44);
  uint16_t shentsize = load_u16(h + 46);
  uint16_t shnum = load_u16(h + 48);
  uint16_t shstrndx = load_u16(h + 50);

  if (phnum != 0) {
    if (phentsize < program_header_size) return fail("invalid program header size");
    // The product is widened because two 16-bit counts multiplied as `int` could overflow: 65535 ×
    // 65535 exceeds INT_MAX.
    if (!in_bounds(phoff, uint64_t{phentsize} * phnum, bytes.size())) return fail("program headers out of bounds");
    for (uint32_t i = 0; i < phnum; ++i) {
      const uint8_t* p = h + phoff + uint64_t{phentsize} * i;
      Segment s;
      s.type = load_u32(p);
      s.offset = load_u32(p + 4);
      s.virtual_address = load_u32(p + 8);
      s.file_size = load_u32(p + 16);
      s.memory_size = load_u32(p + 20);
      s.flags = load_u32(p + 24);
      s.alignment = load_u32(p + 28);
      // Only each segment's file range is checked; its memory size may exceed it.
      if (!in_bounds(s.offset, s.file_size, bytes.size())) return fail(fmt::format("segment {} data out of bounds", i));
      o.segments_.push_back(s);
    }
  }

  // With no section headers the object has no sections and no symbols, which is not an error.
  if (shnum == 0) return o;
  if (shentsize < section_header_size) return fail("invalid section header size");
  if (!in_bounds(shoff, uint64_t{shentsize} * shnum, bytes.size())) return fail("section headers out of bounds");
  o.sections_.reserve(shnum);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint8_t* p = h + shoff + uint64_t{shentsize} * i;
    Section s;
    s.index = i;
    // Names are filled in a second pass, because the name table is itself one of the sections
    // being read here.
    s.name = std::nullopt;
    s.type = load_u32(p + 4);
    s.flags = load_u32(p + 8);
    s.address = load_u32(p + 12);
    s.offset = load_u32(p + 16);
    s.size = load_u32(p + 20);
    s.link = load_u32(p + 24);
    s.info = load_u32(p + 28);
    s.alignment = load_u32(p + 32);
    s.entry_size = load_u32(p + 36);
    o.sections_.push_back(std::move(s));
  }

  // With no name table index every name stays empty, and a name offset that cannot be read leaves
  // only that one name empty.
  if (shstrndx != shn_undef) {
    if (shstrndx >= shnum) return fail("invalid section name table index");
    auto names = o.section_data(o.sections_[shstrndx]);
    if (!names) return std::unexpected(names.error());
    for (uint32_t i = 0; i < shnum; ++i) {
      const uint8_t* p = h + shoff + uint64_t{shentsize} * i;
      if (auto n = read_string(*names, load_u32(p))) o.sections_[i].name = std::string(*n);
    }
  }

  for (const Section& s : o.sections_) {
    if (s.type != sht_symtab) continue;
    // An entry size of 0 is accepted; otherwise it must be exactly 16, and the table size must be
    // a whole number of entries.
    if (s.entry_size != 0 && s.entry_size != symbol_entry_size) return fail("invalid symbol table entry size");
    if (s.size % symbol_entry_size != 0) return fail("invalid symbol table size");
    auto data = o.section_data(s);
    if (!data) return std::unexpected(data.error());
    // The symbol table's link field names its string table, which `symbol_name` later reads from.
    if (s.link >= o.sections_.size()) return fail("invalid symbol name table index");
    auto names = o.section_data(o.sections_[s.link]);
    if (!names) return std::unexpected(names.error());
    o.symbol_names_ = *names;
    o.symbol_count_ = s.size / symbol_entry_size;
    // Entry 0 is the ELF null symbol and is skipped, so symbol i is stored at position i - 1,
    // which `symbol` relies on.
    for (uint32_t i = 1; i < o.symbol_count_; ++i) {
      const uint8_t* p = data->data() + symbol_entry_size * i;
      Symbol sym;
      sym.index = i;
      sym.name_offset = load_u32(p);
      sym.value = load_u32(p + 4);
      sym.size = load_u32(p + 8);
      sym.info = p[12];
      sym.other = p[13];
      sym.section = load_u16(p + 14);
      o.symbols_.push_back(sym);
    }
    break;  // one symbol table per object
  }
  return o;
}

std::expected<const Section*, ObjectError> Object::section(uint32_t index) const {
  if (index >= sections_.size()) return fail(fmt::format("invalid section index {}", index));
  return &sections_[index];
}

std::expected<std::span<const uint8_t>, ObjectError> Object::section_data(const Section& s) const {
  // No-bits and null sections yield an empty span without a bounds check, which is how `.bss` can
  // have a size but no file bytes.
  if (s.type == sht_nobits || s.type == sht_null) return std::span<const uint8_t>();
  if (s.flags & shf_compressed) return fail(fmt::format("section {} is compressed", s.index));
  if (!in_bounds(s.offset, s.size, bytes_.size())) return fail(fmt::format("section {} data out of bounds", s.index));
  return bytes_.subspan(s.offset, s.size);
}

std::expected<const Symbol*, ObjectError> Object::symbol(uint32_t index) const {
  // Index 0 is the skipped null entry, so it is rejected along with anything at or beyond the
  // table's entry count.
  if (index == 0 || index >= symbol_count_) return fail(fmt::format("invalid symbol index {}", index));
  return &symbols_[index - 1];
}

std::expected<std::string_view, ObjectError> Object::symbol_name(const Symbol& symbol) const {
  auto n = read_string(symbol_names_, symbol.name_offset);
  if (!n) return fail(fmt::format("invalid name of symbol {}", symbol.index));
  return *n;
}

// Gathers entries from every REL or RELA section whose info field names `section_index`, in
// section order; a section with none gives an empty vector.
std::expected<std::vector<Relocation>, ObjectError> Object::relocations(uint32_t section_index) const {
  std::vector<Relocation> out;
  for (const Section& s : sections_) {
    if ((s.type != sht_rel && s.type != sht_rela) || s.info != section_index) continue;
    const bool rela = s.type == sht_rela;
    const uint32_t entry = rela ? 12 : 8;
    if (s.entry_size != 0 && s.entry_size != entry) return fail(fmt::format("invalid relocation entry size in section {}", s.index));
    if (s.size % entry != 0) return fail(fmt::format("invalid relocation section size in section {}", s.index));
    auto data = section_data(s);
    if (!data) return std::unexpected(data.error());
    for (size_t at = 0; at < data->size(); at += entry) {
      const uint8_t* p = data->data() + at;
      Relocation r;
      r.offset = load_u32(p);
      uint32_t info = load_u32(p + 4);
      // The ELF32 info word holds the type in its low 8 bits and the symbol index in the upper 24.
      r.type = info & 0xFF;
      uint32_t sym = info >> 8;
      r.target = sym == 0 ? RelocationTarget{RelocationTarget::Kind::Absolute, 0}
                          : RelocationTarget{RelocationTarget::Kind::Symbol, sym};
      // REL entries carry no addend and get 0. RELA addends are sign-extended from 32 bits, so
      // 0xFFFFFFFC becomes -4.
      r.addend = rela ? static_cast<int64_t>(static_cast<int32_t>(load_u32(p + 8))) : 0;
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace vyr_elf::object
