#include "vyr_codegen/lib.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <sstream>

#include "vyr_codegen/test_workloads.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/log.hpp"

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using namespace vyr_codegen;
using namespace vyr_codegen::low::testing;
using kernel::build::KernelCompilation;

// 1472 tiles, or 23 granules of 64, is the board.
TEST(CheckTileCount, NonzeroMultiplesOf64UpToTheBoard) {
  const std::string refusal = "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472";
  // 65472 is the largest multiple of 64 that fits in uint16_t, so it fails only because it is
  // larger than the board; every refused count gets the same message.
  for (const uint16_t tiles : {0, 1, 63, 65, 127, 1471, 1473, 1536, 65472}) {
    const auto r = check_tile_count(tiles);
    ASSERT_FALSE(r) << tiles;
    EXPECT_EQ(r.error().message(), refusal) << tiles;
    EXPECT_EQ(r.error().kind(), package::PackageBuildError::Kind::Invalid);
  }
  // 1408 is 22 granules and 1472 is 23, the last count that fits the board.
  for (const uint16_t tiles : {64, 128, 1408, 1472}) EXPECT_TRUE(check_tile_count(tiles)) << tiles;
}

TEST(BuildConfiguration, DiagnosticBuildsCheckpointAndNeverProfile) {
  PackageConfig caller;
  caller.pipeline.profile = true;
  caller.pipeline.diagnostic = false;
  caller.pipeline.donate_casts = true;
  caller.invocations = 7;

  // The flags that the diagnostic build does not set, such as donate_casts and invocations, are
  // copied unchanged.
  const PackageConfig diagnostic = build_configuration(caller, true);
  EXPECT_TRUE(diagnostic.pipeline.diagnostic);
  EXPECT_FALSE(diagnostic.pipeline.profile);
  EXPECT_TRUE(diagnostic.pipeline.donate_casts);
  EXPECT_EQ(diagnostic.invocations, 7u);
  // The caller's configuration is untouched.
  EXPECT_TRUE(caller.pipeline.profile);
  EXPECT_FALSE(caller.pipeline.diagnostic);

  // A normal build clears a diagnostic flag the caller set and keeps the caller's profiling.
  caller.pipeline.diagnostic = true;
  const PackageConfig normal = build_configuration(caller, false);
  EXPECT_FALSE(normal.pipeline.diagnostic);
  EXPECT_TRUE(normal.pipeline.profile);

  caller.pipeline.profile = false;
  // With profiling off it stays off for both kinds of build.
  EXPECT_FALSE(build_configuration(caller, false).pipeline.profile);
  EXPECT_FALSE(build_configuration(caller, true).pipeline.profile);
}

// A kernel run of kind `kind` over F16 inputs and one F16 output, each with
// the given extents.
low::graph::KernelRun f16_run(mid::MidOperationKind kind, std::vector<Extents> inputs, Extents output) {
  // Input i reads block value i and the single output writes block value 9, and every requirement
  // is F16.
  auto metadata = std::make_shared<low::graph::KernelRunMetadata>();
  metadata->kind = std::move(kind);
  low::graph::KernelRun run;
  for (size_t i = 0; i < inputs.size(); ++i) {
    metadata->requirements.inputs.push_back(format(Precision::f16()));
    run.inputs.push_back({BlockValueId(static_cast<uint32_t>(i)), std::move(inputs[i])});
  }
  metadata->requirements.outputs.push_back(format(Precision::f16()));
  run.outputs.push_back({BlockValueId(9), std::move(output)});
  run.metadata = std::move(metadata);
  return run;
}

low::graph::KernelRun gelu(uint32_t elements) {
  // A one-axis GeLU run over `elements` values.
  return f16_run({mid::MidOperationKind::Gelu{}}, {dense({elements})}, dense({elements}));
}
low::graph::KernelRun add() {
  // An element-wise add of two 8 by 64 inputs into an 8 by 64 output.
  return f16_run({mid::MidOperationKind::Add{}}, {dense({8, 64}), dense({8, 64})}, dense({8, 64}));
}

