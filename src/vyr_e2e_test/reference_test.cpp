/*
 * Tests the output checks: verify_logical_output under tolerance and cosine checks,
 * compare_inference_output between inferences, InferenceChecks across calls, prepare_reference for
 * both precisions, and ReferenceError's debug text. Outputs builds an application with an 8-byte
 * "other" output ahead of "output.0" and turns device values into one run's bytes, so the tests
 * show that only output.0's logical elements are read. Compiled is a small x × w package for the
 * reference preparation tests.
 */
#include "vyr_e2e_test/reference.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_e2e_test;
using diagnostic::HostTensor;
using diagnostic::TensorMap;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// An application whose outputs are an 8-byte "other" binding and then
// "output.0", and the bytes of one run holding given device values.
struct Outputs : vyr_e2e_test::testing::OutputBoard {
  // f32 with two row shards unless given otherwise.
  Outputs(std::vector<uint32_t> shape, Precision precision = Precision::f32(), Layout layout = Layout::row_sharded(2))
      : OutputBoard(std::move(shape), precision, layout) {}
  std::expected<float, AnyError> verify(std::vector<float> device, std::vector<float> reference,
                                        OutputCheck check) const {
    // The reference floats are wrapped into ReferenceValues, and the output is read from
    // `bytes(device)` laid out as the application describes.
    return verify_logical_output(app, out.tensor, bytes(device), ReferenceValues(reference), check);
  }
};

std::string text(const std::expected<float, AnyError>& r) { return r ? "success" : r.error().message(); }

TEST(VerifyLogicalOutput, ToleranceBoundary) {
  const Outputs o({2, 2});
  // |reference| x rtol + atol: 2 x 0.25 + 0.5 = 1.
  const Tolerance t{0.5f, 0.25f};
  // Element 0 is off by exactly 1, which equals its bound, so it passes and 1 is returned as the
  // largest error.
  auto at_bound = o.verify({3.0f, 1, -1, 0}, {2, 1, -1, 0}, t);
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ(*at_bound, 1.0f);
  // One ulp past 3 makes the error 1.0000002, above the bound. Each listed mismatch reads (index,
  // reference, device, absolute error).
  const float above = std::nextafter(3.0f, 4.0f);
  EXPECT_EQ(text(o.verify({above, 1, -1, 0}, {2, 1, -1, 0}, t)),
            "numerical comparison failed for 1/4 logical shard values (maximum absolute error 1.0000002): "
            "[(0, 2.0, 3.0000002, 1.0000002)]");
  // The relative part uses |reference|.
  EXPECT_TRUE(o.verify({-3.0f, 0, 0, 0}, {-2, 0, 0, 0}, t));
}

TEST(VerifyLogicalOutput, ZeroToleranceIsBitExactButSignedZerosMatch) {
  const Outputs o({2, 2});
  // -0 against +0 differs by zero, so it passes even with no tolerance.
  EXPECT_EQ(o.verify({1, -0.0f, 3, 4}, {1, 0.0f, 3, 4}, Tolerance{0, 0}).value(), 0.0f);
  // One ulp above 4 is 4 + 2^-21, an error of 4.7683716e-7.
  EXPECT_EQ(text(o.verify({1, 0, 3, std::nextafter(4.0f, 5.0f)}, {1, 0, 3, 4}, Tolerance{0, 0})),
            "numerical comparison failed for 1/4 logical shard values (maximum absolute error 0.00000047683716): "
            "[(3, 4.0, 4.0000005, 4.7683716e-7)]");
}

TEST(VerifyLogicalOutput, NonFiniteValuesAlwaysMismatch) {
  const Outputs o({2, 2});
  // A NaN device value fails even under a cosine check and is listed, yet the reported maximum
  // stays 0.
  EXPECT_EQ(text(o.verify({1, 2, nan, 4}, {1, 2, 3, 4}, Cosine{0.5})),
            "numerical comparison failed for 1/4 logical shard values (maximum absolute error 0): "
            "[(2, 3.0, NaN, NaN)]");
  // An infinite reference fails under any finite tolerance, and the reported maximum becomes inf.
  EXPECT_EQ(text(o.verify({1, 2, 3, 4}, {1, inf, 3, 4}, Tolerance{1e9f, 1e9f})),
            "numerical comparison failed for 1/4 logical shard values (maximum absolute error inf): "
            "[(1, inf, 2.0, inf)]");
}

