/*
 * Turns the sections, symbols, relocations and load segments recorded by ObjectWriter into one
 * 32-bit little-endian ELF image. The add methods only store pending entries and return 1-based
 * indexes. finish then lays everything out in one pass over a growing byte buffer: file header
 * space, program headers, section data, the generated relocation, symbol and string tables, and
 * finally the section header table. The file header and program headers are filled in afterwards,
 * once every offset is known.
 */
#include "vyr_elf/object_writer.hpp"

#include "vyr_support/fatal.hpp"

namespace vyr_elf::object {
namespace {

class Bytes {
 public:
  size_t size() const { return out_.size(); }
  // Pads with zero bytes to the next multiple; an alignment of 0 or 1 adds nothing. For example,
  // size 13 with alignment 4 grows to 16.
  void align(uint32_t alignment) {
    if (alignment > 1) {
      while (out_.size() % alignment != 0) out_.push_back(0);
    }
  }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void append(const std::vector<uint8_t>& data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void patch_u32(size_t at, uint32_t v) { store_u32(out_.data() + at, v); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// A string table under construction: NUL first, every name appended once.
class StringTable {
 public:
  StringTable() { data_.push_back(0); }
  // The empty name maps to offset 0, the NUL the constructor put there. Any other string is
  // appended with its terminator on every call, and its start is returned: a first add(".text")
  // returns 1, and the next string starts at 7.
  uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    uint32_t at = static_cast<uint32_t>(data_.size());
    data_.insert(data_.end(), s.begin(), s.end());
    data_.push_back(0);
    return at;
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Offsets and sizes in a 32-bit ELF header must fit in 32 bits; anything larger ends the program
// through fatal instead of wrapping.
uint32_t u32_size(size_t n) {
  if (n > UINT32_MAX) vyr_support::fatal("ELF writer: section larger than 4 GiB");
  return static_cast<uint32_t>(n);
}

}  // namespace

// The count after the push equals the section's header index, because header 0 is the null
// section.
uint16_t ObjectWriter::add_section(std::string name, uint32_t type, uint32_t flags, uint32_t alignment,
                                   std::vector<uint8_t> data) {
  sections_.push_back(PendingSection{std::move(name), type, flags, alignment, 0, std::move(data), 0, {}});
  return static_cast<uint16_t>(sections_.size());
}

uint16_t ObjectWriter::add_nobits(std::string name, uint32_t flags, uint32_t alignment, uint32_t size) {
  sections_.push_back(PendingSection{std::move(name), sht_nobits, flags, alignment, 0, {}, size, {}});
  return static_cast<uint16_t>(sections_.size());
}

void ObjectWriter::set_section_address(uint16_t section, uint32_t address) {
  // Subtracting 1u maps the 1-based index to a vector position; section 0 wraps to a huge value,
  // so at() throws.
  sections_.at(section - 1u).address = address;
}

uint32_t ObjectWriter::add_symbol(NewSymbol symbol) {
  symbols_.push_back(std::move(symbol));
  // The count equals the table index, because finish writes a null symbol first.
  return static_cast<uint32_t>(symbols_.size());
}

void ObjectWriter::add_relocation(uint16_t section, NewRelocation relocation) {
  sections_.at(section - 1u).relocations.push_back(relocation);
}

void ObjectWriter::add_load_segment(uint16_t section, uint32_t flags) {
  // Checked here because finish indexes the header list directly with this number.
  if (section == 0 || section > sections_.size()) vyr_support::fatal("ELF writer: segment of an unknown section");
  segments_.push_back({section, flags});
}

std::vector<uint8_t> ObjectWriter::finish() const {
  struct Header {
    uint32_t name, type, flags, address, offset, size, link, info, alignment, entry_size;
  };
  StringTable section_names;
  StringTable symbol_names;
  std::vector<Header> headers;
  // Header 0 is the all-zero null section, so a user section's position in headers equals the
  // index add_section returned.
  headers.push_back({});

  Bytes out;
  // Placeholder for the 52-byte file header, which needs the section header offset that is known
  // only at the end.
  for (int i = 0; i < 52; ++i) out.u8(0);  // the file header, written last
  // Program headers, 32 bytes each, follow the file header directly; with no segments e_phoff
  // stays 0.
  const size_t phoff = segments_.empty() ? 0 : out.size();
  for (size_t i = 0; i < segments_.size() * 32; ++i) out.u8(0);

  for (const PendingSection& s : sections_) {
    out.align(std::max<uint32_t>(s.alignment, 1));
    // The offset is taken after padding to the section's alignment; an alignment of 0 is written
    // to the header unchanged but laid out as 1.
    Header h{section_names.add(s.name), s.type, s.flags, s.address, u32_size(out.size()), 0, 0, 0, s.alignment, 0};
    if (s.type == sht_nobits) {
      h.size = s.nobits_size;
    } else {
      out.append(s.data);
      h.size = u32_size(s.data.size());
    }
    headers.push_back(h);
  }

  // Header order is: user sections 1..n, one relocation section per section that has relocations,
  // then the symbol table, its string table and the name table. With two sections and one of them
  // relocated, symtab_index is 3 and symtab is 4.
  const uint32_t symtab_index = static_cast<uint32_t>(sections_.size() + 1);
  uint32_t rela_count = 0;
  for (const PendingSection& s : sections_) rela_count += s.relocations.empty() ? 0 : 1;
  const uint32_t symtab = symtab_index + rela_count;

  for (size_t i = 0; i < sections_.size(); ++i) {
    const PendingSection& s = sections_[i];
    if (s.relocations.empty()) continue;
    out.align(4);
    size_t start = out.size();
    for (const NewRelocation& r : s.relocations) {
      out.u32(r.offset);
      // r_info puts the symbol in the upper 24 bits and the type in the low 8, so symbol 4 with
      // type 4 gives 0x404; an addend of -8 is stored as 0xFFFFFFF8.
      out.u32((r.symbol << 8) | (r.type & 0xFF));
      out.u32(static_cast<uint32_t>(r.addend));
    }
    // Link names the symbol table, and info names the relocated section by its header index i + 1;
    // entries are 12 bytes.
    headers.push_back({section_names.add(".rela" + s.name), sht_rela, shf_info_link, 0, u32_size(start),
                       u32_size(out.size() - start), symtab, static_cast<uint32_t>(i + 1), 4, 12});
  }

  out.align(4);
  size_t symtab_start = out.size();
  for (int i = 0; i < 16; ++i) out.u8(0);
  uint32_t first_global = 1;
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const NewSymbol& s = symbols_[i];
    out.u32(symbol_names.add(s.name));
    out.u32(s.value);
    out.u32(s.size);
    out.u8(static_cast<uint8_t>((s.binding << 4) | (s.type & 0xF)));
    out.u8(0);
    out.u16(s.section);
    // sh_info is one past the last local symbol. A local at position i has table index i + 1, so
    // the value becomes i + 2; with only the first symbol local it is 2, and with no locals it
    // stays 1.
    if (s.binding == stb_local) first_global = static_cast<uint32_t>(i + 2);
  }
  headers.push_back({section_names.add(".symtab"), sht_symtab, 0, 0, u32_size(symtab_start),
                     u32_size(out.size() - symtab_start), symtab + 1, first_global, 4, 16});

  // Symbol names were collected while the entries above were written, so the string table is
  // complete only now.
  size_t strtab_start = out.size();
  out.append(symbol_names.data());
  headers.push_back({section_names.add(".strtab"), sht_strtab, 0, 0, u32_size(strtab_start),
                     u32_size(symbol_names.data().size()), 0, 0, 1, 0});

  // The name is added before the table's bytes are copied; otherwise ".shstrtab" would be missing
  // from the very table it is written into.
  uint32_t shstrtab_name = section_names.add(".shstrtab");
  size_t shstrtab_start = out.size();
  out.append(section_names.data());
  headers.push_back({shstrtab_name, sht_strtab, 0, 0, u32_size(shstrtab_start), u32_size(section_names.data().size()),
                     0, 0, 1, 0});

  // Each section header is ten 32-bit words in ELF field order, 40 bytes in all.
  out.align(4);
  size_t shoff = out.size();
  for (const Header& h : headers) {
    for (uint32_t v : {h.name, h.type, h.flags, h.address, h.offset, h.size, h.link, h.info, h.alignment, h.entry_size}) {
      out.u32(v);
    }
  }

  std::vector<uint8_t> bytes = out.take();
  uint8_t* p = bytes.data();
  // Magic, then class 1 (32-bit), data 1 (little-endian) and version 1, with the rest zero.
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(ident, ident + 16, p);
  store_u16(p + 16, type_);
  store_u16(p + 18, machine_);
  store_u32(p + 20, 1);
  store_u32(p + 24, entry_);
  store_u32(p + 28, u32_size(phoff));
  store_u32(p + 32, u32_size(shoff));
  store_u32(p + 36, 0);
  store_u16(p + 40, 52);
  store_u16(p + 42, segments_.empty() ? 0 : 32);
  store_u16(p + 44, static_cast<uint16_t>(segments_.size()));
  store_u16(p + 46, 40);
  store_u16(p + 48, static_cast<uint16_t>(headers.size()));
  // The name table is the last header because .shstrtab is pushed last.
  store_u16(p + 50, static_cast<uint16_t>(headers.size() - 1));

  for (size_t i = 0; i < segments_.size(); ++i) {
    // A segment's section index is also its header index. A no-bits section gets a file size of 0
    // but keeps its size in memory, and an alignment of 0 becomes 1.
    const Header& h = headers[segments_[i].section];
    uint8_t* ph = p + phoff + 32 * i;
    store_u32(ph, pt_load);
    store_u32(ph + 4, h.offset);
    store_u32(ph + 8, h.address);
    store_u32(ph + 12, h.address);
    store_u32(ph + 16, h.type == sht_nobits ? 0 : h.size);
    store_u32(ph + 20, h.size);
    store_u32(ph + 24, segments_[i].flags);
    store_u32(ph + 28, std::max<uint32_t>(h.alignment, 1));
  }
  return bytes;
}

}  // namespace vyr_elf::object
