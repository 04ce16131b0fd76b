/*
 * Checks the cycle model on small hand-built tile graphs whose expected totals are worked by hand.
 * Most tests price kernel runs through a memo filled by `priced_kernel`, so a run's cost is a
 * chosen number rather than what calling it would report. Others call the fills and copies to read
 * their real cost and build the expectation from that. Regions are walked through
 * `region_timeline` with explicit phase lengths, whole programs through `program_cycles` or
 * `scheduled_program_cycles`, and single phases' traffic through `geometry_traffic` with a
 * geometry cache.
 */
#include "vyr_codegen/estimate/program.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/testing.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::estimate::program::geometry_traffic;
using vyr_codegen::estimate::program::KernelCycleMemo;
using vyr_codegen::estimate::program::program_cycles;
using vyr_codegen::estimate::program::ProgramCycles;
using vyr_codegen::estimate::program::region_timeline;
using vyr_codegen::estimate::program::scheduled_program_cycles;
using vyr_codegen::estimate::program::Timeline;
using vyr_codegen::exchange::PhysicalExchangePhase;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::low::copy::CopyOperation;
using vyr_codegen::low::copy::CopyPattern;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockRegion;
using vyr_codegen::low::graph::BlockRepeat;
using vyr_codegen::low::graph::ExchangePhase;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::KernelRunMetadata;
using vyr_codegen::low::graph::LocalCopyId;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::low::graph::TileGraph;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::storage::geometry::GeometryCache;

TEST(ProgramCycles, AddsFieldwiseWithSaturation) {
  EXPECT_EQ((ProgramCycles{10, 3}.saturating_add({5, 2})), (ProgramCycles{15, 5}));
  EXPECT_EQ((ProgramCycles{UINT64_MAX - 1, 7}.saturating_add({5, 1})), (ProgramCycles{UINT64_MAX, 8}));
  // Each field saturates on its own: the exchange sum clamps to 2^64 - 1 while cycles still adds
  // up to 2.
  EXPECT_EQ((ProgramCycles{1, UINT64_MAX}.saturating_add({1, UINT64_MAX})), (ProgramCycles{2, UINT64_MAX}));
}

TEST(ProgramCycles, DebugForm) {
  EXPECT_EQ(vyr_support::debug(ProgramCycles{12, 0}), "ProgramCycles { cycles: 12, exchange: 0 }");
}

// A zero fill of `bytes` bytes over the views; every run its own metadata
// record unless one is given.
KernelRun fill(std::vector<ShardView> outputs, uint32_t bytes = 64,
               std::shared_ptr<const KernelRunMetadata> metadata = nullptr) {
  // A fresh record per run gives it a memo key of its own; passing `metadata` makes runs share one
  // key, as EqualRunsArePricedOnce needs.
  if (!metadata) {
    // One F16 format per output view; a run with more views than formats fails when called, as the
    // count-zero repeat test relies on.
    std::vector<TensorFormat> formats(outputs.size(), format(Precision::f16()));
    metadata = std::make_shared<KernelRunMetadata>(
        KernelRunMetadata{{{}, std::move(formats), {}},
                          MidOperationKind{MidOperationKind::FillZero{{0, bytes, 1, bytes}, false}},
                          {}});
  }
  return {std::nullopt, {}, std::move(outputs), std::move(metadata)};
}

// Two tiles with one 32-element F16 shard each (64 bytes).
TileGraph two_tiles() {
  TileGraph g;
  g.tiles = 2;
  g.shards = {shard(0, dense({32}), owned(0), 0), shard(1, dense({32}), owned(1), 1)};
  return g;
}

BlockOperation kernel_step(uint16_t tile, uint32_t id) { return {BlockOperation::Kernel{tile, KernelRunId(id)}}; }
BlockOperation exchange_step(uint32_t phase) { return {BlockOperation::Exchange{ExchangePhaseId(phase)}}; }
BlockOperation copy_step(uint16_t tile, uint32_t id) { return {BlockOperation::Copy{tile, LocalCopyId(id)}}; }
BlockOperation repeat_step(BlockRegion body, uint32_t count) {
  BlockRepeat repeat;
  repeat.body = std::move(body);
  repeat.count = count;
  return {BlockOperation::Repeat{std::move(repeat)}};
}

