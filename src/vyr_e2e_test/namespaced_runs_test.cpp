// Whole runs on one kernel cache root and one temporary directory, one run
// on the host and one in a PID namespace of its own (as a container's run
// is, started by `unshare -p -f --mount-proc`), whose process ids say
// nothing of each other's: neither removes what the other's live run
// makes, and what a run killed with SIGKILL left is still removed. A
// stand-in compiler that waits at a gate makes the overlap certain.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/temporary_file.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace namespaced_runs_test {

namespace fs = std::filesystem;
using vyr_e2e_test::tool_testing::ToolRun;
using vyr_e2e_test::tool_testing::run_executable;
using vyr_e2e_test::tool_testing::slurp;

constexpr uid_t nobody = 65534;
constexpr const char* k537 = VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg";
constexpr std::string_view removed_directory = "removed the directory of an ended process";
constexpr std::string_view removed_temporary = "removed the temporary output file of an ended process";

// Why these runs cannot be made here, empty when they can: a PID namespace
// and giving files to another user need root, and `unshare` must make one.
std::string namespaces_unavailable() {
  if (::geteuid() != 0) return "a PID namespace of its own needs root";
  // The probe's output files go to a directory of its own, gone after it.
  const vyr_support::testing::ScopedDirectory dir;
  const ToolRun probe = run_executable("/usr/bin/unshare", dir.path(), {"-p", "-f", "--mount-proc", "/bin/true"});
  return probe.status == 0 ? "" : "unshare cannot make a PID namespace here: " + probe.err;
}

