// Host images of the package's bindings: logical tensor elements laid into
// the bytes that the tiles hold, shard by shard, following the package's
// placement metadata; and the walk back from a binding's bytes to logical
// elements.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_codegen/package.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::diagnostic {

using vyr_codegen::package::DiagnosticShard;
using vyr_codegen::package::DiagnosticTensor;
using vyr_support::AnyError;

// One stored element of a shard: its row-major index over the whole tensor
// and its byte offset from the start of the shard's storage.
struct ElementSite {
  uint64_t element = 0;
  uint32_t offset = 0;

  bool operator==(const ElementSite&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const { w.value(std::pair(element, offset)); }
};

// A stretch of a shard's elements in walk order: `count` elements whose
// indexes go up by `step` from `element`, stored one element width apart
// from byte `offset` of the shard's storage.
struct ElementRun {
  uint64_t element = 0;
  uint64_t step = 0;
  uint64_t offset = 0;
  uint64_t count = 0;

  bool operator==(const ElementRun&) const = default;
};

// The logical elements of one shard (padding excluded) in the shard's
// logical element order, as runs: a run ends where its storage span ends or
// where the window's last axis wraps, so a walk computes an element index
// once per run rather than once per element.
class ShardRuns {
 public:
  static std::expected<ShardRuns, AnyError> make(const DiagnosticTensor& tensor, const DiagnosticShard& shard);

  // Hands each run to `run`, in order, while it returns true; whether every
  // run was handed.
  template <class F>
  bool each(F&& run) const;

  uint32_t width() const { return width_; }

 private:
  // The index of the element at window coordinates `at`.
  uint64_t element_at(std::span<const uint64_t> at) const;

  std::vector<vyr_codegen::storage::ByteSpan> spans_;
  // Per window axis (the tensor's leading axes): logical width, start and
  // the tensor's row-major stride.
  std::vector<uint64_t> widths_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> strides_;
  uint32_t width_ = 0;  // bytes per element
  bool empty_ = false;
};

// The logical elements of one shard (padding excluded), in the shard's
// logical element order.
std::expected<std::vector<ElementSite>, AnyError> shard_elements(const DiagnosticTensor& tensor,
                                                                 const DiagnosticShard& shard);

// One shard of a binding walk: its runs and where its elements lie in the
// host buffer.
struct BindingShard {
  ShardRuns runs;
  const vyr_package::RegionSlice* slice = nullptr;
  std::optional<uint64_t> base;  // binding offset + the slice's file offset; none on overflow
  std::string_view binding;

  // The byte range [start, end) in the host buffer of the element at byte
  // `offset` of the shard, checked as the walk checks every element: within
  // the slice, then the start, then the end free of overflow.
  std::expected<std::pair<uint64_t, uint64_t>, AnyError> range(uint64_t offset) const;
  // Where the first element of `run` starts when every element of it passes
  // `range` and ends at or before `limit`; else none, and the caller takes
  // the run element by element.
  std::optional<uint64_t> run_start(const ElementRun& run, uint64_t limit) const;
};

// Finds the slice of `shard` in `binding` and the shard's runs, failing as
// `visit_binding_elements` does. A binding without slices has none for its
// first shard, so every walk reports it there, and a tensor without shards
// asks for none.
std::expected<BindingShard, AnyError> binding_shard(const vyr_package::Binding& binding, uint64_t binding_offset,
                                                    const DiagnosticTensor& tensor, const DiagnosticShard& shard);

// Receives a logical element and its byte range [start, end) in the host
// buffer; an error ends the walk.
using ElementVisitor = std::function<std::expected<void, AnyError>(uint64_t element, uint64_t start, uint64_t end)>;

// Walks every stored element of `tensor` in `binding`, whose region starts at
// `binding_offset` in the host buffer. Elements held by several shards are
// visited once per shard. Checking `end` against the buffer is the visitor's.
std::expected<void, AnyError> visit_binding_elements(const vyr_package::Binding& binding, uint64_t binding_offset,
                                                     const DiagnosticTensor& tensor, const ElementVisitor& visitor);

// The host image of a binding list: each binding's region (zero where no
// element lies) concatenated in list order. One pool task per binding.
std::expected<std::vector<uint8_t>, AnyError> pack_bindings(std::span<const vyr_package::Binding> bindings,
                                                            std::span<const DiagnosticTensor> metadata,
                                                            const TensorMap& tensors);

struct PackedImages {
  std::vector<uint8_t> weights;
  std::vector<uint8_t> inputs;
};

// The weight image, then the input image, of an application.
std::expected<PackedImages, AnyError> pack_inputs(const vyr_package::Application& application,
                                                  std::span<const DiagnosticTensor> metadata, const TensorMap& tensors);

template <class F>
bool ShardRuns::each(F&& run) const {
  if (empty_) return true;
  const size_t axes = widths_.size();
  // The window coordinates of the next element; the last axis runs fastest
  // and the first wraps around, as a row-major count over the window would.
  std::vector<uint64_t> at(axes, 0);
  uint64_t element = element_at(at);
  const uint64_t step = axes == 0 ? 0 : strides_[axes - 1];
  for (const vyr_codegen::storage::ByteSpan& span : spans_) {
    const uint64_t end = uint64_t{span.offset} + span.bytes;
    for (uint64_t offset = span.offset; offset < end;) {
      uint64_t count = (end - offset + width_ - 1) / width_;
      if (axes != 0) count = std::min(count, widths_[axes - 1] - at[axes - 1]);
      if (!run(ElementRun{element, step, offset, count})) return false;
      offset += count * width_;
      if (axes == 0) continue;
      at[axes - 1] += count;
      if (at[axes - 1] < widths_[axes - 1]) {
        element += count * step;
        continue;
      }
      at[axes - 1] = 0;
      for (size_t j = axes - 1; j-- > 0;) {
        if (++at[j] < widths_[j]) break;
        at[j] = 0;
      }
      element = element_at(at);
    }
  }
  return true;
}

}  // namespace vyr_e2e_test::diagnostic
