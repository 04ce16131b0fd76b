/*
 * Tests for `analyze_observed`, `detail::share_scratch`, `CopyCostCache` and `refresh_estimates`.
 * Each test builds a small mid program through `Program`, a wrapper over `testing::GraphBuilder`,
 * and runs it through the local `analyze` helper, which always uses a fresh cache. It then checks
 * the estimate and what two recording observers received: `BudgetMemory` folds resident and
 * non-resident reports into per-tile maxima, and `Timeline` keeps every value and step report.
 * Several tests run one program through a reused or shared cache and through a fresh one, and
 * require equal results, so that cached copy costs, rows and working buffers carry nothing wrong
 * between analyses.
 */
#include "vyr_codegen/estimate/analysis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::estimate::mid;
using vyr_codegen::estimate::memory::MemoryPeaks;
using vyr_codegen::graph::InputKind;
using vyr_codegen::graph::OperationId;
using vyr_codegen::graph::ValueId;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidRepeat;
using vyr_codegen::mid::OperandWindow;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::mid::WindowEntry;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;
using vyr_support::log::Capture;
using vyr_support::log::Level;
namespace testing = vyr_codegen::mid::testing;

// Stand-in for the planner's memory budget: the per-candidate memory summary
// built from the resident and non-resident reports.
struct BudgetMemory : MemoryObserver {
  // Running maxima for one tile over every non-resident report. `total` is the largest per-report
  // sum, so it can be less than `standard` plus `interleaved` when the two peak in different
  // reports.
  struct TileRecord {
    uint64_t standard = 0;
    uint64_t interleaved = 0;
    uint64_t total = 0;
    uint64_t largest_standard_allocation = 0;
    bool operator==(const TileRecord&) const = default;
  };
  // Keyed by the value's origin. A later report for the same origin replaces the earlier one. Each
  // tile's usage has bytes only in the reported class.
  std::map<ValueId, std::vector<MemoryUsage>> resident_storage;
  // The largest, over reports, of the saturating sum of both classes over all tiles. With four
  // tiles of 32 bytes each it is 128, as the empty-program test expects.
  uint64_t transient_total = 0;
  // One record per tile of the latest report. `resize` drops records when a report has fewer tiles
  // and adds zeroed ones when it has more.
  std::vector<TileRecord> tiles;
  // Kept for the tests: every report as made.
  std::vector<std::pair<std::vector<MemoryUsage>, uint64_t>> reports;

  // Builds one MemoryUsage per tile with the bytes in the slot of `memory_class` and zero in the
  // other, then stores it under `origin`.
  void resident(ValueId origin, MemoryClass memory_class, std::span<const uint64_t> tile_bytes) {
    std::vector<MemoryUsage> usage(tile_bytes.size());
    for (size_t t = 0; t < tile_bytes.size(); ++t) usage[t][memory_class] = tile_bytes[t];
    resident_storage[origin] = std::move(usage);
  }

  // Keeps the raw report for exact comparison, then folds it into the transient total and the
  // per-tile maxima. `largest_standard_allocation` is the same for every tile of one report.
  void nonresident(std::span<const MemoryUsage> usage, uint64_t largest_standard_allocation) {
    reports.emplace_back(std::vector<MemoryUsage>(usage.begin(), usage.end()), largest_standard_allocation);
    uint64_t sum = 0;
    for (const MemoryUsage& u : usage) sum = vyr_support::saturating_add(sum, u.standard + u.interleaved);
    transient_total = std::max(transient_total, sum);
    tiles.resize(usage.size());
    for (size_t t = 0; t < usage.size(); ++t) {
      tiles[t].standard = std::max(tiles[t].standard, usage[t].standard);
      tiles[t].interleaved = std::max(tiles[t].interleaved, usage[t].interleaved);
      tiles[t].total = std::max(tiles[t].total, vyr_support::saturating_add(usage[t].standard, usage[t].interleaved));
      tiles[t].largest_standard_allocation =
          std::max(tiles[t].largest_standard_allocation, largest_standard_allocation);
    }
  }
};

// Stand-in for the memory profile's timeline: one record per value and per
// step.
struct Timeline : MemoryObserver {
  // One report per value, with the spans copied into vectors so the record owns its data. Tests
  // index `values` by a value's index, which relies on values being reported in id order.
  struct ValueRecord {
    MidValueId id;
    ValueId origin;
    MidValueId root;
    uint64_t storage_group = 0;
    uint64_t shard_bytes = 0;
    uint64_t aligned_bytes = 0;
    uint32_t copies = 0;
    uint64_t bytes = 0;
    std::vector<uint64_t> tile_shards;
    std::vector<uint64_t> tile_bytes;
  };
  // One report per schedule step. `usage` and `scratch_share` are copied out of the spans so they
  // outlive the call.
  struct StepRecord {
    uint64_t index = 0;
    std::optional<OperationId> source;
    uint64_t count = 0;
    std::vector<bool> live;  // per recorded value, the live flag of its group
    MemoryUsage scratch;
    MemoryUsage busiest;
    std::vector<MemoryUsage> usage;
    std::vector<MemoryUsage> scratch_share;
  };
  std::vector<ValueRecord> values;
  std::vector<StepRecord> steps;

  // Appends in call order. The step callback reads these records, so every value must already be
  // reported when a step arrives.
  void value(const MidValue& v, uint64_t storage_group, uint64_t shard_bytes, uint64_t aligned_bytes, uint32_t copies,
             uint64_t bytes, std::span<const uint64_t> tile_shards, std::span<const uint64_t> tile_bytes) {
    values.push_back({v.id, v.origin, v.root, storage_group, shard_bytes, aligned_bytes, copies, bytes,
                      std::vector<uint64_t>(tile_shards.begin(), tile_shards.end()),
                      std::vector<uint64_t>(tile_bytes.begin(), tile_bytes.end())});
  }

