/*
 * Tests the binding and materialisation of kernel runs over small shards built with the low-level
 * testing helpers. The `KernelRun::bind` tests cover error order, tile checks, metadata sharing in
 * a `MetadataCache`, operand groups and the single-span rule. The `view_offset` tests use
 * `hand_run`, which builds metadata without bind's checks. The `materialize_kernel_run` tests
 * place shards at absolute or override addresses, then check the primary address, operand order,
 * scalars and the reduction seed stride.
 */
#include "vyr_codegen/kernel/run.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/testing.hpp"

namespace {

using namespace vyr_codegen::low::testing;
using vyr_codegen::graph::OperationId;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::kernel::binding::MemoryOperand;
using vyr_codegen::kernel::binding::MidOperationKind;
using vyr_codegen::kernel::run::materialize_kernel_run;
using vyr_codegen::kernel::run::view_offset;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::KernelRunMetadata;
using vyr_codegen::low::graph::MetadataCache;
using vyr_codegen::low::graph::WorkProvenance;
using vyr_codegen::low::graph::WorkReason;
using vyr_codegen::low::storage::AddressError;
using vyr_codegen::low::storage::ShardAddresses;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::storage::StorageError;
using vyr_codegen::supervisor::TileAddress;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;

const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
// All runs share this provenance unless a test needs a different reason, so record sharing depends
// on kind and formats.
const WorkProvenance gelu_work{OperationId(3), MidValueId(1), WorkReason::OperatorKernel};
const MidOperationKind gelu{MidOperationKind::Gelu{}};
const MidOperationKind add{MidOperationKind::Add{}};

// Turns a braced list into the vector that `bind` takes by value.
std::vector<ShardView> views(std::initializer_list<ShardView> v) { return v; }

TEST(KernelRunBind, GeluOverWholeShards) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned(0)), shard(1, dense({4, 8}), owned(1))};
  MetadataCache cache;
  const auto run = KernelRun::bind(gelu_work, gelu, views({whole(shards[0])}), views({whole(shards[1])}), shards, cache);
  ASSERT_TRUE(run.has_value()) << vyr_support::debug(run.error());
  // Only Gemm runs get flops.
  EXPECT_EQ(run->flops, std::nullopt);
  EXPECT_EQ(run->inputs, views({whole(shards[0])}));
  EXPECT_EQ(run->outputs, views({whole(shards[1])}));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(run->metadata, cache[0]);
  // The record holds one FP16 format per side and no operand groups, since Gelu gets none.
  EXPECT_EQ(*run->metadata, (KernelRunMetadata{{{format(Precision::f16())}, {format(Precision::f16())}, {}},
                                               gelu,
                                               gelu_work}));
  EXPECT_EQ(run->call(nullptr)->symbol, "gelu_tanh_approx_f16");
}

TEST(KernelRunBind, NoOutputsIsAMismatchEvenWithValidInputs) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned())};
  MetadataCache cache;
  // The input is never looked at: the empty output list is rejected first, and the cache stays
  // empty.
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({whole(shards[0])}), {}, shards, cache), mismatch);
  EXPECT_TRUE(cache.empty());
}

TEST(KernelRunBind, OperandsOnAnotherTileAreAMismatchNotAStorageError) {
  // The helper's trailing argument here is the shard's tile: 5 for the input and 4 for the output.
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned(), 5), shard(1, dense({4, 8}), owned(), 4)};
  MetadataCache cache;
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({whole(shards[0])}), views({whole(shards[1])}), shards, cache),
            mismatch);
  const std::vector<BlockValue> same{shard(0, dense({4, 8}), owned(), 4), shard(1, dense({4, 8}), owned(), 4)};
  EXPECT_TRUE(
      KernelRun::bind(gelu_work, gelu, views({whole(same[0])}), views({whole(same[1])}), same, cache).has_value());
}

TEST(KernelRunBind, ViewsAreCheckedOutputFirst) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned()), shard(1, dense({4, 8}), owned())};
  MetadataCache cache;
  const auto wrong = std::unexpected(KernelError::storage(StorageError::wrong_shard()));
  const auto invalid = std::unexpected(KernelError::storage(StorageError::invalid_view()));
  // The input's 4 x 9 view overruns its 4 x 8 shard. Output 0 names the missing shard 7 and is
  // bound first, so wrong_shard is reported.
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({{BlockValueId(0), dense({4, 9})}}),
                            views({{BlockValueId(7), dense({4, 8})}}), shards, cache),
            wrong);
  // With a valid output, the input's overrun surfaces as invalid_view.
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({{BlockValueId(0), dense({4, 9})}}), views({whole(shards[1])}),
                            shards, cache),
            invalid);
  // Both failures precede the cache search.
  EXPECT_TRUE(cache.empty());
}

