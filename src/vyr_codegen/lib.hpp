// The compiler library's entry: what a caller hands to package building and
// the pieces of the compile that stand before and beside its stages.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_elf/toolchain.hpp"

namespace vyr_codegen {

// The input of one package build; only read by the build.
struct PackageConfig {
  vyr_elf::Toolchain toolchain;
  // The static runtime assembly source.
  std::filesystem::path runtime_source;
  // Each kernel compilation unit's source file name is joined to this.
  std::filesystem::path runtime_directory;
  config::PipelineConfig pipeline;
  // Invocations of the "run" host call.
  uint32_t invocations = 1;
};

// Tiles are handed out in groups of this many.
inline constexpr uint16_t tile_count_granule = 64;

// The build's private copy of the caller's configuration: a diagnostic build
// records operator checkpoints and never profiles cycles.
PackageConfig build_configuration(const PackageConfig& config, bool diagnostic);

// Refuses a tile count that is 0, not a multiple of the granule or larger
// than the board, before anything is compiled.
package::PackageResult<void> check_tile_count(uint16_t tile_count);

// The kernel compilation units and symbols the tile graph's copies and
// kernel runs call, in program order (repeat bodies where they stand).
// C++ kernels bring the worker support unit along.
package::PackageResult<kernel::build::KernelObjects> plan_kernels(const low::graph::TileGraph& graph);


// Compiles `graph` into a validated application with the diagnostic tensors
// of its inputs and outputs, inside the span "vyr_codegen.package.build".
package::PackageResult<package::CompiledPackage> build_package(const graph::HighGraph& graph,
                                                               const PackageConfig& config);

// The same build with a checkpoint after every graph operation, never
// profiling cycles, and the tensors each checkpoint stops on.
package::PackageResult<package::CompiledPackage> build_diagnostic_package(const graph::HighGraph& graph,
                                                                          const PackageConfig& config);

// The build both of them run: the compile on a private copy of `config`,
// then the diagnostic tensors and precisions of the compiled program.
package::PackageResult<package::CompiledPackage> build_package_with_checkpoints(const graph::HighGraph& graph,
                                                                                const PackageConfig& config,
                                                                                bool diagnostic);

}  // namespace vyr_codegen
