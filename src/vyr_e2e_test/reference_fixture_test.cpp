/*
 * Tests the fixture file reader and the fixture validate and run paths against a small gemm graph.
 * Each test writes a temporary directory of raw f32 files and a manifest, breaks one thing, and
 * compares the exact error text or printed lines. Fixture writes the files, Graph loads the test
 * reference with its single output set, and run_on_card runs a fixture on a simulated card that
 * answers each inference with chosen bytes, recording what the card was sent. The readers read the
 * manifest from disk, not the json held in memory, so each edit to `f.manifest` is followed by
 * `save()` before the next check.
 */
#include "vyr_e2e_test/reference_fixture.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "vyr_e2e_test/reference_fixture/files.hpp"
#include "vyr_e2e_test/reference_testing.hpp"

namespace {

using namespace vyr_e2e_test;
namespace fixture = vyr_e2e_test::reference_fixture;
using nlohmann::json;
using vyr_e2e_test::testing::file_bytes;
using vyr_e2e_test::testing::ScopedDirectory;

// A value reads as "success"; an error reads as its whole chain text, so wrapping contexts such as
// "fixture tensor x: " and "read <path>: " are part of what each test compares.
template <class T>
std::string error_of(const std::expected<T, vyr_support::AnyError>& r) {
  return r ? std::string("success") : vyr_support::error_chain_text(r.error());
}

// The values' bytes are copied as the host holds them, followed by `extra` zero bytes. This gives
// files whose length is a few bytes off the shape's exact byte count.
void write_floats(const std::filesystem::path& path, const std::vector<float>& values, size_t extra = 0) {
  // The buffer is four bytes per float and starts zeroed, so only the `extra` tail stays zero
  // after the copy.
  std::vector<char> bytes(4 * values.size() + extra, 0);
  std::memcpy(bytes.data(), values.data(), 4 * values.size());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Consecutive values from `first`, for example counting(3, 0.5f) gives 0.5, 1.5, 2.5.
std::vector<float> counting(size_t n, float first) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

// One manifest tensor entry, a shape array plus a file name taken relative to the fixture
// directory.
json entry(std::vector<uint32_t> shape, std::string file) { return json{{"shape", shape}, {"file", file}}; }

// A fixture for x [2, 4] (input) times w [4, 3] (parameter): `cases` cases,
// case n's expected output counting from n + 1.
struct Fixture {
  ScopedDirectory dir;
  json manifest;

  // Writes w.bin as 0.5 to 11.5, x{n}.bin as 10n to 10n + 7, and y{n}.bin as expected(n). For case
  // 1 that is x1 = 10 to 17 and y1 = 2 to 7.
  explicit Fixture(size_t cases) {
    write_floats(dir.path() / "w.bin", counting(12, 0.5f));
    manifest["parameters"]["w"] = entry({4, 3}, "w.bin");
    manifest["cases"] = json::array();
    for (size_t n = 0; n < cases; ++n) {
      const std::string x = fmt::format("x{}.bin", n), y = fmt::format("y{}.bin", n);
      write_floats(dir.path() / x, counting(8, static_cast<float>(10 * n)));
      write_floats(dir.path() / y, expected(n));
      manifest["cases"].push_back({{"inputs", {{"x", entry({2, 4}, x)}}}, {"expected", entry({2, 3}, y)}});
      // Only even cases are named; the odd ones print as "unnamed" in the run tests.
      if (n % 2 == 0) manifest["cases"].back()["name"] = fmt::format("case{}", n);
    }
    // The manifest must be on disk before any reader sees it.
    save();
  }
  // Case n expects n + 1 to n + 6, so expected(0) is 1 to 6, the [2, 3] output in row order.
  static std::vector<float> expected(size_t n) { return counting(6, static_cast<float>(n + 1)); }
  // Rewrites the whole manifest from the in-memory json. The tests call this after every edit.
  void save() const { std::ofstream(dir.path() / "manifest.json") << manifest.dump(); }
  const std::filesystem::path& path() const { return dir.path(); }
};

// The loaded reference with `invocations` inference calls. Its graph's outputs are set to just the
// host output value, because validate and run require exactly one graph output.
struct Graph {
  vyr_e2e_test::testing::LoadedReference loaded;
  explicit Graph(uint32_t invocations) : loaded(invocations) {
    const auto y = loaded.host.output.value;
    if (!loaded.graph.set_outputs({y})) vyr_support::fatal("cannot set the test graph's output");
  }
};

// Shape errors are reported before file errors: an entry with a file but no shape fails on the
// shape, and the file is opened only once the shape matches.
TEST(FixtureTensorPath, EntryFailures) {
  const Fixture f(1);
  const std::vector<uint32_t> shape = {2, 3};
  struct Case {
    json entry;
    std::string error;
  };
  const Case cases[] = {
      {json{{"file", "y0.bin"}}, "invalid type: null, expected a sequence"},
      {json{{"shape", {2, -3}}, {"file", "y0.bin"}}, "invalid value: integer `-3`, expected u32"},
      {json{{"shape", {2, 4294967296}}, {"file", "y0.bin"}},
       "invalid value: integer `4294967296`, expected u32"},
      {json{{"shape", {2, "3"}}, {"file", "y0.bin"}}, "invalid type: string, expected u32"},
      {entry({3, 2}, "y0.bin"), "fixture shape [3, 2], expected [2, 3]"},
      {entry({2, 3, 1}, "y0.bin"), "fixture shape [2, 3, 1], expected [2, 3]"},
      {json{{"shape", {2, 3}}}, "fixture tensor has no file"},
      {json{{"shape", {2, 3}}, {"file", 7}}, "fixture tensor has no file"},
      {entry({2, 3}, "absent.bin"),
       "read " + (f.path() / "absent.bin").string() + ": No such file or directory (os error 2)"},
  };
  // The entry is streamed on failure so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(error_of(fixture::files::tensor_path(f.path(), c.entry, shape)), c.error) << c.entry;
  auto path = fixture::files::tensor_path(f.path(), entry({2, 3}, "y0.bin"), shape);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, f.path() / "y0.bin");
  // An absolute file replaces the directory.
  path = fixture::files::tensor_path("/nonexistent", entry({2, 3}, (f.path() / "y0.bin").string()), shape);
  ASSERT_TRUE(path) << path.error().message();
  // 2^31 × 2^31 = 2^62 elements, and × 4 bytes = 2^64, which does not fit in 64 bits.
  const std::vector<uint32_t> huge = {0x80000000u, 0x80000000u};
  EXPECT_EQ(error_of(fixture::files::tensor_path(f.path(), entry(huge, "y0.bin"), huge)), "fixture tensor size overflow");
  // 2^30 × (2^32 − 1) = 2^62 − 2^30 elements, and × 4 = 2^64 − 2^32 bytes, which fits. The size
  // check passes and only the 24-byte y0.bin's length fails.
  const std::vector<uint32_t> largest = {0x40000000u, 0xFFFFFFFFu};  // 4 x product just fits 64 bits
  EXPECT_EQ(error_of(fixture::files::tensor_path(f.path(), entry(largest, "y0.bin"), largest)),
            "wrong tensor length: " + (f.path() / "y0.bin").string());
}

TEST(FixtureTensorPath, LengthMustBeExact) {
  const Fixture f(1);
  // 6 floats plus 1 byte gives 25 bytes, one past the 24 that [2, 3] needs.
  write_floats(f.path() / "long.bin", counting(6, 0), 1);
  // 5 floats plus 3 bytes gives 23 bytes, one short of 24.
  write_floats(f.path() / "short.bin", counting(5, 0), 3);
  const std::vector<uint32_t> shape = {2, 3};
  EXPECT_EQ(error_of(fixture::files::tensor_path(f.path(), entry({2, 3}, "long.bin"), shape)),
            "wrong tensor length: " + (f.path() / "long.bin").string());
  EXPECT_EQ(error_of(fixture::files::tensor_path(f.path(), entry({2, 3}, "short.bin"), shape)),
            "wrong tensor length: " + (f.path() / "short.bin").string());
}

TEST(FixtureTensor, ValuesAndNonFiniteValues) {
  const Fixture f(1);
  const std::vector<uint32_t> shape = {2, 3};
  auto t = fixture::files::tensor(f.path(), entry({2, 3}, "y0.bin"), shape);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->shape.dims, shape);
  // y0.bin holds expected(0), which is 1 to 6.
  EXPECT_EQ(t->values, counting(6, 1.0f));
  // Each non-finite value is placed last, so the check must scan to the final element.
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    auto values = counting(6, 0);
    values[5] = bad;
    write_floats(f.path() / "bad.bin", values);
    EXPECT_EQ(error_of(fixture::files::tensor(f.path(), entry({2, 3}, "bad.bin"), shape)),
              "nonfinite fixture: " + (f.path() / "bad.bin").string());
  }
}

