// Writes the seed corpora of the fuzz targets with the project's own
// writers: make_seeds DIR writes DIR/<target>/seed-<name> files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr_elf/object_writer.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_package/test_fixtures.hpp"

namespace fs = std::filesystem;
namespace obj = vyr_elf::object;
using vyr_driver::sim_testing::config_image;

namespace {

void save(const fs::path& dir, const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir / target);
  std::ofstream(dir / target / ("seed-" + name), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A kernel-like object: code with relocations against local, global and
// undefined symbols, data, and zero-filled storage.
std::vector<uint8_t> kernel_object() {
  obj::ObjectWriter w;
  constexpr uint32_t AX = obj::shf_alloc | obj::shf_execinstr;
  const uint16_t text = w.add_section(".text.kernel", obj::sht_progbits, AX, 4, std::vector<uint8_t>(48, 0x90));
  const uint16_t data = w.add_section(".data", obj::sht_progbits, obj::shf_alloc | obj::shf_write, 8,
                                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const uint16_t bss = w.add_nobits(".bss", obj::shf_alloc | obj::shf_write, 8, 64);
  w.add_symbol({"$local", 0, 0, obj::stt_notype, obj::stb_local, text});
  const uint32_t entry = w.add_symbol({"kernel_main", 0, 48, obj::stt_func, obj::stb_global, text});
  const uint32_t table = w.add_symbol({"table", 0, 16, obj::stt_object, obj::stb_global, data});
  const uint32_t buffer = w.add_symbol({"buffer", 0, 64, obj::stt_object, obj::stb_weak, bss});
  const uint32_t external = w.add_symbol({"runtime_entry", 0, 0, obj::stt_notype, obj::stb_global, obj::shn_undef});
  w.add_symbol({"absolute", 0x58000, 0, obj::stt_notype, obj::stb_global, obj::shn_abs});
  for (uint32_t type = 1; type <= 9; ++type) {
    const uint32_t targets[] = {entry, table, buffer, external, 0};
    w.add_relocation(text, {4 * type, type, targets[type % 5], static_cast<int32_t>(type) - 4});
  }
  w.add_relocation(data, {8, 1, entry, 0});
  return w.finish();
}

// A small executable with one loadable segment, like the bootloader.
std::vector<uint8_t> executable() {
  obj::ObjectWriter w(obj::machine_vastorn, obj::type_executable);
  const uint16_t text = w.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4,
                                      std::vector<uint8_t>(32, 0x42));
  w.set_section_address(text, 0x4C000);
  w.add_load_segment(text, 5);
  w.add_symbol({"start", 0x4C000, 32, obj::stt_func, obj::stb_global, text});
  w.set_entry(0x4C000);
  return w.finish();
}

std::vector<uint8_t> minimal_object() {
  obj::ObjectWriter w;
  const uint16_t text =
      w.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4, {0, 0, 0, 0});
  w.add_symbol({"start", 0, 4, obj::stt_func, obj::stb_global, text});
  return w.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  using namespace vyr_package;
  save(dir, "package", "small", fixtures::written(fixtures::small_application()));
  save(dir, "package", "full", fixtures::written(fixtures::full_application()));
  Application two = fixtures::small_application({1, 2});
  two.tiles[1].segments.push_back({0x60000, 600, 1, std::vector<uint8_t>(600, 0x5A)});
  save(dir, "package", "two_tiles", fixtures::written(two));

  save(dir, "config_image", "empty", text(config_image({})));
  save(dir, "config_image", "writes", text(config_image({{0x2000, 1}, {0x5404, 0x7FFFFFA}, {0x302C, 9}, {0x7FFFC, 2}})));
  save(dir, "tile_mapping", "swap", "[0, 1, 3, 2]");
  save(dir, "tile_mapping", "empty", "[]");
  save(dir, "tile_mapping", "edges", "[65535, 0, 7]");

  for (const char* target : {"elf_object", "elf_inspect", "elf_link"}) {
    save(dir, target, "kernel", text(kernel_object()));
    save(dir, target, "executable", text(executable()));
    save(dir, target, "minimal", text(minimal_object()));
  }
  return 0;
}
