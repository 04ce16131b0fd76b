// The numerical workloads on the executing simulated card at 64 tiles: the
// real executable prints each workload's PASS lines, whatever the poison in
// never written memory; a kernel that computes one element wrong or a NaN
// fails its workload's check; and a reference fixture made from what a
// saved reference run wrote passes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "sim/natives.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::Workload;
using vyr_e2e_test::card_testing::CardRun;
using vyr_e2e_test::card_testing::run_on_card;

// ---------------------------------------------------------------------------
// The executable.

struct WorkloadCase {
  const char* name;
  std::vector<std::string> options;
  // Standard output before the closing "package=... hardwareTest=PASS" line,
  // a printed maximum error shown as <e>.
  std::string printed;
  // Bound of that error. The host reference sums its products on OpenBLAS,
  // whose kernel (chosen for the machine) may move a sum by one unit in the
  // last place of a half; the card's GEMM is exact, so only that shows.
  float maximum_error = 0;
};

const std::string mlp_reference_lines =
    "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
    "referenceMaximumAbsoluteError=<e> numericalTest=PASS\n";

const WorkloadCase workload_cases[] = {
    {"GemmSmoke", {"--workload", "gemm-smoke"}, "gemmNumericalChecks=262144 numericalTest=PASS\n"},
    {"BatchedGemmSmoke", {"--workload", "batched-gemm-smoke"}, "gemmNumericalChecks=786432 numericalTest=PASS\n"},
    {"MlpSmoke", {"--workload", "mlp-smoke"}, mlp_reference_lines, 1e-4f},
    {"ElementwiseSmoke",
     {"--workload", "elementwise-smoke"},
     "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
     "referenceMaximumAbsoluteError=<e> numericalTest=PASS\n"},
    {"MlpSmokeDiagnosticRun",
     {"--workload", "mlp-smoke", "--diagnostic-run"},
     "diagnosticCheckpoints=4 sampleLimit=256 numericalTest=PASS\n"},
    {"MlpSmokeThreeReferenceInferences",
     {"--workload", "mlp-smoke", "--reference-run", "--reference-inferences", "3"},
     "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\nreferenceInference=2 numericalTest=PASS\n"
     "referenceInference=3 numericalTest=PASS\nreferenceMaximumAbsoluteError=<e> numericalTest=PASS\n",
     1e-4f},
};

// The card's default poison, and a half-precision NaN in both halves of
// every never written word: padding a kernel relied on would spread it.
const char* const poisons[] = {"", ",poison=0x7E007E00"};

class WorkloadOnCard : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(WorkloadOnCard, PrintsItsPassLines) {
  const auto [index, poison] = GetParam();
  const WorkloadCase& c = workload_cases[index];
  vyr_e2e_test::testing::ScopedDirectory dir;
  const std::string package = (dir.path() / "run.vyrexe").string();
  std::vector<std::string> args = {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk",
                                   vyr_elf::testing::standin_sdk().string(), "--device",
                                   std::string("sim:k537") + poisons[poison], "--tiles", "64", "--package", package};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto r = vyr_e2e_test::tool_testing::run_tool(dir.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  static const std::regex error_value("referenceMaximumAbsoluteError=([0-9.]+) ");
  if (std::smatch m; std::regex_search(out, m, error_value)) {
    EXPECT_LE(std::stof(m[1].str()), c.maximum_error) << out;
    out = std::regex_replace(out, error_value, "referenceMaximumAbsoluteError=<e> ");
  }
  EXPECT_EQ(out, c.printed + fmt::format("package={} tiles=1472 hardwareTest=PASS\n", package));
  EXPECT_NE(r.err.find("every started tile completed through the completed symbol completions=1472 tiles=1472"),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Workloads, WorkloadOnCard,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(workload_cases)),
                                            ::testing::Range<size_t>(0, std::size(poisons))),
                         [](const auto& info) {
                           return std::string(workload_cases[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == 0 ? "" : "OtherPoison");
                         });

// ---------------------------------------------------------------------------
// Mutated kernels: the card's own routine runs, then the first element it
// wrote ($m2, the output, where every output order starts) is changed.

struct Mutation {
  const char* routine;
  uint16_t (*change)(uint16_t);
  // Only the first call on this physical tile is changed; every call on
  // every tile when absent. A tile runs its calls in order, so either choice
  // is the same whatever the card's thread count.
  std::optional<uint32_t> tile;
};

uint16_t one_unit_up(uint16_t half) { return static_cast<uint16_t>(half + 1); }
uint16_t quiet_nan(uint16_t) { return 0x7E00; }

// The installed mutation, the routine it wraps, and how often it changed.
const Mutation* active_mutation = nullptr;
vyr_sim::NativeRoutine original_routine = nullptr;
std::atomic<unsigned> changes{0};

vyr_sim::NativeOutcome mutated(vyr_sim::NativeCall& call) {
  vyr_sim::NativeOutcome outcome = original_routine(call);
  const Mutation& m = *active_mutation;
  if (outcome.kind != vyr_sim::NativeOutcome::Kind::Return) return outcome;
  if (m.tile && (call.tile().id != *m.tile || changes.load() > 0)) return outcome;
  const uint32_t out = call.reg(2);
  call.memory().write16(out, m.change(call.memory().read16(out)));
  ++changes;
  return outcome;
}

// Runs `arguments` on a fresh executing card with `m` in place of its routine.
CardRun run_mutated(const Mutation& m, vyr_e2e_test::Arguments arguments) {
  active_mutation = &m;
  original_routine = nullptr;
  for (auto family : {vyr_sim::gemm_natives(), vyr_sim::pointwise_natives()}) {
    for (const auto& e : family) {
      if (e.name == m.routine) original_routine = e.run;
    }
  }
  if (original_routine == nullptr) vyr_support::fatal("no such routine to mutate");
  changes = 0;
  const vyr_sim::NativeOverride installed(m.routine, mutated);
  return run_on_card(std::move(arguments));
}

vyr_e2e_test::Arguments at_64_tiles(Workload workload) {
  vyr_e2e_test::Arguments a;
  a.workload = workload;
  a.tiles = 64;
  return a;
}

uint32_t physical_of_logical_0() { return vyr_target::vyr21::fabric::Topology::k537().physical()[0]; }

TEST(MutatedKernel, TheUnchangedGemmPassesInProcess) {
  const CardRun r = run_on_card(at_64_tiles(Workload::GemmSmoke));
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_TRUE(r.out.starts_with("gemmNumericalChecks=262144 numericalTest=PASS\n")) << r.out;
}

// Element 0 of gemm-smoke is -1.0 (0xBC00); one unit more in the last place
// of its half is 0xBC01, 2^-10 further from zero.
TEST(MutatedKernel, GemmElementOneHalfUnitOffFailsTheBitExactCheck) {
  const Mutation m{"gemm_init", one_unit_up, physical_of_logical_0()};
  const CardRun r = run_mutated(m, at_64_tiles(Workload::GemmSmoke));
  EXPECT_EQ(changes.load(), 1u);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "numerical comparison failed for 1/262144 logical shard values (maximum absolute error 0.0009765625): "
            "[(0, -1.0, -1.0009766, 0.0009765625)]");
  EXPECT_EQ(r.out, "");
}

