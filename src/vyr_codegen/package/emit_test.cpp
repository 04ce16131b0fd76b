/*
 * Tests package emission, first through its helpers on hand-built placements, ranges and
 * allocations, then through emit_package on small compiles from the testing helpers. The emission
 * tests cover a full 1472-tile board, per-logical-tile link operands, run invocation counts, each
 * size reservation at its exact boundary, the error kind from each called step, profiling plans,
 * and byte-identical files across thread counts. A four-tile compile sized once is shared by
 * several tests.
 */
#include "vyr_codegen/package/emit.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <sstream>

#include "vyr_codegen/package/testing.hpp"
#include "vyr_codegen/package/tile_code.hpp"
#include "vyr_codegen/tile/lower.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::package;
using vyr_codegen::memory::MemoryAllocation;
using vyr_codegen::memory::Range;
using vyr_target::vyr21::fabric::Topology;
using Ranges = std::vector<Range>;

// The aperture appears exactly as the first entry, so host_data_ranges drops it and keeps the
// other two in order.
const Ranges available = {{0x50000, 0x58000}, {0x60000, 0x70000}, {0x586E0, 0x5C000}};

TEST(CycleSampleAddresses, FirstSupportAreaOfEveryTile) {
  vyr_codegen::place::Placement placement;
  placement.auxiliary = {{{"cycle profile samples", 0x60000, 8, 0, 0}, {"other", 0x61000, 4, 0, 0}},
                         {{"cycle profile samples", 0x586E0, 4, 0, 0}}};
  EXPECT_EQ(cycle_sample_addresses(placement), (std::vector<uint32_t>{0x60000, 0x586E0}));
  // An empty placement has no tiles to inspect and returns an empty vector without aborting.
  EXPECT_TRUE(cycle_sample_addresses({}).empty());
  placement.auxiliary[1].clear();
  // The abort message names the logical index of the first tile without a sample area.
  EXPECT_DEATH(cycle_sample_addresses(placement), "profiled tile 1 has no cycle sample buffer");
}

TEST(SetRunInvocations, OnlyRunCallsChange) {
  vyr_package::HostExchange exchange;
  exchange.calls.resize(3);
  exchange.calls[0].name = "initialize";
  exchange.calls[0].invocations = 1;
  exchange.calls[1].name = "run";
  // A name that merely starts with "run" does not count as the run call.
  exchange.calls[2].name = "runner";
  exchange.calls[2].invocations = 2;
  set_run_invocations(exchange, 40);
  EXPECT_EQ(exchange.calls[0].invocations, 1u);
  EXPECT_EQ(exchange.calls[1].invocations, 40u);
  EXPECT_EQ(exchange.calls[2].invocations, 2u);
}

TEST(HostDataRanges, PlacementFreeRangesReplaceTheAvailableOnesOfItsTiles) {
  // Entry i of the list is the physical tile of logical i.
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

// The descriptor region joins both lists, and the sort also reorders the placement's free ranges
// on physical 1.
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
  // Two free lists fit a two-tile board exactly; a third returns a topology error for logical 2.
  const auto fits = host_data_ranges(available, {{}, {}}, std::nullopt, board);
  EXPECT_TRUE(fits);
  const auto lists = host_data_ranges(available, {{}, {}, {}}, std::nullopt, board);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().kind(), PackageBuildError::Kind::Topology);
  EXPECT_EQ(lists.error().message(), "logical tile 2 is out of range");
}

TEST(CheckHostProgramSize, Boundaries) {
  // A size equal to the reservation passes, as does a zero-size program with zero reserved.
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
  // 0x63FC0 − 0x60000 = 0x3FC0 = 16320 bytes, exactly the capacity, so it passes; one more byte
  // fails. The planned size logs as 0x1000 = 4096.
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
  // With a 0x1000 budget, a table_end of 0x61000 uses exactly 4096 bytes and passes. 0x64000
  // exceeds both budget and capacity, and the error carries 0x4000 bytes.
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
  // Planned end below start: the planned size logs as 0 while the final size is still measured
  // from start, 16 bytes.
  const MemoryAllocation odd{"exchange row tables", {0x60000, 0x5F000}, {0x60000, 0x64000}};
  EXPECT_TRUE(check_exchange_table_capacity(odd, 0x60010, 1 << 20));
  const auto events = capture.find("checked final exchange table capacity");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("planned_bytes"), "0");
  EXPECT_EQ(events[0].field_text("final_bytes"), "16");
}