  void step(uint64_t index, const MidOperation& operation, uint64_t count, const std::vector<bool>& live,
            MemoryUsage scratch, MemoryUsage busiest, std::span<const MemoryUsage> usage,
            std::span<const MemoryUsage> scratch_share) {
    // `live` starts empty and is filled below from the recorded values.
    StepRecord r{index,
                 operation.source,
                 count,
                 {},
                 scratch,
                 busiest,
                 {usage.begin(), usage.end()},
                 {scratch_share.begin(), scratch_share.end()}};
    // `live` is indexed by storage group, not by value. Looking up each recorded value's group
    // turns it into one flag per value, in value order, which is what the tests compare.
    for (const ValueRecord& v : values) r.live.push_back(live[v.storage_group]);
    steps.push_back(std::move(r));
  }
};

// F32 elements take 4 bytes each. For example, {8, 4} sharded by rows over 4 tiles gives 2 rows ×
// 4 × 4 = 32 bytes per tile, the figure many expectations below use.
TensorType f32(std::vector<uint32_t> dims, Layout layout) {
  return TensorType::make(std::move(dims), Precision::f32(), std::move(layout));
}

// The whole tensor on one tile.
Layout whole() { return Layout{}; }

// Test program builder. `value` sets owners after the builder creates the value, and `input` also
// registers the value as a graph input of the given kind.
struct Program {
  testing::GraphBuilder g;
  explicit Program(uint16_t tiles) : g(tiles) {}

  MidValueId value(TensorType type, OwnerMap owners = {}) {
    const MidValueId v = g.value(std::move(type));
    g.graph.values[v.index()].owners = std::move(owners);
    return v;
  }
  MidValueId input(TensorType type, InputKind kind, OwnerMap owners = {}) {
    const MidValueId v = value(std::move(type), std::move(owners));
    // The input is named after its id, so names are distinct.
    g.graph.inputs.push_back(MidInput{"x" + std::to_string(v.value), v, kind});
    return v;
  }
  MidOperation& copy(MidValueId from, MidValueId to) { return g.add(testing::copy(from, to)); }
  MidGraph& graph() { return g.graph; }
  // Prices one operation on its own against the graph's values and tile count, so tests get
  // expected cycles without going through the analysis.
  std::optional<OperationCost> cost(const MidOperation& op) const {
    return operation_cost(op, g.graph.values, g.graph.tile_count);
  }
};

// Reference analysis: a new cache each call, so its result is what a fresh cache gives. The
// forwarding reference lets a test pass a default observer or an lvalue it inspects afterwards.
template <class Observer = MemoryObserver>
std::optional<MidEstimate> analyze(const MidGraph& graph, Observer&& observer = Observer{},
                                   const std::map<MidValueId, uint32_t>& copies = {}) {
  CopyCostCache cache;
  return analyze_observed(graph, copies, observer, cache);
}

// x puts 32 bytes on each of the 4 tiles and w puts 64 bytes on tile 2. Only the host input shows
// in the non-resident report, while the parameter shows only as resident storage.
TEST(AnalyzeObserved, EmptyProgramHoldsItsInputs) {
  Program p(4);
  const MidValueId x = p.input(f32({8, 4}, Layout::row_sharded(4)), InputKind::HostInput);
  const MidValueId w = p.input(f32({4, 4}, whole()), InputKind::Parameter, OwnerMap::from_tiles({2}));
  BudgetMemory budget;
  auto estimate = analyze(p.graph(), budget);
  ASSERT_TRUE(estimate);
  // Tile 2 holds its 32-byte row shard and the 64-byte parameter.
  EXPECT_EQ(*estimate, (MidEstimate{{0, 0}, MemoryPeaks{96, 0, 96, 0, 64}}));
  ASSERT_EQ(budget.reports.size(), 1u);
  EXPECT_EQ(budget.reports[0].first, (std::vector<MemoryUsage>(4, MemoryUsage{32, 0})));
  EXPECT_EQ(budget.reports[0].second, 32u);
  // Only w appears as resident storage: 64 standard bytes on tile 2 and empty usage on the other
  // tiles.
  EXPECT_EQ(budget.resident_storage,
            (std::map<ValueId, std::vector<MemoryUsage>>{{ValueId(w.value), {{}, {}, {64, 0}, {}}}}));
  // Four tiles of 32 non-resident bytes each.
  EXPECT_EQ(budget.transient_total, 128u);
  EXPECT_EQ(x, MidValueId(0));
}

// A graph with no tiles and no values gives the default estimate, not an absent one.
TEST(AnalyzeObserved, GraphWithoutTilesOrValues) {
  MidGraph graph;
  EXPECT_EQ(analyze(graph), MidEstimate{});
}

