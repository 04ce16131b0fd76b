// Helpers shared by the driver tests: simulated cards under fresh names,
// configuration images, bootloader ELF files and loadable applications.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/card.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_elf/object_writer.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_driver {
inline void PrintTo(const DriverError& e, std::ostream* os) { *os << vyr_support::debug(e); }
}  // namespace vyr_driver

namespace vyr_sim {
inline void PrintTo(const Access& a, std::ostream* os) { *os << vyr_support::debug(a); }
}  // namespace vyr_sim

namespace vyr_driver::sim_testing {

// A simulated card and the device path that opens it.
struct SimSetup {
  std::shared_ptr<vyr_sim::SimCard> card;
  std::string path;
};

inline SimSetup sim_card() {
  static std::atomic<int> counter{0};
  std::string name = "test" + std::to_string(counter++);
  return {vyr_sim::SimCard::create(name), "sim:" + name};
}

// An opened device on a fresh card; the card's log starts after the open.
struct OpenedSim {
  SimSetup sim;
  Device device;
};

inline OpenedSim open_sim() {
  SimSetup sim = sim_card();
  auto device = Device::open(sim.path);
  if (!device) vyr_support::fatal("cannot open a simulated card");
  sim.card->clear_log();
  return {std::move(sim), std::move(*device)};
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A "VYRCFG1" image of (offset, value) entries.
inline std::vector<uint8_t> config_image(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  std::vector<uint8_t> out = {'V', 'Y', 'R', 'C', 'F', 'G', '1', 0};
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (auto [offset, value] : entries) {
    put_u32(out, offset);
    put_u32(out, value);
  }
  return out;
}

// An ELF executable with one loadable segment per (address, bytes) pair.
inline std::vector<uint8_t> bootloader_elf(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& segments) {
  namespace obj = vyr_elf::object;
  obj::ObjectWriter writer(obj::machine_vastorn, obj::type_executable);
  int n = 0;
  for (const auto& [address, bytes] : segments) {
    uint16_t s = writer.add_section(".text" + std::to_string(n++), obj::sht_progbits,
                                    obj::shf_alloc | obj::shf_execinstr, 4, bytes);
    writer.set_section_address(s, address);
    writer.add_load_segment(s, 5);
  }
  return writer.finish();
}

// Bytes 0, 1, 2, ... of a bootloader segment of `length` bytes, offset by `seed`.
inline std::vector<uint8_t> pattern(size_t length, uint32_t seed = 0) {
  std::vector<uint8_t> out(length);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

inline std::vector<uint8_t> default_bootloader() { return bootloader_elf({{0x4C000, pattern(16)}}); }

// A 64-bit big-endian executable with one loadable segment at 0x4C000.
inline std::vector<uint8_t> wide_big_endian_bootloader(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> out(64 + 56 + code.size(), 0);
  auto put = [&](size_t at, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  };
  out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F', out[4] = 2, out[5] = 2;
  put(32, 64, 8);  // program headers
  put(54, 56, 2);  // entry size
  put(56, 1, 2);   // one entry
  put(64, 1, 4);   // loadable
  put(64 + 8, 120, 8);
  put(64 + 16, 0x4C000, 8);
  put(64 + 32, code.size(), 8);
  put(64 + 40, code.size(), 8);
  std::copy(code.begin(), code.end(), out.begin() + 120);
  return out;
}

// A valid application of `tiles` tile images on physical tiles 0, 1, ...;
// tile t holds `image_bytes` bytes of its own pattern at 0x4C010.
inline vyr_package::Application application(uint32_t tiles, size_t image_bytes = 64) {
  vyr_package::Application app = vyr_package::Application::make();
  for (uint32_t t = 0; t < tiles; ++t) {
    vyr_package::TileImage tile{t, 0x4C010, 0, 0x4C010, {}};
    tile.segments.push_back({0x4C010, static_cast<uint32_t>(image_bytes), 5, pattern(image_bytes, t)});
    app.tiles.push_back(std::move(tile));
  }
  app.host_exchange.pages = {{0, 4096}};
  app.host_exchange.attach_pages = {0};
  return app;
}

}  // namespace vyr_driver::sim_testing
