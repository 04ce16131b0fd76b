// A run ended by a signal while it runs tools ends them too: none of their
// processes remains a second later, and none writes after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vyr_elf/process.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_support::testing::IdFifo;
using vyr_support::testing::LeftProcesses;

// Tools run as `sh <script> <dir>`: each writes its id, and its child's,
// into the FIFO `<dir>/ids` and then waits for a line on the FIFO
// `<dir>/resume` (which none comes to while the run lives); let go on, it
// writes `<dir>/late.<its id>`. What a shell says of the interrupted wait
// goes nowhere. A tool that waits for its child in the background ends by
// SIGINT or SIGTERM at once, whatever the child does.
constexpr const char* waits_on_a_fifo =
    "exec 2>/dev/null\n"
    "echo $$ > \"$1/ids\"\n"
    "read line < \"$1/resume\"\n"
    "echo late > \"$1/late.$$\"\n";
constexpr const char* waits_in_its_child =
    "exec 2>/dev/null\n"
    "sh -c 'echo \"$PPID $$\" > \"$1/ids\"; read line < \"$1/resume\"; echo late > \"$1/late.$$\"' child \"$1\"\n"
    "echo late > \"$1/late.$$\"\n";
constexpr const char* ignores_the_signals =
    "exec 2>/dev/null\n"
    "trap '' INT TERM\n"
    "echo $$ > \"$1/ids\"\n"
    "read line < \"$1/resume\"\n"
    "echo late > \"$1/late.$$\"\n";
constexpr const char* leaves_a_child_that_ignores_them =
    "exec 2>/dev/null\n"
    "sh -c 'trap \"\" INT TERM; echo \"$PPID $$\" > \"$1/ids\"; read line < \"$1/resume\"; echo late > \"$1/late.$$\"' "
    "child \"$1\" &\n"
    "wait\n"
    "echo late > \"$1/late.$$\"\n";

// The process that runs the tools: `tools` of them at once, each on a
// thread of its own that blocks every signal (as a thread with a device
// open does), or, with `tools` 0, one on its only thread; the signal is its
// default action's and unblocked, and no core file is written. Ends with
// status 3 when the tools end on their own.
[[noreturn]] void run_tools(const fs::path& script, const fs::path& dir, int signal, int tools) {
  vyr_support::testing::end_by_default({signal});
  const vyr_elf::Command command{"/bin/sh", {script.string(), dir.string()}, -1};
  if (tools == 0) {
    static_cast<void>(vyr_elf::run(command, "sh"));
  } else {
    std::vector<std::thread> threads;
    for (int t = 0; t < tools; ++t) {
      threads.emplace_back([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        static_cast<void>(vyr_elf::run(command, "sh"));
      });
    }
    for (std::thread& t : threads) t.join();
  }
  ::_exit(3);
}

