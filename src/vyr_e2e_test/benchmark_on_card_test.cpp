// A benchmark workload on the executing simulated card: the timing line
// carries the card's own simulated cycles, and the profile is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/card_testing.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

uint64_t field(const std::string& text, const std::string& name) {
  std::smatch m;
  const std::regex pattern("(^| )" + name + "=([0-9]+)");
  if (!std::regex_search(text, m, pattern)) return 0;
  return std::stoull(m[2].str());
}

TEST(BenchmarkOnCard, GemmBenchmarkTimesSimulatedCyclesAndWritesItsProfile) {
  vyr_e2e_test::testing::ScopedDirectory dir;
  vyr_e2e_test::Arguments a;
  a.workload = vyr_e2e_test::Workload::GemmBenchmark;
  a.tiles = 64;
  // Small enough for 64 tiles to hold: the default rows need the board.
  a.benchmark_rows = 4096;
  a.profile_output = (dir.path() / "profile.bin").string();
  const auto r = vyr_e2e_test::card_testing::run_on_card(a);
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string& out = r.out;
  EXPECT_NE(out.find("workload=gemm-f16-r4096-k64-c64 benchmark=gemm-f16 rows=4096 inner=64 columns=64 "),
            std::string::npos)
      << out;
  // Every tile's GEMM takes at least its own product's cycles on the card.
  const uint64_t cycles = field(out, "cycles"), fastest = field(out, "minimumTileCycles");
  EXPECT_GT(fastest, 2u * (4096 / 64) * 64 * 64 / 128) << out;
  EXPECT_GE(cycles, fastest) << out;
  EXPECT_NE(out.find("maximumAbsoluteError=0.000000"), std::string::npos) << out;
  EXPECT_GT(field(out, "samples"), 0u) << out;
  EXPECT_GT(std::filesystem::file_size(*a.profile_output), 0u);
}

// With 8-bit weights and input, the hidden activations reach the second GEMM
// through the half to 8-bit cast that regroups their panels.
TEST(BenchmarkOnCard, SiglipMlpBenchmarkInEightBitsMatchesItsReference) {
  vyr_e2e_test::Arguments a;
  a.workload = vyr_e2e_test::Workload::SiglipMlpBenchmark;
  a.tiles = 64;
  a.mlp_batch = 1;
  a.mlp_tokens = 128;
  a.mlp_dim = 128;
  a.mlp_hidden_dim = 512;
  a.fp8_scale = 0;
  const auto r = vyr_e2e_test::card_testing::run_on_card(a);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_TRUE(r.out.starts_with("referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n")) << r.out;
  EXPECT_NE(r.out.find(" inputBytes=16384 weightBytes=131072 "), std::string::npos) << r.out;
}

}  // namespace