// The inner repeat runs 4 times per outer iteration and the outer one 3 times, so the copy runs 4
// × 3 = 12 times. Cycles and exchange cycles scale by 12, while the exchange-rows peak stays that
// of a single copy.
TEST(AnalyzeObserved, NestedRepeatsMultiplyCyclesButNotExchangeRows) {
  Program p(4);
  const TensorType t = f32({8, 4}, Layout::row_sharded(4));
  const MidValueId x = p.input(t, InputKind::HostInput);
  const MidValueId y = p.value(t);
  const MidValueId a = p.value(t);
  const MidValueId b = p.value(t);
  const MidValueId c = p.value(t);
  const MidValueId d = p.value(t, OwnerMap{1, nullptr});
  // Inner body: c -> d, moving every row shard to the next tile.
  MidRepeat inner{4, 1, 0, {}, {{c}, {testing::copy(c, d)}, {d}}};
  MidRepeat outer{3, 1, 0, {}, {{a}, {testing::operation({MidOperationKind::Repeat{inner}}, {a}, {b})}, {b}}};
  p.g.add(testing::operation({MidOperationKind::Repeat{outer}}, {x}, {y}));
  p.graph().outputs = {y};
  const auto copy = p.cost(testing::copy(c, d));
  ASSERT_TRUE(copy);
  // Guards the peak check below: a copy that exchanges no rows would make it pass trivially at
  // zero.
  ASSERT_GT(copy->exchange_rows, 0u);
  Timeline timeline;
  auto estimate = analyze(p.graph(), timeline);
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->cost, (ProgramCycles{12 * copy->cost.cycles, 12 * copy->cost.exchange}));
  EXPECT_EQ(estimate->peaks.exchange_rows, copy->exchange_rows);
  // Schedule: the copy (12 times), the inner repeat (3 times), the outer one.
  ASSERT_EQ(timeline.steps.size(), 3u);
  // Steps come innermost first, each with its total run count: 12, then 3, then 1.
  EXPECT_EQ(timeline.steps[0].count, 12u);
  EXPECT_EQ(timeline.steps[1].count, 3u);
  EXPECT_EQ(timeline.steps[2].count, 1u);
  // Carried values share the storage of the repeat's input.
  for (const auto& v : timeline.values) {
    EXPECT_EQ(v.storage_group, v.id == d ? d.value : x.value) << vyr_support::debug(v.id);
  }
}

// w is a parameter and stays live throughout. h is never read, yet it is live at step 0 and dead
// at step 1. x dies after the step that reads it, and z becomes live only at the step that defines
// it.
TEST(AnalyzeObserved, ParametersStayLiveUnusedHostInputsDieAfterTheFirstStep) {
  Program p(4);
  const MidValueId w = p.input(f32({4, 4}, whole()), InputKind::Parameter, OwnerMap::from_tiles({0}));
  const MidValueId h = p.input(f32({4, 4}, whole()), InputKind::HostInput, OwnerMap::from_tiles({1}));
  const MidValueId x = p.input(f32({4, 4}, whole()), InputKind::HostInput, OwnerMap::from_tiles({2}));
  const MidValueId y = p.value(f32({4, 4}, whole()), OwnerMap::from_tiles({3}));
  const MidValueId z = p.value(f32({4, 4}, whole()), OwnerMap::from_tiles({2}));
  p.copy(x, y);
  p.copy(y, z);
  p.graph().outputs = {z};
  Timeline timeline;
  ASSERT_TRUE(analyze(p.graph(), timeline));
  ASSERT_EQ(timeline.steps.size(), 2u);
  // Live flags of w, h, x, y, z.
  EXPECT_EQ(timeline.steps[0].live, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(timeline.steps[1].live, (std::vector<bool>{true, false, false, true, true}));
  // At step 1: tile 0 holds w, tile 1 is empty now that h is dead, tile 2 holds z in place of x,
  // and tile 3 holds y, each 64 bytes.
  EXPECT_EQ(timeline.steps[1].usage, (std::vector<MemoryUsage>{{64, 0}, {}, {64, 0}, {64, 0}}));
  // Value reports still give h its bytes on tile 1, even though it dies early.
  EXPECT_EQ(timeline.values[w.index()].tile_bytes, (std::vector<uint64_t>{64, 0, 0, 0}));
  EXPECT_EQ(timeline.values[h.index()].tile_bytes, (std::vector<uint64_t>{0, 64, 0, 0}));
}

// The alias pair makes the copy's output share the storage of its input. x has 32 bytes on each of
// 4 tiles, and y has 4 rows × 16 = 64 bytes on tiles 0 and 1.
TEST(AnalyzeObserved, AliasedValuesShareOneStorage) {
  Program p(4);
  const MidValueId x = p.input(f32({8, 4}, Layout::row_sharded(4)), InputKind::HostInput);
  const MidValueId y = p.value(f32({8, 4}, Layout::row_sharded(2)));
  MidOperation& op = p.copy(x, y);
  op.output_aliases = {{0, 0}};
  p.graph().outputs = {y};
  Timeline timeline;
  auto estimate = analyze(p.graph(), timeline);
  ASSERT_TRUE(estimate);
  // Per tile the larger of 64 and 32, not their sum.
  EXPECT_EQ(estimate->peaks.standard, 64u);
  EXPECT_EQ(timeline.steps[0].usage, (std::vector<MemoryUsage>{{64, 0}, {64, 0}, {32, 0}, {32, 0}}));
  // The aliased output's group is x's id.
  EXPECT_EQ(timeline.values[1].storage_group, x.value);
}

// Runs once for each memory class. The bank size the left operand rounds up to depends on the
// class: 16384 for standard and 32768 for interleaved.
TEST(AnalyzeObserved, GemmOperandsAreBankAligned) {
  for (auto memory_class : {MemoryClass::Vyr21Standard, MemoryClass::Vyr21Interleaved}) {
    Program p(1);
    Layout layout;
    layout.memory_class = memory_class;
    // 1 × 500 f16 is 1000 bytes.
    const MidValueId a = p.input(TensorType::make({1, 500}, Precision::f16(), layout), InputKind::HostInput);
    const MidValueId b = p.input(TensorType::make({500, 8}, Precision::f16(), whole()), InputKind::Parameter);
    const MidValueId c = p.value(TensorType::make({1, 8}, Precision::f16(), whole()));
    MidOperationKind::Gemm gemm;
    gemm.multiply = Precision::f16();
    p.g.add(testing::operation({gemm}, {a, b}, {c}));
    Timeline timeline;
    // The estimate itself is not checked; only the value reports are.
    analyze(p.graph(), timeline);
    ASSERT_EQ(timeline.values.size(), 3u);
    const uint64_t bank = memory_class == MemoryClass::Vyr21Standard ? 16384 : 32768;
    // 1000 bytes plus 16 of padding, rounded up to a bank.
    EXPECT_EQ(timeline.values[0].shard_bytes, 1000u);
    EXPECT_EQ(timeline.values[0].aligned_bytes, bank);
    EXPECT_EQ(timeline.values[0].tile_bytes, std::vector<uint64_t>{bank});
    // The right operand is not aligned; the result is, without padding.
    EXPECT_EQ(timeline.values[1].aligned_bytes, 8000u);
    EXPECT_EQ(timeline.values[2].aligned_bytes, 16384u);
  }
}

// x is counted with 3 copies. Its 2 rows × 16 = 32 bytes per tile become 96 on each tile.
TEST(AnalyzeObserved, CopiesMultiplyStorageAndKeepItLive) {
  Program p(2);
  const MidValueId x = p.input(f32({4, 4}, Layout::row_sharded(2)), InputKind::HostInput);
  const MidValueId y = p.value(f32({4, 4}, Layout::row_sharded(2)));
  const MidValueId z = p.value(f32({4, 4}, Layout::row_sharded(2)));
  p.copy(x, y);
  p.copy(y, z);
  p.graph().outputs = {z};
  Timeline timeline;
  ASSERT_TRUE(analyze(p.graph(), timeline, {{x, 3}}));
  EXPECT_EQ(timeline.values[0].copies, 3u);
  EXPECT_EQ(timeline.values[0].aligned_bytes, 32u);
  EXPECT_EQ(timeline.values[0].bytes, 96u);
  EXPECT_EQ(timeline.values[0].tile_bytes, (std::vector<uint64_t>{96, 96}));
  // Flags of x, y and z at the second step. x is still live there although only the first step
  // reads it.
  EXPECT_EQ(timeline.steps[1].live, (std::vector<bool>{true, true, true}));
}

TEST(AnalyzeObserved, StepScratchIsSharedByTheAnchorsElements) {
  // A staged F32 copy into AMP has no kernel: the table path needs the
  // destination's largest shard (3 rows of 8) as scratch, shared by rows.
  Program p(2);
  // Rows split 3 and 2 over tiles 0 and 1, so tile 0 has 96 bytes of x and tile 1 has 64.
  const MidValueId x = p.input(f32({5, 8}, Layout::row_sharded(2)), InputKind::HostInput);
  const MidValueId y = p.value(f32({5, 8}, Layout::amp_left(8, 2)));
  p.g.add(testing::copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Staged));
  p.graph().outputs = {y};
  Timeline timeline;
  BudgetMemory budget;
  // Each analysis takes a single observer, so the program is analysed once per observer.
  auto estimate = analyze(p.graph(), timeline);
  ASSERT_TRUE(estimate);
  ASSERT_TRUE(analyze(p.graph(), budget));
  ASSERT_EQ(timeline.steps.size(), 1u);
  const auto& s = timeline.steps[0];
  EXPECT_EQ(s.scratch, (MemoryUsage{96, 0}));
  // The anchor holds 3 rows on tile 0 and 2 on tile 1. Tile 0 gets the whole 96, and tile 1 gets
  // 96 × 2 / 3 = 64.
  EXPECT_EQ(s.scratch_share, (std::vector<MemoryUsage>{{96, 0}, {64, 0}}));
  // Each tile's usage includes its scratch share: 288 on tile 0 and 192 on tile 1.
  EXPECT_EQ(s.usage, (std::vector<MemoryUsage>{{288, 0}, {192, 0}}));
  EXPECT_EQ(s.busiest, (MemoryUsage{288, 0}));
  EXPECT_EQ(estimate->peaks, (MemoryPeaks{288, 0, 288, 0, 96}));
  // One report for the initial state and one for the step. The step's report carries the 96-byte
  // scratch as its largest standard allocation.
  ASSERT_EQ(budget.reports.size(), 2u);
  EXPECT_EQ(budget.reports[1].second, 96u);
}

