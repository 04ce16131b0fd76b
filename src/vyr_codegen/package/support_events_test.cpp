// The fields that support sizing logs: what the code sizing found, logged
// before the generated code takes its place, and the final support plan.
#include <gtest/gtest.h>

#include <algorithm>

#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/package/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::memory::Range;
using vyr_codegen::package::testing::Compile;
using vyr_codegen::package::testing::runtime_objects;
using vyr_support::log::Event;

// Sizes a four-tile, two-phase compile with a default config and one invocation, capturing Info
// events to check each logged field against the returned plan.
TEST(SupportEvents, PlacingAndAllocatedFields) {
  const Compile c(4, 2);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  const auto s = support::size_support(c.low(), c.placement, c.phases, {}, runtime_objects(), {}, 1);
  ASSERT_TRUE(s) << s.error().message();
  // The checks below need tables, host programs and code to be non-empty, so their fields differ
  // from the zero defaults.
  ASSERT_TRUE(s->exchange_tables);
  ASSERT_NE(s->host_code_bytes, 0u);
  ASSERT_NE(s->generated_code_bytes, 0u);

  // Keeps only this target's messages, in emission order.
  std::vector<std::string> order;
  for (const Event& e : capture.events()) {
    if (e.target == "vyr_codegen::package::support") order.push_back(e.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"exchange table and repeat patch storage",
                                              "placing generated tile programs", "allocated package support memory"}));

  // Recomputes the highest segment end the same way size_support does.
  uint32_t linked_end = 0;
  for (const auto& segment : s->runtime_link.segments) linked_end = std::max(linked_end, segment.end);
  // The allocated table range covers only the planned bytes, not the 64 spare ones, so its width
  // equals the logged table size.
  const std::string table_bytes =
      std::to_string(s->exchange_tables->range.second - s->exchange_tables->range.first);

  const auto placing = capture.find("placing generated tile programs");
  ASSERT_EQ(placing.size(), 1u);
  const Event& p = placing[0];
  EXPECT_EQ(p.level, vyr_support::log::Level::Info);
  // Empty spans show the event is logged after the link and code-sizing spans have closed.
  EXPECT_TRUE(p.spans.empty());
  EXPECT_EQ(p.field_text("linked_end"), std::to_string(linked_end));
  EXPECT_EQ(p.field_text("host_code_base"), std::to_string(s->host_code_base));
  EXPECT_EQ(p.field_text("host_code_bytes"), std::to_string(s->host_code_bytes));
  EXPECT_EQ(p.field_text("generated_code_bytes"), std::to_string(s->generated_code_bytes));
  EXPECT_EQ(p.field_text("exchange_table_bytes"), table_bytes);
  // Logged before the code is placed: the code window is free from the end
  // of the host programs, where the code then goes, up to its top.
  EXPECT_EQ(p.field_text("executable_ranges"), vyr_support::debug(std::vector<Range>{{s->code_address, 0x80000}}));

  const auto allocated = capture.find("allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  const Event& a = allocated[0];
  EXPECT_EQ(a.level, vyr_support::log::Level::Info);
  EXPECT_TRUE(a.spans.empty());
  EXPECT_EQ(a.field_text("linked_end"), std::to_string(linked_end));
  EXPECT_EQ(a.field_text("exchange_table_bytes"), table_bytes);
  EXPECT_EQ(a.field_text("host_code_bytes"), std::to_string(s->host_code_bytes));
  EXPECT_EQ(a.field_text("generated_code_bytes"), std::to_string(s->generated_code_bytes));
  EXPECT_EQ(a.field_text("code_address"), std::to_string(s->code_address));
  // The final field must match the returned windows exactly, aperture included.
  EXPECT_EQ(a.field_text("available_ranges"), vyr_support::debug(s->available_ranges));
  ASSERT_GE(s->available_ranges.size(), 2u);
  EXPECT_EQ(s->available_ranges[0], (Range{0x50000, 0x58000}));
}

}  // namespace
