/*
 * Links kernel objects into one tile image. link() parses every object and indexes the global
 * definitions. It walks relocations from the entry and retained symbols to find the reachable
 * sections, then places those sections through the sorted regions and copies their bytes into a
 * zero-filled image. It then builds the symbol map, applies each relocation against it and merges
 * the placed sections into contiguous segments. Every later step looks up addresses in the
 * placement list through placement(). Any failure returns an ElfError at once.
 */
#include "vyr_elf/link.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "vyr_support/checked.hpp"
#include "vyr_support/log.hpp"

namespace vyr_elf {
namespace {

constexpr const char* log_target = "vyr_elf";
// The largest 32-bit address. Sums are formed in 64 bits and compared with it, so they can't wrap
// before the check.
constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

using Regions = std::vector<std::pair<uint32_t, uint32_t>>;

std::unexpected<ElfError> link_error(std::string text) { return std::unexpected(ElfError::link(std::move(text))); }

// Only these sections take space in the image. Allocated PROGBITS qualifies when it is executable
// or not TLS, so an executable TLS section is still placed. NOBITS qualifies when it is not TLS,
// with no check of its alloc flag.
bool placeable(const object::Section& s) {
  if (s.type == object::sht_progbits) {
    return (s.flags & object::shf_alloc) &&
           ((s.flags & object::shf_execinstr) || !(s.flags & object::shf_tls));
  }
  return s.type == object::sht_nobits && !(s.flags & object::shf_tls);
}

// Step 3: every global definition lying in a section, by name.
std::expected<GlobalSymbols, ElfError> global_symbols(std::span<const object::Object> objects) {
  GlobalSymbols globals;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const object::Symbol& s : objects[i].symbols()) {
      auto name = objects[i].symbol_name(s);
      // Locals, names that can't be read, symbols outside a section and non-definitions are
      // skipped. An absolute global therefore can't be the entry or a retained root.
      if (!name || s.is_local() || !s.in_section() || !object::is_definition(s, *name)) continue;
      // A second definition of the same name in any object is a link error; the first one found
      // keeps its object and section.
      if (!globals.emplace(std::string(*name), SectionKey{i, s.section}).second) {
        return link_error(fmt::format("duplicate symbol {}", *name));
      }
    }
  }
  return globals;
}

// The start raised to the alignment, within 32 bits.
std::expected<uint64_t, ElfError> aligned(uint64_t start, uint64_t alignment) {
  // Rounds up by adding alignment minus 1 and clearing the low bits. This needs a non-zero power
  // of two, as the caller ensures. For example, start 0x1005 with alignment 8 gives 0x100C & ~7 =
  // 0x1008.
  auto sum = vyr_support::checked_add<uint64_t>(start, alignment - 1);
  if (!sum) return link_error("alignment overflow");
  uint64_t candidate = *sum & ~(alignment - 1);
  // The rounded address can exceed 32 bits even when the 64-bit sum did not overflow.
  if (candidate > u32_max) return link_error("aligned address overflow");
  return candidate;
}

// Region ends are exclusive. A section of size 0x100 at 0x100 fits [0, 0x200) exactly. Both
// operands are at most 32-bit here, so the 64-bit sum can't wrap.
bool fits_region(uint64_t candidate, uint64_t size, const std::pair<uint32_t, uint32_t>& region) {
  return candidate + size <= u32_max && candidate + size <= region.second;
}

struct Placement {
  // Filled in placement order. image_size counts the bytes used so far, including alignment
  // padding within a region.
  std::vector<PlacedSection> placed;
  uint64_t image_size = 0;
};