// The bytes read, not only the length seen before, must fit the shape: a
// procfs file reports no length but reads some.
TEST(FixtureTensor, BytesReadMustFitTheShape) {
  const ScopedDirectory dir;
  const std::vector<uint32_t> none = {0};
  // The path check only compares the reported length, zero, with the zero bytes that shape [0]
  // needs, so it passes.
  ASSERT_TRUE(fixture::files::tensor_path(dir.path(), entry({0}, "/proc/self/status"), none));
  EXPECT_EQ(error_of(fixture::files::tensor(dir.path(), entry({0}, "/proc/self/status"), none)),
            "wrong tensor length: /proc/self/status");
}

TEST(FixtureValidate, ManifestAgainstTheGraph) {
  Graph g(2);
  const auto& graph = g.loaded.graph;
  Fixture f(3);
  // Three cases against two inferences is refused; the error names the flag to change.
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 2)),
            "fixture has 3 cases; set --reference-inferences accordingly");
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), "success");
  // A NaN parameter passes: contents are not read here.
  auto w = counting(12, 0);
  w[0] = std::nanf("");
  write_floats(f.path() / "w.bin", w);
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), "success");
  // Breaking one case's input fails the whole validation, with the tensor's name in front of the
  // reader's error.
  f.manifest["cases"][1]["inputs"]["x"]["file"] = "missing.bin";
  f.save();
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)),
            "fixture tensor x: read " + (f.path() / "missing.bin").string() + ": No such file or directory (os error 2)");
  // Each fault is undone before the next is made, so each check sees exactly one fault.
  f.manifest["cases"][1]["inputs"]["x"]["file"] = "x1.bin";
  f.manifest["parameters"]["w"]["shape"] = {3, 4};
  f.save();
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), "fixture tensor w: fixture shape [3, 4], expected [4, 3]");
  f.manifest["parameters"]["w"]["shape"] = {4, 3};
  // [6] has the same six elements as [2, 3] but is still refused; the shape must match as given.
  f.manifest["cases"][2]["expected"]["shape"] = {6};
  f.save();
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)),
            "fixture expected output: fixture shape [6], expected [2, 3]");
  // A missing "cases" and a non-array "cases" both read as having no cases.
  f.manifest.erase("cases");
  f.save();
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), "fixture has no cases");
  f.manifest["cases"] = json::object();
  f.save();
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), "fixture has no cases");
  // The manifest's own failures name it above the reader's error.
  const std::string manifest = "read " + (f.path() / "manifest.json").string() + ": ";
  // "{" alone is cut-off JSON; the parse error comes after the "read <manifest path>: " prefix.
  std::ofstream(f.path() / "manifest.json") << "{";
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)),
            manifest + "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                       "object key - unexpected end of input; expected string literal");
  std::filesystem::remove(f.path() / "manifest.json");
  EXPECT_EQ(error_of(fixture::validate(f.path(), graph, 3)), manifest + "No such file or directory (os error 2)");
}

