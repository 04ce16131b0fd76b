/*
 * Compiles a graph by running a fixed list of sixteen stages over one CompileState, each stage
 * reading what earlier stages stored there and storing its own result, so their order is
 * load-bearing. Storage is placed and exchanges lowered twice. A provisional pass, without any
 * support memory, is used to size the support. Then the final placement uses the support's
 * available ranges, and the exchanges are lowered again with the same schedule cache. run_stages
 * logs each stage with its elapsed time and stops at the first failure. compile_graph checks the
 * tile count, runs the stages and moves the finished results out of the state.
 */
#include "vyr_codegen/pipeline.hpp"

#include <array>
#include <chrono>

#include "vyr_codegen/estimate/memory_profile.hpp"
#include "vyr_codegen/estimate/program.hpp"
#include "vyr_codegen/exchange.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/package/emit.hpp"
#include "vyr_codegen/package/object.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_codegen/place.hpp"
#include "vyr_codegen/place/profile.hpp"
#include "vyr_codegen/planner/plan.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_codegen {

namespace {

using package::PackageBuildError;
using package::PackageResult;
using vyr_support::log::Level;
using vyr_support::log::Span;

constexpr std::string_view target = "vyr_codegen";

// The search limits of every compile.
constexpr planner::SearchLimits search_limits{128, 16, 8};

// The windows of the provisional placement: the low window and the whole
// data window, with nothing set aside for support memory yet.
constexpr std::array<memory::Range, 2> provisional_windows = {place::low_window,
                                                              memory::Range{place::window_floor, place::window_ceiling}};

std::unexpected<PackageBuildError> fail(PackageBuildError e) { return std::unexpected(std::move(e)); }

// The runtime object stays in the state until compile_kernels moves it to the front of the object
// list.
PackageResult<void> compile_runtime(CompileState& s) {
  Span span(Level::Info, target, "compile_runtime");
  VYR_TRY_ASSIGN(object, package::compile_object(s.config.toolchain, s.config.runtime_source,
                                                 supervisor::runtime::compile_name, {}));
  s.runtime_object = std::move(object);
  return {};
}

PackageResult<void> boundary_layouts(CompileState& s) {
  s.boundary = planner::boundary_layouts(s.graph, s.config.pipeline);
  return {};
}

PackageResult<void> construct_mid(CompileState& s) {
  Span span(Level::Info, target, "construct_mid");
  auto mid = planner::plan(s.graph, s.boundary, s.config.pipeline, search_limits);
  if (!mid) return fail(PackageBuildError::planning(std::move(mid.error())));
  s.mid = std::move(*mid);
  return {};
}

// Only a write failure matters here, because nothing is stored in the state.
PackageResult<void> baseline_memory_profile(CompileState& s) {
  auto written = estimate::memory_profile::write(s.graph, s.config.pipeline, *s.mid,
                                                 estimate::memory_profile::baseline_scope);
  if (!written) return fail(PackageBuildError::planning(std::move(written.error())));
  return {};
}

// The schedule cache shared by both exchange stages is cleared, and a fresh geometry cache is
// made, so repeated runs start from scratch. Casts donate their storage only when asked and only
// outside a diagnostic build.
PackageResult<void> expand_tiles(CompileState& s) {
  s.schedules.clear();
  s.geometry = std::make_unique<storage::geometry::GeometryCache>();
  const config::PipelineConfig& c = s.config.pipeline;
  // A diagnostic build keeps every cast's own storage.
  auto tiles = low::expand::expand_tiles_cached(*s.mid, c.diagnostic, c.donate_casts && !c.diagnostic, *s.geometry);
  if (!tiles) return fail(PackageBuildError::low(std::move(tiles.error())));
  s.low.graph = std::move(*tiles);
  return {};
}

// Replaces all of s.low, starting from the graph that expand_tiles left in s.low.graph.
PackageResult<void> lower_to_tiles(CompileState& s) {
  s.low = low::lower_to_tiles(s.low.graph, s.config.pipeline.diagnostic);
  return {};
}

// Places against the low window and the whole data window with no auxiliary ranges. The result
// only feeds the support sizing.
PackageResult<void> place_provisional_storage(CompileState& s) {
  Span span(Level::Info, target, "place_provisional_storage");
  auto placement = place::place_with_auxiliary(s.low, provisional_windows, {});
  if (!placement) return fail(PackageBuildError::placement(std::move(placement.error())));
  s.provisional_placement = std::move(*placement);
  return {};
}

// The topology comes from the tiles of the low graph and is kept for the final exchange lowering.
PackageResult<void> schedule_provisional_exchanges(CompileState& s) {
  VYR_TRY_ASSIGN(topology, package::active_topology(s.low.graph->tiles));
  s.topology = std::move(topology);
  Span span(Level::Info, target, "schedule_provisional_exchanges");
  auto phases = exchange::lower_exchanges_cached(s.low, *s.provisional_placement, *s.topology,
                                                 s.config.pipeline.exchange_stream_words, s.schedules);
  if (!phases) return fail(PackageBuildError::exchange_lowering(std::move(phases.error())));
  s.provisional_phases = std::move(*phases);
  return {};
}

PackageResult<void> plan_kernel_objects(CompileState& s) {
  Span span(Level::Info, target, "plan_kernels");
  VYR_TRY_ASSIGN(kernels, plan_kernels(*s.low.graph));
  s.kernels = std::move(kernels);
  return {};
}

// The object list holds the runtime object first, then one object per kernel unit in unit order.
// Each kernel source is found under the runtime directory.
PackageResult<void> compile_kernels(CompileState& s) {
  Span span(Level::Info, target, "compile_kernels");
  s.objects.clear();
  s.objects.push_back(std::move(s.runtime_object));
  // After the move the vector is clear instead of left in a moved-from state.
  s.runtime_object.clear();
  // One unit after the other: the kernel cache serialises compiles anyway,
  // and the first failure ends the build.
  for (const kernel::build::KernelCompilation& unit : s.kernels.units) {
    VYR_TRY_ASSIGN(object, package::compile_object(s.config.toolchain, s.config.runtime_directory / unit.source,
                                                   unit.name, unit.flags));
    s.objects.push_back(std::move(object));
  }
  return {};
}

// Takes the objects and the kernel plan by move, so both are spent after this stage. The support
// result carries the ranges and auxiliary allocations that the final placement needs.
PackageResult<void> size_support(CompileState& s) {
  VYR_TRY_ASSIGN(support, package::support::size_support(s.low, *s.provisional_placement, s.provisional_phases,
                                                         s.config.pipeline, std::move(s.objects),
                                                         std::move(s.kernels), s.config.invocations));
  s.support = std::move(support);
  // The final placement and schedule replace them.
  s.provisional_placement.reset();
  s.provisional_phases = {};
  return {};
}

// Needs size_support to have run, since it dereferences s.support.
PackageResult<void> place_storage(CompileState& s) {
  Span span(Level::Info, target, "place_storage");
  auto placement = place::place_with_auxiliary(s.low, s.support->available_ranges, s.support->auxiliary);
  if (!placement) return fail(PackageBuildError::placement(std::move(placement.error())));
  s.placement = std::move(*placement);
  return {};
}

PackageResult<void> lower_exchanges(CompileState& s) {
  Span span(Level::Info, target, "lower_exchanges");
  // Reuses the schedule cache that the provisional lowering filled.
  auto phases = exchange::lower_exchanges_cached(s.low, *s.placement, *s.topology,
                                                 s.config.pipeline.exchange_stream_words, s.schedules);
  if (!phases) return fail(PackageBuildError::exchange_lowering(std::move(phases.error())));
  s.phases = std::move(*phases);
  return {};
}

// Only logs the estimate, but a costing failure still ends the build.
PackageResult<void> final_cost(CompileState& s) {
  auto cycles = estimate::program::scheduled_program_cycles(*s.low.graph, s.phases);
  if (!cycles) return fail(PackageBuildError::low(std::move(cycles.error())));
  VYR_INFO(target, "costed final placed program", vyr_support::log::field("final_cycles", cycles->cycles),
           vyr_support::log::field("final_exchange", cycles->exchange));
  return {};
}

PackageResult<void> emit_package(CompileState& s) {
  VYR_TRY_ASSIGN(application, package::emit_package(s.low, *s.placement, s.phases, *s.support, s.config.pipeline,
                                                     s.config.invocations));
  s.application = std::move(application);
  return {};
}

// Without a profile directory this stage does nothing. Otherwise it needs the placement, the
// support and the application from the earlier stages.
PackageResult<void> placement_profile(CompileState& s) {
  const auto& directory = s.config.pipeline.memory_profile_directory;
  if (!directory) return {};
  return place::profile::write(*directory, s.low, *s.placement, s.support->memory_map.allocations(),
                               s.application->tiles, vyr_target::vyr21::fabric::Topology::k537());
}

// The compile, top to bottom.
constexpr std::array<CompileStage, 16> stages = {{
    {"compile_runtime", compile_runtime},
    {"boundary_layouts", boundary_layouts},
    {"construct_mid", construct_mid},
    {"baseline_memory_profile", baseline_memory_profile},
    {"expand_tiles", expand_tiles},
    {"lower_to_tiles", lower_to_tiles},
    {"place_provisional_storage", place_provisional_storage},
    {"schedule_provisional_exchanges", schedule_provisional_exchanges},
    {"plan_kernels", plan_kernel_objects},
    {"compile_kernels", compile_kernels},
    {"size_support", size_support},
    {"place_storage", place_storage},
    {"lower_exchanges", lower_exchanges},
    {"final_cost", final_cost},
    {"emit_package", emit_package},
    {"placement_profile", placement_profile},
}};

}  // namespace

