/*
 * Tests cast donation on a small fixture: one tile, an F16 shard 0 written by a gelu kernel, cast
 * into an F8F143 shard 1, which another gelu kernel reads. before_cast and after_cast splice extra
 * steps around the cast, and donated() builds the region, runs donate and reports whether shard 1
 * stopped being a root. Each test changes one condition (size, liveness, extra writes, sharing,
 * partial views, order, nesting in a repeat, the pipeline flag) and checks whether donation
 * happens and what the rewritten steps look like.
 */
#include "vyr_codegen/low/passes/cast.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes.hpp"
#include "vyr_codegen/low/passes/testing.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::InputKind;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::low::graph::BlockRepeatBinding;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::KernelStep;
using vyr_codegen::low::graph::MetadataCache;
using vyr_codegen::low::passes::cast::donate;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidValueId;

const Precision f8 = Precision::f8f143(0);

// Shard 0 (F16) is written, cast into shard 1 (F8F143), and shard 1 read.
struct CastFixture {
  TileGraph g;
  MetadataCache cache;
  std::vector<BlockOperation> before_cast, after_cast;

  // The default 65536 one-byte F8 results make a 65536-byte destination, above the 32768-byte
  // threshold.
  explicit CastFixture(uint32_t elements = 65536) {
    g.tiles = 1;
    g.shards = {shard(0, dense({elements}), owned(0)), shard(1, dense({elements}), owned(1), 0, format(f8))};
  }
  KernelRun cast_run(uint32_t from = 0, uint32_t to = 1) {
    auto run = KernelRun::bind({}, {MidOperationKind::Cast{Precision::f16(), f8}}, {whole(g.shards[from])},
                               {whole(g.shards[to])}, g.shards, cache);
    EXPECT_TRUE(run.has_value()) << vyr_support::debug(run.error());
    return *run;
  }
  void build() {
    // Kernel ids follow add_kernel call order, so with no extra steps the writer, cast and reader
    // get ids 0, 1 and 2.
    std::vector<BlockOperation> ops{add_kernel(g, gelu_run(g, {}, {0}))};
    ops.insert(ops.end(), before_cast.begin(), before_cast.end());
    ops.push_back(add_kernel(g, cast_run()));
    ops.push_back(add_kernel(g, gelu_run(g, {1}, {})));
    ops.insert(ops.end(), after_cast.begin(), after_cast.end());
    g.region.operations = std::move(ops);
  }
  bool donated() {
    build();
    const auto result = donate(g);
    EXPECT_TRUE(result.has_value()) << vyr_support::debug(result.error());
    // A donated destination becomes a shifted alias, so it is no longer a root.
    return !g.shards[1].definition.is_root();
  }
};

TEST(CastDonation, SixtyFourKibDestinationRunsInTwoChunks) {
  CastFixture f;
  ASSERT_TRUE(f.donated());
  EXPECT_EQ(f.g.shards[1].definition, shifted(0, -32768));
  // The cast is split in two: chunk one reuses kernel 1, chunk two is appended as kernel 3, and
  // its step sits before the reader, kernel 2.
  ASSERT_EQ(f.g.kernels.size(), 4u);
  EXPECT_EQ(f.g.region.operations,
            (std::vector<BlockOperation>{{KernelStep{0, KernelRunId(0)}}, {KernelStep{0, KernelRunId(1)}},
                                         {KernelStep{0, KernelRunId(3)}}, {KernelStep{0, KernelRunId(2)}}}));
  EXPECT_EQ(f.g.kernels[1].inputs[0].extents, (Extents{{0, 0, 32768, 32768}}));
  // Second chunk covers elements [32768, 65536) on axis 0, in both input and output.
  EXPECT_EQ(f.g.kernels[3].inputs[0].extents, (Extents{{0, 32768, 65536, 65536}}));
  EXPECT_EQ(f.g.kernels[3].outputs[0].extents, (Extents{{0, 32768, 65536, 65536}}));
}

TEST(CastDonation, DestinationSizeBoundary) {
  CastFixture small(32768);  // 32768 one-byte results
  EXPECT_FALSE(small.donated());
  // Eight more one-byte results pass the size threshold.
  CastFixture larger(32776);
  EXPECT_TRUE(larger.donated());
}

