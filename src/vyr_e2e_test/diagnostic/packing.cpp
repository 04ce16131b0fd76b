/*
 * Lays logical tensor values into the byte regions of package bindings. ShardRuns::make turns a
 * shard's logical window into storage byte spans plus per-axis widths, starts and row-major
 * strides, and each() walks them as runs. visit_binding_elements finds each shard's slice through
 * binding_shard, checks each element's host byte range, and hands it to a visitor. pack_binding's
 * visitor encodes host values into a zero-filled region and requires every element to be stored.
 * pack_bindings packs bindings in parallel and concatenates them in list order, and pack_inputs
 * does weights before inputs.
 */
#include "vyr_e2e_test/diagnostic/packing.hpp"

#include <algorithm>

#include "vyr_codegen/low/storage.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

using K = DiagnosticError::Kind;

// Wraps a DiagnosticError as AnyError so every function here shares one error type.
std::unexpected<AnyError> fail(DiagnosticError e) { return std::unexpected(AnyError(std::move(e))); }

// The binding slice that holds a shard: the first at the shard's physical
// tile and exactly its address.
const vyr_package::RegionSlice* shard_slice(const vyr_package::Binding& binding, const DiagnosticShard& shard) {
  // The first slice matching both tile and address wins; matching the tile alone is not enough,
  // and no match gives null.
  for (const auto& slice : binding.slices) {
    if (slice.tile == shard.physical_tile && slice.address == shard.address) return &slice;
  }
  return nullptr;
}

}  // namespace

std::expected<ShardRuns, AnyError> ShardRuns::make(const DiagnosticTensor& tensor, const DiagnosticShard& shard) {
  // The shard's logical window: padding is not part of the tensor.
  std::vector<vyr_codegen::tensor::layout::ShardExtent> window = shard.shard.extents;
  // Setting each physical end to the logical end trims padding, so the byte spans cover logical
  // elements only.
  for (auto& e : window) e.physical_end = e.logical_end;
  auto spans = vyr_codegen::low::storage::logical_view_byte_spans(
      shard.shard, vyr_codegen::low::graph::ShardView{shard.shard.id, window});
  if (!spans) return std::unexpected(AnyError(std::move(spans.error())));

  ShardRuns runs;
  runs.spans_ = std::move(*spans);
  runs.width_ = tensor.precision.bytes();
  // Coordinates are kept for the first min(shape, window) axes; element_at sums over only those.
  const size_t axes = std::min(tensor.shape.size(), window.size());
  runs.widths_.resize(axes);
  runs.starts_.resize(axes);
  runs.strides_.resize(axes);
  uint64_t stride = 1;
  // Strides build from the last axis back, so shape [4, 8] gives [8, 1]; the product also takes in
  // axes past `axes`, keeping leading strides true for the whole tensor.
  for (size_t j = tensor.shape.size(); j-- > 0;) {
    if (j < axes) runs.strides_[j] = stride;
    stride *= tensor.shape[j];
  }
  for (size_t j = 0; j < axes; ++j) {
    runs.widths_[j] = window[j].logical_width();
    runs.starts_[j] = window[j].start;
    // An empty window holds no element, whatever its spans say.
    if (runs.widths_[j] == 0) runs.empty_ = true;
  }
  return runs;
}

// The sum of (start + coordinate) * stride: starts [2, 0] and coordinates [1, 3] in shape [4, 8]
// give 3*8 + 3 = 27.
uint64_t ShardRuns::element_at(std::span<const uint64_t> at) const {
  uint64_t element = 0;
  for (size_t j = 0; j < at.size(); ++j) element += (starts_[j] + at[j]) * strides_[j];
  return element;
}

std::expected<std::vector<ElementSite>, AnyError> shard_elements(const DiagnosticTensor& tensor,
                                                                 const DiagnosticShard& shard) {
  auto runs = ShardRuns::make(tensor, shard);
  if (!runs) return std::unexpected(std::move(runs.error()));
  const uint32_t w = runs->width();
  std::vector<ElementSite> sites;
  runs->each([&](const ElementRun& run) {
    for (uint64_t i = 0; i < run.count; ++i) {
      // One site per element of the run: the index grows by step and the offset by one element
      // width.
      sites.push_back({run.element + i * run.step, static_cast<uint32_t>(run.offset + i * w)});
    }
    return true;
  });
  return sites;
}

std::expected<std::pair<uint64_t, uint64_t>, AnyError> BindingShard::range(uint64_t offset) const {
  // The element must end inside the slice. An absent base, meaning binding offset plus file offset
  // overflowed, is reported as a start overflow, and the end is checked separately.
  if (offset + runs.width() > slice->length) return fail(DiagnosticError::element_exceeds_shard(std::string(binding)));
  std::optional<uint64_t> start;
  if (base) start = vyr_support::checked_add<uint64_t>(*base, offset);
  if (!start) return fail(DiagnosticError::plain(K::FileOffsetOverflow));
  const auto end = vyr_support::checked_add<uint64_t>(*start, runs.width());
  if (!end) return fail(DiagnosticError::plain(K::FileRangeOverflow));
  return std::pair(*start, *end);
}

std::optional<uint64_t> BindingShard::run_start(const ElementRun& run, uint64_t limit) const {
  // Gives none for an absent base or an empty run, so the caller walks elements one by one and
  // range reports any error.
  if (!base || run.count == 0) return std::nullopt;
  // Every check grows with the offset: the last element passing them all
  // means every element does.
  const unsigned __int128 last_end =
      static_cast<unsigned __int128>(run.offset) + static_cast<unsigned __int128>(run.count) * runs.width();
  if (last_end > slice->length || *base + last_end > limit) return std::nullopt;
  return *base + run.offset;
}

