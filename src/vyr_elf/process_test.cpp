#include "vyr_elf/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/error.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_support::testing::ScopedDirectory;

TEST(Run, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  ScopedDirectory dir;
  auto out_path = dir / "out.txt";
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Shell syntax stays literal text: no expansion, no word splitting, no command.
  vyr_elf::Command c{"/usr/bin/printf", {"%s|", "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "a b", "$(touch x)", "*"}, fd};
  auto r = vyr_elf::run(c, "printf");
  close(fd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vyr_elf::testing::read_text(out_path), "-DWORKER_ARGUMENTS=$m3,$m2,$m4|a b|$(touch x)|*|");
}

TEST(Run, FailedExitIsAToolErrorWithTheStatus) {
  auto r = vyr_elf::run({"/bin/false", {}, -1}, "tam-objdump extract");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool failed: tam-objdump extract exited with exit status: 1");
}

// A program that cannot be started is an I/O error over what was started
// and the system's reason: one missing, one that may not be executed, and
// one the system has no process for (no more processes for this user),
// which alone is a start that lacked a process.
TEST(Run, AProgramThatCannotStartIsAnIoErrorWithTheSystemsReason) {
  ScopedDirectory dir;
  const std::filesystem::path not_executable = dir / "not-executable";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  std::filesystem::permissions(not_executable,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::filesystem::path program;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir / "missing-tool", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto r = vyr_elf::run({c.program, {}, -1}, "tamc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Io);
    EXPECT_EQ(vyr_support::error_report(r.error()),
              fmt::format("Error: I/O error: start {0}\n\nCaused by:\n    0: start {0}\n    1: {1}", c.program.string(),
                          c.reason));
    EXPECT_FALSE(vyr_elf::start_lacked_a_process(r.error()));
  }

  // Root is not held to the process limit: the child becomes user nobody.
  const std::string report = vyr_support::testing::in_child([] {
    if (::geteuid() == 0) vyr_support::testing::become_user(65534);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("no limit");
    const auto started = vyr_elf::run({"/bin/true", {}, -1}, "true");
    if (started) return std::string("started");
    return fmt::format("{} lacked a process: {}", vyr_support::error_report(started.error()),
                       vyr_elf::start_lacked_a_process(started.error()));
  });
  EXPECT_EQ(report, "Error: I/O error: start /bin/true\n\nCaused by:\n    0: start /bin/true\n    1: Resource "
                    "temporarily unavailable (os error 11) lacked a process: true");
}

// Only a start's own EAGAIN is a start that lacked a process: not another
// reason to fail a start, not a read that would block, not a context that
// merely begins with the same letters, not a described refusal.
TEST(Run, OnlyAStartThatFailedWithEagainLackedAProcess) {
  using vyr_support::files::failed_on;
  struct Case {
    vyr_elf::ElfError error;
    bool lacked;
  };
  const std::vector<Case> cases = {
      {failed_on("start", "/sdk/bin/tamc", EAGAIN), true},
      {failed_on("start", "/sdk/bin/tamc", ENOMEM), false},
      {failed_on("read", "/cache/kernel.o", EAGAIN), false},
      {failed_on("started", "/sdk/bin/tamc", EAGAIN), false},
      {vyr_support::files::IoError::from_errno(EAGAIN), false},
      {vyr_support::files::IoError::other("start /sdk/bin/tamc"), false},
      {vyr_elf::ElfError::tool("start /sdk/bin/tamc"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyr_support::error_report(c.error));
    EXPECT_EQ(vyr_elf::start_lacked_a_process(c.error), c.lacked);
  }
}

// A tool started from a thread that blocks every signal, as a thread with a
// device open does, still ends by the signals that end it. The signals are
// at their default actions, as the tool would inherit a caller's ignoring
// them.
TEST(Run, AToolEndsByASignalWhateverTheCallingThreadBlocks) {
  struct Case {
    const char* kill;
    bool caller_blocks;
    const char* error;
  };
  const Case cases[] = {
      {"kill -INT $$", true, "tool failed: sh exited with signal: 2 (SIGINT)"},
      {"kill -TERM $$", true, "tool failed: sh exited with signal: 15 (SIGTERM)"},
      {"kill -INT $$", false, "tool failed: sh exited with signal: 2 (SIGINT)"},
  };
  const vyr_support::testing::DefaultActions by_default({SIGINT, SIGTERM});
  for (const Case& c : cases) {
    std::expected<void, vyr_elf::ElfError> r;
    std::thread caller([&] {
      sigset_t all;
      sigfillset(&all);
      if (c.caller_blocks) pthread_sigmask(SIG_BLOCK, &all, nullptr);
      r = vyr_elf::run({"/bin/sh", {"-c", c.kill}, -1}, "sh");
    });
    caller.join();
    ASSERT_FALSE(r) << c.kill;
    EXPECT_EQ(r.error().message(), c.error) << c.kill << (c.caller_blocks ? ", every signal blocked" : "");
  }
}

// A command given a working directory runs in the directory its
// descriptor holds, an O_PATH one too, wherever that directory has been
// moved since: what it makes by a relative name lands there, and nothing
// lands in a directory put at its former name.
TEST(Run, AToolRunsInTheDirectoryItsDescriptorHoldsWhereverItMoved) {
  ScopedDirectory dir;
  fs::create_directory(dir / "build");
  for (const int flags : {O_PATH | O_DIRECTORY, O_RDONLY | O_DIRECTORY}) {
    SCOPED_TRACE(flags);
    const int held = ::open((dir / "build").c_str(), flags | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::rename((dir / "build").c_str(), (dir / "moved").c_str()), 0);
    fs::create_directory(dir / "build");
    const auto r = vyr_elf::run({"/bin/sh", {"-c", "echo made > made"}, -1, held}, "sh");
    ::close(held);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(vyr_elf::testing::read_text(dir / "moved" / "made"), "made\n");
    EXPECT_TRUE(fs::is_empty(dir / "build"));
    fs::remove_all(dir / "moved");
  }
}

TEST(Run, ExitStatusTexts) {
  EXPECT_EQ(vyr_elf::exit_status_text(W_EXITCODE(2, 0)), "exit status: 2");
  EXPECT_EQ(vyr_elf::exit_status_text(W_EXITCODE(0, 0)), "exit status: 0");
  EXPECT_EQ(vyr_elf::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(vyr_elf::exit_status_text(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
