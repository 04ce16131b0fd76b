/*
 * Exercises the copy-realization steps of tile expansion: planning zero clears of uncovered shard
 * bytes, appending fill and rearrange kernels, choosing destination staging, emitting span copies,
 * preparing mapped view pairs into a materialization batch, and turning that batch into copies and
 * exchanges. The first group drives these steps through RecordingBuilder, a small builder that
 * keeps shards and bound kernels in vectors and can be made to fail binding or run out of ids. The
 * second group uses Lowering, which connects a real TileGraphBuilder to its own geometry cache;
 * its prepare calls fill a batch that materialize then moves out, so prepare must come first.
 * Randomized rounds with fixed seeds check that pairs built compactly by OffsetPairs lower exactly
 * like the explicit view pairs they stand for.
 */
#include "vyr_codegen/low/expand/copy/realize.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vyr_codegen/low/expand/copy/testing.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::testing;
using namespace vyr_codegen::low::expand::copy::realize;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::expand::ExpansionResult;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::KernelRunMetadata;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::mid::MidValue;
using vyr_codegen::storage::StorageError;
using Op = vyr_codegen::low::copy::CopyOperation<BlockValueId>;
using vyr_codegen::low::copy::CopyPattern;

// The parts of the tile graph builder the realize steps use: it records
// every kernel it binds, binds it with the formats of the views' shards so a
// test can ask for its kernel call, and can be told to fail.
struct RecordingBuilder {
  // The graph fields the realize steps read. Shards are indexed by their id value, and views are
  // indexed like values: value_with_views puts value 0's views in views[0].
  struct Graph {
    std::vector<BlockValue> shards;
    std::vector<std::vector<ShardView>> views;
    std::vector<MidValue> values;
  } graph;
  // Each bound kernel with the tile it runs on. A kernel's position in this vector is the
  // KernelRunId that append_kernel returns for it.
  std::vector<std::pair<uint16_t, KernelRun>> kernels;
  // When set, every bind_kernel call returns this error before it reads any shard.
  std::optional<ExpansionError> bind_error;
  // Limits after which append_kernel and push_shard return id_overflow. The default is far above
  // what any test needs; tests lower it to 0, 1 or 3 to force a failure at a chosen step.
  size_t kernel_capacity = 1000;
  size_t shard_capacity = 1000;

  // Gives the shard an id equal to the current count, so ids always match vector positions. With 4
  // shards present, the next one gets id 4, which is why the unpack test expects staging ids 4 to
  // 7.
  ExpansionResult<BlockValueId> push_shard(BlockValue shard) {
    // The capacity check comes before any change, so a refused shard leaves the table as it was.
    // The Failures test relies on this when it expects exactly 3 shards after the overflow.
    if (graph.shards.size() >= shard_capacity) return std::unexpected(ExpansionError::id_overflow());
    shard.id = BlockValueId(static_cast<uint32_t>(graph.shards.size()));
    graph.shards.push_back(std::move(shard));
    return graph.shards.back().id;
  }
  // Builds the requirements from the format of each view's shard, inputs first and then outputs.
  // It reads graph.shards at the view's shard index, so every view must name a shard that has
  // already been pushed.
  ExpansionResult<KernelRun> bind_kernel(const WorkProvenance& provenance, MidOperationKind kind,
                                         std::vector<ShardView> inputs, std::vector<ShardView> outputs) {
    if (bind_error) return std::unexpected(*bind_error);
    // Requirements start empty and are filled by the loops below. The kind and provenance pass
    // through unchanged, which lets tests compare run.metadata->kind and ->provenance with what
    // they expect.
    KernelRunMetadata metadata{{}, std::move(kind), provenance};
    for (const ShardView& v : inputs)
      metadata.requirements.inputs.push_back(graph.shards[v.shard.index()].tensor_type.format);
    for (const ShardView& v : outputs) {
      metadata.requirements.outputs.push_back(graph.shards[v.shard.index()].tensor_type.format);
    }
    return KernelRun{std::nullopt, std::move(inputs), std::move(outputs),
                     std::make_shared<const KernelRunMetadata>(std::move(metadata))};
  }
  // Checks the capacity before recording anything. A refused kernel therefore adds neither a
  // kernel nor a region step, which AppendZeroRange checks with region.operations.empty().
  ExpansionResult<KernelRunId> append_kernel(BlockRegion& region, uint16_t tile, KernelRun run) {
    if (kernels.size() >= kernel_capacity) return std::unexpected(ExpansionError::id_overflow());
    const KernelRunId id(static_cast<uint32_t>(kernels.size()));
    kernels.emplace_back(tile, std::move(run));
    // Appends the same Kernel step, with its tile and id, that the real builder adds;
    // WorkOnTheExpansionBuilder compares the two.
    region.operations.push_back({BlockOperation::Kernel{tile, id}});
    return id;
  }
};
// Checks at compile time that the recording builder meets the TileWorkBuilder concept, so the
// realize templates accept it in place of the real builder.
static_assert(TileWorkBuilder<RecordingBuilder>);

// One provenance shared by every test. Tests compare kernel and exchange provenance against it to
// show that the steps pass it through unchanged.
const WorkProvenance provenance{std::nullopt, vyr_codegen::mid::MidValueId(4), WorkReason::LayoutRearrangement};

// A one-dimensional staging shard of `bytes` elements covering [0, bytes) at f8f143(0) precision.
// The tests treat its length as a byte count: staging_bytes(0, 64) has padding-free bytes 0 to 64.
BlockValue staging_bytes(uint32_t id, uint32_t bytes, uint16_t tile = 0) {
  BlockValue s = shard(id, tile, {bytes}, ranges({{0, bytes}}), Precision::f8f143(0));
  s.definition = {ShardDefinition::Staging{}};
  return s;
}

// A single contiguous range is written with 1 row and a stride equal to its length, as in fill(0,
// 16, 1, 16). Strided fills give the row length, the row count and the distance between row
// starts.
StridedSpan fill(uint32_t offset, uint32_t bytes, uint32_t rows, uint32_t stride) {
  return {offset, bytes, rows, stride};
}

// Spans are widened outward to 8-byte boundaries: [0, 3) becomes [0, 8) and [12, 16) becomes [8,
// 16). The two touch, so they merge into one 16-byte fill. The padding flag is false because a
// staging shard has no padding.
TEST(PlanCopyClears, WidenedToWordsAndMerged) {
  const BlockValue shard64 = staging_bytes(0, 64);
  const ByteSpan spans[] = {{0, 3}, {12, 4}};
  EXPECT_EQ(plan_copy_clears(shard64, spans), (ClearPlan{{fill(0, 16, 1, 16)}, false}));
}

// The threshold sits between the 528-byte gap, which is zeroed along with the spans, and the
// 536-byte gap, which is not. The third case shows that spans farther apart still make one strided
// fill when their lengths match.
TEST(PlanCopyClears, GapsBelow529BytesAreZeroedAlong) {
  const BlockValue shard = staging_bytes(0, 2048);
  // Widened: [0, 8) and [536, 544): a gap of 528 bytes.
  const ByteSpan near[] = {{0, 8}, {536, 8}};
  EXPECT_EQ(plan_copy_clears(shard, near), (ClearPlan{{fill(0, 544, 1, 544)}, false}));
  // A gap of 536 bytes keeps them apart: two rows of 8 bytes 544 apart.
  const ByteSpan far[] = {{0, 8}, {544, 8}};
  EXPECT_EQ(plan_copy_clears(shard, far), (ClearPlan{{fill(0, 8, 2, 544)}, false}));
  // Spans at 0 and 600: the strided fill (312 cycles) beats two fills (480).
  const ByteSpan spaced[] = {{0, 8}, {600, 8}};
  EXPECT_EQ(plan_copy_clears(shard, spaced), (ClearPlan{{fill(0, 8, 2, 600)}, false}));
}