// A manifest may take 16 MiB: one spread out to exactly that is read, one
// byte more, or one that never ends, is refused naming the file and the limit.
TEST(FixtureManifest, ReadUpToItsLimit) {
  Fixture f(1);
  const std::filesystem::path path = f.path() / "manifest.json";
  std::string text = f.manifest.dump();
  // Padding with spaces to exactly 16 << 20 = 16777216 bytes. The trailing whitespace still parses
  // to the same json.
  text.resize(uint64_t{16} << 20, ' ');
  std::ofstream(path, std::ios::binary) << text;
  auto read = fixture::files::manifest(f.path(), 1);
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(*read, f.manifest);
  const std::string refused =
      fmt::format("read {0}: \"{0}\" is larger than 16777216 bytes, the most a fixture manifest can hold", path.string());
  // One byte past the limit.
  std::ofstream(path, std::ios::binary) << text << ' ';
  EXPECT_EQ(error_of(fixture::files::manifest(f.path(), 1)), refused);
  std::filesystem::remove(path);
  // /dev/zero never ends, yet it is refused with the same message, so the limit holds for the
  // bytes actually read.
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_EQ(error_of(fixture::files::manifest(f.path(), 1)), refused);
}

// A directory in the manifest's place says so, rather than holding no JSON.
TEST(FixtureManifest, DirectoryIsNoManifest) {
  const Fixture f(1);
  const std::filesystem::path path = f.path() / "manifest.json";
  std::filesystem::remove(path);
  // A directory at the manifest path gives the operating system's error rather than a parse error.
  std::filesystem::create_directory(path);
  EXPECT_EQ(error_of(fixture::files::manifest(f.path(), 1)), "read " + path.string() + ": Is a directory (os error 21)");
}

