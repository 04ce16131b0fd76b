// A device for targets of driver code: its port is a plain register file
// that records every register write and counts the reads, and stops the run
// on an access the port contract forbids (outside a mapped window, an
// unaligned offset, past the window). One register file serves the whole
// run and is cleared for each device, so that no input pays for a card.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "target.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_driver/port.hpp"

namespace vyr_fuzz {

using Write = std::pair<uint32_t, uint32_t>;  // offset, value

struct Recorder {
  std::vector<uint32_t> registers = std::vector<uint32_t>(vyr_driver::register_window_bytes / 4, 0);
  std::vector<uint32_t> touched;
  std::vector<Write> writes;
  size_t reads = 0;
  bool open = false;
  bool mapped = false;

  void clear() {
    for (uint32_t offset : touched) registers[offset / 4] = 0;
    touched.clear();
    writes.clear();
    reads = 0;
  }
};

inline Recorder& recorder() {
  static Recorder r;
  return r;
}

class RecordingPort final : public vyr_driver::KernelPort {
 public:
  int open(const char*) override {
    recorder().open = true;
    return 0;
  }
  int map_window() override {
    recorder().mapped = recorder().open;
    return 0;
  }
  int request(unsigned long, uintptr_t) override { return 0; }
  void unmap_window() override { recorder().mapped = false; }
  void close() override { recorder().open = false; }
  uint32_t read32(uint32_t offset) override {
    check(offset);
    ++recorder().reads;
    return recorder().registers[offset / 4];
  }
  void write32(uint32_t offset, uint32_t value) override {
    check(offset);
    Recorder& r = recorder();
    r.registers[offset / 4] = value;
    r.touched.push_back(offset);
    r.writes.emplace_back(offset, value);
  }
  // Nothing the targets run waits on the card.
  vyr_driver::Clock& clock() override { return vyr_driver::system_clock(); }

 private:
  static void check(uint32_t offset) {
    if (!recorder().mapped) fail("a register access outside a mapped window");
    if (offset % 4 != 0 || offset >= vyr_driver::register_window_bytes) {
      fail("a register access at an unaligned offset or outside the window");
    }
  }
};

// A device over the recording port, its record cleared of the opening.
inline vyr_driver::Device open_recorded_device() {
  static const bool installed = [] {
    vyr_driver::register_port_prefix("fuzz-recorder:", [] { return std::make_unique<RecordingPort>(); });
    return true;
  }();
  (void)installed;
  auto device = vyr_driver::Device::open("fuzz-recorder:");
  if (!device) fail("the recording port does not open");
  recorder().clear();
  return std::move(*device);
}

}  // namespace vyr_fuzz
