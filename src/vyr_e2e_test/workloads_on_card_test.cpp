// The numerical workloads on the executing simulated card at 64 tiles: the
// real executable prints each workload's PASS lines, whatever the poison in
// never written memory, with the card on threads of its own and, for one
// workload, on every tile of the board; a kernel that computes one element wrong or a NaN
// fails its workload's check; and a reference fixture made from what a
// saved reference run wrote passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/natives.hpp"
#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/reference_fixture.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_codegen::tensor::layout::Precision;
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
  // Bound of that error under any of OpenBLAS's kernel choices: not 0 only
  // where the host reference multiplies on OpenBLAS.
  float maximum_error = 0;
};

// One unit in the last place of a half in [limit / 2, limit), for a power
// of two `limit`: 2^-10 of limit / 2.
constexpr float half_unit_below(float limit) { return limit * 0x1p-11f; }

// mlp-smoke's outputs are GeLU of sums of 64 products, each of a GeLU value
// and a weight of about N(0, 1/64): they lie in (-0.17, 1), the largest in
// [0.5, 1) (MlpSmokeSavedOnEveryTileShowsTheMagnitudeOfItsBound checks it
// on the whole board).
constexpr float mlp_output_limit = 1.0f;

// The card's GEMM sums each element's exact products in single precision in
// ascending inner order and rounds the sum once to a half; the host
// reference sums them on OpenBLAS, whose kernels (chosen for the processor)
// add them in another order, so a sum near a rounding boundary may land one
// unit in the last place of a half apart, whatever the kernels: one unit at
// the outputs' magnitude, not more.
constexpr float mlp_maximum_error = half_unit_below(mlp_output_limit);

// The kernels OpenBLAS multiplies the host reference with: the processor's
// own (no OPENBLAS_CORETYPE); Haswell's, which it takes on a processor with
// AVX2 but not AVX-512, and whose sums round apart from the card's in more
// elements than the AVX-512 kernels' do; and Prescott's, whose sums round as
// the card's in every mlp-smoke output (at 64 tiles and on the whole board,
// with and without 8-bit operands), so that a run on them is judged with no
// printed error allowed (six decimals: one unit shows at any output from
// 2^-10 up): the bound above lets a card one unit off in most outputs pass,
// since most lie well below the largest. OpenBLAS takes a named choice
// without asking whether the processor has its instructions; Prescott's need
// only SSE3, which every x86-64 processor of the last twenty years has
// (Sandybridge's, as exact, need AVX, which many lack).
const std::vector<std::string> processors_kernels = {};
// Haswell's use AVX2 and FMA: a processor without them (OpenBLAS would run
// them anyway, and end on an illegal instruction) runs its own instead.
std::vector<std::string> haswell_kernels_where_they_run() {
  __builtin_cpu_init();  // asked from a static's initializer
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {"OPENBLAS_CORETYPE=Haswell"};
  return processors_kernels;
}
const std::vector<std::string> haswell_kernels = haswell_kernels_where_they_run();
const std::vector<std::string> prescott_kernels = {"OPENBLAS_CORETYPE=Prescott"};

// `c` judged on Prescott's kernels, where its reference has no error.
WorkloadCase with_no_error(WorkloadCase c) {
  c.maximum_error = 0;
  return c;
}

const std::string mlp_reference_lines =
    "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
    "referenceMaximumAbsoluteError=<e> numericalTest=PASS\n";

