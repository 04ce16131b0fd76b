/*
 * Estimates the cycles that a merged run of kernel items should take, for profiling.
 * append_work_estimate walks the run's items and looks up each kernel run in the low graph.
 * contribution turns each run into useful and physical cycle counts: it reads the run's output and
 * input views through shape_of, then applies a fixed formula chosen by the operation kind and
 * precision. The sums and the last item's basis string become three metadata entries. An item that
 * is not a kernel, or a kind without a formula, leaves the metadata unchanged.
 */
#include "vyr_codegen/package/profile_work.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "vyr_codegen/kernel/attention.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::package::profile_work {

using low::TileOperation;
using low::graph::KernelRun;
using low::graph::ShardView;
using PrecisionKind = tensor::layout::Precision::Kind;
using Kind = mid::MidOperationKind;

// Starts at 1, so a view without axes counts as one element. saturating_mul keeps a product that
// would overflow at UINT64_MAX instead of wrapping.
uint64_t view_elements(const ShardView& view) {
  uint64_t product = 1;
  for (const auto& extent : view.extents)
    product = vyr_support::saturating_mul<uint64_t>(product, extent.logical_width());
  return product;
}

namespace {

// Same product as view_elements, but over physical widths, so padding is counted; it also
// saturates.
uint64_t physical_elements(const ShardView& view) {
  uint64_t product = 1;
  for (const auto& extent : view.extents)
    product = vyr_support::saturating_mul<uint64_t>(product, extent.physical_width());
  return product;
}

// What the formulas read of one kernel run.
struct RunShape {
  // Doubles, so that fractional per-element costs such as 0.125 scale without rounding.
  double useful = 0;    // elements of the first output
  double physical = 0;  // padded elements of the first output
  // Stays 0 when the run has no input or the first input has no axes. 0 is not wide, but it is a
  // multiple of 4.
  uint32_t inner = 0;   // padded length of the first input's last axis
  // Taken from the first required output format, not from the view.
  PrecisionKind output = PrecisionKind::F16;

