// Writes the seed corpora of the fuzz targets with the project's own
// writers: make_seeds DIR writes DIR/<target>/seed-<name> files.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr_elf/object_writer.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_package/test_fixtures.hpp"

namespace fs = std::filesystem;
namespace obj = vyr_elf::object;
using vyr_driver::sim_testing::bootloader_elf;
using vyr_driver::sim_testing::config_image;
using vyr_driver::sim_testing::pattern;

namespace {

// The target directory is created first so each corpus gets its own folder, and the file is opened
// in binary mode so bytes such as "\r\n" are written unchanged.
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
  // The symbols cover each binding and placement: a local, globals in text and data, a weak one in
  // .bss, an undefined reference and an absolute value.
  w.add_symbol({"$local", 0, 0, obj::stt_notype, obj::stb_local, text});
  const uint32_t entry = w.add_symbol({"kernel_main", 0, 48, obj::stt_func, obj::stb_global, text});
  const uint32_t table = w.add_symbol({"table", 0, 16, obj::stt_object, obj::stb_global, data});
  const uint32_t buffer = w.add_symbol({"buffer", 0, 64, obj::stt_object, obj::stb_weak, bss});
  const uint32_t external = w.add_symbol({"runtime_entry", 0, 0, obj::stt_notype, obj::stb_global, obj::shn_undef});
  w.add_symbol({"absolute", 0x58000, 0, obj::stt_notype, obj::stb_global, obj::shn_abs});
  // Types 1 to 9 go at offsets 4 to 36 inside the 48-byte text, with addend type - 4 and targets
  // cycling by type % 5: type 1 hits table with addend -3, type 4 symbol 0, type 5 kernel_main
  // with addend 1.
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
  // The section address, the start symbol and the entry all share 0x4C000, so the entry lands on
  // the first code byte.
  w.set_section_address(text, 0x4C000);
  w.add_load_segment(text, 5);
  w.add_symbol({"start", 0x4C000, 32, obj::stt_func, obj::stb_global, text});
  w.set_entry(0x4C000);
  return w.finish();
}