TEST(PlanKernels, CopiesAddTheirRuntimeRoutinesOnly) {
  low::graph::TileGraph g;
  // Each copy gets its own entry in the graph's copy table; `width` is set on the copy before it
  // is added.
  auto copy = [&](uint32_t width, bool strided) {
    auto run = strided ? strided_copy(0, 0, 1, 0, low::copy::CopyPattern::strided(2, 16, 32, 16))
                       : contiguous_copy(0, 0, 1, 0, 64);
    run.width = width;
    return add_copy(g, run);
  };
  auto c16 = copy(2, false);
  auto c32 = copy(4, false);
  auto c64 = copy(8, false);
  auto s32 = copy(4, true);
  auto s64 = copy(8, true);
  // The strided copies sit in a repeat body: the walk descends into it.
  g.region.operations = {c16, c32, repeat_step({s32, repeat_step({s64}, {})}, {}), c64, c32};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects) << objects.error().message();
  // Copies call routines of the static runtime, so no compilation unit is planned for them.
  EXPECT_TRUE(objects->units.empty());
  const std::set<std::string> expected = {"copy_strided_u32", "copy_strided_u64", "copy_u64", "static_copy_u16",
                                          "static_copy_u32"};
  EXPECT_EQ(objects->symbols, expected);
}

TEST(PlanKernels, AssemblyKernelsRegisterNoWorkerSupport) {
  low::graph::TileGraph g;
  // Two GeLU runs of different sizes plan a single unit.
  g.region.operations = {add_kernel(g, gelu(64)), add_kernel(g, gelu(128))};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_EQ(objects->units, (std::vector<KernelCompilation>{{"gelu_f16.S", "gelu_tanh_approx_f16", {}}}));
  EXPECT_TRUE(objects->symbols.contains("gelu_tanh_approx_f16"));
}

TEST(PlanKernels, CppKernelsAddWorkerSupportOnceAfterTheWalk) {
  low::graph::TileGraph g;
  auto first = add_kernel(g, gelu(64));
  auto second = add_kernel(g, add());
  auto third = add_kernel(g, add());
  // The second add sits in a repeat body, and the two add runs together give one codelet unit and
  // one wrapper unit.
  g.region.operations = {first, repeat_step({second}, {}), third};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects) << objects.error().message();
  // GeLU, the add codelet, the add wrapper, then worker support, which is added after the walk.
  ASSERT_EQ(objects->units.size(), 4u);
  EXPECT_EQ(objects->units[0].name, "gelu_tanh_approx_f16");
  EXPECT_EQ(objects->units[1].name, "add_f16_codelet");
  EXPECT_EQ(objects->units[2].name, "add_f16_wrapper");
  EXPECT_EQ(objects->units[3], (KernelCompilation{"worker_support.S", "worker_support", {}}));
}

TEST(PlanKernels, StepsOutsideTheRegionAreNotPlanned) {
  low::graph::TileGraph g;
  // The run gets a table entry, but no step in the region names it, so it plans nothing.
  add_kernel(g, add());  // a run no step names
  g.region.operations = {add_kernel(g, gelu(64))};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->units.size(), 1u);
}

TEST(PlanKernels, StepNamingNoRunStops) {
  low::graph::TileGraph g;
  // With empty tables, index 0 is out of range, so planning ends the process instead of returning
  // an error.
  g.region.operations = {low::graph::BlockOperation{low::graph::KernelStep{0, low::graph::KernelRunId(0)}}};
  EXPECT_DEATH((void)plan_kernels(g), "kernel step names kernel run 0 of 0");
  g.region.operations = {low::graph::BlockOperation{low::graph::CopyStep{0, low::graph::LocalCopyId(0)}}};
  EXPECT_DEATH((void)plan_kernels(g), "copy step names local copy 0 of 0");
}

TEST(PlanKernels, KernelFailureEndsThePlan) {
  low::graph::TileGraph g;
  // The GeLU over 15 elements fails on the count, so the error is its own and the add after it is
  // never planned.
  g.region.operations = {add_kernel(g, gelu(64)), add_kernel(g, gelu(15)), add_kernel(g, add())};
  const auto objects = plan_kernels(g);
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().kind(), package::PackageBuildError::Kind::Kernel);
  EXPECT_EQ(objects.error().message(),
            "kernel planning failed: kernel gelu_tanh_approx_f16 requires an element count divisible by 2, got 15");
}


using package::PackageBuildError;
using vyr_support::log::Event;
namespace fs = std::filesystem;

// The innermost span of an event, or "" outside every span.
std::string innermost(const Event& e) { return e.spans.empty() ? "" : e.spans.back().name; }

// ---- Whole builds over the stand-in SDK ----

using vyr_elf::testing::standin_toolchain;

PackageConfig package_config(const test_workloads::Workload& w) {
  return test_workloads::package_config(w, standin_toolchain(), vyr_elf::testing::device_dir());
}

