#include "vyr_e2e_test/reference_run.hpp"

#include <gtest/gtest.h>

#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test;
using diagnostic::HostTensor;
using vyr_codegen::graph::ValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::testing::bound_tensor;
using vyr_e2e_test::testing::BoundTensor;
using vyr_e2e_test::testing::file_bytes;
using vyr_e2e_test::testing::ScopedDirectory;

// x [2, 4] (host input) times w [4, 3] (weight), every value F16, loaded on
// a simulated card whose host exchange streams the three bindings.
struct Loaded {
  vyr_codegen::graph::HighGraph graph;
  CompiledPackage package;
  device_testing::HostCallLayout layout;
  HostReference host;  // what the run must compute

  explicit Loaded(uint32_t invocations) {
    const ValueId x = graph.host_input("x", {2, 4}).value();
    const ValueId w = graph.parameter("w", {4, 3}).value();
    const ValueId y = graph.gemm(x, w).value();
    const BoundTensor bx = bound_tensor("x", x, {2, 4}, Precision::f16(), Layout::row_sharded(2));
    const BoundTensor bw = bound_tensor("w", w, {4, 3}, Precision::f16(), Layout::row_sharded(1));
    const BoundTensor by = bound_tensor("output.0", y, {2, 3}, Precision::f16(), Layout::row_sharded(2));
    package.application = vyr_driver::sim_testing::application(64);
    package.application.inputs = {bx.binding};
    package.application.weights = {bw.binding};
    package.application.outputs = {by.binding};
    layout = device_testing::with_host_calls(package.application, invocations);
    package.inputs = {bx.tensor, bw.tensor};
    package.outputs = {by.tensor};
    package.value_precisions = {{y, Precision::f16()}};
    ::testing::internal::CaptureStdout();
    auto prepared = prepare_reference(graph, package, false, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    if (!prepared) vyr_support::fatal(prepared.error().message());
    host = std::move(*prepared);
  }

  // The output bytes of a card that computed `values` for "output.0".
  std::vector<uint8_t> answer(std::vector<float> values) const {
    diagnostic::TensorMap tensors{{host.output.value, HostTensor{{2, 3}, std::move(values)}}};
    auto image =
        diagnostic::pack_bindings(package.application.outputs, std::span(&host.output, 1), tensors);
    if (!image) vyr_support::fatal(image.error().message());
    return *image;
  }
  std::vector<uint8_t> answer() const { return answer(host.reference); }
};

struct Outcome {
  std::expected<ReferenceRunResult, AnyError> result;
  std::string printed;
  std::shared_ptr<device_testing::CardCalls> calls;
};

template <class Answer>
Outcome run(const Loaded& l, uint32_t inferences, Answer answer, const std::optional<std::filesystem::path>& save,
            OutputCheck check = Tolerance{0.03f, 0.03f}) {
  auto sim = device_testing::load_sim(l.package.application);
  auto calls = device_testing::answer_runs(*sim.sim.card, l.layout, answer);
  ::testing::internal::CaptureStdout();
  auto r = run_reference(*sim.runtime, l.package.application, l.graph, l.package, 10, check, false, inferences, save,
                         ProfileRequest{});
  return {std::move(r), ::testing::internal::GetCapturedStdout(), calls};
}

std::string error_of(const Outcome& o) { return o.result ? "success" : o.result.error().message(); }

TEST(RunReference, CardComputingTheReferencePassesEveryInference) {
  const Loaded l(2);
  const ScopedDirectory dir;
  const auto answer = l.answer();
  auto o = run(l, 2, [&](uint32_t) { return answer; }, dir.path() / "saved");
  ASSERT_EQ(error_of(o), "success");
  EXPECT_EQ(o.printed,
            "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
            "referenceInference=2 numericalTest=PASS\n");
  EXPECT_EQ(o.result->output, answer);
  EXPECT_EQ(o.result->maximum_error, 0.0f);
  // The weights went up once, the same inputs with every call.
  EXPECT_EQ(o.calls->weights, l.host.prepared.weights);
  ASSERT_EQ(o.calls->inputs.size(), 2u);
  EXPECT_EQ(o.calls->inputs[0], l.host.prepared.inputs);
  EXPECT_EQ(o.calls->inputs[1], l.host.prepared.inputs);
  EXPECT_EQ(file_bytes(dir.path() / "saved" / "weights.bin"), l.host.prepared.weights);
  EXPECT_EQ(file_bytes(dir.path() / "saved" / "input.bin"), l.host.prepared.inputs);
  EXPECT_EQ(file_bytes(dir.path() / "saved" / "output.bin"), answer);
}

TEST(RunReference, ReturnsTheLargestErrorWithinTolerance) {
  const Loaded l(1);
  auto values = l.host.reference;
  values[4] += 0.5f;
  values[1] -= 0.25f;
  const auto answer = l.answer(values);
  auto o = run(l, 1, [&](uint32_t) { return answer; }, std::nullopt, Tolerance{0.5f, 0.0f});
  ASSERT_EQ(error_of(o), "success");
  EXPECT_EQ(o.result->maximum_error, 0.5f);
  // Just past the tolerance fails and prints no inference line.
  values[4] += 0.0625f;
  const auto beyond = l.answer(values);
  o = run(l, 1, [&](uint32_t) { return beyond; }, std::nullopt, Tolerance{0.5f, 0.0f});
  EXPECT_TRUE(error_of(o).starts_with("numerical comparison failed for 1/6 logical shard values")) << error_of(o);
  EXPECT_EQ(o.printed, "referencePrecision=device\n");
}

TEST(RunReference, ChangedSecondInferenceFailsAfterTheFirstLine) {
  const Loaded l(3);
  const ScopedDirectory dir;
  const auto first = l.answer();
  auto values = l.host.reference;
  values[2] += 1.0f / 1024;  // well within the tolerance
  const auto changed = l.answer(values);
  auto o = run(l, 3, [&](uint32_t n) { return n == 1 ? changed : first; }, dir.path());
  EXPECT_EQ(error_of(o), "inference 2 changed output with identical inputs");
  EXPECT_EQ(o.printed, "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n");
  // The inputs stay saved; the output file is only written after success.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "input.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output.bin"));
}

TEST(RunReference, UncreatableSaveDirectoryNeverReachesTheCard) {
  const Loaded l(1);
  const ScopedDirectory dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  const auto answer = l.answer();
  auto o = run(l, 1, [&](uint32_t) { return answer; }, dir.path() / "file" / "sub");
  EXPECT_EQ(error_of(o), "Not a directory");
  EXPECT_EQ(o.printed, "");
  EXPECT_TRUE(o.calls->inputs.empty());
  EXPECT_TRUE(o.calls->weights.empty());
}

TEST(RunReference, CountDifferentFromThePackageFailsBeforeAnyCall) {
  const Loaded l(2);
  const auto answer = l.answer();
  auto o = run(l, 1, [&](uint32_t) { return answer; }, std::nullopt);
  EXPECT_EQ(error_of(o), "requested 1 inference calls, but the package was built for 2");
  EXPECT_TRUE(o.calls->inputs.empty());
}

}  // namespace
