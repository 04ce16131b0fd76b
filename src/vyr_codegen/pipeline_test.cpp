/*
 * Runs the compile stages in pieces and whole on small workloads and checks what each part leaves
 * in the CompileState. The front stages, through compile_kernels, are run on an empty graph and on
 * one 64-tile GEMM. Those tests check that the runtime object leads the object list and is
 * followed by one object per kernel unit, and that each stage's events fall inside its own span.
 * Failure tests break the runtime source, the kernel sources, the input layouts or the profile
 * directory, then check the error kind and which state fields the stopped run leaves unset. The
 * compile_graph tests check that later failures keep their kind and that the final placement,
 * schedule and table base reach the result.
 */
#include "vyr_codegen/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_codegen/package/object.hpp"
#include "vyr_codegen/test_workloads.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using namespace vyr_codegen;
using package::PackageBuildError;
using vyr_support::log::Event;
namespace fs = std::filesystem;

using vyr_elf::testing::standin_toolchain;

PackageConfig package_config(const test_workloads::Workload& w) {
  return test_workloads::package_config(w, standin_toolchain(), vyr_elf::testing::device_dir());
}

// The object of a device source compiled on its own, for comparison.
std::vector<uint8_t> object_of(const fs::path& source, std::string_view name, const std::vector<std::string>& flags) {
  // A compile failure here ends the process through fatal rather than failing one test, since no
  // comparison could be made without the object.
  auto artifact = standin_toolchain().compile(source, name, flags);
  if (!artifact) vyr_support::fatal(artifact.error().message());
  return vyr_elf::testing::read_bytes(artifact->object);
}

// Compiled once per process with no flags and kept on the heap, never freed, so every test
// compares against the same bytes.
const std::vector<uint8_t>& runtime_object() {
  static const auto* object =
      new std::vector<uint8_t>(object_of(vyr_elf::testing::device_dir() / "static_runtime.S", "static_runtime", {}));
  return *object;
}

// The stages up to the kernel objects.
std::span<const CompileStage> front_stages() {
  // Takes the prefix of compile_stages() up to and including compile_kernels: if that stage sits
  // at index 6, first(7) keeps it.
  const auto stages = compile_stages();
  const auto last = std::ranges::find(stages, std::string_view("compile_kernels"), &CompileStage::name);
  return stages.first(static_cast<size_t>(last - stages.begin()) + 1);
}

// The innermost span of an event, or "" outside every span.
std::string innermost(const Event& e) { return e.spans.empty() ? "" : e.spans.back().name; }

// With no operations there are no kernel units, yet placement still runs over the full tile count,
// so the low graph, topology and provisional placement all exist.
TEST(FrontStages, AnEmptyGraphHandsOnTheRuntimeObjectAlone) {
  const test_workloads::Workload w = test_workloads::empty_workload(64);
  const PackageConfig config = package_config(w);
  CompileState state(w.graph, config);
  ASSERT_TRUE(run_stages(front_stages(), state));
  EXPECT_TRUE(state.kernels.units.empty());
  ASSERT_EQ(state.objects.size(), 1u);
  EXPECT_EQ(state.objects[0], runtime_object());
  EXPECT_EQ(state.low.tiles.size(), 64u);
  ASSERT_TRUE(state.topology);
  EXPECT_EQ(state.topology->size(), 64u);
  EXPECT_TRUE(state.provisional_placement);
}

// One GEMM compiled up to its kernel objects, shared by the tests below.
class GemmFront : public ::testing::Test {
 protected:
  // Runs the front stages once for the whole suite and keeps the state, result and events on the
  // heap for every test. The capture is at Debug level and closes at the end of this scope, so it
  // holds only this run's events, including the kernel compile messages.
  static void SetUpTestSuite() {
    workload = new test_workloads::Workload(test_workloads::gemm_workload(64));
    config = new PackageConfig(package_config(*workload));
    state = new CompileState(workload->graph, *config);
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    result = new package::PackageResult<void>(run_stages(front_stages(), *state));
    events = new std::vector<Event>(capture.events());
  }
  static inline test_workloads::Workload* workload = nullptr;
  static inline PackageConfig* config = nullptr;
  static inline CompileState* state = nullptr;
  // Stored even when the run fails; each test asserts on it first.
  static inline package::PackageResult<void>* result = nullptr;
  static inline std::vector<Event>* events = nullptr;
};