std::string package_bytes(const vyr_package::Application& app) {
  std::ostringstream out;
  // The write is expected to succeed; an empty string comes back along with the failed expectation
  // if it does not.
  const auto written = app.write(out);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return out.str();
}

// Returns the first host call with that name, or nullptr when the application has none.
const vyr_package::HostCall* host_call(const vyr_package::Application& app, std::string_view name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// Every physical tile of the board has its image, in physical order.
void expect_whole_board(const vyr_package::Application& app) {
  // Tile p of the image list must be physical tile p, so no tile is missing and none is out of
  // order.
  ASSERT_EQ(app.tiles.size(), 1472u);
  for (uint32_t p = 0; p < app.tiles.size(); ++p) ASSERT_EQ(app.tiles[p].physical_tile, p);
  const auto valid = app.validate();
  EXPECT_TRUE(valid) << (valid ? "" : valid.error().message());
}

TEST(BuildPackage, TileCountsOffTheGranuleFailBeforeAnyToolRuns) {
  // A toolchain that cannot run: any compile would fail as `Elf`.
  vyr_support::testing::ScopedDirectory dir;
  const test_workloads::Workload w = test_workloads::empty_workload(64);
  PackageConfig config = package_config(w);
  // A toolchain over an SDK directory that does not exist, so any build that gets as far as the
  // tools fails.
  config.toolchain = vyr_elf::Toolchain::from_sdk(dir / "no-sdk").with_cache_root({dir / "cache"});
  const std::string refusal = "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472";
  for (const bool diagnostic : {false, true}) {
    // 0, 63 and 65 are off the granule and 1536 is past the board; each fails as Invalid, never as
    // Elf, so the check comes before any tool is run.
    for (const uint16_t tiles : {0, 63, 65, 1536}) {
      config.pipeline.tiles = tiles;
      const auto r = diagnostic ? build_diagnostic_package(w.graph, config) : build_package(w.graph, config);
      ASSERT_FALSE(r) << tiles;
      EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Invalid) << tiles;
      EXPECT_EQ(r.error().message(), refusal) << tiles;
    }
    // The check passes; the toolchain is what fails then.
    for (const uint16_t tiles : {64, 1472}) {
      config.pipeline.tiles = tiles;
      const auto r = diagnostic ? build_diagnostic_package(w.graph, config) : build_package(w.graph, config);
      ASSERT_FALSE(r) << tiles;
      EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Elf) << tiles;
    }
  }
}

// One build of a workload, with every event it logged.
struct Built {
  package::PackageResult<package::CompiledPackage> result;
  std::vector<Event> events;
};

Built build(const test_workloads::Workload& w, const PackageConfig& config, bool diagnostic = false) {
  // The capture collects the events logged while it is alive, so they are read before it goes out
  // of scope.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto result = diagnostic ? build_diagnostic_package(w.graph, config) : build_package(w.graph, config);
  return {std::move(result), capture.events()};
}

// The builds several tests share, each made once per process.
const test_workloads::Workload& gemm() {
  // Built on first use and never destroyed, so every test that calls this shares one workload.
  static const auto* w = new test_workloads::Workload(test_workloads::gemm_workload(64));
  return *w;
}
PackageConfig gemm_config() {
  PackageConfig c = package_config(gemm());
  // Three invocations, which the "run" host call must report.
  c.invocations = 3;
  return c;
}
const Built& gemm_build() {
  static const auto* b = new Built(build(gemm(), gemm_config()));
  return *b;
}
const test_workloads::Workload& mlp() {
  static const auto* w = new test_workloads::Workload(test_workloads::mlp_workload(64));
  return *w;
}
const Built& mlp_build() {
  static const auto* b = new Built(build(mlp(), package_config(mlp())));
  return *b;
}
// A GEMM and a GeLU after it: two operations, so two checkpoints.
const test_workloads::Workload& gemm_gelu() {
  static const auto* w = new test_workloads::Workload(test_workloads::gemm_gelu_workload(64));
  return *w;
}
// The caller asks for profiling and cast donation; the diagnostic build
// must do neither.
PackageConfig diagnostic_caller_config() {
  PackageConfig c = package_config(gemm_gelu());
  c.pipeline.profile = true;
  c.pipeline.donate_casts = true;
  return c;
}
const Built& diagnostic_build() {
  static const auto* b = new Built(build(gemm_gelu(), diagnostic_caller_config(), true));
  return *b;
}

// On failure it prints the build's error message.
#define ASSERT_BUILT(b) ASSERT_TRUE((b).result) << (b).result.error().message()