// Adds a kernel run priced at `cycles` through the memo.
uint32_t priced_kernel(TileGraph& g, KernelCycleMemo& memo, uint16_t tile, uint64_t cycles) {
  // `fill` gives the run its own metadata record, so the memo entry below is keyed to this run
  // alone.
  g.kernels.push_back(fill({whole(g.shards[tile])}));
  const uint32_t id = static_cast<uint32_t>(g.kernels.size() - 1);
  // The memo keeps the run's address, so callers reserve `g.kernels` beforehand: a reallocating
  // push_back would move the runs that earlier entries point at.
  memo[reinterpret_cast<uintptr_t>(g.kernels.back().metadata.get())].emplace_back(&g.kernels.back(), cycles);
  return id;
}

TEST(ProgramCycleModel, GraphWithoutSteps) {
  TileGraph g = two_tiles();
  EXPECT_EQ(program_cycles(g, std::nullopt), (ProgramCycles{0, 0}));
  // Zero tiles also gives zero; there is no slowest tile to take.
  g.tiles = 0;
  EXPECT_EQ(program_cycles(g, std::nullopt), (ProgramCycles{0, 0}));
}

TEST(ProgramCycleModel, ExchangeClosesTheSlowestTile) {
  TileGraph g = two_tiles();
  g.kernels.reserve(8);
  KernelCycleMemo memo;
  const uint32_t a = priced_kernel(g, memo, 0, 100);
  const uint32_t b = priced_kernel(g, memo, 1, 40);
  const uint32_t c = priced_kernel(g, memo, 1, 30);
  const uint64_t phases[] = {700};

  // Costs are a = 100 on tile 0, b = 40 and c = 30 on tile 1; the exchange's 700 comes from
  // `phases`, not from the phase's traffic.
  const BlockRegion with{{kernel_step(0, a), kernel_step(1, b), exchange_step(0), kernel_step(1, c)}};
  const auto synced = region_timeline(g, with, phases, memo);
  ASSERT_TRUE(synced) << vyr_support::debug(synced.error());
  // a and b come before the first synchronisation and stay as lead; only c's 30 opens on tile 1
  // after it.
  EXPECT_EQ(*synced, (Timeline{true, 700, {100, 40}, {0, 30}, 700}));
  // 830 = slowest lead 100 + synchronised 700 + slowest active 30; the exchange part is the 700
  // alone.
  EXPECT_EQ(synced->total(), (ProgramCycles{830, 700}));

  const BlockRegion without{{kernel_step(0, a), kernel_step(1, b), kernel_step(1, c)}};
  const auto unsynced = region_timeline(g, without, phases, memo);
  ASSERT_TRUE(unsynced);
  // With no synchronisation all work stays lead: tile 1 sums 40 + 30 = 70, and the total is the
  // slowest tile, 100.
  EXPECT_EQ(*unsynced, (Timeline{false, 0, {100, 70}, {0, 0}, 0}));
  EXPECT_EQ(unsynced->total(), (ProgramCycles{100, 0}));
}

