// Standard output's end-of-run check, each case in a process of its own
// whose standard output is the full device: a failed write is remembered
// with its reason from the moment it happens, and a failure that only the
// streams' state tells of still fails the check.
#include "vyr_e2e_test/standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

namespace {

namespace standard_output = vyr_e2e_test::standard_output;

// Puts the full device on standard output, writes as `writes` does, and
// ends with status 0 when `finish` succeeds, else 3 with its error on
// standard error.
[[noreturn]] void finish_on_the_full_device(const std::function<void()>& writes) {
  std::fflush(stdout);  // what the test framework wrote before
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0 || ::dup2(full, 1) < 0) std::_Exit(4);
  writes();
  auto finished = standard_output::finish();
  if (finished) std::_Exit(0);
  std::fputs((vyr_support::error_chain_text(finished.error()) + "\n").c_str(), stderr);
  std::_Exit(3);
}

TEST(StandardOutput, FinishReportsAFailedWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string no_space = "^write standard output: No space left on device \\(os error 28\\)\n$";
  // Only the streams' error state tells of a line whose failed flush is
  // over: the system's reason is gone by then.
  const std::string only_the_state = "^write standard output: Input/output error \\(os error 5\\)\n$";
  struct Case {
    const char* name;
    std::function<void()> writes;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nothing written", [] {}, 0, ""},
      {"a result line", [] { standard_output::write("result=1\n"); }, 3, no_space},
      {"an empty write", [] { standard_output::write(""); }, 0, ""},
      {"a line left in the C stream's buffer", [] { std::fputs("result=1\n", stdout); }, 3, no_space},
      {"a line flushed through the C stream",
       [] {
         std::fputs("result=1\n", stdout);
         std::fflush(stdout);
       },
       3, only_the_state},
      {"a line flushed through std::cout", [] { std::cout << "result=1\n" << std::flush; }, 3, only_the_state},
      {"a line through std::cout, then a result line",
       [] {
         std::cout << "result=1\n" << std::flush;
         standard_output::write("result=2\n");
       },
       3, no_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(finish_on_the_full_device(c.writes), ::testing::ExitedWithCode(c.status), c.error);
  }
}

// A result line is on the descriptor as soon as it is written, for a
// reader such as a pipe to see while the run goes on.
TEST(StandardOutput, ALineReachesTheDescriptorAtOnce) {
  std::fflush(stdout);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  const int saved = ::dup(1);
  ASSERT_GE(::dup2(ends[1], 1), 0);
  standard_output::write("result=1\n");
  char buffer[64] = {};
  const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
  ::dup2(saved, 1);
  for (int fd : {saved, ends[0], ends[1]}) ::close(fd);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "result=1\n");
}

}  // namespace
