#include "vyr_codegen/kernel/reduce.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/kernel/testing.hpp"

namespace {

using namespace vyr_codegen::kernel::testing;
using namespace vyr_codegen::kernel::reduce;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::kernel::build::KernelCompilation;
using vyr_codegen::kernel::build::KernelObjects;
using vyr_codegen::low::graph::BlockValue;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::ShardDefinition;
using vyr_codegen::storage::StorageError;

const auto mismatch = std::unexpected(KernelError::requirement_mismatch());

MidOperationKind sum(uint16_t partials) { return MidOperationKind{MidOperationKind::ReductionSum{partials}}; }

TEST(ReduceCall, OnePartialIsA64BitCopy) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents e = dense({32, 32});
  const TensorStorage inputs[] = {{f16, e}};
  const TensorStorage outputs[] = {{f16, e}};
  KernelObjects objects;
  EXPECT_EQ(call(sum(1), inputs, outputs, &objects), KernelCall::copy_u64(256));
  EXPECT_EQ(KernelCall::copy_u64(256).symbol, "copy_u64");
  EXPECT_TRUE(objects.units.empty());
  const Extents six = dense({6});
  const TensorStorage six_in[] = {{f16, six}};
  const TensorStorage six_out[] = {{f16, six}};
  EXPECT_EQ(call(sum(1), six_in, six_out, nullptr), mismatch);
}

TEST(ReduceCall, RowMajorPartialsBackToBack) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents out = dense({4096});
  const Extents rest = dense({3, 4096});
  const TensorStorage inputs[] = {{f16, out}, {f16, rest}};
  const TensorStorage outputs[] = {{f16, out}};
  KernelObjects objects;
  const auto result = call(sum(4), inputs, outputs, &objects);
  ASSERT_TRUE(result);
  // (12 x 4 + 54) x ceil(4096 / 48) + 192, once, plus 114.
  EXPECT_EQ(*result, KernelCall::make("reduce_sum_f16", {3, 4096, 4096, 8192}, 9078));
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{{"reduce_add_f16.S", "reduce_add_f16", {}}}));
  EXPECT_EQ(call(sum(4), inputs, outputs, nullptr), result);
  // Input 1 must hold exactly the other three partials.
  const Extents short_rest = dense({2, 4096});
  const TensorStorage short_inputs[] = {{f16, out}, {f16, short_rest}};
  EXPECT_EQ(call(sum(4), short_inputs, outputs, nullptr), mismatch);
}

TEST(ReduceCall, CyclesRoundThePartialStrideUpToWholeVectorsOf48) {
  const TensorFormat f16 = format(Precision::f16());
  struct Case {
    uint32_t stride;  // row-major partials: the stride is the element count
    uint64_t cycles;
  };
  // Two partials: (12 x 2 + 54) x ceil(s / 48) + 192 + 114.
  const Case cases[] = {{40, 78 * 1 + 306}, {48, 78 * 1 + 306}, {56, 78 * 2 + 306},
                        {88, 78 * 2 + 306}, {96, 78 * 2 + 306}, {104, 78 * 3 + 306}};
  for (const Case& c : cases) {
    const Extents out = dense({c.stride});
    const Extents rest = dense({1, c.stride});
    const TensorStorage inputs[] = {{f16, out}, {f16, rest}};
    const TensorStorage outputs[] = {{f16, out}};
    EXPECT_EQ(call(sum(2), inputs, outputs, nullptr),
              KernelCall::make("reduce_sum_f16", {1, c.stride, c.stride, 2 * c.stride}, c.cycles))
        << "s = " << c.stride;
  }
}

TEST(ReduceCall, ElementCountsNotDivisibleByEight) {
  const TensorFormat f16 = format(Precision::f16());
  const Extents out = dense({20});
  const Extents rest = dense({1, 20});
  const TensorStorage inputs[] = {{f16, out}, {f16, rest}};
  const TensorStorage outputs[] = {{f16, out}};
  const auto result = call(sum(2), inputs, outputs, nullptr);
  EXPECT_EQ(result, std::unexpected(KernelError::unsupported_element_count("reduce_sum_f16", 20, 8)));
  EXPECT_EQ(result.error().message(), "kernel reduce_sum_f16 requires an element count divisible by 8, got 20");
  // No partials at all: the second input must be empty, and nothing can run.
  const Extents none = dense({0, 16});
  const Extents sixteen = dense({16});
  const TensorStorage zero_inputs[] = {{f16, sixteen}, {f16, none}};
  const TensorStorage zero_outputs[] = {{f16, sixteen}};
  EXPECT_EQ(call(sum(0), zero_inputs, zero_outputs, nullptr),
            std::unexpected(KernelError::unsupported_element_count("reduce_sum_f16", 16, 8)));
}

