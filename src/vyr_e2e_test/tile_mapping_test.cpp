#include "vyr_e2e_test/tile_mapping.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/testing/files.hpp"

namespace {

using vyr_e2e_test::read_tile_mapping;

// The file may take 64 bytes for each of the board's 1472 tiles, 94,208
// bytes: a mapping spread out to exactly that is read, one byte more is not.
TEST(TileMappingFile, ReadUpToItsLimit) {
  vyr_support::testing::ScopedDirectory dir;
  const std::filesystem::path file = dir.path() / "mapping.json";
  std::string text = "[0, 1, 3, 2]";
  text.resize(94208, ' ');
  std::ofstream(file, std::ios::binary) << text;
  auto mapping = read_tile_mapping(file);
  ASSERT_TRUE(mapping) << vyr_support::error_report(mapping.error());
  EXPECT_EQ(*mapping, (std::vector<uint16_t>{0, 1, 3, 2}));
  std::ofstream(file, std::ios::binary) << text << '\n';
  mapping = read_tile_mapping(file);
  ASSERT_FALSE(mapping);
  EXPECT_EQ(vyr_support::error_report(mapping.error()),
            fmt::format("Error: read {0}\n\nCaused by:\n    \"{0}\" is larger than 94208 bytes, the most a tile mapping "
                        "of 1472 tiles can hold",
                        file.string()));
}

// A process substitution (`--tile-mapping <(cat file)`) names a pipe.
TEST(TileMappingFile, ReadFromAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "[3, 2, 1, 0]\n";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  auto mapping = read_tile_mapping(fmt::format("/dev/fd/{}", ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(mapping) << vyr_support::error_report(mapping.error());
  EXPECT_EQ(*mapping, (std::vector<uint16_t>{3, 2, 1, 0}));
}

}  // namespace