// Equal-length spans at an equal spacing become one strided fill; a span that changes the length
// or the spacing starts a new fill. In "third breaks the spacing", 1304 is 704 bytes after 600
// rather than 600, so it stands alone. In "widened to another length", [1204, 1212) widens to
// [1200, 1216), a 16-byte row, and so cannot join the 8-byte run.
TEST(PlanCopyClears, RunsOfEqualRangesAtEqualDistances) {
  const BlockValue shard = staging_bytes(0, 4096);
  const struct {
    const char* name;
    std::vector<ByteSpan> spans;
    std::vector<StridedSpan> fills;
  } cases[] = {
      {"three equal, then a longer one",
       {{0, 8}, {600, 8}, {1200, 8}, {2000, 16}},
       {fill(0, 8, 3, 600), fill(2000, 16, 1, 16)}},
      {"third breaks the spacing", {{0, 8}, {600, 8}, {1304, 8}}, {fill(0, 8, 2, 600), fill(1304, 8, 1, 8)}},
      {"widened to another length", {{0, 8}, {600, 8}, {1204, 8}}, {fill(0, 8, 2, 600), fill(1200, 16, 1, 16)}},
      {"second has another length", {{0, 8}, {600, 16}, {1200, 16}}, {fill(0, 8, 1, 8), fill(600, 16, 2, 600)}},
      {"nothing to clear", {}, {}},
  };
  // Each case runs under a trace carrying its name, so a failure shows which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_copy_clears(shard, c.spans), (ClearPlan{c.fills, false}));
  }
}

// [52, 58) would widen to [48, 64), but the storage holds only 60 bytes, so the fill is clipped to
// [48, 60).
TEST(PlanCopyClears, WideningStopsAtTheStorageEnd) {
  const BlockValue shard = staging_bytes(0, 60);
  const ByteSpan tail[] = {{52, 6}};
  EXPECT_EQ(plan_copy_clears(shard, tail), (ClearPlan{{fill(48, 12, 1, 12)}, false}));
}

// padding_only is true only when the planned spans are exactly the shard's stored padding: a whole
// padding row counts, while part of it, or the padding plus real bytes, does not.
TEST(PlanCopyClears, PaddingOnlyWhenTheSpansAreExactlyThePadding) {
  // Rows of 8 F16 elements, 3 real rows of 4 stored: the padding is the
  // last row, bytes [48, 64).
  const BlockValue padded = shard(0, 0, {3, 8}, boxes({{0, 3, 4}, {0, 8, 8}}));
  const ByteSpan padding[] = {{48, 16}};
  EXPECT_EQ(plan_copy_clears(padded, padding), (ClearPlan{{fill(48, 16, 1, 16)}, true}));
  const ByteSpan part[] = {{48, 8}};
  EXPECT_EQ(plan_copy_clears(padded, part), (ClearPlan{{fill(48, 8, 1, 8)}, false}));
  const ByteSpan more[] = {{0, 8}, {48, 16}};
  EXPECT_FALSE(plan_copy_clears(padded, more)->padding_only);
  // A shard without padding: clearing nothing is not clearing padding.
  EXPECT_FALSE(plan_copy_clears(shard(0, 0, {4, 8}, ranges({{0, 4}, {0, 8}})), {})->padding_only);
}

// 0x10000 by 0x8000 F16 elements is 2^31 elements of 2 bytes, which is 2^32 bytes. The overflow is
// reported even with no spans to clear, so the storage size is computed before any span is looked
// at.
TEST(PlanCopyClears, StorageOf2To32BytesOverflows) {
  const BlockValue huge = shard(0, 0, {0x10000, 0x8000}, ranges({{0, 0x10000}, {0, 0x8000}}), Precision::f16());
  EXPECT_EQ(plan_copy_clears(huge, {}), std::unexpected(ExpansionError::storage(StorageError::overflow())));
}

// The fill is bound on the destination shard's own tile (6). It has no inputs and one output, a
// view of the whole shard, and its FillZero kind carries the strided span together with the
// padding flag the plan computed.
TEST(AppendCopyClears, OneFillZeroRunPerPlannedRange) {
  RecordingBuilder builder;
  // Shard 0 is only there so that shard 1 sits at index 1, because the recording builder looks
  // shards up by position.
  builder.graph.shards = {staging_bytes(0, 64), shard(1, 6, {3, 8}, boxes({{0, 3, 4}, {0, 8, 8}}))};
  BlockRegion region;
  const ByteSpan padding[] = {{48, 16}};
  ASSERT_TRUE(append_copy_clears(builder, region, BlockValueId(1), padding, provenance));
  ASSERT_EQ(builder.kernels.size(), 1u);
  const auto& [tile, run] = builder.kernels[0];
  EXPECT_EQ(tile, 6);
  EXPECT_TRUE(run.inputs.empty());
  EXPECT_EQ(run.outputs, (std::vector<ShardView>{view(1, boxes({{0, 3, 4}, {0, 8, 8}}))}));
  EXPECT_EQ(run.metadata->kind, (MidOperationKind{MidOperationKind::FillZero{fill(48, 16, 1, 16), true}}));
  EXPECT_EQ(run.metadata->provenance, provenance);
  EXPECT_TRUE(run.call(nullptr)) << "the fill kernel accepts the range";
  ASSERT_EQ(region.operations.size(), 1u);
  const auto* step = std::get_if<BlockOperation::Kernel>(&region.operations[0].value);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->tile, 6);
  EXPECT_EQ(step->kernel, KernelRunId(0));

  // Strided fills pass the fill kernel too.
  BlockValue wide = staging_bytes(2, 2048, 3);
  builder.graph.shards.push_back(wide);
  const ByteSpan spaced[] = {{0, 8}, {600, 8}, {1200, 8}};
  ASSERT_TRUE(append_copy_clears(builder, region, BlockValueId(2), spaced, provenance));
  ASSERT_EQ(builder.kernels.size(), 2u);
  EXPECT_EQ(builder.kernels[1].second.metadata->kind,
            (MidOperationKind{MidOperationKind::FillZero{fill(0, 8, 3, 600), false}}));
  EXPECT_TRUE(builder.kernels[1].second.call(nullptr));
}

// The expansion's real builder must meet the same concept as the recording builder.
static_assert(TileWorkBuilder<vyr_codegen::low::expand::TileGraphBuilder>);

// The expansion's own builder binds real kernel runs and appends them to its
// graph.
TEST(AppendCopyClears, WorkOnTheExpansionBuilder) {
  vyr_codegen::low::expand::TileGraphBuilder builder;
  builder.graph.tiles = 8;
  builder.graph.shards = {staging_bytes(0, 2048, 5)};
  BlockRegion region;
  const ByteSpan spaced[] = {{0, 8}, {600, 8}, {1200, 8}};
  ASSERT_TRUE(append_copy_clears(builder, region, BlockValueId(0), spaced, provenance));
  ASSERT_EQ(builder.graph.kernels.size(), 1u);
  EXPECT_EQ(builder.graph.kernels[0].metadata->kind,
            (MidOperationKind{MidOperationKind::FillZero{fill(0, 8, 3, 600), false}}));
  // The real builder caches bound metadata; one bind leaves exactly one cache entry.
  EXPECT_EQ(builder.metadata_cache.size(), 1u);
  ASSERT_EQ(region.operations.size(), 1u);
  EXPECT_EQ(region.operations[0], (BlockOperation{BlockOperation::Kernel{5, KernelRunId(0)}}));
  EXPECT_TRUE(builder.graph.kernels[0].call(nullptr));
}