const WorkloadCase workload_cases[] = {
    {"GemmSmoke", {"--workload", "gemm-smoke"}, "gemmNumericalChecks=262144 numericalTest=PASS\n"},
    {"BatchedGemmSmoke", {"--workload", "batched-gemm-smoke"}, "gemmNumericalChecks=786432 numericalTest=PASS\n"},
    {"MlpSmoke", {"--workload", "mlp-smoke"}, mlp_reference_lines, mlp_maximum_error},
    // 8-bit GEMM operands: the second GEMM's input comes from a cast that
    // regroups the hidden activations' panels into 8-bit ones.
    {"MlpSmokeFp8Scale0", {"--workload", "mlp-smoke", "--fp8-scale", "0"}, mlp_reference_lines, mlp_maximum_error},
    {"MlpSmokeFp8Scale2", {"--workload", "mlp-smoke", "--fp8-scale", "2"}, mlp_reference_lines, mlp_maximum_error},
    {"MlpSmokeFp8ScaleMinus3", {"--workload", "mlp-smoke", "--fp8-scale=-3"}, mlp_reference_lines, mlp_maximum_error},
    {"ElementwiseSmoke",
     {"--workload", "elementwise-smoke"},
     "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
     "referenceMaximumAbsoluteError=<e> numericalTest=PASS\n"},
    // One row a tile fuses the last addition into GeLU (bias-GeLU): the card
    // and the reference both take GeLU of the unrounded sum, so they agree.
    {"ElementwiseSmokeFusedBiasGelu",
     {"--workload", "elementwise-smoke", "--elementwise-rows-per-tile", "1"},
     "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
     "referenceMaximumAbsoluteError=<e> numericalTest=PASS\n"},
    {"MlpSmokeDiagnosticRun",
     {"--workload", "mlp-smoke", "--diagnostic-run"},
     "diagnosticCheckpoints=4 sampleLimit=256 numericalTest=PASS\n"},
    {"MlpSmokeThreeReferenceInferences",
     {"--workload", "mlp-smoke", "--reference-run", "--reference-inferences", "3"},
     "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\nreferenceInference=2 numericalTest=PASS\n"
     "referenceInference=3 numericalTest=PASS\nreferenceMaximumAbsoluteError=<e> numericalTest=PASS\n",
     mlp_maximum_error},
};

// The card's default poison, and a half-precision NaN in both halves of
// every never written word: padding a kernel relied on would spread it.
const char* const poisons[] = {"", ",poison=0x7E007E00"};

