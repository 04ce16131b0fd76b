/*
 * Tests the helpers of support sizing one at a time, then size_support on small compiles from the
 * package testing helpers. The pure helpers get hand-built boards, patches and step counts,
 * including wrapping and overflow edges. The size_support tests read the resulting memory map
 * through region_names and region. They check region order, alignment, spare bytes, window bounds,
 * logged statistics, and the error kind and message of each failing step. They also check that
 * thread count changes neither the plan nor which tile's error is reported.
 */
#include "vyr_codegen/package/support.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>

#include "vyr_codegen/package/testing.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::exchange::ExchangeRowPatch;
using vyr_codegen::exchange::PhysicalExchangePhase;
using vyr_target::vyr21::fabric::Topology;

TEST(PhysicalToLogical, InvertsTheBoardTable) {
  // Logical 0 runs on physical 2, logical 1 on 0, logical 2 on 3 and logical 3 on 1. Inverted,
  // physical 0 to 3 run logical 1, 3, 0 and 2.
  const auto table = support::physical_to_logical(*Topology::make({2, 0, 3, 1}));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, (std::vector<uint16_t>{1, 3, 0, 2}));
}

TEST(PhysicalToLogical, K537IsCovered) {
  const auto table = support::physical_to_logical(Topology::k537());
  ASSERT_TRUE(table) << table.error().message();
  // One entry per board tile.
  ASSERT_EQ(table->size(), 1472u);
  // Logical 1 runs on physical 2; logical 46 starts the second column of
  // the first group at row 22.
  EXPECT_EQ((*table)[0], 0u);
  EXPECT_EQ((*table)[2], 1u);
  EXPECT_EQ((*table)[1409], 46u);
}

TEST(PhysicalToLogical, UncoveredPhysicalTileIsRefused) {
  // Physical id 3 lies past the three-tile board: tile 2 has no logical tile.
  const auto table = support::physical_to_logical(*Topology::make({0, 3, 1}));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "invalid package build: execution topology does not cover every physical tile");
}

// Builds a phase with only row patches set, the only field repeat_patch_storage reads.
PhysicalExchangePhase phase(std::vector<std::vector<ExchangeRowPatch>> patches) {
  PhysicalExchangePhase p;
  p.row_patches = std::move(patches);
  return p;
}

TEST(RepeatPatchStorage, CountsArithmeticProgressionsOfThreeOrMore) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    uint64_t uncompressed;
    uint64_t elided;
  };
  // Each case is one patch on the only tile. The uncompressed size is 4 bytes per value, and the
  // elided size equals it only for a progression of at least three words.
  const Case cases[] = {
      {"arithmetic", {8, 16, 24}, 12, 12},
      {"not arithmetic", {8, 16, 20}, 12, 0},
      {"two values", {8, 16}, 8, 0},
      {"one value", {8}, 4, 0},
      {"wrapping step", {0xFFFFFFF8u, 0, 8}, 12, 12},
      {"descending", {24, 16, 8, 0}, 16, 16},
      {"constant", {5, 5, 5}, 12, 12},
      {"last step differs", {0, 4, 8, 13}, 16, 0},
  };
  for (const Case& c : cases) {
    // A graph_tiles of 1 makes tile 0 the only counted tile.
    const auto storage = support::repeat_patch_storage(std::vector{phase({{{c.values, 0}}})}, 1);
    EXPECT_EQ(storage.uncompressed, c.uncompressed) << c.name;
    EXPECT_EQ(storage.elided_arithmetic, c.elided) << c.name;
  }
}