TEST(FixtureValidate, GraphMustHaveOneOutput) {
  Graph none(1);
  const Fixture f(1);
  // Zero outputs and two outputs, even two copies of the same value, are both refused.
  none.loaded.graph.outputs.clear();
  EXPECT_EQ(error_of(fixture::validate(f.path(), none.loaded.graph, 1)), "fixture requires one graph output");
  none.loaded.graph.outputs = {none.loaded.host.output.value, none.loaded.host.output.value};
  EXPECT_EQ(error_of(fixture::validate(f.path(), none.loaded.graph, 1)), "fixture requires one graph output");
  // An output id that names no graph value gives its own error.
  none.loaded.graph.outputs = {vyr_codegen::graph::ValueId(999)};
  EXPECT_EQ(error_of(fixture::validate(f.path(), none.loaded.graph, 1)), "missing graph output");
}

// What one fixture run left behind: its error chain text or "success", the captured stdout and
// stderr, and the card's record of uploaded weights and streamed inputs.
struct FixtureRun {
  std::string error, out, err;
  std::shared_ptr<device_testing::CardCalls> calls;
};

// Loads a simulated card for the package's application and makes each run answer with `answer(n)`.
// The run is bracketed by stdout and stderr capture, so everything fixture::run prints lands in
// the result.
template <class Answer>
FixtureRun run_on_card(const Graph& g, const Fixture& f, uint32_t inferences, Answer answer) {
  const auto& l = g.loaded;
  auto sim = device_testing::load_sim(l.package.application);
  auto calls = device_testing::answer_runs(*sim.sim.card, l.layout, answer);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = fixture::run(*sim.runtime, l.package.application, l.graph, l.package, f.path(), 10, inferences);
  FixtureRun out{error_of(r), ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(),
                 calls};
  return out;
}

