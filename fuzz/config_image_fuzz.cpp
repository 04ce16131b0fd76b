// The configuration image reader, replayed into a simulated card: an image
// the driver accepts is one this target reads the same way on its own
// ("VYRCFG1", a NUL byte, a little-endian count, then that many offset/value
// pairs and nothing else), and the card saw exactly its register writes, in
// order, except the two mark registers, which the replay clears instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/card.hpp"
#include "target.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_driver/registers.hpp"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> read_image(std::span<const uint8_t> image) {
  static const char magic[8] = {'V', 'Y', 'R', 'C', 'F', 'G', '1', '\0'};
  if (image.size() < 12 || std::memcmp(image.data(), magic, 8) != 0) return std::nullopt;
  const uint64_t count = le32(image.data() + 8);
  if (image.size() != 12 + 8 * count) return std::nullopt;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = image.data() + 12 + 8 * i;
    entries.emplace_back(le32(entry), le32(entry + 4));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  static const bool installed = [] {
    vyr_sim::SimCard::install();
    return true;
  }();
  (void)installed;
  auto card = vyr_sim::SimCard::create("fuzz");
  auto device = vyr_driver::Device::open("sim:fuzz");
  if (!device) vyr_fuzz::fail("the simulated card does not open");
  card->clear_log();
  const std::span<const uint8_t> image(data, size);
  auto replayed = device->replay_configuration(image);
  auto entries = read_image(image);
  if (!replayed) return 0;
  if (!entries) vyr_fuzz::fail("the driver accepted an image that does not have the image layout");

  std::vector<std::pair<uint32_t, uint32_t>> expected;
  for (auto [offset, value] : *entries) {
    if (offset != vyr_driver::reg::loader_mark && offset != vyr_driver::reg::host_sync) expected.emplace_back(offset, value);
  }
  expected.emplace_back(vyr_driver::reg::loader_mark, 0);
  expected.emplace_back(vyr_driver::reg::host_sync, 0);
  std::vector<std::pair<uint32_t, uint32_t>> written;
  for (const auto& access : card->register_writes()) {
    written.emplace_back(static_cast<uint32_t>(access.address), static_cast<uint32_t>(access.value));
  }
  if (written != expected) vyr_fuzz::fail("the card saw other register writes than the image holds");
  return 0;
}