// A bind failure is returned unchanged, and a kernel table with no room returns id_overflow.
// Neither failure leaves a step in the region.
TEST(AppendZeroRange, ErrorsOfBindingAndAppending) {
  RecordingBuilder builder;
  builder.graph.shards = {staging_bytes(0, 64)};
  BlockRegion region;
  builder.bind_error = ExpansionError::kernel(KernelError::requirement_mismatch());
  EXPECT_EQ(append_zero_range(builder, region, BlockValueId(0), fill(0, 8, 1, 8), false, provenance),
            std::unexpected(*builder.bind_error));
  builder.bind_error.reset();
  builder.kernel_capacity = 0;
  EXPECT_EQ(append_zero_range(builder, region, BlockValueId(0), fill(0, 8, 1, 8), false, provenance),
            std::unexpected(ExpansionError::id_overflow()));
  EXPECT_TRUE(region.operations.empty());
  // A failing clear keeps the fills before it.
  builder.kernel_capacity = 1;
  // With room for one kernel: [0, 8) and [40, 48) are 32 bytes apart and merge into [0, 48).
  // [1000, 1008) is far away and has another length, so it needs a second fill. The first fill is
  // appended and the second overflows.
  const ByteSpan two[] = {{0, 8}, {40, 8}, {1000, 8}};
  BlockValue wide = staging_bytes(0, 2048);
  builder.graph.shards = {wide};
  EXPECT_EQ(append_copy_clears(builder, region, BlockValueId(0), two, provenance),
            std::unexpected(ExpansionError::id_overflow()));
  EXPECT_EQ(builder.kernels.size(), 1u);
}

// Naming shard 3 in an empty shard table stops the process. The message gives both the shard id
// and the table size.
TEST(AppendZeroRangeDeathTest, MissingShardStops) {
  RecordingBuilder builder;
  BlockRegion region;
  EXPECT_DEATH((void)append_zero_range(builder, region, BlockValueId(3), fill(0, 8, 1, 8), false, provenance),
               "zero fill of shard 3 of 0");
}

// Sets all four geometry fields in one call, so each staging case reads as a single line.
void set_geometry(DestinationGeometry& g, bool semantic, bool aligned, bool same_order,
                  std::optional<uint64_t> fragments) {
  g.semantic = semantic;
  g.aligned = aligned;
  g.same_order = same_order;
  g.fragments = fragments;
}

// Element orders shared by the staging and unpack tests.
const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);
const ElementOrder amp_transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
const ElementOrder amp_transposed_right = ElementOrder::amp(AmpOrder::TransposedRight);
const ElementOrder bm_matrix = block_major(BlockMajorOrder::Kind::Matrix);
const ElementOrder bm_transposed = block_major(BlockMajorOrder::Kind::TransposedMatrix);

using StagingResult = ExpansionResult<std::optional<CopyStaging>>;
// Success with no staging, which means the copy writes its destination directly.
const StagingResult no_staging{std::nullopt};

// A copy that is not semantic never stages, even into an unaligned block-major shard. A semantic
// copy into an aligned destination does not stage either when the destination is row-major or
// already matches its source's order.
TEST(DestinationStaging, CopiesThatNeedNoStaging) {
  const BlockValue blocked = shard(0, 0, {32, 32}, ranges({{0, 32}, {0, 32}}), Precision::f16(), bm_matrix);
  const BlockValue rows = shard(0, 0, {32, 32}, ranges({{0, 32}, {0, 32}}));
  DestinationGeometry g;
  // Byte-order copies never stage.
  set_geometry(g, false, false, false, std::nullopt);
  EXPECT_EQ(destination_staging(blocked, blocked.extents, g, PackingPolicy::Staged), no_staging);
  // Aligned destinations that are row-major or match their sources' order.
  set_geometry(g, true, true, false, std::nullopt);
  EXPECT_EQ(destination_staging(rows, rows.extents, g, PackingPolicy::Staged), no_staging);
  set_geometry(g, true, true, true, std::nullopt);
  EXPECT_EQ(destination_staging(blocked, blocked.extents, g, PackingPolicy::Staged), no_staging);
}

// Direct packing never offers staging. An aligned destination with a known fragment count is
// written directly; an unaligned one, or one without a fragment count, is an invalid copy plan.
TEST(DestinationStaging, DirectPackingNeedsTheFragmentCount) {
  const BlockValue blocked = shard(0, 0, {32, 32}, ranges({{0, 32}, {0, 32}}), Precision::f16(), bm_matrix);
  DestinationGeometry g;
  set_geometry(g, true, true, false, 12);
  EXPECT_EQ(destination_staging(blocked, blocked.extents, g, PackingPolicy::Direct), no_staging);
  set_geometry(g, true, false, false, std::nullopt);
  EXPECT_EQ(destination_staging(blocked, blocked.extents, g, PackingPolicy::Direct),
            std::unexpected(ExpansionError::invalid_copy_plan()));
  set_geometry(g, true, true, false, std::nullopt);
  EXPECT_EQ(destination_staging(blocked, blocked.extents, g, PackingPolicy::Direct),
            std::unexpected(ExpansionError::invalid_copy_plan()));
}

// Unaligned semantic copies stage through a row-major buffer with the destination's full logical
// shape. The table lists which destination formats also need a Rearrange from that buffer into
// their own layout and which take the staged bytes as they are.
TEST(DestinationStaging, ConversionByDestinationFormat) {
  DestinationGeometry g;
  set_geometry(g, true, false, false, std::nullopt);
  const struct {
    const char* name;
    Precision precision;
    ElementOrder order;
    bool rearrange;
  } cases[] = {
      {"F16 AMP left", Precision::f16(), amp_left, true},
      {"F16 AMP transposed right", Precision::f16(), amp_transposed_right, true},
      {"F16 block-major matrix", Precision::f16(), bm_matrix, true},
      {"F8 AMP left", Precision::f8f143(2), amp_left, true},
      {"F16 AMP transposed left", Precision::f16(), amp_transposed_left, false},
      {"F16 block-major transposed", Precision::f16(), bm_transposed, false},
      {"F32 AMP left", Precision::f32(), amp_left, false},
      {"F32 block-major matrix", Precision::f32(), bm_matrix, false},
      {"row-major", Precision::f16(), ElementOrder::row_major(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows 8..13 of a [16, 32] tensor, stored with 2 padding rows.
    const BlockValue destination = shard(0, 3, {16, 32}, boxes({{8, 14, 16}, {0, 32, 32}}), c.precision, c.order);
    const auto plan = destination_staging(destination, destination.extents, g, PackingPolicy::Staged);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(*plan);
    EXPECT_EQ((*plan)->tensor_type, TensorType::make({16, 32}, c.precision, row_major_staging_layout()));
    // The staging extents keep only the real rows [8, 14): the destination's stored padding rows
    // up to 16 are not staged.
    EXPECT_EQ((*plan)->extents, ranges({{8, 14}, {0, 32}}));
    if (c.rearrange) {
      EXPECT_EQ((*plan)->conversion, (MidOperationKind{MidOperationKind::Rearrange{
                                         row_major_staging_layout(), destination.tensor_type.format.layout}}));
    } else {
      EXPECT_EQ((*plan)->conversion, std::nullopt);
    }
  }
  // Fixed properties of the staging layout: row-major, one tile, one replica, no tiled axes and
  // the standard memory class.
  const Layout staging = row_major_staging_layout();
  EXPECT_TRUE(staging.order.is_row_major());
  EXPECT_EQ(staging.tiling.tile_count, 1);
  EXPECT_EQ(staging.tiling.replicas, 1);
  EXPECT_TRUE(staging.tiling.axes.empty());
  EXPECT_EQ(staging.memory_class, vyr_codegen::tensor::layout::MemoryClass::Vyr21Standard);
}

// For F8 data in transposed panels, staging depends on run lengths. Whole 32-byte rows look the
// same in row-major and panel order, so no conversion is needed. Three real columns give 3-byte
// runs, which are rejected with a missing-rearrangement error naming the precision, the row-major
// source order and the panel order.
TEST(DestinationStaging, F8TransposedPanelsNeedWordRuns) {
  DestinationGeometry g;
  set_geometry(g, true, false, false, std::nullopt);
  const ElementOrder transposed = ElementOrder::block_major({BlockMajorOrder::Kind::TransposedMatrix, 32, 16});
  // Whole 32-column rows lie as 32-byte runs in both orders.
  const BlockValue whole = shard(0, 0, {16, 32}, ranges({{0, 16}, {0, 32}}), Precision::f8f143(0), transposed);
  const auto plan = destination_staging(whole, whole.extents, g, PackingPolicy::Staged);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->conversion, std::nullopt);
  // Three real columns of 32 stored: 3-byte runs in the destination.
  const BlockValue narrow = shard(0, 0, {16, 3}, boxes({{0, 16, 16}, {0, 3, 32}}), Precision::f8f143(-3), transposed);
  const auto rejected = destination_staging(narrow, narrow.extents, g, PackingPolicy::Staged);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), ExpansionError::kernel(KernelError::missing_rearrangement(
                                  Precision::f8f143(-3), ElementOrder::row_major(), transposed)));
  // Only the fixed prefix of the message is checked; the rest describes the formats.
  EXPECT_EQ(rejected.error().message().rfind("invalid kernel binding: missing rearrangement kernel for ", 0), 0u);
  // Extents outside the destination fail its traversal.
  const auto outside = destination_staging(narrow, boxes({{0, 17, 17}, {0, 3, 3}}), g, PackingPolicy::Staged);
  EXPECT_EQ(outside, std::unexpected(ExpansionError::storage(StorageError::invalid_view())));
}

