// Whole runs, as root, beside user nobody's kernel cache: a cache the user
// points at a shared directory that another user filled, and a temporary
// directory's cache root that another user replaced with a link.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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

// `workload` on 64 tiles of the executing card with the SDK `sdk`, through
// `timeout` so that a run that waits fails instead of holding the suite.
std::vector<std::string> bounded_run(const std::string& workload, const fs::path& package,
                                     const fs::path& sdk = vyr_elf::testing::standin_sdk()) {
  return {"240",      VYR_TESTS_EXECUTABLE, k537,         "--sdk",  sdk.string(),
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

// Runs the diagnostic workload in `dir` with the environment changed by
// `variables` (env's arguments: "-u NAME", "NAME=VALUE") and checks that it
// ends before the compile with `Error: create {named}` over `reason`,
// writing no package.
void expect_refused_before_the_compile(const fs::path& dir, std::vector<std::string> variables, const fs::path& named,
                                       const std::string& reason) {
  variables.emplace_back("/usr/bin/timeout");
  const std::vector<std::string> run = bounded_run("diagnostic", dir / "app.vyrexe");
  variables.insert(variables.end(), run.begin(), run.end());
  const ToolRun r = run_executable("/usr/bin/env", dir, variables);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: create {}\n\nCaused by:\n    {}\n", named.string(), reason))) << r.err;
  EXPECT_EQ(r.err.find("compile stage started"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "app.vyrexe"));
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

  expect_refused_before_the_compile(
      dir.path(), {"-u", "VYR_KERNEL_CACHE", "TMPDIR=" + temporary.string()}, root,
      fmt::format("kernel cache root {} is a symbolic link owned by user \"nobody\"; it is not followed", root.string()));
  EXPECT_TRUE(vyr_support::testing::entry_names(dir.path() / "victim").empty());
}

// The temporary directory, where a run compiles a kernel of another user's
// entry for itself, is checked before the compile: user nobody's link as
// the temporary directory in a sticky, world-writable directory is refused
// naming the link and its owner, and a missing one naming it; nothing is
// made, where the link leads or anywhere.
TEST(SharedKernelCache, ATemporaryDirectoryTheRunCannotUseIsRefusedBeforeTheCompile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  fs::create_directory(dir.path() / "victim");
  const fs::path link = shared / "tmp";
  fs::create_directory_symlink(dir.path() / "victim", link);
  ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);
  const fs::path missing = dir.path() / "missing";
  const std::pair<fs::path, std::string> cases[] = {
      {link, fmt::format("symbolic link \"{}\" is owned by user \"nobody\" in the sticky, world-writable directory "
                         "\"{}\"; it is not followed",
                         link.string(), shared.string())},
      {missing, fmt::format("the temporary directory \"{}\" does not exist", missing.string())},
  };
  for (const auto& [temporary, reason] : cases) {
    SCOPED_TRACE(temporary);
    expect_refused_before_the_compile(dir.path(), {"TMPDIR=" + temporary.string()}, temporary, reason);
    EXPECT_TRUE(vyr_support::testing::entry_names(dir.path() / "victim").empty());
    EXPECT_FALSE(fs::exists(missing));
  }
}

// The run kernel directories in `directory`, by name.
std::vector<std::string> run_kernel_directories(const fs::path& directory) {
  std::vector<std::string> names = vyr_support::testing::entry_names(directory);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("vyr-run-kernels-"); });
  return names;
}

// A run ended by SIGINT while it compiles a kernel of user nobody's entry
// in a directory of its own leaves that directory, in the temporary
// directory as the plan resolved it (the target of root's own link in a
// sticky directory); the next run removes it, and removes its own when it
// ends, so nothing is left. A directory of nobody's ended run and one of a
// live process stay.
TEST(SharedKernelCache, ARunAfterOneEndedBySigintLeavesNoKernelDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a cache to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  const fs::path temporary = directory_with_mode(dir.path() / "tmp", 01777);
  fs::create_directory_symlink(temporary, shared / "tmp");
  // The stand-in SDK, its compiler behind a script that interrupts the run
  // (its parent) when asked to compile into a run's own directory.
  const fs::path bin = dir.path() / "sdk" / "bin";
  fs::create_directories(bin);
  for (const auto& file : fs::directory_iterator(vyr_elf::testing::standin_sdk() / "bin")) {
    if (file.path().filename() != "tamc") fs::create_symlink(file.path(), bin / file.path().filename());
  }
  {
    std::ofstream script(bin / "tamc");
    script << "#!/bin/sh\n"
           << "case \"$*\" in *vyr-run-kernels-*) if [ -n \"$INTERRUPT_OWN_COMPILE\" ]; then kill -INT $PPID; exit 1; "
              "fi;; esac\n"
           << "exec " << (vyr_elf::testing::standin_sdk() / "bin" / "tamc").string() << " \"$@\"\n";
  }
  ASSERT_EQ(::chmod((bin / "tamc").c_str(), 0755), 0);
  const auto run = [&](const std::string& package, std::vector<std::string> env) {
    const std::vector<std::string> args = bounded_run("diagnostic", dir.path() / package, dir.path() / "sdk");
    env.push_back("VYR_KERNEL_CACHE=" + (shared / "kc").string());
    env.push_back("TMPDIR=" + (shared / "tmp").string());
    return run_executable("/usr/bin/timeout", dir.path(), args, env);
  };

  const ToolRun filled = run("a.vyrexe", {});
  ASSERT_EQ(filled.status, 0) << filled.err;
  for (const auto& file : fs::recursive_directory_iterator(shared / "kc")) {
    ASSERT_EQ(::lchown(file.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::lchown((shared / "kc").c_str(), nobody, nobody), 0);
  EXPECT_TRUE(run_kernel_directories(temporary).empty());

  const ToolRun interrupted = run("b.vyrexe", {"INTERRUPT_OWN_COMPILE=1"});
  // Ended by the signal, which `timeout` passes on by ending by it too.
  EXPECT_EQ(interrupted.status, -1) << interrupted.err;
  EXPECT_EQ(interrupted.err.find("Error:"), std::string::npos) << interrupted.err;
  EXPECT_NE(interrupted.err.find(passed_over), std::string::npos) << interrupted.err;
  const std::vector<std::string> left = run_kernel_directories(temporary);
  ASSERT_EQ(left.size(), 1u);

  const std::string nobodys = fmt::format("vyr-run-kernels-{}-nobody", vyr_support::testing::ended_process());
  const std::string live = fmt::format("vyr-run-kernels-{}-live00", ::getpid());
  for (const std::string& name : {nobodys, live}) directory_with_mode(temporary / name, 0700);
  ASSERT_EQ(::chown((temporary / nobodys).c_str(), nobody, nobody), 0);
  const ToolRun next = run("c.vyrexe", {});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("hardwareTest=PASS"), std::string::npos) << next.out;
  EXPECT_EQ(count_of(next.err, "removed the directory of an ended process path=" + (temporary / left[0]).string()), 1u)
      << next.err;
  EXPECT_NE(next.err.find(passed_over), std::string::npos) << next.err;
  std::vector<std::string> kept = {live, nobodys};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(run_kernel_directories(temporary), kept);
}

}  // namespace
