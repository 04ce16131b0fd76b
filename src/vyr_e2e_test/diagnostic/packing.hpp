// Host images of the package's bindings: logical tensor elements laid into
// the bytes that the tiles hold, shard by shard, following the package's
// placement metadata; and the walk back from a binding's bytes to logical
// elements.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/package.hpp"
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

// The logical elements of one shard (padding excluded), in the shard's
// logical element order.
std::expected<std::vector<ElementSite>, AnyError> shard_elements(const DiagnosticTensor& tensor,
                                                                 const DiagnosticShard& shard);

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

}  // namespace vyr_e2e_test::diagnostic