// Step 6: sections one after another in the regions, in object and header order.
std::expected<Placement, ElfError> place_sections(std::span<const object::Object> objects,
                                                  const vyr_support::HashSet<SectionKey>& retained,
                                                  const Regions& regions) {
  Placement out;
  // cursor is the address just past the last placed section. The caller sorts the regions and
  // guarantees there is at least one, so front() is valid.
  uint64_t cursor = regions.front().first;
  size_t current = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const object::Section& s : objects[i].sections()) {
      // Unretained, unplaceable and empty sections get no address. A symbol in one of them has no
      // placement.
      if (!retained.contains({i, s.index}) || !placeable(s) || s.size == 0) continue;
      // ELF treats alignment 0 like 1, meaning no constraint.
      const uint64_t alignment = s.alignment == 0 ? 1 : s.alignment;
      if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
      // Alignment is computed from the cursor, or from the current region's start if that is
      // later.
      auto candidate = aligned(std::max<uint64_t>(cursor, regions[current].first), alignment);
      if (!candidate) return std::unexpected(candidate.error());
      const uint64_t size = s.size;
      // Keeping size within 32 bits also keeps the sums in fits_region well inside 64 bits.
      if (size > u32_max) return link_error("section size exceeds address space");

      size_t region = current;
      // A section that doesn't fit moves to the first later region where it fits, aligned from
      // that region's start. Earlier regions are never revisited, so space left at their ends
      // stays unused.
      if (!fits_region(*candidate, size, regions[region])) {
        bool found = false;
        for (size_t r = current + 1; r < regions.size(); ++r) {
          auto c = aligned(regions[r].first, alignment);
          if (!c) return std::unexpected(c.error());
          if (fits_region(*c, size, regions[r])) {
            region = r;
            candidate = *c;
            found = true;
            break;
          }
        }
        if (!found) {
          uint32_t total = 0;
          for (const auto& [start, end] : regions) total += end - start;  // 32-bit, as the message reports it
          return link_error(fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
              "image bytes already placed)",
              s.name.value_or("?"), size, alignment, vyr_support::debug(regions), total, out.image_size));
        }
      }
      // The alignment gap becomes image padding only within the same region. After moving on, the
      // section's bytes follow the previous one's directly in the image. For example, if A
      // occupies 0x0..0x10 and B moves to a region at 0x1000, B gets offset 0x10.
      if (region == current) {
        auto grown = vyr_support::checked_add<uint64_t>(out.image_size, *candidate - cursor);
        if (!grown) return link_error("image size overflow");
        out.image_size = *grown;
      }
      current = region;
      out.placed.push_back({i, s.index, out.image_size, size, static_cast<uint32_t>(*candidate)});
      auto grown = vyr_support::checked_add<uint64_t>(out.image_size, size);
      if (!grown) return link_error("image size overflow");
      out.image_size = *grown;
      // The next section is aligned from here, so sections in one region stay in object order
      // without overlapping.
      cursor = *candidate + size;
    }
  }
  return out;
}

// Step 8: object definitions and absolute symbols, then the request's absolutes.
std::expected<std::map<std::string, uint32_t>, ElfError> symbol_map(std::span<const object::Object> objects,
                                                                    std::span<const PlacedSection> placed,
                                                                    const LinkOptions& options) {
  // Every definition or absolute symbol with a readable, non-empty name gets one address. A name
  // seen twice is a duplicate error, and locals in sections take part here too.
  std::map<std::string, uint32_t> symbols;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const object::Symbol& s : objects[i].symbols()) {
      auto name = objects[i].symbol_name(s);
      if (!name || name->empty()) continue;
      const bool definition = object::is_definition(s, *name);
      // Undefined symbols that are not absolute get no entry; a relocation targeting one must find
      // its name here or fail as undefined.
      if (!definition && !s.is_absolute()) continue;
      uint32_t address;
      if (s.is_absolute()) {
        if (s.is_local()) continue;
        address = s.value;  // 32 bits by construction in ELF32
      } else if (s.in_section()) {
        auto p = placement(placed, i, s.section);
        if (!p) continue;  // its section was not placed
        // A placed symbol's address is its section's address plus its value, and the 32-bit sum
        // must not wrap.
        auto sum = vyr_support::checked_add<uint32_t>((*p)->address, s.value);
        if (!sum) return link_error("symbol address overflow");
        address = *sum;
      } else {
        continue;
      }
      if (!symbols.emplace(std::string(*name), address).second) {
        return link_error(fmt::format("duplicate symbol {}", *name));
      }
    }
  }
  // The request's absolutes are written last through operator[]. They override an object symbol of
  // the same name rather than raising a duplicate error.
  for (const auto& [name, value] : options.absolute) symbols[name] = value;
  return symbols;
}

// Step 9.1: the address S of a relocation's target.
std::expected<uint64_t, ElfError> target_address(const object::Object& o, size_t index, const object::Relocation& r,
                                                 std::span<const PlacedSection> placed,
                                                 const std::map<std::string, uint32_t>& symbols) {
  switch (r.target.kind) {
    case object::RelocationTarget::Kind::Symbol: {
      auto s = o.symbol(r.target.index);
      if (!s) return std::unexpected(s.error());
      const object::Symbol& sym = **s;
      // An undefined symbol resolves only by name through the symbol map, which includes the
      // request's absolutes.
      if (sym.is_undefined()) {
        auto name = o.symbol_name(sym);
        if (name) {
          if (auto it = symbols.find(std::string(*name)); it != symbols.end()) return it->second;
        }
        return link_error(fmt::format("undefined symbol {}", name ? *name : "?"));
      }
      // An absolute target uses its raw value, even when the request gave the same name another
      // value.
      if (sym.is_absolute()) return sym.value;
      if (sym.in_section()) {
        auto p = placement(placed, index, sym.section);
        if (!p) return std::unexpected(p.error());
        // Section address plus symbol value, summed in 64 bits. The caller then adds the addend
        // and checks that the result is not negative.
        return uint64_t{(*p)->address} + sym.value;
      }
      return link_error("relocation symbol has no section");
    }
    case object::RelocationTarget::Kind::Section: {
      auto p = placement(placed, index, r.target.index);
      if (!p) return std::unexpected(p.error());
      return (*p)->address;
    }
    // Absolute relocation targets fall through to the unsupported error below.
    case object::RelocationTarget::Kind::Absolute: break;
  }
  return link_error(fmt::format("unsupported relocation target {}", vyr_support::debug(r.target)));
}

