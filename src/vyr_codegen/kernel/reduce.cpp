/*
 * Binds a `ReductionSum` of FP16 partial results into one output. With a single partial the kernel
 * is a plain copy of 8-byte words. Otherwise a seed input holds one partial and a second input
 * holds the rest, and the kernel adds them in blocks of `stride` elements. For a non-row-major
 * order, the inputs must stack the partials along a new first axis, and the stride comes from that
 * axis's byte spacing. `seed_span` repeats the element count and stride derivation on a bound
 * kernel run and checks that the seed's bytes form one regular strided span matching them.
 */
#include "vyr_codegen/kernel/reduce.hpp"

#include <limits>
#include <optional>

#include "vyr_codegen/kernel/build.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::reduce {

using binding::KernelError;
using low::graph::BlockValue;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

// The number of elements of a view: the product of its widths.
KernelResult<uint32_t> element_count(std::span<const ShardExtent> extents) {
  uint64_t count = 1;
  for (const ShardExtent& e : extents) {
    count = vyr_support::saturating_mul<uint64_t>(count, vyr_support::saturating_sub(e.physical_end, e.start));
  }
  if (count > u32_max) return std::unexpected(KernelError::element_count_overflow());
  return static_cast<uint32_t>(count);
}

uint32_t width(const ShardExtent& e) { return e.physical_width(); }

// Input 0 holds one partial and input 1 the others along a new first axis,
// both shaped like the output beyond it.
bool partial_major(const TensorStorage& seed, const TensorStorage& rest, const TensorStorage& output,
                   uint32_t partials) {
  const auto shaped_like_output = [&](const TensorStorage& input, uint32_t first) {
    if (input.extents.size() != output.extents.size() + 1 || width(input.extents[0]) != first) return false;
    for (size_t i = 0; i < output.extents.size(); ++i) {
      if (width(input.extents[i + 1]) != width(output.extents[i])) return false;
    }
    return true;
  };
  return shaped_like_output(rest, partials - 1) && shaped_like_output(seed, 1);
}

}  // namespace

KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects) {
  const auto* reduction = kind.get_if<MidOperationKind::ReductionSum>();
  if (reduction == nullptr) return mismatch();
  const uint32_t partials = reduction->partials;
  // A count of 0 also expects two inputs and is rejected further down.
  const size_t expected_inputs = partials == 1 ? 1 : 2;
  if (inputs.size() != expected_inputs) {
    return std::unexpected(KernelError::pointer_arity(expected_inputs, inputs.size()));
  }
  if (outputs.size() != 1) return mismatch();
  const TensorStorage& output = outputs.front();
  if (output.format.precision.kind != Precision::Kind::F16) return mismatch();
  const KernelResult<uint32_t> elements = element_count(output.extents);
  if (!elements) return std::unexpected(elements.error());
  const KernelResult<uint32_t> seed_elements = element_count(inputs[0].extents);
  if (!seed_elements) return std::unexpected(seed_elements.error());
  const uint32_t e = *elements;
  // The seed must hold exactly one output's worth of elements.
  if (*seed_elements != e) return mismatch();

  if (partials == 1) {
    // Four FP16 elements fill one 8-byte word, so e = 12 becomes a copy of 3 words.
    if (e % 4 != 0) return mismatch();
    return KernelCall::copy_u64(e / 4);
  }

  const KernelResult<uint32_t> rest_elements = element_count(inputs[1].extents);
  if (!rest_elements) return std::unexpected(rest_elements.error());
  // Computed in 64 bits, with 0 partials guarded, because e × (partials − 1) can pass 32 bits; the
  // rest input must hold exactly that many elements.
  const uint64_t others = uint64_t{e} * (partials == 0 ? 0 : partials - 1);
  if (others > u32_max || others != *rest_elements) return mismatch();
  if (partials == 0 || e % 8 != 0) {
    return std::unexpected(KernelError::unsupported_element_count("reduce_sum_f16", e, 8));
  }
  for (const TensorStorage& input : inputs) {
    if (input.format.layout.order != output.format.layout.order) return mismatch();
  }

  // Row-major output reduces as one block of all e elements; other orders take the stride from the
  // byte spacing of the rest input's first axis, halved for 2-byte FP16.
  uint32_t stride = e;
  if (!output.format.layout.order.is_row_major()) {
    if (!partial_major(inputs[0], inputs[1], output, partials)) return mismatch();
    const auto bytes = storage::traversal::contiguous_axis_stride(inputs[1], 0);
    if (!bytes) return mismatch();
    stride = *bytes / 2;
  }
  // Nonzero, a multiple of 8 and a divisor of e, so e / stride whole blocks are processed.
  if (stride == 0 || stride % 8 != 0 || e % stride != 0) return mismatch();
  // The kernel takes the spacing in bytes as well; a stride of 2^31
  // elements or more has no such spacing.
  if (uint64_t{stride} * 2 > u32_max) return std::unexpected(KernelError::element_count_overflow());

  if (objects != nullptr) objects->add_compilation({"reduce_add_f16.S", "reduce_add_f16", {}});
  // Example: 3 partials, e = stride = 96. Per block (12 × 3 + 54) × ⌈96/48⌉ + 192 = 372, and the
  // total 1 × 372 + 114 = 486 cycles. The arithmetic saturates.
  const uint64_t per_block = vyr_support::saturating_add<uint64_t>(
      vyr_support::saturating_mul<uint64_t>(12 * uint64_t{partials} + 54, vyr_support::div_ceil(stride, 48u)), 192);
  const uint64_t cycles =
      vyr_support::saturating_add<uint64_t>(vyr_support::saturating_mul<uint64_t>(e / stride, per_block), 114);
  // Scalars: other partials, elements, stride in elements and the same stride in bytes.
  return KernelCall::make("reduce_sum_f16", {partials - 1, e, stride, 2 * stride}, cycles);
}