  // Rows of at least 96 elements in whole 8-element vectors.
  bool wide_inner() const { return inner >= 96 && inner % 8 == 0; }
  // FP16 rows in whole 4-element vectors.
  bool half_aligned() const { return inner % 4 == 0 && output == PrecisionKind::F16; }
  // Per-element row cost shared by LayerNorm and the moments kinds: 0.875 on wide rows, 2
  // otherwise.
  double row_base() const { return wide_inner() ? 0.875 : 2.0; }
  // For example, F16 rows of 64 cost 1.5, while rows of 66, or F32 output, cost 2.
  double normalisation() const { return half_aligned() ? 1.5 : 2.0; }
};

// Both checks are fatal rather than skipping the estimate, because every profiled kernel run is
// expected to carry an output view and an output format.
RunShape shape_of(const KernelRun& run) {
  if (run.outputs.empty()) vyr_support::fatal("profiled kernel run has no output view");
  if (!run.metadata || run.metadata->requirements.outputs.empty()) {
    vyr_support::fatal("profiled kernel run has no output format");
  }
  RunShape shape;
  shape.useful = static_cast<double>(view_elements(run.outputs.front()));
  shape.physical = static_cast<double>(physical_elements(run.outputs.front()));
  // The inner length is the padded one: a 100-column axis stored as 128 counts as 128 and is
  // therefore wide.
  if (!run.inputs.empty() && !run.inputs.front().extents.empty()) {
    shape.inner = run.inputs.front().extents.back().physical_width();
  }
  shape.output = run.metadata->requirements.outputs.front().precision.kind;
  return shape;
}

struct Contribution {
  double useful = 0;
  double physical = 0;
  // Always points at a string literal, so the pointer stays valid after the Contribution is
  // returned and copied.
  const char* basis = "";
};

// Applies the same per-element cost to both the useful and the padded element counts.
Contribution per_element(const RunShape& shape, double cost, const char* basis) {
  return {shape.useful * cost, shape.physical * cost, basis};
}

// The softmax's row cost: a fixed row overhead (larger when rows are split),
// 16-column blocks, and the columns left over, whose padded tail is
// processed in pairs.
Contribution softmax(const KernelRun& run, const RunShape& shape, const Kind::AttentionSoftmax& kind) {
  const auto& extents = run.outputs.front().extents;
  uint64_t useful_rows = 1;
  uint64_t physical_rows = 1;
  // Multiplies every axis except the last into a row count, so a single-axis view is one row.
  for (size_t a = 0; a + 1 < extents.size(); ++a) {
    useful_rows = vyr_support::saturating_mul<uint64_t>(useful_rows, extents[a].logical_width());
    physical_rows = vyr_support::saturating_mul<uint64_t>(physical_rows, extents[a].physical_width());
  }
  // The split is decided on the physical row count. 2 useful rows stored as 3 take the unsplit
  // form when 3 rows do not split.
  const bool split =
      kernel::attention::f16_softmax_split_rows(physical_rows, kind.key_columns, kind.padded_key_columns);
  const double row = split ? 15 : 5;
  const uint32_t k = kind.key_columns;
  // Integer division counts whole 16-column blocks. For k = 40 that is 2 blocks, costing 58 at F16
  // or 62 at F8.
  const double blocks = static_cast<double>(k / 16) * (shape.output == PrecisionKind::F8F143 ? 31 : 29);
  const uint32_t rest = k % 16;
  const double useful_row = row + blocks + 4.0 * rest;
  // Padded leftover columns are charged in pairs. For k = 41, 9 leftover columns cost 36 useful
  // but 8 × 5 = 40 physical, giving 99 and 103 per row with 2 blocks.
  const double physical_row = row + blocks + 8.0 * ((rest + 1) / 2);
  return {static_cast<double>(useful_rows) * useful_row, static_cast<double>(physical_rows) * physical_row,
          "softmax: arithmetic/conversion issue slots, excluding loads and row addressing"};
}

std::optional<Contribution> contribution(const KernelRun& run) {
  const RunShape shape = shape_of(run);
  const Kind& kind = run.metadata->kind;
  // Every fp8 branch below tests the output precision. Only Gemm and Cast read the operation's own
  // precisions.
  const bool fp8 = shape.output == PrecisionKind::F8F143;
  if (const auto* fill = kind.get_if<Kind::FillZero>()) {
    // A fill that is not padding-only has no estimate. A padding-only fill counts zero on both
    // sides, so it still produces entries.
    if (!fill->padding_only) return std::nullopt;
    return Contribution{0, 0, "padding initialization: no useful tensor work"};
  }
  if (const auto* gemm = kind.get_if<Kind::Gemm>()) {
    // Without counts the Gemm has no estimate. The first count gives the useful cycles and the
    // second gives the physical cycles, each divided by the peak. For example, 1048576 / 128 =
    // 8192 at F16.
    if (!run.flops) return std::nullopt;
    // Multiply-accumulate throughput of the whole tile per cycle.
    const double peak = gemm->multiply.kind == PrecisionKind::F8F143 ? 256
                        : gemm->multiply.kind == PrecisionKind::F16  ? 128
                                                                     : 32;
    return Contribution{static_cast<double>(run.flops->first) / peak, static_cast<double>(run.flops->second) / peak,
                        "AMP FLOPs / VYR21 peak"};
  }
  if (kind.is<Kind::Gelu>()) return per_element(shape, fp8 ? 3.5 : 3.0, "GeLU arithmetic and optional FP8 conversion");
  if (kind.is<Kind::BiasGelu>()) {
    return per_element(shape, fp8 ? 3.25 : 2.75, "bias add, MIX GeLU and optional FP8 conversion");
  }
  if (kind.is<Kind::AddLayerNorm>()) {
    // For example, an F16 inner length of 96 gives 1.375 + 1.5 + 0.25 = 3.125, and an inner length
    // of 98 gives 3 + 2 + 0.5 = 5.5.
    const double cost =
        (shape.wide_inner() ? 1.375 : 3.0) + shape.normalisation() + (shape.half_aligned() ? 0.25 : 0.5);
    return per_element(shape, cost, "residual add and layernorm arithmetic");
  }
  if (kind.is<Kind::LayerNorm>()) {
    return per_element(shape, shape.row_base() + shape.normalisation() + (fp8 ? 0.5 : 0.0),
                       "layernorm: FP32 statistics/normalization and affine arithmetic");
  }
  if (kind.is<Kind::LayerNormMoments>() || kind.is<Kind::AddLayerNormMoments>()) {
    // Counted over the input rows, which the moments reduce away.
    const double elements = run.inputs.empty() ? 1.0 : static_cast<double>(view_elements(run.inputs.front()));
    const double cost = shape.row_base() + (kind.is<Kind::AddLayerNormMoments>() ? 0.25 : 0.0);
    return Contribution{elements * cost, elements * cost,
                        "layernorm: FP32 sum and centered squares, including vector accumulation"};
  }
  if (kind.is<Kind::LayerNormApply>()) {
    return per_element(shape, shape.normalisation(), "layernorm: normalization and affine arithmetic");
  }
  if (const auto* sum = kind.get_if<Kind::ReductionSum>()) {
    if (fp8) return std::nullopt;
    // n partials need n − 1 adds, and 0 partials count as 0. F16 packs 4 lanes per add and other
    // precisions pack 2, so 5 partials cost 1 at F16 and 2 at F32.
    const double adds = sum->partials > 0 ? sum->partials - 1 : 0;
    return per_element(shape, adds / (shape.output == PrecisionKind::F16 ? 4 : 2), "vector reduction add issue slots");
  }
  if (kind.is<Kind::Add>()) {
    if (fp8) return std::nullopt;
    return per_element(shape, shape.output == PrecisionKind::F16 ? 0.25 : 0.5, "vector add issue slots");
  }
  if (const auto* attention = kind.get_if<Kind::AttentionSoftmax>()) return softmax(run, shape, *attention);
  if (const auto* cast = kind.get_if<Kind::Cast>()) {
    const PrecisionKind from = cast->from.kind;
    const PrecisionKind to = cast->to.kind;
    if (from == PrecisionKind::F8F143 && to == PrecisionKind::F16) {
      return per_element(shape, 0.25, "one vector conversion / 4 elements");
    }
    if (from == PrecisionKind::F16 && to == PrecisionKind::F8F143) {
      return per_element(shape, 0.125, "one vector conversion / 8 elements");
    }
    if ((from == PrecisionKind::F16 && to == PrecisionKind::F32) ||
        (from == PrecisionKind::F32 && to == PrecisionKind::F16)) {
      return per_element(shape, 0.5, "one vector conversion / 2 elements");
    }
    return std::nullopt;
  }
  if (kind.is<Kind::Rearrange>()) {
    // Cost per element is 0.25 for F8, 0.5 for F16 and 1 for any other output.
    const double cost = fp8 ? 0.25 : shape.output == PrecisionKind::F16 ? 0.5 : 1.0;
    return per_element(shape, cost, "dense copy baseline: 8-byte load + store / 2 issue slots");
  }
  // Copy, FlashAttention, AttentionMerge and Repeat have no closed formula.
  return std::nullopt;
}

}  // namespace