TEST(ProgramCycleModel, TotalsWithKernelAndCopyCosts) {
  TileGraph g = two_tiles();
  g.kernels = {fill({whole(g.shards[0])}), fill({whole(g.shards[1])})};
  const CopyOperation<BlockValueId> operation{CopyPattern::contiguous(), BlockValueId(1), 0, BlockValueId(1), 32, 32};
  g.copies = {CopyRun{operation, 8, 8, 0, 8, 0}};
  // Real costs, read by calling the fill and the copy, because these runs are not in any memo.
  const uint64_t f = g.kernels[0].call(nullptr)->cycles;
  const uint64_t k = g.copies[0].call().cycles;
  // f > k - f is k < 2f, that is f + k < 3f.
  ASSERT_GT(f, k - f);  // so that three fills outlast one fill and the copy
  const uint64_t phases[] = {700};

  // Three fills on tile 0; one fill, the exchange and the copy on tile 1.
  g.region = BlockRegion{{kernel_step(0, 0), kernel_step(0, 0), kernel_step(0, 0), kernel_step(1, 1),
                          exchange_step(0), copy_step(1, 0)}};
  // The phase moves nothing, yet the supplied 700 is charged for it.
  g.exchanges = {ExchangePhase{{}, {}, ExchangePhaseId(0)}};
  // Tile 0's 3f is the slowest lead, then the 700, then tile 1's copy k as the only work after the
  // exchange.
  EXPECT_EQ(program_cycles(g, phases), (ProgramCycles{3 * f + 700 + k, 700}));
  // Without the exchange the slower tile decides: tile 0, then tile 1 once
  // it holds a second fill.
  g.region.operations.erase(g.region.operations.begin() + 4);
  EXPECT_EQ(program_cycles(g, phases), (ProgramCycles{3 * f, 0}));
  g.region.operations.push_back(kernel_step(1, 1));
  g.region.operations.push_back(kernel_step(1, 1));
  // Tile 1 now holds f + k + 2f = 3f + k, past tile 0's 3f.
  EXPECT_EQ(program_cycles(g, phases), (ProgramCycles{3 * f + k, 0}));
}

TEST(ProgramCycleModel, RepeatWithoutExchangeMultipliesItsLead) {
  TileGraph g = two_tiles();
  g.kernels.reserve(4);
  KernelCycleMemo memo;
  const uint32_t k = priced_kernel(g, memo, 0, 50);
  // Empty phase lengths suffice: the body has no exchange.
  const auto t = region_timeline(g, BlockRegion{{repeat_step(BlockRegion{{kernel_step(0, k)}}, 4)}}, {}, memo);
  ASSERT_TRUE(t);
  // Without a synchronisation in the body, its lead is multiplied by the count: 4 x 50 = 200 on
  // tile 0.
  EXPECT_EQ(*t, (Timeline{false, 0, {200, 0}, {0, 0}, 0}));
}

TEST(ProgramCycleModel, RepeatWithExchange) {
  TileGraph g = two_tiles();
  g.kernels.reserve(4);
  KernelCycleMemo memo;
  const uint32_t ten = priced_kernel(g, memo, 0, 10);
  const uint32_t twenty = priced_kernel(g, memo, 0, 20);
  const uint64_t phases[] = {100};
  const BlockRegion body{{kernel_step(0, ten), exchange_step(0), kernel_step(0, twenty)}};

  // Entered unsynchronised: per = 100 + 30, c = 100 + 2 x 130.
  const auto entered = region_timeline(g, BlockRegion{{repeat_step(body, 3)}}, phases, memo);
  ASSERT_TRUE(entered);
  // Lead 10 is the first pass before its exchange, active 20 the last pass after it, 300 three
  // exchanges of 100; the total is 10 + 360 + 20 = 390.
  EXPECT_EQ(*entered, (Timeline{true, 360, {10, 0}, {20, 0}, 300}));
  EXPECT_EQ(entered->total(), (ProgramCycles{390, 300}));

  // After an exchange: the body's lead joins the open work before the
  // running total closes over it.
  const auto after = region_timeline(g, BlockRegion{{exchange_step(0), repeat_step(body, 3)}}, phases, memo);
  ASSERT_TRUE(after);
  // 470 = 100 for the leading exchange, then the first pass's 10 joining the open work and closing
  // with its exchange at 10 + 100, then 2 x 130; four exchanges make 400.
  EXPECT_EQ(*after, (Timeline{true, 360 + 100 + 10, {0, 0}, {20, 0}, 400}));

  // Once: c = the body's own cycles.
  const auto once = region_timeline(g, BlockRegion{{repeat_step(body, 1)}}, phases, memo);
  ASSERT_TRUE(once);
  // One pass: 100 synchronised, with lead 10 and active 20 left for the total to add.
  EXPECT_EQ(*once, (Timeline{true, 100, {10, 0}, {20, 0}, 100}));
}