// Runs the executable in `dir` on `device` with `tiles`, the case's options
// and `env` (OpenBLAS's kernel choice), and checks its standard output whole
// and that every tile completed.
void expect_pass_lines(const WorkloadCase& c, const std::string& device, const std::string& tiles,
                       const std::vector<std::string>& env, const fs::path& dir) {
  const std::string package = (dir / "run.vyrexe").string();
  std::vector<std::string> args = {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk",
                                   vyr_elf::testing::standin_sdk().string(), "--device", device, "--tiles", tiles,
                                   "--package", package};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto r = vyr_e2e_test::tool_testing::run_tool(dir, args, env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  // The measured error varies with the workload's values; its bound is checked
  // and the rest of the line compared whole.
  constexpr std::string_view error_key = "referenceMaximumAbsoluteError=";
  for (size_t at = out.find(error_key); at != std::string::npos; at = out.find(error_key, at + 1)) {
    const size_t from = at + error_key.size();
    const size_t to = out.find(' ', from);
    ASSERT_NE(to, std::string::npos) << out;
    EXPECT_LE(std::stof(out.substr(from, to - from)), c.maximum_error) << out;
    out.replace(from, to - from, "<e>");
  }
  EXPECT_EQ(out, c.printed + fmt::format("package={} tiles=1472 hardwareTest=PASS\n", package));
  EXPECT_NE(r.err.find("every started tile completed through the completed symbol completions=1472 tiles=1472"),
            std::string::npos)
      << r.err;
}

void expect_pass_lines(const WorkloadCase& c, const std::string& device, const std::string& tiles,
                       const std::vector<std::string>& env = processors_kernels) {
  const vyr_e2e_test::testing::ScopedDirectory dir;
  expect_pass_lines(c, device, tiles, env, dir.path());
}

const WorkloadCase& workload_case(std::string_view name) {
  for (const WorkloadCase& c : workload_cases) {
    if (c.name == name) return c;
  }
  vyr_support::fatal("no such workload case");
}

class WorkloadOnCard : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

// The second poison's runs multiply the reference on Haswell's kernels. The
// first's multiply it on Prescott's, with no error allowed, where its error
// follows the kernels (mlp-smoke meets the processor's own on every tile,
// MlpSmokeOnEveryTile), and on the processor's own elsewhere: no run more.
TEST_P(WorkloadOnCard, PrintsItsPassLines) {
  const auto [index, poison] = GetParam();
  const WorkloadCase& c = workload_cases[index];
  const std::string device = std::string("sim:k537") + poisons[poison];
  if (poison == 1) {
    expect_pass_lines(c, device, "64", haswell_kernels);
  } else if (c.maximum_error > 0) {
    expect_pass_lines(with_no_error(c), device, "64", prescott_kernels);
  } else {
    expect_pass_lines(c, device, "64", processors_kernels);
  }
}

// Whole runs, compile and card in one process, that scripts/tsan checks for
// races as well: the card's tiles on four threads of their own, and a
// workload spread over every tile of the board.
TEST(WorkloadRunOnCard, GemmSmokeWithFourCardThreads) {
  expect_pass_lines(workload_case("GemmSmoke"), "sim:k537,threads=4", "64");
}

// mlp-smoke on every tile, as a user runs it on the processor's own kernels.
TEST(WorkloadRunOnCard, MlpSmokeOnEveryTile) {
  expect_pass_lines(workload_case("MlpSmoke"), "sim:k537", "1472");
}

// mlp-smoke on every tile on Haswell's kernels, saving what it sent and
// received: its outputs, every word of the saved image, show the magnitude
// the error's bound rests on. A test of its own: the two board-wide runs
// took up to 40 s together on two busy cores.
TEST(WorkloadRunOnCard, MlpSmokeSavedOnEveryTileShowsTheMagnitudeOfItsBound) {
  const vyr_e2e_test::testing::ScopedDirectory dir;
  const WorkloadCase saving{"MlpSmokeSavingItsReference",
                            {"--workload", "mlp-smoke", "--reference-run", "--save-reference-inputs", "saved"},
                            mlp_reference_lines,
                            mlp_maximum_error};
  expect_pass_lines(saving, "sim:k537", "1472", haswell_kernels, dir.path());
  const auto output = vyr_e2e_test::testing::file_bytes(dir.path() / "saved" / "output.bin");
  ASSERT_EQ(output.size(), size_t{2} * 1472 * 64);
  float largest = 0;
  for (size_t at = 0; at < output.size(); at += 2) {
    largest = std::max(largest, std::fabs(vyr_e2e_test::diagnostic::stored_value(&output[at], Precision::f16())));
  }
  EXPECT_GE(largest, mlp_output_limit / 2);
  EXPECT_LT(largest, mlp_output_limit);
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

// A compiled row whose final delay is cut to one cycle returns while the
// words of its last receive are still on their way: the card faults the
// tile instead of writing them into what the tile runs next. The package is
// the one the run compiles; the word is cut in the tile's memory when the
// tile starts.

struct CutWord {
  uint32_t tile = 0;
  uint32_t address = 0;
};
CutWord cut_word;
vyr_sim::NativeRoutine original_start = nullptr;

vyr_sim::NativeOutcome start_with_cut_row(vyr_sim::NativeCall& call) {
  if (call.tile().id == cut_word.tile) call.memory().write32(cut_word.address, 0x40A00000);  // Delay(1)
  return original_start(call);
}

TEST(MutatedRow, AReceivingRowWhoseFinalDelayIsCutFaultsItsTile) {
  vyr_e2e_test::testing::ScopedDirectory dir;
  const std::string package = (dir.path() / "run.vyrexe").string();
  const auto built = vyr_e2e_test::tool_testing::run_tool(
      dir.path(), {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                   "--workload", "mlp-smoke", "--tiles", "64", "--package", package, "--inspect-exchanges"});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto application = vyr_e2e_test::read_package(package);
  ASSERT_TRUE(application);

  // The receiving row (one with a receive pointer control) with the longest
  // final delay.
  const auto word = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  uint32_t longest = 0, row = 0;
  for (const vyr_package::DebugRegion& region : application->debug_regions) {
    if (region.name != "exchange row") continue;
    for (const vyr_package::TileImage& image : application->tiles) {
      if (image.physical_tile != region.tile) continue;
      for (const vyr_package::Segment& s : image.segments) {
        if (s.address != region.address || s.data.size() != region.size || region.size < 8) continue;
        const size_t n = region.size / 4;
        bool receives = false;
        for (size_t i = 0; i < n; ++i) receives = receives || (word(&s.data[4 * i]) & 0xFC040000) == 0x60000000;
        const uint32_t last = word(&s.data[4 * (n - 2)]);
        if (!receives || word(&s.data[4 * (n - 1)]) != 0x43A00000 || last - 0x40A00000u > 0x7FFFFu) continue;
        if (last - 0x40A00000u + 1 > longest) {
          longest = last - 0x40A00000u + 1;
          cut_word = {region.tile, region.address + 4 * static_cast<uint32_t>(n - 2)};
          row = region.address;
        }
      }
    }
  }
  // Longer than from a receive's last write to its row's end.
  ASSERT_GT(longest, 8u);

  for (const auto& e : vyr_sim::runtime_natives()) {
    if (e.name == "vyr_stack_static_start") original_start = e.run;
  }
  ASSERT_NE(original_start, nullptr);
  const vyr_sim::NativeOverride installed("vyr_stack_static_start", start_with_cut_row);
  vyr_e2e_test::Arguments arguments = at_64_tiles(Workload::MlpSmoke);
  arguments.timeout_seconds = 1;
  const CardRun r = run_on_card(std::move(arguments));
  ASSERT_FALSE(r.result);
  const std::string report = fmt::format("simulated tile did not complete report=tile {} halted at 0x", cut_word.tile);
  const size_t at = r.err.find(report);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find(fmt::format(": exchange row at 0x{:x}: word from tile ", row)), std::string::npos) << line;
  EXPECT_NE(line.find(", expected it by cycle "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(", when the row ended")) << line;
}

// ---------------------------------------------------------------------------
// A fixture from a saved reference run. The saved files are the host images
// as sent and received: device precision, every binding's storage order and
// padding, all bindings back to back. A fixture wants one row-major f32 file
// per graph input and for the output, so the images are unpacked with the
// compiled package's storage maps, which the tool does not save.

using vyr_codegen::package::DiagnosticTensor;

void write_floats(const fs::path& path, const std::vector<float>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(4 * values.size()));
}

// The logical values of `tensor`, stored by `binding` at `offset` in `image`.
std::vector<float> unpack(const vyr_package::Binding& binding, uint64_t offset, const DiagnosticTensor& tensor,
                          std::span<const uint8_t> image) {
  std::vector<float> values(vyr_e2e_test::diagnostic::element_count(tensor.shape), 0.0f);
  auto walked = vyr_e2e_test::diagnostic::visit_binding_elements(
      binding, offset, tensor, [&](uint64_t e, uint64_t start, uint64_t end) -> std::expected<void, vyr_support::AnyError> {
        if (end > image.size()) vyr_support::fatal("saved image is shorter than its binding");
        values[e] = vyr_e2e_test::diagnostic::decode_value(image.subspan(start, end - start), tensor.precision).value();
        return {};
      });
  if (!walked) vyr_support::fatal(walked.error().message());
  return values;
}

// Writes "<name>.bin" for the input `name` from the saved image of its
// binding list, and returns its manifest entry.
nlohmann::json unpacked_input(const fs::path& fixture, const vyr_codegen::package::CompiledPackage& package,
                              const std::vector<vyr_package::Binding>& bindings, const std::string& name,
                              const std::vector<uint8_t>& image) {
  uint64_t offset = 0;
  for (const auto& binding : bindings) {
    if (binding.name == name) {
      const auto tensor = std::find_if(package.inputs.begin(), package.inputs.end(),
                                       [&](const DiagnosticTensor& t) { return t.name == name; });
      if (tensor == package.inputs.end()) vyr_support::fatal("no metadata for " + name);
      write_floats(fixture / (name + ".bin"), unpack(binding, offset, *tensor, image));
      return {{"shape", tensor->shape}, {"file", name + ".bin"}};
    }
    offset += binding.byte_len().value();
  }
  vyr_support::fatal("no binding for " + name);
}

TEST(SavedReference, UnpackedIntoAFixturePassesWithTheSameOutput) {
  vyr_e2e_test::testing::ScopedDirectory dir;
  const fs::path saved = dir.path() / "saved", fixture = dir.path() / "fixture";
  vyr_e2e_test::Arguments a = at_64_tiles(Workload::MlpSmoke);
  a.reference_run = true;
  a.save_reference_inputs = saved.string();
  const CardRun save = run_on_card(a);
  ASSERT_TRUE(save.result) << save.result.error().message();
  for (const char* file : {"weights.bin", "input.bin", "output.bin"}) ASSERT_TRUE(fs::exists(saved / file)) << file;
  const auto weights = vyr_e2e_test::testing::file_bytes(saved / "weights.bin");
  const auto input = vyr_e2e_test::testing::file_bytes(saved / "input.bin");
  const auto output = vyr_e2e_test::testing::file_bytes(saved / "output.bin");

  // The package the run compiled, compiled again here for its storage maps.
  a.sdk = vyr_elf::testing::standin_sdk().string();
  const auto derived = vyr_e2e_test::check_options(a).value();
  auto pipeline = vyr_e2e_test::pipeline_config(a, derived).value();
  vyr_codegen::graph::HighGraph graph;
  ASSERT_TRUE(vyr_e2e_test::build_workload_graph(a, derived, graph, pipeline));
  auto config = vyr_e2e_test::package_config(a, derived, std::move(pipeline), graph);
  ASSERT_TRUE(config) << config.error().message();
  const auto cache = vyr_elf::testing::shared_kernel_cache_for_runs();
  const auto package = vyr_codegen::build_package(graph, *config);
  ASSERT_TRUE(package) << package.error().message();
  const vyr_package::Application& app = package->application;
  ASSERT_FALSE(app.weights.empty());
  ASSERT_FALSE(app.inputs.empty());

  // The saved input image cannot be a fixture tensor as it is: it holds
  // half-precision storage, not 4 bytes per logical element.
  fs::create_directories(fixture);
  const auto host_input = std::find_if(graph.inputs.begin(), graph.inputs.end(), [](const auto& in) {
    return in.kind != vyr_codegen::graph::InputKind::Parameter;
  });
  ASSERT_NE(host_input, graph.inputs.end());
  {
    nlohmann::json raw;
    raw["cases"] = {{{"inputs", {{host_input->name, {{"shape", host_input->shape.dims}, {"file", (saved / "input.bin").string()}}}}}}};
    std::ofstream(fixture / "manifest.json") << raw.dump();
    const auto refused = vyr_e2e_test::reference_fixture::validate(fixture, graph, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(vyr_support::error_chain_text(refused.error()),
              fmt::format("fixture tensor {}: wrong tensor length: {}", host_input->name, (saved / "input.bin").string()));
  }
  nlohmann::json manifest;
  manifest["parameters"] = nlohmann::json::object();
  nlohmann::json inputs = nlohmann::json::object();
  for (const auto& in : graph.inputs) {
    if (in.kind == vyr_codegen::graph::InputKind::Parameter) {
      manifest["parameters"][in.name] = unpacked_input(fixture, *package, app.weights, in.name, weights);
    } else {
      inputs[in.name] = unpacked_input(fixture, *package, app.inputs, in.name, input);
    }
  }
  const DiagnosticTensor* out = vyr_e2e_test::logical_output(*package);
  ASSERT_NE(out, nullptr);
  const auto location = app.output_binding("output.0").value();
  write_floats(fixture / "expected.bin", unpack(*location.binding, location.offset, *out, output));
  manifest["cases"] = {{{"name", "saved"}, {"inputs", inputs}, {"expected", {{"shape", out->shape}, {"file", "expected.bin"}}}}};
  std::ofstream(fixture / "manifest.json") << manifest.dump();

  vyr_e2e_test::Arguments replay = at_64_tiles(Workload::MlpSmoke);
  replay.reference_run = true;
  replay.reference_fixture = fixture.string();
  const CardRun r = run_on_card(replay);
  ASSERT_TRUE(r.result) << r.result.error().message();
  // The same inputs give the very output that was saved.
  EXPECT_TRUE(r.out.starts_with("referenceFixtureCase=saved\nreferenceMinimumCosineSimilarity=1.000000000\n"
                                "referenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"))
      << r.out;
  const auto device = vyr_e2e_test::testing::file_bytes(fixture / "device-0.bin");
  EXPECT_EQ(device.size(), output.size());
  EXPECT_EQ(unpack(*location.binding, location.offset, *out, device),
            unpack(*location.binding, location.offset, *out, output));
}

}  // namespace
