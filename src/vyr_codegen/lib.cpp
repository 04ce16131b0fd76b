#include "vyr_codegen/lib.hpp"

#include <fmt/format.h>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen {

PackageConfig build_configuration(const PackageConfig& config, bool diagnostic) {
  PackageConfig copy = config;
  copy.pipeline.diagnostic = diagnostic;
  copy.pipeline.profile = config.pipeline.profile && !diagnostic;
  return copy;
}

package::PackageResult<void> check_tile_count(uint16_t tile_count) {
  const size_t board = vyr_target::vyr21::fabric::Topology::k537().size();
  if (tile_count == 0 || tile_count % tile_count_granule != 0 || tile_count > board) {
    return std::unexpected(package::invalid(
        fmt::format("tile count must be a nonzero multiple of {} and at most {}", tile_count_granule, board)));
  }
  return {};
}

package::PackageResult<kernel::build::KernelObjects> plan_kernels(const low::graph::TileGraph& graph) {
  kernel::build::KernelObjects objects;
  std::optional<package::PackageBuildError> failure;
  graph.region.walk([&](const low::graph::BlockOperation& step) {
    if (failure) return;
    if (const auto* copy = std::get_if<low::graph::CopyStep>(&step.value)) {
      if (copy->copy.index() >= graph.copies.size()) {
        vyr_support::fatal(fmt::format("copy step names local copy {} of {}", copy->copy.index(), graph.copies.size()));
      }
      // Copy routines live in the static runtime: a symbol, no unit.
      objects.symbols.insert(graph.copies[copy->copy.index()].call().symbol);
    } else if (const auto* run = std::get_if<low::graph::KernelStep>(&step.value)) {
      if (run->kernel.index() >= graph.kernels.size()) {
        vyr_support::fatal(
            fmt::format("kernel step names kernel run {} of {}", run->kernel.index(), graph.kernels.size()));
      }
      auto call = graph.kernels[run->kernel.index()].call(&objects);
      if (!call) failure = package::PackageBuildError::kernel(std::move(call.error()));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  const bool cpp = std::ranges::any_of(objects.units, [](const kernel::build::KernelCompilation& unit) {
    return unit.source.ends_with(".cpp");
  });
  if (cpp) objects.add_compilation({"worker_support.S", "worker_support", {}});
  return objects;
}

}  // namespace vyr_codegen