TEST(ProgramCycleModel, RepeatOfCountZeroAddsNothingButFailsWithItsBody) {
  TileGraph g = two_tiles();
  g.kernels.reserve(4);
  KernelCycleMemo memo;
  const uint32_t k = priced_kernel(g, memo, 0, 50);
  const auto idle = region_timeline(g, BlockRegion{{repeat_step(BlockRegion{{kernel_step(0, k)}}, 0)}}, {}, memo);
  ASSERT_TRUE(idle);
  // Count zero leaves every figure at zero.
  EXPECT_EQ(*idle, (Timeline{false, 0, {0, 0}, {0, 0}, 0}));

  // A run with more output views than formats cannot be called.
  auto broken = fill({whole(g.shards[0])});
  broken.outputs.push_back(whole(g.shards[0]));
  g.kernels.push_back(std::move(broken));
  // Run 1 is the broken one; it is not in the memo, so pricing calls it.
  const BlockRegion body{{kernel_step(0, 1)}};
  // The body is still walked and priced at count zero, so its error surfaces.
  EXPECT_EQ(region_timeline(g, BlockRegion{{repeat_step(body, 0)}}, {}, memo),
            std::unexpected(ExpansionError::kernel(KernelError::requirement_mismatch())));
}

TEST(ProgramCycleModel, EqualRunsArePricedOnce) {
  TileGraph g;
  g.tiles = 1;
  g.shards = {shard(0, dense({64}), owned(0), 0)};
  const KernelRun first = fill({ShardView{BlockValueId(0), {{0, 0, 32, 32}}}});
  // Same metadata, same widths elsewhere in the shard.
  const KernelRun moved = fill({ShardView{BlockValueId(0), {{0, 16, 48, 48}}}}, 64, first.metadata);
  // Same metadata, one more element of padding.
  const KernelRun padded = fill({ShardView{BlockValueId(0), {{0, 16, 48, 49}}}}, 64, first.metadata);
  // Same metadata, a different logical width.
  const KernelRun shorter = fill({ShardView{BlockValueId(0), {{0, 16, 47, 48}}}}, 64, first.metadata);
  g.kernels = {first, moved, padded, shorter};
  const uint64_t real = g.kernels[0].call(nullptr)->cycles;
  // 77 must differ from the real cost, or a memo hit could not be told from a fresh call.
  ASSERT_NE(real, 77u);

  KernelCycleMemo memo;
  // Only `first` is priced, at the made-up 77.
  memo[reinterpret_cast<uintptr_t>(first.metadata.get())].emplace_back(&g.kernels[0], 77);
  const auto t = region_timeline(g, BlockRegion{{kernel_step(0, 1)}}, {}, memo);
  ASSERT_TRUE(t);
  // `moved` matches `first` despite its shifted start, so the memo's 77 is reused.
  EXPECT_EQ(t->lead[0], 77u);
  const auto p = region_timeline(g, BlockRegion{{kernel_step(0, 2)}}, {}, memo);
  ASSERT_TRUE(p);
  // One more element of padding is no match: the run is called and charged its real cost.
  EXPECT_EQ(p->lead[0], real);
  const auto s = region_timeline(g, BlockRegion{{kernel_step(0, 3)}}, {}, memo);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lead[0], real);
  // Three entries: first's, plus padded and shorter, each added when called; moved added none.
  EXPECT_EQ(memo[reinterpret_cast<uintptr_t>(first.metadata.get())].size(), 3u);
}