TEST(KernelRunBind, EqualBindingsShareOneMetadataRecord) {
  const auto f32 = format(Precision::f32());
  // Shards 2 and 3 sit on tile 1, and shard 4 holds FP32 elements.
  const std::vector<BlockValue> shards{
      shard(0, dense({4, 8}), owned()), shard(1, dense({4, 8}), owned()), shard(2, dense({4, 8}), owned(), 1),
      shard(3, dense({4, 8}), owned(), 1), shard(4, dense({4, 8}), owned(), 0, f32),
  };
  MetadataCache cache;
  const auto bind = [&](const WorkProvenance& work, const MidOperationKind& kind, std::vector<ShardView> in,
                        uint32_t out) {
    auto run = KernelRun::bind(work, kind, std::move(in), views({whole(shards[out])}), shards, cache);
    EXPECT_TRUE(run.has_value()) << vyr_support::debug(run.error());
    return run->metadata;
  };
  const auto first = bind(gelu_work, gelu, views({whole(shards[0])}), 1);
  // Another tile's run of the same operation.
  EXPECT_EQ(bind(gelu_work, gelu, views({whole(shards[2])}), 3), first);
  EXPECT_EQ(cache.size(), 1u);
  // Another reason.
  const WorkProvenance cast_work{OperationId(3), MidValueId(1), WorkReason::PrecisionCast};
  const auto other_reason = bind(cast_work, gelu, views({whole(shards[0])}), 1);
  EXPECT_NE(other_reason, first);
  // Same kind and formats but another work reason gives a second record.
  EXPECT_EQ(cache.size(), 2u);
  // An input of another precision.
  const auto sum16 = bind(gelu_work, add, views({whole(shards[0]), whole(shards[1])}), 1);
  const auto sum32 = bind(gelu_work, add, views({whole(shards[4]), whole(shards[1])}), 1);
  EXPECT_NE(sum16, sum32);
  EXPECT_EQ(sum32->requirements.inputs, (std::vector{f32, format(Precision::f16())}));
  // Each new add format set adds a record: two gelu records plus two add records make four.
  EXPECT_EQ(cache.size(), 4u);
  // Same kind and formats as sum16, so that record is returned and none is added.
  EXPECT_EQ(bind(gelu_work, add, views({whole(shards[0]), whole(shards[1])}), 1), sum16);
}

TEST(KernelRunBind, OperandGroupsByKind) {
  const std::vector<BlockValue> shards{shard(0, dense({64, 64}), owned()), shard(1, dense({64, 64}), owned()),
                                       shard(2, dense({64, 64}), owned())};
  const MidOperationKind gemm{MidOperationKind::Gemm{{}, Precision::f16()}};
  const struct {
    MidOperationKind kind;
    std::vector<std::vector<MemoryOperand>> groups;
  } cases[] = {
      {gemm, {{MemoryOperand::output(0), MemoryOperand::input(0)}}},
      {{MidOperationKind::ReductionSum{1}}, {{MemoryOperand::input(0), MemoryOperand::output(0)}}},
      {{MidOperationKind::ReductionSum{2}}, {}},
      {add, {}},
  };
  for (const auto& c : cases) {
    MetadataCache cache;
    // The record is made before the kernel is looked for, and stays in the
    // cache whether or not a kernel serves these views.
    (void)KernelRun::bind(gelu_work, c.kind, views({whole(shards[0]), whole(shards[1])}), views({whole(shards[2])}),
                          shards, cache);
    ASSERT_EQ(cache.size(), 1u) << vyr_support::debug(c.kind);
    EXPECT_EQ(cache[0]->requirements.operand_groups, c.groups) << vyr_support::debug(c.kind);
  }
}

