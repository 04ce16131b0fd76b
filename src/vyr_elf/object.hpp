// Reader of 32-bit little-endian ELF objects: relocatable kernel objects and
// small executables such as the tile bootloader. Every offset, size and index
// read from the file is checked against the bytes before use; a malformed
// object yields an ObjectError, never an out-of-bounds read.
//
// An Object does not own its bytes: the caller keeps them alive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_elf/error.hpp"

namespace vyr_elf::object {

inline constexpr uint16_t machine_vastorn = 0xF8;

inline constexpr uint16_t type_relocatable = 1;
inline constexpr uint16_t type_executable = 2;

inline constexpr uint32_t sht_null = 0;
inline constexpr uint32_t sht_progbits = 1;
inline constexpr uint32_t sht_symtab = 2;
inline constexpr uint32_t sht_strtab = 3;
inline constexpr uint32_t sht_rela = 4;
inline constexpr uint32_t sht_note = 7;
inline constexpr uint32_t sht_nobits = 8;
inline constexpr uint32_t sht_rel = 9;
inline constexpr uint32_t sht_init_array = 14;

inline constexpr uint32_t shf_write = 0x1;
inline constexpr uint32_t shf_alloc = 0x2;
inline constexpr uint32_t shf_execinstr = 0x4;
inline constexpr uint32_t shf_merge = 0x10;
inline constexpr uint32_t shf_strings = 0x20;
inline constexpr uint32_t shf_info_link = 0x40;
inline constexpr uint32_t shf_tls = 0x400;
inline constexpr uint32_t shf_compressed = 0x800;

inline constexpr uint16_t shn_undef = 0;
inline constexpr uint16_t shn_loreserve = 0xFF00;
inline constexpr uint16_t shn_abs = 0xFFF1;
inline constexpr uint16_t shn_common = 0xFFF2;
inline constexpr uint16_t shn_xindex = 0xFFFF;

inline constexpr uint8_t stt_notype = 0;
inline constexpr uint8_t stt_object = 1;
inline constexpr uint8_t stt_func = 2;
inline constexpr uint8_t stt_section = 3;
inline constexpr uint8_t stt_file = 4;
inline constexpr uint8_t stt_common = 5;
inline constexpr uint8_t stt_tls = 6;

inline constexpr uint8_t stb_local = 0;
inline constexpr uint8_t stb_global = 1;
inline constexpr uint8_t stb_weak = 2;

inline constexpr uint32_t pt_load = 1;

struct Section {
  uint32_t index = 0;
  std::optional<std::string> name;  // none when the name cannot be read
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t alignment = 0;
  uint32_t entry_size = 0;
};

struct Symbol {
  uint32_t index = 0;
  uint32_t name_offset = 0;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t section = 0;  // st_shndx

  uint8_t type() const { return info & 0xF; }
  uint8_t binding() const { return info >> 4; }
  bool is_undefined() const { return section == shn_undef; }
  bool is_absolute() const { return section == shn_abs; }
  // Whether the section index names a section (not undefined, not reserved;
  // the extended-index escape 0xFFFF counts as a section).
  bool in_section() const { return section != shn_undef && (section < shn_loreserve || section == shn_xindex); }
  bool is_local() const { return binding() == stb_local; }
};

// What a relocation refers to.
struct RelocationTarget {
  enum class Kind : uint8_t { Symbol, Section, Absolute };
  Kind kind = Kind::Absolute;
  uint32_t index = 0;  // symbol or section index

  void debug_fmt(vyr_support::DebugWriter& w) const;
  bool operator==(const RelocationTarget&) const = default;
};

struct Relocation {
  uint32_t offset = 0;
  uint32_t type = 0;  // the ELF relocation type
  RelocationTarget target;
  int64_t addend = 0;  // 0 for relocation sections without addends
  bool operator==(const Relocation&) const = default;
};

struct Segment {
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t virtual_address = 0;
  uint32_t file_size = 0;
  uint32_t memory_size = 0;
  uint32_t flags = 0;
  uint32_t alignment = 0;
};

// Whether a symbol is a definition that a link can place: it lies in a section
// and is a function or data object, or an untyped symbol that is not a local
// "$" mapping label.
bool is_definition(const Symbol& symbol, std::string_view name);

class Object {
 public:
  static std::expected<Object, ObjectError> parse(std::span<const uint8_t> bytes);

  uint16_t type() const { return type_; }
  uint16_t machine() const { return machine_; }
  uint32_t entry() const { return entry_; }

  // Every section in header order, the null section (index 0) included.
  const std::vector<Section>& sections() const { return sections_; }
  std::expected<const Section*, ObjectError> section(uint32_t index) const;
  // The section's bytes in the file: empty for a no-bits section.
  std::expected<std::span<const uint8_t>, ObjectError> section_data(const Section& section) const;

  // The symbol table's entries after the null symbol, in table order.
  const std::vector<Symbol>& symbols() const { return symbols_; }
  std::expected<const Symbol*, ObjectError> symbol(uint32_t index) const;
  std::expected<std::string_view, ObjectError> symbol_name(const Symbol& symbol) const;

  // The relocations of every relocation section that applies to the section,
  // sections in header order, entries in table order.
  std::expected<std::vector<Relocation>, ObjectError> relocations(uint32_t section_index) const;

  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::span<const uint8_t> bytes_;
  uint16_t type_ = 0;
  uint16_t machine_ = 0;
  uint32_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  uint32_t symbol_count_ = 0;  // entries in the table, the null symbol included
  std::span<const uint8_t> symbol_names_;
  std::vector<Segment> segments_;
};

// Reads little-endian numbers; the caller has checked the bounds.
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace vyr_elf::object
