// The tile linker: places the sections of the runtime and kernel objects that
// are reachable from an entry symbol and a list of retained symbols one after
// another inside fixed executable regions, builds the symbol map (object
// symbols and the request's absolute symbols), applies the Vastorn
// relocations and returns one image with its loadable segments.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_elf/error.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_elf {

struct LinkOptions {
  std::vector<std::pair<uint32_t, uint32_t>> regions;  // [start, end) executable regions
  std::string entry;
  std::vector<std::string> retained;
  std::vector<std::pair<std::string, uint32_t>> absolute;
  uint32_t relocation_base = 0;

  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct PlacedSection {
  size_t object = 0;
  uint32_t section = 0;
  uint64_t offset = 0;  // in the image
  uint64_t size = 0;
  uint32_t address = 0;

  void debug_fmt(vyr_support::DebugWriter& w) const;
  bool operator==(const PlacedSection&) const = default;
};

struct LinkedSegment {
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t offset = 0;  // of `start` in the image

  void debug_fmt(vyr_support::DebugWriter& w) const;
  bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
  std::vector<uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, uint32_t> symbols;
  uint32_t relocation_base = 0;
  uint32_t entry = 0;

  void debug_fmt(vyr_support::DebugWriter& w) const;
  bool operator==(const LinkedImage&) const = default;
};

// (object index, section index)
using SectionKey = std::pair<size_t, uint32_t>;
// Global definitions: name to the section that defines it.
using GlobalSymbols = vyr_support::HashMap<std::string, SectionKey>;

// Links the objects (placed and scanned in this order) as the options ask.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<uint8_t>> objects, const LinkOptions& options);

// The sections reachable through relocations from the sections defining the
// entry and the retained symbols.
std::expected<vyr_support::HashSet<SectionKey>, ElfError> reachable_sections(
    std::span<const object::Object> objects, const GlobalSymbols& globals, const LinkOptions& options);

// The first placed section of the object's section, or "symbol refers to
// discarded section".
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placed, size_t object,
                                                        uint32_t section);

// Applies one Vastorn relocation of value V (base B) at `offset` of a placed
// section's window of the image.
std::expected<void, ElfError> apply_relocation(std::span<uint8_t> section, uint64_t offset, uint32_t type,
                                               uint64_t value, uint32_t base);

// Little-endian word access inside a section window; "relocation outside
// section" unless four bytes lie at `offset` within it.
std::expected<void, ElfError> write(std::span<uint8_t> window, uint64_t offset, uint32_t value);
std::expected<uint32_t, ElfError> read_u32(std::span<const uint8_t> window, uint64_t offset);

}  // namespace vyr_elf
