/*
 * Checks the FP16 pattern formulas, the timing arithmetic, the two forms of each benchmark line,
 * the reading of per-tile cycle counters and the tile count from output bindings, and the GEMM and
 * SigLIP MLP runs on a simulated card. Counters builds an application whose outputs are "output.0"
 * followed by the two counter bindings, and `Counters::bytes` lays out a host output in that same
 * binding order. GemmCard adds a loaded package over those bindings, and `on_card` loads it on a
 * simulator that returns prepared bytes for every run while stdout is captured. Each card test
 * then compares the returned error text and the printed lines.
 */
#include "vyr_e2e_test/gemm.hpp"

#include <gtest/gtest.h>

#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/reference_testing.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test;
using gemm::expected_value;
using gemm::left_value;
using gemm::right_value;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;

// Folds a result into one string, "success" or the error message, so a single EXPECT_EQ can check
// either outcome.
template <class T>
std::string error_of(const std::expected<T, vyr_support::AnyError>& r) {
  return r ? std::string("success") : r.error().message();
}

// Worked case {199, 3}: 199 div 64 is group 3; 3 mod 3 = 0 and 3 div 3 = 1, so the hot column is 0
// + 7 = 7, and 199 - 192 = 7 is that column.
TEST(GemmPatterns, LeftRowsAreOneHot) {
  struct Case {
    uint64_t i;
    uint32_t rows;
    float value;
  };
  const Case cases[] = {
      {0, 3, 1.0f},   {1, 3, 0.0f},           // group 0: column 0
      {65, 3, 1.0f},  {64, 3, 0.0f},          // group 1: column 1
      {199, 3, 1.0f}, {192, 3, 0.0f},         // group 3 = row 0 of batch 1: column 7
      {646, 1, 1.0f}, {640 + 70, 1, 0.0f},    // group 10, one row: (0 + 70) mod 64 = 6
      {(uint64_t{1} << 32) + 0, 3, 1.0f},     // only the low 32 bits count
  };
  // Streams the index and row count so a failing case can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(left_value(c.i, c.rows), c.value) << c.i << " " << c.rows;
  // Forty groups at 5 rows take g div rows from 0 to 7, so the offset 7 (g div rows) reaches 49,
  // and each group of 64 must still hold exactly one 1.0.
  for (uint64_t g = 0; g < 40; ++g) {
    int hot = 0;
    for (uint64_t i = 64 * g; i < 64 * g + 64; ++i) hot += left_value(i, 5) == 1.0f;
    EXPECT_EQ(hot, 1) << g;
  }
}

// Worked case right_value(6, 4): row 1, column 2 gives 3 + 2 = 5, and 5 mod 5 = 0 picks -1.
// right_value(4, 4) is row 1, column 0: 3 mod 5 = 3 picks 0.5.
TEST(GemmPatterns, RightAndExpectedValues) {
  // T = [-1, -0.5, 0, 0.5, 1] at (3 x row + column) mod 5.
  EXPECT_EQ(right_value(0, 4), -1.0f);
  EXPECT_EQ(right_value(1, 4), -0.5f);
  EXPECT_EQ(right_value(4, 4), 0.5f);
  EXPECT_EQ(right_value(6, 4), -1.0f);
  EXPECT_EQ(right_value(7, 4), -0.5f);
  EXPECT_EQ(expected_value(0, 2, 4), -1.0f);
  EXPECT_EQ(expected_value(5, 2, 4), 1.0f);   // row 1 picks right row 1: 3 + 1
  EXPECT_EQ(expected_value(8, 2, 4), -0.5f);  // batch 1, row 0 picks right row 7: 21
}

// Exact float equality is sound here: each left row is one-hot, so the sum adds one pattern value
// to zeros. The right operand has a single batch, so right_value ignores b and both left batches
// multiply the same matrix.
TEST(GemmPatterns, ExpectedValuesAreTheProductOfThePatterns) {
  // left [2, 3, 64] times right [1, 64, 192], multiplied out here.
  const uint32_t batches = 2, rows = 3, columns = 192;
  for (uint32_t b = 0; b < batches; ++b) {
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < columns; ++c) {
        float sum = 0.0f;
        for (uint32_t k = 0; k < 64; ++k) {
          sum += left_value((b * rows + r) * 64 + k, rows) * right_value(k * columns + c, columns);
        }
        ASSERT_EQ(expected_value((b * rows + r) * columns + c, rows, columns), sum) << b << " " << r << " " << c;
      }
    }
  }
}

