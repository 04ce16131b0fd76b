// The test helpers that run a check in a forked child end the child
// whatever the check does: a child that returned into the test runner would
// run the rest of the tests in it, as whatever user it had become.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"

namespace {

namespace helpers = vyr_support::testing;

// Sends this process's standard output and error to /dev/null: for a child
// whose failure is the point of the test.
void quiet() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
}

TEST(InChild, TheChecksResultComesBack) {
  EXPECT_EQ(helpers::in_child([] { return std::string("seen"); }), "seen");
  EXPECT_EQ(helpers::in_child([] { return std::string(); }), "");
}

// What a check threw is named, under the caller's label; a throw of no
// standard type says so.
TEST(InChild, ACheckThatThrowsEndsItsChild) {
  EXPECT_EQ(helpers::in_child(
                []() -> std::string {
                  quiet();
                  throw std::runtime_error("no such file");
                },
                "as_user"),
            "as_user: the check threw: no such file");
  EXPECT_EQ(helpers::in_child([]() -> std::string {
              quiet();
              throw 3;
            }),
            "in_child: the check threw: an exception of no standard type");
}

// A gtest check that fails in the child, where gtest cannot count it,
// fails the result even though the check returned.
TEST(InChild, AFailedGtestCheckInTheChildFailsTheResult) {
  EXPECT_EQ(helpers::in_child([] {
              quiet();
              ADD_FAILURE() << "in the child";
              return std::string("seen");
            }),
            "in_child: a gtest check failed in the child");
}

// A child that ends otherwise is named so.
TEST(InChild, AChildThatEndsOtherwiseFails) {
  EXPECT_EQ(helpers::in_child([]() -> std::string { ::_exit(2); }), "in_child: the child failed");
}

// fork_child's child ends with the work's status, child_threw when it
// threw, and child_check_failed when it returned 0 after a failed gtest
// check (but the work's own status when that is not 0).
TEST(ForkChild, TheChildEndsWithTheWorksStatusWhateverItDoes) {
  const auto status_of = [](const std::function<int()>& work) {
    const pid_t child = helpers::fork_child(work);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(status_of([] { return 0; }), 0);
  EXPECT_EQ(status_of([] { return 7; }), 7);
  EXPECT_EQ(status_of([]() -> int {
              quiet();
              throw std::runtime_error("thrown");
            }),
            helpers::child_threw);
  EXPECT_EQ(status_of([] {
              quiet();
              ADD_FAILURE() << "in the child";
              return 0;
            }),
            helpers::child_check_failed);
  EXPECT_EQ(status_of([] {
              quiet();
              ADD_FAILURE() << "in the child";
              return 7;
            }),
            7);
}

}  // namespace