// Every place of `text` where `part` starts.
size_t count_of(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The places of these runs, below a fresh directory: the cache root, the
// temporary directory (sticky and world-writable, as /tmp is), a working
// directory per run, and a stand-in SDK whose compiler waits, while
// GATE is set, until the file `$GATE/open` exists (30 s at most), after
// leaving `$GATE/started-PID` with the run's process id (its parent), the
// directory it was started in (the build directory) followed by a slash,
// and its arguments. A compiler that a killed run left waiting at the gate
// is taken in and ended, with anything else a run left, before the places
// go: the gate would never open for it once its directory is removed.
class Places {
 public:
  Places() {
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* name : {"kc", "gate", "host", "other", "next"}) fs::create_directory(dir_.path() / name);
    fs::create_directory(temporary());
    ::chmod(temporary().c_str(), 01777);
    const fs::path bin = sdk() / "bin";
    fs::create_directories(bin);
    const fs::path standin = vyr_elf::testing::standin_sdk() / "bin";
    for (const auto& file : fs::directory_iterator(standin)) {
      if (file.path().filename() != "tamc") fs::create_symlink(file.path(), bin / file.path().filename());
    }
    {
      std::ofstream script(bin / "tamc");
      script << "#!/bin/sh\n"
             << "if [ -n \"$GATE\" ]; then\n"
             << "  echo \"$PPID $(pwd -P)/ $*\" > \"$GATE/started-$$.part\" && mv \"$GATE/started-$$.part\" \"$GATE/started-$$\"\n"
             << "  i=0; while [ ! -e \"$GATE/open\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
             << "fi\n"
             << "exec " << (standin / "tamc").string() << " \"$@\"\n";
    }
    ::chmod((bin / "tamc").c_str(), 0755);
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path cache() const { return dir_.path() / "kc"; }
  fs::path temporary() const { return dir_.path() / "tmp"; }
  fs::path sdk() const { return dir_.path() / "sdk"; }
  fs::path gate() const { return dir_.path() / "gate"; }
  void open_gate() const { std::ofstream(gate() / "open") << ""; }

  // The lines the gated compiles left so far: "PID DIRECTORY/ ARGUMENTS".
  std::vector<std::string> started() const {
    std::vector<std::string> lines;
    for (const std::string& name : vyr_support::testing::entry_names(gate())) {
      if (name.starts_with("started-") && !name.ends_with(".part")) lines.push_back(slurp(gate() / name));
    }
    return lines;
  }

  // Waits until `ready` holds (30 s at most); whether it does.
  static bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The diagnostic workload run in the working directory `where`, writing
  // `package` there, with the gated SDK (or the plain stand-in one), on
  // this cache root and temporary directory; in a PID namespace of its own
  // with `own_namespace`.
  ToolRun run(const std::string& where, bool own_namespace, bool gated, const std::string& package = "pk.vyrexe",
              bool plain_sdk = false) const {
    std::vector<std::string> args;
    if (own_namespace) args = {"-p", "-f", "--mount-proc", "/usr/bin/timeout"};
    const fs::path tools = plain_sdk ? vyr_elf::testing::standin_sdk() : sdk();
    const std::vector<std::string> tool = {"240",     VYR_TESTS_EXECUTABLE, k537,     "--sdk",     tools.string(),
                                           "--device", "sim:k537",           "--workload", "diagnostic", "--tiles",
                                           "64",      "--package",          (dir_.path() / where / package).string()};
    args.insert(args.end(), tool.begin(), tool.end());
    std::vector<std::string> env = {"VYR_KERNEL_CACHE=" + cache().string(), "TMPDIR=" + temporary().string()};
    if (gated) env.push_back("GATE=" + gate().string());
    return run_executable(own_namespace ? "/usr/bin/unshare" : "/usr/bin/timeout", dir_.path() / where, args, env);
  }

  // Fills the cache with the gated SDK's entries, then gives them to user
  // nobody: a run passes them over and compiles their kernels in a
  // directory of its own in the temporary directory.
  void fill_as_nobodys() const {
    const ToolRun filled = run("next", false, false);
    ASSERT_EQ(filled.status, 0) << filled.err;
    for (const auto& file : fs::recursive_directory_iterator(cache())) {
      ASSERT_EQ(::lchown(file.path().c_str(), nobody, nobody), 0);
    }
    fs::remove(dir_.path() / "next" / "pk.vyrexe");
  }

 private:
  vyr_support::testing::ScopedDirectory dir_;
  // Destroyed before the directory.
  vyr_support::testing::LeftProcesses left_;
};

// Where the host run compiles while the other run goes: its build
// directory in the cache root, or (the cache's entries another user's) its
// own directory in the temporary directory; each test takes one.
struct Where {
  const char* what;
  bool passed_over;
  std::string_view private_directory;
};
constexpr Where places[] = {
    {"in the cache root", false, "/.kernel-build-"},
    {"in the temporary directory", true, "/vyr-run-kernels-"},
};

bool passed(const ToolRun& run) { return run.status == 0 && run.out.find("hardwareTest=PASS") != std::string::npos; }

// The host run started with the gate shut, compiling `where`, and the line
// its first compile left ("" when none came within the wait).
struct HeldRun {
  std::future<ToolRun> run;
  std::string started;
};
HeldRun start_held_host_run(const Places& places, const Where& where) {
  if (where.passed_over) places.fill_as_nobodys();
  HeldRun held{std::async(std::launch::async, [&places] { return places.run("host", false, true); }), ""};
  if (Places::wait_for([&] { return !places.started().empty(); })) held.started = places.started()[0];
  return held;
}

// A host run compiling a kernel in its private directory, held there by
// the gate, while a run in another PID namespace on the same cache root
// and temporary directory goes from start to end, sweeping that place:
// building entries of its own in the cache root (with the plain SDK, whose
// entries are others), or passing over the same entries of another user
// and so compiling in a directory of its own in the temporary directory.
// The other run removes nothing of the host run's, both pass, and the
// packages are the same bytes.
void expect_host_run_survives(const Where& where) {
  const Places run;
  HeldRun host = start_held_host_run(run, where);
  EXPECT_NE(host.started.find(where.private_directory), std::string::npos) << host.started;
  const ToolRun other = run.run("other", true, false, "pk.vyrexe", !where.passed_over);
  run.open_gate();
  const ToolRun hosts = host.run.get();
  EXPECT_TRUE(passed(other)) << other.err;
  EXPECT_EQ(count_of(other.err, removed_directory), 0u) << other.err;
  EXPECT_TRUE(passed(hosts)) << hosts.err;
  EXPECT_EQ(hosts.err.find("Error"), std::string::npos) << hosts.err;
  EXPECT_EQ(vyr_support::testing::file_bytes(run.root() / "host" / "pk.vyrexe"),
            vyr_support::testing::file_bytes(run.root() / "other" / "pk.vyrexe"));
}

TEST(NamespacedRuns, AHostRunCompilingInTheCacheRootSurvivesARunInAnotherPidNamespace) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  expect_host_run_survives(places[0]);
}

TEST(NamespacedRuns, AHostRunCompilingInTheTemporaryDirectorySurvivesARunInAnotherPidNamespace) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  expect_host_run_survives(places[1]);
}