TEST(CheckGeneratedCodeSize, Boundaries) {
  // Code exactly as large as the reservation passes, including zero against zero.
  EXPECT_TRUE(check_generated_code_size(0x800, 0x800));
  EXPECT_TRUE(check_generated_code_size(0, 0));
  const auto over = check_generated_code_size(0x801, 0x800);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid package build: generated tile code requires 2049 bytes; reserved 2048");
}

using vyr_codegen::config::PipelineConfig;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::package::testing::Compile;
using vyr_codegen::package::testing::file_bytes;
using vyr_codegen::package::testing::runtime_objects;

PackageResult<support::PackageSupport> size(const Compile& c, uint32_t invocations = 1,
                                            const PipelineConfig& config = {}) {
  // Sizes support with an empty runtime list argument and the given invocation count.
  return support::size_support(c.low(), c.placement, c.phases, config, runtime_objects(), {}, invocations);
}

PackageResult<vyr_package::Application> emit(const Compile& c, const support::PackageSupport& s,
                                             const PipelineConfig& config = {}, uint32_t invocations = 1) {
  return emit_package(c.low(), c.placement, c.phases, s, config, invocations);
}

// A four-tile compile with two exchange phases and its support, sized once.
struct Small {
  Compile compile{4, 2};
  support::PackageSupport support;
};
// Heap-allocated on first use and never deleted, so every test reads the same compile and support.
// A sizing failure aborts the whole run.
const Small& small() {
  static const Small* made = [] {
    auto* m = new Small;
    auto s = size(m->compile, 3);
    if (!s) vyr_support::fatal(s.error().message());
    m->support = std::move(*s);
    return m;
  }();
  return *made;
}

std::string failure(const PackageResult<vyr_package::Application>& app) {
  return app ? "built" : app.error().message();
}

// Finds the segment holding all four bytes at the address. If none does, it records a test failure
// and returns 0.
uint32_t word_at(const vyr_package::TileImage& image, uint32_t address) {
  for (const auto& s : image.segments) {
    if (address >= s.address && address + 4 <= s.address + s.data.size()) {
      return vyr_elf::object::load_u32(s.data.data() + (address - s.address));
    }
  }
  ADD_FAILURE() << "no segment holds " << address;
  return 0;
}

// The largest final program, read from the debug regions that emission adds per tile.
uint32_t largest_generated_code(const vyr_package::Application& app) {
  uint32_t largest = 0;
  for (const auto& r : app.debug_regions) {
    if (r.name == "generated tile program") largest = std::max(largest, r.size);
  }
  return largest;
}

