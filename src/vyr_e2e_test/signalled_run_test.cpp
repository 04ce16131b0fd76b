// A whole run ended by `kill -TERM` or `kill -INT` while it compiles ends
// the compilers it runs: none remains a second later, and none writes
// into the kernel cache after.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_support::testing::IdFifo;
using vyr_support::testing::LeftProcesses;

// The stand-in compiler behind a script that writes its id into the FIFO
// `ids` of the directory VYR_TEST_TOOLS names and then waits for a line on
// its FIFO `resume`; let go on, it writes `late.<its id>` there and
// compiles.
constexpr std::string_view pausing_compiler =
    "#!/bin/sh\n"
    "echo $$ > \"$VYR_TEST_TOOLS/ids\"\n"
    "read line < \"$VYR_TEST_TOOLS/resume\"\n"
    "echo late > \"$VYR_TEST_TOOLS/late.$$\"\n"
    "exec {} \"$@\"\n";

// A run of the diagnostic workload with an empty kernel cache, so that it
// compiles, and an SDK whose compiler pauses; `kill -TERM` or `kill -INT`
// to the run alone once a compiler has paused: the run ends by that
// signal (a shell says 143 or 130); every compiler it started has ended by
// the same signal a second after it; let go on, none writes.
TEST(SignalledRun, ARunEndedWhileItCompilesEndsItsCompilers) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    vyr_support::testing::ScopedDirectory dir;
    const fs::path bin = dir.path() / "sdk" / "bin";
    fs::create_directories(bin);
    for (const auto& file : fs::directory_iterator(vyr_elf::testing::standin_sdk() / "bin")) {
      if (file.path().filename() != "tamc") fs::create_symlink(file.path(), bin / file.path().filename());
    }
    vyr_elf::testing::write_text(bin / "tamc", fmt::format(fmt::runtime(pausing_compiler),
                                                           (vyr_elf::testing::standin_sdk() / "bin" / "tamc").string()));
    ASSERT_EQ(::chmod((bin / "tamc").c_str(), 0700), 0);
    const fs::path tools = dir.path() / "tools";
    fs::create_directory(tools);
    ASSERT_EQ(::mkfifo((tools / "resume").c_str(), 0600), 0);
    IdFifo ids(tools / "ids");
    const fs::path cache = dir.path() / "kc";

    LeftProcesses left;
    const pid_t run = vyr_e2e_test::tool_testing::start_executable(
        VYR_TESTS_EXECUTABLE, dir.path(),
        {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", (dir.path() / "sdk").string(), "--device", "sim:k537",
         "--workload", "diagnostic", "--tiles", "64", "--package", (dir.path() / "a.vyrexe").string()},
        {"VYR_KERNEL_CACHE=" + cache.string(), "VYR_TEST_TOOLS=" + tools.string()});
    ASSERT_GT(run, 0);
    left.watch_run(run);
    const auto first = ids.next(1, run, std::chrono::seconds(120));
    ASSERT_EQ(first.size(), 1u) << vyr_e2e_test::tool_testing::slurp(dir.path() / "stderr");
    ASSERT_EQ(first.front().size(), 1u);

    ASSERT_EQ(::kill(run, signal), 0);
    const auto signalled = std::chrono::steady_clock::now();
    const int status = left.run_status();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n"
                                     << vyr_e2e_test::tool_testing::slurp(dir.path() / "stderr");
    EXPECT_EQ(WTERMSIG(status), signal);
    left.take_left();
    EXPECT_TRUE(left.has(first.front().front())) << first.front().front();
    const std::vector<pid_t> running = left.running_at(signalled + std::chrono::seconds(1));
    EXPECT_TRUE(running.empty()) << fmt::format("still running a second after the signal: {}", fmt::join(running, " "));
    vyr_support::testing::let_waiting_tools_go_on(tools / "resume", left);
    EXPECT_EQ(vyr_support::testing::names_starting(tools, "late."), std::vector<std::string>{});
    EXPECT_EQ(left.reaped_not_by(signal), std::vector<std::string>{});
  }
}

}  // namespace