// Compares the row-wise fill with the per-element formula over unit, zero and larger steps and
// around 2^32.
TEST(GemmPatterns, ExpectedRunsMatchTheElementFormula) {
  struct RunCase {
    const char* name;
    uint64_t first;
    uint64_t step;
    uint32_t rows;
    uint32_t columns;
    size_t count;
  };
  const RunCase cases[] = {
      {"along rows and across them", 2, 1, 3, 4, 30},
      {"one column", 0, 1, 2, 1, 12},
      {"down a column", 5, 7, 3, 7, 12},
      {"one element again and again", 9, 0, 2, 4, 5},
      {"every other element", 1, 2, 2, 5, 12},
      {"across the 32-bit wrap of the index", (uint64_t{1} << 32) - 4, 1, 2, 3, 9},
      {"beyond 2^32", (uint64_t{1} << 32) + 17, 1, 5, 6, 20},
  };
  for (const RunCase& c : cases) {
    // Prefilled with 99, which is none of the pattern values, so any element the fill leaves
    // untouched fails the comparison.
    std::vector<float> out(c.count, 99.0f);
    gemm::expected_values(c.first, c.step, c.rows, c.columns, out);
    for (size_t j = 0; j < c.count; ++j) {
      EXPECT_EQ(out[j], expected_value(c.first + j * c.step, c.rows, c.columns)) << c.name << " at " << j;
    }
  }
}

// The tensor named "left" gets the one-hot pattern. The other two, including the one with no name,
// get the right pattern with columns = dimension 2.
TEST(GemmPatterns, SmokeInputsFollowTheBindingName) {
  DiagnosticTensor left{{2, 3, 64}, {}, "left", ValueId(1), Precision::f16()};
  DiagnosticTensor right{{1, 64, 192}, {}, "right", ValueId(2), Precision::f16()};
  DiagnosticTensor unnamed{{1, 2, 5}, {}, std::nullopt, ValueId(3), Precision::f16()};
  const auto map = gemm::smoke_inputs(std::vector{left, right, unnamed});
  ASSERT_EQ(map.size(), 3u);
  // 2 x 3 x 64 = 384 elements. Index 199 is the hot element found in LeftRowsAreOneHot for 3 rows.
  EXPECT_EQ(map.at(ValueId(1)).values.size(), 384u);
  EXPECT_EQ(map.at(ValueId(1)).values[199], 1.0f);
  EXPECT_EQ(map.at(ValueId(2)).values[192 + 1], right_value(193, 192));
  // With 5 columns, row 0 is T[c] and row 1 is T[(3 + c) mod 5] = 0.5, 1, -1, -0.5, 0.
  EXPECT_EQ(map.at(ValueId(3)).values, (std::vector<float>{-1, -0.5, 0, 0.5, 1, 0.5, 1, -1, -0.5, 0}));
}