// The tile with the most anchor elements gets the whole scratch, and the others get a share scaled
// by their elements over that most, rounded up.
TEST(ShareScratch, ProportionalToTheAnchorRoundedUp) {
  Program p(3);
  // Rows 3 and 2 on tiles 2 and 0.
  const MidValueId v = p.value(f32({5, 1}, Layout::row_sharded(2)), OwnerMap::from_tiles({2, 0}));
  std::vector<MemoryUsage> share(3);
  ASSERT_TRUE(detail::share_scratch(p.graph().values[v.index()], MemoryUsage{100, 7}, 3, share));
  // Tile 2 with 3 rows gets {100, 7}. Tile 0 with 2 rows gets 100 × 2 / 3 and 7 × 2 / 3, rounded
  // up to 67 and 5. Tile 1 holds no element and keeps its initial zero.
  EXPECT_EQ(share, (std::vector<MemoryUsage>{{67, 5}, {}, {100, 7}}));
}

TEST(ShareScratch, UndefinedShares) {
  Program p(2);
  // Zero rows, so no element anywhere.
  const MidValueId empty = p.value(f32({0, 4}, Layout::row_sharded(1)));
  // Owner tile 5 does not exist in a 2-tile graph.
  const MidValueId off = p.value(f32({4, 4}, Layout::row_sharded(2)), OwnerMap::from_tiles({0, 5}));
  const MidValueId huge = p.value(f32({4, 4}, Layout::row_sharded(2)));
  std::vector<MemoryUsage> share(2);
  // An anchor without elements gives nothing to divide by.
  EXPECT_FALSE(detail::share_scratch(p.graph().values[empty.index()], MemoryUsage{100, 0}, 2, share));
  EXPECT_FALSE(detail::share_scratch(p.graph().values[off.index()], MemoryUsage{100, 0}, 2, share));
  // 2^62 bytes scaled by the 8 elements on a tile overflows 64 bits.
  EXPECT_FALSE(detail::share_scratch(p.graph().values[huge.index()], MemoryUsage{uint64_t{1} << 62, 0}, 2, share));
}

