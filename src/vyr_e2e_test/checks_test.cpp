/*
 * Tests the option checks, derived defaults, pipeline and package configuration, FP8 marking and
 * tile-mapping parsing. Arguments come from the real parser through parsed, so each case is
 * written as a command line. Error texts are compared in full, and many cases sit on the edge of a
 * limit to pin where a check switches. The package tests write mapping files into a per-process
 * temporary directory.
 */
#include "vyr_e2e_test/checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyr_e2e_test/runtime_source.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

using namespace vyr_e2e_test;
using vyr_codegen::config::Precision;

// Every command line starts with the positional configuration and --sdk /opt/sdk, from which the
// bootloader and toolchain paths below are derived. A parse failure is recorded as a test failure,
// and a default Arguments is returned so the test can go on.
Arguments parsed(std::vector<std::string> extra) {
  std::vector<std::string> v{"config.bin", "--sdk", "/opt/sdk"};
  v.insert(v.end(), extra.begin(), extra.end());
  auto r = parse_arguments(v, std::nullopt);
  if (!r) ADD_FAILURE() << r.error().err;
  return r.value_or(Arguments{});
}

struct CheckCase {
  std::vector<std::string> args;
  std::string message;  // empty: the checks pass
};

void run_check_cases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = check_options(parsed(c.args));
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT_FALSE stops the whole table at the first case that unexpectedly passes; the scoped
      // trace names that case's command line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Cases sit on each side of a check's switch and pin the order of the checks. --attention-heads 0
// without the attention workload hits the shape check, not the zero check. 65536 × 65536 = 2^32
// overflows, while 65536 × 65535 fits. --mlp-dim 2^30 overflows unless --mlp-hidden-dim is given,
// which skips that check.
TEST(OptionChecks, EachCheckWithItsMessage) {
  // --mlp-batch 4 equals the default, so it passes on any workload, while --mlp-hidden-dim counts
  // by its presence even at 4304.
  run_check_cases({
      {{}, ""},
      {{"--reference-run"}, "--reference-run requires a computational graph workload"},
      {{"--reference-run", "--workload", "exchange-stress"}, "--reference-run requires a computational graph workload"},
      {{"--reference-run", "--workload", "gemm-smoke"}, ""},
      {{"--diagnostic-run"}, "--diagnostic-run requires a computational workload"},
      // Check 2 comes before check 3.
      {{"--diagnostic-run", "--diagnostic-samples", "0"}, "--diagnostic-run requires a computational workload"},
      {{"--diagnostic-run", "--diagnostic-samples", "0", "--workload", "gemm-smoke"},
       "--diagnostic-samples must be nonzero"},
      {{"--diagnostic-samples", "0"}, ""},
      {{"--exchange-replay-phase", "1", "--exchange-replay-samples", "0"}, "--exchange-replay-samples must be nonzero"},
      {{"--exchange-replay-samples", "0"}, ""},
      {{"--diagnostic-run", "--profile-output", "/p", "--workload", "gemm-benchmark"},
       "--diagnostic-run cannot be combined with --profile-output"},
      {{"--no-profile", "--workload", "attention-smoke"}, ""},
      {{"--no-profile", "--workload", "siglip-attention-benchmark"}, ""},
      {{"--no-profile", "--workload", "gemm-smoke"}, "--profile-output and --no-profile require a benchmark workload"},
      {{"--profile-output", "/p", "--workload", "exchange-stress"},
       "--profile-output and --no-profile require a benchmark workload"},
      {{"--exchange-diagnostics"}, "--exchange-diagnostics requires --workload exchange-stress"},
      {{"--exchange-diagnostics", "--workload", "exchange-stress"}, ""},
      {{"--mlp-batch", "4", "--workload", "gemm-smoke"}, ""},
      {{"--mlp-batch", "5", "--workload", "gemm-smoke"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-hidden-dim", "4304", "--workload", "gemm-smoke"},
       "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-blocks", "2", "--workload", "siglip-mlp-benchmark"}, ""},
      {{"--reuse-package", "--workload", "attention-smoke"}, ""},
      {{"--reuse-package"}, ""},
      {{"--reuse-package", "--workload", "gemm-smoke"},
       "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package"},
      {{"--reuse-package", "--workload", "siglip-mlp-benchmark"},
       "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package"},
      {{"--reuse-package", "--workload", "siglip-attention-benchmark"},
       "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package"},
      // The stress road refuses a reused package later, on its own.
      {{"--reuse-package", "--workload", "exchange-stress"}, ""},
      {{"--benchmark-rows", "1", "--workload", "gemm-smoke"},
       "--benchmark-* shape options require --workload gemm-benchmark"},
      {{"--benchmark-columns", "65", "--workload", "gemm-benchmark"}, ""},
      {{"--attention-heads", "0"}, "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--attention-batch", "65536", "--attention-heads", "65536"},
       "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--tiles", "65535"}, ""},
      {{"--tiles", "65536"}, "tile count exceeds u16"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65536"},
       "attention batch/head count overflow"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65535"}, ""},
      {{"--workload", "siglip-attention-benchmark", "--attention-blocks", "0"}, "--attention-blocks must be nonzero"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "0"},
       "--attention-batch and --attention-heads must be nonzero"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824"}, "MLP dimension overflow"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"}, ""},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824", "--mlp-hidden-dim", "8"}, ""},
  });
}

