/*
 * Turns a placed tile graph's host-visible values into package bindings. Each binding joins the
 * value's shard views into one flat file: one slice per shard, in view order, each slice at the
 * running byte offset. `PackageBindings::make` sorts graph inputs into weights (parameters) or
 * inputs, and names outputs "output.{i}". When cycle samples are given, it appends the profile
 * start-cycle, cycle and end-cycle outputs in that order. Bad user-facing data becomes a
 * `PackageBuildError`, while a graph whose views or shards do not match stops with a fatal error.
 */
#include "vyr_codegen/package/bindings.hpp"

#include <fmt/format.h>

#include "vyr_codegen/package/profile.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::package::bindings {

using vyr_package::Binding;
using vyr_package::RegionSlice;

namespace {

const std::vector<low::graph::ShardView>& views_of(const low::graph::TileGraph& graph, mid::MidValueId value) {
  // Views are indexed by the value's index, and each host-visible value must have an entry.
  if (value.index() >= graph.views.size()) vyr_support::fatal("host-visible value has no shard views");
  return graph.views[value.index()];
}

}  // namespace

std::expected<Binding, PackageBuildError> binding(const low::LowGraph& low, const place::Placement& placement,
                                                  const vyr_target::vyr21::fabric::Topology& topology,
                                                  std::string name, std::span<const low::graph::ShardView> views) {
  const auto& shards = low.graph->shards;
  if (views.empty() || views.front().shard.index() >= shards.size()) {
    return std::unexpected(PackageBuildError::invalid("binding has no shards"));
  }
  // The element type and shape of the whole binding come from the first shard's tensor type.
  const auto& first = shards[views.front().shard.index()].tensor_type;
  const uint32_t element_bytes = first.format.precision.bytes();
  Binding out{std::move(name), std::string(first.format.precision.element_type()), first.shape.dims, {}};
  uint64_t offset = 0;
  for (const low::graph::ShardView& view : views) {
    if (view.shard.index() >= shards.size()) vyr_support::fatal("binding view names an unknown shard");
    const low::graph::BlockValue& shard = shards[view.shard.index()];
    // A view must cover its whole shard, so each slice is a full contiguous buffer.
    if (view.extents != shard.extents) {
      return std::unexpected(PackageBuildError::invalid("host binding requires canonical whole-buffer storage"));
    }
    // Bytes are the element size times the product of the extent widths (physical_end - start, or
    // 0 if the end is before the start). For example, 2-byte elements with widths 4 and 8 give 64
    // bytes.
    uint64_t bytes = element_bytes;
    for (const auto& extent : shard.extents) {
      const uint64_t width = extent.physical_end >= extent.start ? extent.physical_end - extent.start : 0;
      // Checking before multiplying keeps the running product within 32 bits.
      if (width != 0 && bytes > 0xFFFFFFFFu / width) {
        return std::unexpected(PackageBuildError::storage(storage::StorageError::overflow()));
      }
      bytes *= width;
    }
    // This covers a shard with no extents, where the element size alone is the result.
    if (bytes > 0xFFFFFFFFu) return std::unexpected(PackageBuildError::storage(storage::StorageError::overflow()));
    if (shard.tile >= topology.size()) {
      return std::unexpected(
          PackageBuildError::topology(vyr_target::vyr21::fabric::TopologyError::tile(shard.tile)));
    }
    const auto address = placement.addresses.find(view.shard);
    if (address == placement.addresses.end()) {
      return std::unexpected(PackageBuildError::invalid("binding shard is not placed"));
    }
    if (offset > UINT64_MAX - bytes) return std::unexpected(PackageBuildError::invalid("binding file offset overflow"));
    // The slice names the shard's physical tile, its placed address, and the current file offset.
    out.slices.push_back(RegionSlice{topology.physical()[shard.tile], address->second, offset, bytes});
    offset += bytes;
  }
  return out;
}

Binding cycle_binding(std::string name, uint32_t address, uint16_t tiles,
                      const vyr_target::vyr21::fabric::Topology& topology) {
  // One u32 per tile: tile t's word is read from the same address and stored at file offset 4t.
  Binding out{std::move(name), "u32", {tiles}, {}};
  for (uint32_t t = 0; t < tiles; ++t) {
    // Tiles are taken as logical indices 0 to tiles - 1 and mapped to physical tiles through the
    // topology.
    if (t >= topology.size()) vyr_support::fatal("cycle binding tile lies outside the active topology");
    out.slices.push_back(RegionSlice{topology.physical()[t], address, 4 * uint64_t{t}, 4});
  }
  return out;
}

std::expected<PackageBindings, PackageBuildError> PackageBindings::make(
    const low::LowGraph& low, const place::Placement& placement,
    const vyr_target::vyr21::fabric::Topology& topology, std::span<const uint16_t> physical_to_logical,
    std::optional<std::span<const uint32_t>> cycle_samples) {
  const low::graph::TileGraph& graph = *low.graph;
  PackageBindings out;
  for (const mid::MidInput& input : graph.inputs) {
    // `VYR_TRY_ASSIGN` returns the first binding error from `make` unchanged.
    VYR_TRY_ASSIGN(b, binding(low, placement, topology, input.name, views_of(graph, input.value)));
    (input.kind == graph::InputKind::Parameter ? out.weights : out.inputs).push_back(std::move(b));
  }
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    VYR_TRY_ASSIGN(b, binding(low, placement, topology, fmt::format("output.{}", i), views_of(graph, graph.outputs[i])));
    out.outputs.push_back(std::move(b));
  }
  if (cycle_samples) {
    using supervisor::runtime::profile_end_cycle_address;
    using supervisor::runtime::profile_start_cycle_address;
    // The profile outputs follow the graph outputs, so "output.{i}" indices are not shifted.
    out.outputs.push_back(cycle_binding("profile.start-cycle", profile_start_cycle_address, graph.tiles, topology));
    VYR_TRY_ASSIGN(cycles, profile::profile_binding(low, physical_to_logical, *cycle_samples));
    out.outputs.push_back(std::move(cycles));
    out.outputs.push_back(cycle_binding("profile.end-cycle", profile_end_cycle_address, graph.tiles, topology));
  }
  return out;
}

}  // namespace vyr_codegen::package::bindings