// Every tile holds 16 bytes of x and 16 of y. All tiles are equal here, so only the value is
// checked; which tile wins a tie is shown by the next test.
TEST(AnalyzeObserved, BusiestTileIsTheLastOfEqualOnes) {
  Program p(3);
  const MidValueId x = p.input(f32({3, 4}, Layout::row_sharded(3)), InputKind::HostInput);
  const MidValueId y = p.value(f32({3, 4}, Layout::row_sharded(3)));
  p.copy(x, y);
  Timeline timeline;
  ASSERT_TRUE(analyze(p.graph(), timeline));
  EXPECT_EQ(timeline.steps[0].busiest, (MemoryUsage{32, 0}));
  EXPECT_EQ(timeline.steps[0].usage, (std::vector<MemoryUsage>(3, MemoryUsage{32, 0})));
}

TEST(AnalyzeObserved, BusiestTileTiesCompareTotalsNotClasses) {
  // Tile 0 holds 32 standard bytes, tile 1 32 interleaved ones: equal
  // totals, so the later tile is the busiest, whatever its class split.
  for (bool interleaved_later : {true, false}) {
    Layout standard = whole();
    Layout interleaved = whole();
    interleaved.memory_class = MemoryClass::Vyr21Interleaved;
    Program p(2);
    // Both orders are run, so the check cannot hold just because one class is preferred.
    const MidValueId x = p.input(f32({2, 4}, interleaved_later ? standard : interleaved), InputKind::HostInput,
                                 OwnerMap::from_tiles({0}));
    const MidValueId y = p.value(f32({2, 4}, interleaved_later ? interleaved : standard), OwnerMap::from_tiles({1}));
    p.copy(x, y);
    p.graph().outputs = {y};
    Timeline timeline;
    ASSERT_TRUE(analyze(p.graph(), timeline));
    ASSERT_EQ(timeline.steps.size(), 1u);
    const MemoryUsage later = interleaved_later ? MemoryUsage{0, 32} : MemoryUsage{32, 0};
    const MemoryUsage earlier = interleaved_later ? MemoryUsage{32, 0} : MemoryUsage{0, 32};
    EXPECT_EQ(timeline.steps[0].usage, (std::vector<MemoryUsage>{earlier, later}));
    EXPECT_EQ(timeline.steps[0].busiest, later);
  }
}

// The cost key holds types, owners and policies but no value ids. The second graph adds an
// unrelated input first, so its copy has other ids yet the same key.
TEST(AnalyzeObserved, EqualCopiesShareACacheEntry) {
  CopyCostCache cache;
  MemoryObserver none;
  const TensorType t = f32({8, 4}, Layout::row_sharded(4));
  Program first(4);
  const MidValueId x = first.input(t, InputKind::HostInput);
  const MidValueId y = first.value(t, OwnerMap{1, nullptr});
  first.copy(x, y);
  // The same copy in a graph with other identifiers.
  Program second(4);
  second.input(f32({2, 2}, whole()), InputKind::HostInput);
  const MidValueId u = second.input(t, InputKind::HostInput);
  const MidValueId v = second.value(t, OwnerMap{1, nullptr});
  second.copy(u, v);
  auto one = analyze_observed(first.graph(), {}, none, cache);
  ASSERT_TRUE(one);
  ASSERT_EQ(cache.entries.size(), 1u);
  // The second analysis reads the entry: a changed entry shows through.
  cache.entries.begin()->second->cost.cycles = 12345;
  auto two = analyze_observed(second.graph(), {}, none, cache);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->cost.cycles, 12345u);
  // No new entry was made for the equal copy.
  EXPECT_EQ(cache.entries.size(), 1u);

  // A copy that has no cost is kept as missing.
  Program gather(4);
  const MidValueId s = gather.input(t, InputKind::HostInput);
  const MidValueId d = gather.value(t);
  // A gather-then-multicast copy of this shape has no cost, so the analysis fails and the cache
  // keeps an empty entry for it.
  gather.g.add(testing::copy(s, d, {}, CopyPolicy::GatherThenMulticast));
  EXPECT_EQ(analyze_observed(gather.graph(), {}, none, cache), std::nullopt);
  ASSERT_EQ(cache.entries.size(), 2u);
  size_t missing = 0;
  for (const auto& [key, cost] : cache.entries) missing += cost ? 0 : 1;
  EXPECT_EQ(missing, 1u);

  // Copies that write a window are not cached.
  Program windowed(4);
  const MidValueId ws = windowed.input(t, InputKind::HostInput);
  const MidValueId wd = windowed.value(t);
  // A copy writing an output window: it is analysed, but the entry count stays at 2.
  windowed.copy(ws, wd).output_windows = {OperandWindow{{WindowEntry{1, 0, 2}}}};
  ASSERT_TRUE(analyze_observed(windowed.graph(), {}, none, cache));
  EXPECT_EQ(cache.entries.size(), 2u);
}

