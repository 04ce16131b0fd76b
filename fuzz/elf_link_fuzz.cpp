// The tile linker over outside objects: the input is linked alone and
// beside a fixed runtime object, from the first global function it defines
// (else "start"), into the tile's regions; the same link twice gives the
// same image or the same error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "target.hpp"
#include "vyr_elf/link.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/object_writer.hpp"

namespace obj = vyr_elf::object;

namespace {

std::vector<uint8_t> runtime() {
  obj::ObjectWriter w;
  const uint16_t text = w.add_section(".text.runtime", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4,
                                      std::vector<uint8_t>(64, 0x11));
  w.add_symbol({"runtime_entry", 0, 64, obj::stt_func, obj::stb_global, text});
  return w.finish();
}

std::string entry_of(std::span<const uint8_t> bytes) {
  auto o = obj::Object::parse(bytes);
  if (!o) return "start";
  for (const obj::Symbol& s : o->symbols()) {
    auto name = o->symbol_name(s);
    if (name && !s.is_local() && s.type() == obj::stt_func && s.in_section()) return std::string(*name);
  }
  return "start";
}

void link_twice(const std::vector<std::vector<uint8_t>>& objects, const vyr_elf::LinkOptions& options) {
  auto first = vyr_elf::link(objects, options);
  auto second = vyr_elf::link(objects, options);
  if (first.has_value() != second.has_value()) vyr_fuzz::fail("linking is not repeatable");
  if (first ? *first != *second : first.error().message() != second.error().message()) {
    vyr_fuzz::fail("linking is not repeatable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  static const std::vector<uint8_t> runtime_object = runtime();
  std::vector<uint8_t> input(data, data + size);
  vyr_elf::LinkOptions options;
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry = entry_of(input);
  options.retained = {"runtime_entry"};
  options.absolute = {{"vyr_stack_static_completion", 0x58000}};
  options.relocation_base = 0x4C000;
  link_twice({input}, {options.regions, options.entry, {}, options.absolute, options.relocation_base});
  link_twice({runtime_object, input}, options);
  return 0;
}
