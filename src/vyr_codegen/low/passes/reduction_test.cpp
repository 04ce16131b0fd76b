/*
 * Tests reduction seed selection on small graphs of 64-element, 128-byte shards. `SeedFixture`
 * fills the seed buffer P from A by local copies and checks the plain form, where the sum's first
 * input is re-bound to A. `RedirectFixture` fills P by exchange and a slot of the second partial Q
 * by a copy from A. It checks the redirect form, where P's exchanges move into that slot. Each
 * `rewritten` builds the steps, runs the pass and reports whether the sum's first input became
 * shard 0.
 */
#include "vyr_codegen/low/passes/reduction.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::MetadataCache;
using vyr_codegen::mid::MidValueId;

// Shard 0 (A) is written and copied into shard 1 (P), the seed buffer of a
// two-partial reduction whose other partial is shard 2 (Q) and whose sum is
// shard 3.
struct SeedFixture {
  TileGraph g;
  MetadataCache cache;
  // By default one 128-byte copy fills all of P from A.
  std::vector<vyr_codegen::low::copy::CopyRun> fills{contiguous_copy(0, 0, 1, 0, 128)};
  std::vector<BlockOperation> before_sum, after_sum;
  // Fewer than two partials makes the sum ineligible for the pass.
  uint16_t partials = 2;

  explicit SeedFixture(uint32_t source_elements = 64) {
    g.tiles = 1;
    g.shards = {shard(0, dense({source_elements}), owned(0)), shard(1, dense({64}), owned(1)),
                shard(2, dense({64}), owned(2)), shard(3, dense({64}), owned(3))};
  }
  KernelRun sum() {
    std::vector<ShardView> inputs{whole(g.shards[1])};
    // With one partial the sum reads P alone.
    if (partials > 1) inputs.push_back(whole(g.shards[2]));
    auto run = KernelRun::bind({}, {MidOperationKind::ReductionSum{partials}}, inputs, {whole(g.shards[3])},
                               g.shards, cache);
    EXPECT_TRUE(run.has_value()) << vyr_support::debug(run.error());
    return *run;
  }
  // Runs the pass; true when the reduction now reads A.
  bool rewritten() {
    // Kernels writing A and Q come first, so each has a writer before the copies.
    std::vector<BlockOperation> ops{add_kernel(g, gelu_run(g, {}, {0})), add_kernel(g, gelu_run(g, {}, {2}))};
    for (const auto& fill : fills) ops.push_back(add_copy(g, fill));
    ops.insert(ops.end(), before_sum.begin(), before_sum.end());
    const auto sum_step = add_kernel(g, sum());
    ops.push_back(sum_step);
    ops.push_back(add_kernel(g, gelu_run(g, {3}, {})));
    ops.insert(ops.end(), after_sum.begin(), after_sum.end());
    g.region.operations = ops;
    const auto result = vyr_codegen::low::passes::reduction::run(g);
    EXPECT_TRUE(result.has_value()) << vyr_support::debug(result.error());
    // The sum's run is found through its step, since tests may register kernels before it.
    const auto& run = g.kernels[std::get<vyr_codegen::low::graph::KernelStep>(sum_step.value).kernel.index()];
    const bool reads_source = run.inputs[0].shard == BlockValueId(0);
    // When rewritten, every fill copy must be gone; otherwise no step is.
    EXPECT_EQ(g.region.operations.size() + (reads_source ? fills.size() : 0), ops.size());
    return reads_source;
  }
};

TEST(ReductionSeeds, SeedReadStraightFromTheCopiedStorage) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  SeedFixture f;
  ASSERT_TRUE(f.rewritten());
  const auto& run = f.g.kernels[2];
  // The first input is A, with P's extents.
  EXPECT_EQ(run.inputs[0], (ShardView{BlockValueId(0), dense({64})}));
  EXPECT_EQ(run.inputs[1], whole(f.g.shards[2]));
  const auto events = capture.find("selected local reduction seeds");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::low::passes::reduction");
  // No redirect happened, so swapped is 0; one copy was removed.
  EXPECT_EQ(events[0].field_text("swapped"), "0");
  EXPECT_EQ(events[0].field_text("copies"), "1");
}

