// The configuration image reader, replayed through a port that records what
// reaches the card: an image the driver accepts is one this target reads the
// same way on its own ("VYRCFG1", a NUL byte, a little-endian count, then
// that many offset/value pairs and nothing else), and the port saw exactly
// its register writes, in order, except the two mark registers, which the
// replay clears instead. A refused image wrote nothing when its header or
// size is wrong, and every entry before its first bad offset otherwise.
//
// A simulated card per input cost a fresh half-megabyte register array,
// whose page faults held the target at a hundred inputs a second; the
// recording port is kept for the whole run. Its own mutator keeps the
// count in step with the length, so that most mutants reach the writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "recording_port.hpp"
#include "target.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_driver/registers.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using vyr_fuzz::Write;

constexpr size_t header_bytes = 12;
constexpr size_t entry_bytes = 8;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_le32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

// The layout read independently of the driver; nothing when it is not one.
std::optional<std::vector<Write>> read_image(std::span<const uint8_t> image) {
  static const char magic[8] = {'V', 'Y', 'R', 'C', 'F', 'G', '1', '\0'};
  if (image.size() < header_bytes || std::memcmp(image.data(), magic, 8) != 0) return std::nullopt;
  const uint64_t count = le32(image.data() + 8);
  if (image.size() != header_bytes + entry_bytes * count) return std::nullopt;
  std::vector<Write> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = image.data() + header_bytes + entry_bytes * i;
    entries.emplace_back(le32(entry), le32(entry + 4));
  }
  return entries;
}

bool is_mark(uint32_t offset) { return offset == vyr_driver::reg::loader_mark || offset == vyr_driver::reg::host_sync; }
bool valid_offset(uint32_t offset) { return offset % 4 == 0 && offset <= vyr_driver::reg::last_offset; }

}  // namespace

// Byte mutations, then, seven times in eight, the count set to the entries
// the length holds and the length cut to whole entries; the eighth keeps
// the mutant as it is, so that refusals stay explored.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 8 == 0 || size < header_bytes) return size;
  const size_t entries = (size - header_bytes) / entry_bytes;
  put_le32(data + 8, static_cast<uint32_t>(entries));
  return header_bytes + entry_bytes * entries;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  auto device = vyr_fuzz::open_recorded_device();

  const std::span<const uint8_t> image(data, size);
  auto replayed = device.replay_configuration(image);
  auto entries = read_image(image);
  const std::vector<Write>& written = vyr_fuzz::recorder().writes;

  std::vector<Write> expected;
  std::optional<uint32_t> bad_offset;
  for (auto [offset, value] : entries ? *entries : std::vector<Write>{}) {
    if (is_mark(offset)) continue;
    if (!valid_offset(offset)) {
      bad_offset = offset;
      break;
    }
    expected.emplace_back(offset, value);
  }
  if (!replayed) {
    if (!entries) {
      if (!written.empty()) vyr_fuzz::fail("a refused image layout wrote registers");
      return 0;
    }
    if (!bad_offset) vyr_fuzz::fail("an image of valid offsets was refused");
    if (replayed.error().message() != fmt::format("invalid device data: configuration offset 0x{:x}", *bad_offset)) {
      vyr_fuzz::fail("a bad offset was refused with another message");
    }
    if (written != expected) vyr_fuzz::fail("a refused image did not write exactly the entries before its bad one");
    return 0;
  }
  if (!entries) vyr_fuzz::fail("the driver accepted an image that does not have the image layout");
  if (bad_offset) vyr_fuzz::fail("the driver accepted an image with a bad offset");
  expected.emplace_back(vyr_driver::reg::loader_mark, 0);
  expected.emplace_back(vyr_driver::reg::host_sync, 0);
  if (written != expected) vyr_fuzz::fail("the port saw other register writes than the image holds");
  return 0;
}