TEST(RepeatPatchStorage, LargestTileOverAllPhases) {
  // Tile 0: 12 + 12 bytes over two phases, all arithmetic; tile 1: 16 bytes
  // uncompressed in one phase, none elided. Tile 2 lies past the graph.
  const std::vector<PhysicalExchangePhase> phases = {
      phase({{{{1, 2, 3}, 0}}, {{{1, 2, 4, 8}, 1}}, {{{1, 2, 3, 4, 5, 6, 7, 8}, 0}}}),
      phase({{{{3, 2, 1}, 4}}}),
  };
  // Tile 0 totals {24, 24} and tile 1 {16, 0}, so both maxima come from tile 0.
  const auto storage = support::repeat_patch_storage(phases, 2);
  EXPECT_EQ(storage, (support::RepeatPatchStorage{24, 24}));
  // Dropping tile 1 changes nothing, since tile 0 already held both maxima.
  const auto one_tile = support::repeat_patch_storage(phases, 1);
  EXPECT_EQ(one_tile, (support::RepeatPatchStorage{24, 24}));
  // Tile 0 gives {12, 12} and tile 1 gives {28, 0}, so the two fields take their maxima from
  // different tiles.
  const auto second_tile_heavier = support::repeat_patch_storage(
      std::vector{phase({{{{1, 2, 3}, 0}}, {{{1, 2, 4, 8, 16, 32, 64}, 1}}})}, 2);
  EXPECT_EQ(second_tile_heavier, (support::RepeatPatchStorage{28, 12}));
  // No phases and no tiles give all zeros.
  EXPECT_EQ(support::repeat_patch_storage({}, 0), (support::RepeatPatchStorage{0, 0}));
}

TEST(CheckExchangeBudget, EqualPassesOneAboveFails) {
  EXPECT_TRUE(support::check_exchange_budget(81920, 81920));
  // A zero table passes a zero budget.
  EXPECT_TRUE(support::check_exchange_budget(0, 0));
  const auto over = support::check_exchange_budget(81921, 81920);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(over.error().message(), "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes");
}

TEST(CycleSampleBytes, OneWordPerStepAndOneAfter) {
  // Zero steps still take one word, and 5 steps take 6 words, or 24 bytes.
  EXPECT_EQ(support::cycle_sample_bytes(0), 4u);
  EXPECT_EQ(support::cycle_sample_bytes(5), 24u);
  // The largest step count whose bytes still fit: 0x3FFFFFFF words, or 0xFFFFFFFC bytes.
  EXPECT_EQ(support::cycle_sample_bytes(0x3FFFFFFE), 0xFFFFFFFCu);
  const auto overflow = support::cycle_sample_bytes(0x3FFFFFFF);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: profile storage size overflow");
  // 0xFFFFFFFE is below the uint32_t maximum, so it passes the integer check and fails on the word
  // count instead.
  const auto last_fitting = support::cycle_sample_bytes(0xFFFFFFFE);
  ASSERT_FALSE(last_fitting);
  EXPECT_EQ(last_fitting.error().kind(), PackageBuildError::Kind::Invalid);
  // At the uint32_t maximum, the integer check refuses it first.
  const auto wide = support::cycle_sample_bytes(0xFFFFFFFF);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), PackageBuildError::Kind::Integer);
}

using vyr_codegen::memory::Range;
using vyr_codegen::package::testing::Compile;
using vyr_codegen::package::testing::runtime_objects;

// Sizes a compile with the test runtime objects, no kernels, and the given config and invocation
// count.
PackageResult<support::PackageSupport> size(const Compile& c, vyr_codegen::config::PipelineConfig config = {},
                                            uint32_t invocations = 1) {
  return support::size_support(c.low(), c.placement, c.phases, config, runtime_objects(), {}, invocations);
}

// Region names in allocation order, with consecutive repeats collapsed, so several allocations
// under one name show once.
std::vector<std::string> region_names(const support::PackageSupport& s) {
  std::vector<std::string> names;
  for (const auto& a : s.memory_map.allocations()) {
    if (names.empty() || names.back() != a.name) names.push_back(a.name);
  }
  return names;
}

