// Whole runs, as root, beside user nobody's kernel cache: a cache the user
// points at a shared directory that another user filled, and a temporary
// directory's cache root that another user replaced with a link; and runs
// as nobody on root's cache and on nobody's own that root changed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::tool_testing::ToolRun;
using vyr_e2e_test::tool_testing::elf_io_failure_report;
using vyr_e2e_test::tool_testing::nobody_cannot_run;
using vyr_e2e_test::tool_testing::run_as_nobody_in;
using vyr_e2e_test::tool_testing::run_executable;

constexpr uid_t nobody = 65534;
constexpr const char* k537 = VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg";
constexpr std::string_view passed_over =
    "passed over a kernel cache entry of another user; compiling its kernel for this run only";
constexpr std::string_view stale = "cached kernel artifact does not match its digest; rebuilding";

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

// The entry directories of a cache, sorted.
std::vector<fs::path> entries_of(const fs::path& cache) {
  std::vector<fs::path> entries;
  for (const auto& file : fs::directory_iterator(cache)) {
    if (file.is_directory()) entries.push_back(file.path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The entries of `cache` once root's run of `workload` with `env` filled
// it, writing a.vyrexe in `dir`; none when the run failed.
std::vector<fs::path> filled_by_root(const fs::path& dir, const std::string& workload,
                                     const std::vector<std::string>& env, const fs::path& cache) {
  const ToolRun filled = run_executable("/usr/bin/timeout", dir, bounded_run(workload, dir / "a.vyrexe"), env);
  EXPECT_EQ(filled.status, 0) << filled.err;
  return filled.status == 0 ? entries_of(cache) : std::vector<fs::path>{};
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
      run_executable("/usr/bin/timeout", dir.path(), bounded_run("elementwise-smoke", dir.path() / "a.vyrexe"), env);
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
      run_executable("/usr/bin/timeout", dir.path(), bounded_run("elementwise-smoke", dir.path() / "b.vyrexe"), env);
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

// As nobody, with no cache variable and no home, in a sticky, world-writable
// temporary directory where root's directory of mode 0755 or 0711 is the
// cache root: the run ends before the compile naming the root and its
// owner, not with the Permission denied that writing into it would give,
// and writes no package.
TEST(SharedKernelCache, ATemporaryRootOfAnotherUserIsRefusedNamingItsOwner) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  vyr_support::testing::ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path temporary = directory_with_mode(dir.path() / "tmp", 01777);
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  const fs::path root = temporary / "vyr-stack-kernels";
  for (const mode_t mode : {0755, 0711}) {
    SCOPED_TRACE(mode);
    fs::remove(root);
    directory_with_mode(root, mode);
    std::vector<std::string> run = bounded_run("diagnostic", shared / "app.vyrexe");
    run.insert(run.begin() + 1, {"/usr/bin/env", "-u", "VYR_KERNEL_CACHE"});
    const ToolRun r = run_as_nobody_in(dir.path(), run, {"TMPDIR=" + temporary.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format("Error: create {0}\n\nCaused by:\n    kernel cache root {0} is owned by "
                                            "user \"root\"\n",
                                            root.string())))
        << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos);
    EXPECT_FALSE(fs::exists(shared / "app.vyrexe"));
    EXPECT_TRUE(vyr_support::testing::entry_names(root).empty());
  }
}

// The temporary directory, where a run compiles a kernel of another user's
// entry for itself, is checked before the compile only for what would be
// unsafe: user nobody's link as the temporary directory in a sticky,
// world-writable directory is refused naming the link and its owner, and
// nothing is made where it leads.
TEST(SharedKernelCache, AnotherUsersLinkAsTheTemporaryDirectoryIsRefusedBeforeTheCompile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  fs::create_directory(dir.path() / "victim");
  const fs::path link = shared / "tmp";
  fs::create_directory_symlink(dir.path() / "victim", link);
  ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);
  expect_refused_before_the_compile(
      dir.path(), {"TMPDIR=" + link.string()}, link,
      fmt::format("symbolic link \"{}\" is owned by user \"nobody\" in the sticky, world-writable directory \"{}\"; "
                  "it is not followed",
                  link.string(), shared.string()));
  EXPECT_TRUE(vyr_support::testing::entry_names(dir.path() / "victim").empty());
}

// A temporary directory the run cannot use (missing, or a file) does not
// matter to a run whose every kernel is a hit, which passes; a run that
// passes an entry over, and so needs its own kernel directory there, ends
// naming it, as the check before the compile did, and makes nothing.
TEST(SharedKernelCache, AnUnusableTemporaryDirectoryMattersOnlyToARunThatNeedsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a cache to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const fs::path mine = dir.path() / "mine";
  const ToolRun filled = run_executable("/usr/bin/timeout", dir.path(),
                                        bounded_run("diagnostic", dir.path() / "a.vyrexe"),
                                        {"VYR_KERNEL_CACHE=" + mine.string()});
  ASSERT_EQ(filled.status, 0) << filled.err;
  const fs::path theirs = directory_with_mode(dir.path() / "theirs", 01777) / "kc";
  fs::copy(mine, theirs, fs::copy_options::recursive);
  for (const auto& file : fs::recursive_directory_iterator(theirs)) {
    ASSERT_EQ(::lchown(file.path().c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(::lchown(theirs.c_str(), nobody, nobody), 0);
  std::ofstream(dir.path() / "file") << "a file";
  const fs::path missing = dir.path() / "missing";
  const std::pair<fs::path, std::string> cases[] = {
      {missing, fmt::format("the temporary directory \"{}\" does not exist", missing.string())},
      {dir.path() / "file", fmt::format("\"{}\" is a regular file, not a directory", (dir.path() / "file").string())},
  };
  for (const auto& [temporary, reason] : cases) {
    SCOPED_TRACE(temporary);
    const fs::path hits = dir.path() / "hits.vyrexe";
    const ToolRun all_hits = run_executable("/usr/bin/timeout", dir.path(), bounded_run("diagnostic", hits),
                                            {"VYR_KERNEL_CACHE=" + mine.string(), "TMPDIR=" + temporary.string()});
    EXPECT_EQ(all_hits.status, 0) << all_hits.err;
    EXPECT_NE(all_hits.out.find("hardwareTest=PASS"), std::string::npos) << all_hits.out;
    EXPECT_EQ(vyr_support::testing::file_bytes(hits), vyr_support::testing::file_bytes(dir.path() / "a.vyrexe"));

    const fs::path passed = dir.path() / "passed.vyrexe";
    const ToolRun needed = run_executable("/usr/bin/timeout", dir.path(), bounded_run("diagnostic", passed),
                                          {"VYR_KERNEL_CACHE=" + theirs.string(), "TMPDIR=" + temporary.string()});
    EXPECT_EQ(needed.status, 1);
    EXPECT_NE(needed.err.find(passed_over), std::string::npos) << needed.err;
    EXPECT_TRUE(needed.err.ends_with(elf_io_failure_report("create " + temporary.string(), reason))) << needed.err;
    EXPECT_FALSE(fs::exists(passed));
    EXPECT_FALSE(fs::exists(missing));
    fs::remove(hits);
  }
}

// As nobody, with root's directory as the temporary directory, which
// nobody may not write into: a run over root's complete entries passes; one
// that passes root's unfinished entry over, and so needs its own kernel
// directory there, ends naming the directory and the system's refusal. A
// missing temporary directory below root's is named as missing.
TEST(SharedKernelCache, ATemporaryDirectoryTheUserMayNotWriteMattersOnlyToARunThatNeedsIt) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  vyr_support::testing::ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path cache = directory_with_mode(dir.path() / "kc", 01777);
  const fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  const fs::path temporary = directory_with_mode(dir.path() / "tmp", 0755);
  const std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache.string(), "TMPDIR=" + temporary.string()};
  const vyr_support::testing::UmaskScope umask(022);
  const std::vector<fs::path> entries = filled_by_root(dir.path(), "diagnostic", env, cache);
  ASSERT_FALSE(entries.empty());

  const ToolRun hits = run_as_nobody_in(dir.path(), bounded_run("diagnostic", shared / "b.vyrexe"), env);
  EXPECT_EQ(hits.status, 0) << hits.err;
  EXPECT_NE(hits.out.find("hardwareTest=PASS"), std::string::npos) << hits.out;
  EXPECT_EQ(vyr_support::testing::file_bytes(shared / "b.vyrexe"),
            vyr_support::testing::file_bytes(dir.path() / "a.vyrexe"));

  fs::remove(entries[0] / "kernel.sha256");
  const fs::path missing = temporary / "missing";
  const std::pair<fs::path, std::string> cases[] = {
      {temporary, "Permission denied (os error 13)"},
      {missing, fmt::format("the temporary directory \"{}\" does not exist", missing.string())},
  };
  for (const auto& [given, reason] : cases) {
    SCOPED_TRACE(given);
    const ToolRun needed = run_as_nobody_in(dir.path(), bounded_run("diagnostic", shared / "c.vyrexe"),
                                            {"VYR_KERNEL_CACHE=" + cache.string(), "TMPDIR=" + given.string()});
    EXPECT_EQ(needed.status, 1);
    EXPECT_EQ(count_of(needed.err, passed_over), 1u) << needed.err;
    EXPECT_TRUE(needed.err.ends_with(elf_io_failure_report("create " + given.string(), reason))) << needed.err;
    EXPECT_FALSE(fs::exists(shared / "c.vyrexe"));
    EXPECT_TRUE(vyr_support::testing::entry_names(temporary).empty());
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
  // (its parent) when it is started to compile in a run's own directory.
  const fs::path bin = dir.path() / "sdk" / "bin";
  fs::create_directories(bin);
  for (const auto& file : fs::directory_iterator(vyr_elf::testing::standin_sdk() / "bin")) {
    if (file.path().filename() != "tamc") fs::create_symlink(file.path(), bin / file.path().filename());
  }
  {
    std::ofstream script(bin / "tamc");
    script << "#!/bin/sh\n"
           << "case \"$(pwd -P)\" in *vyr-run-kernels-*) if [ -n \"$INTERRUPT_OWN_COMPILE\" ]; then kill -INT $PPID; exit 1; "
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
  const std::string live = fmt::format("vyr-run-kernels-{}-live00", vyr_support::testing::ended_process());
  for (const std::string& name : {nobodys, live}) {
    directory_with_mode(temporary / name, 0700);
    std::ofstream(temporary / name / "process.lock") << "";
  }
  const vyr_support::testing::HeldLock held(temporary / live / "process.lock");
  for (const fs::path& path : {temporary / nobodys, temporary / nobodys / "process.lock"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  }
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

// A place user nobody reaches, root's, where root fills a cache for
// nobody's runs: the cache root is a shared (sticky, world-writable)
// directory itself, as the run's file plan wants a root the user may write
// into, and nobody's packages go to another one.
struct PlaceForNobody {
  explicit PlaceForNobody(mode_t mask) : umask(mask) { EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0); }
  // The tool's runs, root's and nobody's, make their files under it.
  vyr_support::testing::UmaskScope umask;
  vyr_support::testing::ScopedDirectory dir{vyr_support::testing::reachable_place(nobody)};
  fs::path cache = directory_with_mode(dir.path() / "kc", 01777);
  fs::path shared = directory_with_mode(dir.path() / "shared", 01777);
  std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache.string()};

  // The cache's entries once root's run of elementwise-smoke filled it,
  // writing a.vyrexe in `dir`; none when the run failed.
  std::vector<fs::path> filled_by_root() const {
    return ::filled_by_root(dir.path(), "elementwise-smoke", env, cache);
  }
  // nobody's run of elementwise-smoke on the cache, writing `package` in
  // `shared`.
  ToolRun nobodys_run(const std::string& package) const {
    return run_as_nobody_in(dir.path(), bounded_run("elementwise-smoke", shared / package), env);
  }
};

// A run that passed and wrote `package` with the bytes of `reference`.
void expect_passed_with_the_package_of(const ToolRun& r, const fs::path& package, const fs::path& reference) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hardwareTest=PASS"), std::string::npos) << r.out;
  EXPECT_EQ(vyr_support::testing::file_bytes(package), vyr_support::testing::file_bytes(reference));
}

// As nobody, on a shared directory that root filled as a cache: every one of
// root's complete entries is a hit (no warning, nothing compiled, nothing
// written), also while root holds each entry's lock. The package is root's,
// byte for byte.
TEST(SharedKernelCache, RootsCompleteEntriesAreHitsForAnotherUser) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  const PlaceForNobody place(022);
  const std::vector<fs::path> entries = place.filled_by_root();
  ASSERT_FALSE(entries.empty());
  const std::string before = vyr_support::testing::tree_state(place.cache);

  // Root holds every entry's lock meanwhile: nobody never waits on it.
  std::vector<int> locks;
  for (const fs::path& entry : entries) {
    locks.push_back(::open((entry / "kernel.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(locks.back(), 0);
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  const ToolRun hits = place.nobodys_run("b.vyrexe");
  for (int lock : locks) ::close(lock);
  expect_passed_with_the_package_of(hits, place.shared / "b.vyrexe", place.dir.path() / "a.vyrexe");
  EXPECT_EQ(count_of(hits.err, passed_over), 0u) << hits.err;
  EXPECT_EQ(count_of(hits.err, "compiling kernel"), 0u) << hits.err;
  EXPECT_EQ(vyr_support::testing::tree_state(place.cache), before);
}

// As nobody, on a shared directory that root filled as a cache, where root
// never finished one entry (its digest missing): that entry is passed over
// with the warning naming it and root, its kernel compiled for the run,
// the others are hits, and nothing of the cache changes. The package is
// root's, byte for byte.
TEST(SharedKernelCache, RootsUnfinishedEntryIsPassedOverByAnotherUser) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  const PlaceForNobody place(022);
  const std::vector<fs::path> entries = place.filled_by_root();
  ASSERT_FALSE(entries.empty());

  fs::remove(entries[0] / "kernel.sha256");
  const std::string unfinished = vyr_support::testing::tree_state(place.cache);
  const ToolRun passed = place.nobodys_run("c.vyrexe");
  expect_passed_with_the_package_of(passed, place.shared / "c.vyrexe", place.dir.path() / "a.vyrexe");
  EXPECT_EQ(count_of(passed.err, passed_over), 1u) << passed.err;
  EXPECT_EQ(count_of(passed.err, fmt::format("entry={} owner=user \"root\"", entries[0].string())), 1u)
      << passed.err;
  EXPECT_EQ(count_of(passed.err, "compiling kernel"), 1u) << passed.err;
  EXPECT_EQ(vyr_support::testing::tree_state(place.cache), unfinished);
}

// Root's run under a umask of 000 publishes entry files that neither group
// nor others may write. Its cache as an earlier build left it (every file
// of every entry 0666), where user nobody put another entry's object in
// place of the first entry's kernel.o and a digest that matches in its
// kernel.sha256, writing both in place.
struct RewrittenEntry {
  const PlaceForNobody place{000};
  std::vector<fs::path> entries;
  // The entry nobody rewrote.
  fs::path target;
};

// Makes `rewritten` what its type says: fills its cache and has nobody
// rewrite an entry.
void fill_and_rewrite_an_entry_as_nobody(RewrittenEntry& rewritten) {
  auto& [place, entries, target] = rewritten;
  entries = place.filled_by_root();
  ASSERT_GE(entries.size(), 2u);
  for (const fs::path& entry : entries) {
    for (const char* name : {"kernel.tb", "kernel.o", "kernel.json", "kernel.sha256"}) {
      struct stat status{};
      ASSERT_EQ(::stat((entry / name).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0644u) << entry / name;
      ASSERT_EQ(::chmod((entry / name).c_str(), 0666), 0);
    }
  }
  target = entries[0];
  const std::vector<uint8_t> planted = vyr_elf::testing::read_bytes(entries[1] / "kernel.o");
  ASSERT_NE(planted, vyr_elf::testing::read_bytes(target / "kernel.o"));
  const std::string line =
      vyr_elf::digest_line(target.filename().string(), vyr_elf::testing::read_bytes(target / "kernel.tb"), planted,
                           vyr_elf::testing::read_bytes(target / "kernel.json"));
  ASSERT_EQ(vyr_support::testing::as_user(nobody,
                                          [&] {
                                            // In place: the files keep root's ownership.
                                            vyr_elf::testing::write_bytes(target / "kernel.o", planted);
                                            vyr_elf::testing::write_text(target / "kernel.sha256", line);
                                            return vyr_elf::testing::read_bytes(target / "kernel.o") == planted &&
                                                           vyr_elf::testing::read_text(target / "kernel.sha256") == line
                                                       ? "rewritten"
                                                       : "not rewritten";
                                          }),
            "rewritten");
}

// nobody's run passes the entry nobody rewrote in root's cache over and
// passes with the package of root's first run.
TEST(SharedKernelCache, AnotherUsersRewriteOfAnEntryReachesNoRunOfTheirs) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  RewrittenEntry rewritten;
  ASSERT_NO_FATAL_FAILURE(fill_and_rewrite_an_entry_as_nobody(rewritten));
  const auto& [place, entries, target] = rewritten;

  const ToolRun nobodys = place.nobodys_run("b.vyrexe");
  expect_passed_with_the_package_of(nobodys, place.shared / "b.vyrexe", place.dir.path() / "a.vyrexe");
  EXPECT_EQ(count_of(nobodys.err, fmt::format("entry={} owner=user \"root\"", target.string())), 1u) << nobodys.err;
}

// Root's run rebuilds every entry of its cache that others could write, the
// one nobody rewrote among them, without a warning, and passes with the
// package of its first run.
TEST(SharedKernelCache, AnotherUsersRewriteOfAnEntryReachesNoRunOfTheOwners) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  RewrittenEntry rewritten;
  ASSERT_NO_FATAL_FAILURE(fill_and_rewrite_an_entry_as_nobody(rewritten));
  const auto& [place, entries, target] = rewritten;

  const ToolRun roots = run_executable("/usr/bin/timeout", place.dir.path(),
                                       bounded_run("elementwise-smoke", place.dir.path() / "c.vyrexe"), place.env);
  expect_passed_with_the_package_of(roots, place.dir.path() / "c.vyrexe", place.dir.path() / "a.vyrexe");
  EXPECT_EQ(count_of(roots.err, "compiling kernel"), entries.size()) << roots.err;
  EXPECT_EQ(count_of(roots.err, stale), 0u) << roots.err;
  EXPECT_EQ(count_of(roots.err, passed_over), 0u) << roots.err;
}

// Root's run with a cache in a shared directory where user nobody put
// something made by `make` at every entry's name: each is passed over with
// one warning naming it and its owner, the run passes with the package it
// would have made anyway, and nothing of nobody's changes.
void expect_another_users_things_passed_over(const std::function<void(const fs::path&)>& make) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  vyr_support::testing::ScopedDirectory dir;
  const ToolRun reference = run_executable("/usr/bin/timeout", dir.path(),
                                           bounded_run("elementwise-smoke", dir.path() / "reference.vyrexe"),
                                           {"VYR_KERNEL_CACHE=" + (dir.path() / "reference").string()});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::vector<fs::path> keys = entries_of(dir.path() / "reference");
  ASSERT_FALSE(keys.empty());
  const fs::path cache = directory_with_mode(dir.path() / "kc", 01777);
  for (const fs::path& key : keys) {
    ASSERT_NO_FATAL_FAILURE(make(cache / key.filename()));
    ASSERT_EQ(::lchown((cache / key.filename()).c_str(), nobody, nobody), 0);
  }
  const std::string before = vyr_support::testing::tree_state(cache);
  const fs::path package = dir.path() / "package.vyrexe";
  const ToolRun r = run_executable("/usr/bin/timeout", dir.path(), bounded_run("elementwise-smoke", package),
                                   {"VYR_KERNEL_CACHE=" + cache.string()});
  expect_passed_with_the_package_of(r, package, dir.path() / "reference.vyrexe");
  EXPECT_EQ(count_of(r.err, passed_over), keys.size()) << r.err;
  for (const fs::path& key : keys) {
    const fs::path entry = cache / key.filename();
    EXPECT_EQ(count_of(r.err, fmt::format("entry={} owner=user \"nobody\"", entry.string())), 1u) << entry;
  }
  EXPECT_EQ(vyr_support::testing::tree_state(cache), before);
}

TEST(SharedKernelCache, AnotherUsersFileAtAnEntrysNameIsPassedOver) {
  expect_another_users_things_passed_over([](const fs::path& at) { std::ofstream(at) << "theirs"; });
}

TEST(SharedKernelCache, AnotherUsersFifoAtAnEntrysNameIsPassedOver) {
  expect_another_users_things_passed_over([](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); });
}

TEST(SharedKernelCache, AnotherUsersDirectoryAtAnEntrysNameIsPassedOver) {
  expect_another_users_things_passed_over([](const fs::path& at) { fs::create_directory(at); });
}

// As nobody, under a umask of 002, with nobody's own cache that root then
// changed: one entry's digest removed and a link put at its kernel.tb to
// nobody's private notes (as only root or nobody can, the entry being
// 0755), two entries swapped by rename (as the owner of its root, or a
// member of a group that may write into it, could). nobody's next run
// rebuilds the three (the swapped ones with the digest's warning), writes
// nothing through the link and passes with the same package.
TEST(SharedKernelCache, NoLinkIsWrittenThroughAndSwappedEntriesAreRebuilt) {
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  vyr_support::testing::ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path open = directory_with_mode(dir.path() / "open", 0777);
  const fs::path cache = open / "kc";
  const fs::path notes = open / "notes.txt";
  std::ofstream(notes) << "nobody's notes";
  ASSERT_EQ(::chown(notes.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
  const std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache.string()};
  const vyr_support::testing::UmaskScope umask(002);
  const ToolRun filled = run_as_nobody_in(dir.path(), bounded_run("elementwise-smoke", open / "a.vyrexe"), env);
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::vector<fs::path> entries = entries_of(cache);
  ASSERT_GE(entries.size(), 3u);
  struct stat status{};
  ASSERT_EQ(::stat(entries[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  fs::remove(entries[0] / "kernel.sha256");
  fs::remove(entries[0] / "kernel.tb");
  fs::create_symlink(notes, entries[0] / "kernel.tb");
  fs::rename(entries[1], cache / "aside");
  fs::rename(entries[2], entries[1]);
  fs::rename(cache / "aside", entries[2]);

  const ToolRun r = run_as_nobody_in(dir.path(), bounded_run("elementwise-smoke", open / "b.vyrexe"), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hardwareTest=PASS"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.err, passed_over), 0u) << r.err;
  EXPECT_EQ(count_of(r.err, "compiling kernel"), 3u) << r.err;
  EXPECT_EQ(count_of(r.err, stale), 2u) << r.err;
  for (const fs::path& swapped : {entries[1], entries[2]}) {
    EXPECT_EQ(count_of(r.err, fmt::format("entry={}", swapped.string())), 1u) << swapped;
  }
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(notes), "nobody's notes");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entries[0] / "kernel.tb")));
  EXPECT_EQ(vyr_support::testing::file_bytes(open / "b.vyrexe"), vyr_support::testing::file_bytes(open / "a.vyrexe"));
}

// Root's run while user nobody holds `flock -x` on the lock of each of
// root's entries, opened while its mode (0644, as an earlier build made
// them) let nobody open it: the run passes within seconds, saying for each
// entry that its lock stays held, with the package it made before.
TEST(SharedKernelCache, AnotherUsersHoldOnRootsLocksDoesNotHoldRootsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  vyr_support::testing::ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path cache = dir.path() / "kc";
  const std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache.string()};
  const vyr_support::testing::UmaskScope umask(022);
  const std::vector<fs::path> entries = filled_by_root(dir.path(), "diagnostic", env, cache);
  ASSERT_FALSE(entries.empty());
  std::vector<std::unique_ptr<vyr_support::testing::HeldAsUser>> holders;
  for (const fs::path& entry : entries) {
    ASSERT_EQ(::chmod((entry / "kernel.lock").c_str(), 0644), 0);
    holders.push_back(std::make_unique<vyr_support::testing::HeldAsUser>(nobody, entry / "kernel.lock", true));
    ASSERT_TRUE(holders.back()->open());
  }
  const auto started = std::chrono::steady_clock::now();
  const ToolRun r =
      run_executable("/usr/bin/timeout", dir.path(), bounded_run("diagnostic", dir.path() / "b.vyrexe"), env);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hardwareTest=PASS"), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(60));
  for (const fs::path& entry : entries) {
    EXPECT_EQ(count_of(r.err, fmt::format("lock={}", (entry / "kernel.lock").string())), 1u) << r.err;
  }
  EXPECT_EQ(count_of(r.err, "stays held"), entries.size()) << r.err;
  EXPECT_EQ(vyr_support::testing::file_bytes(dir.path() / "b.vyrexe"),
            vyr_support::testing::file_bytes(dir.path() / "a.vyrexe"));
}

}  // namespace
