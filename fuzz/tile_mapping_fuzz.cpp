// The tile mapping reader: an accepted document is an array of 16-bit
// indexes, and the array written back as JSON reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "target.hpp"
#include "vyr_e2e_test/tile_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tiles = vyr_e2e_test::parse_tile_mapping(text);
  if (!tiles) {
    if (tiles.error().message().empty()) vyr_fuzz::fail("a rejection without a message");
    return 0;
  }
  const std::string written = fmt::format("[{}]", fmt::join(*tiles, ","));
  auto again = vyr_e2e_test::parse_tile_mapping(written);
  if (!again || *again != *tiles) vyr_fuzz::fail("a written mapping does not read back equal");
  return 0;
}
