// Writes the stand-in SDK's tile bootloader: an ELF executable with one
// loadable segment at tile address 0x4C000. Its first word is the
// "tile_bootloader" routine marker; a simulated card runs the bootloader by
// recognising it. The next words are its version and the address it jumps to
// once a tile image is loaded (the image's bootstrap jump at 0x4C010).
//
//   make_bootloader <output.elf>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "routine_markers.hpp"
#include "vyr_elf/object_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bootloader <output.elf>\n");
    return 2;
  }
  namespace obj = vyr_elf::object;
  constexpr uint32_t load_address = 0x4C000;
  constexpr uint32_t image_entry = 0x4C010;
  constexpr uint32_t version = 1;

  std::vector<uint8_t> code;
  for (uint32_t word : {*vyr_platform::marker_word("tile_bootloader"), version, image_entry, 0u}) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  obj::ObjectWriter writer(obj::machine_vastorn, obj::type_executable);
  uint16_t text = writer.add_section(".text", obj::sht_progbits, obj::shf_alloc | obj::shf_execinstr, 4, code);
  writer.set_section_address(text, load_address);
  writer.add_load_segment(text, 5);  // read and execute
  writer.set_entry(load_address);
  std::vector<uint8_t> bytes = writer.finish();

  std::filesystem::path out(argv[1]);
  std::filesystem::create_directories(out.parent_path());
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "make_bootloader: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
