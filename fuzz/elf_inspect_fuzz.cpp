// The kernel object check: any bytes give a summary or an error, the same
// on every call.
#include <cstddef>
#include <cstdint>
#include <span>

#include "target.hpp"
#include "vyr_elf/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const std::span<const uint8_t> bytes(data, size);
  auto first = vyr_elf::inspect_object(bytes);
  auto second = vyr_elf::inspect_object(bytes);
  if (first.has_value() != second.has_value()) vyr_fuzz::fail("inspection is not repeatable");
  if (first ? *first != *second : first.error().message() != second.error().message()) {
    vyr_fuzz::fail("inspection is not repeatable");
  }
  return 0;
}
