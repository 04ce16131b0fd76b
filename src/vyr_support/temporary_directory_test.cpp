#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vyr_support/temporary_directory.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

namespace fs = std::filesystem;

// Sets TMPDIR (or unsets it) for its life and puts the caller's back.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::optional<std::string>& value) {
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirScope() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

 private:
  std::optional<std::string> before_;
};

// An empty TMPDIR is taken as unset, as the tool and mktemp take it.
TEST(TemporaryDirectory, IsTmpdirUnlessItIsUnsetOrEmpty) {
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/mine", "/var/tmp/mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    const TmpdirScope scope(c.tmpdir);
    EXPECT_EQ(vyr_support::temporary_directory(), c.expected);
  }
}

// The sweep of the places under /tmp removes the directory (and lock) of a
// process that ended, whatever it held, and keeps one whose lock is held,
// a lock being made, and anything not of a place's name.
TEST(AwayPlaces, TheSweepRemovesOnlyWhatEndedProcessesLeft) {
  const vyr_support::testing::ScopedDirectory parent;
  const auto make_place = [&](const std::string& name) {
    fs::create_directories(parent / name / "sub");
    std::ofstream(parent / name / "sub" / "file") << "left";
    std::ofstream(parent / (name + ".lock")) << "";
  };
  make_place("p1-ended");
  make_place("p2-alive");
  std::ofstream(parent / ".pending-abcdef") << "";
  fs::create_directory(parent / "not-a-place");
  const int held = ::open((parent / "p2-alive.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  vyr_support::testing::away::sweep(parent.path());
  ::close(held);

  EXPECT_EQ(vyr_support::testing::entry_names(parent.path()),
            (std::vector<std::string>{".pending-abcdef", "not-a-place", "p2-alive", "p2-alive.lock"}));
}

// A test run as root whose temporary directory another user cannot reach
// works in a place of its own process under /tmp, which every user may
// search and which holds its lock while the process lives.
TEST(AwayPlaces, AProcesssPlaceIsSearchableAndLocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's tests need a place out of their temporary directory";
  const fs::path place = vyr_support::testing::away_place();
  ASSERT_NE(place, fs::path("/tmp")) << "no place could be made under /tmp";
  EXPECT_EQ(place.parent_path(), vyr_support::testing::away::parent);
  struct stat st {};
  ASSERT_EQ(::stat(place.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const int fd = ::open((place.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_EQ(vyr_support::testing::away_place(), place);
}

}  // namespace
