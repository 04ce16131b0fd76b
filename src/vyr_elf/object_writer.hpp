// Writer of 32-bit little-endian ELF files: relocatable objects (the stand-in
// kernel compiler's output, test fixtures) and small executables (the stand-in
// tile bootloader). The writer lays out exactly what it is given: symbol and
// relocation indexes are written as passed, so tests can build malformed
// objects too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyr_elf/object.hpp"

namespace vyr_elf::object {

struct NewSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t type = stt_notype;
  uint8_t binding = stb_global;
  uint16_t section = shn_undef;
};

struct NewRelocation {
  uint32_t offset = 0;
  uint32_t type = 0;
  uint32_t symbol = 0;  // index in the symbol table; 0 for no symbol
  int32_t addend = 0;
};

class ObjectWriter {
 public:
  explicit ObjectWriter(uint16_t machine = machine_vastorn, uint16_t type = type_relocatable)
      : machine_(machine), type_(type) {}

  // Adds a section and returns its index (the first is 1).
  uint16_t add_section(std::string name, uint32_t type, uint32_t flags, uint32_t alignment,
                       std::vector<uint8_t> data);
  uint16_t add_nobits(std::string name, uint32_t flags, uint32_t alignment, uint32_t size);
  void set_section_address(uint16_t section, uint32_t address);

  // Adds a symbol and returns its index in the symbol table (the first is 1).
  // Local symbols should come before the others, as ELF expects.
  uint32_t add_symbol(NewSymbol symbol);
  // Adds a relocation with addend to the section's ".rela" table.
  void add_relocation(uint16_t section, NewRelocation relocation);

  // A loadable segment holding one section's contents at its address.
  void add_load_segment(uint16_t section, uint32_t flags);
  void set_entry(uint32_t entry) { entry_ = entry; }

  std::vector<uint8_t> finish() const;

 private:
  struct PendingSection {
    std::string name;
    uint32_t type;
    uint32_t flags;
    uint32_t alignment;
    uint32_t address = 0;
    std::vector<uint8_t> data;
    uint32_t nobits_size = 0;
    std::vector<NewRelocation> relocations;
  };
  struct PendingSegment {
    uint16_t section;
    uint32_t flags;
  };

  uint16_t machine_;
  uint16_t type_;
  uint32_t entry_ = 0;
  std::vector<PendingSection> sections_;
  std::vector<NewSymbol> symbols_;
  std::vector<PendingSegment> segments_;
};

}  // namespace vyr_elf::object
