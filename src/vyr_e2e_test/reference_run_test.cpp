/*
 * Tests run_reference on a simulated card whose answers are chosen per inference. The run helper
 * captures stdout and the card calls, and the tests check the printed lines, the returned largest
 * error, which bytes reached the card, and which files were saved.
 */
#include "vyr_e2e_test/reference_run.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyr_e2e_test/reference_testing.hpp"

namespace {

using namespace vyr_e2e_test;
using vyr_e2e_test::testing::file_bytes;
using vyr_e2e_test::testing::ScopedDirectory;

using Loaded = vyr_e2e_test::testing::LoadedReference;

struct Outcome {
  std::expected<ReferenceRunResult, AnyError> result;
  std::string printed;
  std::shared_ptr<device_testing::CardCalls> calls;
};

// The default tolerance is 0.03 absolute and 0.03 relative. The false argument asks for the
// device-precision reference, hence "referencePrecision=device".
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

// Only the top error message, without its wrapping contexts.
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
  // Off by 0.5 with a 0.5 absolute tolerance and no relative part: the error sits on the bound and
  // passes.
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
  // 1/1024 is within tolerance, but the second inference is compared byte for byte with the first,
  // so it still fails as a changed output.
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
  ASSERT_FALSE(o.result);
  EXPECT_EQ(vyr_support::error_chain_text(o.result.error()),
            fmt::format("create {}: Not a directory (os error 20)", (dir.path() / "file" / "sub").string()));
  EXPECT_EQ(o.printed, "");
  EXPECT_TRUE(o.calls->inputs.empty());
  EXPECT_TRUE(o.calls->weights.empty());
}

TEST(RunReference, CountDifferentFromThePackageFailsBeforeAnyCall) {
  // The package was built for 2 inference calls, and asking for 1 fails before any input is
  // streamed.
  const Loaded l(2);
  const auto answer = l.answer();
  auto o = run(l, 1, [&](uint32_t) { return answer; }, std::nullopt);
  EXPECT_EQ(error_of(o), "requested 1 inference calls, but the package was built for 2");
  EXPECT_TRUE(o.calls->inputs.empty());
}

}  // namespace

namespace {

// The weights, input image and output must match whether parallel work is limited to 1 thread or
// 8.
TEST(RunReference, SameImagesAndOutputForOneAndManyThreads) {
  std::vector<std::vector<std::vector<uint8_t>>> seen;
  for (int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Loaded l(1);
    const auto answer = l.answer();
    auto o = run(l, 1, [&](uint32_t) { return answer; }, std::nullopt);
    ASSERT_EQ(error_of(o), "success");
    seen.push_back({o.calls->weights, o.calls->inputs.at(0), o.result->output});
  }
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