TEST(ReductionSeeds, CopiesFollowingTheSeedRowByRowAreAllRemoved) {
  SeedFixture f;
  // Two 64-byte copies listed out of order; sorted by destination they tile P's single row.
  f.fills = {contiguous_copy(0, 64, 1, 64, 64), contiguous_copy(0, 0, 1, 0, 64)};
  EXPECT_TRUE(f.rewritten());
  SeedFixture shifted_source(128);
  // A has 128 elements and the copy takes its bytes 64..192, while the re-bound seed reads A from
  // its start, so the source offset does not match.
  shifted_source.fills = {contiguous_copy(0, 64, 1, 0, 128)};
  EXPECT_FALSE(shifted_source.rewritten());
  SeedFixture gap;
  // Bytes 64..72 of P are never copied.
  gap.fills = {contiguous_copy(0, 0, 1, 0, 64), contiguous_copy(0, 72, 1, 72, 56)};
  EXPECT_FALSE(gap.rewritten());
}

TEST(ReductionSeeds, NoQualifyingKernelLogsZeros) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  SeedFixture f;
  f.partials = 1;
  // With one partial no kernel qualifies, and the pass ends before any analysis.
  EXPECT_FALSE(f.rewritten());
  const auto events = capture.find("selected local reduction seeds");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("swapped"), "0");
  EXPECT_EQ(events[0].field_text("copies"), "0");
}

TEST(ReductionSeeds, SharedOrLiveSeedBuffersStay) {
  const auto rewritten_with = [](auto change) {
    SeedFixture f;
    change(f);
    return f.rewritten();
  };
  // A second kernel reads P after the sum.
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) { f.after_sum = {add_kernel(f.g, gelu_run(f.g, {1}, {}))}; }));
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) {
    f.g.shards.push_back(shard(4, dense({64}), owned(4)));
    // P is copied out into a new shard.
    f.after_sum = {add_copy(f.g, contiguous_copy(1, 0, 4, 0, 128))};
  }));
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) {
    f.g.shards.push_back(shard(4, dense({64}), owned(4)));
    // P is the source of an exchange.
    f.after_sum = {add_exchange(f.g, {{whole(f.g.shards[1]), {whole(f.g.shards[4])}, {}}})};
  }));
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) {
    f.g.views = {{}, {whole(f.g.shards[1])}};
    // P backs a graph output.
    f.g.outputs = {MidValueId(1)};
  }));
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) {
    BlockRepeatBinding binding;
    binding.invariant = {{BlockValueId(1), BlockValueId(1)}};
    // A repeat keeps P bound as an invariant.
    f.after_sum = {repeat_step({}, {binding})};
  }));
  // An alias into the buffer shares its storage.
  EXPECT_FALSE(rewritten_with([](SeedFixture& f) { f.g.shards.push_back(shard(4, dense({8}), alias(1))); }));
}

TEST(ReductionSeeds, SourceWrittenAgainAfterTheCopyStays) {
  SeedFixture f;
  // A is written again after the copies and before the sum.
  f.before_sum = {add_kernel(f.g, gelu_run(f.g, {}, {0}))};
  EXPECT_FALSE(f.rewritten());
}

TEST(ReductionSeeds, SourceOfAnotherPrecisionOrOrderStays) {
  SeedFixture f32;
  // 32 F32 elements hold the same 128 bytes, but the precision differs.
  f32.g.shards[0] = shard(0, dense({32}), owned(0), 0, format(Precision::f32()));
  EXPECT_FALSE(f32.rewritten());
  SeedFixture order;
  // Same size, but block-major element order.
  order.g.shards[0] = shard(0, dense({64}), owned(0), 0,
                            format(Precision::f16(), ElementOrder::block_major(
                                                         {vyr_codegen::tensor::layout::BlockMajorOrder::Kind::Matrix,
                                                          16, 16})));
  EXPECT_FALSE(order.rewritten());
}

}  // namespace

namespace {

// Three partials of 64 elements: P (shard 1, [1, 64]) is filled by an
// exchange from shard 4 over `p_rows`, Q (shard 2, [2, 64]) by an exchange
// into row `q_exchange_row` and a local copy of A (shard 0, [1, 64]) into
// row 1; the sum goes to shard 3.
struct RedirectFixture {
  TileGraph g;
  MetadataCache cache;
  // The column ranges of P the exchange writes.
  std::vector<std::pair<uint32_t, uint32_t>> p_columns{{0, 64}};
  // Row 0 by default; row 1 is the slot the copy from A fills.
  uint32_t q_exchange_row = 0;