TEST(OptionChecks, TileCountOverflowHasItsCause) {
  auto r = check_options(parsed({"--tiles", "65536"}));
  ASSERT_FALSE(r);
  // The conversion error appears in the report as the cause chain, after a blank line and Caused
  // by.
  EXPECT_EQ(vyr_support::error_report(r.error()),
            "Error: tile count exceeds u16\n\nCaused by:\n    out of range integral type conversion attempted");
}

TEST(OptionChecks, StressRefusesReusedPackage) {
  // Only the combination of both options is refused; either option alone passes.
  auto r = check_stress_reuse(parsed({"--reuse-package", "--workload", "exchange-stress"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--reuse-package is not supported by exchange-stress because its manifest is generated with the package");
  EXPECT_TRUE(check_stress_reuse(parsed({"--workload", "exchange-stress"})));
  // A reused package on the default workload passes here; check_options decides that case.
  EXPECT_TRUE(check_stress_reuse(parsed({"--reuse-package"})));
}

// Only the inspection of a graph workload's package ends before the card:
// a replay opens it before the inspection would, and the stress road opens
// it whatever else is asked.
TEST(OptionChecks, EveryRunButAnInspectionOpensTheCard) {
  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  // The stress workload opens the card even with --inspect-exchanges. A diagnostic run does not
  // bring the card back; only a replay phase does.
  for (const Case& c : std::vector<Case>{
           {{}, true},
           {{"--reuse-package"}, true},
           {{"--workload", "mlp-smoke"}, true},
           {{"--inspect-exchanges"}, false},
           {{"--inspect-exchanges", "--reuse-package"}, false},
           {{"--inspect-exchanges", "--workload", "mlp-smoke", "--diagnostic-run"}, false},
           {{"--inspect-exchanges", "--workload", "mlp-smoke", "--exchange-replay-phase", "0"}, true},
           {{"--workload", "mlp-smoke", "--exchange-replay-phase", "0"}, true},
           {{"--inspect-exchanges", "--workload", "exchange-stress"}, true},
           {{"--workload", "exchange-stress"}, true},
       }) {
    EXPECT_EQ(opens_card(parsed(c.args)), c.opens) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(DerivedDefaults, HiddenWidth) {
  struct Case {
    std::vector<std::string> args;
    uint32_t hidden;
  };
  // Traces the width rules: the default dimension gives 4304, 1024 × 4 = 4096, 1153 × 4 = 4612,
  // and an explicit 7 wins over the computed value.
  for (const Case& c : std::vector<Case>{
           {{}, 4304},
           {{"--workload", "siglip-mlp-benchmark"}, 4304},
           {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1024"}, 4096},
           {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1153"}, 4612},
           {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1024", "--mlp-hidden-dim", "7"}, 7},
       }) {
    auto r = check_options(parsed(c.args));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mlp_hidden_dim, c.hidden);
  }
}

TEST(DerivedDefaults, PathsAndTileCount) {
  auto d = check_options(parsed({"--tiles", "64"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tiles, 64);
  // Built as the SDK path plus a fixed relative path, so the /opt/sdk supplied by parsed appears
  // here.
  EXPECT_EQ(d->bootloader, "/opt/sdk/bin/vyr/tile_bootloader_cc_vyr21.elf");
  EXPECT_EQ(d->runtime_source, vyr_e2e_test::default_runtime_source());
  auto given = check_options(parsed({"--bootloader", "/b.elf", "--runtime-source", "/src/rt.S"}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->bootloader, "/b.elf");
  EXPECT_EQ(given->runtime_source, "/src/rt.S");
}

TEST(PipelineConfiguration, DefaultsAndOverrides) {
  auto a = parsed({"--tiles", "64"});
  auto p = pipeline_config(a, *check_options(a));
  ASSERT_TRUE(p);
  // With no overrides, the budgets and limits are PipelineConfig's own defaults; only tiles comes
  // from the arguments.
  EXPECT_EQ(p->tile_memory_budget, 586960u);
  EXPECT_EQ(p->exchange_table_budget, 81920u);
  EXPECT_EQ(p->exchange_transfer_limit, 16384u);
  EXPECT_EQ(p->support_reserve, 49152u);
  EXPECT_EQ(p->exchange_stream_words, 0u);
  EXPECT_EQ(p->tiles, 64);
  EXPECT_FALSE(p->profile);
  EXPECT_FALSE(p->diagnostic);
  EXPECT_FALSE(p->donate_casts);
  EXPECT_FALSE(p->tile_mapping);

  // 2^54 − 1 KiB is the largest accepted budget; times 1024 it is 2^64 − 1024 bytes, just inside
  // 64 bits.
  auto b = parsed({"--tile-memory-budget-kib", "500", "--exchange-table-budget-kib", "18014398509481983",
                   "--exchange-transfer-limit-per-tile", "100", "--exchange-stream-words", "6"});
  auto q = pipeline_config(b, *check_options(b));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tile_memory_budget, 500u * 1024);
  EXPECT_EQ(q->exchange_table_budget, 18014398509481983ull * 1024);
  EXPECT_EQ(q->exchange_transfer_limit, 100u);
  EXPECT_EQ(q->exchange_stream_words, 6u);
}

TEST(PipelineConfiguration, BudgetOverflowsTileBudgetFirst) {
  // With both budgets at 2^54, the tile budget is converted first and its message wins. With the
  // tile budget just below the limit, the table budget's overflow shows.
  auto both = parsed({"--tile-memory-budget-kib", "18014398509481984", "--exchange-table-budget-kib",
                      "18014398509481984"});
  EXPECT_EQ(pipeline_config(both, *check_options(both)).error().message(), "tile SRAM budget overflow");
  auto table = parsed({"--tile-memory-budget-kib", "18014398509481983", "--exchange-table-budget-kib",
                       "18014398509481984"});
  EXPECT_EQ(pipeline_config(table, *check_options(table)).error().message(), "exchange table budget overflow");
}

TEST(PipelineConfiguration, ProfilingOnlyForBenchmarks) {
  struct Case {
    std::vector<std::string> args;
    bool profile;
  };
  // Attention smoke falls in the benchmark range and profiles; exchange-stress is outside that
  // range and never profiles.
  for (const Case& c : std::vector<Case>{
           {{"--workload", "mlp-smoke"}, false},
           {{"--workload", "attention-smoke"}, true},
           {{"--workload", "attention-smoke", "--no-profile"}, false},
           {{"--workload", "siglip-attention-benchmark"}, true},
           {{"--workload", "exchange-stress"}, false},
       }) {
    auto a = parsed(c.args);
    EXPECT_EQ(pipeline_config(a, *check_options(a))->profile, c.profile) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// Three inputs, one host input and two parameters; only encoder.weight, at index 1, ends in
// .weight.
vyr_codegen::graph::HighGraph two_input_graph() {
  vyr_codegen::graph::HighGraph g;
  (void)g.host_input("left", {4, 4});
  (void)g.parameter("encoder.weight", {4, 4});
  (void)g.parameter("encoder.bias", {4});
  return g;
}

TEST(Fp8Marking, ScaleRangeAndMarkedInputs) {
  const auto graph = two_input_graph();
  // -17 and 16 are the first values outside each end of the range, and a refusal must leave the
  // precision map empty.
  for (int scale : {-17, 16}) {
    vyr_codegen::config::PipelineConfig p;
    auto r = mark_fp8_inputs(p, graph, Workload::MlpSmoke, static_cast<int8_t>(scale));
    ASSERT_FALSE(r) << scale;
    EXPECT_EQ(r.error().message(), "FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
    EXPECT_TRUE(p.input_precisions.empty());
  }
  // Both ends of the range mark all three inputs with the same scale.
  for (int scale : {-16, 15}) {
    vyr_codegen::config::PipelineConfig p;
    ASSERT_TRUE(mark_fp8_inputs(p, graph, Workload::MlpSmoke, static_cast<int8_t>(scale)));
    EXPECT_EQ(p.input_precisions.size(), 3u);
    for (const auto& input : graph.inputs) {
      EXPECT_EQ(p.input_precisions.at(input.value), Precision::f8f143(static_cast<int8_t>(scale)));
    }
  }
  vyr_codegen::config::PipelineConfig vit;
  // The ViT benchmark marks only the weight, leaving the bias and the host input alone.
  ASSERT_TRUE(mark_fp8_inputs(vit, graph, Workload::SiglipVitBenchmark, int8_t{-3}));
  ASSERT_EQ(vit.input_precisions.size(), 1u);
  EXPECT_EQ(vit.input_precisions.begin()->first, graph.inputs[1].value);
  vyr_codegen::config::PipelineConfig none;
  // Without a scale, nothing is marked on any workload.
  ASSERT_TRUE(mark_fp8_inputs(none, graph, Workload::MlpSmoke, std::nullopt));
  EXPECT_TRUE(none.input_precisions.empty());
}

TEST(TileMapping, StrictArrayOfSixteenBitIndexes) {
  EXPECT_EQ(parse_tile_mapping("[0, 1, 3, 2]").value(), (std::vector<uint16_t>{0, 1, 3, 2}));
  // An empty array is a valid mapping, and 65535 is the largest accepted index.
  EXPECT_EQ(parse_tile_mapping("[]").value(), std::vector<uint16_t>{});
  EXPECT_EQ(parse_tile_mapping("[65535]").value(), std::vector<uint16_t>{65535});
  struct Case {
    std::string text;
    std::string message;
  };
  // Each error names the zero-based entry index and the kind of the offending value; a non-array
  // top level names its JSON type.
  for (const Case& c : std::vector<Case>{
           {"[65536]", "invalid tile mapping: entry 0 is 65536, expected an integer from 0 to 65535"},
           {"[1, -1]", "invalid tile mapping: entry 1 is -1, expected an integer from 0 to 65535"},
           {"[1, \"2\"]", "invalid tile mapping: entry 1 is a string, expected an integer from 0 to 65535"},
           {"[1.5]", "invalid tile mapping: entry 0 is a number, expected an integer from 0 to 65535"},
           {"{\"0\": 1}", "invalid tile mapping: expected an array of tile indices, found object"},
           {"7", "invalid tile mapping: expected an array of tile indices, found number"},
       }) {
    auto r = parse_tile_mapping(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Malformed JSON and trailing text are the reader's own errors.
  EXPECT_FALSE(parse_tile_mapping("[1, 2"));
  // Text after a complete array is refused, not ignored.
  EXPECT_FALSE(parse_tile_mapping("[1] [2]"));
}

class PackageConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name combines the process id with gtest's random seed, so concurrent test
    // processes do not share it; TearDown removes it recursively.
    dir_ = vyr_support::testing::temporary_directory() /
           fmt::format("vyr-checks-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PackageConfiguration, AssemblesEveryField) {
  std::ofstream(dir_ / "map.json") << "[0, 1, 3, 2]";
  auto a = parsed({"--workload", "mlp-smoke", "--tiles", "64", "--tile-mapping", (dir_ / "map.json").string(),
                   "--memory-profile-directory", "/profiles", "--runtime-source", "/src/device/rt.S",
                   "--fp8-scale=2", "--reference-run", "--reference-inferences", "3"});
  auto d = check_options(a);
  ASSERT_TRUE(d);
  auto graph = two_input_graph();
  // The pipeline goes through pipeline_config first, as in a run, and package_config then adds FP8
  // marking, the mapping and the paths.
  auto c = package_config(a, *d, *pipeline_config(a, *d), graph);
  ASSERT_TRUE(c) << c.error().message();
  // The compiler path is derived from the --sdk /opt/sdk supplied by parsed.
  EXPECT_EQ(c->toolchain.compiler, "/opt/sdk/bin/tamc");
  EXPECT_EQ(c->runtime_source, "/src/device/rt.S");
  // The runtime directory is the parent of the runtime source.
  EXPECT_EQ(c->runtime_directory, "/src/device");
  EXPECT_EQ(c->invocations, 3u);
  EXPECT_EQ(c->pipeline.tile_mapping, (std::vector<uint16_t>{0, 1, 3, 2}));
  EXPECT_EQ(c->pipeline.memory_profile_directory, std::filesystem::path("/profiles"));
  // mlp-smoke with a scale marks all three inputs, not only the weight.
  EXPECT_EQ(c->pipeline.input_precisions.size(), 3u);
  EXPECT_EQ(c->pipeline.tiles, 64);
}

TEST_F(PackageConfiguration, FailuresBeforeCompilation) {
  auto graph = two_input_graph();
  // Returns the full error report, or an empty string when the configuration assembles.
  auto config_error = [&](std::vector<std::string> args) {
    auto a = parsed(std::move(args));
    auto d = check_options(a);
    auto c = package_config(a, *d, *pipeline_config(a, *d), graph);
    return c ? std::string() : vyr_support::error_report(c.error());
  };
  // Every failure of the tile mapping names its file.
  std::ofstream(dir_ / "object.json") << "{}";
  std::ofstream(dir_ / "cut.json") << "[1, 2";
  const auto read_error = [](const std::filesystem::path& path, const std::string& cause) {
    return fmt::format("Error: read {}\n\nCaused by:\n    {}", path.string(), cause);
  };
  // Each mapping failure, whether a wrong shape, a JSON syntax error or a missing file, is wrapped
  // under read and the file path.
  EXPECT_EQ(config_error({"--tile-mapping", (dir_ / "object.json").string()}),
            read_error(dir_ / "object.json", "invalid tile mapping: expected an array of tile indices, found object"));
  EXPECT_EQ(config_error({"--tile-mapping", (dir_ / "cut.json").string()}),
            read_error(dir_ / "cut.json", "[json.exception.parse_error.101] parse error at line 1, column 6: syntax "
                                          "error while parsing array - unexpected end of input; expected ']'"));
  EXPECT_EQ(config_error({"--tile-mapping", (dir_ / "missing.json").string()}),
            read_error(dir_ / "missing.json", "No such file or directory (os error 2)"));
  // A directory opens but cannot be read: the read's own error, not a parse
  // of nothing.
  EXPECT_EQ(config_error({"--tile-mapping", dir_.string()}), read_error(dir_, "Is a directory (os error 21)"));
  // The root path has no parent directory, so the runtime source check fails.
  EXPECT_EQ(config_error({"--runtime-source", "/"}), "Error: runtime source has no parent directory");
  // The scale is checked inside package_config, ahead of the mapping and the runtime source.
  EXPECT_EQ(config_error({"--workload", "mlp-smoke", "--fp8-scale=16"}),
            "Error: FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
  // A bare file name passes: its root path is empty and differs from the name.
  EXPECT_EQ(config_error({"--runtime-source", "rt.S"}), "");
}

}  // namespace