// Copies that differ in one field of the cost key each: priced through
// caches that share one memo, every copy costs what a cache of its own
// gives, each keeps an entry of its own, and later caches read the memo.
TEST(AnalyzeObserved, SharedCopyCostsKeepEveryKeyApart) {
  // Each case changes one field of the base copy, matching a field of `CopyCostKey`. "offsets" and
  // "other offsets" differ only in their offset values, so they test the mapping.
  struct Case {
    const char* what;
    uint16_t tiles = 4;
    Layout source = Layout::row_sharded(4);
    OwnerMap source_owners{};
    Layout destination = Layout::row_sharded(2);
    OwnerMap destination_owners{};
    std::vector<uint32_t> offsets{};
    CopyPolicy policy = CopyPolicy::Automatic;
    PackingPolicy packing = PackingPolicy::Staged;
  };
  const std::vector<Case> cases = {
      {.what = "base"},
      {.what = "tiles", .tiles = 8},
      {.what = "source layout", .source = Layout::row_sharded(2)},
      {.what = "source owners", .source_owners = OwnerMap{1, nullptr}},
      {.what = "destination layout", .destination = whole()},
      {.what = "destination owners", .destination_owners = OwnerMap{1, nullptr}},
      {.what = "offsets", .offsets = {4, 0}},
      {.what = "other offsets", .offsets = {2, 0}},
      {.what = "policy", .policy = CopyPolicy::LocalKernel},
      {.what = "packing", .packing = PackingPolicy::Direct},
  };
  // The copy reads an 8 × 4 source into a 4 × 4 destination at the case's offsets.
  const auto program = [](const Case& c) {
    Program p(c.tiles);
    const MidValueId x = p.input(f32({8, 4}, c.source), InputKind::HostInput, c.source_owners);
    const MidValueId y = p.value(f32({4, 4}, c.destination), c.destination_owners);
    p.g.add(testing::copy(x, y, testing::offsets(c.offsets), c.policy, c.packing));
    p.graph().outputs = {y};
    return p;
  };
  SharedCopyCosts shared(64);
  MemoryObserver none;
  // Two passes over all cases. The entry count equals the number of cases after the first pass, so
  // no two cases shared an entry, and it stays the same after the second pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Program p = program(c);
      // Both caches are new on every iteration, so only the memo carries anything between cases
      // and passes.
      CopyCostCache own;
      CopyCostCache sharing(&shared);
      EXPECT_EQ(analyze_observed(p.graph(), {}, none, sharing), analyze_observed(p.graph(), {}, none, own))
          << c.what << " pass " << pass;
    }
    EXPECT_EQ(shared.counts().entries, cases.size()) << pass;
  }
  // The second pass found every copy there.
  EXPECT_EQ(shared.counts().hits, cases.size());
}

// The working buffers grow for the large program, shrink for the small one and grow again. Any
// leftover state would change a result or a report.
TEST(AnalyzeObserved, ReusedBuffersKeepNothingBetweenAnalyses) {
  // A large program, then a smaller one, then the large one again, through
  // one cache: each result equals that of a fresh cache.
  Program large(4);
  const MidValueId a = large.input(f32({8, 4}, Layout::row_sharded(2)), InputKind::Parameter);
  const MidValueId b = large.value(f32({8, 4}, Layout::row_sharded(4)));
  const MidValueId c = large.value(f32({8, 4}, Layout::row_sharded(4)), OwnerMap{1, nullptr});
  large.copy(a, b);
  large.copy(b, c);
  large.graph().outputs = {c};
  Program small(2);
  const MidValueId x = small.input(f32({2, 2}, Layout::row_sharded(2)), InputKind::HostInput);
  const MidValueId y = small.value(f32({2, 2}, whole()));
  small.copy(x, y);
  CopyCostCache cache;
  for (Program* p : {&large, &small, &large}) {
    // An observer here, unrelated to `SharedCopyCosts`.
    BudgetMemory shared;
    BudgetMemory fresh;
    EXPECT_EQ(analyze_observed(p->graph(), {}, shared, cache), analyze(p->graph(), fresh));
    EXPECT_EQ(shared.reports, fresh.reports);
  }
}

// The per-tile shards of a type, kept by the cache across analyses, give
// every later analysis what a fresh cache gives: a type met again under
// other owners, another tile count (where it may span too many tiles), an
// overflowing type, and a layout that does not resolve, each in several
// programs through one cache, with values reported one by one and not.
TEST(AnalyzeObserved, TypesMetAgainSizeAsWhenFirstMet) {
  // `huge` overflows storage. `unresolved` gives a row-sharded layout to a one-dimensional shape.
  const TensorType rows = f32({8, 4}, Layout::row_sharded(4));
  const TensorType rows8 = f32({8, 4}, Layout::row_sharded(8));
  const TensorType columns = f32({8, 4}, Layout::logical_linear(4, 8));
  const TensorType huge = f32({0xFFFFFFFF, 0xFFFFFFFF}, whole());
  const TensorType unresolved = f32({8}, Layout::row_sharded(4));
  struct Case {
    const char* what;
    uint16_t tiles;
    std::function<void(Program&)> build;
  };
  // A chain of copies through the types, and the loose values after it.
  const auto chain = [](std::vector<std::pair<TensorType, OwnerMap>> types, std::vector<TensorType> loose = {}) {
    return [types, loose](Program& p) {
      for (const TensorType& t : loose) p.value(t);
      MidValueId previous = p.input(types[0].first, InputKind::Parameter, types[0].second);
      for (size_t i = 1; i < types.size(); ++i) {
        const MidValueId next = p.value(types[i].first, types[i].second);
        p.copy(previous, next);
        previous = next;
      }
      p.graph().outputs = {previous};
    };
  };
  // The first four cases can be costed, and the last four fail for the reason in their name.
  const Case cases[] = {
      {"rows and columns", 4, chain({{rows, {}}, {columns, {}}})},
      {"rotated owners", 4, chain({{rows, OwnerMap{1, nullptr}}, {columns, OwnerMap{3, nullptr}}})},
      {"listed owners", 4, chain({{rows, OwnerMap::from_tiles({3, 2, 1, 0})}, {columns, {}}})},
      {"eight tiles", 8, chain({{rows8, {}}, {rows, {}}, {columns, {}}})},
      {"eight-tile layout on four", 4, chain({{rows, {}}, {rows8, OwnerMap::from_tiles({0, 1, 2, 3, 0, 1, 2, 3})}})},
      {"overflow", 4, chain({{rows, {}}, {columns, {}}}, {huge})},
      {"unresolved", 4, chain({{rows, {}}, {columns, {}}}, {unresolved})},
      {"owner without a tile", 4, chain({{rows, OwnerMap::from_tiles({0, 1, 2, 9})}, {columns, {}}})},
  };
  CopyCostCache cache;
  size_t costed = 0;
  // In the second round, each type has already been met by the cache under every other
  // configuration.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Program p(c.tiles);
      c.build(p);
      Timeline reported, fresh_reported;
      const auto got = analyze_observed(p.graph(), {}, reported, cache);
      EXPECT_EQ(got, analyze(p.graph(), fresh_reported)) << c.what;
      // Value reports are compared even when the analysis fails, since reports made before a
      // failure stand.
      ASSERT_EQ(reported.values.size(), fresh_reported.values.size()) << c.what;
      for (size_t v = 0; v < reported.values.size(); ++v) {
        EXPECT_EQ(reported.values[v].tile_shards, fresh_reported.values[v].tile_shards) << c.what;
        EXPECT_EQ(reported.values[v].tile_bytes, fresh_reported.values[v].tile_bytes) << c.what;
        EXPECT_EQ(reported.values[v].shard_bytes, fresh_reported.values[v].shard_bytes) << c.what;
      }
      // BudgetMemory hides no value callback, so its value hook is null. This covers the path
      // where values are not reported one by one.
      BudgetMemory summary, fresh_summary;
      EXPECT_EQ(analyze_observed(p.graph(), {}, summary, cache), analyze(p.graph(), fresh_summary)) << c.what;
      EXPECT_EQ(summary.reports, fresh_summary.reports) << c.what;
      costed += got.has_value();
    }
  }
  // Both sides: most programs can be costed, the spoilt ones cannot.
  EXPECT_EQ(costed, 2 * 4u);
}

