// What support sizing takes over from the compile and what it leaves behind:
// the kernel objects move into the support plan, and the provisional
// placement and schedule are gone before the final placement.
#include <gtest/gtest.h>

#include "vyr_codegen/pipeline.hpp"
#include "vyr_codegen/test_workloads.hpp"
#include "vyr_elf/test_support.hpp"

namespace {

using namespace vyr_codegen;

// The stages from the first one through `last`, or from just after `after`
// through `last`.
std::span<const CompileStage> stages_through(std::string_view last, std::string_view after = {}) {
  const auto stages = compile_stages();
  const auto end = std::ranges::find(stages, last, &CompileStage::name);
  const auto begin =
      after.empty() ? stages.begin() : std::ranges::find(stages, after, &CompileStage::name) + 1;
  return {begin, end + 1};
}

TEST(SupportHandover, SizingTakesTheObjectsAndDropsTheProvisionalResults) {
  const test_workloads::Workload w = test_workloads::gemm_workload(64);
  const PackageConfig config = test_workloads::package_config(
      w,
      vyr_elf::testing::standin_toolchain(),
      vyr_elf::testing::device_dir());
  CompileState state(w.graph, config);
  ASSERT_TRUE(run_stages(stages_through("compile_kernels"), state));
  // Something to drop and something to hand over.
  ASSERT_TRUE(state.provisional_placement);
  ASSERT_FALSE(state.provisional_phases.empty());
  ASSERT_FALSE(state.kernels.units.empty());
  ASSERT_EQ(state.objects.size(), state.kernels.units.size() + 1);
  const auto objects = state.objects;
  const auto units = state.kernels.units;
  const auto symbols = state.kernels.symbols;

  const auto sized = run_stages(stages_through("size_support", "compile_kernels"), state);
  ASSERT_TRUE(sized) << sized.error().message();
  ASSERT_TRUE(state.support);
  EXPECT_EQ(state.support->objects, objects);
  EXPECT_EQ(state.support->kernels.units, units);
  EXPECT_EQ(state.support->kernels.symbols, symbols);
  EXPECT_FALSE(state.provisional_placement);
  EXPECT_TRUE(state.provisional_phases.empty());
  EXPECT_FALSE(state.placement);
}

}  // namespace