// 1000 cycles at 1 GHz is 1 us. 2 x 2^30 operations in 1 us is 2147.48 TFLOPS. Peak is 1472 tiles
// x 1e9 x 128 = 188.416 TFLOPS. The efficiency is left above 100 percent, with no clamp.
TEST(BenchmarkTiming, Arithmetic) {
  const auto t = gemm::timing(1000, 1'000'000'000, 1472, 2.0 * 1024 * 1024 * 1024);
  EXPECT_DOUBLE_EQ(t.seconds, 1e-6);
  EXPECT_DOUBLE_EQ(t.device_microseconds, 1.0);
  EXPECT_DOUBLE_EQ(t.tflops, 2147.483648);
  EXPECT_DOUBLE_EQ(t.peak_tflops, 188.416);
  EXPECT_DOUBLE_EQ(t.efficiency_percent, 2147.483648 / 188.416 * 100);
}

TEST(BenchmarkLines, GemmForms) {
  const gemm::GemmShape shape{256, 1024, 512};
  EXPECT_EQ(gemm::gemm_line(shape, 0.0078125f),
            "workload=gemm-f16-r256-k1024-c512 benchmark=gemm-f16 rows=256 inner=1024 columns=512 profiling=false "
            "maximumAbsoluteError=0.007812");
  // Peak uses executionTiles (1472), not activeTiles (7). 2^28 operations in 1000 cycles at 2 GHz
  // = 0.5 us gives 536.871 TFLOPS, and 536.871 / 376.832 gives 142.47 percent.
  const gemm::Measured m{7, 1472, 4096, 8192, 1000, 3, 2'000'000'000};
  // 2 x 256 x 1024 x 512 operations in 0.5 us; peak 1472 x 2e9 x 128.
  EXPECT_EQ(gemm::gemm_line(shape, m, 0.25f),
            "workload=gemm-f16-r256-k1024-c512 benchmark=gemm-f16 rows=256 inner=1024 columns=512 activeTiles=7 "
            "executionTiles=1472 inputBytes=4096 weightBytes=8192 cycles=1000 minimumTileCycles=3 "
            "deviceMicroseconds=0.500 tflops=536.871 peakTflops=376.832 efficiencyPercent=142.47 "
            "maximumAbsoluteError=0.250000");
}

// Only the measured form adds rows, here batch x tokens = 2 x 3 = 6. It names the rate
// effectiveGemmTflops instead of tflops.
TEST(BenchmarkLines, MlpForms) {
  const gemm::MlpShape shape{2, 3, 128, 512, 4};
  EXPECT_EQ(gemm::mlp_line(shape, 0.5f),
            "workload=siglip-mlp-f16-b2-t3-d128-h512-n4 benchmark=siglip-mlp-f16 batch=2 tokens=3 dimension=128 "
            "hiddenDimension=512 blocks=4 biases=false profiling=false maximumAbsoluteError=0.500000");
  // 4000 cycles at 1 GHz is 4 us. 6 291 456 operations in 4 us gives 1.573, and 1.573 / 2.048
  // gives 76.80 percent.
  const gemm::Measured m{5, 16, 100, 200, 4000, 10, 1'000'000'000};
  // 6 x 4 x 128 x 512 x 4 operations in 4 us; peak 16 x 1e9 x 128.
  EXPECT_EQ(gemm::mlp_line(shape, m, 0.001f),
            "workload=siglip-mlp-f16-b2-t3-d128-h512-n4 benchmark=siglip-mlp-f16 batch=2 tokens=3 rows=6 "
            "dimension=128 hiddenDimension=512 blocks=4 biases=false activeTiles=5 executionTiles=16 inputBytes=100 "
            "weightBytes=200 cycles=4000 minimumTileCycles=10 deviceMicroseconds=4.000 effectiveGemmTflops=1.573 "
            "peakTflops=2.048 efficiencyPercent=76.80 maximumAbsoluteError=0.001000");
}

// Outputs "output.0" (8 bytes), then the two counter bindings with one
// 4-byte slice per tile.
struct Counters {
  // Bindings lie one after another in the host output. With 2 tiles, the start counters sit at 8
  // and the end counters at 16.
  vyr_package::Application app;
  explicit Counters(uint32_t tiles) {
    // One slice on tile 5, at file offset 0, 8 bytes long.
    app.outputs.push_back({"output.0", "f32", {2}, {{5, 0x60000, 0, 8}}});
    for (const char* name : {"profile.start-cycle", "profile.end-cycle"}) {
      vyr_package::Binding b{name, "u32", {tiles}, {}};
      // Tile t's counter is the 4 bytes at offset 4t within its binding.
      for (uint32_t t = 0; t < tiles; ++t) b.slices.push_back({t, 0x70000, 4 * uint64_t{t}, 4});
      app.outputs.push_back(b);
    }
  }
  // Writes output.0's 8 zero bytes, then every start value, then every end value, matching the
  // binding order the constructor sets.
  static std::vector<uint8_t> bytes(std::vector<uint32_t> starts, std::vector<uint32_t> ends) {
    std::vector<uint8_t> out(8, 0);
    for (auto* list : {&starts, &ends}) {
      for (uint32_t v : *list) vyr_driver::sim_testing::put_u32(out, v);
    }
    return out;
  }
};

// Tile 0 runs from 0xFFFFFFF0 to 0x10, which is 32 cycles across the wrap. Tile 1 runs 150 - 100 =
// 50. So (largest, smallest) is (50, 32); with an end of 110, tile 1 gives 10 and the pair is (32,
// 10).
TEST(BenchmarkCycles, IntervalsWrapModulo32Bits) {
  const Counters c(2);
  auto r = benchmark_cycles(c.app, Counters::bytes({0xFFFFFFF0, 100}, {0x10, 150}), 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::pair(50u, 32u));
  r = benchmark_cycles(c.app, Counters::bytes({0xFFFFFFF0, 100}, {0x10, 110}), 2);
  EXPECT_EQ(*r, std::pair(32u, 10u));
}

// Only a zero largest interval is refused; (1, 0) passes with a zero minimum. With no tiles there
// is no interval at all, which gives the same error.
TEST(BenchmarkCycles, ZeroIntervals) {
  const Counters c(2);
  EXPECT_EQ(error_of(benchmark_cycles(c.app, Counters::bytes({7, 9}, {7, 9}), 2)), "benchmark cycle interval is zero");
  auto one = benchmark_cycles(c.app, Counters::bytes({7, 9}, {7, 10}), 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::pair(1u, 0u));
  const Counters none(0);
  EXPECT_EQ(error_of(benchmark_cycles(none.app, Counters::bytes({}, {}), 0)), "benchmark cycle interval is zero");
}

// The sample counts come from the bindings' slices and must each equal the `tiles` argument.
// Dropping one end slice gives 2 starts and 1 end.
TEST(BenchmarkCycles, SampleCountsMustMatchTheTiles) {
  Counters c(2);
  EXPECT_EQ(error_of(benchmark_cycles(c.app, Counters::bytes({1, 2}, {3, 4}), 3)),
            "benchmark profile bindings have 2 start and 2 end samples for 3 tiles");
  c.app.outputs[2].slices.pop_back();
  EXPECT_EQ(error_of(benchmark_cycles(c.app, Counters::bytes({1, 2}, {3, 4}), 2)),
            "benchmark profile bindings have 2 start and 1 end samples for 2 tiles");
}

TEST(BindingU32Values, SliceAndRangeFailures) {
  Counters c(2);
  const auto bytes = Counters::bytes({1, 2}, {3, 4});
  auto values = binding_u32_values(c.app, bytes, "profile.end-cycle");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<uint32_t>{3, 4}));
  // An 8-byte slice in the start binding is refused, since each value must be a 4-byte slice.
  c.app.outputs[1].slices = {{0, 0x70000, 0, 8}};
  EXPECT_EQ(error_of(binding_u32_values(c.app, bytes, "profile.start-cycle")),
            "profile binding profile.start-cycle contains a non-u32 slice");
  Counters d(2);
  // The last end counter lies one byte beyond the output.
  auto short_bytes = bytes;
  // 23 bytes: the end binding's last slice needs bytes 20 to 24, while the start binding (8 to 16)
  // still fits.
  short_bytes.pop_back();
  EXPECT_EQ(error_of(binding_u32_values(d.app, short_bytes, "profile.end-cycle")),
            "profile binding profile.end-cycle exceeds host output");
  EXPECT_TRUE(binding_u32_values(d.app, short_bytes, "profile.start-cycle"));
  // The binding starts at 16: position 2^64 - 4 is refused, one less is not.
  d.app.outputs[2].slices[1].file_offset = UINT64_MAX - 19;
  EXPECT_EQ(error_of(binding_u32_values(d.app, bytes, "profile.end-cycle")), "profile offset overflow");
  d.app.outputs[2].slices[1].file_offset = UINT64_MAX - 20;
  EXPECT_EQ(error_of(binding_u32_values(d.app, bytes, "profile.end-cycle")),
            "profile binding profile.end-cycle exceeds host output");
  // A name that no output binding has is reported as an invalid package.
  EXPECT_EQ(error_of(binding_u32_values(d.app, bytes, "profile.cycles")),
            "invalid package: application has no profile.cycles output binding");
}

// Tiles {4, 9, 4, 0} give 3 distinct tiles. 65535 distinct tiles still fit in u16, and one more
// makes 65536. That fails, carrying the narrowing-conversion error as its cause.
TEST(BindingTileCount, DistinctTilesUpToU16) {
  vyr_package::Application app;
  vyr_package::Binding out{"output.0", "u8", {}, {}};
  for (uint32_t t : {4u, 9u, 4u, 0u}) out.slices.push_back({t, 0x60000, out.slices.size(), 1});
  app.outputs = {out};
  EXPECT_EQ(binding_tile_count(app).value(), 3);
  out.slices.clear();
  for (uint32_t t = 0; t < 65535; ++t) out.slices.push_back({t, 0x60000, t, 1});
  app.outputs = {out};
  EXPECT_EQ(binding_tile_count(app).value(), 65535);
  app.outputs[0].slices.push_back({65535, 0x60000, 65535, 1});
  auto r = binding_tile_count(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "binding tile count exceeds u16");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "out of range integral type conversion attempted");
}