// Rows sized once are kept by the cache and copied into later analyses
// that store a value the same way; they must give what a fresh cache gives
// when anything the row depends on differs: the type, the owners, the
// padding and bank alignment of a GEMM operand, the number of copies and
// the tile count. Random programs, each analysed twice in a row and in
// random order through one cache.
TEST(AnalyzeObserved, RowsMetAgainSizeAsWhenFirstMet) {
  // A fixed seed makes the random programs the same on every run.
  std::mt19937 rng(1214);
  const auto random_program = [&](Program& p, std::map<MidValueId, uint32_t>& copies) {
    const uint16_t tiles = p.graph().tile_count;
    const auto layout = [&] {
      // 1, 2 or 4 shards, capped at the tile count.
      const uint32_t shards = 1u << (rng() % 3);
      return shards > tiles ? Layout::row_sharded(tiles) : Layout::row_sharded(shards);
    };
    const auto owners = [&] { return OwnerMap{static_cast<uint16_t>(rng() % tiles), nullptr}; };
    // 4 or 8 rows.
    const uint32_t rows = 4u << (rng() % 2);
    const MidValueId a = p.input(TensorType::make({rows, 500}, Precision::f16(), layout()),
                                 rng() % 2 ? InputKind::Parameter : InputKind::HostInput, owners());
    const MidValueId b = p.input(TensorType::make({500, 8}, Precision::f16(), whole()), InputKind::Parameter);
    const MidValueId c = p.value(TensorType::make({rows, 8}, Precision::f16(), whole()));
    // The left operand's storage again, as a plain value that is not padded.
    const MidValueId d = p.value(p.graph().values[a.index()].tensor_type, p.graph().values[a.index()].owners);
    if (rng() % 2) {
      MidOperationKind::Gemm gemm;
      gemm.multiply = Precision::f16();
      p.g.add(testing::operation({gemm}, {a, b}, {c}));
      p.copy(a, d);
      p.graph().outputs = {c, d};
    } else {
      p.copy(a, d);
      p.graph().outputs = {d};
    }
    if (rng() % 2) copies[a] = 1 + rng() % 3;
    if (rng() % 2) copies[d] = 1 + rng() % 3;
  };
  CopyCostCache cache;
  size_t costed = 0;
  for (int round = 0; round < 200; ++round) {
    // 1, 2 or 4 tiles.
    Program p(static_cast<uint16_t>(1u << (rng() % 3)));
    std::map<MidValueId, uint32_t> copies;
    random_program(p, copies);
    // The second run meets every row the first one stored.
    for (int again = 0; again < 2; ++again) {
      BudgetMemory kept;
      BudgetMemory fresh;
      const auto got = analyze_observed(p.graph(), copies, kept, cache);
      EXPECT_EQ(got, analyze(p.graph(), fresh, copies)) << "round " << round;
      EXPECT_EQ(kept.reports, fresh.reports) << "round " << round;
      EXPECT_EQ(kept.resident_storage, fresh.resident_storage) << "round " << round;
      costed += got.has_value();
    }
  }
  // More than 100 of the 400 analyses must be costed, so that the comparisons cover successful
  // results and not only failures.
  EXPECT_GT(costed, 100u);
}