TEST(VerifyLogicalOutput, ListsTheFirstSixteenOfTwentyMismatches) {
  const Outputs o({4, 6});
  std::vector<float> device(24, 1.0f);
  std::vector<float> reference(24, 1.0f);
  // Indexes 2 to 21 are off by 1 to 20, giving 20 mismatches and a largest error of 20.
  for (int i = 0; i < 20; ++i) device[i + 2] = 2.0f + static_cast<float>(i);
  auto r = o.verify(device, reference, Tolerance{0.001f, 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "numerical comparison failed for 20/24 logical shard values (maximum absolute error 20): [(2, 1.0, 2.0, 1.0), "))
      << r.error().message();
  const auto* e = r.error().as<ReferenceError>();
  ASSERT_NE(e, nullptr);
  // Only the first 16 mismatches are kept, in index order, starting at index 2.
  ASSERT_EQ(e->first_mismatches().size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(std::get<0>(e->first_mismatches()[i]), i + 2);
}

TEST(VerifyLogicalOutput, StructuralFailures) {
  Outputs o({4, 2});
  // A reference of 7 or 9 values against the 8 logical elements of [4, 2] is refused before any
  // value is compared.
  EXPECT_EQ(text(o.verify(std::vector<float>(8), std::vector<float>(7), Tolerance{})),
            "logical output metadata is inconsistent with its reference");
  EXPECT_EQ(text(o.verify(std::vector<float>(8), std::vector<float>(9), Tolerance{})),
            "logical output metadata is inconsistent with its reference");
  const std::vector<float> zeros(8);
  auto short_output = o.bytes(zeros);
  // One byte short means the last shard no longer fits in the output.
  short_output.pop_back();
  EXPECT_EQ(text(verify_logical_output(o.app, o.out.tensor, short_output, ReferenceValues(zeros), Tolerance{})),
            "logical output exceeds host output");
  // A shard the metadata no longer lists leaves its elements unseen.
  Outputs partial({4, 2});
  partial.out.tensor.shards.erase(partial.out.tensor.shards.begin());
  const auto bytes = o.bytes(zeros);
  EXPECT_EQ(text(verify_logical_output(partial.app, partial.out.tensor, bytes, ReferenceValues(zeros), Tolerance{})),
            "output does not contain logical element 0");
  Outputs unnamed({4, 2});
  // Without an output binding named "output.0" the package itself is reported invalid.
  unnamed.app.outputs[1].name = "output.1";
  EXPECT_EQ(text(verify_logical_output(unnamed.app, unnamed.out.tensor, bytes, ReferenceValues(zeros), Tolerance{})),
            "invalid package: application has no output.0 output binding");
}

TEST(VerifyLogicalOutput, CosineAtTheMinimumFails) {
  // Similarity of (99, 13, 5, 2, 1) with (1, 0, 0, 0, 0) is 99/100.
  const Outputs o({2, 5}, Precision::f16(), Layout::row_sharded(1));
  // The second row is (1, 2, 3, 4, 5) against twice itself, cosine 1, so the minimum comes from
  // the first row.
  const std::vector<float> device = {99, 13, 5, 2, 1, 1, 2, 3, 4, 5};
  const std::vector<float> reference = {1, 0, 0, 0, 0, 2, 4, 6, 8, 10};
  ::testing::internal::CaptureStdout();
  auto at = o.verify(device, reference, Cosine{0.99});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "referenceMinimumCosineSimilarity=0.990000000\n");
  // 0.99 equal to the minimum fails; the similarity must be strictly greater.
  EXPECT_EQ(text(at), "minimum embedding cosine similarity 0.99 must exceed 0.99");
  ::testing::internal::CaptureStdout();
  auto below = o.verify(device, reference, Cosine{0.98999});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(below) << below.error().message();
  // 99 − 1 = 98 in the first row's first element.
  EXPECT_EQ(*below, 98.0f);  // the largest absolute difference
}