// Returns the first allocation with that name, or nullptr when there is none.
const vyr_codegen::memory::MemoryAllocation* region(const support::PackageSupport& s, std::string_view name) {
  for (const auto& a : s.memory_map.allocations()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

TEST(SizeSupport, ReservesEveryRegionOfAnExchangingGraphWithBindings) {
  const Compile c(4, 2);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const auto s = size(c);
  ASSERT_TRUE(s) << s.error().message();
  // Host programs and code precede the executable protection, and the data-window regions follow
  // it, matching the allocation order in size_support.
  EXPECT_EQ(region_names(*s), (std::vector<std::string>{"linked runtime and kernels", "host exchange aperture",
                                                         "runtime state", "host programs", "generated tile programs",
                                                         "executable memory elements", "exchange row tables",
                                                         "host descriptors"}));
  const auto* host = region(*s, "host programs");
  const auto* code = region(*s, "generated tile programs");
  const auto* tables = region(*s, "exchange row tables");
  const auto* descriptors = region(*s, "host descriptors");
  ASSERT_TRUE(host && code && tables && descriptors);
  EXPECT_EQ(s->host_code_base, host->range.first);
  EXPECT_EQ(host->range.second - host->range.first, s->host_code_bytes);
  // The request's 64 spare bytes plus rounding to an 8-byte end give 64 to 71 spare bytes.
  EXPECT_GE(host->reserved.second - host->range.second, 64u);
  EXPECT_LT(host->reserved.second - host->range.second, 72u);
  EXPECT_EQ(host->reserved.second % 8, 0u);
  EXPECT_EQ(s->code_address, code->range.first);
  EXPECT_EQ(code->range.second - code->range.first, s->generated_code_bytes);
  // The code region has no spare bytes.
  EXPECT_EQ(code->reserved, code->range);
  ASSERT_TRUE(s->exchange_tables);
  EXPECT_EQ(*s->exchange_tables, *tables);
  EXPECT_EQ(s->exchange_table_base, tables->range.first);
  // Both ends of the table reservation are 0x4000-aligned.
  EXPECT_EQ(tables->range.first % 0x4000, 0u);
  EXPECT_EQ(tables->reserved.second % 0x4000, 0u);
  ASSERT_TRUE(s->host_descriptors);
  EXPECT_EQ(*s->host_descriptors, *descriptors);
  // Code and host programs lie in the second executable region, the tables
  // below its end; the descriptors anywhere in the data window.
  for (const auto* r : {host, code}) {
    EXPECT_GE(r->range.first, 0x5C000u);
    EXPECT_LE(r->reserved.second, 0x80000u);
  }
  EXPECT_LE(tables->reserved.second, 0x80000u);
  EXPECT_GE(descriptors->range.first, 0x586E0u);

  // The aperture first, then free data memory that no region touches.
  ASSERT_FALSE(s->available_ranges.empty());
  EXPECT_EQ(s->available_ranges[0], (Range{0x50000, 0x58000}));
  // Every later range lies inside the data window, in increasing order, and overlaps no
  // reservation.
  for (size_t i = 1; i < s->available_ranges.size(); ++i) {
    const auto [start, end] = s->available_ranges[i];
    EXPECT_LT(start, end);
    EXPECT_GE(start, 0x586E0u);
    EXPECT_LE(end, 0xE7BB0u);
    if (i > 1) {
      EXPECT_LE(s->available_ranges[i - 1].second, start);
    }
    for (const auto& a : s->memory_map.allocations()) {
      EXPECT_TRUE(end <= a.reserved.first || a.reserved.second <= start) << a.name;
    }
  }
  // The last free range reaches the data window end, so nothing was allocated at its top.
  EXPECT_EQ(s->available_ranges.back().second, 0xE7BB0u);

  // Profiling is off, so no tile has auxiliary requests.
  EXPECT_TRUE(s->auxiliary.empty());
  EXPECT_EQ(s->objects, runtime_objects());
  // With exchanges and host programs, the patch, host-run and repeat-call symbols are retained
  // beside the completion one.
  EXPECT_EQ(s->retained_symbols,
            (std::vector<std::string>{"vyr_stack_static_complete", "vyr_stack_static_worker_barrier",
                                      "vyr_stack_static_patch_row", "vyr_stack_static_host_run",
                                      "vyr_stack_static_repeat_call"}));
  EXPECT_FALSE(s->runtime_link.segments.empty());
  EXPECT_TRUE(s->runtime_link.symbols.contains("vyr_stack_static_host_run"));
  // One entry per board tile, even though the compile uses four.
  ASSERT_EQ(s->physical_to_logical.size(), 1472u);
  EXPECT_EQ(s->physical_to_logical[2], 1u);
  EXPECT_EQ(s->physical_to_logical[64], 2u);

  // The runtime is linked once, inside its span.
  const auto links = capture.find("linking tile image");
  ASSERT_EQ(links.size(), 1u);
  ASSERT_FALSE(links[0].spans.empty());
  EXPECT_EQ(links[0].spans.back().name, "link_runtime");
  const auto storage = capture.find("exchange table and repeat patch storage");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].target, "vyr_codegen::package::support");
  // No phase carries repeat patches, so the maximum is 0.
  EXPECT_EQ(storage[0].field_text("maximum_uncompressed_repeat_patch_bytes"), "0");
  const auto placing = capture.find("placing generated tile programs");
  ASSERT_EQ(placing.size(), 1u);
  EXPECT_EQ(placing[0].field_text("generated_code_bytes"), std::to_string(s->generated_code_bytes));
  const auto allocated = capture.find("allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  // Zero without profiling.
  EXPECT_EQ(allocated[0].field_text("profile_bytes"), "0");
  EXPECT_EQ(allocated[0].field_text("code_address"), std::to_string(s->code_address));
  EXPECT_EQ(allocated[0].field_text("host_data_bytes"),
            std::to_string(descriptors->range.second - descriptors->range.first));
}

TEST(SizeSupport, GraphWithoutBindingsOrExchangesTakesNoHostOrTableRegions) {
  // A compile with no bindings and no exchanges, so it needs no host programs, descriptors or
  // tables.
  const Compile c(2, 0, false);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  const auto s = size(c);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(region_names(*s), (std::vector<std::string>{"linked runtime and kernels", "host exchange aperture",
                                                         "runtime state", "generated tile programs",
                                                         "executable memory elements"}));
  EXPECT_EQ(s->host_code_bytes, 0u);
  // Both trial addresses are the first free code address, which the code
  // then takes.
  EXPECT_EQ(s->host_code_base, s->code_address);
  EXPECT_EQ(s->code_address, region(*s, "generated tile programs")->range.first);
  EXPECT_FALSE(s->host_descriptors);
  EXPECT_FALSE(s->exchange_tables);
  // Without tables, the base falls back to the data window start.
  EXPECT_EQ(s->exchange_table_base, 0x586E0u);
  EXPECT_EQ(s->available_ranges[0], (Range{0x50000, 0x58000}));
  // Without exchanges or host programs, only the completion symbol is retained.
  EXPECT_EQ(s->retained_symbols, (std::vector<std::string>{"vyr_stack_static_complete"}));
  const auto allocated = capture.find("allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0].field_text("host_code_bytes"), "0");
  EXPECT_EQ(allocated[0].field_text("host_data_bytes"), "0");
  EXPECT_EQ(allocated[0].field_text("exchange_table_bytes"), "0");
}

TEST(SizeSupport, RepeatPatchStatisticsAreLogged) {
  Compile c(2, 1);
  // Tile 1 gets two 12-byte patches, only one of them a progression: 24 bytes stored, 12 of them
  // elidable.
  c.phases[0].row_patches[1] = {{{8, 16, 24}, 1}, {{8, 16, 20}, 1}};
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(size(c));
  const auto storage = capture.find("exchange table and repeat patch storage");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].field_text("maximum_uncompressed_repeat_patch_bytes"), "24");
  EXPECT_EQ(storage[0].field_text("maximum_elided_arithmetic_patch_bytes"), "12");
}

