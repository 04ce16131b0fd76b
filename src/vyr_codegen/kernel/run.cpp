/*
 * Binds kernel runs to tile storage and turns bound runs into supervisor compute steps.
 * `KernelRun::bind` binds every view and requires it to lie on the tile of output 0's root shard.
 * It then shares or creates a metadata record keyed by provenance, kind and operand formats,
 * confirms that a kernel call exists, and computes each operand's offset with `view_offset`, so
 * bad views fail at bind time. `materialize_kernel_run` repeats `view_offset` for each operand and
 * resolves the offsets to tile addresses. For multi-partial reductions it also writes the seed's
 * stride into the call's last scalar.
 */
#include "vyr_codegen/kernel/run.hpp"

#include <algorithm>

#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/kernel/reduce.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::kernel::run {

using binding::KernelError;
using binding::KernelRequirements;
using low::graph::KernelRunMetadata;
using low::graph::ShardView;
using storage::StorageError;
using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;

namespace {

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

// The seed of a reduction with two or more partials is a strided span.
bool is_seeded_reduction(const MidOperationKind& kind) {
  // Sums of zero or one partial take the ordinary single-span path below; only two or more
  // partials have a strided seed.
  const auto* reduction = kind.get_if<MidOperationKind::ReductionSum>();
  return reduction != nullptr && reduction->partials >= 2;
}

// These groups are only stored in the metadata record. Gemm pairs output 0 with input 0, and a
// one-partial sum pairs input 0 with output 0. Every other kind, including sums of two or more
// partials, gets none.
std::vector<std::vector<MemoryOperand>> operand_groups(const MidOperationKind& kind) {
  if (kind.is<MidOperationKind::Gemm>()) return {{MemoryOperand::output(0), MemoryOperand::input(0)}};
  const auto* reduction = kind.get_if<MidOperationKind::ReductionSum>();
  if (reduction != nullptr && reduction->partials == 1) return {{MemoryOperand::input(0), MemoryOperand::output(0)}};
  return {};
}

// Indexes `shards` directly by each view's shard id, so every view must already be bound;
// `KernelRun::bind` binds them all before it searches the cache. The format compared is that of
// the view's own shard, not of its root.
bool formats_match(const std::vector<TensorFormat>& formats, const std::vector<ShardView>& views,
                   std::span<const BlockValue> shards) {
  if (formats.size() != views.size()) return false;
  for (size_t i = 0; i < views.size(); ++i) {
    if (!(formats[i] == shards[views[i].shard.index()].tensor_type.format)) return false;
  }
  return true;
}

// Has the same bound-views precondition as `formats_match`; the result becomes a new record's
// requirements.
std::vector<TensorFormat> formats_of(const std::vector<ShardView>& views, std::span<const BlockValue> shards) {
  std::vector<TensorFormat> out;
  out.reserve(views.size());
  for (const ShardView& view : views) out.push_back(shards[view.shard.index()].tensor_type.format);
  return out;
}

// The offset of a block-major FP16 GEMM output: the view must cover whole
// columns and stay within one row block, starting on a 16-row boundary.
KernelResult<uint32_t> blocked_output_offset(const KernelRun& run, const ShardView& view, const BlockValue& shard,
                                             const tensor::layout::BlockMajorOrder& order,
                                             const storage::traversal::ByteTraversal& traversal) {
  const size_t n = view.extents.size();
  if (n < 2 || shard.extents.size() != n) return std::unexpected(KernelError::missing_gemm_rows());
  // A transposed block-major order swaps the two trailing axes, so the row axis r is the last axis
  // and the column axis c the one before it.
  const bool transposed = order.kind == tensor::layout::BlockMajorOrder::Kind::TransposedMatrix;
  const size_t r = transposed ? n - 1 : n - 2;
  const size_t c = transposed ? n - 2 : n - 1;
  // The view must span the shard's whole column axis.
  if (view.extents[c] != shard.extents[c]) return mismatch();
  const KernelResult<uint32_t> rows = gemm::gemm_rows(run.geometry());
  if (!rows) return std::unexpected(rows.error());
  // The GEMM row count of the run's geometry must itself be a multiple of 16.
  if (*rows % 16 != 0) return mismatch();
  // s and e are the view's first row and one-past-last row, relative to the shard. With a row
  // block of 32, rows 32 to 63 give s = 32 and e = 64, and 32 / 32 = 63 / 32 = 1, so they pass.
  // Rows 16 to 47 give blocks 0 and 1 and fail, and rows 8 to 23 fail the 16-row step.
  const uint32_t s = view.extents[r].start - shard.extents[r].start;
  const uint32_t e = view.extents[r].physical_end - shard.extents[r].start;
  if (e <= s || s % 16 != 0 || s / order.row_block != (e - 1) / order.row_block) return mismatch();
  // Only the first byte span gives the offset; unlike the generic path, the view is not required
  // to be a single span.
  storage::traversal::SpanIter spans = traversal.spans();
  const std::optional<storage::ByteSpan> first = spans.next();
  if (!first) return std::unexpected(KernelError::fragmented_view(view.shard.value, 0));
  return first->offset;
}

}  // namespace

