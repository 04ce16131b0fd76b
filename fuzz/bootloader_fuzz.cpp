// The bootloader file as the loader takes it: its program headers (either
// ELF class, either byte order) and the one loadable segment at 0x4C000.
// - where the object reader also reads a file (32-bit little-endian), both
//   readers see the same program headers;
// - an accepted file holds exactly one loadable, non-empty segment at
//   0x4C000 of at most 4096 file bytes, and the image is those bytes padded
//   with zeros to whole 1024-byte frames; a refused one says which of these
//   it breaks;
// - taking the bootloader touches no register, and taking it again gives the
//   same image.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recording_port.hpp"
#include "target.hpp"
#include "vyr_driver/loader.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/program_headers.hpp"

namespace {

namespace obj = vyr_elf::object;

void agree_with_object_reader(std::span<const uint8_t> file, const std::vector<obj::ProgramHeader>& headers) {
  auto object = obj::Object::parse(file);
  if (!object) return;
  const auto& segments = object->segments();
  if (segments.size() != headers.size()) vyr_fuzz::fail("the two ELF readers count other program headers");
  for (size_t i = 0; i < segments.size(); ++i) {
    const obj::Segment& s = segments[i];
    const obj::ProgramHeader seen{s.type, s.offset, s.virtual_address, s.file_size, s.memory_size};
    if (seen != headers[i]) vyr_fuzz::fail("the two ELF readers read a program header differently");
  }
}

// What the loader must say of the file, from its program headers.
std::string expected_refusal(const std::vector<obj::ProgramHeader>& headers, const obj::ProgramHeader*& found) {
  found = nullptr;
  size_t matching = 0;
  for (const obj::ProgramHeader& h : headers) {
    if (h.type == obj::pt_load && h.virtual_address == vyr_driver::bootloader_address && h.memory_size != 0) {
      if (matching++ == 0) found = &h;
    }
  }
  if (matching > 1) return "invalid device data: multiple bootloader load segments";
  if (matching == 0) return "invalid device data: missing bootloader segment";
  if (found->file_size > vyr_driver::bootloader_maximum_bytes) {
    return "invalid device data: bootloader exceeds descriptor area";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const std::span<const uint8_t> file(data, size);
  const vyr_driver::Device device = vyr_fuzz::open_recorded_device();
  auto loader = vyr_driver::Loader::make(device, file);
  if (!vyr_fuzz::recorder().writes.empty() || vyr_fuzz::recorder().reads != 0) {
    vyr_fuzz::fail("taking the bootloader touched a register");
  }
  auto again = vyr_driver::Loader::make(device, file);
  if (loader.has_value() != again.has_value()) vyr_fuzz::fail("taking the bootloader twice gave two answers");

  auto headers = obj::program_headers(file);
  if (!headers) {
    if (loader) vyr_fuzz::fail("a file whose program headers do not read was taken");
    if (loader.error().message() != "ELF error: " + headers.error().message()) {
      vyr_fuzz::fail("an unreadable file was refused with another message");
    }
    return 0;
  }
  agree_with_object_reader(file, *headers);
  for (const obj::ProgramHeader& h : *headers) {
    if (h.offset > size || h.file_size > size - h.offset) vyr_fuzz::fail("a segment's file bytes lie outside the file");
  }

  const obj::ProgramHeader* found = nullptr;
  const std::string refusal = expected_refusal(*headers, found);
  if (!refusal.empty()) {
    if (loader) vyr_fuzz::fail("a file without exactly one fitting bootloader segment was taken");
    if (loader.error().message() != refusal) vyr_fuzz::fail("a refused bootloader names another reason");
    return 0;
  }
  if (!loader) vyr_fuzz::fail("a file with one fitting bootloader segment was refused");
  const std::vector<uint8_t>& image = loader->bootloader_image();
  if (image != again->bootloader_image()) vyr_fuzz::fail("taking the bootloader twice gave two images");
  const size_t frames = (found->file_size + vyr_driver::frame_bytes - 1) / vyr_driver::frame_bytes;
  std::vector<uint8_t> expected(data + found->offset, data + found->offset + found->file_size);
  expected.resize(frames * vyr_driver::frame_bytes, 0);
  if (image != expected) vyr_fuzz::fail("the image is not the segment's file bytes padded to whole frames");
  return 0;
}