TEST(VerifyLogicalOutput, CosineShapeFailures) {
  const Outputs o({2, 2});
  ::testing::internal::CaptureStdout();
  // A zero device row and a zero reference row are both refused, and the embedding is named by its
  // row.
  EXPECT_EQ(text(o.verify({0, 0, 1, 1}, {1, 1, 1, 1}, Cosine{0.5})), "embedding 0 has zero norm");
  EXPECT_EQ(text(o.verify({1, 1, 1, 1}, {1, 1, 0, 0}, Cosine{0.5})), "embedding 1 has zero norm");
  BoundTensor empty = bound_tensor("output.0", ValueId(9), {2, 2}, Precision::f32(), Layout::row_sharded(1));
  empty.tensor.shards.clear();
  // An empty row or no rows cannot be compared by cosine.
  for (std::vector<uint32_t> shape : {std::vector<uint32_t>{2, 0}, std::vector<uint32_t>{0, 5}}) {
    empty.tensor.shape = shape;
    EXPECT_EQ(text(verify_logical_output(o.app, empty.tensor, {}, {}, Cosine{0.5})),
              "invalid embedding dimensions for cosine similarity");
  }
  // None of these failures printed a similarity line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(CompareInferenceOutput, OnlyLogicalElementsCount) {
  const Outputs o({4, 3}, Precision::f16(), Layout::amp_left(16, 2));  // columns padded to 16
  // Each 3-column row sits in a 16-column f16 panel of 32 bytes, and each shard of two rows takes
  // 64 bytes after the 8-byte "other" output.
  const auto first = o.bytes(std::vector<float>(12, 1.0f));
  auto compare = [&](const std::vector<uint8_t>& first_bytes, const std::vector<uint8_t>& current) {
    // The last argument is the inference number shown in the message.
    auto r = compare_inference_output(o.app, o.out.tensor, first_bytes, current, 2);
    return r ? std::string("success") : r.error().message();
  };
  EXPECT_EQ(compare(first, first), "success");
  auto other = first;
  other[0] ^= 1;  // the "other" binding
  // Byte 8 + 2 × 5 is column 5 of the first row, which is padding.
  other[8 + 2 * 5] ^= 1;  // padding of the first shard's first row
  EXPECT_EQ(compare(first, other), "success");
  auto changed = first;
  changed[8 + 2] ^= 1;  // element 1
  EXPECT_EQ(compare(first, changed), "inference 2 changed output with identical inputs");
  // Cut inside the last logical element (row 1, column 2 of the second
  // shard's 16-column panel).
  auto truncated = first;
  truncated.resize(8 + 64 + 2 * (16 + 2) + 1);
  // A cut first output and a cut current output are reported differently.
  EXPECT_EQ(compare(truncated, first), "initial output is truncated");
  EXPECT_EQ(compare(first, truncated), "output is truncated");
}

TEST(InferenceChecks, ChangedSecondInferenceStopsAfterTheFirstLine) {
  const Outputs o({2, 2});
  HostReference reference{{}, o.out.tensor, {1, 2, 3, 4}};
  InferenceChecks checks(o.app, reference, Tolerance{0.1f, 0}, 3, ProfileRequest{});
  ::testing::internal::CaptureStdout();
  // Off by 0.0625 is within the 0.1 absolute tolerance, so it passes and prints its line.
  ASSERT_TRUE(checks.after_inference(0, o.bytes({1, 2, 3, 4.0625f})));
  // Element 2 is still within tolerance but differs from the first inference's bytes, so this call
  // fails without printing.
  auto second = checks.after_inference(1, o.bytes({1, 2, 3.03125f, 4.0625f}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "referenceInference=1 numericalTest=PASS\n");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "inference 2 changed output with identical inputs");
  // The changed inference adds nothing to the maximum, which stays the first inference's 0.0625.
  EXPECT_EQ(checks.maximum_error(), 0.0625f);
}