std::string hex(uint64_t v) { return fmt::format("0x{:x}", v); }

}  // namespace

void LinkOptions::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("LinkOptions")
      .field("regions", regions)
      .field("entry", entry)
      .field("retained", retained)
      .field("absolute", absolute)
      .field("relocation_base", relocation_base)
      .finish();
}

void PlacedSection::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PlacedSection")
      .field("object", object)
      .field("section", section)
      .field("offset", offset)
      .field("size", size)
      .field("address", address)
      .finish();
}

void LinkedSegment::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("LinkedSegment").field("start", start).field("end", end).field("offset", offset).finish();
}

void LinkedImage::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("LinkedImage")
      .field("bytes", bytes)
      .field("segments", segments)
      .field("symbols", symbols)
      .field("relocation_base", relocation_base)
      .field("entry", entry)
      .finish();
}

// A linear search over the placed list. A section that was not retained, not placeable or empty
// has no entry and is reported as discarded. symbol_map skips such symbols instead of failing.
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placed, size_t object,
                                                        uint32_t section) {
  for (const PlacedSection& p : placed) {
    if (p.object == object && p.section == section) return &p;
  }
  return link_error("symbol refers to discarded section");
}

// A depth-first walk from the entry and each retained name, each of which must be a global section
// definition. Each relocation adds work: for an in-section symbol, its section in the same object;
// for any other symbol, its global definition by name; for a section target, that section. The
// result can include unplaceable sections, which place_sections filters out later.
std::expected<vyr_support::HashSet<SectionKey>, ElfError> reachable_sections(std::span<const object::Object> objects,
                                                                             const GlobalSymbols& globals,
                                                                             const LinkOptions& options) {
  std::vector<SectionKey> work;
  std::vector<const std::string*> roots = {&options.entry};
  for (const std::string& r : options.retained) roots.push_back(&r);
  for (const std::string* root : roots) {
    auto it = globals.find(*root);
    if (it == globals.end()) return link_error(fmt::format("missing retained symbol {}", *root));
    work.push_back(it->second);
  }

  vyr_support::HashSet<SectionKey> visited;
  while (!work.empty()) {
    const SectionKey key = work.back();
    work.pop_back();
    // Sections already visited are skipped, so relocation cycles end and each section is scanned
    // once.
    if (!visited.insert(key).second) continue;
    const object::Object& o = objects[key.first];
    // Checks that the key names a real section before its relocations are read, so a bad symbol
    // section index fails here.
    if (auto s = o.section(key.second); !s) return std::unexpected(s.error());
    auto relocations = o.relocations(key.second);
    if (!relocations) return std::unexpected(relocations.error());
    for (const object::Relocation& r : *relocations) {
      switch (r.target.kind) {
        case object::RelocationTarget::Kind::Symbol: {
          auto s = o.symbol(r.target.index);
          if (!s) return std::unexpected(s.error());
          if ((*s)->in_section()) {
            work.push_back({key.first, (*s)->section});
            break;
          }
          auto name = o.symbol_name(**s);
          if (!name) return std::unexpected(name.error());
          // A name with no global definition is not an error yet. The relocation step later
          // resolves it through the symbol map or reports it as undefined.
          if (auto it = globals.find(std::string(*name)); it != globals.end()) work.push_back(it->second);
          break;
        }
        case object::RelocationTarget::Kind::Section: work.push_back({key.first, r.target.index}); break;
        case object::RelocationTarget::Kind::Absolute: break;
      }
    }
  }
  return visited;
}

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<uint8_t>> objects, const LinkOptions& options) {
  VYR_DEBUG(log_target, "linking tile image", vyr_support::log::field("objects", objects.size()),
            vyr_support::log::field("relocation_base", hex(options.relocation_base)),
            vyr_support::log::field("regions", vyr_support::debug(options.regions)),
            vyr_support::log::field("entry", options.entry));

  std::vector<object::Object> parsed;
  parsed.reserve(objects.size());
  for (const std::vector<uint8_t>& bytes : objects) {
    auto o = object::Object::parse(bytes);
    if (!o) return std::unexpected(o.error());
    // parsed keeps the order of the input, so an object's index here is the index used in every
    // SectionKey and PlacedSection.
    parsed.push_back(std::move(*o));
  }

  auto globals = global_symbols(parsed);
  if (!globals) return std::unexpected(globals.error());
  auto retained = reachable_sections(parsed, *globals, options);
  if (!retained) return std::unexpected(retained.error());
  VYR_DEBUG(log_target, "retained reachable sections", vyr_support::log::field("sections", retained->size()));

  Regions regions = options.regions;
  std::sort(regions.begin(), regions.end());
  // With no regions given, one region runs from relocation_base to the 32-bit maximum, exclusive.
  if (regions.empty()) regions.emplace_back(options.relocation_base, static_cast<uint32_t>(u32_max));
  for (const auto& [start, end] : regions) {
    // An empty or inverted region is rejected before placement relies on start < end.
    if (start >= end) return link_error("invalid executable region");
  }

  auto placement_result = place_sections(parsed, *retained, regions);
  if (!placement_result) return std::unexpected(placement_result.error());
  const std::vector<PlacedSection>& placed = placement_result->placed;

  LinkedImage image;
  image.relocation_base = options.relocation_base;
  // The image is zero-filled, so NOBITS sections and alignment padding read as zero without any
  // copy.
  image.bytes.assign(placement_result->image_size, 0);
  for (const PlacedSection& p : placed) {
    auto section = parsed[p.object].section(p.section);
    if (!section) return std::unexpected(section.error());
    if ((*section)->type == object::sht_nobits) continue;
    auto data = parsed[p.object].section_data(**section);
    if (!data) return std::unexpected(data.error());
    // Placement used the header size; file data of another length would overrun or underfill the
    // slot.
    if (data->size() != p.size) return link_error("section data size mismatch");
    std::copy(data->begin(), data->end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }

  auto symbols = symbol_map(parsed, placed, options);
  if (!symbols) return std::unexpected(symbols.error());
  image.symbols = std::move(*symbols);
  VYR_DEBUG(log_target, "resolved linked symbols", vyr_support::log::field("symbols", vyr_support::debug(image.symbols)));

  for (const PlacedSection& p : placed) {
    auto relocations = parsed[p.object].relocations(p.section);
    if (!relocations) return std::unexpected(relocations.error());
    // Relocation offsets are relative to the section, so each section is patched within its own
    // slice of the image.
    std::span<uint8_t> window(image.bytes.data() + p.offset, p.size);
    for (const object::Relocation& r : *relocations) {
      auto s = target_address(parsed[p.object], p.object, r, placed, image.symbols);
      if (!s) return std::unexpected(s.error());
      int64_t v = 0;
      // S plus the addend in signed 64 bits. A negative value is rejected before apply_relocation,
      // which also receives relocation_base.
      if (__builtin_add_overflow(static_cast<int64_t>(*s), r.addend, &v)) return link_error("relocation value overflow");
      if (v < 0) return link_error("negative relocation value");
      auto applied = apply_relocation(window, r.offset, r.type, static_cast<uint64_t>(v), options.relocation_base);
      if (!applied) return std::unexpected(applied.error());
    }
  }

  // The entry is taken from the final map, so a request absolute of the same name overrides the
  // object's definition.
  auto entry = image.symbols.find(options.entry);
  if (entry == image.symbols.end()) return link_error(fmt::format("missing entry symbol {}", options.entry));
  image.entry = entry->second;

  for (const PlacedSection& p : placed) {
    if (!image.segments.empty()) {
      LinkedSegment& last = image.segments.back();
      // A section extends the last segment only when it continues it in both address and image
      // offset. A section after alignment padding, or one in a later region, starts a new segment.
      if (last.end == p.address && last.offset + (last.end - last.start) == p.offset) {
        last.end = static_cast<uint32_t>(last.end + p.size);
        continue;
      }
    }
    image.segments.push_back({p.address, static_cast<uint32_t>(p.address + p.size), p.offset});
  }

  VYR_DEBUG(log_target, "tile image linked", vyr_support::log::field("bytes", image.bytes.size()),
            vyr_support::log::field("symbols", image.symbols.size()),
            vyr_support::log::field("entry", hex(image.entry)));
  return image;
}

}  // namespace vyr_elf
