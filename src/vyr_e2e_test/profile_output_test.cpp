/*
 * Tests write_profile against the full package fixture. They check that it does nothing without a
 * path, and that the file bytes match a report rendered in memory. They also check that an older,
 * larger file is truncated, the error chains for a missing directory and a full device, and that
 * report errors return before any file is created. Standard output is captured around each call to
 * check the summary line or its absence.
 */
#include "vyr_e2e_test/profile_output.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "vyr_e2e_test/testing.hpp"
#include "vyr_package/test_fixtures.hpp"

namespace {

using vyr_e2e_test::write_profile;
using vyr_e2e_test::testing::file_bytes;
using vyr_e2e_test::testing::ScopedDirectory;

// The full fixture's outputs: "y" (16 bytes), then "profile.cycles" with
// 3 + 1 + 2 cycle words for its three profiled tiles.
std::vector<uint8_t> profiled_output() {
  // Sixteen zero bytes for "y" are followed by 24 bytes holding six 4-byte cycle words. The first
  // byte of each word is set to its own offset (16, 20, 24, 28, 32, 36), so the words differ.
  std::vector<uint8_t> out(16 + 24, 0);
  for (size_t i = 16; i < out.size(); i += 4) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Renders the report for the same output in memory with the 1'000'000 clock the tests pass, so the
// file can be compared byte for byte. value() throws if the report cannot be built.
std::vector<uint8_t> expected_report(const vyr_package::Application& app, const std::vector<uint8_t>& output) {
  std::ostringstream s;
  EXPECT_TRUE(app.profile_report(output, 1'000'000).value().write(s));
  const std::string bytes = s.str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// An empty output and a clock of 1 still succeed, which shows the report is never built when the
// path is absent.
TEST(WriteProfile, WithoutPathDoesNothing) {
  const auto app = vyr_package::fixtures::full_application();
  testing::internal::CaptureStdout();
  // The output would not even make a report.
  EXPECT_TRUE(write_profile(app, {}, 1, std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(WriteProfile, WritesTheReportAndASummaryLine) {
  const ScopedDirectory dir;
  const auto path = dir.path() / "cycles.vyrprof";
  const auto app = vyr_package::fixtures::full_application();
  const auto output = profiled_output();
  testing::internal::CaptureStdout();
  auto written = write_profile(app, output, 1'000'000, path);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written) << written.error().message();
  // The path in the summary is printed through path.string(), so the expected text is built the
  // same way.
  EXPECT_EQ(printed, "profile=" + path.string() + " tiles=3 samples=3\n");
  EXPECT_EQ(file_bytes(path), expected_report(app, output));
}

TEST(WriteProfile, TruncatesAnExistingFile) {
  const ScopedDirectory dir;
  const auto path = dir.path() / "cycles.vyrprof";
  { std::ofstream(path) << std::string(100000, 'x'); }
  const auto app = vyr_package::fixtures::full_application();
  const auto output = profiled_output();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_profile(app, output, 1'000'000, path));
  // The captured summary is read only to end the capture before the file check.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_bytes(path), expected_report(app, output));
}

TEST(WriteProfile, CreateFailureHasThePathAsContext) {
  const ScopedDirectory dir;
  // The parent directory does not exist, so creating the file fails before any write, and the
  // error chain is prefixed with "create" and the path.
  const auto path = dir.path() / "missing" / "cycles.vyrprof";
  testing::internal::CaptureStdout();
  auto written = write_profile(vyr_package::fixtures::full_application(), profiled_output(), 1, path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(written);
  EXPECT_EQ(vyr_support::error_chain_text(written.error()),
            "create " + path.string() + ": No such file or directory (os error 2)");
}

// A report smaller than the stream's buffer, written into a device that
// takes no byte: every write lands in the buffer, and the device is found
// full only when the buffer goes out, at the report's flush (the stream's
// close would find it too). The run fails with that error and prints no
// summary.
TEST(WriteProfile, AReportSmallerThanTheBufferFailsOnAFullDevice) {
  // Skips on hosts where /dev/full is absent or not writable.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const auto app = vyr_package::fixtures::full_application();
  const auto output = profiled_output();
  // This guards the test's premise that the whole report fits under BUFSIZ bytes, so no write
  // reaches the device before the flush.
  ASSERT_LT(expected_report(app, output).size(), size_t{BUFSIZ});
  testing::internal::CaptureStdout();
  auto written = write_profile(app, output, 1'000'000, std::filesystem::path("/dev/full"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(written);
  EXPECT_EQ(vyr_support::error_chain_text(written.error()),
            "create /dev/full: Cap'n Proto error: write failed: No space left on device: write failed: No space left "
            "on device");
}

TEST(WriteProfile, ReportErrorsPassThroughAndCreateNoFile) {
  const ScopedDirectory dir;
  const auto path = dir.path() / "cycles.vyrprof";
  auto output = profiled_output();
  // Dropping the last byte leaves the output one byte short of the profile binding, so
  // profile_report fails.
  output.pop_back();
  testing::internal::CaptureStdout();
  auto written = write_profile(vyr_package::fixtures::full_application(), output, 1, path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "invalid package: profile binding exceeds runtime output");
  // The report fails before write_output_file is called, so no file appears at the path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
