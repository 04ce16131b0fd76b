#include "vyr_e2e_test/device_images.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using vyr_e2e_test::read_bootloader;
using vyr_e2e_test::read_configuration_image;

// Each image is read whole up to the most its format holds, and a file one
// byte larger is refused naming the file and that limit.
//   configuration image: 12-byte header + 8 bytes for each of the 0x80000 / 4
//     registers of the window = 1,048,588;
//   bootloader: twice a tile's 0x9C000 bytes of memory = 1,277,952.
TEST(DeviceImages, EachIsReadUpToTheMostItsFormatHolds) {
  using Reader = decltype(&read_bootloader);
  struct Case {
    Reader read;
    uint64_t limit;
    std::string what;
  };
  const Case cases[] = {
      {read_configuration_image, 1048588, "configuration image"},
      {read_bootloader, 1277952, "tile bootloader"},
  };
  vyr_support::testing::ScopedDirectory dir;
  const std::filesystem::path file = dir.path() / "image";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(c.limit);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 253);
    vyr_elf::testing::write_bytes(file, bytes);
    auto whole = c.read(file);
    ASSERT_TRUE(whole) << vyr_support::error_report(whole.error());
    EXPECT_EQ(*whole, bytes);
    bytes.push_back(0);
    vyr_elf::testing::write_bytes(file, bytes);
    auto larger = c.read(file);
    ASSERT_FALSE(larger);
    EXPECT_EQ(vyr_support::error_report(larger.error()),
              fmt::format("Error: read {0}\n\nCaused by:\n    \"{0}\" is larger than {1} bytes, the most a {2} can hold",
                          file.string(), c.limit, c.what));
  }
}

}  // namespace