// `kill -TERM` or `kill -INT` to the process that runs the tools, alone:
// it ends by that signal; every tool process, a tool's child included, has
// ended a second after the signal, by that signal, or by SIGKILL where it
// ignores the signal; and once the tools would be let go on, none writes.
// A tool that ends by the signal at once, while its child ignores it, is
// reaped by the thread that waits on it while the run is still ending:
// its child is killed all the same, in every round.
TEST(RunningTools, ARunEndedByASignalEndsTheToolsItRuns) {
  struct Case {
    const char* label;
    int signal;
    const char* script;
    int tools;         // at once, each on a thread of its own; 0: one on the run's only thread
    int tool_ending;   // the signal that ends each tool process
    int child_ending;  // the signal that ends each tool's child; 0: the tool starts none
    int rounds = 1;    // runs, one after the other
  };
  const Case cases[] = {
      {"SIGTERM, a tool waiting on a FIFO", SIGTERM, waits_on_a_fifo, 0, SIGTERM, 0},
      {"SIGINT, a tool waiting on a FIFO", SIGINT, waits_on_a_fifo, 0, SIGINT, 0},
      {"SIGTERM, a tool whose child waits", SIGTERM, waits_in_its_child, 0, SIGTERM, SIGTERM},
      {"SIGINT, a tool whose child waits", SIGINT, waits_in_its_child, 0, SIGINT, SIGINT},
      {"SIGTERM, a tool that ignores it", SIGTERM, ignores_the_signals, 0, SIGKILL, 0},
      {"SIGINT, a tool that ignores it", SIGINT, ignores_the_signals, 0, SIGKILL, 0},
      {"SIGTERM, three tools on three threads", SIGTERM, waits_in_its_child, 3, SIGTERM, SIGTERM},
      {"SIGINT, three tools on three threads, ignoring it", SIGINT, ignores_the_signals, 3, SIGKILL, 0},
      {"SIGTERM, a tool whose child ignores it", SIGTERM, leaves_a_child_that_ignores_them, 0, SIGTERM, SIGKILL},
      {"SIGTERM, three tools on three threads, each child ignoring it", SIGTERM, leaves_a_child_that_ignores_them, 3,
       SIGTERM, SIGKILL, 3},
      {"SIGINT, three tools on three threads, each child ignoring it", SIGINT, leaves_a_child_that_ignores_them, 3,
       SIGINT, SIGKILL, 3},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.label, round + 1));
      vyr_support::testing::ScopedDirectory dir;
      const fs::path script = dir.path() / "tool.sh";
      vyr_elf::testing::write_text(script, c.script);
      ASSERT_EQ(::mkfifo((dir.path() / "resume").c_str(), 0600), 0);
      IdFifo ids(dir.path() / "ids");
      LeftProcesses left;
      const pid_t run =
          vyr_support::testing::fork_child([&]() -> int { run_tools(script, dir.path(), c.signal, c.tools); });
      ASSERT_GT(run, 0);
      left.watch_run(run);
      const size_t lines = static_cast<size_t>(std::max(c.tools, 1));
      const auto told = ids.next(lines, run, std::chrono::seconds(30));
      ASSERT_EQ(told.size(), lines);
      for (const std::vector<pid_t>& line : told) ASSERT_EQ(line.size(), c.child_ending != 0 ? 2u : 1u);

      ASSERT_EQ(::kill(run, c.signal), 0);
      const auto signalled = std::chrono::steady_clock::now();
      const int status = left.run_status();
      left.take_left();
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.signal);
      // A tool's child may be reaped by the tool as both end; the tools
      // themselves are this process's once the run has ended.
      for (const std::vector<pid_t>& line : told) EXPECT_TRUE(left.has(line.front())) << line.front();
      const std::vector<pid_t> running = left.running_at(signalled + std::chrono::seconds(1));
      EXPECT_TRUE(running.empty()) << fmt::format("still running a second after the signal: {}",
                                                  fmt::join(running, " "));
      vyr_support::testing::let_waiting_tools_go_on(dir.path() / "resume", left);
      EXPECT_EQ(vyr_support::testing::names_starting(dir.path(), "late."), std::vector<std::string>{});
      // Each child that did not end as its tool did, as it ends.
      std::vector<std::string> otherwise;
      for (const std::vector<pid_t>& line : told) {
        if (c.child_ending != 0 && c.child_ending != c.tool_ending) {
          otherwise.push_back(
              fmt::format("{}: signal {} ({})", line.back(), c.child_ending, ::strsignal(c.child_ending)));
        }
      }
      std::vector<std::string> reaped = left.reaped_not_by(c.tool_ending);
      std::ranges::sort(otherwise);
      std::ranges::sort(reaped);
      EXPECT_EQ(reaped, otherwise);
    }
  }
}

// What running `command` through sh as a tool says, in a child process
// that leads a session of its own whose terminal (a pseudo-terminal, under
// `stty tostop`) is its standard input and error: "ok" or the run's error,
// then "|" and what reached the terminal. Empty when the child gives no
// answer within ten seconds (the tool stopped on the terminal).
std::string on_a_terminal(const std::string& command) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "no pipe";
  LeftProcesses left;
  const pid_t child = vyr_support::testing::fork_child([&] {
    ::close(answer[0]);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios modes{};
    const bool ready = ::setsid() > 0 && terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0;
    const int side = ready ? ::open(::ptsname(terminal), O_RDWR) : -1;
    if (side < 0 || ::ioctl(side, TIOCSCTTY, 0) != 0 || ::tcgetattr(side, &modes) != 0) ::_exit(2);
    modes.c_lflag |= TOSTOP;
    if (::tcsetattr(side, TCSANOW, &modes) != 0 || ::dup2(side, 0) < 0 || ::dup2(side, 2) < 0) ::_exit(2);
    const auto r = vyr_elf::run({"/bin/sh", {"-c", command}, -1}, "sh");
    std::string said = r ? "ok" : r.error().message();
    said += "|";
    // What the tool wrote reaches the terminal's other side before this end.
    const bool ended = ::write(side, "#", 1) == 1;
    std::string text;
    pollfd readable{terminal, POLLIN, 0};
    while (ended && !text.ends_with("#") && ::poll(&readable, 1, 5000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    said += text.substr(0, text.size() - (text.ends_with("#") ? 1 : 0));
    const bool sent = ::write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    return sent ? 0 : 3;
  });
  ::close(answer[1]);
  left.watch_run(child);
  std::string said;
  pollfd readable{answer[0], POLLIN, 0};
  while (::poll(&readable, 1, 10000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(answer[0]);
  return said;
}

// A tool runs in a process group of its own, outside the terminal's
// foreground group: under `stty tostop` it still writes its messages to the
// terminal instead of stopping there for good, and its read of the
// terminal fails instead of stopping it.
TEST(RunningTools, AToolOutsideTheTerminalsForegroundGroupDoesNotStopOnIt) {
  EXPECT_EQ(on_a_terminal("echo message >&2"), "ok|message\r\n");
  EXPECT_EQ(on_a_terminal("exec head -c 1 2>/dev/null"), "tool failed: sh exited with exit status: 1|");
}

}  // namespace