TEST(EmitPackage, SixtyFourTileCompileGivesEveryBoardTileAnImage) {
  const Compile c(64, 1);
  const auto s = size(c, 3);
  ASSERT_TRUE(s) << s.error().message();
  const auto app = emit(c, *s, {}, 3);
  ASSERT_TRUE(app) << app.error().message();
  // One image per board tile, indexed by physical tile, even though the compile has only 64
  // logical tiles.
  ASSERT_EQ(app->tiles.size(), 1472u);
  for (uint32_t p = 0; p < 1472; ++p) ASSERT_EQ(app->tiles[p].physical_tile, p);
  // The start routine's operands after its marker: stack base, sync context
  // (8 per logical tile) and PRNG seed (8 more): image p was linked for the
  // logical tile that runs on p. Physical 64 runs logical 2; the last
  // logical tile lies beyond the compile.
  const uint32_t entry = s->runtime_link.entry;
  const uint32_t last = Topology::k537().physical()[1471];
  const std::pair<uint32_t, uint32_t> tiles[] = {{0, 0}, {2, 1}, {64, 2}, {last, 1471}};
  for (const auto& [physical, logical] : tiles) {
    EXPECT_EQ(s->physical_to_logical[physical], logical);
    // Example: physical 64 runs logical 2, so its sync context operand is 16 and its seed is 24.
    EXPECT_EQ(word_at(app->tiles[physical], entry + 8), 8 * logical) << physical;
    EXPECT_EQ(word_at(app->tiles[physical], entry + 12), 8 * logical + 8) << physical;
  }
  ASSERT_EQ(app->inputs.size(), 1u);
  EXPECT_EQ(app->inputs[0].name, "in");
  ASSERT_EQ(app->weights.size(), 1u);
  EXPECT_EQ(app->weights[0].name, "w");
  // Logical tile 1's weight lies on physical tile 2.
  ASSERT_EQ(app->weights[0].slices.size(), 1u);
  EXPECT_EQ(app->weights[0].slices[0].tile, 2u);
  std::vector<std::string> outputs;
  for (const auto& o : app->outputs) outputs.push_back(o.name);
  // The completion output follows the graph output when profiling is off.
  EXPECT_EQ(outputs, (std::vector<std::string>{"output.0", "completion"}));
  EXPECT_TRUE(app->profile_tiles.empty());
  // "initialize" keeps its single invocation, "run" takes the count.
  ASSERT_EQ(app->host_exchange.calls.size(), 2u);
  EXPECT_EQ(app->host_exchange.calls[0].name, "initialize");
  EXPECT_EQ(app->host_exchange.calls[0].invocations, 1u);
  EXPECT_EQ(app->host_exchange.calls[1].name, "run");
  EXPECT_EQ(app->host_exchange.calls[1].invocations, 3u);
  // Sizing measured with a placeholder setup on every active exchange: the
  // final code fits what it reserved.
  EXPECT_GT(largest_generated_code(*app), 0u);
  EXPECT_LE(largest_generated_code(*app), s->generated_code_bytes);
}

TEST(EmitPackage, SameFileWithOneOrManyThreads) {
  std::optional<std::vector<uint8_t>> reference;
  for (const int threads : {1, 8}) {
    // Limits TBB's parallelism while the object is in scope, so each iteration runs the whole
    // emission with that many threads.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Compile c(4, 2);
    const auto s = size(c);
    ASSERT_TRUE(s) << s.error().message();
    const auto app = emit(c, *s);
    ASSERT_TRUE(app) << app.error().message();
    const std::vector<uint8_t> bytes = file_bytes(*app);
    if (!reference) {
      reference = bytes;
    } else {
      EXPECT_TRUE(bytes == *reference);
    }
  }
}

TEST(EmitPackage, FinalCodeMustFitTheReservations) {
  const Small& m = small();
  support::PackageSupport s = m.support;
  // Exactly the reserved host programs and code pass.
  const auto app = emit(m.compile, s);
  ASSERT_TRUE(app) << app.error().message();
  // Sets the code reservation to exactly the largest final program, which must still build.
  s.generated_code_bytes = largest_generated_code(*app);
  ASSERT_EQ(failure(emit(m.compile, s)), "built");

  support::PackageSupport host = s;
  host.host_code_bytes -= 1;
  EXPECT_EQ(failure(emit(m.compile, host)),
            fmt::format("invalid package build: host program grew after tensor placement: reserved {}, requires {} bytes",
                        s.host_code_bytes - 1, s.host_code_bytes));

  support::PackageSupport code = s;
  code.generated_code_bytes -= 1;
  EXPECT_EQ(failure(emit(m.compile, code)),
            fmt::format("invalid package build: generated tile code requires {} bytes; reserved {}",
                        s.generated_code_bytes, s.generated_code_bytes - 1));
}

