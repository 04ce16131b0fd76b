// Every workload that plans compiled at 64 tiles, as `vyr-tests` compiles
// it, down to the bytes of the package file: compile-speed work must leave
// each package exactly as it was, and a package must not depend on how many
// threads built it. The digests were taken from the compiler before any of
// that work; a change of output shows here as a changed digest.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <string>
#include <vector>

#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_elf/sha256.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using namespace vyr_e2e_test;

struct DigestCase {
  std::string workload;
  std::vector<std::string> options;  // beyond the workload and the tile count
  // SHA-256 of the package file, or "Error: ..." when the compile fails.
  std::string expected;
};

// Compiles the workload as a run does (checks, graph, package configuration,
// build, package file) and returns the file's digest or the error report.
std::string package_digest(const DigestCase& c, const vyr_support::testing::ScopedDirectory& scratch) {
  const std::string package = (scratch / (c.workload + ".vyrexe")).string();
  std::vector<std::string> args{"config.bin", "--sdk",  vyr_elf::testing::standin_sdk().string(),
                                "--workload", c.workload, "--tiles",
                                "64",         "--package", package};
  args.insert(args.end(), c.options.begin(), c.options.end());
  auto a = parse_arguments(args, std::nullopt);
  if (!a) return "parse: " + a.error().err;
  const auto report = [](const vyr_support::Error& e) { return vyr_support::error_report(e); };
  auto derived = check_options(*a);
  if (!derived) return report(derived.error());
  auto pipeline = pipeline_config(*a, *derived);
  if (!pipeline) return report(pipeline.error());
  vyr_codegen::graph::HighGraph graph;
  if (auto built = build_workload_graph(*a, *derived, graph, *pipeline); !built) return report(built.error());
  auto config = package_config(*a, *derived, std::move(*pipeline), graph);
  if (!config) return report(config.error());
  config->toolchain = config->toolchain.with_cache_root({vyr_elf::testing::shared_kernel_cache()});
  auto compiled = vyr_codegen::build_package(graph, *config);
  if (!compiled) return report(compiled.error());
  if (auto written = write_package(compiled->application, package); !written) return report(written.error());
  vyr_elf::Sha256 sha;
  sha.update(vyr_elf::testing::read_bytes(package));
  return vyr_elf::hex_digest(sha.finish());
}

// The package file of one workload, built on one thread and on four.
void expect_digest(const DigestCase& c) {
  const vyr_support::testing::ScopedDirectory scratch;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(c.workload + " on " + std::to_string(threads) + " threads");
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(package_digest(c, scratch), c.expected);
  }
}

// The whole planner gives up on both benchmarks' default shapes at 64 tiles.
const std::string no_plan_after_gemm =
    "Error: planning failed: no fitting path through high operation boundary 1\n\nCaused by:\n"
    "    no fitting path through high operation boundary 1";

TEST(WorkloadDigests, Diagnostic) {
  expect_digest({"diagnostic", {}, "3995bebaee5023dd600a3760a45868aa1b489ad5b898c7a81cc3b6da2567f718"});
}

TEST(WorkloadDigests, GemmSmoke) {
  expect_digest({"gemm-smoke", {}, "1efb0de1b14191506d821bc4eef85571de35430319db299aff62d1913ff9e8cc"});
}

TEST(WorkloadDigests, BatchedGemmSmoke) {
  expect_digest({"batched-gemm-smoke", {}, "bde5a3586c96c8b1b198b467a17c669471d0edd31d3532125903415a29192e69"});
}

TEST(WorkloadDigests, MlpSmoke) {
  expect_digest({"mlp-smoke", {}, "5343ee9b15c148b45110a88dd7dd0026cb0027abefcbbfe72ef74b330f5d3928"});
}

TEST(WorkloadDigests, ElementwiseSmoke) {
  expect_digest({"elementwise-smoke", {}, "e89df01d7f9a4aea474549d2b31046bb1a7145a6382f72fc156c3991c35cf685"});
}

TEST(WorkloadDigests, GemmBenchmarkFindsNoPlan) { expect_digest({"gemm-benchmark", {}, no_plan_after_gemm}); }

TEST(WorkloadDigests, SiglipMlpBenchmarkFindsNoPlan) {
  expect_digest({"siglip-mlp-benchmark", {}, no_plan_after_gemm});
}

}  // namespace