// left [1, 2, 64] (host input) times right [1, 64, 128] (parameter), and
// the 2 x 2 cycle counters of a profiled package, loaded on a card.
struct GemmCard {
  // The package's application and its logical tensors; `layout` is where the simulated card's host
  // calls fall.
  CompiledPackage package;
  device_testing::HostCallLayout layout;

  // Only "left" is a host input; "right" is a weight. The output has 1 x 2 x 128 = 256 elements.
  GemmCard() {
    const BoundTensor left = bound_tensor("left", ValueId(1), {1, 2, 64}, Precision::f16(), Layout::row_sharded(1));
    const BoundTensor right =
        bound_tensor("right", ValueId(2), {1, 64, 128}, Precision::f16(), Layout::row_sharded(1));
    const BoundTensor out = bound_tensor("output.0", ValueId(3), {1, 2, 128}, Precision::f16(), Layout::row_sharded(2));
    package.application = vyr_driver::sim_testing::application(64);
    package.application.inputs = {left.binding};
    package.application.weights = {right.binding};
    package.application.outputs = {out.binding, Counters(2).app.outputs[1], Counters(2).app.outputs[2]};
    // Taken from the finished application, after all its bindings are assigned.
    layout = device_testing::with_host_calls(package.application);
    package.inputs = {left.tensor, right.tensor};
    package.outputs = {out.tensor};
  }
  // The output of a card that computed `values` and counted these cycles.
  std::vector<uint8_t> answer(std::vector<float> values, std::vector<uint32_t> starts = {1, 1},
                              std::vector<uint32_t> ends = {2, 2}) const {
    // Only output.0 is packed from the values. The counter bytes are appended after it, in binding
    // order. The defaults give each tile a 1-cycle interval.
    diagnostic::TensorMap tensors{{ValueId(3), diagnostic::HostTensor{{1, 2, 128}, std::move(values)}}};
    auto image = diagnostic::pack_bindings(std::span(package.application.outputs).first(1),
                                           std::span(package.outputs), tensors);
    // A packing failure ends the test process rather than returning bytes that do not match.
    if (!image) vyr_support::fatal(image.error().message());
    for (auto* list : {&starts, &ends}) {
      for (uint32_t v : *list) vyr_driver::sim_testing::put_u32(*image, v);
    }
    return *image;
  }
};

