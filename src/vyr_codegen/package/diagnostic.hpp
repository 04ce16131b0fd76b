// Where each host-visible tensor of a compiled program lies after it has run
// (graph inputs, graph outputs and, in a diagnostic build, the results of
// every graph operation at its checkpoint), and the precisions the device
// uses for each graph value and each matrix multiply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package {

// The placed shards of mid value `value`, in the order of the tile graph's
// views of it. Views of shards outside the shard table are skipped.
PackageResult<DiagnosticTensor> diagnostic_tensor(const low::LowGraph& low, const place::Placement& placement,
                                                  const vyr_target::vyr21::fabric::Topology& topology,
                                                  mid::MidValueId value, std::optional<std::string> name);

// One tensor per tile-graph input, named by the input.
PackageResult<std::vector<DiagnosticTensor>> package_inputs(const low::LowGraph& low,
                                                            const place::Placement& placement,
                                                            const vyr_target::vyr21::fabric::Topology& topology);

// One tensor per tile-graph output, named "output.{index}".
PackageResult<std::vector<DiagnosticTensor>> package_outputs(const low::LowGraph& low,
                                                             const place::Placement& placement,
                                                             const vyr_target::vyr21::fabric::Topology& topology);

// One checkpoint per graph operation of which at least one produced value
// has a shard; the tiles stop on alternating breakpoints 0, 1, 0, ... over
// the recorded checkpoints.
PackageResult<std::vector<DiagnosticCheckpoint>> package_checkpoints(
    const low::LowGraph& low, const place::Placement& placement,
    const vyr_target::vyr21::fabric::Topology& topology);

// Everything a compiled package records besides its application and
// exchange phases.
struct CompiledDiagnostics {
  std::vector<DiagnosticTensor> inputs;
  std::vector<DiagnosticTensor> outputs;
  std::vector<DiagnosticCheckpoint> checkpoints;  // empty unless `diagnostic`
  ValuePrecisions value_precisions;
  MultiplyPrecisions multiply_precisions;
};

// The diagnostic records of a placed program, over the active tiles of its
// tile graph; checkpoints only for a diagnostic build.
PackageResult<CompiledDiagnostics> compiled_diagnostics(const low::LowGraph& low, const place::Placement& placement,
                                                        bool diagnostic);

// Each graph value's precision as its first mid value stores it.
ValuePrecisions package_precisions(const std::vector<mid::MidValue>& values);

// Each graph operation's multiply precision, from its matrix-multiply kernel
// runs (the last run of an operation wins).
MultiplyPrecisions package_multiply_precisions(const std::vector<low::graph::KernelRun>& kernels);

}  // namespace vyr_codegen::package
