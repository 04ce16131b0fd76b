#include "vyr_support/files/interrupt_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace interrupt_cleanup_test {

using vyr_support::files::InterruptCleanup;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

// A new file `name` in `dir` holding `text`, open; -1 when it cannot be made.
int created(const fs::path& dir, const std::string& name, const std::string& text) {
  const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  return fd;
}

std::string text_in(const fs::path& path) {
  const auto bytes = helpers::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// What a child process does with its cleanup before it raises SIGINT:
// false when it could not set the case up. Its files stay open until it
// ends, so no later file takes an inode of theirs.
using Arrangement = std::function<bool(const fs::path& dir, InterruptCleanup& cleanup)>;

// Runs `arrange` in a child process whose SIGINT has its default action
// and is not blocked, then raises SIGINT there; the child's wait status
// (exit status 2 when the case could not be set up, 3 when the signal did
// not end it).
int interrupted_status(const fs::path& dir, const Arrangement& arrange) {
  const pid_t child = helpers::fork_child([&] {
    helpers::end_by_default({SIGINT});
    InterruptCleanup cleanup;
    if (!arrange(dir, cleanup)) return 2;
    ::raise(SIGINT);
    return 3;
  });
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// SIGINT under its default action removes the armed name only while it
// names the file armed, and then ends the process by SIGINT: a file put at
// that name since (another process's), a link there to the armed file, a
// name armed before the last arming and a disarmed one stay.
TEST(InterruptCleanup, RemovesTheArmedNameOnlyWhileItNamesTheFileArmed) {
  struct Case {
    std::string label;
    Arrangement arrange;
    std::vector<std::string> left;  // the names the directory holds afterwards
    std::string text_of_t;          // what "t" then holds, when it is left
  };
  const std::vector<Case> cases = {
      {"the file armed",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         cleanup.arm(dir / "t", fd);
         return fd >= 0;
       },
       {},
       ""},
      {"another file renamed over the name",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         cleanup.arm(dir / "t", fd);
         return fd >= 0 && created(dir, "other", "theirs") >= 0 && ::rename((dir / "other").c_str(), (dir / "t").c_str()) == 0;
       },
       {"t"},
       "theirs"},
      {"the file moved away and another made at the name",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         cleanup.arm(dir / "t", fd);
         return fd >= 0 && ::rename((dir / "t").c_str(), (dir / "moved").c_str()) == 0 &&
                created(dir, "t", "theirs") >= 0;
       },
       {"moved", "t"},
       "theirs"},
      {"a link at the name to the file armed",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         cleanup.arm(dir / "t", fd);
         return fd >= 0 && ::rename((dir / "t").c_str(), (dir / "moved").c_str()) == 0 &&
                ::symlink("moved", (dir / "t").c_str()) == 0;
       },
       {"moved", "t"},
       "mine"},
      {"disarmed",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         cleanup.arm(dir / "t", fd);
         cleanup.disarm();
         return fd >= 0;
       },
       {"t"},
       "mine"},
      {"armed again with another file",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int first = created(dir, "t", "first");
         cleanup.arm(dir / "t", first);
         const int second = created(dir, "second", "second");
         cleanup.arm(dir / "second", second);
         return first >= 0 && second >= 0;
       },
       {"t"},
       "first"},
      {"armed by a relative name, the working directory changed since",
       [](const fs::path& dir, InterruptCleanup& cleanup) {
         const int fd = created(dir, "t", "mine");
         if (fd < 0 || ::chdir(dir.c_str()) != 0) return false;
         cleanup.arm("t", fd);
         return ::chdir("/") == 0;
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    const int status = interrupted_status(dir.path(), c.arrange);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(helpers::entry_names(dir.path()), c.left);
    if (!c.text_of_t.empty()) {
      EXPECT_EQ(text_in(dir.path() / "t"), c.text_of_t);
    }
  }
}

}  // namespace interrupt_cleanup_test