// Four tiles in two phases, each row [send, return] differing only in its
// send address: one shared 8-byte row, its 4-byte offset table and one
// 4-byte address word per phase.
constexpr uint64_t table_bytes = 20;

TEST(SizeSupport, ExchangeTableBudgetEqualPassesOneBelowFails) {
  const Compile c(4, 2);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  vyr_codegen::config::PipelineConfig config;
  // A budget equal to the table size passes.
  config.exchange_table_budget = table_bytes;
  EXPECT_TRUE(size(c, config));
  const auto storage = capture.find("exchange table and repeat patch storage");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].field_text("exchange_table_bytes"), std::to_string(table_bytes));
  // One byte below fails, and the error carries both the size and the budget.
  config.exchange_table_budget = table_bytes - 1;
  const auto over = size(c, config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(over.error().bytes(), table_bytes);
  EXPECT_EQ(over.error().budget(), table_bytes - 1);
}

TEST(SizeSupport, ExchangeTablesBeyondTheFreeMemoryElements) {
  // A 0x1FFC0-byte table (a row of 0x7FF0 words) and its 64 spare bytes
  // just fill [0x60000, 0x80000), the elements the code leaves free; one
  // word more does not fit.
  vyr_codegen::config::PipelineConfig config;
  config.exchange_table_budget = 1 << 20;
  // Builds a one-phase compile whose every row has the given number of words, ending in ret, so
  // the table size follows from the word count.
  const auto table_of = [](uint32_t words) {
    Compile c(2, 1);
    std::vector<uint32_t> row(words - 1, 0);
    row.push_back(vyr_codegen::tile::testing::ret);
    for (auto& r : c.phases[0].rows) r = vyr_codegen::tile::testing::plain_row(row);
    return c;
  };
  const auto fits = size(table_of(0x7FF0), config);
  ASSERT_TRUE(fits) << fits.error().message();
  // The table range ends 64 bytes short of its reservation, which ends at 0x80000.
  EXPECT_EQ(fits->exchange_tables->range, (Range{0x60000, 0x7FFC0}));
  EXPECT_EQ(fits->exchange_tables->reserved, (Range{0x60000, 0x80000}));
  // 0x7FF1 words make 131012 bytes; with the spare bytes added, they no longer fit in the range
  // the tables may use.
  const auto over = size(table_of(0x7FF1), config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PackageBuildError::Kind::Invalid);
  EXPECT_EQ(over.error().message(),
            "invalid package build: no tile-memory range can satisfy exchange row tables (131012 bytes)");
}