  RedirectFixture() {
    g.tiles = 1;
    // A, P and shard 4 are [1, 64]; Q holds two such rows.
    g.shards = {shard(0, dense({1, 64}), owned(0)), shard(1, dense({1, 64}), owned(1)),
                shard(2, dense({2, 64}), owned(2)), shard(3, dense({64}), owned(3)),
                shard(4, dense({1, 64}), owned(4))};
  }

  bool rewritten() {
    auto sum = KernelRun::bind({}, {MidOperationKind::ReductionSum{3}}, {whole(g.shards[1]), whole(g.shards[2])},
                               {whole(g.shards[3])}, g.shards, cache);
    EXPECT_TRUE(sum.has_value()) << vyr_support::debug(sum.error());
    // One row of Q, all 64 columns.
    const Extents q_row{{0, q_exchange_row, q_exchange_row + 1, q_exchange_row + 1}, {1, 0, 64, 64}};
    std::vector<ShardView> into_p;
    for (const auto& [c0, c1] : p_columns) into_p.push_back(ShardView{BlockValueId(1), {{0, 0, 1, 1}, {1, c0, c1, c1}}});
    // Kernels are registered as the two writers, then the sum, so the sum is kernel 2. The copy
    // puts A's 128 bytes at byte 128 of Q, its row 1.
    g.region.operations = {
        add_kernel(g, gelu_run(g, {}, {0})), add_kernel(g, gelu_run(g, {}, {4})),
        add_exchange(g, {{whole(g.shards[4]), into_p, {}},
                         {whole(g.shards[4]), {ShardView{BlockValueId(2), q_row}}, {}}}),
        add_copy(g, contiguous_copy(0, 0, 2, 128, 128)), add_kernel(g, *sum), add_kernel(g, gelu_run(g, {3}, {}))};
    const auto result = vyr_codegen::low::passes::reduction::run(g);
    EXPECT_TRUE(result.has_value()) << vyr_support::debug(result.error());
    return g.kernels[2].inputs[0].shard == BlockValueId(0);
  }
};

TEST(ReductionSeeds, RedirectSendsTheFirstPartialIntoTheCopiedSlot) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  RedirectFixture f;
  ASSERT_TRUE(f.rewritten());
  EXPECT_EQ(f.g.kernels[2].inputs[0], (ShardView{BlockValueId(0), dense({1, 64})}));
  EXPECT_EQ(f.g.exchanges[0].exchanges[0].destinations[0],
            (ShardView{BlockValueId(2), {{0, 1, 2, 2}, {1, 0, 64, 64}}}));
  EXPECT_EQ(f.g.region.operations.size(), 5u);  // the copy is gone
  const auto events = capture.find("selected local reduction seeds");
  ASSERT_EQ(events.size(), 1u);
  // One redirect counts once in swapped.
  EXPECT_EQ(events[0].field_text("swapped"), "1");
  EXPECT_EQ(events[0].field_text("copies"), "1");
}

TEST(ReductionSeeds, RedirectNeedsTheFirstInputTiledExactlyAndTheSlotFree) {
  RedirectFixture halves;
  halves.p_columns = {{32, 64}, {0, 32}};
  // Two halves in reverse order still tile P exactly.
  EXPECT_TRUE(halves.rewritten());
  RedirectFixture gap;
  gap.p_columns = {{0, 56}};  // the last 8 columns of P stay unwritten
  EXPECT_FALSE(gap.rewritten());
  RedirectFixture overlap;
  overlap.p_columns = {{0, 64}, {0, 8}};
  // Columns 0..8 written twice make the covered bytes overrun P.
  EXPECT_FALSE(overlap.rewritten());
  // As many bytes as P holds, but columns 0..8 twice and 8..16 never.
  RedirectFixture shuffled;
  shuffled.p_columns = {{0, 8}, {0, 8}, {16, 64}};
  EXPECT_FALSE(shuffled.rewritten());
  RedirectFixture slot_taken;
  slot_taken.q_exchange_row = 1;  // an exchange writes the slot the copy fills
  EXPECT_FALSE(slot_taken.rewritten());
}

}  // namespace