TEST(KernelRunBind, OperandsMustBeOneContiguousSpan) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned()), shard(1, dense({4, 4}), owned())};
  MetadataCache cache;
  // Columns 0 to 3 of four rows: four spans of the 4 x 8 shard.
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({{BlockValueId(0), {{0, 0, 4, 4}, {1, 0, 4, 4}}}}),
                            views({whole(shards[1])}), shards, cache),
            std::unexpected(KernelError::fragmented_view(0, 4)));
  // Two whole rows are one span.
  const std::vector<BlockValue> rows{shard(0, dense({4, 8}), owned()), shard(1, dense({2, 8}), owned())};
  // Rows 1 and 2 at full width are 32 contiguous bytes starting at byte 16.
  EXPECT_TRUE(KernelRun::bind(gelu_work, gelu, views({{BlockValueId(0), {{0, 1, 3, 3}, {1, 0, 8, 8}}}}),
                              views({whole(rows[1])}), rows, cache)
                  .has_value());
}

TEST(KernelRunBind, UnavailableKernelFailsAfterTheChecks) {
  const auto f32 = format(Precision::f32());
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned(), 0, f32), shard(1, dense({4, 8}), owned())};
  MetadataCache cache;
  // The views are valid, so the failure comes from the kernel lookup for an FP32 input, after the
  // record was added.
  EXPECT_EQ(KernelRun::bind(gelu_work, gelu, views({whole(shards[0])}), views({whole(shards[1])}), shards, cache),
            std::unexpected(KernelError::unavailable(gelu)));
  EXPECT_EQ(cache.size(), 1u);
}

// A run with the given metadata formats; views are not checked.
KernelRun hand_run(MidOperationKind kind, std::vector<ShardView> inputs, std::vector<TensorFormat> input_formats,
                   std::vector<ShardView> outputs, std::vector<TensorFormat> output_formats) {
  // The record has no operand groups and reuses gelu_work's provenance; nothing checks that the
  // formats match the views.
  return {std::nullopt, std::move(inputs), std::move(outputs),
          std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
              {std::move(input_formats), std::move(output_formats), {}}, std::move(kind), gelu_work})};
}

TEST(ViewOffset, OperandIndexOutOfRange) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned())};
  const KernelRun run = hand_run(gelu, {}, {}, {whole(shards[0])}, {format(Precision::f16())});
  // The run has no inputs, so input 0 is out of range, as is output 1.
  EXPECT_EQ(view_offset(run, MemoryOperand::input(0), shards), mismatch);
  EXPECT_EQ(view_offset(run, MemoryOperand::output(1), shards), mismatch);
  EXPECT_EQ(view_offset(run, MemoryOperand::output(0), shards), 0u);
}

TEST(ViewOffset, ZeroFillRangeMustLieInTheView) {
  const auto f8 = format(Precision::f8f143(0));
  // In these cases element numbers equal byte numbers: a view from 10 to 338 is 328 bytes and
  // starts at byte 10.
  const std::vector<BlockValue> shards{shard(0, dense({400}), owned(), 0, f8)};
  const auto fill = [&](uint32_t offset, uint32_t bytes, uint32_t rows, uint32_t stride, uint32_t start,
                        uint32_t end) {
    const MidOperationKind kind{MidOperationKind::FillZero{{offset, bytes, rows, stride}, false}};
    const KernelRun run = hand_run(kind, {}, {}, {ShardView{BlockValueId(0), {{0, start, end, end}}}}, {f8});
    return view_offset(run, MemoryOperand::output(0), shards);
  };
  const auto invalid = std::unexpected(KernelError::storage(StorageError::invalid_view()));
  // 8 + 64 + 2 x 128 = 328 bytes.
  EXPECT_EQ(fill(8, 64, 3, 128, 10, 338), 18u);
  // A 327-byte view is one byte short.
  EXPECT_EQ(fill(8, 64, 3, 128, 10, 337), invalid);
  // Offset 4 is not a multiple of 8.
  EXPECT_EQ(fill(4, 64, 1, 0, 10, 338), invalid);
  // One 64-byte row from offset 16 ends at 80, inside the view, and starts at 10 + 16 = 26.
  EXPECT_EQ(fill(16, 64, 1, 0, 10, 338), 26u);
  // No rows count as one row.
  EXPECT_EQ(fill(8, 64, 0, 128, 0, 72), 8u);
  // The fill needs 72 bytes, but only 71 are available.
  EXPECT_EQ(fill(8, 64, 0, 128, 0, 71), invalid);
}