// Little-endian f32 bytes of `n` values counting from `first`.
std::string floats(size_t n, float first) {
  // Each value takes 4 bytes copied as the host stores it; floats(3, 0.5f) gives 0.5, 1.5 and 2.5
  // in 12 bytes.
  std::string out(4 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const float v = first + static_cast<float>(i);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

// A reference fixture as one input: the manifest, then its data files
// "0.bin", "1.bin", ... each after a separator line.
std::string fixture(const std::string& manifest, const std::vector<std::string>& data) {
  std::string out = manifest;
  // Each data string follows its own "\n%%\n" separator, so the i-th data string is file "i.bin"
  // of the manifest.
  for (const std::string& d : data) out += "\n%%\n" + d;
  return out;
}

// A package and a profiled run's output as one input.
std::string profiled(const vyr_package::Application& app, const std::string& output) {
  const std::string package = vyr_package::fixtures::written(app);
  // Byte i of the 4-byte prefix is bits 8i to 8i+7 of the package size, so a 300-byte package
  // gives 2C 01 00 00; the prefix tells where the package ends and the output begins.
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(package.size() >> (8 * i));
  return out + package + output;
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
  // A call without exactly one directory argument exits with 2 and writes nothing.
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  using namespace vyr_package;
  save(dir, "package", "small", fixtures::written(fixtures::small_application()));
  save(dir, "package", "full", fixtures::written(fixtures::full_application()));
  Application two = fixtures::small_application({1, 2});
  // An extra 600-byte segment of 0x5A bytes is pushed onto the second tile before writing.
  two.tiles[1].segments.push_back({0x60000, 600, 1, std::vector<uint8_t>(600, 0x5A)});
  save(dir, "package", "two_tiles", fixtures::written(two));

  save(dir, "config_image", "empty", text(config_image({})));
  save(dir, "config_image", "writes", text(config_image({{0x2000, 1}, {0x5404, 0x7FFFFFA}, {0x302C, 9}, {0x7FFFC, 2}})));
  save(dir, "tile_mapping", "swap", "[0, 1, 3, 2]");
  save(dir, "tile_mapping", "empty", "[]");
  save(dir, "tile_mapping", "edges", "[65535, 0, 7]");

  save(dir, "bootloader", "default", text(vyr_driver::sim_testing::default_bootloader()));
  save(dir, "bootloader", "largest", text(bootloader_elf({{0x4C000, pattern(4096)}})));
  // The segments overlap, one is empty and two start at 0x4C000, so the reader must choose among
  // several candidates.
  save(dir, "bootloader", "among_others",
       text(bootloader_elf({{0x4C010, pattern(8)}, {0x4C000, std::vector<uint8_t>()}, {0x4C000, pattern(1025)},
                            {0x50000, pattern(8)}})));
  save(dir, "bootloader", "two", text(bootloader_elf({{0x4C000, pattern(16)}, {0x4C000, pattern(16)}})));
  save(dir, "bootloader", "wide_big_endian", text(vyr_driver::sim_testing::wide_big_endian_bootloader(pattern(20))));
  save(dir, "bootloader", "executable", text(executable()));

  // The forms cover a blank line, a comment, "export" with spaces around "=" and a trailing space,
  // a single-quoted "#", escapes in double quotes, an empty value, an inline comment, a CRLF
  // ending and a key with "." and digits whose value starts with "#".
  save(dir, "env_file", "forms",
       R"(A=1

# note
export B = two words 
C='x # y'
D="a\nb\"\t\\"
E=
F=v # comment)" "\r\nG.x_1=#\n");
  // The second line has text after its closing quote, so the input turns malformed before B.
  save(dir, "env_file", "malformed_later", "A=1\nQ=\"x\" tail\nB=2\n");

  // Shapes match the data sizes: w [4, 3] is 12 floats, x [2, 4] is 8 and expected [2, 3] is 6, as
  // passed to floats() below.
  const std::string w = R"("parameters": {"w": {"shape": [4, 3], "file": "0.bin"}})";
  const std::string one_case = R"({)" + w + R"(, "cases": [{"name": "first", "inputs": {"x": {"shape": [2, 4], "file": "1.bin"}},
  "expected": {"shape": [2, 3], "file": "2.bin"}}]})";
  save(dir, "reference_fixture", "one_case", fixture(one_case, {floats(12, 0.5f), floats(8, 0), floats(6, 1)}));
  const std::string two_cases = R"({)" + w + R"(, "cases": [
  {"inputs": {"x": {"shape": [2, 4], "file": "1.bin"}}, "expected": {"shape": [2, 3], "file": "2.bin"}},
  {"name": "second", "inputs": {"x": {"shape": [2, 4], "file": "3.bin"}}, "expected": {"shape": [2, 3], "file": "2.bin"}}]})";
  std::string infinite = floats(8, 0);
  // Bytes 12 to 15, the fourth value of 3.bin, are overwritten with the four given bytes; only the
  // case named "second" reads 3.bin, while the unnamed first case reads 1.bin.
  infinite.replace(12, 4, std::string("\x00\x00\x80\x7F", 4));
  save(dir, "reference_fixture", "two_cases",
       fixture(two_cases, {floats(12, 0.5f), floats(8, 0), floats(6, 1), infinite}));

  // The full fixture's outputs: "y" (16 bytes), then "profile.cycles" with
  // 3 + 1 + 2 cycle words for its three profiled tiles.
  std::string cycles(16, '\0');
  // Each 4-byte cycle word has 7c in its first byte and c in its last, so c = 2 gives 0E 00 00 02;
  // six words follow the 16 bytes of "y", 40 bytes in all.
  for (uint32_t c = 0; c < 6; ++c) cycles += std::string({static_cast<char>(c * 7), 0, 0, static_cast<char>(c)});
  save(dir, "profile_output", "full", profiled(fixtures::full_application(), cycles));
  // Cutting at 36 bytes keeps "y" and five of the six cycle words.
  save(dir, "profile_output", "short_output", profiled(fixtures::full_application(), cycles.substr(0, 36)));
  save(dir, "profile_output", "no_profile", profiled(fixtures::small_application(), ""));

  // All three ELF targets start from the same kernel-like, executable and minimal objects.
  for (const char* target : {"elf_object", "elf_inspect", "elf_link"}) {
    save(dir, target, "kernel", text(kernel_object()));
    save(dir, target, "executable", text(executable()));
    save(dir, target, "minimal", text(minimal_object()));
  }
  return 0;
}
