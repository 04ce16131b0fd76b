#include "vyr_elf/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"

namespace {

using vyr_elf::testing::ScratchDir;

TEST(Run, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  ScratchDir dir;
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

TEST(Run, ProgramThatCannotStartIsAnIoError) {
  ScratchDir dir;
  auto r = vyr_elf::run({dir / "missing-tool", {}, -1}, "tamc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Io);
  EXPECT_EQ(vyr_support::error_chain_text(r.error()),
            fmt::format("I/O error: start {0}: No such file or directory (os error 2)",
                        (dir / "missing-tool").string()));
}

TEST(Run, ExitStatusTexts) {
  EXPECT_EQ(vyr_elf::exit_status_text(W_EXITCODE(2, 0)), "exit status: 2");
  EXPECT_EQ(vyr_elf::exit_status_text(W_EXITCODE(0, 0)), "exit status: 0");
  EXPECT_EQ(vyr_elf::exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(vyr_elf::exit_status_text(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