TEST_F(GemmFront, KernelObjectsFollowTheRuntimeInUnitOrder) {
  ASSERT_TRUE(*result) << result->error().message();
  const auto& units = state->kernels.units;
  ASSERT_FALSE(units.empty());
  EXPECT_FALSE(state->kernels.symbols.empty());
  ASSERT_EQ(state->objects.size(), units.size() + 1);
  EXPECT_EQ(state->objects[0], runtime_object());
  for (size_t i = 0; i < units.size(); ++i) {
    // Unit i's object sits at i + 1 because index 0 is the runtime's, and it must equal that
    // unit's source compiled alone with the unit's own name and flags.
    EXPECT_EQ(state->objects[i + 1],
              object_of(vyr_elf::testing::device_dir() / units[i].source, units[i].name, units[i].flags))
        << units[i].name;
  }
  // The runtime's bytes moved on into the list.
  EXPECT_TRUE(state->runtime_object.empty());
}

TEST_F(GemmFront, StagesRunInsideTheirSpans) {
  ASSERT_TRUE(*result);
  std::vector<std::string> compiles;
  std::vector<std::string> placements;
  for (const Event& e : *events) {
    if (e.message == "using cached kernel artifact" || e.message == "compiling kernel") compiles.push_back(innermost(e));
    if (e.message == "placed tile storage") placements.push_back(innermost(e));
    for (const auto& span : e.spans) {
      // Only the stages' own spans are checked: each must be logged under the vyr_codegen target
      // and carry no fields.
      if (span.name == "compile_runtime" || span.name == "construct_mid" || span.name.starts_with("place_") ||
          span.name.starts_with("schedule_") || span.name.ends_with("_kernels")) {
        EXPECT_EQ(span.target, "vyr_codegen") << span.name;
        EXPECT_TRUE(span.fields.empty()) << span.name;
      }
    }
  }
  // The runtime, then one compile per unit.
  ASSERT_EQ(compiles.size(), state->kernels.units.size() + 1);
  // The first compile message comes from the runtime stage, and every later one from the kernel
  // stage.
  EXPECT_EQ(compiles[0], "compile_runtime");
  for (size_t i = 1; i < compiles.size(); ++i) EXPECT_EQ(compiles[i], "compile_kernels");
  // Exactly one storage placement happens before the kernels, the provisional one; the final
  // placement is not among the front stages.
  EXPECT_EQ(placements, std::vector<std::string>{"place_provisional_storage"});
}

// A runtime source that does not exist surfaces as an Elf error, and the run stops before
// construct_mid, so mid stays empty.
TEST(FrontStages, ARuntimeThatFailsToCompileIsAnElfFailure) {
  vyr_support::testing::ScopedDirectory dir;
  const test_workloads::Workload w = test_workloads::empty_workload(64);
  PackageConfig config = package_config(w);
  config.runtime_source = dir / "missing.S";
  CompileState state(w.graph, config);
  const auto r = run_stages(front_stages(), state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Elf);
  EXPECT_TRUE(r.error().message().starts_with("ELF processing failed: ")) << r.error().message();
  // Nothing after the runtime ran.
  EXPECT_FALSE(state.mid);
}

TEST(FrontStages, TheFirstKernelUnitThatFailsEndsTheCompile) {
  // The runtime compiles; the kernel sources are not where the units say.
  vyr_support::testing::ScopedDirectory dir;
  const test_workloads::Workload w = test_workloads::gemm_workload(64);
  PackageConfig config = package_config(w);
  // The runtime source is configured apart from this directory, so the runtime still compiles
  // while every kernel source lookup fails in the empty directory.
  config.runtime_directory = dir.path();
  CompileState state(w.graph, config);
  const auto r = run_stages(front_stages(), state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Elf);
  ASSERT_FALSE(state.kernels.units.empty());
  // The first unit's source, named above the system's error: each wrapping
  // error shows the text of the one it wraps, which is also its cause.
  const std::string source = (dir.path() / "gemm_f16_amp.S").string();
  // error_chain_text joins each wrapping error's text with its cause's, so the same path is
  // printed once per layer of the chain.
  EXPECT_EQ(vyr_support::error_chain_text(r.error()),
            fmt::format("ELF processing failed: I/O error: read {0}: I/O error: read {0}: read {0}: No such file or "
                        "directory (os error 2)",
                        source));
  // Only the runtime's object made it into the list.
  EXPECT_EQ(state.objects.size(), 1u);
}