TEST(ViewOffset, BlockMajorF16GemmOutputStaysInOneRowBlock) {
  const auto block = format(Precision::f16(), vyr_codegen::tensor::layout::ElementOrder::block_major(
                                                  {BlockMajorOrder::Kind::Matrix, 32, 16}));
  // A 64 x 16 FP16 shard. Since rows 16 to 47 cross a row block, each block spans 32 rows.
  const std::vector<BlockValue> shards{shard(0, dense({64, 16}), owned(), 0, block)};
  const auto at = [&](Precision multiply, Extents extents) {
    const MidOperationKind kind{MidOperationKind::Gemm{{}, multiply}};
    const KernelRun run = hand_run(kind, {}, {}, {ShardView{BlockValueId(0), std::move(extents)}}, {block});
    return view_offset(run, MemoryOperand::output(0), shards);
  };
  // Rows 32 to 63: the second row block, 32 x 16 elements in.
  EXPECT_EQ(at(Precision::f16(), {{0, 32, 64, 64}, {1, 0, 16, 16}}), 1024u);
  EXPECT_EQ(at(Precision::f16(), {{0, 0, 32, 32}, {1, 0, 16, 16}}), 0u);
  // Rows 16 to 47 leave the row block; rows 8 to 23 start off a 16-row step.
  EXPECT_EQ(at(Precision::f16(), {{0, 16, 48, 48}, {1, 0, 16, 16}}), mismatch);
  EXPECT_EQ(at(Precision::f16(), {{0, 8, 24, 24}, {1, 0, 16, 16}}), mismatch);
  // Fewer columns than the shard.
  EXPECT_EQ(at(Precision::f16(), {{0, 32, 64, 64}, {1, 0, 8, 8}}), mismatch);
  // One axis only.
  const std::vector<BlockValue> flat{shard(0, dense({64}), owned(), 0, block)};
  const KernelRun one_axis = hand_run(MidOperationKind{MidOperationKind::Gemm{{}, Precision::f16()}}, {}, {},
                                      {whole(flat[0])}, {block});
  // A one-axis view has no row axis, so missing_gemm_rows is reported before any other check.
  EXPECT_EQ(view_offset(one_axis, MemoryOperand::output(0), flat),
            std::unexpected(KernelError::missing_gemm_rows()));
}

TEST(Materialize, OperandOrderAndAddresses) {
  const auto f32 = format(Precision::f32());
  // Output 0 is the FP32 shard 2, and output 1 is shard 3.
  const std::vector<BlockValue> shards{shard(0, dense({4, 64}), owned()), shard(1, dense({4, 64}), owned()),
                                       shard(2, dense({4, 2}), owned(), 0, f32), shard(3, dense({4, 64}), owned())};
  MetadataCache cache;
  const MidOperationKind kind{MidOperationKind::AddLayerNormMoments{}};
  const auto run = KernelRun::bind(gelu_work, kind, views({whole(shards[0]), whole(shards[1])}),
                                   views({whole(shards[2]), whole(shards[3])}), shards, cache);
  ASSERT_TRUE(run.has_value()) << vyr_support::debug(run.error());
  const ShardAddresses placed{{BlockValueId(0), 0x50000},
                              {BlockValueId(1), 0x51000},
                              {BlockValueId(2), 0x52000},
                              {BlockValueId(3), 0x53000}};
  const auto step = materialize_kernel_run(*run, shards, placed, {});
  ASSERT_TRUE(step.has_value()) << vyr_support::debug(step.error());
  EXPECT_EQ(step->symbol, "add_layer_norm_moments");
  // Output 0's address is primary, and the operand list is input 0, input 1, then output 1.
  EXPECT_EQ(step->address, TileAddress::absolute(0x52000));
  EXPECT_EQ(step->addresses, (std::vector{TileAddress::absolute(0x50000), TileAddress::absolute(0x51000),
                                          TileAddress::absolute(0x53000)}));
  // The scalars come from the kernel call and equal the 4 x 64 input extents.
  EXPECT_EQ(step->scalars, (std::vector<uint32_t>{4, 64}));
  EXPECT_EQ(step->sample_before, std::nullopt);
  EXPECT_EQ(step->sample_after, std::nullopt);
}

TEST(Materialize, UnplacedOutputShard) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned()), shard(1, dense({4, 8}), owned())};
  MetadataCache cache;
  const auto run = KernelRun::bind(gelu_work, gelu, views({whole(shards[0])}), views({whole(shards[1])}), shards, cache);
  ASSERT_TRUE(run.has_value());
  // Shard 1, the output, has no placed address.
  EXPECT_EQ(materialize_kernel_run(*run, shards, ShardAddresses{{BlockValueId(0), 0x50000}}, {}),
            std::unexpected(KernelError::address(AddressError::unplaced_shard(1))));
  // With shard 1 at 0x50040, the whole-shard output view at offset 0 gets exactly that address.
  const auto step = materialize_kernel_run(*run, shards, {{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x50040}}, {});
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->address, TileAddress::absolute(0x50040));
}