TEST(MutatedKernel, GemmNanFailsTheCheck) {
  const Mutation m{"gemm_init", quiet_nan, physical_of_logical_0()};
  const CardRun r = run_mutated(m, at_64_tiles(Workload::GemmSmoke));
  EXPECT_EQ(changes.load(), 1u);
  ASSERT_FALSE(r.result);
  // A NaN difference leaves the maximum error where it was.
  EXPECT_EQ(r.result.error().message(),
            "numerical comparison failed for 1/262144 logical shard values (maximum absolute error 0): "
            "[(0, -1.0, NaN, NaN)]");
}

// The first GeLU output element of every tile: the second GEMM carries each
// NaN along its row, a quarter of the output. The reference values are the
// host GEMM's, whose last bits follow OpenBLAS: only their NaN partners and
// the counts are fixed.
TEST(MutatedKernel, GeluNanFailsTheMlpReferenceCheck) {
  const Mutation m{"gelu_tanh_approx_f16", quiet_nan, std::nullopt};
  const CardRun r = run_mutated(m, at_64_tiles(Workload::MlpSmoke));
  EXPECT_GT(changes.load(), 0u);
  ASSERT_FALSE(r.result);
  const std::string message = r.result.error().message();
  EXPECT_TRUE(message.starts_with("numerical comparison failed for 1024/4096 logical shard values (maximum absolute error "))
      << message;
  EXPECT_NE(message.find("[(0, "), std::string::npos) << message;
  EXPECT_NE(message.find(", NaN, NaN), (15, "), std::string::npos) << message;
  EXPECT_EQ(r.out, "referencePrecision=device\n");
}

TEST(MutatedKernel, GeluNanFailsTheElementwiseCheck) {
  const Mutation m{"gelu_tanh_approx_f16", quiet_nan, std::nullopt};
  const CardRun r = run_mutated(m, at_64_tiles(Workload::ElementwiseSmoke));
  EXPECT_GT(changes.load(), 0u);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "numerical comparison failed for 64/19968 logical shard values (maximum absolute error 0): [(0, 0.30151367, "
            "NaN, NaN), (312, 0.24157715, NaN, NaN), (624, -0.019699097, NaN, NaN), (936, -0.11126709, NaN, NaN), "
            "(1248, -0.10974121, NaN, NaN), (1560, -0.07849121, NaN, NaN), (1872, -0.16833496, NaN, NaN), (2184, "
            "0.33007812, NaN, NaN), (2496, 0.12646484, NaN, NaN), (2808, -0.083740234, NaN, NaN), (3120, 0.054992676, "
            "NaN, NaN), (3432, -0.048339844, NaN, NaN), (3744, -0.085876465, NaN, NaN), (4056, -0.08728027, NaN, NaN), "
            "(4368, 0.06378174, NaN, NaN), (4680, -0.014343262, NaN, NaN)]");
}

}  // namespace
