/*
 * Checks prepare_inputs on a small graph holding a host input, two parameters and a bias whose
 * name matches the ViT rule. Each test builds a fresh Fixture and calls prepare_inputs. It
 * recomputes the expected host values from per-value gaussian draws, scaled and then rounded to
 * each binding's precision. It also checks the packed image sizes, the fp32 flag, the error for
 * missing metadata, and whether results match across thread counts.
 */
#include "vyr_e2e_test/diagnostic/inputs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <tbb/global_control.h>

#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/gaussian.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::tensor::layout::Layout;
using vyr_e2e_test::gaussian;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;

// The graph, the application's bindings and the diagnostic metadata, plus the value ids that key
// the prepared tensor map.
struct Fixture {
  HighGraph graph;
  vyr_package::Application app;
  std::vector<DiagnosticTensor> metadata;
  ValueId x, w, b, vit;
};

// A host input x [4, 8], a weight w [8, 16], a vector b [9] and a ViT bias.
Fixture fixture(Precision x_precision = Precision::f16(), Precision w_precision = Precision::f16()) {
  Fixture f;
  f.x = f.graph.host_input("x", {4, 8}).value();
  f.w = f.graph.parameter("w", {8, 16}).value();
  f.b = f.graph.parameter("b", {9}).value();
  f.vit = f.graph.parameter("vit.encoder.mlp.up.bias", {1, 1, 16}).value();
  // Each bound_tensor supplies both the package binding and its metadata entry; b is always f32,
  // whatever precisions the caller passes.
  const BoundTensor bx = bound_tensor("x", f.x, {4, 8}, x_precision, Layout::row_sharded(2));
  const BoundTensor bw = bound_tensor("w", f.w, {8, 16}, w_precision, Layout::amp_left(16, 2));
  const BoundTensor bb = bound_tensor("b", f.b, {9}, Precision::f32(), Layout::logical_linear(3, 3));
  const BoundTensor bv = bound_tensor("vit.encoder.mlp.up.bias", f.vit, {1, 1, 16}, Precision::f16(),
                                      Layout::row_sharded(1));
  f.app.inputs = {bx.binding};
  f.app.weights = {bw.binding, bb.binding, bv.binding};
  // Metadata order (w, x, b, bias) differs from binding order, so entries must be found by name;
  // index 1 here is x.
  f.metadata = {bw.tensor, bx.tensor, bb.tensor, bv.tensor};
  return f;
}

// A fixed constant XORed with the value id, so each tensor draws its own stream and the expected
// values can be recomputed here.
uint64_t seed_of(ValueId v) { return 0x444941474E4F5354ULL ^ v.value; }

TEST(PrepareInputs, ScalesSeedsAndRounding) {
  Fixture f = fixture();
  auto prepared = prepare_inputs(f.graph, f.app, f.metadata, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->tensors.size(), 4u);
  const HostTensor& x = prepared->tensors.at(f.x);
  EXPECT_EQ(x.shape, vyr_codegen::tensor::TensorShape({4, 8}));
  ASSERT_EQ(x.values.size(), 32u);
  for (uint64_t i = 0; i < 32; ++i) {
    // Value i of x is draw i times 0.25, rounded to f16.
    EXPECT_EQ(x.values[i], round_to_precision(gaussian(seed_of(f.x), i) * 0.25f, Precision::f16())) << i;
  }
  // A weight matrix is scaled by 1/sqrt(rows), a vector by 1/sqrt(length).
  const HostTensor& w = prepared->tensors.at(f.w);
  for (uint64_t i = 0; i < 128; ++i) {
    // w has 8 rows, so every one of its 8*16 = 128 draws is scaled by 1/sqrt(8) before f16
    // rounding.
    EXPECT_EQ(w.values[i], round_to_precision(gaussian(seed_of(f.w), i) * (1.0f / std::sqrt(8.0f)), Precision::f16()));
  }
  const HostTensor& b = prepared->tensors.at(f.b);
  // b is bound as f32, so no rounding applies; its length 9 gives a scale of 1/3.
  for (uint64_t i = 0; i < 9; ++i) EXPECT_EQ(b.values[i], gaussian(seed_of(f.b), i) * (1.0f / 3.0f));
  // The ViT rule's value is not scaled, but it is rounded.
  const HostTensor& v = prepared->tensors.at(f.vit);
  for (uint64_t i = 0; i < 16; ++i) {
    // All 16 elements of the [1, 1, 16] bias follow the rule.
    EXPECT_EQ(v.values[i], round_to_precision(0.000001f * gaussian(seed_of(f.vit), i), Precision::f16()));
  }
  // x's 32 elements at 2 bytes each make 64 bytes.
  EXPECT_EQ(prepared->inputs.size(), 64u);
  // 256 bytes for w, 36 for b and 32 for the bias give 324, only element bytes for these layouts.
  EXPECT_EQ(prepared->weights.size(), 8u * 16 * 2 + 9 * 4 + 16 * 2);
}

TEST(PrepareInputs, HostInputScaleIsAQuarterWhateverItsShape) {
  // Only x turns to f32 here, so its value is the scaled draw with no rounding.
  Fixture f = fixture(Precision::f32());
  auto prepared = prepare_inputs(f.graph, f.app, f.metadata, false);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->tensors.at(f.x).values[5], gaussian(seed_of(f.x), 5) * 0.25f);
}

TEST(PrepareInputs, Fp32KeepsHostValuesButPacksDevicePrecision) {
  // A one-byte precision with scale exponent -2 is coarse enough that some of x's values must
  // change when rounded.
  Fixture f = fixture(Precision::f8f143(-2));
  auto device = prepare_inputs(f.graph, f.app, f.metadata, false);
  // With the fp32 flag set, host values stay exact while the packed bytes still use the device
  // precision, so both images must match the device run.
  auto fp32 = prepare_inputs(f.graph, f.app, f.metadata, true);
  ASSERT_TRUE(device && fp32);
  const auto& exact = fp32->tensors.at(f.x).values;
  const auto& rounded = device->tensors.at(f.x).values;
  size_t differing = 0;
  for (uint64_t i = 0; i < exact.size(); ++i) {
    EXPECT_EQ(exact[i], gaussian(seed_of(f.x), i) * 0.25f);
    EXPECT_EQ(rounded[i], round_to_precision(exact[i], Precision::f8f143(-2)));
    differing += exact[i] != rounded[i];
  }
  // At least one differing value shows the comparison is not vacuous.
  EXPECT_GT(differing, 0u);
  EXPECT_EQ(fp32->inputs, device->inputs);
  EXPECT_EQ(fp32->weights, device->weights);
}

TEST(PrepareInputs, MissingMetadataNamesTheInput) {
  Fixture f = fixture();
  // Erasing index 1 drops x's entry, and the error names that binding.
  f.metadata.erase(f.metadata.begin() + 1);  // x
  auto prepared = prepare_inputs(f.graph, f.app, f.metadata, false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "diagnostic metadata for x is missing");
}

TEST(PrepareInputs, IdenticalForOneAndManyThreads) {
  Fixture f = fixture();
  std::vector<PreparedInputs> runs;
  for (int threads : {1, 8}) {
    // global_control caps TBB parallelism only while it is in scope, so one run uses 1 thread and
    // the next uses 8.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto prepared = prepare_inputs(f.graph, f.app, f.metadata, false);
    ASSERT_TRUE(prepared);
    runs.push_back(std::move(*prepared));
  }
  // Whole PreparedInputs equality: tensors and both images must be identical.
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
