#include "vyr_codegen/lib.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"

namespace {

using namespace vyr_codegen;
using namespace vyr_codegen::low::testing;
using kernel::build::KernelCompilation;

TEST(CheckTileCount, NonzeroMultiplesOf64UpToTheBoard) {
  const std::string refusal = "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472";
  for (const uint16_t tiles : {0, 1, 63, 65, 127, 1471, 1473, 1536, 65472}) {
    const auto r = check_tile_count(tiles);
    ASSERT_FALSE(r) << tiles;
    EXPECT_EQ(r.error().message(), refusal) << tiles;
    EXPECT_EQ(r.error().kind(), package::PackageBuildError::Kind::Invalid);
  }
  for (const uint16_t tiles : {64, 128, 1408, 1472}) EXPECT_TRUE(check_tile_count(tiles)) << tiles;
}

TEST(BuildConfiguration, DiagnosticBuildsCheckpointAndNeverProfile) {
  PackageConfig caller;
  caller.pipeline.profile = true;
  caller.pipeline.diagnostic = false;
  caller.pipeline.donate_casts = true;
  caller.invocations = 7;

  const PackageConfig diagnostic = build_configuration(caller, true);
  EXPECT_TRUE(diagnostic.pipeline.diagnostic);
  EXPECT_FALSE(diagnostic.pipeline.profile);
  EXPECT_TRUE(diagnostic.pipeline.donate_casts);
  EXPECT_EQ(diagnostic.invocations, 7u);
  // The caller's configuration is untouched.
  EXPECT_TRUE(caller.pipeline.profile);
  EXPECT_FALSE(caller.pipeline.diagnostic);

  caller.pipeline.diagnostic = true;
  const PackageConfig normal = build_configuration(caller, false);
  EXPECT_FALSE(normal.pipeline.diagnostic);
  EXPECT_TRUE(normal.pipeline.profile);

  caller.pipeline.profile = false;
  EXPECT_FALSE(build_configuration(caller, false).pipeline.profile);
  EXPECT_FALSE(build_configuration(caller, true).pipeline.profile);
}

// A kernel run of kind `kind` over F16 inputs and one F16 output, each with
// the given extents.
low::graph::KernelRun f16_run(mid::MidOperationKind kind, std::vector<Extents> inputs, Extents output) {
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
  return f16_run({mid::MidOperationKind::Gelu{}}, {dense({elements})}, dense({elements}));
}
low::graph::KernelRun add() {
  return f16_run({mid::MidOperationKind::Add{}}, {dense({8, 64}), dense({8, 64})}, dense({8, 64}));
}

TEST(PlanKernels, CopiesAddTheirRuntimeRoutinesOnly) {
  low::graph::TileGraph g;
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
  EXPECT_TRUE(objects->units.empty());
  const std::set<std::string> expected = {"copy_strided_u32", "copy_strided_u64", "copy_u64", "static_copy_u16",
                                          "static_copy_u32"};
  EXPECT_EQ(objects->symbols, expected);
}

TEST(PlanKernels, AssemblyKernelsRegisterNoWorkerSupport) {
  low::graph::TileGraph g;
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
  g.region.operations = {first, repeat_step({second}, {}), third};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects) << objects.error().message();
  ASSERT_EQ(objects->units.size(), 4u);
  EXPECT_EQ(objects->units[0].name, "gelu_tanh_approx_f16");
  EXPECT_EQ(objects->units[1].name, "add_f16_codelet");
  EXPECT_EQ(objects->units[2].name, "add_f16_wrapper");
  EXPECT_EQ(objects->units[3], (KernelCompilation{"worker_support.S", "worker_support", {}}));
}

TEST(PlanKernels, StepsOutsideTheRegionAreNotPlanned) {
  low::graph::TileGraph g;
  add_kernel(g, add());  // a run no step names
  g.region.operations = {add_kernel(g, gelu(64))};
  const auto objects = plan_kernels(g);
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->units.size(), 1u);
}

TEST(PlanKernels, StepNamingNoRunStops) {
  low::graph::TileGraph g;
  g.region.operations = {low::graph::BlockOperation{low::graph::KernelStep{0, low::graph::KernelRunId(0)}}};
  EXPECT_DEATH((void)plan_kernels(g), "kernel step names kernel run 0 of 0");
  g.region.operations = {low::graph::BlockOperation{low::graph::CopyStep{0, low::graph::LocalCopyId(0)}}};
  EXPECT_DEATH((void)plan_kernels(g), "copy step names local copy 0 of 0");
}

TEST(PlanKernels, KernelFailureEndsThePlan) {
  low::graph::TileGraph g;
  g.region.operations = {add_kernel(g, gelu(64)), add_kernel(g, gelu(15)), add_kernel(g, add())};
  const auto objects = plan_kernels(g);
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().kind(), package::PackageBuildError::Kind::Kernel);
  EXPECT_EQ(objects.error().message(),
            "kernel planning failed: kernel gelu_tanh_approx_f16 requires an element count divisible by 2, got 15");
}

}  // namespace