// For these byte-wide shards, a view range maps straight to byte offsets. [8, 24) of shard 0 into
// [0, 16) of shard 1 becomes one contiguous copy from offset 8 to offset 0 of length 16, recorded
// on the tile passed in (2).
TEST(AppendSpanCopies, OperationsOnTheGivenTile) {
  GeometryCache cache;
  const std::vector<BlockValue> shards{staging_bytes(0, 64, 2), staging_bytes(1, 64, 2)};
  std::vector<TileCopy> out;
  ASSERT_TRUE(append_span_copies(cache, shards, view(0, ranges({{8, 24}})), view(1, ranges({{0, 16}})), 2, out,
                                 CopyOrder::Semantic));
  EXPECT_EQ(out,
            (std::vector<TileCopy>{{2, Op{CopyPattern::contiguous(), BlockValueId(0), 8, BlockValueId(1), 0, 16}}}));
  // Appends after what is there.
  ASSERT_TRUE(append_span_copies(cache, shards, view(1, ranges({{0, 8}})), view(0, ranges({{56, 64}})), 2, out,
                                 CopyOrder::Physical));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].second, (Op{CopyPattern::contiguous(), BlockValueId(1), 0, BlockValueId(0), 56, 8}));
}

TEST(AppendSpanCopies, OneStorageRootKeepsTheWalkOrder) {
  // Row-major rows walked in logical order land alternately in the two
  // column panels of an AMP left destination: sorted by destination they
  // form one strided copy per panel.
  const BlockValue rows = shard(0, 0, {4, 32}, ranges({{0, 4}, {0, 32}}));
  BlockValue panels = shard(1, 0, {4, 32}, ranges({{0, 4}, {0, 32}}), Precision::f16(), amp_left);
  GeometryCache cache;
  std::vector<TileCopy> separate;
  ASSERT_TRUE(append_span_copies(cache, std::vector<BlockValue>{rows, panels}, view(0, rows.extents),
                                 view(1, panels.extents), 0, separate, CopyOrder::Semantic));
  EXPECT_EQ(separate.size(), 2u);
  // Aliasing shard 1 to shard 0 gives both views one storage root. The copies then keep the walk
  // order and are not sorted by destination, so they do not merge into one strided copy per panel
  // and come out as more operations.
  panels.definition = {ShardDefinition::Alias{BlockValueId(0)}};
  std::vector<TileCopy> same_root;
  ASSERT_TRUE(append_span_copies(cache, std::vector<BlockValue>{rows, panels}, view(0, rows.extents),
                                 view(1, panels.extents), 0, same_root, CopyOrder::Semantic));
  EXPECT_GT(same_root.size(), separate.size());
  // So do two views of one shard.
  std::vector<TileCopy> one_shard;
  const std::vector<BlockValue> alone{staging_bytes(0, 64)};
  // Two views of one byte shard still make a single contiguous copy.
  ASSERT_TRUE(append_span_copies(cache, alone, view(0, ranges({{0, 16}})), view(0, ranges({{32, 48}})), 0, one_shard,
                                 CopyOrder::Semantic));
  EXPECT_EQ(one_shard.size(), 1u);
}

// Each case breaks one binding rule. Shard 7 does not exist (wrong_shard). Shard 1 aliases shard
// 2, whose root is on tile 3 while the copy runs on tile 2. Bytes [60, 68) pass the end of a
// 64-byte shard. An 8-byte view cannot pair with a 4-byte one. Every failure leaves the output
// vector empty.
TEST(AppendSpanCopies, ViewsMustBindToTheirShards) {
  GeometryCache cache;
  BlockValue aliased = staging_bytes(1, 64, 2);
  aliased.definition = {ShardDefinition::Alias{BlockValueId(2)}};
  const std::vector<BlockValue> shards{staging_bytes(0, 64, 2), aliased, staging_bytes(2, 64, 3)};
  std::vector<TileCopy> out;
  const struct {
    const char* name;
    ShardView source;
    ShardView destination;
    StorageError error;
  } cases[] = {
      {"destination names no shard", view(0, ranges({{0, 8}})), view(7, ranges({{0, 8}})), StorageError::wrong_shard()},
      {"root on another tile", view(0, ranges({{0, 8}})), view(1, ranges({{0, 8}})), StorageError::invalid_view()},
      {"source outside its shard", view(0, ranges({{60, 68}})), view(2, ranges({{0, 8}})),
       StorageError::invalid_view()},
      {"lengths differ", view(0, ranges({{0, 8}})), view(0, ranges({{8, 12}})), StorageError::invalid_view()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_span_copies(cache, shards, c.source, c.destination, 2, out, CopyOrder::Semantic),
              std::unexpected(ExpansionError::storage(c.error)));
  }
  EXPECT_TRUE(out.empty());
}

// A graph holding value 0 of the given type with one view per shard.
RecordingBuilder value_with_views(const TensorType& type, std::vector<BlockValue> shards) {
  RecordingBuilder builder;
  // Value 0 has the given type; the shards passed in must carry ids equal to their positions,
  // since they are moved in as the shard table.
  builder.graph.values.push_back(
      MidValue{vyr_codegen::mid::MidValueId(0), {}, type, {}, vyr_codegen::mid::MidValueId(0)});
  builder.graph.views.emplace_back();
  // Each shard contributes one view of its full extents to value 0.
  for (const BlockValue& s : shards) builder.graph.views[0].push_back(view(s.id.value, s.extents));
  builder.graph.shards = std::move(shards);
  return builder;
}

// A [64, 32] tensor whose block-major matrix layout has its element order replaced by the one
// given.
TensorType blocked_type(Precision precision = Precision::f16(), ElementOrder order = bm_matrix) {
  Layout layout = Layout::block_major_matrix(16, 4);
  layout.order = std::move(order);
  return TensorType::make({64, 32}, precision, layout);
}

// The shard is defined as value 0, the value that value_with_views registers.
BlockValue blocked_shard(uint32_t id, uint16_t tile, const TensorType& type, Extents extents) {
  return {BlockValueId(id), tile, type, std::move(extents), {ShardDefinition::Value{vyr_codegen::mid::MidValueId(0)}}};
}

