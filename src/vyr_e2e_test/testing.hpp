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

// Distinct values that every precision but F8F143 holds exactly.
inline diagnostic::HostTensor counting_tensor(std::vector<uint32_t> shape, float first = 1.0f) {
  diagnostic::HostTensor t{TensorShape(std::move(shape)), {}};
  t.values.resize(t.shape.elements());
  for (size_t i = 0; i < t.values.size(); ++i) t.values[i] = first + static_cast<float>(i);
  return t;
}

using vyr_support::testing::entry_names;
using vyr_support::testing::file_bytes;
using vyr_support::testing::ScopedDirectory;

}  // namespace vyr_e2e_test::testing
