/*
 * Round-trips one container through encode_tb and decode_tb, then checks each failure message.
 * Dropping the last byte cuts the metadata block short, appending one byte leaves trailing bytes,
 * and three bytes are too few for the magic.
 */
#include "sdk/tb_file.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TbFile, RoundTripsAndRejectsDamagedContainers) {
  vyr_sdk::TbFile file{"vyr21", {0x7F, 'E', 'L', 'F'}, "{}\n"};
  std::vector<uint8_t> bytes = vyr_sdk::encode_tb(file);
  auto back = vyr_sdk::decode_tb(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, "vyr21");
  EXPECT_EQ(back->object, file.object);
  EXPECT_EQ(back->metadata, "{}\n");

  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(vyr_sdk::decode_tb(truncated).error(), "truncated .tb file");
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(vyr_sdk::decode_tb(longer).error(), "trailing bytes in .tb file");
  EXPECT_EQ(vyr_sdk::decode_tb({1, 2, 3}).error(), "not a .tb file");
}

}  // namespace