// Four 16-row shards on tiles 10 to 13. Each gets its own staging shard (ids 4 to 7) on the same
// tile with the row-major staging type, the same extents and a Staging definition. Each also gets
// a Rearrange kernel from the value's layout into the staging layout, bound on that tile. The
// returned views point at the staging shards in view order.
TEST(UnpackAmpToRowMajor, OneStagingShardAndRearrangePerView) {
  const TensorType type = blocked_type();
  std::vector<BlockValue> shards;
  for (uint32_t i = 0; i < 4; ++i) {
    shards.push_back(blocked_shard(i, static_cast<uint16_t>(10 + i), type, ranges({{16 * i, 16 * i + 16}, {0, 32}})));
  }
  RecordingBuilder builder = value_with_views(type, shards);
  BlockRegion region;
  const auto unpacked = unpack_amp_to_row_major(builder, vyr_codegen::mid::MidValueId(0), provenance, region);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  ASSERT_TRUE(*unpacked);
  ASSERT_EQ((*unpacked)->size(), 4u);
  ASSERT_EQ(builder.graph.shards.size(), 8u);
  ASSERT_EQ(builder.kernels.size(), 4u);
  ASSERT_EQ(region.operations.size(), 4u);
  const TensorType staging_type = TensorType::make({64, 32}, Precision::f16(), row_major_staging_layout());
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockValue& staging = builder.graph.shards[4 + i];
    EXPECT_EQ(staging.id, BlockValueId(4 + i));
    EXPECT_EQ(staging.tile, 10 + i);
    EXPECT_EQ(staging.tensor_type, staging_type);
    EXPECT_EQ(staging.extents, shards[i].extents);
    EXPECT_EQ(staging.definition, (ShardDefinition{ShardDefinition::Staging{}}));
    EXPECT_EQ((**unpacked)[i], view(4 + i, shards[i].extents));
    const auto& [tile, run] = builder.kernels[i];
    EXPECT_EQ(tile, 10 + i);
    EXPECT_EQ(run.inputs, (std::vector<ShardView>{view(i, shards[i].extents)}));
    EXPECT_EQ(run.outputs, (std::vector<ShardView>{view(4 + i, shards[i].extents)}));
    EXPECT_EQ(run.metadata->kind,
              (MidOperationKind{MidOperationKind::Rearrange{type.format.layout, row_major_staging_layout()}}));
    EXPECT_EQ(run.metadata->provenance, provenance);
  }
}