std::vector<std::string> tensor_names(const std::vector<package::DiagnosticTensor>& tensors) {
  std::vector<std::string> names;
  for (const auto& t : tensors) names.push_back(t.name.value_or("<none>"));
  return names;
}

TEST(BuildPackage, TheEmptyGraphBuildsTheWholeBoardAt64And1472Tiles) {
  for (const uint16_t tiles : {64, 1472}) {
    const test_workloads::Workload w = test_workloads::empty_workload(tiles);
    const auto r = build_package(w.graph, package_config(w));
    ASSERT_TRUE(r) << tiles << ": " << r.error().message();
    expect_whole_board(r->application);
    // Nothing to stream: no host calls at all.
    EXPECT_TRUE(r->application.host_exchange.calls.empty()) << tiles;
    EXPECT_TRUE(r->inputs.empty());
    EXPECT_TRUE(r->outputs.empty());
    EXPECT_TRUE(r->checkpoints.empty());
    EXPECT_TRUE(r->exchange_phases.empty());
    EXPECT_TRUE(r->multiply_precisions.empty());
    // No exchange rows: the tables would start at the data window.
    EXPECT_EQ(r->exchange_table_base, 0x586E0u);
  }
}

TEST(BuildPackage, AGemmBuildsAValidatedApplicationWithItsTensors) {
  const Built& b = gemm_build();
  ASSERT_BUILT(b);
  const package::CompiledPackage& p = *b.result;
  expect_whole_board(p.application);
  const vyr_package::HostCall* run = host_call(p.application, "run");
  ASSERT_NE(run, nullptr);
  // The count set in gemm_config.
  EXPECT_EQ(run->invocations, 3u);
  // The weight streams in once, whatever the run's count.
  const vyr_package::HostCall* init = host_call(p.application, "initialize");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->invocations, 1u);
  EXPECT_EQ(tensor_names(p.inputs), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(tensor_names(p.outputs), std::vector<std::string>{"output.0"});
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(p.outputs[0].shape, (std::vector<uint32_t>{64, 64}));
  EXPECT_FALSE(p.outputs[0].shards.empty());
  for (const auto& shard : p.outputs[0].shards) EXPECT_LT(shard.physical_tile, 1472);
  EXPECT_TRUE(p.checkpoints.empty());
  ASSERT_EQ(p.multiply_precisions.size(), 1u);
  // One GEMM gives one multiply precision, F16 here.
  EXPECT_EQ(p.multiply_precisions.begin()->second, tensor::layout::Precision::f16());
  // The final schedule comes back whole; the tables sit past the data window's start.
  EXPECT_FALSE(p.exchange_phases.empty());
  EXPECT_GE(p.exchange_table_base, 0x586E0u);
  // Profiling is off unless asked for.
  EXPECT_TRUE(p.application.profile_tiles.empty());
}