TEST(ReduceCall, OperandChecks) {
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  const TensorFormat amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const Extents out = dense({16});
  const Extents other = dense({8});
  const Extents rest = dense({1, 16});
  const TensorStorage one[] = {{f16, out}};
  const TensorStorage two[] = {{f16, out}, {f16, rest}};
  const TensorStorage outputs[] = {{f16, out}};
  const TensorStorage two_outputs[] = {{f16, out}, {f16, out}};
  const auto one_of_two = call(sum(2), one, outputs, nullptr);
  EXPECT_EQ(one_of_two, std::unexpected(KernelError::pointer_arity(2, 1)));
  EXPECT_EQ(call(sum(1), two, outputs, nullptr), std::unexpected(KernelError::pointer_arity(1, 2)));
  EXPECT_EQ(call(sum(2), two, two_outputs, nullptr), mismatch);
  EXPECT_EQ(call(MidOperationKind{MidOperationKind::Add{}}, two, outputs, nullptr), mismatch);
  const TensorStorage f32_out[] = {{f32, out}};
  EXPECT_EQ(call(sum(2), two, f32_out, nullptr), mismatch);
  const TensorStorage short_seed[] = {{f16, other}, {f16, rest}};
  EXPECT_EQ(call(sum(2), short_seed, outputs, nullptr), mismatch);
  const TensorStorage mixed_orders[] = {{f16, out}, {amp, rest}};
  EXPECT_EQ(call(sum(2), mixed_orders, outputs, nullptr), mismatch);
  const Extents huge = dense({65536, 65536});
  const TensorStorage huge_out[] = {{f16, huge}};
  EXPECT_EQ(call(sum(2), two, huge_out, nullptr), std::unexpected(KernelError::element_count_overflow()));
  // The other partials would pass 2^32 elements.
  const Extents big = dense({65536, 32768});
  const Extents big_rest = dense({2, 65536, 32768});
  const TensorStorage big_in[] = {{f16, big}, {f16, big_rest}};
  const TensorStorage big_out[] = {{f16, big}};
  EXPECT_EQ(call(sum(3), big_in, big_out, nullptr), std::unexpected(KernelError::element_count_overflow()));
  // 2^31 elements per partial: the byte spacing of the partials, the
  // kernel's last scalar, does not fit 32 bits.
  const Extents one_more = dense({1, 65536, 32768});
  const TensorStorage pair_in[] = {{f16, big}, {f16, one_more}};
  EXPECT_EQ(call(sum(2), pair_in, big_out, nullptr), std::unexpected(KernelError::element_count_overflow()));
}

TEST(ReduceCall, AmpPartialStrideComesFromInputOne) {
  // AMP column panels lie outside the partial axis: each partial's panel of
  // 8 x 16 elements is 128 elements from the next partial's.
  const TensorFormat amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const Extents out = dense({8, 32});
  const Extents seed = dense({1, 8, 32});
  const Extents rest = dense({3, 8, 32});
  const TensorStorage inputs[] = {{amp, seed}, {amp, rest}};
  const TensorStorage outputs[] = {{amp, out}};
  // Two blocks of (12 x 4 + 54) x ceil(128 / 48) + 192, plus 114.
  EXPECT_EQ(call(sum(4), inputs, outputs, nullptr),
            KernelCall::make("reduce_sum_f16", {3, 256, 128, 256}, 2 * (102 * 3 + 192) + 114));
}

TEST(ReduceCall, PartialStrideMustDivideTheElementCount) {
  // FP32 partials in block-major storage: one partial is 2E FP16 elements
  // further on, which does not divide E.
  const TensorFormat out_format = format(Precision::f16(), block_matrix(16));
  const TensorFormat wide = format(Precision::f32(), block_matrix(16));
  const Extents out = dense({16, 16});
  const Extents seed = dense({1, 16, 16});
  const Extents rest = dense({3, 16, 16});
  const TensorStorage inputs[] = {{wide, seed}, {wide, rest}};
  const TensorStorage outputs[] = {{out_format, out}};
  EXPECT_EQ(call(sum(4), inputs, outputs, nullptr), mismatch);
}

TEST(ReduceCall, NonRowMajorPartialsMustBePartialMajor) {
  const TensorFormat amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const Extents out = dense({8, 32});
  const struct {
    const char* name;
    Extents seed;
    Extents rest;
  } cases[] = {
      {"rest without partial axis", dense({1, 8, 32}), dense({24, 32})},
      {"rest with other widths", dense({1, 8, 32}), dense({3, 4, 64})},
      {"seed with two partials", dense({2, 4, 32}), dense({3, 8, 32})},
  };
  const TensorStorage outputs[] = {{amp, out}};
  for (const auto& c : cases) {
    const TensorStorage inputs[] = {{amp, c.seed}, {amp, c.rest}};
    EXPECT_EQ(call(sum(4), inputs, outputs, nullptr), mismatch) << c.name;
  }
}

