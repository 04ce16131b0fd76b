#include "vyr_codegen/low/expand/copy/realize.hpp"

#include <algorithm>

#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/low/expand/copy/ownership.hpp"
#include "vyr_codegen/storage/movement.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::low::expand::copy::realize {

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::Precision;
using tensor::layout::TensorTiling;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::TensorStorage;

namespace {

ExpansionError storage_error(StorageError error) { return ExpansionError::storage(std::move(error)); }

}  // namespace

Layout row_major_staging_layout() {
  return Layout{ElementOrder::row_major(), TensorTiling{1, 1, {}}, MemoryClass::Vyr21Standard};
}

ExpansionResult<void> append_span_copies(GeometryCache& cache, std::span<const BlockValue> shards,
                                         const ShardView& source, const ShardView& destination, uint16_t tile,
                                         std::vector<TileCopy>& out, CopyOrder order) {
  const auto from = source.bind(shards);
  if (!from) return std::unexpected(storage_error(from.error()));
  const auto to = destination.bind(shards);
  if (!to) return std::unexpected(storage_error(to.error()));
  const BlockValue& source_shard = from->shard;
  const BlockValue& destination_shard = to->shard;
  const auto source_view =
      cache.view(TensorStorage{source_shard.tensor_type.format, source_shard.extents}, source.extents, order);
  if (!source_view) return std::unexpected(storage_error(source_view.error()));
  const auto destination_view = cache.view(
      TensorStorage{destination_shard.tensor_type.format, destination_shard.extents}, destination.extents, order);
  if (!destination_view) return std::unexpected(storage_error(destination_view.error()));
  const auto pair = cache.pair(*source_view, *destination_view);
  if (!pair) return std::unexpected(storage_error(pair.error()));
  const auto operations = low::copy::CopyOperation<BlockValueId>::from_pair(source.shard, destination.shard,
                                                                            from->root == to->root, (*pair)->pieces);
  if (!operations) return std::unexpected(storage_error(operations.error()));
  for (const auto& operation : *operations) out.emplace_back(tile, operation);
  return {};
}