TEST(BuildPackage, TheMlpBuildsAValidatedApplicationWithARunCall) {
  const Built& b = mlp_build();
  ASSERT_BUILT(b);
  const package::CompiledPackage& p = *b.result;
  expect_whole_board(p.application);
  const vyr_package::HostCall* run = host_call(p.application, "run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->invocations, 1u);
  // The MLP has two weights, so it has two multiply precisions.
  EXPECT_EQ(tensor_names(p.inputs), (std::vector<std::string>{"left", "right.0", "right.1"}));
  EXPECT_EQ(tensor_names(p.outputs), std::vector<std::string>{"output.0"});
  EXPECT_EQ(p.multiply_precisions.size(), 2u);
  EXPECT_TRUE(p.checkpoints.empty());
}

TEST(BuildPackage, StagesRunInOrderInsideTheBuildSpan) {
  const Built& b = gemm_build();
  ASSERT_BUILT(b);
  const std::vector<std::string> order = {"compile_runtime",
                                          "construct_mid",
                                          "place_provisional_storage",
                                          "schedule_provisional_exchanges",
                                          "plan_kernels",
                                          "compile_kernels",
                                          "link_runtime",
                                          "size_tile_code",
                                          "place_storage",
                                          "lower_exchanges",
                                          "prepare_tile_code",
                                          "emit_tile_code",
                                          "build_tile_images"};
  std::vector<std::string> seen;  // stage spans in order of their first event
  std::vector<std::string> placements;
  size_t costed = 0;
  for (const Event& e : b.events) {
    // Every other event must have the build span outermost, carrying tile_count 64 and one
    // operation, the GEMM workload's single operation.
    if (e.spans.empty()) continue;  // events of pool threads
    const auto& build = e.spans.front();
    EXPECT_EQ(build.name, "vyr_codegen.package.build");
    EXPECT_EQ(build.target, "vyr_codegen");
    ASSERT_EQ(build.fields.size(), 2u);
    EXPECT_EQ(build.fields[0].name, "tile_count");
    EXPECT_EQ(build.fields[0].value, vyr_support::log::Value(uint64_t{64}));
    EXPECT_EQ(build.fields[1].name, "operations");
    EXPECT_EQ(build.fields[1].value, vyr_support::log::Value(uint64_t{1}));
    for (const auto& span : e.spans) {
      // A stage is recorded the first time any of its events appears, so `seen` lists stages in
      // the order they began to log.
      if (std::ranges::find(order, span.name) != order.end() && std::ranges::find(seen, span.name) == seen.end()) {
        seen.push_back(span.name);
      }
    }
    if (e.message == "placed tile storage") placements.push_back(innermost(e));
    // The final costing is logged once, directly in the build span, with exchange cycles that are
    // nonzero and no more than the total.
    if (e.message == "costed final placed program") {
      ++costed;
      EXPECT_EQ(innermost(e), "vyr_codegen.package.build");
      EXPECT_EQ(e.level, vyr_support::log::Level::Info);
      const uint64_t cycles = std::stoull(e.field_text("final_cycles").value());
      const uint64_t exchange = std::stoull(e.field_text("final_exchange").value());
      EXPECT_GT(cycles, 0u);
      EXPECT_GT(exchange, 0u);
      EXPECT_LE(exchange, cycles);
    }
  }
  EXPECT_EQ(costed, 1u);
  EXPECT_EQ(placements, (std::vector<std::string>{"place_provisional_storage", "place_storage"}));
  // Every stage that logged appears in the pipeline's order.
  std::vector<std::string> expected;
  // Only the stages that logged are kept, so a quiet stage does not fail the test but a stage out
  // of order does.
  for (const std::string& name : order) {
    if (std::ranges::find(seen, name) != seen.end()) expected.push_back(name);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_GE(seen.size(), 5u);
}

TEST(BuildPackage, PackageFilesAreTheSameTwiceAndWithOneOrManyThreads) {
  std::optional<package::CompiledPackage> first;
  std::string bytes;
  for (const int threads : {1, 4}) {
    // The limit holds for the rest of this iteration, so the first build runs on one thread and
    // the second on up to four.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto built = build_package(gemm().graph, gemm_config());
    ASSERT_TRUE(built) << built.error().message();
    // The single-threaded build is the reference the next iteration is compared against.
    if (!first) {
      bytes = package_bytes(built->application);
      ASSERT_FALSE(bytes.empty());
      first = std::move(*built);
      continue;
    }
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing the package bytes.
    EXPECT_TRUE(package_bytes(built->application) == bytes) << threads;
    EXPECT_EQ(built->inputs, first->inputs) << threads;
    EXPECT_EQ(built->outputs, first->outputs) << threads;
    EXPECT_EQ(built->exchange_table_base, first->exchange_table_base) << threads;
    EXPECT_EQ(built->multiply_precisions, first->multiply_precisions) << threads;
  }
}

TEST(BuildPackage, ProfilingAddsProfilePlansAndTheCycleOutput) {
  PackageConfig config = package_config(gemm());
  config.pipeline.profile = true;
  const auto r = build_package(gemm().graph, config);
  ASSERT_TRUE(r) << r.error().message();
  expect_whole_board(r->application);
  EXPECT_FALSE(r->application.profile_tiles.empty());
  EXPECT_TRUE(r->application.output_binding("profile.cycles"));
  // Without profiling there is neither.
  ASSERT_BUILT(gemm_build());
  // The shared GEMM build has profiling at its default and binds no cycle output.
  EXPECT_FALSE(gemm_build().result->application.output_binding("profile.cycles"));
}

TEST(BuildDiagnosticPackage, ChecksEveryOperationWithoutProfiling) {
  const Built& b = diagnostic_build();
  ASSERT_BUILT(b);
  const package::CompiledPackage& p = *b.result;
  expect_whole_board(p.application);
  EXPECT_TRUE(p.application.profile_tiles.empty());
  EXPECT_FALSE(p.application.output_binding("profile.cycles"));
  // The GEMM and the GeLU each get a checkpoint, in operation order.
  ASSERT_EQ(p.checkpoints.size(), 2u);
  EXPECT_LT(p.checkpoints[0].operation, p.checkpoints[1].operation);
  size_t tensors = 0;
  for (size_t i = 0; i < p.checkpoints.size(); ++i) {
    // The breakpoints alternate 0, 1 across the checkpoints.
    EXPECT_EQ(p.checkpoints[i].breakpoint, i % 2) << i;
    bool placed = false;
    for (const auto& t : p.checkpoints[i].tensors) {
      // Checkpoint tensors carry no name, and each checkpoint has at least one tensor placed on
      // some tile.
      EXPECT_FALSE(t.name) << i;
      placed = placed || !t.shards.empty();
    }
    EXPECT_TRUE(placed) << i;
    tensors += p.checkpoints[i].tensors.size();
  }
  // One event per checkpoint tensor, and no build span of its own.
  size_t recorded = 0;
  for (const Event& e : b.events) {
    if (e.message == "recorded diagnostic tensor") ++recorded;
    // build_diagnostic_package opens no build span, so no event may sit inside one.
    for (const auto& span : e.spans) EXPECT_NE(span.name, "vyr_codegen.package.build");
  }
  EXPECT_EQ(recorded, tensors);
  EXPECT_EQ(tensor_names(p.outputs), std::vector<std::string>{"output.0"});
  // The caller's configuration is left as it was.
  const PackageConfig caller = diagnostic_caller_config();
  EXPECT_TRUE(caller.pipeline.profile);
  EXPECT_FALSE(caller.pipeline.diagnostic);
}

TEST(BuildDiagnosticPackage, IgnoresTheCallersProfileAndCastDonationFlags) {
  ASSERT_BUILT(diagnostic_build());
  PackageConfig config = diagnostic_caller_config();
  config.pipeline.donate_casts = false;
  config.pipeline.profile = false;
  // The same graph with both flags off must give the same bytes and checkpoints as the build with
  // both on.
  const auto r = build_diagnostic_package(gemm_gelu().graph, config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(package_bytes(r->application) == package_bytes(diagnostic_build().result->application));
  EXPECT_EQ(r->checkpoints, diagnostic_build().result->checkpoints);
}

TEST(BuildPackage, MemoryProfilesGoToTheConfiguredDirectory) {
  vyr_support::testing::ScopedDirectory dir;
  test_workloads::Workload w = test_workloads::empty_workload(64);
  // Profiles go only where the workload's pipeline names a directory.
  w.pipeline.memory_profile_directory = dir / "profiles";
  const auto r = build_package(w.graph, package_config(w));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "profiles")) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  const std::string pid = std::to_string(getpid());
  // The names sort with the two baseline files, whose names carry a further suffix after the pid,
  // ahead of the three placement files.
  ASSERT_EQ(names.size(), 5u);
  // The planner's profile of the baseline plan, then the final placement's.
  EXPECT_TRUE(names[0].starts_with("baseline-" + pid + "-") && names[0].ends_with(".html")) << names[0];
  EXPECT_TRUE(names[1].starts_with("baseline-" + pid + "-") && names[1].ends_with(".json")) << names[1];
  EXPECT_EQ(names[2], "placement-" + pid + ".data");
  EXPECT_EQ(names[3], "placement-" + pid + ".html");
  EXPECT_EQ(names[4], "placement-" + pid + ".json");
}

TEST(BuildPackage, AFailingPlacementProfileFailsTheBuildAfterEmission) {
  vyr_support::testing::ScopedDirectory dir;
  test_workloads::Workload w = test_workloads::empty_workload(64);
  w.pipeline.memory_profile_directory = dir / "profiles";
  // The placement map's file name is taken by a directory.
  fs::create_directories(dir / "profiles" / ("placement-" + std::to_string(getpid()) + ".json"));
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const auto r = build_package(w.graph, package_config(w));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Io) << r.error().message();
  // Emission ran: its last stage logged.
  bool images = false;
  // build_tile_images logged, so the profile failure came after emission had run.
  for (const Event& e : capture.events()) images = images || innermost(e) == "build_tile_images";
  EXPECT_TRUE(images);
  // The baseline profile stays.
  size_t baselines = 0;
  for (const auto& entry : fs::directory_iterator(dir / "profiles")) {
    // A bool adds as 0 or 1, so this counts the names that begin with "baseline-".
    baselines += entry.path().filename().string().starts_with("baseline-");
  }
  EXPECT_EQ(baselines, 2u);  // its data and its page
}

}  // namespace