TEST(SizeSupport, FailuresOfTheStepsItCalls) {
  // Removing tile 1's row fails inside the tile lowering, and the error is reported as a
  // tile-lowering error.
  Compile missing_row(2, 1);
  missing_row.phases[0].rows.pop_back();
  const auto lowering = size(missing_row);
  ASSERT_FALSE(lowering);
  EXPECT_EQ(lowering.error().kind(), PackageBuildError::Kind::TileLowering);
  EXPECT_EQ(lowering.error().message(), "tile-program lowering failed: exchange phase has no row for tile 1");

  // Zero invocations reach code emission, which rejects them as a codegen error.
  const auto codegen = size(Compile(2, 0), {}, 0);
  ASSERT_FALSE(codegen);
  EXPECT_EQ(codegen.error().kind(), PackageBuildError::Kind::Codegen);
  EXPECT_EQ(codegen.error().message(), "code generation failed: invalid tile program: invocation count must be nonzero");

  Compile unplaced(2, 0);
  // An unplaced input shard fails when the bindings are made, before any code is sized.
  unplaced.placement.addresses.erase(vyr_codegen::low::graph::BlockValueId(unplaced.input));
  const auto bindings = size(unplaced);
  ASSERT_FALSE(bindings);
  EXPECT_EQ(bindings.error().message(), "invalid package build: binding shard is not placed");

  // Tile 1's copy destination is not bound, so only lowering finds it
  // unplaced.
  Compile unplaced_copy(2, 0);
  unplaced_copy.placement.addresses.erase(vyr_codegen::low::graph::BlockValueId(3));
  const auto copy = size(unplaced_copy);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), PackageBuildError::Kind::TileLowering);
  EXPECT_EQ(copy.error().message(), "tile-program lowering failed: shard 3 has no assigned address");
}