// What a card run returned (error text or "success") and what it printed.
struct CardRun {
  std::string error;
  std::string printed;
};

// The simulator returns the same `answer` bytes for every run, whatever the argument. Stdout is
// captured only around `run`.
template <class F>
CardRun on_card(const GemmCard& g, std::vector<uint8_t> answer, F run) {
  auto sim = device_testing::load_sim(g.package.application);
  device_testing::answer_runs(*sim.sim.card, g.layout, [=](uint32_t) { return answer; });
  ::testing::internal::CaptureStdout();
  auto r = run(*sim.runtime);
  return {r ? "success" : r.error().message(), ::testing::internal::GetCapturedStdout()};
}

// The product fills all 256 output elements, so the check count printed is 256.
TEST(RunGemm, CardComputingTheProductPasses) {
  const GemmCard g;
  std::vector<float> product(256);
  for (uint64_t i = 0; i < 256; ++i) product[i] = expected_value(i, 2, 128);
  auto run = [&](const vyr_runtime::Runtime& rt) { return run_gemm(rt, g.package.application, g.package, 10); };
  CardRun r = on_card(g, g.answer(product), run);
  EXPECT_EQ(r.error, "success");
  EXPECT_EQ(r.printed, "gemmNumericalChecks=256 numericalTest=PASS\n");
  // One binary16 unit off (0.5 -> 0.50048828125) fails the bit-exact check.
  ASSERT_EQ(product[3], 0.5f);
  product[3] = 0.50048828125f;
  r = on_card(g, g.answer(product), run);
  // The failure lists (index, expected, actual, error) for each mismatch. On failure nothing is
  // printed.
  EXPECT_EQ(r.error,
            "numerical comparison failed for 1/256 logical shard values (maximum absolute error 0.00048828125): "
            "[(3, 0.5, 0.5004883, 0.00048828125)]");
  EXPECT_EQ(r.printed, "");
}