namespace {

// [start, end) byte ranges.
using Range = std::pair<uint64_t, uint64_t>;

// The spans widened to whole 8-byte words (cut at the storage's end), merged
// where less than 529 bytes separate them: zeroing a small gap along costs
// less than starting another fill.
std::vector<Range> merged_word_ranges(std::span<const ByteSpan> spans, uint64_t storage_bytes) {
  constexpr uint64_t largest_gap = 528;
  std::vector<Range> ranges;
  for (const ByteSpan& span : spans) {
    const uint64_t start = span.offset / 8 * 8;
    const uint64_t end = std::min((uint64_t{span.offset} + span.bytes + 7) / 8 * 8, storage_bytes);
    if (!ranges.empty() && start <= ranges.back().second + largest_gap) {
      ranges.back().second = std::max(ranges.back().second, end);
    } else {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

// Cycles of one fill over the range.
uint64_t fill_cycles(const StridedSpan& range) { return kernel::copy::fill_schedule(range).first; }

// Appends the fills of one run of `rows` equal ranges `stride` apart.
void push_run(std::vector<StridedSpan>& fills, uint32_t first, uint32_t bytes, uint32_t rows, uint32_t stride) {
  const StridedSpan strided{first, bytes, rows, stride};
  if (rows == 1) {
    fills.push_back(strided);
    return;
  }
  const uint64_t separate = vyr_support::saturating_mul<uint64_t>(rows, fill_cycles({first, bytes, 1, stride}));
  if (fill_cycles(strided) < separate) {
    fills.push_back(strided);
    return;
  }
  for (uint32_t i = 0; i < rows; ++i) fills.push_back({first + i * stride, bytes, 1, stride});
}

}  // namespace

ExpansionResult<ClearPlan> plan_copy_clears(const BlockValue& shard, std::span<const ByteSpan> spans) {
  const TensorStorage storage{shard.tensor_type.format, shard.extents};
  const std::vector<std::vector<ShardExtent>> own{shard.extents};
  const auto padding = vyr_codegen::storage::movement::uncovered_bytes(storage, own, false);
  if (!padding) return std::unexpected(storage_error(padding.error()));
  const auto bytes = storage::shard_storage_bytes(shard);
  if (!bytes) return std::unexpected(storage_error(bytes.error()));
  ClearPlan plan;
  plan.padding_only = !padding->empty() && std::ranges::equal(*padding, spans);
  // Ranges lie inside a storage below 2^32 bytes, so they fit 32 bits.
  const std::vector<Range> ranges = merged_word_ranges(spans, *bytes);
  for (size_t i = 0; i < ranges.size();) {
    const uint32_t first = static_cast<uint32_t>(ranges[i].first);
    const uint32_t length = static_cast<uint32_t>(ranges[i].second - ranges[i].first);
    size_t j = i + 1;
    uint32_t stride = length;
    if (j < ranges.size() && ranges[j].second - ranges[j].first == length) {
      stride = static_cast<uint32_t>(ranges[j].first - ranges[i].first);
      while (j < ranges.size() && ranges[j].second - ranges[j].first == length &&
             ranges[j].first == ranges[j - 1].first + stride) {
        ++j;
      }
    }
    push_run(plan.ranges, first, length, static_cast<uint32_t>(j - i), stride);
    i = j;
  }
  return plan;
}

namespace {

// The staged data is whole words in both the staging and the destination
// order, so a span copy can place it without a rearrangement kernel.
ExpansionResult<void> check_span_copy_placement(const BlockValue& destination, const CopyStaging& plan) {
  using vyr_codegen::storage::traversal::byte_traversal;
  const TensorStorage staging{plan.tensor_type.format, plan.extents};
  const auto staged = byte_traversal(staging, plan.extents, false);
  if (!staged) return std::unexpected(storage_error(staged.error()));
  const TensorStorage target{destination.tensor_type.format, destination.extents};
  const auto placed = byte_traversal(target, plan.extents, false);
  if (!placed) return std::unexpected(storage_error(placed.error()));
  if (staged->misaligned() || placed->misaligned()) {
    const auto& format = destination.tensor_type.format;
    return std::unexpected(ExpansionError::kernel(kernel::binding::KernelError::missing_rearrangement(
        format.precision, ElementOrder::row_major(), format.layout.order)));
  }
  return {};
}

}  // namespace

ExpansionResult<std::optional<CopyStaging>> destination_staging(const BlockValue& destination,
                                                                std::span<const ShardExtent> extents,
                                                                const DestinationGeometry& geometry,
                                                                PackingPolicy packing) {
  const auto& format = destination.tensor_type.format;
  const ElementOrder& order = format.layout.order;
  if (!geometry.semantic) return std::nullopt;
  if (geometry.aligned && (order.is_row_major() || geometry.same_order)) return std::nullopt;
  if (packing == PackingPolicy::Direct) {
    if (geometry.fragments) return std::nullopt;
    return std::unexpected(ExpansionError::invalid_copy_plan());
  }
  CopyStaging plan{TensorType{destination.tensor_type.shape, {format.precision, row_major_staging_layout()}},
                   ownership::strip_padding(extents), std::nullopt};
  if (order.is_row_major() || format.precision.kind == Precision::Kind::F32) return plan;
  const BlockMajorOrder* block = order.block_major();
  const std::optional<AmpOrder> amp = order.amp();
  const bool transposed_panels = (block != nullptr && block->kind == BlockMajorOrder::Kind::TransposedMatrix) ||
                                 amp == AmpOrder::TransposedLeft;
  if (!transposed_panels) {
    plan.conversion = MidOperationKind{MidOperationKind::Rearrange{row_major_staging_layout(), format.layout}};
    return plan;
  }
  if (format.precision.kind == Precision::Kind::F8F143) {
    if (auto placed = check_span_copy_placement(destination, plan); !placed) return std::unexpected(placed.error());
  }
  return plan;
}

bool unpackable(const BlockValue& shard, const ShardView& view) {
  const auto& format = shard.tensor_type.format;
  const size_t n = view.extents.size();
  if (n < 2 || format.precision.kind != Precision::Kind::F16) return false;
  if (format.layout.order.block_major() != nullptr) return true;
  return format.layout.order.amp() == AmpOrder::TransposedLeft && view.extents[n - 2].physical_width() % 16 == 0;
}

}  // namespace vyr_codegen::low::expand::copy::realize

namespace vyr_codegen::low::expand {

// Mid-level copies are not lowered to tile work yet: a program with one is
// refused.
ExpansionResult<void> TileGraphBuilder::lower_copies(std::span<const MidOperation>, BlockRegion&) {
  return std::unexpected(ExpansionError::invalid_copy_plan());
}

}  // namespace vyr_codegen::low::expand