// Which shard and view combinations can be unpacked into row-major order. The AMP transposed-left
// pair differs only in stored rows, 48 against 40, and only the 48-row one unpacks.
TEST(UnpackAmpToRowMajor, WhichViewsUnpack) {
  const struct {
    const char* name;
    Precision precision;
    ElementOrder order;
    Extents extents;
    bool unpacks;
  } cases[] = {
      {"F16 block-major matrix", Precision::f16(), bm_matrix, ranges({{0, 16}, {0, 32}}), true},
      {"F16 block-major transposed", Precision::f16(), bm_transposed, ranges({{0, 16}, {0, 32}}), true},
      {"F16 AMP transposed left, 48 rows", Precision::f16(), amp_transposed_left, boxes({{0, 40, 48}, {0, 32, 32}}),
       true},
      {"F16 AMP transposed left, 40 rows", Precision::f16(), amp_transposed_left, boxes({{0, 33, 40}, {0, 32, 32}}),
       false},
      {"F16 AMP left", Precision::f16(), amp_left, ranges({{0, 16}, {0, 32}}), false},
      {"F16 row-major", Precision::f16(), ElementOrder::row_major(), ranges({{0, 16}, {0, 32}}), false},
      {"F8 block-major matrix", Precision::f8f143(0), bm_matrix, ranges({{0, 16}, {0, 32}}), false},
      {"F32 block-major matrix", Precision::f32(), bm_matrix, ranges({{0, 16}, {0, 32}}), false},
      {"one-dimensional", Precision::f16(), bm_matrix, ranges({{0, 16}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockValue s = blocked_shard(0, 0, blocked_type(c.precision, c.order), c.extents);
    EXPECT_EQ(unpackable(s, view(0, c.extents)), c.unpacks);
  }
}

// One F8 view that cannot unpack makes the whole call return no views, with no shards, kernels or
// region steps added. So every view is checked before any work is done. One debug event records
// the rejected shard's id, rank, precision, order and extents.
TEST(UnpackAmpToRowMajor, OneViewThatDoesNotUnpackStopsEverything) {
  const TensorType type = blocked_type();
  BlockValue f8 = blocked_shard(1, 1, blocked_type(Precision::f8f143(0)), ranges({{16, 32}, {0, 32}}));
  RecordingBuilder builder = value_with_views(type, {blocked_shard(0, 0, type, ranges({{0, 16}, {0, 32}})), f8});
  BlockRegion region;
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const auto unpacked = unpack_amp_to_row_major(builder, vyr_codegen::mid::MidValueId(0), provenance, region);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, std::nullopt);
  EXPECT_EQ(builder.graph.shards.size(), 2u);
  EXPECT_TRUE(builder.kernels.empty());
  EXPECT_TRUE(region.operations.empty());
  const auto events = capture.find("cannot unpack source storage into row-major order");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::low::expand::copy::realize");
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(events[0].field_text("shard"), "BlockValueId(1)");
  EXPECT_EQ(events[0].field_text("rank"), "2");
  EXPECT_EQ(events[0].field_text("precision"), vyr_support::debug(Precision::f8f143(0)));
  EXPECT_EQ(events[0].field_text("order"), vyr_support::debug(bm_matrix));
  EXPECT_EQ(events[0].field_text("extents"), vyr_support::debug(f8.extents));
}

// A value that exists but has no views, and an id beyond the value table, both give unknown_value
// for the id asked about.
TEST(UnpackAmpToRowMajor, Failures) {
  const TensorType type = blocked_type();
  BlockRegion region;
  RecordingBuilder empty = value_with_views(type, {});
  EXPECT_EQ(unpack_amp_to_row_major(empty, vyr_codegen::mid::MidValueId(0), provenance, region),
            std::unexpected(ExpansionError::unknown_value(vyr_codegen::mid::MidValueId(0))));
  EXPECT_EQ(unpack_amp_to_row_major(empty, vyr_codegen::mid::MidValueId(5), provenance, region),
            std::unexpected(ExpansionError::unknown_value(vyr_codegen::mid::MidValueId(5))));
  const std::vector<BlockValue> two{blocked_shard(0, 0, type, ranges({{0, 16}, {0, 32}})),
                                    blocked_shard(1, 1, type, ranges({{16, 32}, {0, 32}}))};
  // The shard table fills after the first staging shard; the first view's
  // work stays.
  RecordingBuilder full = value_with_views(type, two);
  // Two shards plus one staging shard fill a table of capacity 3. The second staging push then
  // overflows, while the first view's staging shard and Rearrange kernel remain.
  full.shard_capacity = 3;
  EXPECT_EQ(unpack_amp_to_row_major(full, vyr_codegen::mid::MidValueId(0), provenance, region),
            std::unexpected(ExpansionError::id_overflow()));
  EXPECT_EQ(full.graph.shards.size(), 3u);
  EXPECT_EQ(full.kernels.size(), 1u);
  RecordingBuilder unbound = value_with_views(type, two);
  unbound.bind_error = ExpansionError::kernel(KernelError::requirement_mismatch());
  // Bind failures and a full kernel table are returned to the caller unchanged.
  EXPECT_EQ(unpack_amp_to_row_major(unbound, vyr_codegen::mid::MidValueId(0), provenance, region),
            std::unexpected(*unbound.bind_error));
  RecordingBuilder no_room = value_with_views(type, two);
  no_room.kernel_capacity = 0;
  EXPECT_EQ(unpack_amp_to_row_major(no_room, vyr_codegen::mid::MidValueId(0), provenance, region),
            std::unexpected(ExpansionError::id_overflow()));
}

}  // namespace

namespace {

using vyr_codegen::low::expand::TileGraphBuilder;
using vyr_codegen::low::expand::copy::mapping::ViewPair;
using vyr_codegen::low::graph::LogicalExchange;
using vyr_codegen::storage::geometry::GeometryCache;

// A builder over the shards, with its own geometry cache.
struct Lowering {
  // The cache sits behind a unique_ptr so its address does not change when a Lowering is moved,
  // such as when multicast_with_local_transfers returns one. builder.geometry therefore keeps
  // pointing at it.
  std::unique_ptr<GeometryCache> cache = std::make_unique<GeometryCache>();
  TileGraphBuilder builder;
  BlockRegion region;
  // Collects what prepare produces until materialize moves it into append_materialization.
  MaterializationBatch batch;

  Lowering(uint16_t tiles, std::vector<BlockValue> shards) {
    builder.geometry = cache.get();
    builder.graph.tiles = tiles;
    builder.graph.shards = std::move(shards);
  }
  // The same order is passed to both of prepare_mapped_views' order parameters.
  ExpansionResult<void> prepare(std::vector<ViewPair> pairs, CopyOrder order,
                                PackingPolicy packing = PackingPolicy::Staged) {
    return prepare_mapped_views(builder, std::move(pairs), order, order, packing, provenance, batch, region);
  }
  ExpansionResult<void> prepare(vyr_codegen::low::expand::copy::mapping::OffsetPairs pairs, CopyOrder order,
                                PackingPolicy packing = PackingPolicy::Staged) {
    return prepare_mapped_views(builder, std::move(pairs), order, order, packing, provenance, batch, region);
  }
  // Moves the batch out, so tests call it once, after all prepare calls and any direct edits to
  // the batch.
  ExpansionResult<void> materialize(bool gather = false) {
    return append_materialization(builder, std::move(batch), provenance, region, gather);
  }
  // Renders the region as "K<tile> " for kernels, "C<tile> " for copies and "X " for exchanges;
  // other operation kinds add nothing. With single-digit tiles every step takes exactly three
  // characters.
  std::string steps() const {
    std::string out;
    for (const BlockOperation& op : region.operations) {
      if (const auto* k = std::get_if<BlockOperation::Kernel>(&op.value)) out += "K" + std::to_string(k->tile) + " ";
      if (const auto* c = std::get_if<BlockOperation::Copy>(&op.value)) out += "C" + std::to_string(c->tile) + " ";
      if (std::holds_alternative<BlockOperation::Exchange>(op.value)) out += "X ";
    }
    return out;
  }
};

// A whole F16 shard of `rows` by `columns` whose extents cover the full tensor.
BlockValue f16_rows(uint32_t id, uint16_t tile, uint32_t rows = 4, uint32_t columns = 8) {
  return shard(id, tile, {rows, columns}, ranges({{0, rows}, {0, columns}}));
}

// A pair whose source and destination views have the same extents.
ViewPair whole_pair(uint32_t source, uint32_t destination, Extents extents = ranges({{0, 4}, {0, 8}})) {
  return {view(source, extents), view(destination, extents)};
}

TEST(PrepareMappedViews, DestinationsInAscendingOrder) {
  // Destinations 7 and 3 each receive half their rows; the clears of the
  // other halves come out destination 3 first.
  std::vector<BlockValue> shards;
  // Each shard sits on its own tile, so both pairs cross tiles.
  for (uint32_t s = 0; s < 8; ++s) shards.push_back(f16_rows(s, static_cast<uint16_t>(s)));
  Lowering l(8, shards);
  const Extents half = ranges({{0, 2}, {0, 8}});
  ASSERT_TRUE(l.prepare({whole_pair(0, 7, half), whole_pair(1, 3, half)}, CopyOrder::Physical));
  ASSERT_EQ(l.builder.graph.kernels.size(), 2u);
  EXPECT_EQ(l.builder.graph.kernels[0].outputs[0].shard, BlockValueId(3));
  EXPECT_EQ(l.builder.graph.kernels[1].outputs[0].shard, BlockValueId(7));
  // Exactly the uncovered rows 2..4: bytes 32..64.
  EXPECT_EQ(l.builder.graph.kernels[0].metadata->kind,
            (MidOperationKind{MidOperationKind::FillZero{fill(32, 32, 1, 32), false}}));
  EXPECT_EQ(l.steps(), "K3 K7 ");
  // Both cross-tile pairs end up in one exchange phase.
  ASSERT_TRUE(l.materialize());
  EXPECT_EQ(l.builder.graph.exchanges.size(), 1u);
}

// A same-tile pair in physical order goes into local_transfers with its order and adds no after
// copies. Materializing it yields one copy on tile 0.
TEST(PrepareMappedViews, SameTileStandardPairIsALocalTransfer) {
  Lowering l(2, {f16_rows(0, 0), f16_rows(1, 0)});
  ASSERT_TRUE(l.prepare({whole_pair(0, 1)}, CopyOrder::Physical));
  ASSERT_EQ(l.batch.local_transfers.size(), 1u);
  EXPECT_EQ(l.batch.local_transfers[0], std::make_tuple(view(0, ranges({{0, 4}, {0, 8}})),
                                                        view(1, ranges({{0, 4}, {0, 8}})), CopyOrder::Physical));
  EXPECT_TRUE(l.batch.after_copies.empty());
  ASSERT_TRUE(l.materialize());
  EXPECT_EQ(l.steps(), "C0 ");
}

TEST(PrepareMappedViews, MisalignedSourceIsStagedOnce) {
  // Rows of 3 F16 columns (6 bytes) out of 8: not whole words.
  Lowering l(3, {f16_rows(0, 0), f16_rows(1, 1), f16_rows(2, 2)});
  const Extents three = ranges({{0, 4}, {0, 3}});
  ASSERT_TRUE(l.prepare({whole_pair(0, 1, three), whole_pair(0, 2, three)}, CopyOrder::Physical));
  // Both pairs read the same misaligned source, yet one staging shard is added (id 3). It sits on
  // the source's tile and has 4 rows by 3 columns, which is 12 elements flattened to one
  // dimension.
  ASSERT_EQ(l.builder.graph.shards.size(), 4u);
  const BlockValue& staging = l.builder.graph.shards[3];
  EXPECT_EQ(staging.tile, 0);
  EXPECT_EQ(staging.extents, ranges({{0, 12}}));
  EXPECT_EQ(staging.definition, ShardDefinition{ShardDefinition::Staging{}});
  EXPECT_FALSE(l.batch.before_copies.empty());
  // The exchange is fed from the staging view, and its destinations are both original
  // destinations, listed in shard order.
  const auto& sources = l.batch.exchange_groups.at(CopyOrder::Physical);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.begin()->first, view(3, ranges({{0, 12}})));
  EXPECT_EQ(sources.begin()->second, (std::vector<ShardView>{view(1, three), view(2, three)}));
  // Before copies precede the exchange.
  const size_t clears = l.region.operations.size();
  std::string expected;
  for (const auto& [tile, operation] : l.batch.before_copies) {
    EXPECT_EQ(tile, 0);
    EXPECT_EQ(operation.destination, BlockValueId(3));
    expected += "C0 ";
  }
  ASSERT_TRUE(l.materialize());
  EXPECT_EQ(l.steps().substr(clears * 3), expected + "X ");
}

// A cross-tile copy in panel order with direct packing adds no staging shard and no before copies;
// the pair goes straight into the Panels exchange group.
TEST(PrepareMappedViews, CrossTilePanelPairGoesStraightToItsGroup) {
  const auto blocked = [](uint32_t id, uint16_t tile) {
    return shard(id, tile, {32, 32}, ranges({{0, 32}, {0, 32}}), Precision::f16(),
                 block_major(BlockMajorOrder::Kind::Matrix));
  };
  Lowering l(2, {blocked(0, 0), blocked(1, 1)});
  const Extents all = ranges({{0, 32}, {0, 32}});
  ASSERT_TRUE(l.prepare({whole_pair(0, 1, all)}, CopyOrder::Panels, PackingPolicy::Direct));
  EXPECT_EQ(l.builder.graph.shards.size(), 2u);
  EXPECT_TRUE(l.batch.before_copies.empty());
  EXPECT_EQ(l.batch.exchange_groups.at(CopyOrder::Panels).at(view(0, all)),
            (std::vector<ShardView>{view(1, all)}));
}

TEST(PrepareMappedViews, StagingTotalMustBeWholeWords) {
  // One row of 3 F16 elements: 6 bytes.
  Lowering l(2, {f16_rows(0, 0), f16_rows(1, 1)});
  // The 6-byte staging total is rejected as an invalid copy plan, while the 12-byte total below is
  // accepted.
  EXPECT_EQ(l.prepare({whole_pair(0, 1, ranges({{0, 1}, {0, 3}}))}, CopyOrder::Physical),
            std::unexpected(ExpansionError::invalid_copy_plan()));
  // Two rows: 12 bytes stage.
  Lowering twelve(2, {f16_rows(0, 0), f16_rows(1, 1)});
  EXPECT_TRUE(twelve.prepare({whole_pair(0, 1, ranges({{0, 2}, {0, 3}}))}, CopyOrder::Physical));
}

// The pair names shard 5, which is not in the table, so prepare fails with wrong_shard.
TEST(PrepareMappedViews, PairMustNameItsGroupsShard) {
  Lowering l(2, {f16_rows(0, 0), f16_rows(1, 1)});
  EXPECT_EQ(l.prepare({whole_pair(0, 5)}, CopyOrder::Physical),
            std::unexpected(ExpansionError::storage(StorageError::wrong_shard())));
}

using vyr_codegen::low::expand::copy::mapping::OffsetPairs;
using vyr_codegen::low::expand::copy::mapping::offset_copy_mappings;

// Everything two lowerings made: the graph, the region and the batch.
void expect_same_lowering(const Lowering& a, const Lowering& b) {
  // The batch is compared field by field, which covers everything both lowerings produced.
  EXPECT_EQ(a.builder.graph, b.builder.graph);
  EXPECT_EQ(a.region, b.region);
  EXPECT_EQ(a.batch.before_copies, b.batch.before_copies);
  EXPECT_EQ(a.batch.after_copies, b.batch.after_copies);
  EXPECT_EQ(a.batch.kernel_runs, b.batch.kernel_runs);
  EXPECT_EQ(a.batch.local_transfers, b.batch.local_transfers);
  EXPECT_EQ(a.batch.exchange_groups, b.batch.exchange_groups);
}

TEST(PrepareMappedViews, MadePairsInGroupsOfEveryLength) {
  // A [4, 8] tensor from three source parts: the top half on tile 0, the
  // bottom left and right quarters on tiles 1 and 5. Destinations 4 (the
  // left half), 2 (whole) and 3 (the bottom left) take 2, 3 and 1 pieces:
  // each exchange entry keeps its source view exactly and lists its
  // destinations in shard order.
  const Extents top = ranges({{0, 2}, {0, 8}});
  const Extents top_left = ranges({{0, 2}, {0, 4}});
  const Extents bottom_left = ranges({{2, 4}, {0, 4}});
  const Extents bottom_right = ranges({{2, 4}, {4, 8}});
  const Extents left = ranges({{0, 4}, {0, 4}});
  const Extents whole = ranges({{0, 4}, {0, 8}});
  const std::vector<BlockValue> shards{shard(0, 0, {4, 8}, top),         shard(1, 1, {4, 8}, bottom_left),
                                       shard(2, 2, {4, 8}, whole),       shard(3, 3, {4, 8}, bottom_left),
                                       shard(4, 4, {4, 8}, left),        shard(5, 5, {4, 8}, bottom_right)};
  const std::vector<ShardView> sources{view(0, top), view(1, bottom_left), view(5, bottom_right)};
  const BlockValueId destinations[] = {BlockValueId(4), BlockValueId(2), BlockValueId(3)};
  // Builds the pairs compactly from the source views and destination ids. The same inputs expanded
  // by offset_copy_mappings must give an identical lowering.
  auto made = OffsetPairs::make(shards, sources, destinations, {});
  ASSERT_TRUE(made);
  Lowering compact(6, shards);
  ASSERT_TRUE(compact.prepare(std::move(*made), CopyOrder::Physical));
  using Fed = std::map<ShardView, std::vector<ShardView>, ViewOrder>;
  EXPECT_EQ(compact.batch.exchange_groups.at(CopyOrder::Physical),
            (Fed{{view(0, top), {view(2, top)}},
                 {view(0, top_left), {view(4, top_left)}},
                 {view(1, bottom_left), {view(2, bottom_left), view(3, bottom_left), view(4, bottom_left)}},
                 {view(5, bottom_right), {view(2, bottom_right)}}}));
  Lowering plain(6, shards);
  ASSERT_TRUE(plain.prepare(*offset_copy_mappings(shards, sources, destinations, {}), CopyOrder::Physical));
  expect_same_lowering(compact, plain);
}

TEST(PrepareMappedViews, MadePairsLowerAsTheirViews) {
  // Retiles of an F16 [rows, columns] tensor between two grids of shards,
  // and broadcasts of every part to whole copies; destinations on random
  // tiles, some on a source's tile. Columns of odd count need staging in
  // physical order.
  std::mt19937 rng(5150);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // Splits [0, length) into pieces of ceil(length / parts), so fewer pieces can result. Length 5
  // in 3 parts gives steps of 2: [0,2), [2,4), [4,5). Length 4 in 3 parts gives only [0,2), [2,4).
  const auto cuts = [&](uint32_t length, uint32_t parts) {
    std::vector<std::pair<uint32_t, uint32_t>> result;
    const uint32_t step = (length + parts - 1) / parts;
    for (uint32_t start = 0; start < length; start += step) result.emplace_back(start, std::min(length, start + step));
    return result;
  };
  constexpr uint16_t tiles = 6;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const uint32_t rows = 1 + pick(6);
    const uint32_t columns = 1 + pick(12);
    // Every third round broadcasts: the destinations are 2 to 4 whole copies of the tensor. Other
    // rounds retile it onto one new grid.
    const bool broadcast = round % 3 == 0;
    std::vector<BlockValue> shards;
    std::vector<ShardView> sources;
    for (const auto& r : cuts(rows, 1 + pick(3))) {
      for (const auto& c : cuts(columns, 1 + pick(3))) {
        const auto id = static_cast<uint32_t>(shards.size());
        const Extents part = ranges({r, c});
        // Source shards are placed round-robin over the tiles by id.
        shards.push_back(shard(id, static_cast<uint16_t>(id % tiles), {rows, columns}, part));
        sources.push_back(view(id, part));
      }
    }
    std::vector<BlockValueId> destinations;
    const auto destination_rows = broadcast ? cuts(rows, 1) : cuts(rows, 1 + pick(3));
    const auto destination_columns = broadcast ? cuts(columns, 1) : cuts(columns, 1 + pick(3));
    for (uint32_t copy = 0; copy < (broadcast ? 2 + pick(3) : 1); ++copy) {
      for (const auto& r : destination_rows) {
        for (const auto& c : destination_columns) {
          const auto id = static_cast<uint32_t>(shards.size());
          // Destination tiles are random and can coincide with a source's tile, which exercises
          // local transfers.
          shards.push_back(shard(id, static_cast<uint16_t>(pick(tiles)), {rows, columns}, ranges({r, c})));
          destinations.push_back(BlockValueId(id));
        }
      }
    }
    const auto views = offset_copy_mappings(shards, sources, destinations, {});
    ASSERT_TRUE(views);
    for (const CopyOrder order : {CopyOrder::Physical, CopyOrder::Semantic}) {
      // Rebuilt for each order because it is moved into prepare. Each order also gets fresh
      // lowerings, so nothing carries over between the two runs.
      auto made = OffsetPairs::make(shards, sources, destinations, {});
      ASSERT_TRUE(made);
      Lowering plain(tiles, shards);
      Lowering compact(tiles, shards);
      const auto planned = plain.prepare(*views, order);
      // Errors must match exactly. A round whose plan fails stops after that comparison.
      EXPECT_EQ(compact.prepare(std::move(*made), order), planned);
      if (!planned) continue;
      expect_same_lowering(compact, plain);
      // The materialization results must match, and so must the graph and region it leaves behind.
      EXPECT_EQ(compact.materialize(), plain.materialize());
      EXPECT_EQ(compact.builder.graph, plain.builder.graph);
      EXPECT_EQ(compact.region, plain.region);
    }
  }
}