CompileState::CompileState(const graph::HighGraph& graph, const PackageConfig& config)
    : graph(graph), config(config) {}

std::span<const CompileStage> compile_stages() { return stages; }

// Runs the stages in order and returns the first failure unchanged, so later stages never see a
// half-built state.
PackageResult<void> run_stages(std::span<const CompileStage> stages, CompileState& state) {
  using vyr_support::log::field;
  for (const CompileStage& stage : stages) {
    // Every stage announces itself and its time, so that a long compile
    // shows where it is (stages that are slow also report their progress,
    // and one that counts nothing says every few seconds that it still runs).
    VYR_INFO(target, "compile stage started", field("stage", stage.name));
    const auto started = std::chrono::steady_clock::now();
    // The heartbeat lives only inside the lambda, so it stops as soon as the stage returns, before
    // the elapsed time is logged.
    auto r = [&] {
      const vyr_support::progress::Heartbeat running(target, "compile stage running", {field("stage", stage.name)});
      return stage.run(state);
    }();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    VYR_INFO(target, r ? "compile stage finished" : "compile stage failed", field("stage", stage.name),
             field("elapsed_s", elapsed.count()));
    if (!r) return r;
  }
  return {};
}

// The tile count is checked before any stage runs.
PackageResult<CompiledGraph> compile_graph(const graph::HighGraph& graph, const PackageConfig& config) {
  if (auto checked = check_tile_count(config.pipeline.tiles); !checked) return fail(std::move(checked.error()));
  CompileState state(graph, config);
  // Once every stage has succeeded, placement, application and support are all set, so they can be
  // dereferenced for the result.
  if (auto ran = run_stages(compile_stages(), state); !ran) return fail(std::move(ran.error()));
  // Everything else the stages built (support plan, caches, mid graph)
  // goes with the state.
  return CompiledGraph{std::move(state.low), std::move(*state.placement), std::move(state.phases),
                       std::move(*state.application), state.support->exchange_table_base};
}

}  // namespace vyr_codegen