TEST(InferenceChecks, SingleInferenceKeepsNoCopyAndTracksTheMaximum) {
  const Outputs o({2, 2});
  HostReference reference{{}, o.out.tensor, {1, 2, 3, 4}};
  InferenceChecks checks(o.app, reference, Tolerance{0.1f, 0}, 1, ProfileRequest{});
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(checks.after_inference(0, o.bytes({1, 2.0625f, 3, 4})));
  // With one inference expected, a later call is still checked against the reference: 5 against 4
  // exceeds 0.1 and fails, leaving the maximum at 0.0625.
  auto failing = checks.after_inference(0, o.bytes({1, 2, 3, 5}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "referenceInference=1 numericalTest=PASS\n");
  EXPECT_FALSE(failing);
  EXPECT_EQ(checks.maximum_error(), 0.0625f);
}

// x [2, 4] (host input) times w [4, 3] (weight) as a compiled package.
struct Compiled {
  vyr_codegen::graph::HighGraph graph;
  CompiledPackage package;
  ValueId y;

  Compiled() {
    const ValueId x = graph.host_input("x", {2, 4}).value();
    const ValueId w = graph.parameter("w", {4, 3}).value();
    y = graph.gemm(x, w).value();
    const BoundTensor bx = bound_tensor("x", x, {2, 4}, Precision::f16(), Layout::row_sharded(2));
    const BoundTensor bw = bound_tensor("w", w, {4, 3}, Precision::f16(), Layout::row_sharded(1));
    // Output y gets its own value precision in the package, which the device-precision reference
    // must round to.
    const BoundTensor by = bound_tensor("output.0", y, {2, 3}, Precision::f16(), Layout::row_sharded(2));
    package.application.inputs = {bx.binding};
    package.application.weights = {bw.binding};
    package.application.outputs = {by.binding};
    package.inputs = {bx.tensor, bw.tensor};
    package.outputs = {by.tensor};
    package.value_precisions = {{y, Precision::f8f143(0)}};
  }
};

TEST(PrepareReference, EvaluatesWithTheDevicePrecisionsAndSavesInputs) {
  Compiled c;
  const vyr_e2e_test::testing::ScopedDirectory dir;
  const auto save = dir.path() / "a" / "b";
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ::testing::internal::CaptureStdout();
  auto reference = prepare_reference(c.graph, c.package, false, save);
  // The precision line comes only after the save directory was made.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "referencePrecision=device\n");
  ASSERT_TRUE(reference) << reference.error().message();
  EXPECT_EQ(reference->output, c.package.outputs[0]);
  ASSERT_EQ(reference->reference.size(), 6u);
  TensorMap expected = reference->prepared.tensors;
  ASSERT_TRUE(diagnostic::evaluate_operations(c.graph.operations, c.graph, expected, {}, {}));
  for (size_t i = 0; i < 6; ++i) {
    // Each reference value is the host evaluation of y rounded to y's package precision.
    EXPECT_EQ(reference->reference[i],
              diagnostic::round_to_precision(expected.at(c.y).values[i], Precision::f8f143(0)));
  }
  EXPECT_EQ(vyr_e2e_test::testing::file_bytes(save / "weights.bin"), reference->prepared.weights);
  EXPECT_EQ(vyr_e2e_test::testing::file_bytes(save / "input.bin"), reference->prepared.inputs);
  // w is 4 × 3 = 12 f16 values of 2 bytes, which is 24 bytes.
  EXPECT_EQ(reference->prepared.weights.size(), 24u);
  // Each stage logs exactly one event, carrying its elapsed milliseconds.
  for (const char* message : {"prepared reference inputs", "evaluated host reference"}) {
    auto events = capture.find(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_TRUE(events[0].field_text("elapsed_ms")) << message;
  }
  // save_reference_output writes output.bin into the same directory.
  ASSERT_TRUE(save_reference_output(save, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(vyr_e2e_test::testing::file_bytes(save / "output.bin"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(PrepareReference, Fp32EvaluatesWithoutRounding) {
  Compiled c;
  ::testing::internal::CaptureStdout();
  auto reference = prepare_reference(c.graph, c.package, true, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "referencePrecision=fp32\n");
  ASSERT_TRUE(reference);
  TensorMap expected = reference->prepared.tensors;
  ASSERT_TRUE(diagnostic::evaluate_operations(c.graph.operations, c.graph, expected, {}, {}));
  // With fp32 the reference is the unrounded host evaluation of y.
  EXPECT_EQ(reference->reference, expected.at(c.y).values);
}

TEST(PrepareReference, UncreatableSaveDirectoryStopsBeforeEvaluation) {
  Compiled c;
  const vyr_e2e_test::testing::ScopedDirectory dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ::testing::internal::CaptureStdout();
  auto reference = prepare_reference(c.graph, c.package, false, dir.path() / "file" / "sub");
  // The save directory is created before anything is printed or evaluated, so failing to create it
  // leaves no output and no evaluation event.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(reference);
  EXPECT_EQ(vyr_support::error_chain_text(reference.error()),
            fmt::format("create {}: Not a directory (os error 20)", (dir.path() / "file" / "sub").string()));
  EXPECT_TRUE(capture.find("evaluated host reference").empty());
}

TEST(PrepareReference, OutputMustBeDescribedAndEvaluated) {
  Compiled missing;
  // Renaming the output leaves no "output.0" storage description.
  missing.package.outputs[0].name = "output.1";
  ::testing::internal::CaptureStdout();
  auto r = prepare_reference(missing.graph, missing.package, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "package has no logical output storage map");
  Compiled unevaluated;
  // Value 77 is not in the graph, so the evaluation produces no output value.
  unevaluated.package.outputs[0].value = ValueId(77);
  r = prepare_reference(unevaluated.graph, unevaluated.package, false, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host reference has no graph output");
}

TEST(ReferenceError, DebugForms) {
  EXPECT_EQ(vyr_support::debug(ReferenceError::numbered(ReferenceError::Kind::ZeroNorm, 3)), "ZeroNorm(3)");
  EXPECT_EQ(vyr_support::debug(ReferenceError::plain(ReferenceError::Kind::OutputTruncated)), "OutputTruncated");
  EXPECT_EQ(vyr_support::debug(ReferenceError::cosine_too_low(0.5, 0.75)),
            "CosineTooLow { smallest: 0.5, minimum: 0.75 }");
}

}  // namespace
