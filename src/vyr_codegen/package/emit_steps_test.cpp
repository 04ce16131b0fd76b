// Package emission's host data lists and the order of its checks: when
// several reservations are exceeded at once, the earliest check reports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "vyr_codegen/package/emit.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/package/testing.hpp"
#include "vyr_codegen/tile/lower.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::memory::MemoryAllocation;
using vyr_codegen::memory::Range;
using vyr_target::vyr21::fabric::Topology;
using Ranges = std::vector<Range>;

// Physical 0 has no logical tile, so it keeps the common list. The cases show that only an exact
// aperture match is dropped, that order is kept without descriptors, and that adding descriptors
// sorts by start, then end.
TEST(HostDataLists, OnlyTheApertureItselfIsLeftOut) {
  // Logical 0 runs on physical 1; physical 0 has no placement entry.
  const Topology board = *Topology::make({1, 0});
  // A free list for logical 0 only, which replaces the common list on physical tile 1.
  const std::vector<Ranges> free = {{{0x61000, 0x62000}}};
  const MemoryAllocation descriptors{"host descriptors", {0x59000, 0x59100}, {0x59000, 0x59100}};
  struct Case {
    const char* name;
    Ranges available;
    bool with_descriptors;
    Ranges unplaced;  // physical tile 0
    Ranges placed;    // physical tile 1
  };
  const Case cases[] = {
      {"aperture not first, a range inside it kept",
       {{0x586E0, 0x5C000}, {0x50000, 0x58000}, {0x50000, 0x57000}, {0x60000, 0x70000}},
       false,
       {{0x586E0, 0x5C000}, {0x50000, 0x57000}, {0x60000, 0x70000}},
       {{0x61000, 0x62000}}},
      {"no aperture",
       {{0x60000, 0x70000}, {0x586E0, 0x5C000}},
       false,
       {{0x60000, 0x70000}, {0x586E0, 0x5C000}},
       {{0x61000, 0x62000}}},
      {"sorted by start, then end",
       {{0x59000, 0x5A000}, {0x50000, 0x58000}, {0x586E0, 0x58700}},
       true,
       {{0x586E0, 0x58700}, {0x59000, 0x59100}, {0x59000, 0x5A000}},
       {{0x59000, 0x59100}, {0x61000, 0x62000}}},
  };
  for (const Case& c : cases) {
    // The same board and free lists are used for every case; only the available ranges and the
    // descriptors vary.
    const auto lists =
        host_data_ranges(c.available, free, c.with_descriptors ? std::optional(descriptors) : std::nullopt, board);
    ASSERT_TRUE(lists) << c.name << ": " << lists.error().message();
    ASSERT_EQ(lists->size(), 2u) << c.name;
    EXPECT_EQ((*lists)[0], c.unplaced) << c.name;
    EXPECT_EQ((*lists)[1], c.placed) << c.name;
  }
}

using vyr_codegen::package::testing::Compile;
using vyr_codegen::package::testing::runtime_objects;

// Runs emission with default settings except the exchange table budget. It yields "built" or the
// error message so cases compare as strings.
std::string emitted(const Compile& c, const support::PackageSupport& s, uint64_t budget) {
  vyr_codegen::config::PipelineConfig config;
  config.exchange_table_budget = budget;
  const auto app = emit_package(c.low(), c.placement, c.phases, s, config, 1);
  return app ? "built" : app.error().message();
}

// Builds supports that are each one byte short in one or more reservations. The cases confirm the
// reporting order: host programs, then exchange budget and table capacity, then generated code.
TEST(EmitPackageChecks, TheEarliestExceededReservationReports) {
  const Compile c(4, 2);
  const auto sized = support::size_support(c.low(), c.placement, c.phases, {}, runtime_objects(), {}, 1);
  ASSERT_TRUE(sized) << sized.error().message();
  const support::PackageSupport& s = *sized;
  ASSERT_TRUE(s.exchange_tables);
  // Lowered for the 1472-tile board so that exchange_end matches what emit_package measures as the
  // final table end.
  const auto lowering =
      vyr_codegen::tile::TileProgramLowering::make(c.low(), c.placement, c.phases, s.exchange_table_base, 1472, false);
  ASSERT_TRUE(lowering);
  // Final table bytes counted from the support's table base, the same span the capacity check
  // measures from the region start.
  const uint64_t table_bytes = lowering->exchange_end() - s.exchange_table_base;
  const uint64_t ample = 1 << 20;

  support::PackageSupport host = s;  // host programs one byte short
  host.host_code_bytes -= 1;
  // Sizing may measure more code than the final programs need: the
  // largest final program is the limit.
  const auto app = emit_package(c.low(), c.placement, c.phases, s, {}, 1);
  ASSERT_TRUE(app) << app.error().message();
  uint32_t code_bytes = 0;
  for (const auto& r : app->debug_regions) {
    if (r.name == "generated tile program") code_bytes = std::max(code_bytes, r.size);
  }
  ASSERT_GT(code_bytes, 0u);
  support::PackageSupport code = s;  // generated code one byte short
  code.generated_code_bytes = code_bytes - 1;
  support::PackageSupport tables = code;  // and exchange tables one byte short
  // With 64 spare bytes, a reserved end of exchange_end + 63 puts capacity_end at exchange_end −
  // 1, exactly one byte short.
  tables.exchange_tables->reserved.second = lowering->exchange_end() + 63;
  support::PackageSupport all = tables;  // and host programs one byte short
  // Now all three reservations are short, yet the host program check still reports because it runs
  // first.
  all.host_code_bytes -= 1;

  const std::string host_error =
      fmt::format("invalid package build: host program grew after tensor placement: reserved {}, requires {} bytes",
                  s.host_code_bytes - 1, s.host_code_bytes);
  // This message has no "invalid package build" prefix because the budget error comes from the
  // support budget check, not from invalid().
  const std::string budget_error = fmt::format(
      "exchange tables exceed per-tile budget: {} bytes, limit {} bytes", table_bytes, table_bytes - 1);
  const std::string capacity_error =
      fmt::format("invalid package build: final exchange rows require {} bytes; planned {}, reserved capacity {}",
                  table_bytes, s.exchange_tables->range.second - s.exchange_tables->range.first, table_bytes - 1);
  const std::string code_error = fmt::format(
      "invalid package build: generated tile code requires {} bytes; reserved {}", code_bytes, code_bytes - 1);
  struct Case {
    const char* name;
    const support::PackageSupport* support;
    uint64_t budget;
    std::string error;
  };
  // Each pair of cases sets two failing conditions and expects the earlier check in emission order
  // to win.
  const Case cases[] = {
      {"generated code alone", &code, ample, code_error},
      {"host programs before the budget", &host, table_bytes - 1, host_error},
      {"host programs before the table capacity", &all, ample, host_error},
      {"budget before the generated code", &code, table_bytes - 1, budget_error},
      {"table capacity before the generated code", &tables, ample, capacity_error},
  };
  for (const Case& k : cases) EXPECT_EQ(emitted(c, *k.support, k.budget), k.error) << k.name;
}

}  // namespace