// Row bands of a [16, 8] F16 tensor copied between tiles: every pair feeds
// its source's exchange entry, so the groups must list, per source view,
// the destination views of its pairs in destination then pair order. Bands
// of one source shard that differ only in their rows must keep apart
// whether the pairs come shuffled, repeat the band layout of the group
// before, or step through one source's bands in view order.
TEST(PrepareMappedViews, ExchangeEntriesListTheirPairsInOrder) {
  std::mt19937 rng(4242);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // A band covers rows [first, end) of all eight columns, written directly as Extents.
  const auto band = [](uint32_t first, uint32_t end) { return Extents{{0, first, end, end}, {1, 0, 8, 8}}; };
  constexpr uint32_t sources = 3;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Destinations sit on tiles 3 to 6 and sources on tiles 0 to 2, so no pair is local. This is
    // why local_transfers must come out empty.
    const uint32_t destinations = 1 + pick(12);
    std::vector<BlockValue> shards;
    for (uint32_t s = 0; s < sources; ++s) shards.push_back(f16_rows(s, static_cast<uint16_t>(s), 16, 8));
    for (uint32_t d = 0; d < destinations; ++d) {
      shards.push_back(f16_rows(sources + d, static_cast<uint16_t>(sources + pick(4)), 16, 8));
    }
    // Bands of 1 to 4 rows; a group repeats the bands of the one before
    // now and then.
    std::vector<ViewPair> pairs;
    std::vector<std::pair<uint32_t, Extents>> previous;
    for (uint32_t d = 0; d < destinations; ++d) {
      std::vector<std::pair<uint32_t, Extents>> bands;
      // About one group in three repeats the previous group's bands exactly, with the same
      // sources.
      if (!previous.empty() && pick(3) == 0) {
        bands = previous;
      } else {
        // About one fresh group in three takes every band from source 0, so several bands of one
        // source shard differ only in their rows.
        const bool one_source = pick(3) == 0;
        for (uint32_t first = 0; first < 16;) {
          const uint32_t end = std::min(16u, first + 1 + pick(4));
          bands.emplace_back(one_source ? 0 : pick(sources), band(first, end));
          first = end;
        }
        // Odd rounds shuffle the bands, so pairs do not arrive in row order.
        if (round % 2 == 1) std::shuffle(bands.begin(), bands.end(), rng);
      }
      for (const auto& [source, extents] : bands) pairs.push_back({view(source, extents), view(sources + d, extents)});
      previous = std::move(bands);
    }
    // Destinations in random shard order: the groups come sorted.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const ViewPair& a, const ViewPair& b) { return a.destination.shard < b.destination.shard; });
    std::map<ShardView, std::vector<ShardView>, ViewOrder> expected;
    for (const ViewPair& pair : pairs) expected[pair.source].push_back(pair.destination);
    // Seven tiles cover the source tiles 0 to 2 and the destination tiles 3 to 6.
    Lowering l(static_cast<uint16_t>(sources + 4), shards);
    ASSERT_TRUE(l.prepare(pairs, CopyOrder::Physical));
    EXPECT_TRUE(l.batch.local_transfers.empty());
    ASSERT_EQ(l.batch.exchange_groups.size(), 1u);
    EXPECT_EQ(l.batch.exchange_groups.at(CopyOrder::Physical), expected);
  }
}