// A host run and a run in another PID namespace building into one cold
// cache root at once (both held at the gate until both are under way: the
// second compiling too, or waiting for an entry's lock): both pass with
// the same package, and neither removes anything.
TEST(NamespacedRuns, AHostRunAndANamespacedRunBuildIntoOneColdCacheRoot) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  const Places run;
  auto host = std::async(std::launch::async, [&] { return run.run("host", false, true); });
  auto other = std::async(std::launch::async, [&] { return run.run("other", true, true); });
  EXPECT_TRUE(Places::wait_for([&] {
    return run.started().size() >= 2 ||
           (run.started().size() == 1 && (slurp(run.root() / "host" / "stderr").find("waiting for the lock") !=
                                              std::string::npos ||
                                          slurp(run.root() / "other" / "stderr").find("waiting for the lock") !=
                                              std::string::npos));
  })) << "both runs under way";
  run.open_gate();
  for (const ToolRun& each : {host.get(), other.get()}) {
    EXPECT_TRUE(passed(each)) << each.err;
    EXPECT_EQ(count_of(each.err, removed_directory), 0u) << each.err;
  }
  EXPECT_EQ(vyr_support::testing::file_bytes(run.root() / "host" / "pk.vyrexe"),
            vyr_support::testing::file_bytes(run.root() / "other" / "pk.vyrexe"));
}

// A live writer's temporary of a package (its lock held by a process of
// the host, under a name of that process's id) survives a run in another
// PID namespace that writes the same package path; once that writer is
// killed, the next run writing the path removes it, saying so once.
TEST(NamespacedRuns, ALiveWritersPackageTemporarySurvivesAnotherNamespacesRun) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  const Places run;
  const fs::path package = run.root() / "other" / "pk.vyrexe";
  const int directory = ::open(package.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  vyr_support::testing::MakerProcess writer([&] {
    const std::string name = vyr_support::files::temporary_name("pk.vyrexe", ::getpid(), 0);
    return vyr_support::files::create_locked_file(directory, name, 0666) ? name : std::string("failed");
  });
  ::close(directory);
  const fs::path temporary = package.parent_path() / writer.made();
  ASSERT_TRUE(fs::is_regular_file(temporary)) << writer.made();

  const ToolRun other = run.run("other", true, false);
  EXPECT_TRUE(passed(other)) << other.err;
  EXPECT_EQ(count_of(other.err, removed_temporary), 0u) << other.err;
  EXPECT_TRUE(fs::is_regular_file(temporary));

  writer.kill();
  const ToolRun next = run.run("other", false, false);
  EXPECT_TRUE(passed(next)) << next.err;
  EXPECT_EQ(count_of(next.err, removed_temporary), 1u) << next.err;
  EXPECT_EQ(count_of(next.err, fmt::format("{} path={}", removed_temporary, temporary.string())), 1u) << next.err;
  EXPECT_FALSE(fs::exists(temporary));
}

// A host run killed with SIGKILL while it compiles in its private
// directory (the compiler it started still running, held at the gate)
// leaves that directory; the next run, in another PID namespace, removes
// it, saying so once, and passes. The compiler did not inherit the
// directory's lock.
void expect_killed_runs_directory_removed(const Where& where) {
  const Places run;
  HeldRun host = start_held_host_run(run, where);
  const std::string& line = host.started;
  const size_t at = line.find(where.private_directory);
  ASSERT_NE(at, std::string::npos) << line;
  // The private directory: the name after the marker, in the place the
  // run was given (the compiler's directory has every link resolved).
  const size_t end = line.find('/', at + 1);
  const fs::path made = line.substr(line.rfind(' ', at) + 1, end - line.rfind(' ', at) - 1);
  const fs::path left = (where.passed_over ? run.temporary() : run.cache()) / made.filename();
  ASSERT_TRUE(fs::is_directory(left)) << left;
  const pid_t killed = std::stoi(line.substr(0, line.find(' ')));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_NE(host.run.get().status, 0);
  ASSERT_TRUE(fs::is_directory(left)) << left;

  // The same SDK, not held: the entry the killed run left unfinished is
  // built again, or another user's passed over again, so the next run
  // sweeps where the killed one compiled.
  const ToolRun next = run.run("next", true, false);
  EXPECT_TRUE(passed(next)) << next.err;
  EXPECT_EQ(count_of(next.err, removed_directory), 1u) << next.err;
  EXPECT_EQ(count_of(next.err, fmt::format("{} path={}", removed_directory, left.string())), 1u) << next.err;
  EXPECT_FALSE(fs::exists(left));
}

TEST(NamespacedRuns, WhatARunKilledWithSigkillLeftInTheCacheRootIsRemovedByTheNextRun) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  expect_killed_runs_directory_removed(places[0]);
}

TEST(NamespacedRuns, WhatARunKilledWithSigkillLeftInTheTemporaryDirectoryIsRemovedByTheNextRun) {
  if (const std::string reason = namespaces_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  expect_killed_runs_directory_removed(places[1]);
}

}  // namespace namespaced_runs_test