TEST(RunGemm, PackageWithoutOutputMetadata) {
  GemmCard g;
  const auto answer = g.answer(std::vector<float>(256));
  // Renamed after `answer` is packed, so the bytes still match and the run fails only on the
  // missing output.0 metadata. Both the smoke run and the benchmark report it.
  g.package.outputs[0].name = "output.1";
  auto run = [&](const vyr_runtime::Runtime& rt) { return run_gemm(rt, g.package.application, g.package, 10); };
  EXPECT_EQ(on_card(g, answer, run).error, "GEMM package has no logical output storage map");
  auto bench = [&](const vyr_runtime::Runtime& rt) {
    return run_gemm_benchmark(rt, g.package.application, g.package, 2, {2, 64, 128}, 1, 10, std::nullopt, false);
  };
  EXPECT_EQ(on_card(g, answer, bench).error, "benchmark package has no logical output storage map");
}

// A shape fails if rows is zero, inner is not a multiple of 64 (96, 0) or columns is not a
// multiple of 16 (0, 120). A zero clock fails whether profiling is on or off.
TEST(RunGemmBenchmark, ArgumentChecksComeFirst) {
  const GemmCard g;
  struct Case {
    gemm::GemmShape shape;
    uint64_t clock;
    bool profiling;
    const char* error;
  };
  const char* shape_error =
      "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16";
  const Case cases[] = {
      {{2, 96, 128}, 1, true, shape_error},  {{2, 0, 128}, 1, true, shape_error},
      {{0, 64, 128}, 1, true, shape_error},  {{2, 64, 0}, 1, true, shape_error},
      {{2, 64, 120}, 1, true, shape_error},  {{2, 64, 128}, 0, false, "benchmark clock must be nonzero"},
      {{2, 64, 128}, 0, true, "benchmark clock must be nonzero"},
  };
  auto sim = device_testing::load_sim(g.package.application);
  auto calls = device_testing::answer_runs(*sim.sim.card, g.layout, [](uint32_t) { return std::vector<uint8_t>(); });
  for (const Case& c : cases) {
    auto r = run_gemm_benchmark(*sim.runtime, g.package.application, g.package, 2, c.shape, c.clock, 10, std::nullopt,
                                c.profiling);
    EXPECT_EQ(error_of(r), c.error) << c.shape.inner << " " << c.shape.columns << " " << c.clock;
  }
  // No inputs reached the card, so every check fails before a run starts.
  EXPECT_TRUE(calls->inputs.empty());
}