TEST(ScheduledProgramCycles, HorizonPlusSynchronisation) {
  TileGraph g = two_tiles();
  g.exchanges = {ExchangePhase{{}, {}, ExchangePhaseId(0)}, ExchangePhase{{}, {}, ExchangePhaseId(1)}};
  g.region = BlockRegion{{exchange_step(0), exchange_step(1)}};
  const auto scheduled = [](uint32_t phase, uint32_t horizon) {
    PhysicalExchangePhase p;
    p.phase = ExchangePhaseId(phase);
    p.horizon = horizon;
    return p;
  };
  const PhysicalExchangePhase one[] = {scheduled(0, 1000)};
  // Phase 0 costs horizon 1000 + 600 for the synchronisation; phase 1 has no scheduled entry and
  // costs nothing; all of it counts as exchange.
  EXPECT_EQ(scheduled_program_cycles(g, one), (ProgramCycles{1600, 1600}));
  const PhysicalExchangePhase replaced[] = {scheduled(1, 5), scheduled(0, 1000), scheduled(1, 2000)};
  // The 5 for phase 1 is replaced by the later 2000, giving 2000 + 600 = 2600.
  EXPECT_EQ(scheduled_program_cycles(g, replaced), (ProgramCycles{1600 + 2600, 1600 + 2600}));
  // An empty schedule leaves both phases free.
  EXPECT_EQ(scheduled_program_cycles(g, {}), (ProgramCycles{0, 0}));
}

// Tile 0 holds a source of 8 x 4 F16 elements (64 contiguous bytes); tile 1
// a destination of 8 x 16 F16 elements.
TileGraph strided_exchange() {
  TileGraph g;
  g.tiles = 2;
  g.shards = {shard(0, dense({8, 4}), owned(0), 0), shard(1, dense({8, 16}), owned(1), 1)};
  return g;
}

TEST(GeometryTraffic, StridedPieceCountsARowControlEach) {
  const TileGraph g = strided_exchange();
  // Destination rows 0..8 and columns 0..4 of the 8 x 16 shard: 8-byte pieces, one per row.
  const ExchangePhase phase{{LogicalExchange{whole(g.shards[0]), {ShardView{BlockValueId(1), {{0, 0, 8, 8}, {1, 0, 4, 4}}}}}},
                            {},
                            ExchangePhaseId(0)};
  GeometryCache cache;
  const auto traffic = geometry_traffic(g, phase, cache);
  ASSERT_TRUE(traffic) << vyr_support::debug(traffic.error());
  ASSERT_EQ(traffic->receives.size(), 2u);
  // 8 rows of 8 bytes, 32 bytes apart: 7 row changes and one new stream.
  EXPECT_EQ(traffic->receives[1].payload_bytes, 64u);
  EXPECT_EQ(traffic->receives[1].fragments, 8u);
  EXPECT_EQ(traffic->receives[1].controls, 8u);
  // Receives hold an entry for each of the two tiles; tile 0's is empty.
  EXPECT_EQ(traffic->receives[0].payload_bytes, 0u);
  ASSERT_EQ(traffic->sends.size(), 1u);
  EXPECT_EQ(traffic->sends[0].payload_bytes, 64u);
  EXPECT_EQ(traffic->sends[0].fragments, 8u);
  // The send side carries the same 64 bytes in 8 fragments but no stream controls.
  EXPECT_EQ(traffic->sends[0].controls, 0u);
}

