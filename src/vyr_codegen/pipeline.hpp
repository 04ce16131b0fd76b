// The compile's stage sequence: from a high-level graph to the placed,
// scheduled and emitted program. Every stage runs on the calling thread, one
// after the other, each handing its result to the next through one state;
// stages parallelise only inside themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/select.hpp"
#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/package/error.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen {

// What one compile's stages hand to each other. Each stage fills its own
// fields and releases what no later stage reads.
struct CompileState {
  CompileState(const graph::HighGraph& graph, const PackageConfig& config);
  CompileState(const CompileState&) = delete;
  CompileState& operator=(const CompileState&) = delete;

  const graph::HighGraph& graph;
  const PackageConfig& config;  // the build's private copy

  std::vector<uint8_t> runtime_object;
  planner::BoundaryLayouts boundary;
  std::optional<mid::MidGraph> mid;
  // Filled by the provisional exchange lowering, replayed by the final one.
  exchange::ExchangeScheduleCache schedules;
  std::unique_ptr<storage::geometry::GeometryCache> geometry;
  low::LowGraph low;
  std::optional<place::Placement> provisional_placement;
  std::optional<vyr_target::vyr21::fabric::Topology> topology;  // of the active tiles
  std::vector<exchange::PhysicalExchangePhase> provisional_phases;
  kernel::build::KernelObjects kernels;
  // The static runtime's object first, then one per kernel unit in order.
  std::vector<std::vector<uint8_t>> objects;
  std::optional<package::support::PackageSupport> support;
  std::optional<place::Placement> placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  std::optional<vyr_package::Application> application;
};

// What the compile hands on: the placed program, its final schedule and its
// application.
struct CompiledGraph {
  low::LowGraph low;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> exchange_phases;
  vyr_package::Application application;
  uint32_t exchange_table_base = 0;
};

// One step of the sequence; `name` is its span's name where it has one.
struct CompileStage {
  std::string_view name;
  package::PackageResult<void> (*run)(CompileState&);
};

// The compile's stages in the order they run, from the static runtime's
// compile to the placement profile. The tile count must have been checked.
std::span<const CompileStage> compile_stages();

// Runs the stages of `stages` in order; the first failure ends the run. Each
// stage is logged when it starts and when it ends, with its seconds.
package::PackageResult<void> run_stages(std::span<const CompileStage> stages, CompileState& state);


// Checks the tile count, then runs every stage.
package::PackageResult<CompiledGraph> compile_graph(const graph::HighGraph& graph, const PackageConfig& config);

}  // namespace vyr_codegen
