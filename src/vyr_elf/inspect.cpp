/*
 * Summarises a compiled kernel object after checking that it is a little-endian ELF32 object for
 * the Vastorn machine. The header bytes are checked here first, so a foreign object fails with a
 * link error before object::Object parses it. Parse and relocation failures are passed on
 * unchanged. Symbols are split into defined and undefined names. Section names are collected in
 * header order, and relocation types from every section are merged into one sorted list of
 * distinct types.
 */
#include "vyr_elf/inspect.hpp"

#include <algorithm>

#include "vyr_elf/object.hpp"

namespace vyr_elf {

void ObjectSummary::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ObjectSummary")
      .field("architecture", architecture)
      .field("sections", sections)
      .field("defined", defined)
      .field("undefined", undefined)
      .field("relocation_types", relocation_types)
      .finish();
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes) {
  // At least 20 bytes are needed so that e_machine at offsets 18 and 19 can be read. Byte 4 is the
  // ELF class (1 means 32-bit) and byte 5 the data encoding (1 means little-endian).
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' || bytes[4] != 1 ||
      bytes[5] != 1) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // Byte 19 is the high byte, as the little-endian check above requires.
  uint16_t machine = object::load_u16(bytes.data() + 18);
  if (machine != object::machine_vastorn) {
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Vastorn", machine)));
  }
  auto parsed = object::Object::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const object::Object& o = *parsed;

  ObjectSummary summary;
  summary.architecture = "Vastorn";
  for (const object::Symbol& s : o.symbols()) {
    auto name = o.symbol_name(s);
    // Names that can't be read, empty names and file symbols are skipped. Section symbols, which
    // have empty names, and the source-file entry therefore appear in neither list.
    if (!name || name->empty() || s.type() == object::stt_file) continue;
    if (s.is_undefined()) {
      summary.undefined.emplace_back(*name);
    } else if (object::is_definition(s, *name)) {
      summary.defined.emplace_back(*name);
    }
  }
  std::sort(summary.defined.begin(), summary.defined.end());
  std::sort(summary.undefined.begin(), summary.undefined.end());

  for (const object::Section& s : o.sections()) {
    if (s.index == 0) continue;  // the null section
    // The relocations of every non-null section are collected, whether or not its name can be
    // read.
    auto relocations = o.relocations(s.index);
    if (!relocations) return std::unexpected(relocations.error());
    for (const object::Relocation& r : *relocations) summary.relocation_types.push_back(r.type);
    // A section whose name can't be read still adds its relocation types but no name.
    if (s.name) summary.sections.push_back(*s.name);
  }
  // Sort, then unique, leaves the types distinct and ascending. For example, 8, 4, 8 becomes 4, 8.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

}  // namespace vyr_elf
