// Builders for the tests and benchmarks of the test tool's host side: host
// tensors laid out by a real layout, with the package metadata and the
// binding that a compile would give them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/package.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/files.hpp"

namespace vyr_e2e_test::testing {

using vyr_codegen::graph::ValueId;
using vyr_codegen::package::DiagnosticShard;
using vyr_codegen::package::DiagnosticTensor;
using vyr_codegen::tensor::TensorShape;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::TensorType;

// Physical tile and SRAM address given to shard i of a tensor: deliberately
// not the logical tile, so that a mix-up shows.
inline uint16_t physical_tile_of(uint16_t logical) { return static_cast<uint16_t>(logical * 3 + 1); }
inline uint32_t shard_address(size_t shard) { return static_cast<uint32_t>(0x60000 + 0x40 * shard); }

struct BoundTensor {
  DiagnosticTensor tensor;
  vyr_package::Binding binding;
};

// A tensor laid out by `layout` over its tiles: one shard per tile with its
// placement, and its binding with one slice per shard holding the shard's
// whole storage (padding included), shards back to back.
inline BoundTensor bound_tensor(std::string name, ValueId value, std::vector<uint32_t> shape, Precision precision,
                                const Layout& layout) {
  const TensorType type = TensorType::make(shape, precision, layout);
  auto tiles = layout.shard_extents(type.shape);
  if (!tiles) vyr_support::fatal("test layout does not fit its shape: " + tiles.error().message());
  BoundTensor out;
  out.tensor.shape = shape;
  out.tensor.name = name;
  out.tensor.value = value;
  out.tensor.precision = precision;
  out.binding.name = name;
  out.binding.element_type = std::string(precision.element_type());
  out.binding.shape = shape;
  uint64_t offset = 0;
  for (size_t i = 0; i < tiles->size(); ++i) {
    const auto& [tile, extents] = (*tiles)[i];
    DiagnosticShard shard;
    shard.shard.id = vyr_codegen::low::graph::BlockValueId(static_cast<uint32_t>(i));
    shard.shard.tile = tile;
    shard.shard.tensor_type = type;
    shard.shard.extents = extents;
    shard.view = {shard.shard.id, extents};
    shard.address = shard_address(i);
    shard.physical_tile = physical_tile_of(tile);
    auto bytes = vyr_codegen::storage::storage_bytes({type.format, extents});
    if (!bytes) vyr_support::fatal("test shard storage overflows");
    out.binding.slices.push_back({shard.physical_tile, shard.address, offset, *bytes});
    offset += *bytes;
    out.tensor.shards.push_back(std::move(shard));
  }
  return out;
}

// An application whose outputs are an 8-byte "other" binding and then
// "output.0" laid out by `layout`, and the host output of a card that
// computed given values for "output.0".
struct OutputBoard {
  vyr_package::Application app;
  BoundTensor out;

  OutputBoard(std::vector<uint32_t> shape, Precision precision, const Layout& layout)
      : out(bound_tensor("output.0", ValueId(9), std::move(shape), precision, layout)) {
    app.outputs = {{"other", "u32", {2}, {{0, 0x50000, 0, 8}}}, out.binding};
  }
  // The "output.0" binding's slices, as the application holds them.
  std::vector<vyr_package::RegionSlice>& slices() { return app.outputs[1].slices; }
  // The output bytes: 8 bytes of 0xAA, then "output.0" as its slices in the
  // application hold `device`.
  std::vector<uint8_t> bytes(const std::vector<float>& device) const {
    diagnostic::TensorMap tensors{{out.tensor.value, diagnostic::HostTensor{TensorShape(out.tensor.shape), device}}};
    auto image = diagnostic::pack_bindings(std::span(app.outputs).subspan(1), std::span(&out.tensor, 1), tensors);
    if (!image) vyr_support::fatal("test output does not pack: " + image.error().message());
    image->insert(image->begin(), 8, 0xAA);
    return std::move(*image);
  }
};

// Distinct values that every precision but F8F143 holds exactly.
inline diagnostic::HostTensor counting_tensor(std::vector<uint32_t> shape, float first = 1.0f) {
  diagnostic::HostTensor t{TensorShape(std::move(shape)), {}};
  t.values.resize(t.shape.elements());
  for (size_t i = 0; i < t.values.size(); ++i) t.values[i] = first + static_cast<float>(i);
  return t;
}

using vyr_support::testing::as_user;
using vyr_support::testing::entry_names;
using vyr_support::testing::file_bytes;
using vyr_support::testing::ScopedDirectory;

}  // namespace vyr_e2e_test::testing