// Four cases, with the odd ones answered by their expected values reversed. Reversal keeps each
// row's norm but lowers the cosine below 0.99, so cases 1 and 3 fail, yet all four run before the
// failing indexes are reported.
TEST(FixtureRun, EveryCaseRunsBeforeTheFailuresAreReported) {
  const Graph g(4);
  const Fixture f(4);
  std::vector<std::vector<uint8_t>> answers;
  for (size_t n = 0; n < 4; ++n) {
    auto values = Fixture::expected(n);
    if (n % 2 == 1) std::reverse(values.begin(), values.end());  // far below 0.99
    answers.push_back(g.loaded.answer(values));
  }
  auto r = run_on_card(g, f, 4, [&](uint32_t n) { return answers.at(n); });
  EXPECT_EQ(r.error, "fixture cases failed cosine >0.99: [1, 3]");
  // Only passing cases print the maximum absolute error line. The cosine uses the worse row: case
  // 1's second row, [5, 6, 7] against [4, 3, 2], also gives 52 / sqrt(110 × 29).
  EXPECT_EQ(r.out,
            "referenceFixtureCase=case0\nreferenceMinimumCosineSimilarity=1.000000000\n"
            "referenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"
            // [2, 3, 4] against [7, 6, 5]: 52 / sqrt(29 x 110).
            "referenceFixtureCase=unnamed\nreferenceMinimumCosineSimilarity=0.920678501\n"
            "referenceFixtureCase=case2\nreferenceMinimumCosineSimilarity=1.000000000\n"
            "referenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"
            // [4, 5, 6] against [9, 8, 7]: 118 / sqrt(77 x 194).
            "referenceFixtureCase=unnamed\nreferenceMinimumCosineSimilarity=0.965463322\n");
  EXPECT_NE(r.err.find("numericalTest=FAIL minimum embedding cosine similarity 0.92067850"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("numericalTest=FAIL minimum embedding cosine similarity 0.96546332"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" must exceed 0.99\n"), std::string::npos) << r.err;
  // Each case's raw device output is written as device-{n}.bin in the fixture directory.
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(file_bytes(f.path() / fmt::format("device-{}.bin", n)), answers[n]) << n;
  // Each case streamed its own inputs; the weights went once.
  ASSERT_EQ(r.calls->inputs.size(), 4u);
  EXPECT_NE(r.calls->inputs[0], r.calls->inputs[1]);
  // w is package input 1. The expected weight image packs w.bin's counting(12, 0.5f) values with
  // the package's weight bindings.
  diagnostic::TensorMap w{{g.loaded.package.inputs[1].value, {{4, 3}, counting(12, 0.5f)}}};
  EXPECT_EQ(r.calls->weights,
            diagnostic::pack_bindings(g.loaded.package.application.weights, g.loaded.package.inputs, w).value());
}

TEST(FixtureRun, NonFiniteDeviceValueFailsOnlyItsCase) {
  const Graph g(2);
  const Fixture f(2);
  auto bad = Fixture::expected(0);
  // A NaN in case 0's device output fails that case, while case 1 still runs and prints its PASS
  // lines.
  bad[2] = std::nanf("");
  const auto nan_answer = g.loaded.answer(bad), good = g.loaded.answer(Fixture::expected(1));
  auto r = run_on_card(g, f, 2, [&](uint32_t n) { return n == 0 ? nan_answer : good; });
  EXPECT_EQ(r.error, "fixture cases failed cosine >0.99: [0]");
  EXPECT_NE(r.out.find("referenceFixtureCase=unnamed\nreferenceMinimumCosineSimilarity=1.000000000\n"
                       "referenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"),
            std::string::npos)
      << r.out;
}

TEST(FixtureRun, FailuresBeforeTheCards) {
  const Graph g(1);
  Fixture f(1);
  auto w = counting(12, 0);
  w[3] = INFINITY;
  // An infinite parameter is refused while the parameters are read, before any weights reach the
  // card.
  write_floats(f.path() / "w.bin", w);
  const auto answer = g.loaded.answer(Fixture::expected(0));
  auto r = run_on_card(g, f, 1, [&](uint32_t) { return answer; });
  EXPECT_EQ(r.error, "parameter w: nonfinite fixture: " + (f.path() / "w.bin").string());
  EXPECT_TRUE(r.calls->weights.empty());
  // Finite weights are restored so the next check fails only on its own fault.
  write_floats(f.path() / "w.bin", counting(12, 0));
  r = run_on_card(g, f, 2, [&](uint32_t) { return answer; });
  EXPECT_EQ(r.error, "fixture has 1 cases; set --reference-inferences accordingly");
  Graph unmapped(1);
  // Without an "output.0" output the run cannot locate the device output and stops.
  unmapped.loaded.package.outputs[0].name = "output.1";
  r = run_on_card(unmapped, f, 1, [&](uint32_t) { return answer; });
  EXPECT_EQ(r.error, "fixture requires output.0 storage metadata");
  // A case whose input file vanished ends the run at once.
  std::filesystem::remove(f.path() / "x0.bin");
  r = run_on_card(g, f, 1, [&](uint32_t) { return answer; });
  EXPECT_EQ(r.error, "read " + (f.path() / "x0.bin").string() + ": No such file or directory (os error 2)");
  // The run stopped before the card, so no device output was written.
  EXPECT_FALSE(std::filesystem::exists(f.path() / "device-0.bin"));
}

}  // namespace

namespace {

// The weights and both input images sent to the card must be byte-identical whether parallel work
// is limited to 1 thread or 8. global_control holds that limit for one loop pass.
TEST(FixtureRun, SameImagesForOneAndManyThreads) {
  std::vector<std::vector<std::vector<uint8_t>>> seen;
  for (int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Graph g(2);
    const Fixture f(2);
    auto r = run_on_card(g, f, 2, [&](uint32_t n) { return g.loaded.answer(Fixture::expected(n)); });
    ASSERT_EQ(r.error, "success");
    seen.push_back({r.calls->weights, r.calls->inputs.at(0), r.calls->inputs.at(1)});
  }
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