TEST(SizeSupport, ProfilingRequestsSamplesOnEveryBoardTile) {
  // A tile of the compile profiles its copy and two exchanges (three steps,
  // four sample words); a tile beyond it mirrors the two exchanges (three
  // words).
  const Compile c(64, 2);
  vyr_codegen::config::PipelineConfig config;
  config.profile = true;
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  const auto s = size(c, config);
  ASSERT_TRUE(s) << s.error().message();
  // One request per board tile, not just per compiled tile.
  ASSERT_EQ(s->auxiliary.size(), 1472u);
  using vyr_codegen::place::AuxiliaryRequest;
  const AuxiliaryRequest active{"cycle profile samples", 16, 4, 0, 0xFFFFFFFF};
  const AuxiliaryRequest inactive{"cycle profile samples", 12, 4, 0, 0xFFFFFFFF};
  // Tiles 0 and 63 lie inside the compile, while tiles 64 and 1471 lie past it.
  for (size_t t : {0u, 63u}) EXPECT_EQ(s->auxiliary[t], std::vector{active}) << t;
  for (size_t t : {64u, 1471u}) EXPECT_EQ(s->auxiliary[t], std::vector{inactive}) << t;
  EXPECT_TRUE(std::ranges::find(s->retained_symbols, "vyr_stack_static_sample_cycle") != s->retained_symbols.end());
  const auto allocated = capture.find("allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  // The largest buffer is 16 bytes.
  EXPECT_EQ(allocated[0].field_text("profile_bytes"), "16");

  // The samples make the code longer.
  const auto unprofiled = size(c);
  ASSERT_TRUE(unprofiled);
  EXPECT_GT(s->generated_code_bytes, unprofiled->generated_code_bytes);
}

// The parts of a support plan that tell two sizings apart.
auto comparable(const support::PackageSupport& s) {
  return std::tuple(s.memory_map.allocations(), s.memory_map.free(), s.available_ranges, s.auxiliary,
                    s.retained_symbols, s.runtime_link, s.physical_to_logical, s.host_descriptors,
                    s.exchange_tables, s.exchange_table_base, s.code_address, s.generated_code_bytes,
                    s.host_code_base, s.host_code_bytes);
}

TEST(SizeSupport, SamePlanWithOneOrManyThreads) {
  // Tiles differ in code length: the largest must win whatever the order.
  const Compile c(6, 2);
  std::optional<support::PackageSupport> reference;
  for (const int threads : {1, 8}) {
    // Limits the parallelism of this run; the first run's plan becomes the reference the second
    // must equal.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto s = size(c);
    ASSERT_TRUE(s) << s.error().message();
    if (!reference) {
      reference = std::move(*s);
    } else {
      EXPECT_TRUE(comparable(*s) == comparable(*reference));
    }
  }
}

// With two failing tiles, one thread and eight threads must both report tile 2's error, whatever
// order the jobs finish in.
TEST(SizeSupport, ManyThreadsReportTheLowestFailingTile) {
  Compile c(6, 0);
  // Copies of tiles 2 and 4 read unplaced shards (ids 4 and 8).
  c.placement.addresses.erase(vyr_codegen::low::graph::BlockValueId(8));
  c.placement.addresses.erase(vyr_codegen::low::graph::BlockValueId(4));
  for (const int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto s = size(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "tile-program lowering failed: shard 4 has no assigned address") << threads;
  }
}

}  // namespace