// With no input formats, value 0 has no layout to choose, so planning fails and lowering never
// fills low.graph.
TEST(FrontStages, AnInputWithoutLayoutFailsPlanning) {
  test_workloads::Workload w = test_workloads::gemm_workload(64);
  w.pipeline.input_formats.clear();
  const PackageConfig config = package_config(w);
  CompileState state(w.graph, config);
  const auto r = run_stages(front_stages(), state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Planning);
  EXPECT_EQ(r.error().message(), "planning failed: no layout selected for high value ValueId(0)");
  EXPECT_FALSE(state.low.graph);
}

// The profile directory is a regular file, so writing the baseline profile fails. Because mid is
// set but low.graph is not, the failure falls after the mid graph is stored and before lowering.
TEST(FrontStages, AnUnwritableBaselineProfileFailsPlanning) {
  vyr_support::testing::ScopedDirectory dir;
  vyr_elf::testing::write_text(dir / "file", "not a directory");
  test_workloads::Workload w = test_workloads::empty_workload(64);
  w.pipeline.memory_profile_directory = dir / "file";
  const PackageConfig config = package_config(w);
  CompileState state(w.graph, config);
  const auto r = run_stages(front_stages(), state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Planning);
  EXPECT_TRUE(r.error().message().starts_with("planning failed: memory profile: ")) << r.error().message();
  EXPECT_TRUE(state.mid);
  EXPECT_FALSE(state.low.graph);
}

TEST(FrontStages, TheBaselineProfileGoesToTheConfiguredDirectory) {
  vyr_support::testing::ScopedDirectory dir;
  test_workloads::Workload w = test_workloads::empty_workload(64);
  w.pipeline.memory_profile_directory = dir / "profiles";
  const PackageConfig config = package_config(w);
  CompileState state(w.graph, config);
  // The first four stages are enough to write the baseline profile, and each file written is named
  // with the baseline- prefix.
  ASSERT_TRUE(run_stages(front_stages().first(4), state));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "profiles")) names.push_back(entry.path().filename());
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_TRUE(n.starts_with("baseline-")) << n;
}

// A 100-byte exchange table budget is too small for this GEMM, and the error keeps its kind, the
// budget and the measured byte count through compile_graph.
TEST(CompileGraph, SupportSizingFailuresPassThroughUnchanged) {
  test_workloads::Workload w = test_workloads::gemm_workload(64);
  w.pipeline.exchange_table_budget = 100;
  const auto r = compile_graph(w.graph, package_config(w));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::ExchangeBudgetExceeded);
  EXPECT_EQ(r.error().budget(), 100u);
  EXPECT_GT(r.error().bytes(), 100u);
  EXPECT_EQ(r.error().message(),
            fmt::format("exchange tables exceed per-tile budget: {} bytes, limit 100 bytes", r.error().bytes()));
}

// A zero invocation count passes planning and placement and is first rejected by code generation,
// which shows the configured value reaches that stage.
TEST(CompileGraph, TheInvocationCountReachesCodeGeneration) {
  const test_workloads::Workload w = test_workloads::gemm_workload(64);
  PackageConfig config = package_config(w);
  config.invocations = 0;
  const auto r = compile_graph(w.graph, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackageBuildError::Kind::Codegen);
  EXPECT_EQ(r.error().message(), "code generation failed: invalid tile program: invocation count must be nonzero");
}

TEST(CompileGraph, HandsOnTheFinalPlacementScheduleAndTableBase) {
  const test_workloads::Workload w = test_workloads::gemm_workload(64);
  const auto r = compile_graph(w.graph, package_config(w));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->low.tiles.size(), 64u);
  // The final placement carries the support windows' allocations: every
  // board tile has free ranges, none inside the host exchange aperture.
  ASSERT_FALSE(r->placement.free_ranges.empty());
  for (const auto& ranges : r->placement.free_ranges) {
    // A range passes only if it ends at or below 0x50000 or starts at or above 0x58000; for
    // example, 0x57000 to 0x59000 overlaps the aperture and fails.
    for (const auto& [start, end] : ranges) EXPECT_TRUE(end <= 0x50000 || start >= 0x58000) << start;
  }
  // The final schedule holds one physical phase per exchange in the low graph.
  EXPECT_EQ(r->exchange_phases.size(), r->low.graph->exchanges.size());
  // The tables lie where support sizing put them, which the application's
  // debug map names.
  bool rows = false;
  // At least one debug region named exchange row must lie at or above the table base that support
  // sizing chose.
  for (const auto& region : r->application.debug_regions) {
    rows = rows || (region.name == "exchange row" && region.address >= r->exchange_table_base);
  }
  EXPECT_TRUE(rows);
  EXPECT_GE(r->exchange_table_base, 0x586E0u);
}

}  // namespace
