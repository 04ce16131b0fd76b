/*
 * Checks PipelineConfig's defaults, that an absent optional field compares unequal to an engaged
 * empty one, and that with_input replaces, keeps the map ordered by value, and leaves an lvalue
 * source untouched.
 */
#include "vyr_codegen/config.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::config::PipelineConfig;
using vyr_codegen::graph::ValueId;
using namespace vyr_codegen::tensor::layout;

TEST(PipelineConfig, Defaults) {
  PipelineConfig c;
  EXPECT_EQ(c.tile_mapping, std::nullopt);
  EXPECT_EQ(c.memory_profile_directory, std::nullopt);
  EXPECT_TRUE(c.input_formats.empty());
  EXPECT_TRUE(c.input_precisions.empty());
  EXPECT_EQ(c.exchange_table_budget, 81920u);
  EXPECT_EQ(c.exchange_transfer_limit, 16384u);
  EXPECT_EQ(c.support_reserve, 49152u);
  EXPECT_EQ(c.tile_memory_budget, 586960u);
  EXPECT_EQ(c.exchange_stream_words, 0u);
  // tiles defaults to vyr_target::k537::tile_count, which this pins at 1472.
  EXPECT_EQ(c.tiles, 1472);
  EXPECT_FALSE(c.donate_casts);
  EXPECT_FALSE(c.profile);
  EXPECT_FALSE(c.diagnostic);
}

TEST(PipelineConfig, AbsentIsNotEmpty) {
  PipelineConfig absent;
  PipelineConfig empty;
  empty.tile_mapping = std::vector<uint16_t>{};
  empty.memory_profile_directory = std::filesystem::path();
  // The defaulted operator== compares the optionals, and nullopt never equals an engaged value,
  // even an empty vector or path.
  EXPECT_NE(absent, empty);
  EXPECT_NE(absent.tile_mapping, empty.tile_mapping);
  EXPECT_NE(absent.memory_profile_directory, empty.memory_profile_directory);
}

TEST(PipelineConfig, WithInputReplacesAndOrdersByValue) {
  const TensorFormat first{Precision::f16(), Layout::row_sharded(4)};
  const TensorFormat second{Precision::f8f143(2), Layout::logical_linear(4, 4)};

  // The second call runs on the temporary the first returned, so insert_or_assign overwrites the
  // format of ValueId 3.
  PipelineConfig replaced = PipelineConfig{}.with_input(ValueId(3), first).with_input(ValueId(3), second);
  ASSERT_EQ(replaced.input_formats.size(), 1u);
  EXPECT_EQ(replaced.input_formats.at(ValueId(3)), second);

  PipelineConfig two = PipelineConfig{}.with_input(ValueId(7), first).with_input(ValueId(2), second);
  ASSERT_EQ(two.input_formats.size(), 2u);
  auto it = two.input_formats.begin();
  // std::map iterates by key, so ValueId 2 comes first though inserted second.
  EXPECT_EQ(it->first, ValueId(2));
  EXPECT_EQ(it->second, second);
  ++it;
  EXPECT_EQ(it->first, ValueId(7));
  EXPECT_EQ(it->second, first);
}

TEST(PipelineConfig, WithInputOnACopyLeavesTheOriginal) {
  PipelineConfig base;
  base.tiles = 16;
  base.tile_mapping = std::vector<uint16_t>{1, 0};
  const PipelineConfig original = base;
  // base is an lvalue, so the const& overload copies it before inserting.
  PipelineConfig extended = base.with_input(ValueId(0), {Precision::f32(), Layout::amp_left(16, 16)});
  EXPECT_EQ(base, original);
  EXPECT_EQ(extended.tiles, 16);
  EXPECT_EQ(extended.tile_mapping, base.tile_mapping);
  EXPECT_EQ(extended.input_formats.size(), 1u);
}

}  // namespace