TEST(EmitPackage, FinalExchangeTablesWithinBudgetAndReservedCapacity) {
  const Small& m = small();
  ASSERT_TRUE(m.support.exchange_tables);
  const auto lowering = vyr_codegen::tile::TileProgramLowering::make(m.compile.low(), m.compile.placement,
                                                                     m.compile.phases, m.support.exchange_table_base,
                                                                     1472, false);
  ASSERT_TRUE(lowering);
  const uint32_t start = m.support.exchange_table_base;
  const uint32_t end = lowering->exchange_end();
  ASSERT_GT(end, start);
  const uint32_t bytes = end - start;
  support::PackageSupport tight = m.support;
  // 64 spare bytes above the end leave capacity equal to the final bytes, so the build passes and
  // logs one event.
  tight.exchange_tables->reserved.second = end + 64;
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  EXPECT_EQ(failure(emit(m.compile, tight)), "built");
  const auto events = capture.find("checked final exchange table capacity");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("final_bytes"), std::to_string(bytes));

  // One byte less makes capacity one byte short of the final bytes.
  tight.exchange_tables->reserved.second = end + 63;
  EXPECT_EQ(failure(emit(m.compile, tight)),
            fmt::format("invalid package build: final exchange rows require {} bytes; planned {}, reserved capacity {}",
                        bytes, m.support.exchange_tables->range.second - start, bytes - 1));

  PipelineConfig config;
  // A budget of one less than the final bytes fails with the measured size; a budget equal to it
  // passes.
  config.exchange_table_budget = bytes - 1;
  const auto over = emit(m.compile, m.support, config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(over.error().bytes(), bytes);
  config.exchange_table_budget = bytes;
  EXPECT_EQ(failure(emit(m.compile, m.support, config)), "built");

  // Without a table region there is nothing to check.
  support::PackageSupport untabled = m.support;
  untabled.exchange_tables.reset();
  capture.clear();
  EXPECT_EQ(failure(emit(m.compile, untabled, config)), "built");
  EXPECT_TRUE(capture.find("checked final exchange table capacity").empty());
}

TEST(EmitPackage, FailuresOfTheStepsItCalls) {
  const Small& m = small();
  Compile unplaced = m.compile;
  // An unplaced shard fails during lowering with a TileLowering error.
  unplaced.placement.addresses.erase(BlockValueId(3));
  const auto lowering = emit(unplaced, m.support);
  ASSERT_FALSE(lowering);
  EXPECT_EQ(lowering.error().kind(), PackageBuildError::Kind::TileLowering);
  EXPECT_EQ(lowering.error().message(), "tile-program lowering failed: shard 3 has no assigned address");

  Compile beyond = m.compile;
  // 1473 logical free lists on a 1472-tile board fail in host_data_ranges.
  beyond.placement.free_ranges.resize(1473);
  const auto topology = emit(beyond, m.support);
  ASSERT_FALSE(topology);
  EXPECT_EQ(topology.error().kind(), PackageBuildError::Kind::Topology);
  EXPECT_EQ(topology.error().message(), "logical tile 1472 is out of range");

  // A zero invocation count passes the host plan but is rejected by code generation.
  const auto codegen = emit(m.compile, m.support, {}, 0);
  ASSERT_FALSE(codegen);
  EXPECT_EQ(codegen.error().kind(), PackageBuildError::Kind::Codegen);
  EXPECT_EQ(codegen.error().message(), "code generation failed: invalid tile program: invocation count must be nonzero");

  // Code placed over the host programs: every image holds both.
  support::PackageSupport overlapping = m.support;
  // Code placed over the host programs passes every earlier step and is caught only by validation.
  overlapping.code_address = overlapping.host_code_base;
  const auto rejected = emit(m.compile, overlapping);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), PackageBuildError::Kind::Package);
  EXPECT_EQ(rejected.error().message(),
            "package construction failed: invalid package: overlapping segments on tile 0: 0x5c000..0x5c00c and "
            "0x5c000..0x5c0b0");

  Compile unbound = m.compile;
  unbound.placement.addresses.erase(BlockValueId(unbound.output));
  // An unplaced output shard fails while building the bindings, before any other step.
  EXPECT_EQ(failure(emit(unbound, m.support)), "invalid package build: binding shard is not placed");
}

TEST(EmitOptions, CycleSamplesOnlyWithProfiling) {
  const auto off = emit_options(false, 0x5C100, 7);
  EXPECT_EQ(off.start_sample, std::nullopt);
  EXPECT_EQ(off.end_sample, std::nullopt);
  EXPECT_EQ(off.code_address, 0x5C100u);
  EXPECT_EQ(off.invocations, 7u);
  const auto on = emit_options(true, 0x5C100, 7);
  // With profiling on, both sample addresses are set regardless of the code address or count.
  EXPECT_EQ(on.start_sample, 0x58004u);
  EXPECT_EQ(on.end_sample, 0x58008u);
}