// A reduction run over a seed view of shard 0 with a row-major output of
// `elements` FP16 elements.
vyr_codegen::low::graph::KernelRun seed_run(Extents seed_view, uint32_t elements, TensorFormat seed_format) {
  const TensorFormat f16 = format(Precision::f16());
  return run(sum(2), {view(0, std::move(seed_view)), view(1, dense({1, elements}))}, {seed_format, f16},
             {view(2, dense({elements}))}, {f16});
}

TEST(SeedSpan, OneContiguousPartial) {
  const TensorFormat f16 = format(Precision::f16());
  const std::vector<BlockValue> shards{shard(0, f16, dense({3, 16}))};
  const auto span = seed_span(seed_run(Extents{{0, 1, 2, 2}, {1, 0, 16, 16}}, 16, f16), shards);
  EXPECT_EQ(span, (StridedSpan{32, 32, 1, 32}));
}

TEST(SeedSpan, RowsMustBeOnePartialStrideLong) {
  // Two rows of 8 elements of a 16-wide shard, but with a row-major output
  // the partial stride is the whole partial (16 elements).
  const TensorFormat f16 = format(Precision::f16());
  const std::vector<BlockValue> shards{shard(0, f16, dense({4, 16}))};
  EXPECT_EQ(seed_span(seed_run(Extents{{0, 0, 2, 2}, {1, 0, 8, 8}}, 16, f16), shards), mismatch);
  // Rows that are not one regular set.
  const std::vector<BlockValue> cube{shard(0, f16, dense({2, 4, 4}))};
  EXPECT_EQ(seed_span(seed_run(Extents{{0, 0, 2, 2}, {1, 0, 2, 2}, {2, 0, 2, 2}}, 8, f16), cube), mismatch);
  // The span must hold exactly one partial.
  EXPECT_EQ(seed_span(seed_run(Extents{{0, 1, 2, 2}, {1, 0, 16, 16}}, 8, f16), shards), mismatch);
}

TEST(SeedSpan, AmpSeedSpreadOverPanels) {
  // Four partials of 8 x 32 in one AMP shard: partial 1's two column panels
  // are 256-byte rows 1024 bytes apart; the partial stride is 128 elements.
  const TensorFormat amp = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const std::vector<BlockValue> shards{shard(0, amp, dense({4, 8, 32}))};
  const auto r = run(sum(4), {view(0, Extents{{0, 1, 2, 2}, {1, 0, 8, 8}, {2, 0, 32, 32}}), view(1, dense({3, 8, 32}))},
                     {amp, amp}, {view(2, dense({8, 32}))}, {amp});
  EXPECT_EQ(seed_span(r, shards), (StridedSpan{256, 256, 2, 1024}));
}

TEST(SeedSpan, StorageChecks) {
  const TensorFormat f16 = format(Precision::f16());
  const auto wrong_shard = std::unexpected(KernelError::storage(StorageError::wrong_shard()));
  const auto invalid_view = std::unexpected(KernelError::storage(StorageError::invalid_view()));
  const Extents whole = dense({1, 16});
  const auto r = seed_run(whole, 16, f16);
  // No shard 0, or a shard whose id is not its index.
  EXPECT_EQ(seed_span(r, {}), wrong_shard);
  std::vector<BlockValue> renumbered{shard(1, f16, whole)};
  EXPECT_EQ(seed_span(r, renumbered), wrong_shard);
  // An alias of a shard that does not exist.
  std::vector<BlockValue> dangling{shard(0, f16, whole)};
  dangling[0].definition = {ShardDefinition::Alias{BlockValueId(7)}};
  EXPECT_EQ(seed_span(r, dangling), wrong_shard);
  // Aliases through a shifted alias to a root on the same tile are fine.
  std::vector<BlockValue> chain{shard(0, f16, whole), shard(1, f16, whole), shard(2, f16, whole)};
  chain[0].definition = {ShardDefinition::ShiftedAlias{BlockValueId(1), 64}};
  chain[1].definition = {ShardDefinition::WritableAlias{BlockValueId(2)}};
  EXPECT_EQ(seed_span(r, chain), (StridedSpan{0, 32, 1, 32}));
  // ... but not to a root on another tile,
  chain[2].tile = 1;
  EXPECT_EQ(seed_span(r, chain), invalid_view);
  // ... nor around a cycle.
  std::vector<BlockValue> cycle{shard(0, f16, whole), shard(1, f16, whole)};
  cycle[0].definition = {ShardDefinition::Alias{BlockValueId(1)}};
  cycle[1].definition = {ShardDefinition::Alias{BlockValueId(0)}};
  EXPECT_EQ(seed_span(r, cycle), invalid_view);
  // A view outside its shard.
  const std::vector<BlockValue> small{shard(0, f16, dense({1, 8}))};
  EXPECT_EQ(seed_span(r, small), invalid_view);
}

}  // namespace