TEST(Materialize, OverridesAddressShardsThroughRepeatPointers) {
  const std::vector<BlockValue> shards{shard(0, dense({4, 8}), owned()), shard(1, dense({4, 8}), owned()),
                                       shard(2, dense({2, 8}), shifted(1, 32))};
  MetadataCache cache;
  const auto run = KernelRun::bind(gelu_work, gelu, views({{BlockValueId(0), {{0, 2, 4, 4}, {1, 0, 8, 8}}}}),
                                   views({whole(shards[2])}), shards, cache);
  ASSERT_TRUE(run.has_value()) << vyr_support::debug(run.error());
  // Shard 1's override is relative(1, 8), and the output adds its 32-byte shift to give
  // relative(1, 40).
  const vyr_codegen::low::storage::AddressOverrides overrides{{BlockValueId(1), TileAddress::relative(1, 8)}};
  const auto step = materialize_kernel_run(*run, shards, {{BlockValueId(0), 0x50000}}, overrides);
  ASSERT_TRUE(step.has_value()) << vyr_support::debug(step.error());
  // The output lies 32 bytes into the storage of shard 1; the input's rows
  // 2 and 3 start 32 bytes into shard 0.
  EXPECT_EQ(step->address, TileAddress::relative(1, 40));
  // Rows 2 and 3 of the 4 x 8 FP16 input start 2 x 8 x 2 = 32 bytes in: 0x50000 + 0x20.
  EXPECT_EQ(step->addresses, (std::vector{TileAddress::absolute(0x50020)}));
  EXPECT_EQ(run->geometry().extents.size(), 2u);
  // The geometry refers to the record's first output format by reference rather than holding a
  // copy.
  EXPECT_EQ(&run->geometry().format, &run->metadata->requirements.outputs[0]);
}

TEST(Materialize, ReductionSeedIsStridedAndItsStrideIsTheLastScalar) {
  // Two partials of 8 x 32 in one AMP shard: partial 1's two column panels
  // are 256-byte rows 512 bytes apart.
  const auto amp = format(Precision::f16(), vyr_codegen::tensor::layout::ElementOrder::amp(AmpOrder::Left));
  const std::vector<BlockValue> shards{shard(0, dense({2, 8, 32}), owned(), 0, amp),
                                       shard(1, dense({2, 8, 32}), owned(), 0, amp),
                                       shard(2, dense({8, 32}), owned(), 0, amp)};
  MetadataCache cache;
  const MidOperationKind sum{MidOperationKind::ReductionSum{3}};
  // With three partials, the seed is partial 1 of shard 0, the other two are all of shard 1, and
  // the sum goes to shard 2.
  const auto run = KernelRun::bind(gelu_work, sum,
                                   views({{BlockValueId(0), {{0, 1, 2, 2}, {1, 0, 8, 8}, {2, 0, 32, 32}}},
                                          whole(shards[1])}),
                                   views({whole(shards[2])}), shards, cache);
  ASSERT_TRUE(run.has_value()) << vyr_support::debug(run.error());
  // The seed's first 256-byte row starts 256 bytes into shard 0, which gives its address 0x50000 +
  // 0x100 below.
  EXPECT_EQ(view_offset(*run, MemoryOperand::input(0), shards), 256u);
  const ShardAddresses placed{{BlockValueId(0), 0x50000}, {BlockValueId(1), 0x51000}, {BlockValueId(2), 0x52000}};
  const auto step = materialize_kernel_run(*run, shards, placed, {});
  ASSERT_TRUE(step.has_value()) << vyr_support::debug(step.error());
  EXPECT_EQ(step->symbol, "reduce_sum_f16");
  EXPECT_EQ(step->addresses, (std::vector{TileAddress::absolute(0x50100), TileAddress::absolute(0x51000)}));
  ASSERT_FALSE(step->scalars.empty());
  // The patched stride is the 512-byte spacing of the seed's rows in shard 0. The call built from
  // formats alone has another value, so the overwrite in materialisation is what sets it.
  EXPECT_EQ(step->scalars.back(), 512u);
  EXPECT_NE(run->call(nullptr)->scalars.back(), 512u);
}

}  // namespace