TEST(AnalyzeObserved, NothingWhenSomethingCannotBeCosted) {
  const TensorType t = f32({8, 4}, Layout::row_sharded(4));
  struct Case {
    const char* what;
    std::function<void(Program&, MidValueId, MidValueId)> spoil;
  };
  const Case cases[] = {
      {"empty iterated sequence",
       [](Program& p, MidValueId x, MidValueId y) {
         // A repeat whose iterated sequence is empty.
         MidRepeat r{1,
                     1,
                     0,
                     {{}},
                     {{p.value(p.graph().values[0].tensor_type), p.value(p.graph().values[0].tensor_type)}, {}, {}}};
         p.g.add(testing::operation({MidOperationKind::Repeat{r}}, {x}, {y}));
       }},
      // Every owner has a tile, but the layout spans 8 tiles of a 4-tile graph.
      {"layout wider than the graph",
       [](Program& p, MidValueId, MidValueId) {
         p.value(f32({8, 4}, Layout::row_sharded(8)), OwnerMap::from_tiles({0, 1, 2, 3, 0, 1, 2, 3}));
       }},
      {"owner without a tile",
       [](Program& p, MidValueId, MidValueId y) {
         // Tile 9 does not exist in a 4-tile graph.
         p.graph().values[y.index()].owners = OwnerMap::from_tiles({0, 1, 2, 9});
       }},
      {"storage overflow",
       [](Program& p, MidValueId, MidValueId) {
         // (2^32 − 1)^2 elements of 4 bytes each exceed 64 bits.
         p.value(f32({0xFFFFFFFF, 0xFFFFFFFF}, whole()));
       }},
      {"operation without a cost",
       [](Program& p, MidValueId x, MidValueId y) {
         // The same copy the cache test shows to have no cost.
         p.g.add(testing::copy(x, y, {}, CopyPolicy::GatherThenMulticast));
       }},
  };
  for (const Case& c : cases) {
    Program p(4);
    const MidValueId x = p.input(t, InputKind::HostInput);
    const MidValueId y = p.value(t);
    c.spoil(p, x, y);
    EXPECT_EQ(analyze(p.graph()), std::nullopt) << c.what;
  }
}

// The first copy is costed and the second has no cost. Every value is reported before any step,
// and the failing step is not reported.
TEST(AnalyzeObserved, ReportsMadeBeforeAFailureStand) {
  Program p(4);
  const TensorType t = f32({8, 4}, Layout::row_sharded(4));
  const MidValueId x = p.input(t, InputKind::HostInput);
  const MidValueId y = p.value(t);
  const MidValueId z = p.value(t);
  p.copy(x, y);
  p.g.add(testing::copy(y, z, {}, CopyPolicy::GatherThenMulticast));
  Timeline timeline;
  EXPECT_EQ(analyze(p.graph(), timeline), std::nullopt);
  EXPECT_EQ(timeline.values.size(), 3u);
  EXPECT_EQ(timeline.steps.size(), 1u);
}

TEST(AnalyzeObserved, LogEvents) {
  Program p(4);
  const MidValueId x = p.input(f32({8, 4}, Layout::row_sharded(4)), InputKind::HostInput);
  const MidValueId y = p.value(f32({8, 4}, Layout::row_sharded(4)));
  // Both sides share one layout, and the log below records zero exchange cycles.
  p.g.add(testing::copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(12)));
  {
    Capture capture(Level::Debug);
    auto estimate = analyze(p.graph());
    ASSERT_TRUE(estimate);
    auto events = capture.find("estimated mid operation");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vyr_codegen::estimate::mid");
    EXPECT_EQ(events[0].level, Level::Debug);
    // Fields are logged as text. The source is formatted as an optional holding the operation id
    // given above.
    EXPECT_EQ(events[0].field_text("index"), "0");
    EXPECT_EQ(events[0].field_text("source"), "Some(OperationId(12))");
    EXPECT_EQ(events[0].field_text("count"), "1");
    EXPECT_EQ(events[0].field_text("cycles"), std::to_string(estimate->cost.cycles));
    EXPECT_EQ(events[0].field_text("exchange"), "0");
  }
  Layout broken = Layout::row_sharded(4);
  // This altered tile count makes `resolve` fail, and the expected error text is reproduced from
  // that same call below.
  broken.tiling.tile_count = 3;
  const MidValueId bad = p.value(f32({8, 4}, broken));
  Capture capture(Level::Debug);
  EXPECT_EQ(analyze(p.graph()), std::nullopt);
  auto events = capture.find("invalid mid storage geometry");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("value"), vyr_support::debug(bad));
  EXPECT_EQ(events[0].field_text("tensor"), vyr_support::debug(p.graph().values[bad.index()].tensor_type));
  auto error = broken.resolve(p.graph().values[bad.index()].tensor_type.shape);
  EXPECT_EQ(events[0].field_text("error"), vyr_support::debug(error.error()));
}

// `refresh_estimates` stores exactly what the reference analysis gives with no observer, no extra
// copies and a new cache.
TEST(RefreshEstimates, StoresTheEstimateOfAValidGraph) {
  Program p(4);
  const MidValueId x = p.input(f32({8, 4}, Layout::row_sharded(2)), InputKind::HostInput);
  const MidValueId y = p.value(f32({8, 4}, Layout::row_sharded(4)));
  p.copy(x, y);
  p.graph().outputs = {y};
  ASSERT_TRUE(p.graph().validate());
  auto expected = analyze(p.graph());
  ASSERT_TRUE(expected);
  EXPECT_TRUE(refresh_estimates(p.graph()));
  EXPECT_EQ(p.graph().estimate, *expected);
}

TEST(RefreshEstimates, InvalidGraphKeepsItsEstimate) {
  Program p(4);
  const MidValueId x = p.input(f32({8, 4}, Layout::row_sharded(2)), InputKind::HostInput);
  const MidValueId y = p.value(f32({8, 4}, Layout::row_sharded(4)));
  p.copy(x, y);
  p.graph().outputs = {y};
  // Arbitrary values that must survive a failed refresh.
  const MidEstimate old{{1, 2}, MemoryPeaks{3, 4, 5, 6, 7}};
  p.graph().estimate = old;
  // y is read before anything defines it.
  p.g.add(testing::copy(y, x));
  // The first copy now reads y, which only the later copy writes, so validation fails.
  p.graph().operations[0].inputs = {y};
  ASSERT_FALSE(p.graph().validate());
  EXPECT_FALSE(refresh_estimates(p.graph()));
  EXPECT_EQ(p.graph().estimate, old);
}

}  // namespace