// An empty span still appends all three entries, with zero sums.
void append_work_estimate(std::vector<vyr_package::profile::ProfileMetadata>& metadata, const low::LowGraph& low,
                          std::span<const TileOperation> items) {
  double useful = 0;
  double physical = 0;
  const char* basis = "";
  for (const TileOperation& item : items) {
    const auto* kernel = std::get_if<TileOperation::Kernel>(&item.value);
    // Returns before pushing anything, so the sums gathered from earlier items are dropped and
    // metadata is left as it was.
    if (kernel == nullptr) return;
    const auto& kernels = low.graph->kernels;
    if (kernel->kernel.index() >= kernels.size()) vyr_support::fatal("profiled kernel run lies outside the tile graph");
    const std::optional<Contribution> part = contribution(kernels[kernel->kernel.index()]);
    // One item without a formula drops the estimate for the whole run.
    if (!part) return;
    useful += part->useful;
    physical += part->physical;
    // Overwritten on each item, so a mixed run reports the basis of its last kernel.
    basis = part->basis;
  }
  metadata.push_back({"usefulCycles", vyr_support::float_display(useful, false)});
  metadata.push_back({"physicalWorkCycles", vyr_support::float_display(physical, false)});
  metadata.push_back({"workEstimateBasis", basis});
}

}  // namespace vyr_codegen::package::profile_work
