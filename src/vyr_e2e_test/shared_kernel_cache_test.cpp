// Whole runs, as root, beside user nobody's kernel cache: a cache the user
// points at a shared directory that another user filled, and a temporary
// directory's cache root that another user replaced with a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::tool_testing::ToolRun;
using vyr_e2e_test::tool_testing::run_executable;

constexpr uid_t nobody = 65534;
constexpr const char* k537 = VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg";
constexpr std::string_view passed_over =
    "passed over a kernel cache entry of another user; compiling its kernel for this run only";

// `workload` on 64 tiles of the executing card, through `timeout` so that
// a run that waits fails instead of holding the suite.
std::vector<std::string> bounded_run(const std::string& workload, const fs::path& package) {
  return {"240",      VYR_TESTS_EXECUTABLE, k537,         "--sdk",  vyr_elf::testing::standin_sdk().string(),
          "--device", "sim:k537",           "--workload", workload, "--tiles",
          "64",       "--package",          package.string()};
}

// A new directory at `path` with exactly `mode`.
fs::path directory_with_mode(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

// Every place of `text` where `part` starts.
size_t count_of(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Root's run with a kernel cache in a sticky, world-writable directory
// whose every entry user nobody owns, while nobody's process holds each
// entry's lock: the run passes without waiting, says once for each entry
// that it passed it over, naming it and its owner, compiles the kernels
// itself, and leaves every file of that cache as it was.
TEST(SharedKernelCache, AnotherUsersEntriesAreCompiledForTheRunAndLeftAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a cache to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  const fs::path cache = shared / "kc";
  const std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache.string()};

  const ToolRun filled =
      run_executable("/usr/bin/timeout", dir.path(), bounded_run("gemm-smoke", dir.path() / "a.vyrexe"), env);
  ASSERT_EQ(filled.status, 0) << filled.err;
  std::vector<fs::path> entries;
  for (const auto& file : fs::recursive_directory_iterator(cache)) {
    ASSERT_EQ(::lchown(file.path().c_str(), nobody, nobody), 0);
    if (file.is_directory()) entries.push_back(file.path());
  }
  ASSERT_EQ(::lchown(cache.c_str(), nobody, nobody), 0);
  ASSERT_FALSE(entries.empty());
  std::vector<int> locks;
  for (const fs::path& entry : entries) {
    locks.push_back(::open((entry / "kernel.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(locks.back(), 0);
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  const std::string before = vyr_support::testing::tree_state(cache);

  const ToolRun r =
      run_executable("/usr/bin/timeout", dir.path(), bounded_run("gemm-smoke", dir.path() / "b.vyrexe"), env);
  for (int lock : locks) ::close(lock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hardwareTest=PASS"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.err, passed_over), entries.size()) << r.err;
  for (const fs::path& entry : entries) {
    EXPECT_EQ(count_of(r.err, fmt::format("entry={} owner=user \"nobody\"", entry.string())), 1u) << entry;
  }
  EXPECT_EQ(count_of(r.err, "compiling kernel"), entries.size()) << r.err;
  EXPECT_EQ(vyr_support::testing::tree_state(cache), before);
  EXPECT_EQ(vyr_support::testing::file_bytes(dir.path() / "b.vyrexe"),
            vyr_support::testing::file_bytes(dir.path() / "a.vyrexe"));
}

// The temporary directory's cache root (no cache variable, no home) that
// user nobody replaced with a link, where the link rule would follow it
// (a directory that is not sticky), ends the run before the compile,
// naming the link and its owner; nothing is made where it leads.
TEST(SharedKernelCache, ATemporaryRootReplacedByAnotherUsersLinkIsRefusedBeforeTheCompile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path temporary = directory_with_mode(dir.path() / "tmp", 0777);
  fs::create_directory(dir.path() / "victim");
  const fs::path root = temporary / "vyr-stack-kernels";
  fs::create_directory_symlink(dir.path() / "victim", root);
  ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);

  std::vector<std::string> args = {"-u", "VYR_KERNEL_CACHE", "TMPDIR=" + temporary.string(), "/usr/bin/timeout"};
  const std::vector<std::string> run = bounded_run("diagnostic", dir.path() / "app.vyrexe");
  args.insert(args.end(), run.begin(), run.end());
  const ToolRun r = run_executable("/usr/bin/env", dir.path(), args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: create {0}\n\nCaused by:\n    kernel cache root {0} is a symbolic "
                                          "link owned by user \"nobody\"; it is not followed\n",
                                          root.string())))
      << r.err;
  EXPECT_EQ(r.err.find("compile stage started"), std::string::npos);
  EXPECT_TRUE(vyr_support::testing::entry_names(dir.path() / "victim").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "app.vyrexe"));
}

}  // namespace