KernelResult<uint32_t> view_offset(const KernelRun& run, MemoryOperand operand, std::span<const BlockValue> shards) {
  const bool output = operand.kind == MemoryOperand::Kind::Output;
  const std::vector<ShardView>& views = output ? run.outputs : run.inputs;
  // An index past the run's inputs or outputs is a requirement mismatch, not a storage error.
  if (operand.index >= views.size()) return mismatch();
  const ShardView& view = views[operand.index];
  const auto bound = view.bind(shards);
  // Binding failures of the view are reported as storage errors.
  if (!bound) return std::unexpected(KernelError::storage(bound.error()));
  const BlockValue& shard = bound->shard;
  const MidOperationKind& kind = run.metadata->kind;

  // This is handled before any traversal, because the seed of a multi-partial sum is a strided set
  // of rows that the single-span rule below would reject.
  if (operand == MemoryOperand::input(0) && is_seeded_reduction(kind)) {
    const KernelResult<storage::traversal::StridedSpan> seed = reduce::seed_span(run, shards);
    if (!seed) return std::unexpected(seed.error());
    return seed->offset;
  }

  // The traversal uses the shard's own format and extents, so the offset is relative to that
  // shard's storage; aliases are resolved only later, by `resolve_address`.
  const auto traversal = storage::traversal::byte_traversal({shard.tensor_type.format, shard.extents}, view.extents,
                                                            true);
  if (!traversal) return std::unexpected(KernelError::storage(traversal.error()));

  // Only output 0 of a GEMM that multiplies in FP16, and whose first required output format has an
  // order in the GEMM output group, goes to `blocked_output_offset`.
  if (operand == MemoryOperand::output(0)) {
    const auto* gemm = kind.get_if<MidOperationKind::Gemm>();
    const std::vector<TensorFormat>& formats = run.metadata->requirements.outputs;
    if (gemm != nullptr && gemm->multiply == tensor::layout::Precision::f16() && !formats.empty() &&
        formats[0].layout.order.gemm_output_group()) {
      return blocked_output_offset(run, view, shard, *formats[0].layout.order.block_major(), *traversal);
    }
  }

  const std::optional<storage::traversal::Summary> summary = traversal->summary();
  // Every other operand must be exactly one contiguous byte span. The error carries the span
  // count, or 0 when the traversal has no summary.
  if (!summary || summary->spans != 1) {
    return std::unexpected(KernelError::fragmented_view(view.shard.value, summary ? summary->spans : 0));
  }
  const uint32_t offset = summary->first.offset;
  if (operand == MemoryOperand::output(0)) {
    // A zero fill's output offset is moved on to the fill's first byte. The fill covers `rows`
    // rows of `bytes` bytes, `stride` apart, with zero rows counted as one. It must end inside the
    // view's span, and its offset within the view must be a multiple of 8. Offset 8, 64 bytes, 3
    // rows and stride 128 end at 8 + 64 + 2 x 128 = 328.
    if (const auto* fill = kind.get_if<MidOperationKind::FillZero>()) {
      const auto& range = fill->range;
      const uint64_t end = uint64_t{range.offset} + range.bytes +
                           uint64_t{std::max<uint32_t>(range.rows, 1) - 1} * range.stride;
      if (range.offset % 8 != 0 || end > summary->first.bytes) {
        return std::unexpected(KernelError::storage(StorageError::invalid_view()));
      }
      // The sum is taken in 64 bits, so a result past 32 bits is reported as an address overflow
      // instead of wrapping.
      const uint64_t start = uint64_t{offset} + range.offset;
      if (start > UINT32_MAX) return std::unexpected(KernelError::address(low::storage::AddressError::overflow()));
      return static_cast<uint32_t>(start);
    }
  }
  return offset;
}