std::expected<BindingShard, AnyError> binding_shard(const vyr_package::Binding& binding, uint64_t binding_offset,
                                                    const DiagnosticTensor& tensor, const DiagnosticShard& shard) {
  const vyr_package::RegionSlice* slice = shard_slice(binding, shard);
  if (slice == nullptr) return fail(DiagnosticError::binding_slice_missing(binding.name));
  auto runs = ShardRuns::make(tensor, shard);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // An overflowing base is stored as none and surfaces only when range is asked for an element.
  return BindingShard{std::move(*runs), slice, vyr_support::checked_add(binding_offset, slice->file_offset),
                      binding.name};
}

std::expected<void, AnyError> visit_binding_elements(const vyr_package::Binding& binding, uint64_t binding_offset,
                                                     const DiagnosticTensor& tensor, const ElementVisitor& visitor) {
  for (const DiagnosticShard& shard : tensor.shards) {
    auto walk = binding_shard(binding, binding_offset, tensor, shard);
    if (!walk) return std::unexpected(std::move(walk.error()));
    // Starts as success; the callback overwrites it and returns false to stop each().
    std::expected<void, AnyError> result;
    walk->runs.each([&](const ElementRun& run) {
      for (uint64_t i = 0; i < run.count; ++i) {
        auto range = walk->range(run.offset + i * walk->runs.width());
        if (!range) {
          result = std::unexpected(std::move(range.error()));
          return false;
        }
        // The visitor's result is kept, and an error ends the walk.
        if (result = visitor(run.element + i * run.step, range->first, range->second); !result) return false;
      }
      return true;
    });
    // The first error ends the whole walk, and later shards are not visited.
    if (!result) return result;
  }
  return {};
}

namespace {

std::expected<std::vector<uint8_t>, AnyError> pack_binding(const vyr_package::Binding& binding,
                                                           std::span<const DiagnosticTensor> metadata,
                                                           const TensorMap& tensors) {
  // A linear search takes the first metadata entry whose name equals the binding's.
  auto entry = std::find_if(metadata.begin(), metadata.end(),
                            [&](const DiagnosticTensor& t) { return t.name == binding.name; });
  if (entry == metadata.end()) return fail(DiagnosticError::metadata_missing(binding.name));
  auto host = tensors.find(entry->value);
  // Metadata whose value has no host tensor is fatal rather than returned as an error.
  if (host == tensors.end()) {
    vyr_support::fatal(fmt::format("binding {} has no host tensor for {}", binding.name, vyr_support::debug(entry->value)));
  }
  const std::vector<float>& values = host->second.values;

  auto size = binding.byte_len();
  if (!size) return std::unexpected(AnyError(std::move(size.error())));
  // A zero-filled region leaves bytes that no element covers at zero; a failing byte_len is
  // returned.
  std::vector<uint8_t> region(*size, 0);
  // Coverage is tracked per logical element; an element held by several shards is simply written
  // again.
  std::vector<bool> stored(element_count(entry->shape), false);
  const Precision precision = entry->precision;
  // Offset 0 makes ranges relative to this binding's own region.
  auto written = visit_binding_elements(
      binding, 0, *entry, [&](uint64_t element, uint64_t start, uint64_t end) -> std::expected<void, AnyError> {
        if (end > region.size()) return fail(DiagnosticError::plain(K::ExceedsHostBuffer));
        if (element >= values.size() || element >= stored.size()) {
          vyr_support::fatal(fmt::format("binding {} stores element {} beyond its tensor", binding.name, element));
        }
        encode_value(values[element], precision, region.data() + start);
        stored[element] = true;
        return {};
      });
  if (!written) return std::unexpected(std::move(written.error()));
  // The first element no shard stored is named by its index, so a gap in the layout fails rather
  // than packing zeros.
  auto missing = std::find(stored.begin(), stored.end(), false);
  if (missing != stored.end()) {
    return fail(DiagnosticError::element_not_stored(binding.name, static_cast<uint64_t>(missing - stored.begin())));
  }
  return region;
}

}  // namespace

std::expected<std::vector<uint8_t>, AnyError> pack_bindings(std::span<const vyr_package::Binding> bindings,
                                                            std::span<const DiagnosticTensor> metadata,
                                                            const TensorMap& tensors) {
  // One pack_binding per binding through parallel_map; its error, if any, is returned as is.
  auto regions = vyr_support::parallel_map(
      bindings.size(), [&](size_t i) { return pack_binding(bindings[i], metadata, tensors); });
  if (!regions) return std::unexpected(std::move(regions.error()));
  size_t total = 0;
  // The total is summed before reserving, so concatenation allocates once; for example, weights of
  // 256, 36 and 32 bytes join into 324 in list order.
  for (const auto& r : *regions) total += r.size();
  std::vector<uint8_t> image;
  image.reserve(total);
  for (const auto& r : *regions) image.insert(image.end(), r.begin(), r.end());
  return image;
}

std::expected<PackedImages, AnyError> pack_inputs(const vyr_package::Application& application,
                                                  std::span<const DiagnosticTensor> metadata,
                                                  const TensorMap& tensors) {
  // Weights are packed first, and a failure there returns before any input is packed.
  auto weights = pack_bindings(application.weights, metadata, tensors);
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto inputs = pack_bindings(application.inputs, metadata, tensors);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return PackedImages{std::move(*weights), std::move(*inputs)};
}

}  // namespace vyr_e2e_test::diagnostic