TEST(CastDonation, SourceThatMustSurviveOrIsReadAgain) {
  CastFixture input;
  input.g.views = {{whole(input.g.shards[0])}};
  // Backing a host input, or below a graph output, keeps shard 0 from being donated.
  input.g.inputs = {MidInput{"x", MidValueId(0), InputKind::HostInput}};
  EXPECT_FALSE(input.donated());
  CastFixture output;
  output.g.views = {{whole(output.g.shards[0])}};
  output.g.outputs = {MidValueId(0)};
  EXPECT_FALSE(output.donated());
  CastFixture read_again;
  // Reading shard 0 after the cast means the cast is no longer its last access.
  read_again.after_cast = {add_kernel(read_again.g, gelu_run(read_again.g, {0}, {}))};
  EXPECT_FALSE(read_again.donated());
}

TEST(CastDonation, DestinationWrittenTwiceOrSourceShared) {
  CastFixture twice;
  // A second write to shard 1 raises the destination's write count to two.
  twice.after_cast = {add_kernel(twice.g, gelu_run(twice.g, {}, {1}))};
  EXPECT_FALSE(twice.donated());
  CastFixture shared;
  // An alias of shard 0 raises the source's shard count above one.
  shared.g.shards.push_back(shard(2, dense({8}), alias(0)));
  EXPECT_FALSE(shared.donated());
}

TEST(CastDonation, PartialOutputViewIsNotDonated) {
  CastFixture f;
  f.build();
  // Trimmed views no longer match the shards' full extents.
  f.g.kernels[1].outputs[0].extents = {{0, 0, 65528, 65528}};
  f.g.kernels[1].inputs[0].extents = {{0, 0, 65528, 65528}};
  ASSERT_TRUE(donate(f.g).has_value());
  EXPECT_TRUE(f.g.shards[1].definition.is_root());
}

TEST(CastDonation, OfTwoCastsOfOneSourceOnlyTheLaterCanDonate) {
  CastFixture f;
  f.g.shards.push_back(shard(2, dense({65536}), owned(2), 0, format(f8)));
  // The first cast is not shard 0's last access, so only the later cast into shard 1 qualifies.
  f.before_cast = {add_kernel(f.g, f.cast_run(0, 2)), add_kernel(f.g, gelu_run(f.g, {2}, {}))};
  ASSERT_TRUE(f.donated());
  EXPECT_TRUE(f.g.shards[2].definition.is_root());
  EXPECT_EQ(f.g.shards[1].definition, shifted(0, -32768));
}

TEST(CastDonation, BlockMajorCannotBeChunked) {
  CastFixture f;
  const auto order = ElementOrder::block_major({vyr_codegen::tensor::layout::BlockMajorOrder::Kind::Matrix, 16, 16});
  f.g.shards = {shard(0, dense({256, 256}), owned(0), 0, format(Precision::f16(), order)),
                shard(1, dense({256, 256}), owned(1), 0, format(f8, order))};
  f.build();
  // The graph is compared whole, so a rejected candidate must leave every field unchanged.
  const auto before = f.g;
  ASSERT_TRUE(donate(f.g).has_value());
  EXPECT_EQ(f.g, before);
}

TEST(CastDonation, InsideARepeatWithLiveStorages) {
  const auto donated_in_repeat = [](bool bind_source) {
    CastFixture f;
    const auto write = add_kernel(f.g, gelu_run(f.g, {}, {0}));
    const auto cast = add_kernel(f.g, f.cast_run());
    const auto read = add_kernel(f.g, gelu_run(f.g, {1}, {}));
    BlockRepeatBinding binding;
    // Binding shard 0 as a repeat invariant makes it live across iterations, which blocks
    // donation.
    if (bind_source) binding.invariant = {{BlockValueId(0), BlockValueId(0)}};
    f.g.region.operations = {repeat_step({write, cast, read}, {binding})};
    EXPECT_TRUE(donate(f.g).has_value());
    return !f.g.shards[1].definition.is_root();
  };
  EXPECT_TRUE(donated_in_repeat(false));
  EXPECT_FALSE(donated_in_repeat(true));
}

TEST(LowPasses, CastsAreDonatedOnlyWithTheFlag) {
  CastFixture off;
  off.build();
  const auto before = off.g;
  ASSERT_TRUE(vyr_codegen::low::passes::run(off.g, false).has_value());
  // With the flag off the full pipeline leaves this graph unchanged.
  EXPECT_EQ(off.g, before);
  CastFixture on;
  on.build();
  ASSERT_TRUE(vyr_codegen::low::passes::run(on.g, true).has_value());
  EXPECT_EQ(on.g.shards[1].definition, shifted(0, -32768));
}

}  // namespace