KernelResult<supervisor::TileStep::Compute> materialize_kernel_run(
    const KernelRun& run, std::span<const BlockValue> shards, const low::storage::ShardAddresses& shard_addresses,
    const low::storage::AddressOverrides& address_overrides) {
  // The call is built without collecting compilation units (null objects), as in `bind`.
  KernelResult<binding::KernelCall> call = run.call(nullptr);
  if (!call) return std::unexpected(std::move(call.error()));
  // The call's scalars come from formats and extents, but the seed's real stride depends on where
  // the seed sits in its shard, so it is overwritten here. For an AMP seed the patched value can
  // differ from the call's own.
  if (is_seeded_reduction(run.metadata->kind)) {
    const KernelResult<storage::traversal::StridedSpan> seed = reduce::seed_span(run, shards);
    if (!seed) return std::unexpected(seed.error());
    if (call->scalars.empty()) vyr_support::fatal("reduction kernel call has no scalar arguments");
    call->scalars.back() = seed->stride;
  }
  // Output 0 becomes the primary address, so a run without outputs cannot be materialised.
  if (run.outputs.empty()) return mismatch();

  // Each address is the operand's offset within its view's shard, resolved through placed shard
  // addresses and overrides. Failures become address errors.
  const auto address_of = [&](const ShardView& view, MemoryOperand operand) -> KernelResult<supervisor::TileAddress> {
    const KernelResult<uint32_t> offset = view_offset(run, operand, shards);
    if (!offset) return std::unexpected(offset.error());
    auto address = low::storage::resolve_address(shards, shard_addresses, address_overrides, view.shard, *offset);
    if (!address) return std::unexpected(KernelError::address(address.error()));
    return *address;
  };

  KernelResult<supervisor::TileAddress> output = address_of(run.outputs[0], MemoryOperand::output(0));
  if (!output) return std::unexpected(std::move(output.error()));
  std::vector<supervisor::TileAddress> operands;
  // Operands are the inputs in order, then the outputs from index 1 on. Outputs is non-empty here,
  // so the reserve size cannot underflow.
  operands.reserve(run.inputs.size() + run.outputs.size() - 1);
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    auto address = address_of(run.inputs[i], MemoryOperand::input(static_cast<uint16_t>(i)));
    if (!address) return std::unexpected(std::move(address.error()));
    operands.push_back(*address);
  }
  for (size_t i = 1; i < run.outputs.size(); ++i) {
    auto address = address_of(run.outputs[i], MemoryOperand::output(static_cast<uint16_t>(i)));
    if (!address) return std::unexpected(std::move(address.error()));
    operands.push_back(*address);
  }
  return supervisor::TileStep::Compute{std::move(call->symbol), *output, std::move(operands),
                                       std::move(call->scalars), std::nullopt, std::nullopt};
}

}  // namespace vyr_codegen::kernel::run

namespace vyr_codegen::low::graph {

kernel::binding::KernelResult<KernelRun> KernelRun::bind(WorkProvenance provenance, mid::MidOperationKind kind,
                                                         std::vector<ShardView> inputs, std::vector<ShardView> outputs,
                                                         std::span<const BlockValue> shards, MetadataCache& cache) {
  using kernel::binding::KernelError;
  using kernel::binding::MemoryOperand;
  // This is rejected before any view is bound, so no metadata record is added.
  if (outputs.empty()) return std::unexpected(KernelError::requirement_mismatch());
  // Output 0 is bound first, and the tile of its root shard fixes the run's tile. Its binding
  // error is therefore reported before any input's.
  const auto first = outputs[0].bind(shards);
  if (!first) return std::unexpected(KernelError::storage(first.error()));
  const uint16_t tile = shards[first->root.index()].tile;
  // Every view, output 0 included, must bind and have its root on that tile. A root on another
  // tile is a requirement mismatch, not a storage error.
  for (const std::vector<ShardView>* side : {&inputs, &outputs}) {
    for (const ShardView& view : *side) {
      const auto bound = view.bind(shards);
      if (!bound) return std::unexpected(KernelError::storage(bound.error()));
      if (shards[bound->root.index()].tile != tile) return std::unexpected(KernelError::requirement_mismatch());
    }
  }

  // A record is shared when provenance, kind and every operand format agree. Views and tiles are
  // not compared, so runs on different tiles share one record.
  const auto shared = std::find_if(cache.begin(), cache.end(), [&](const std::shared_ptr<const KernelRunMetadata>& m) {
    return m->provenance == provenance && m->kind == kind &&
           kernel::run::formats_match(m->requirements.inputs, inputs, shards) &&
           kernel::run::formats_match(m->requirements.outputs, outputs, shards);
  });
  std::shared_ptr<const KernelRunMetadata> metadata;
  if (shared != cache.end()) {
    metadata = *shared;
  } else {
    std::vector<std::vector<MemoryOperand>> groups = kernel::run::operand_groups(kind);
    metadata = std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
        {kernel::run::formats_of(inputs, shards), kernel::run::formats_of(outputs, shards), std::move(groups)},
        std::move(kind),
        provenance});
    // The new record stays in the cache even if a later check of this run fails.
    cache.push_back(metadata);
  }

  // flops stays empty unless the kind is Gemm.
  KernelRun run{std::nullopt, std::move(inputs), std::move(outputs), std::move(metadata)};
  // Fails with the kernel error, such as `unavailable`, when no kernel serves these formats.
  if (auto call = run.call(nullptr); !call) return std::unexpected(std::move(call.error()));
  if (run.metadata->kind.is<mid::MidOperationKind::Gemm>()) {
    auto flops = kernel::gemm::product_flops(run);
    if (!flops) return std::unexpected(std::move(flops.error()));
    run.flops = *flops;
  }
  // Every operand offset is computed and discarded, so a view that cannot be addressed fails here
  // rather than in `materialize_kernel_run`.
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    auto offset = kernel::run::view_offset(run, MemoryOperand::input(static_cast<uint16_t>(i)), shards);
    if (!offset) return std::unexpected(std::move(offset.error()));
  }
  for (size_t i = 0; i < run.outputs.size(); ++i) {
    auto offset = kernel::run::view_offset(run, MemoryOperand::output(static_cast<uint16_t>(i)), shards);
    if (!offset) return std::unexpected(std::move(offset.error()));
  }
  return run;
}

}  // namespace vyr_codegen::low::graph