// Source S (shard 0, tile 0) already multicast to shards 1 and 2 on tiles 1
// and 2; shards 3 and 4 on tile 0 take S's data too.
Lowering multicast_with_local_transfers(uint16_t second_tile) {
  Lowering l(3, {f16_rows(0, 0), f16_rows(1, 1), f16_rows(2, second_tile), f16_rows(3, 0), f16_rows(4, 0)});
  const ShardView s = view(0, ranges({{0, 4}, {0, 8}}));
  // The batch is filled directly, without prepare, so materialization is tested on its own.
  l.batch.exchange_groups[CopyOrder::Physical][s] = {view(1, s.extents), view(2, s.extents)};
  l.batch.local_transfers = {{s, view(3, s.extents), CopyOrder::Physical},
                             {s, view(4, s.extents), CopyOrder::Physical}};
  return l;
}

// Shard 3's transfer joins the existing multicast as its third destination, appended last. The
// exchange is emitted before the one remaining copy on tile 0.
TEST(AppendMaterialization, LocalTransferJoinsAMulticastOnce) {
  Lowering l = multicast_with_local_transfers(2);
  ASSERT_TRUE(l.materialize());
  ASSERT_EQ(l.builder.graph.exchanges.size(), 1u);
  const LogicalExchange& e = l.builder.graph.exchanges[0].exchanges.at(0);
  EXPECT_EQ(e.destinations.size(), 3u);
  EXPECT_EQ(e.destinations.back().shard, BlockValueId(3));
  // Shard 4 got a span copy: the multicast already reaches tile 0.
  EXPECT_EQ(l.steps(), "X C0 ");
}

// With shard 2 on tile 0, the multicast already reaches the source's tile, so neither local
// transfer joins it. Both become copies on tile 0 after the exchange.
TEST(AppendMaterialization, MulticastReachingTheSourceTileTakesNoJoin) {
  Lowering l = multicast_with_local_transfers(0);
  ASSERT_TRUE(l.materialize());
  EXPECT_EQ(l.builder.graph.exchanges[0].exchanges.at(0).destinations.size(), 2u);
  EXPECT_EQ(l.steps(), "X C0 C0 ");
}

// Entries were inserted out of order. Exchanges come out grouped Semantic, then Physical, then
// Panels, and by source shard within each order. All of them share one phase with id 0 and the
// test's provenance.
TEST(AppendMaterialization, ExchangesByOrderThenSource) {
  Lowering l(2, {f16_rows(0, 0), f16_rows(1, 0), f16_rows(2, 1), f16_rows(3, 1)});
  const Extents all = ranges({{0, 4}, {0, 8}});
  l.batch.exchange_groups[CopyOrder::Panels][view(0, all)] = {view(2, all)};
  l.batch.exchange_groups[CopyOrder::Physical][view(1, all)] = {view(3, all)};
  l.batch.exchange_groups[CopyOrder::Physical][view(0, all)] = {view(3, all)};
  l.batch.exchange_groups[CopyOrder::Semantic][view(1, all)] = {view(2, all)};
  ASSERT_TRUE(l.materialize());
  std::vector<std::pair<CopyOrder, BlockValueId>> order;
  for (const LogicalExchange& e : l.builder.graph.exchanges[0].exchanges) order.emplace_back(e.order, e.source.shard);
  EXPECT_EQ(order, (std::vector<std::pair<CopyOrder, BlockValueId>>{{CopyOrder::Semantic, BlockValueId(1)},
                                                                      {CopyOrder::Physical, BlockValueId(0)},
                                                                      {CopyOrder::Physical, BlockValueId(1)},
                                                                      {CopyOrder::Panels, BlockValueId(0)}}));
  EXPECT_EQ(l.builder.graph.exchanges[0].provenance, provenance);
  EXPECT_EQ(l.builder.graph.exchanges[0].id, vyr_codegen::low::graph::ExchangePhaseId(0));
}

// In gather mode, a batch whose only exchange has one source and one destination is an invalid
// copy plan. So is a batch that holds only local transfers and no exchange.
TEST(AppendMaterialization, GatherNeedsSomethingToRelay) {
  const Extents all = ranges({{0, 4}, {0, 8}});
  Lowering single(2, {f16_rows(0, 0), f16_rows(1, 1)});
  single.batch.exchange_groups[CopyOrder::Physical][view(0, all)] = {view(1, all)};
  EXPECT_EQ(single.materialize(true), std::unexpected(ExpansionError::invalid_copy_plan()));
  Lowering nothing(2, {f16_rows(0, 0), f16_rows(1, 0)});
  nothing.batch.local_transfers = {{view(0, all), view(1, all), CopyOrder::Physical}};
  EXPECT_EQ(nothing.materialize(true), std::unexpected(ExpansionError::invalid_copy_plan()));
}

}  // namespace