TEST(RunGemmBenchmark, ConstantInputsAndTheTimingLine) {
  const GemmCard g;
  const gemm::GemmShape shape{2, 64, 128};
  // 64 x 1.0 x 0.25, off by 0.03 in one element: within 0.01 + 16 x 0.002.
  std::vector<float> values(256, 16.0f);
  values[3] = 16.03125f;
  // These counters give a largest interval of 50 and a smallest of 32, across the 32-bit wrap.
  const auto answer = g.answer(values, {0xFFFFFFF0, 100}, {0x10, 150});
  CardRun r = on_card(g, answer, [&](const vyr_runtime::Runtime& rt) {
    return run_gemm_benchmark(rt, g.package.application, g.package, 2, shape, 1'000'000'000, 10, std::nullopt, true);
  });
  EXPECT_EQ(r.error, "success");
  // 2 x 2 x 64 x 128 operations in 50 cycles at 1 GHz on 2 tiles.
  EXPECT_EQ(r.printed,
            "workload=gemm-f16-r2-k64-c128 benchmark=gemm-f16 rows=2 inner=64 columns=128 activeTiles=2 "
            "executionTiles=2 inputBytes=256 weightBytes=16384 cycles=50 minimumTileCycles=32 "
            "deviceMicroseconds=0.050 tflops=0.655 peakTflops=0.256 efficiencyPercent=256.00 "
            "maximumAbsoluteError=0.031250\n");
  r = on_card(g, answer, [&](const vyr_runtime::Runtime& rt) {
    return run_gemm_benchmark(rt, g.package.application, g.package, 2, shape, 1'000'000'000, 10, std::nullopt, false);
  });
  // Without profiling, the same error is printed in the short form, with no counters read into it.
  EXPECT_EQ(r.printed,
            "workload=gemm-f16-r2-k64-c128 benchmark=gemm-f16 rows=2 inner=64 columns=128 profiling=false "
            "maximumAbsoluteError=0.031250\n");
  // Beyond the tolerance nothing is printed.
  values[3] = 16.0625f;
  // An error of 0.0625 exceeds 0.042, so the run fails and no line is printed.
  r = on_card(g, g.answer(values), [&](const vyr_runtime::Runtime& rt) {
    return run_gemm_benchmark(rt, g.package.application, g.package, 2, shape, 1'000'000'000, 10, std::nullopt, true);
  });
  EXPECT_TRUE(r.error.starts_with("numerical comparison failed for 1/256")) << r.error;
  EXPECT_EQ(r.printed, "");
}

TEST(RunSiglipMlpBenchmark, ArgumentChecksComeFirst) {
  const vyr_e2e_test::testing::LoadedReference l(1);
  auto sim = device_testing::load_sim(l.package.application);
  auto calls = device_testing::answer_runs(*sim.sim.card, l.layout, [](uint32_t) { return std::vector<uint8_t>(); });
  const char* shape_error =
      "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64";
  const std::pair<gemm::MlpShape, uint64_t> cases[] = {
      {{1, 1, 96, 8, 1}, 1}, {{0, 1, 64, 8, 1}, 1}, {{1, 0, 64, 8, 1}, 1},
      {{1, 1, 0, 8, 1}, 1},  {{1, 1, 64, 0, 1}, 1}, {{1, 1, 64, 8, 1}, 0},
  };
  for (const auto& [shape, clock] : cases) {
    auto r = run_siglip_mlp_benchmark(*sim.runtime, l.package.application, l.graph, l.package, 64, shape, clock, 10,
                                      std::nullopt, false);
    EXPECT_EQ(error_of(r), clock == 0 ? "benchmark clock must be nonzero" : shape_error) << shape.dimension;
  }
  EXPECT_TRUE(calls->inputs.empty());
}

TEST(RunSiglipMlpBenchmark, ReferenceRunThenTheLine) {
  const vyr_e2e_test::testing::LoadedReference l(1);
  auto values = l.host.reference;
  // The first element is moved by half of |reference| x 0.05 + 0.03, a deviation the run is
  // expected to accept.
  const float bound = std::fabs(l.host.reference[0]) * 0.05f + 0.03f;
  values[0] = l.host.reference[0] + bound * 0.5f;
  const auto answer = l.answer(values);
  auto sim = device_testing::load_sim(l.package.application);
  device_testing::answer_runs(*sim.sim.card, l.layout, [&](uint32_t) { return answer; });
  ::testing::internal::CaptureStdout();
  auto r = run_siglip_mlp_benchmark(*sim.runtime, l.package.application, l.graph, l.package, 64, {1, 2, 64, 3, 0},
                                    1, 10, std::nullopt, false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error_of(r), "success");
  // The reference check lines come first, then the workload line. blocks=0 is accepted.
  EXPECT_TRUE(printed.starts_with("referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
                                  "workload=siglip-mlp-f16-b1-t2-d64-h3-n0 benchmark=siglip-mlp-f16 batch=1 tokens=2 "
                                  "dimension=64 hiddenDimension=3 blocks=0 biases=false profiling=false "
                                  "maximumAbsoluteError="))
      << printed;
  EXPECT_EQ(printed.find("referenceMaximumAbsoluteError"), std::string::npos);
}

}  // namespace
