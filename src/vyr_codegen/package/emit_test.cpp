#include "vyr_codegen/package/emit.hpp"

#include <gtest/gtest.h>

#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::memory::MemoryAllocation;
using vyr_codegen::memory::Range;
using vyr_target::vyr21::fabric::Topology;
using Ranges = std::vector<Range>;

const Ranges available = {{0x50000, 0x58000}, {0x60000, 0x70000}, {0x586E0, 0x5C000}};

TEST(CycleSampleAddresses, FirstSupportAreaOfEveryTile) {
  vyr_codegen::place::Placement placement;
  placement.auxiliary = {{{"cycle profile samples", 0x60000, 8, 0, 0}, {"other", 0x61000, 4, 0, 0}},
                         {{"cycle profile samples", 0x586E0, 4, 0, 0}}};
  EXPECT_EQ(cycle_sample_addresses(placement), (std::vector<uint32_t>{0x60000, 0x586E0}));
  EXPECT_TRUE(cycle_sample_addresses({}).empty());
  placement.auxiliary[1].clear();
  EXPECT_DEATH(cycle_sample_addresses(placement), "profiled tile 1 has no cycle sample buffer");
}

TEST(SetRunInvocations, OnlyRunCallsChange) {
  vyr_package::HostExchange exchange;
  exchange.calls.resize(3);
  exchange.calls[0].name = "initialize";
  exchange.calls[0].invocations = 1;
  exchange.calls[1].name = "run";
  exchange.calls[2].name = "runner";
  exchange.calls[2].invocations = 2;
  set_run_invocations(exchange, 40);
  EXPECT_EQ(exchange.calls[0].invocations, 1u);
  EXPECT_EQ(exchange.calls[1].invocations, 40u);
  EXPECT_EQ(exchange.calls[2].invocations, 2u);
}

TEST(HostDataRanges, PlacementFreeRangesReplaceTheAvailableOnesOfItsTiles) {
  const Topology board = *Topology::make({2, 0, 3, 1});
  const std::vector<Ranges> free = {{{0x61000, 0x62000}}, {}};
  const auto lists = host_data_ranges(available, free, std::nullopt, board);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->size(), 4u);
  const Ranges without_aperture = {{0x60000, 0x70000}, {0x586E0, 0x5C000}};
  // Logical 0 runs on physical 2, logical 1 on physical 0.
  EXPECT_EQ((*lists)[2], (Ranges{{0x61000, 0x62000}}));
  EXPECT_EQ((*lists)[0], Ranges{});
  // Uncovered tiles keep the available ranges in their order, unsorted.
  EXPECT_EQ((*lists)[1], without_aperture);
  EXPECT_EQ((*lists)[3], without_aperture);
}

TEST(HostDataRanges, HostDescriptorsJoinEveryListSorted) {
  const Topology board = *Topology::make({1, 0});
  const MemoryAllocation descriptors{"host descriptors", {0x59000, 0x59100}, {0x59000, 0x59100}};
  const auto lists = host_data_ranges(available, {{{0x70000, 0x71000}, {0x5A000, 0x5B000}}}, descriptors, board);
  ASSERT_TRUE(lists) << lists.error().message();
  EXPECT_EQ((*lists)[1], (Ranges{{0x59000, 0x59100}, {0x5A000, 0x5B000}, {0x70000, 0x71000}}));
  EXPECT_EQ((*lists)[0], (Ranges{{0x586E0, 0x5C000}, {0x59000, 0x59100}, {0x60000, 0x70000}}));
}

TEST(HostDataRanges, PlacementBeyondTheBoardIsRefused) {
  const Topology board = *Topology::make({1, 0});
  const auto fits = host_data_ranges(available, {{}, {}}, std::nullopt, board);
  EXPECT_TRUE(fits);
  const auto lists = host_data_ranges(available, {{}, {}, {}}, std::nullopt, board);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().kind(), PackageBuildError::Kind::Topology);
  EXPECT_EQ(lists.error().message(), "logical tile 2 is out of range");
}

TEST(CheckHostProgramSize, Boundaries) {
  EXPECT_TRUE(check_host_program_size(0x5C100, 0x5C000, 0x100));
  EXPECT_TRUE(check_host_program_size(0x5C000, 0x5C000, 0));
  const auto grown = check_host_program_size(0x5C101, 0x5C000, 0x100);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(),
            "invalid package build: host program grew after tensor placement: reserved 256, requires 257 bytes");
  const auto below = check_host_program_size(0x5BFFF, 0x5C000, 0x100);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "invalid package build: host program end precedes its base");
}

// Tables at 0x60000 planned for 0x1000 bytes; reserved up to 0x64000, of
// which 64 bytes are spare: capacity 0x3FC0 bytes.
const MemoryAllocation tables{"exchange row tables", {0x60000, 0x61000}, {0x60000, 0x64000}};

TEST(CheckExchangeTableCapacity, ReservedEndLessSpareIsTheLimit) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  EXPECT_TRUE(check_exchange_table_capacity(tables, 0x63FC0, 1 << 20));
  const auto events = capture.find("checked final exchange table capacity");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::package");
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(events[0].field_text("planned_bytes"), "4096");
  EXPECT_EQ(events[0].field_text("final_bytes"), "16320");
  EXPECT_EQ(events[0].field_text("capacity_bytes"), "16320");

  const auto over = check_exchange_table_capacity(tables, 0x63FC1, 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "invalid package build: final exchange rows require 16321 bytes; planned 4096, reserved capacity 16320");
}

TEST(CheckExchangeTableCapacity, BudgetWinsOverCapacity) {
  EXPECT_TRUE(check_exchange_table_capacity(tables, 0x61000, 0x1000));
  const auto over_budget = check_exchange_table_capacity(tables, 0x61001, 0x1000);
  ASSERT_FALSE(over_budget);
  EXPECT_EQ(over_budget.error().message(), "exchange tables exceed per-tile budget: 4097 bytes, limit 4096 bytes");
  // Above both: the budget is reported.
  const auto both = check_exchange_table_capacity(tables, 0x64000, 0x1000);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(both.error().bytes(), 0x4000u);
}

TEST(CheckExchangeTableCapacity, PlannedEndBelowStartShowsZero) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const MemoryAllocation odd{"exchange row tables", {0x60000, 0x5F000}, {0x60000, 0x64000}};
  EXPECT_TRUE(check_exchange_table_capacity(odd, 0x60010, 1 << 20));
  const auto events = capture.find("checked final exchange table capacity");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("planned_bytes"), "0");
  EXPECT_EQ(events[0].field_text("final_bytes"), "16");
}

TEST(CheckGeneratedCodeSize, Boundaries) {
  EXPECT_TRUE(check_generated_code_size(0x800, 0x800));
  EXPECT_TRUE(check_generated_code_size(0, 0));
  const auto over = check_generated_code_size(0x801, 0x800);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid package build: generated tile code requires 2049 bytes; reserved 2048");
}

}  // namespace
