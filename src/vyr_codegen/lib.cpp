/*
 * Holds the package build's entry points and the steps that stand beside its stages. A build
 * copies the caller's configuration and sets the diagnostic and profile flags, runs compile_graph
 * on that copy, then gathers the inputs, outputs, checkpoints and precisions of the compiled
 * program into a CompiledPackage. build_package and build_diagnostic_package share that path, and
 * only build_package opens a log span around it. plan_kernels walks the tile graph's region and
 * collects the runtime symbols of copies and the compilation units of kernel runs.
 * check_tile_count holds a tile count to the 64-tile granule and to the board's size.
 */
#include "vyr_codegen/lib.hpp"

#include <fmt/format.h>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/package/diagnostic.hpp"
#include "vyr_codegen/pipeline.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen {

PackageConfig build_configuration(const PackageConfig& config, bool diagnostic) {
  // The caller's configuration is taken by const reference, so only the copy is changed and the
  // caller keeps its own flags.
  PackageConfig copy = config;
  copy.pipeline.diagnostic = diagnostic;
  // Profiling survives only when the caller asked for it and the build is not diagnostic: profile
  // true with diagnostic true gives false.
  copy.pipeline.profile = config.pipeline.profile && !diagnostic;
  return copy;
}

package::PackageResult<void> check_tile_count(uint16_t tile_count) {
  // The board's size is the k537 topology's tile count, which the tests expect to be 1472.
  const size_t board = vyr_target::vyr21::fabric::Topology::k537().size();
  // 64 and 1472 pass; 65 fails the granule; 1536 is a multiple of 64 but is larger than the board.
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
    // The walk has no way to stop early, so once a run has failed every later step is skipped, and
    // the first failure is the one reported.
    if (failure) return;
    if (const auto* copy = std::get_if<low::graph::CopyStep>(&step.value)) {
      // A step that names a copy beyond the table ends the process through fatal rather than
      // returning a package error.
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
      // The call registers its units and symbols in `objects` through the pointer; if it fails,
      // the error becomes a Kernel package error.
      auto call = graph.kernels[run->kernel.index()].call(&objects);
      if (!call) failure = package::PackageBuildError::kernel(std::move(call.error()));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  // The check runs once, after the walk, so the worker support unit is added once however many C++
  // units there are, and it comes after them.
  const bool cpp = std::ranges::any_of(objects.units, [](const kernel::build::KernelCompilation& unit) {
    return unit.source.ends_with(".cpp");
  });
  if (cpp) objects.add_compilation({"worker_support.S", "worker_support", {}});
  return objects;
}


package::PackageResult<package::CompiledPackage> build_package(const graph::HighGraph& graph,
                                                               const PackageConfig& config) {
  // The span lives until the return, so every stage of the build logs inside it with the tile
  // count and the number of graph operations.
  vyr_support::log::Span span(vyr_support::log::Level::Info, "vyr_codegen", "vyr_codegen.package.build",
                              {vyr_support::log::field("tile_count", config.pipeline.tiles),
                               vyr_support::log::field("operations", graph.operations.size())});
  return build_package_with_checkpoints(graph, config, false);
}

package::PackageResult<package::CompiledPackage> build_diagnostic_package(const graph::HighGraph& graph,
                                                                          const PackageConfig& config) {
  // Unlike build_package, this opens no build span.
  return build_package_with_checkpoints(graph, config, true);
}

package::PackageResult<package::CompiledPackage> build_package_with_checkpoints(const graph::HighGraph& graph,
                                                                                const PackageConfig& config,
                                                                                bool diagnostic) {
  const PackageConfig own = build_configuration(config, diagnostic);
  // Either failure ends the build with that error; compilation runs on `own`, never on the
  // caller's configuration.
  VYR_TRY_ASSIGN(compiled, compile_graph(graph, own));
  VYR_TRY_ASSIGN(diagnostics, package::compiled_diagnostics(compiled.low, compiled.placement, diagnostic));
  package::CompiledPackage result;
  result.application = std::move(compiled.application);
  result.inputs = std::move(diagnostics.inputs);
  result.outputs = std::move(diagnostics.outputs);
  result.checkpoints = std::move(diagnostics.checkpoints);
  result.exchange_phases = std::move(compiled.exchange_phases);
  result.value_precisions = std::move(diagnostics.value_precisions);
  result.multiply_precisions = std::move(diagnostics.multiply_precisions);
  result.exchange_table_base = compiled.exchange_table_base;
  return result;
}

}  // namespace vyr_codegen
