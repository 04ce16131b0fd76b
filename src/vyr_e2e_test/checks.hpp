// Checks of option combinations that the parser cannot express, the defaults
// that depend on other options, and the compile configuration of a graph
// workload.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/tile_mapping.hpp"

namespace vyr_e2e_test {

// Values derived once the checks passed, kept for the rest of the run.
struct Derived {
  uint16_t tiles = 0;
  uint32_t mlp_hidden_dim = 0;
  std::filesystem::path runtime_source;
  std::filesystem::path bootloader;

  bool operator==(const Derived&) const = default;
};

// Tags 1 to 10: workloads that build and check a computation graph.
bool is_graph_workload(Workload workload);
// Tags 6 to 10: workloads that report cycles.
bool is_benchmark_workload(Workload workload);

// Whether the run opens the card: every run but the inspection of a graph
// workload's package, which ends before the device (a replay, which opens
// it, runs before the inspection would; the stress road never inspects).
bool opens_card(const Arguments& arguments);

// Whether the runtime source has a directory, where the kernel sources lie
// beside it: "/" has none; a bare file name has the current directory.
bool has_runtime_directory(const Derived& derived);

// The cross-option checks in their fixed order, then the derived defaults.
std::expected<Derived, RunError> check_options(const Arguments& arguments);

// The exchange-stress road refuses a reused package: its manifest is made
// together with the package.
std::expected<void, RunError> check_stress_reuse(const Arguments& arguments);

// The pipeline configuration before the graph is built: defaults, the budget
// overrides (tile SRAM checked first) and the tile count.
std::expected<vyr_codegen::config::PipelineConfig, RunError> pipeline_config(const Arguments& arguments,
                                                                             const Derived& derived);

// Marks graph inputs as FP8 with the shared operand scale: every input, or
// for the ViT benchmark only the weights.
std::expected<void, RunError> mark_fp8_inputs(vyr_codegen::config::PipelineConfig& pipeline,
                                              const vyr_codegen::graph::HighGraph& graph, Workload workload,
                                              std::optional<int8_t> scale);


// Steps after the graph: FP8 marking, memory profile directory, tile mapping,
// toolchain, runtime directory; the assembled package configuration.
std::expected<vyr_codegen::PackageConfig, vyr_support::AnyError> package_config(
    const Arguments& arguments, const Derived& derived, vyr_codegen::config::PipelineConfig pipeline,
    const vyr_codegen::graph::HighGraph& graph);

}  // namespace vyr_e2e_test
