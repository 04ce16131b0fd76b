/*
 * Checks the work-estimate formulas. Each case builds a one-tile program with ProfileProgram,
 * lowers it, passes tile 0's steps to append_work_estimate and compares the appended entries with
 * expected strings. A table of cases covers each kind's formula, its precision and alignment
 * branches, and the kinds without an estimate. Separate tests pin the softmax split decision
 * against f16_softmax_split_rows, show that runs holding non-kernel items get nothing, and check
 * the edge cases of view_elements.
 */
#include "vyr_codegen/package/profile_work.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/kernel/attention.hpp"
#include "vyr_codegen/package/profile_testing.hpp"

namespace vyr_codegen::package::profile_work {
namespace {

using namespace testing;  // NOLINT
using vyr_package::profile::ProfileMetadata;
using Kind = mid::MidOperationKind;

// The output precisions the formulas branch on. F8 is the one that selects the fp8 costs.
const Precision f8 = Precision::f8f143(0);
const Precision f16 = Precision::f16();
const Precision f32 = Precision::f32();

// The estimate entries of one run of the kernels `specs` on tile 0.
std::vector<ProfileMetadata> estimate(std::vector<KernelSpec> specs) {
  // Every spec goes to tile 0 in order, so the lowered steps form one run whose items are summed
  // together.
  ProfileProgram p;
  for (auto& spec : specs) p.kernel(0, std::move(spec));
  const low::LowGraph low = p.low();
  std::vector<ProfileMetadata> metadata;
  append_work_estimate(metadata, low, low.tiles[0].steps);
  return metadata;
}

// Gives the entries in the order append_work_estimate pushes them, since vector equality compares
// order.
std::vector<ProfileMetadata> entries(std::string useful, std::string physical, std::string basis) {
  return {{"usefulCycles", std::move(useful)},
          {"physicalWorkCycles", std::move(physical)},
          {"workEstimateBasis", std::move(basis)}};
}

// An output of 1 x 1 element (so the estimate is the per-element cost) over
// an input whose last axis is `inner` long.
KernelSpec unit(Kind kind, Precision output, uint32_t inner) {
  // Fills only kind and output. The output extents default to one 1 × 1 axis, so the useful and
  // physical counts equal the per-element cost.
  KernelSpec spec{kind, output};
  spec.inputs = {extents({{1, 1}, {inner, inner}})};
  return spec;
}

// The first field is passed as 64 in every case. The formula reads only the key columns and padded
// columns.
Kind softmax_kind(uint32_t key_columns, uint32_t padded) { return {Kind::AttentionSoftmax{64, key_columns, padded}}; }

struct Case {
  const char* name;
  std::vector<KernelSpec> run;
  // An empty vector also checks that a run without an estimate leaves the metadata empty.
  std::vector<ProfileMetadata> expected;  // empty: no estimate
};

// Copies of the basis strings in profile_work.cpp. Each one must match its literal exactly, or the
// cases fail.
constexpr const char* gelu = "GeLU arithmetic and optional FP8 conversion";
constexpr const char* bias_gelu = "bias add, MIX GeLU and optional FP8 conversion";
constexpr const char* add_norm = "residual add and layernorm arithmetic";
constexpr const char* layer_norm = "layernorm: FP32 statistics/normalization and affine arithmetic";
constexpr const char* moments = "layernorm: FP32 sum and centered squares, including vector accumulation";
constexpr const char* apply = "layernorm: normalization and affine arithmetic";
constexpr const char* reduction = "vector reduction add issue slots";
constexpr const char* add = "vector add issue slots";
constexpr const char* softmax = "softmax: arithmetic/conversion issue slots, excluding loads and row addressing";
constexpr const char* rearrange = "dense copy baseline: 8-byte load + store / 2 issue slots";
constexpr const char* gemm = "AMP FLOPs / VYR21 peak";
constexpr const char* padding = "padding initialization: no useful tensor work";

// Only the multiply precision matters, because it selects the peak of 256, 128 or 32 that the flop
// counts are divided by.
Kind gemm_kind(Precision multiply) {
  Kind::Gemm g{};
  g.multiply = multiply;
  return {g};
}

std::vector<Case> cases() {
  // 10 × 64 = 640 useful and 16 × 64 = 1024 physical elements. For example, Gelu at F8 gives 640 ×
  // 3.5 = 2240 and 1024 × 3.5 = 3584, and BiasGelu at F8 gives 2080 and 3328. GemmF32 divides by
  // 32 whatever its F8 output, and GemmLargeCounts gives 2^63 / 32 = 2^58 and 32 / 32 = 1.
  const Extents padded = extents({{10, 16}, {64, 64}});
  // Three useful and four physical rows of 40 columns padded to 48. At k = 40 each row costs 5 +
  // 58 + 32 = 95 at F16, giving 285 and 380. At F8 it costs 5 + 62 + 32 = 99, giving 297 and 396.
  // At k = 41 the leftover columns give 99 useful and 103 physical per row, so 297 and 412.
  const Extents softmax_rows = extents({{3, 4}, {40, 48}});
  // Other worked values: LayerNorm at F8 with an inner length of 128 gives 0.875 + 2 + 0.5.
  // Moments over 3 × 64 use row_base 2, giving 192 × 2 = 384, and AddMoments give 384 × 1.125 =
  // 432. Add at F32 over 25 of 32 gives 12.5 and 16, and two merged Adds over 100 give 50 + 50.
  // NegativeLogicalWidth expects 24, which is 3 per element over 8 physical elements. MixedRun
  // gives 3 + 0.25 = 3.25.
  return {
      {"GeluF16", {{Kind{Kind::Gelu{}}, f16, padded}}, entries("1920", "3072", gelu)},
      {"GeluF8", {{Kind{Kind::Gelu{}}, f8, padded}}, entries("2240", "3584", gelu)},
      {"GeluF32", {{Kind{Kind::Gelu{}}, f32, padded}}, entries("1920", "3072", gelu)},
      {"BiasGeluF8", {{Kind{Kind::BiasGelu{}}, f8, padded}}, entries("2080", "3328", bias_gelu)},
      {"BiasGeluF16", {{Kind{Kind::BiasGelu{}}, f16, padded}}, entries("1760", "2816", bias_gelu)},
      {"PaddingFill", {{Kind{Kind::FillZero{{}, true}}, f16, padded}}, entries("0", "0", padding)},
      {"TwoPaddingFills",
       {{Kind{Kind::FillZero{{}, true}}, f16, padded}, {Kind{Kind::FillZero{{}, true}}, f16, padded}},
       entries("0", "0", padding)},
      {"FillWithoutPaddingOnly", {{Kind{Kind::FillZero{{}, false}}, f16, padded}}, {}},
      {"GemmF16",
       {{gemm_kind(f16), f16, padded, {}, std::pair<uint64_t, uint64_t>{1048576, 2097152}}},
       entries("8192", "16384", gemm)},
      {"GemmF8",
       {{gemm_kind(f8), f16, padded, {}, std::pair<uint64_t, uint64_t>{1048576, 2097152}}},
       entries("4096", "8192", gemm)},
      {"GemmF32",
       {{gemm_kind(f32), f8, padded, {}, std::pair<uint64_t, uint64_t>{1048576, 2097152}}},
       entries("32768", "65536", gemm)},
      {"GemmWithoutCounts", {{gemm_kind(f16), f16, padded}}, {}},
      // Large sums stay positional: the shortest digits that read back as
      // 2^58, then zeros.
      {"GemmLargeCounts",
       {{gemm_kind(f32), f16, padded, {}, std::pair<uint64_t, uint64_t>{uint64_t{1} << 63, 32}}},
       entries("288230376151711740", "1", gemm)},
      // AddLayerNorm: wide inner (>= 96, multiple of 8), half aligned (multiple of 4, F16).
      {"AddLayerNormWideHalf", {unit(Kind{Kind::AddLayerNorm{}}, f16, 96)}, entries("3.125", "3.125", add_norm)},
      {"AddLayerNormNarrowHalf", {unit(Kind{Kind::AddLayerNorm{}}, f16, 88)}, entries("4.75", "4.75", add_norm)},
      {"AddLayerNormNotMultipleOf8", {unit(Kind{Kind::AddLayerNorm{}}, f16, 100)}, entries("4.75", "4.75", add_norm)},
      {"AddLayerNormWideF32", {unit(Kind{Kind::AddLayerNorm{}}, f32, 128)}, entries("3.875", "3.875", add_norm)},
      {"AddLayerNormOddF16", {unit(Kind{Kind::AddLayerNorm{}}, f16, 98)}, entries("5.5", "5.5", add_norm)},
      {"LayerNormWideHalf", {unit(Kind{Kind::LayerNorm{}}, f16, 128)}, entries("2.375", "2.375", layer_norm)},
      {"LayerNormWideF8", {unit(Kind{Kind::LayerNorm{}}, f8, 128)}, entries("3.375", "3.375", layer_norm)},
      {"LayerNormNarrowF32", {unit(Kind{Kind::LayerNorm{}}, f32, 88)}, entries("4", "4", layer_norm)},
      {"LayerNormWideF32At96", {unit(Kind{Kind::LayerNorm{}}, f32, 96)}, entries("2.875", "2.875", layer_norm)},
      // The inner length is the padded one: 100 logical columns stored as
      // 128 make wide rows.
      {"LayerNormInnerIsPhysical",
       {{Kind{Kind::LayerNorm{}}, f16, extents({{1, 1}}), {extents({{1, 1}, {100, 128}})}}},
       entries("2.375", "2.375", layer_norm)},
      // Without inputs the inner length is 0: not wide, but a multiple of 4.
      {"LayerNormWithoutInputs", {{Kind{Kind::LayerNorm{}}, f16}}, entries("3.5", "3.5", layer_norm)},
      // Moments count the first input's logical elements, padding excluded, on both sides.
      {"Moments",
       {{Kind{Kind::LayerNormMoments{}}, f32, extents({{3, 8}}), {extents({{3, 4}, {128, 128}})}}},
       entries("336", "336", moments)},
      {"AddMoments",
       {{Kind{Kind::AddLayerNormMoments{}}, f32, extents({{3, 8}}), {extents({{3, 4}, {128, 128}})}}},
       entries("432", "432", moments)},
      {"MomentsNarrow",
       {{Kind{Kind::LayerNormMoments{}}, f32, extents({{3, 8}}), {extents({{3, 4}, {64, 64}})}}},
       entries("384", "384", moments)},
      {"ApplyHalf", {unit(Kind{Kind::LayerNormApply{2}}, f16, 64)}, entries("1.5", "1.5", apply)},
      {"ApplyUnaligned", {unit(Kind{Kind::LayerNormApply{2}}, f16, 66)}, entries("2", "2", apply)},
      {"ApplyF32", {unit(Kind{Kind::LayerNormApply{2}}, f32, 64)}, entries("2", "2", apply)},
      {"ReductionF16", {unit(Kind{Kind::ReductionSum{5}}, f16, 1)}, entries("1", "1", reduction)},
      {"ReductionF32", {unit(Kind{Kind::ReductionSum{5}}, f32, 1)}, entries("2", "2", reduction)},
      {"ReductionOnePartial", {unit(Kind{Kind::ReductionSum{1}}, f32, 1)}, entries("0", "0", reduction)},
      {"ReductionNoPartials", {unit(Kind{Kind::ReductionSum{0}}, f32, 1)}, entries("0", "0", reduction)},
      {"ReductionF8", {unit(Kind{Kind::ReductionSum{5}}, f8, 1)}, {}},
      {"AddF16", {unit(Kind{Kind::Add{}}, f16, 1)}, entries("0.25", "0.25", add)},
      {"AddF32", {{Kind{Kind::Add{}}, f32, extents({{25, 32}})}}, entries("12.5", "16", add)},
      {"AddF8", {unit(Kind{Kind::Add{}}, f8, 1)}, {}},
      {"TwoMergedAdds",
       {{Kind{Kind::Add{}}, f32, extents({{100, 100}})}, {Kind{Kind::Add{}}, f32, extents({{100, 100}})}},
       entries("100", "100", add)},
      {"FlashAttention", {unit(Kind{Kind::FlashAttention{}}, f16, 64)}, {}},
      {"AttentionMerge", {unit(Kind{Kind::AttentionMerge{}}, f16, 64)}, {}},
      {"CopyKind", {unit(Kind{Kind::Copy{}}, f16, 64)}, {}},
      {"CastF8ToF16",
       {unit(Kind{Kind::Cast{f8, f16}}, f16, 1)},
       entries("0.25", "0.25", "one vector conversion / 4 elements")},
      {"CastF16ToF8",
       {unit(Kind{Kind::Cast{f16, f8}}, f8, 1)},
       entries("0.125", "0.125", "one vector conversion / 8 elements")},
      {"CastF16ToF32",
       {unit(Kind{Kind::Cast{f16, f32}}, f32, 1)},
       entries("0.5", "0.5", "one vector conversion / 2 elements")},
      {"CastF32ToF16",
       {unit(Kind{Kind::Cast{f32, f16}}, f16, 1)},
       entries("0.5", "0.5", "one vector conversion / 2 elements")},
      {"CastF32ToF8", {unit(Kind{Kind::Cast{f32, f8}}, f8, 1)}, {}},
      {"CastF8ToF32", {unit(Kind{Kind::Cast{f8, f32}}, f32, 1)}, {}},
      {"CastF16ToF16", {unit(Kind{Kind::Cast{f16, f16}}, f16, 1)}, {}},
      {"RearrangeF8", {unit(Kind{Kind::Rearrange{}}, f8, 1)}, entries("0.25", "0.25", rearrange)},
      {"RearrangeF16", {unit(Kind{Kind::Rearrange{}}, f16, 1)}, entries("0.5", "0.5", rearrange)},
      {"RearrangeF32", {unit(Kind{Kind::Rearrange{}}, f32, 1)}, entries("1", "1", rearrange)},
      // Softmax rows: 3 useful, 4 physical; k = 40: 2 blocks and 8 columns left.
      {"Softmax40", {{softmax_kind(40, 48), f16, softmax_rows}}, entries("285", "380", softmax)},
      {"Softmax41", {{softmax_kind(41, 48), f16, softmax_rows}}, entries("297", "412", softmax)},
      {"Softmax40F8", {{softmax_kind(40, 48), f8, softmax_rows}}, entries("297", "396", softmax)},
      // A single axis is a single row.
      {"SoftmaxOneAxis", {{softmax_kind(16, 16), f16, extents({{16, 16}})}}, entries("34", "34", softmax)},
      // The output's padding and a negative logical width count nothing.
      {"NegativeLogicalWidth", {{Kind{Kind::Gelu{}}, f16, Extents{{0, 8, 4, 16}}}}, entries("0", "24", gelu)},
      {"ViewWithoutAxes", {{Kind{Kind::Gelu{}}, f16, Extents{}}}, entries("3", "3", gelu)},
      // The sums add up, the basis is the last item's.
      {"MixedRun", {unit(Kind{Kind::Gelu{}}, f16, 1), unit(Kind{Kind::Add{}}, f16, 1)}, entries("3.25", "3.25", add)},
      // One item without an estimate drops the whole run's.
      {"RunWithUnknownItem", {unit(Kind{Kind::Gelu{}}, f16, 1), unit(Kind{Kind::FlashAttention{}}, f16, 1)}, {}},
  };
}

// Passes c.name to the failure message, so the first failing case is named.
TEST(AppendWorkEstimate, FormulaTable) {
  for (Case& c : cases()) {
    EXPECT_EQ(estimate(std::move(c.run)), c.expected) << c.name;
  }
}

TEST(AppendWorkEstimate, SoftmaxSplitRowsCostTenMorePerRow) {
  // Find a shape for which the kernel takes its split form: it exists only
  // from 128 key columns.
  const uint32_t k = 130;
  uint32_t rows = 0;
  // Tries row counts of 1, 2, 4 and so on up to 4096, and stops at the first that takes the split
  // form.
  for (uint32_t r = 1; r <= 4096 && rows == 0; r *= 2) {
    if (kernel::attention::f16_softmax_split_rows(r, k, 144)) rows = r;
  }
  ASSERT_NE(rows, 0u);
  // Checks that the 40 by 48 shape stays unsplit at the same row count. The split therefore
  // depends on the column counts and not only on the row count.
  ASSERT_FALSE(kernel::attention::f16_softmax_split_rows(rows, 40, 48));
  // 8 blocks of 29 and 2 columns left: unsplit 5 + 232 + 8 = 245 useful and
  // 5 + 232 + 8 = 245 physical per row, split 10 more.
  EXPECT_EQ(estimate({{softmax_kind(k, 144), f16, extents({{rows, rows}, {k, 144}})}}),
            entries(std::to_string(255 * rows), std::to_string(255 * rows), softmax));
}

// Had the split been decided on the 2 useful rows, the row cost would rise to 15 + 232 = 247. The
// expected 474 and 711 show that both sums use 237.
TEST(AppendWorkEstimate, SoftmaxSplitIsDecidedOnThePhysicalRows) {
  // With 128 key columns padded to 169 the kernel splits 2 rows but not 3,
  // and would split 3 rows with the column counts swapped.
  ASSERT_TRUE(kernel::attention::f16_softmax_split_rows(2, 128, 169));
  ASSERT_FALSE(kernel::attention::f16_softmax_split_rows(3, 128, 169));
  ASSERT_TRUE(kernel::attention::f16_softmax_split_rows(3, 169, 128));
  // 2 useful rows stored as 3, unsplit: 5 + 8 blocks of 29 = 237 per row.
  EXPECT_EQ(estimate({{softmax_kind(128, 169), f16, extents({{2, 3}, {128, 169}})}}),
            entries("474", "711", softmax));
}

// Adds two copies, an exchange, a checkpoint and a kernel to tile 0. The loop treats indices 0 to
// 3 as the non-kernel items.
TEST(AppendWorkEstimate, RunsThatAreNotKernelsGetNothing) {
  ProfileProgram p(1);
  p.copy_bytes(0, 64);
  p.copy_bytes(0, 64);
  p.exchange();
  p.checkpoint(0, 3);
  p.kernel(0, unit(Kind{Kind::Gelu{}}, f16, 1));
  const low::LowGraph low = p.low();
  const auto& items = low.tiles[0].steps;
  // Each metadata vector is seeded with one entry, so the check shows that nothing is appended and
  // nothing is removed.
  for (size_t i = 0; i < 4; ++i) {
    std::vector<ProfileMetadata> metadata{{"reason", "LocalCopy"}};
    append_work_estimate(metadata, low, std::span(items).subspan(i, 1));
    EXPECT_EQ(metadata, (std::vector<ProfileMetadata>{{"reason", "LocalCopy"}})) << i;
  }
  // A kernel followed by a copy: the copy stops the run.
  std::vector<ProfileMetadata> metadata;
  // The kernel's contribution has already been summed when the copy causes the early return, yet
  // no entries appear.
  const std::vector<TileOperation> kernel_then_copy{items[4], items[0]};
  append_work_estimate(metadata, low, kernel_then_copy);
  EXPECT_TRUE(metadata.empty());
  // The same kernel on its own does get its estimate, so the empty result above came only from the
  // copy.
  append_work_estimate(metadata, low, std::span(items).subspan(4, 1));
  EXPECT_EQ(metadata, entries("3", "3", gelu));
}

// The cases: no axes gives 1, logical widths 3 × 5 give 15, a start of 6 with an end of 5 counts
// 0, and a start of 5 with an end of 6 counts 1.
TEST(ViewElements, SaturatesAndCountsNegativeWidthsAsZero) {
  const low::graph::ShardView none{low::graph::BlockValueId(0), {}};
  EXPECT_EQ(view_elements(none), 1u);
  EXPECT_EQ(view_elements({low::graph::BlockValueId(0), extents({{3, 4}, {5, 8}})}), 15u);
  EXPECT_EQ(view_elements({low::graph::BlockValueId(0), Extents{{0, 6, 5, 8}}}), 0u);
  EXPECT_EQ(view_elements({low::graph::BlockValueId(0), Extents{{0, 5, 6, 8}}}), 1u);
  const uint32_t big = 0xFFFFFFFFu;
  // Three axes of 2^32 − 1 multiply to more than 2^64, so the product saturates instead of
  // wrapping.
  EXPECT_EQ(view_elements({low::graph::BlockValueId(0), extents({{big, big}, {big, big}, {big, big}})}), UINT64_MAX);
}

}  // namespace
}  // namespace vyr_codegen::package::profile_work
