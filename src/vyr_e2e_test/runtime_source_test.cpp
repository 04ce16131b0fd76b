#include "vyr_e2e_test/runtime_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;

using vyr_e2e_test::tool_testing::ToolRun;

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
    const std::vector<std::string> args = {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg",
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

}  // namespace
