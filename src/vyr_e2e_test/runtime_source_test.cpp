#include "vyr_e2e_test/runtime_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;

using vyr_e2e_test::tool_testing::ToolRun;

// The tool's arguments for a diagnostic run at 64 tiles on the simulated
// card, its package at `package`.
std::vector<std::string> diagnostic_run(const std::string& package) {
  return {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg",
          "--sdk",
          vyr_elf::testing::standin_sdk().string(),
          "--device",
          "sim:k537",
          "--workload",
          "diagnostic",
          "--tiles",
          "64",
          "--package",
          package};
}

TEST(DefaultRuntimeSource, IsTheToolsSourceDirectoryJoinedWithTheWayToTheDeviceSources) {
  const fs::path source = vyr_e2e_test::default_runtime_source();
  EXPECT_EQ(source, fs::path(VYR_PROJECT_DIR "/src/vyr_e2e_test") / "../../device/static_runtime.S");
  EXPECT_TRUE(fs::is_regular_file(source)) << source;
}

// The executable copied into a directory of its own (as a script that shares
// or installs it does), or reached through a link there, still finds the
// runtime source it was built with, as root and as another user: the run
// compiles and passes without --runtime-source.
TEST(DefaultRuntimeSource, ACopyOfTheToolElsewhereRunsWithoutNamingIt) {
  // The runs, nobody's among them, make their files under the usual umask,
  // whatever the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  vyr_support::testing::ScopedDirectory dir(vyr_support::testing::reachable_place(65534));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::copy_file(VYR_TESTS_EXECUTABLE, elsewhere / "vyr-tests");
  ASSERT_EQ(::chmod((elsewhere / "vyr-tests").c_str(), 0755), 0);
  fs::create_symlink(VYR_TESTS_EXECUTABLE, elsewhere / "linked-vyr-tests");
  // Where each run may write its package and its temporaries: user
  // nobody's when root runs the test.
  const fs::path out = dir / "out";
  fs::create_directory(out);
  ASSERT_EQ(::chmod(out.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  }

  const std::string nobody_reason = vyr_e2e_test::tool_testing::nobody_cannot_run();
  struct Case {
    std::string executable;
    bool as_nobody;
  };
  const std::vector<Case> cases = {
      {(elsewhere / "vyr-tests").string(), false},
      {(elsewhere / "linked-vyr-tests").string(), false},
      {(elsewhere / "vyr-tests").string(), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.executable + (c.as_nobody ? " as nobody" : ""));
    if (c.as_nobody && !nobody_reason.empty()) continue;
    const std::string package = (out / ("run-" + std::to_string(i) + ".vyrexe")).string();
    const std::vector<std::string> args = diagnostic_run(package);
    const std::vector<std::string> env = {"TMPDIR=" + out.string(),
                                          "VYR_KERNEL_CACHE=" + (out / ("kernels-" + std::to_string(i))).string()};
    ToolRun r;
    if (c.as_nobody) {
      std::vector<std::string> bounded = {"240", c.executable};
      bounded.insert(bounded.end(), args.begin(), args.end());
      r = vyr_e2e_test::tool_testing::run_as_nobody_in(dir.path(), bounded, env);
    } else {
      r = vyr_e2e_test::tool_testing::run_executable(c.executable, dir.path(), args, env);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(" hardwareTest=PASS\n")) << r.out;
  }
}

// Why the clone's device sources cannot be hidden from a run here, empty
// when they can: a mount namespace of the run's own needs root, or a user
// namespace an ordinary user may make, and `unshare` must make them.
std::string hiding_unavailable(const std::vector<std::string>& unshare) {
  const vyr_support::testing::ScopedDirectory dir;
  std::vector<std::string> args(unshare.begin() + 1, unshare.end());
  args.push_back("/bin/true");
  const ToolRun probe = vyr_e2e_test::tool_testing::run_executable(unshare.front(), dir.path(), args);
  return probe.status == 0 ? "" : "unshare cannot make a mount namespace here: " + probe.err;
}

// A clone moved or removed after its build leaves the tool a default that
// names nothing: the run says that this is the default fixed when the tool
// was built and how to name another; a runtime source the user gave is
// refused in the reader's words alone, and the device sources where the
// clone's now lie run. Each run has the clone's device/ hidden under an
// empty directory, in a mount namespace of its own, as a moved clone
// leaves it.
TEST(DefaultRuntimeSource, AToolWhoseCloneMovedSaysItsDefaultIsFixedAndHowToNameAnother) {
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) unshare.push_back("--map-root-user");
  if (const std::string reason = hiding_unavailable(unshare); !reason.empty()) GTEST_SKIP() << reason;
  vyr_support::testing::ScopedDirectory dir;
  const fs::path device = vyr_e2e_test::default_runtime_source().parent_path();
  const fs::path empty = dir / "empty";
  fs::create_directory(empty);
  const fs::path moved = dir / "moved" / "device";
  fs::create_directories(moved);
  fs::copy(VYR_PROJECT_DIR "/device", moved, fs::copy_options::recursive);

  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string label;
    std::vector<std::string> extra;
    int status;
    // The end of standard error; of standard output for a run that passes.
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"the default", {}, 1,
       fmt::format("Error: the runtime source is the default fixed when vyr-tests was built; --runtime-source names "
                   "another\n\nCaused by:\n    0: read {}\n    1: {}\n",
                   vyr_e2e_test::default_runtime_source().string(), missing)},
      {"a missing one given", {"--runtime-source", (dir / "absent.S").string()}, 1,
       fmt::format("Error: read {}\n\nCaused by:\n    {}\n", (dir / "absent.S").string(), missing)},
      {"the moved one given", {"--runtime-source", (moved / "static_runtime.S").string()}, 0, " hardwareTest=PASS\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    std::vector<std::string> args(unshare.begin() + 1, unshare.end());
    const std::vector<std::string> hidden = {"/bin/sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                             "sh", empty.string(), device.string(), VYR_TESTS_EXECUTABLE};
    args.insert(args.end(), hidden.begin(), hidden.end());
    const std::vector<std::string> tool = diagnostic_run((dir / ("run-" + std::to_string(i) + ".vyrexe")).string());
    args.insert(args.end(), tool.begin(), tool.end());
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const std::vector<std::string> env = {"TMPDIR=" + dir.path().string(),
                                          "VYR_KERNEL_CACHE=" + (dir / "kernels").string()};
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable(unshare.front(), dir.path(), args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE((c.status == 0 ? r.out : r.err).ends_with(c.ends)) << r.out << r.err;
  }
}

}  // namespace
