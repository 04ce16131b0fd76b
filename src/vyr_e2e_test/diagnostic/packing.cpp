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

std::unexpected<AnyError> fail(DiagnosticError e) { return std::unexpected(AnyError(std::move(e))); }

// The binding slice that holds a shard: the first at the shard's physical
// tile and exactly its address.
const vyr_package::RegionSlice* shard_slice(const vyr_package::Binding& binding, const DiagnosticShard& shard) {
  for (const auto& slice : binding.slices) {
    if (slice.tile == shard.physical_tile && slice.address == shard.address) return &slice;
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<ElementSite>, AnyError> shard_elements(const DiagnosticTensor& tensor,
                                                                 const DiagnosticShard& shard) {
  // The shard's logical window: padding is not part of the tensor.
  std::vector<vyr_codegen::tensor::layout::ShardExtent> window = shard.shard.extents;
  for (auto& e : window) e.physical_end = e.logical_end;
  auto spans = vyr_codegen::low::storage::logical_view_byte_spans(
      shard.shard, vyr_codegen::low::graph::ShardView{shard.shard.id, window});
  if (!spans) return std::unexpected(AnyError(std::move(spans.error())));

  const size_t axes = std::min(tensor.shape.size(), window.size());
  std::vector<uint64_t> widths(axes);
  std::vector<uint64_t> starts(axes);
  std::vector<uint64_t> strides(axes);
  uint64_t stride = 1;
  for (size_t j = tensor.shape.size(); j-- > 0;) {
    if (j < axes) strides[j] = stride;
    stride *= tensor.shape[j];
  }
  for (size_t j = 0; j < axes; ++j) {
    widths[j] = window[j].logical_width();
    starts[j] = window[j].start;
    // An empty window holds no element, whatever its spans say.
    if (widths[j] == 0) return std::vector<ElementSite>{};
  }

  const uint32_t w = tensor.precision.bytes();
  std::vector<ElementSite> sites;
  uint64_t k = 0;
  for (const auto& span : *spans) {
    const uint64_t end = static_cast<uint64_t>(span.offset) + span.bytes;
    for (uint64_t offset = span.offset; offset < end; offset += w, ++k) {
      // k in row-major order over the window, last axis fastest.
      uint64_t rest = k;
      uint64_t element = 0;
      for (size_t j = axes; j-- > 0;) {
        element += (starts[j] + rest % widths[j]) * strides[j];
        rest /= widths[j];
      }
      sites.push_back({element, static_cast<uint32_t>(offset)});
    }
  }
  return sites;
}

std::expected<void, AnyError> visit_binding_elements(const vyr_package::Binding& binding, uint64_t binding_offset,
                                                     const DiagnosticTensor& tensor, const ElementVisitor& visitor) {
  if (tensor.shards.empty()) return {};
  if (binding.slices.empty()) return fail(DiagnosticError::binding_slice_missing(binding.name));
  const uint32_t w = tensor.precision.bytes();
  for (const DiagnosticShard& shard : tensor.shards) {
    const vyr_package::RegionSlice* slice = shard_slice(binding, shard);
    if (slice == nullptr) return fail(DiagnosticError::binding_slice_missing(binding.name));
    auto sites = shard_elements(tensor, shard);
    if (!sites) return std::unexpected(std::move(sites.error()));
    const auto base = vyr_support::checked_add(binding_offset, slice->file_offset);
    for (const ElementSite& site : *sites) {
      if (static_cast<uint64_t>(site.offset) + w > slice->length) {
        return fail(DiagnosticError::element_exceeds_shard(binding.name));
      }
      std::optional<uint64_t> start;
      if (base) start = vyr_support::checked_add<uint64_t>(*base, site.offset);
      if (!start) return fail(DiagnosticError::plain(K::FileOffsetOverflow));
      const auto end = vyr_support::checked_add<uint64_t>(*start, w);
      if (!end) return fail(DiagnosticError::plain(K::FileRangeOverflow));
      if (auto r = visitor(site.element, *start, *end); !r) return r;
    }
  }
  return {};
}

namespace {

std::expected<std::vector<uint8_t>, AnyError> pack_binding(const vyr_package::Binding& binding,
                                                           std::span<const DiagnosticTensor> metadata,
                                                           const TensorMap& tensors) {
  auto entry = std::find_if(metadata.begin(), metadata.end(),
                            [&](const DiagnosticTensor& t) { return t.name == binding.name; });
  if (entry == metadata.end()) return fail(DiagnosticError::metadata_missing(binding.name));
  auto host = tensors.find(entry->value);
  if (host == tensors.end()) {
    vyr_support::fatal(fmt::format("binding {} has no host tensor for {}", binding.name, vyr_support::debug(entry->value)));
  }
  const std::vector<float>& values = host->second.values;

  auto size = binding.byte_len();
  if (!size) return std::unexpected(AnyError(std::move(size.error())));
  std::vector<uint8_t> region(*size, 0);
  std::vector<bool> stored(element_count(entry->shape), false);
  const Precision precision = entry->precision;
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
  auto regions = vyr_support::parallel_map(
      bindings.size(), [&](size_t i) { return pack_binding(bindings[i], metadata, tensors); });
  if (!regions) return std::unexpected(std::move(regions.error()));
  size_t total = 0;
  for (const auto& r : *regions) total += r.size();
  std::vector<uint8_t> image;
  image.reserve(total);
  for (const auto& r : *regions) image.insert(image.end(), r.begin(), r.end());
  return image;
}

std::expected<PackedImages, AnyError> pack_inputs(const vyr_package::Application& application,
                                                  std::span<const DiagnosticTensor> metadata,
                                                  const TensorMap& tensors) {
  auto weights = pack_bindings(application.weights, metadata, tensors);
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto inputs = pack_bindings(application.inputs, metadata, tensors);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return PackedImages{std::move(*weights), std::move(*inputs)};
}

}  // namespace vyr_e2e_test::diagnostic