// The final placement of a profiled compile: every board tile's sample
// buffer at 0xA0000.
Compile profiled(uint16_t tiles, uint32_t phase_count, const support::PackageSupport& s) {
  Compile c(tiles, phase_count);
  c.placement.auxiliary.clear();
  for (const auto& requests : s.auxiliary) {
    // One area per tile at 0xA0000, sized from the first auxiliary request sizing made for that
    // tile.
    c.placement.auxiliary.push_back({{requests[0].name, 0xA0000, requests[0].size, 0, 0xFFFFFFFF}});
  }
  return c;
}

TEST(EmitPackage, ProfiledTilesWithoutStepsHaveNoPlan) {
  // Without exchanges the tiles beyond the compile have nothing to profile.
  PipelineConfig config;
  config.profile = true;
  // Sizing and emission must use the same profiling setting so the sample areas exist.
  const auto s = size(Compile(4, 0), 1, config);
  ASSERT_TRUE(s) << s.error().message();
  const auto app = emit(profiled(4, 0, *s), *s, config);
  ASSERT_TRUE(app) << app.error().message();
  std::vector<uint32_t> tiles;
  for (const auto& plan : app->profile_tiles) {
    tiles.push_back(plan.tile);
    EXPECT_EQ(plan.steps.size(), 1u);
  }
  // Logical tiles 0 to 3 run on these physical tiles.
  EXPECT_EQ(tiles, (std::vector<uint32_t>{0, 2, 64, 66}));
  std::vector<std::string> outputs;
  for (const auto& o : app->outputs) outputs.push_back(o.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"output.0", "profile.start-cycle", "profile.cycles",
                                                "profile.end-cycle", "completion"}));
  // Two sample words on each profiled tile, none elsewhere.
  const auto& cycles = app->outputs[2];
  ASSERT_EQ(cycles.slices.size(), 4u);
  EXPECT_EQ(cycles.slices[1].tile, 2u);
  EXPECT_EQ(cycles.slices[1].address, 0xA0000u);
  EXPECT_EQ(cycles.slices[1].length, 8u);
}

TEST(EmitPackage, ProfiledExchangesGiveEveryBoardTileAPlan) {
  PipelineConfig config;
  config.profile = true;
  const auto s = size(Compile(4, 1), 1, config);
  ASSERT_TRUE(s) << s.error().message();
  const auto app = emit(profiled(4, 1, *s), *s, config);
  ASSERT_TRUE(app) << app.error().message();
  // With an exchange, every board tile has a step and thus a plan, listed in physical order.
  ASSERT_EQ(app->profile_tiles.size(), 1472u);
  for (uint32_t p = 0; p < 1472; ++p) ASSERT_EQ(app->profile_tiles[p].tile, p);
  // Logical tile 1 (physical 2) profiles its copy and the exchange; logical
  // tile 90 (physical 1), beyond the compile, only the exchange.
  EXPECT_EQ(app->profile_tiles[2].steps.size(), 2u);
  EXPECT_EQ(app->profile_tiles[1].steps.size(), 1u);
}

TEST(EmitPackage, ProfiledPackageIsTheSameWithOneOrManyThreads) {
  // Every board tile's program is instrumented on the pool: the plans and
  // the file must not depend on which thread took which tile.
  PipelineConfig config;
  config.profile = true;
  std::optional<std::vector<uint8_t>> reference;
  for (const int threads : {1, 8}) {
    // Thread count and profiling are the only things varied; the file bytes must be identical.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto s = size(Compile(4, 1), 1, config);
    ASSERT_TRUE(s) << s.error().message();
    const auto app = emit(profiled(4, 1, *s), *s, config);
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_EQ(app->profile_tiles.size(), 1472u);
    const std::vector<uint8_t> bytes = file_bytes(*app);
    if (!reference) {
      reference = bytes;
    } else {
      EXPECT_TRUE(bytes == *reference) << threads;
    }
  }
}

TEST(EmitPackage, ManyThreadsReportTheLowestFailingTile) {
  const Small& m = small();
  Compile c = m.compile;
  // Shards 4 and 6 are both unplaced. Under any thread count the error names shard 4, the lower of
  // the two.
  c.placement.addresses.erase(BlockValueId(6));
  c.placement.addresses.erase(BlockValueId(4));
  for (const int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(failure(emit(c, m.support)), "tile-program lowering failed: shard 4 has no assigned address")
        << threads;
  }
}

}  // namespace