KernelResult<StridedSpan> seed_span(const low::graph::KernelRun& run, std::span<const BlockValue> shards) {
  if (run.inputs.empty() || run.outputs.empty()) return mismatch();
  const low::graph::ShardView& view = run.inputs[0];
  // The seed must resolve to a storage root on its own tile and fit its shard.
  if (auto bound = view.bind(shards); !bound) return std::unexpected(KernelError::storage(bound.error()));
  const BlockValue& seed = shards[view.shard.index()];
  const TensorStorage seed_storage{seed.tensor_type.format, seed.extents};
  const auto traversal = storage::traversal::byte_traversal(seed_storage, view.extents, true);
  if (!traversal) return std::unexpected(KernelError::storage(traversal.error()));
  const std::optional<StridedSpan> span = traversal->regular_span();
  if (!span) return mismatch();

  const KernelResult<uint32_t> elements = element_count(run.outputs[0].extents);
  if (!elements) return std::unexpected(elements.error());
  const binding::KernelRequirements& requirements = run.metadata->requirements;
  if (requirements.outputs.empty()) return mismatch();
  // Mirrors the stride derivation in `call`, reading formats from the run's recorded requirements
  // and extents from the run's views.
  uint64_t stride = *elements;
  if (!requirements.outputs[0].layout.order.is_row_major()) {
    if (run.inputs.size() < 2 || requirements.inputs.size() < 2) return mismatch();
    const auto bytes = storage::traversal::contiguous_axis_stride({requirements.inputs[1], run.inputs[1].extents}, 0);
    if (!bytes) return std::unexpected(KernelError::storage(bytes.error()));
    stride = *bytes / 2;
  }
  // Offset and row stride must be 8-byte aligned, the rows must total 2E bytes, and with two or
  // more rows each row must be one block of 2 × stride bytes. Example: E = 96 and stride 48 give 2
  // rows of 96 bytes.
  if (span->offset % 8 != 0 || span->stride % 8 != 0 || uint64_t{span->bytes} * span->rows != 2 * uint64_t{*elements} ||
      (span->rows >= 2 && span->bytes != 2 * stride)) {
    return mismatch();
  }
  // With one row the span is one partial (2E bytes), so 2s fits 32 bits
  // whenever s is E; otherwise s is half a 32-bit byte stride.
  return StridedSpan{span->offset, span->bytes, span->rows,
                     span->rows == 1 ? static_cast<uint32_t>(2 * stride) : span->stride};
}

}  // namespace vyr_codegen::kernel::reduce
