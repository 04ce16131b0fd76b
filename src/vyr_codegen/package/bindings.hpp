// Where the host-visible tensors of a compiled graph lie in tile memory: one
// binding per graph input, per weight and per graph output, each mapping
// the bytes of the tensor's host buffer onto the storage of its shards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package::bindings {

struct PackageBindings {
  std::vector<vyr_package::Binding> inputs;   // graph inputs that are not parameters, in graph order
  std::vector<vyr_package::Binding> weights;  // parameters, in graph order
  // "output.{}" by position, then with profiling "profile.start-cycle",
  // "profile.cycles" and "profile.end-cycle".
  std::vector<vyr_package::Binding> outputs;

  // The bindings of the graph's inputs and outputs; the first failure.
  // `physical_to_logical` holds the logical tile of every physical tile of
  // the board. With `cycle_samples` (the sample buffer address of every
  // logical tile) the profile's cycle counters are bound too.
  static std::expected<PackageBindings, PackageBuildError> make(
      const low::LowGraph& low, const place::Placement& placement,
      const vyr_target::vyr21::fabric::Topology& topology, std::span<const uint16_t> physical_to_logical,
      std::optional<std::span<const uint32_t>> cycle_samples);

  bool operator==(const PackageBindings&) const = default;
};

// One tensor's binding: its shards' whole storage, one after another in
// view order. Every view must be its whole shard.
std::expected<vyr_package::Binding, PackageBuildError> binding(const low::LowGraph& low,
                                                               const place::Placement& placement,
                                                               const vyr_target::vyr21::fabric::Topology& topology,
                                                               std::string name,
                                                               std::span<const low::graph::ShardView> views);

// One 32-bit word at `address` on every tile below `tiles`, in logical
// order; the topology covers every such tile.
vyr_package::Binding cycle_binding(std::string name, uint32_t address, uint16_t tiles,
                                   const vyr_target::vyr21::fabric::Topology& topology);

}  // namespace vyr_codegen::package::bindings