TEST(GeometryTraffic, ConsecutivePiecesContinueOneStream) {
  TileGraph g;
  g.tiles = 2;
  g.shards = {shard(0, dense({8, 4}), owned(0), 0), shard(1, dense({8, 4}), owned(1), 1)};
  // Rows [from, to) across all four columns: each row is 4 x 2 = 8 bytes.
  const auto rows = [](uint32_t from, uint32_t to) {
    return std::vector<ShardExtent>{{0, from, to, to}, {1, 0, 4, 4}};
  };
  // Moves source rows [from, to) to destination rows starting at `at`.
  const auto exchange = [&](uint32_t from, uint32_t to, uint32_t at) {
    return LogicalExchange{ShardView{BlockValueId(0), rows(from, to)},
                           {ShardView{BlockValueId(1), rows(at, at + (to - from))}}};
  };
  GeometryCache cache;
  // Rows 2..4 land right after rows 0..2: one control for both.
  const auto joined = geometry_traffic(g, ExchangePhase{{exchange(0, 2, 0), exchange(2, 4, 2)}, {}, {}}, cache);
  ASSERT_TRUE(joined);
  // Destination rows 0..4 are contiguous: 32 bytes in one stream.
  EXPECT_EQ(joined->receives[1].controls, 1u);
  EXPECT_EQ(joined->receives[1].payload_bytes, 32u);
  // A gap of one row opens a second stream.
  const auto gapped = geometry_traffic(g, ExchangePhase{{exchange(0, 2, 0), exchange(2, 4, 3)}, {}, {}}, cache);
  ASSERT_TRUE(gapped);
  // Destination row 2 is skipped, so the second piece cannot continue the first's stream.
  EXPECT_EQ(gapped->receives[1].controls, 2u);
}

TEST(GeometryTraffic, ViewsAreCheckedAgainstTheirShards) {
  const TileGraph g = strided_exchange();
  GeometryCache cache;
  // No shard has BlockValueId 5.
  const ExchangePhase unknown{{LogicalExchange{ShardView{BlockValueId(5), {}}, {}}}, {}, {}};
  EXPECT_EQ(geometry_traffic(g, unknown, cache),
            std::unexpected(ExpansionError::storage(vyr_codegen::storage::StorageError::wrong_shard())));
  // 17 columns run past the 16 of the destination shard.
  const ExchangePhase past{{LogicalExchange{whole(g.shards[0]), {ShardView{BlockValueId(1), dense({8, 17})}}}}, {}, {}};
  EXPECT_EQ(geometry_traffic(g, past, cache).error().is<ExpansionError::Storage>(), true);
}

TEST(ProgramCycleModel, EstimatesPhasesFromTheirTraffic) {
  // Captures debug events so the per-phase estimates can be read back.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  TileGraph g = strided_exchange();
  g.exchanges = {
      ExchangePhase{{LogicalExchange{whole(g.shards[0]), {ShardView{BlockValueId(1), {{0, 0, 8, 8}, {1, 0, 4, 4}}}}}},
                    {vyr_codegen::graph::OperationId(3), std::nullopt},
                    ExchangePhaseId(0)},
      // Nothing moves: no phase length at all, not one synchronisation.
      ExchangePhase{{LogicalExchange{ShardView{BlockValueId(0), {{0, 0, 0, 0}, {1, 0, 4, 4}}}, {}}},
                    {},
                    ExchangePhaseId(1)}};
  g.region = BlockRegion{{exchange_step(0), exchange_step(1)}};
  // max(64 / 4, 2 x 8 + 8 controls on tile 1) + 600.
  EXPECT_EQ(program_cycles(g, std::nullopt), (ProgramCycles{624, 624}));
  // One event per phase, including the phase that moves nothing.
  const auto events = capture.find("estimated logical exchange");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "vyr_codegen::estimate::program");
  EXPECT_EQ(events[0].field_text("phase"), "0");
  EXPECT_EQ(events[0].field_text("source"), "Some(OperationId(3))");
  // Phase 0's event carries the 64 bytes and 8 fragments that geometry_traffic counts for the same
  // transfer, and the 624 charged.
  EXPECT_EQ(events[0].field_text("bytes"), "64");
  EXPECT_EQ(events[0].field_text("fragments"), "8");
  EXPECT_EQ(events[0].field_text("controls"), "24");
  EXPECT_EQ(events[0].field_text("cycles"), "624");
  // The empty phase is charged 0 cycles and has no source operation.
  EXPECT_EQ(events[1].field_text("cycles"), "0");
  EXPECT_EQ(events[1].field_text("source"), "None");
}

}  // namespace
