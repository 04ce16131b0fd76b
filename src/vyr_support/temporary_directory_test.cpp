#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
// process that ended, whatever it held, and a lock being made that no
// process holds (its maker was killed before it named it), and keeps one
// whose lock is held, a lock being made that is held, and anything not of
// those names.
TEST(AwayPlaces, TheSweepRemovesOnlyWhatEndedProcessesLeft) {
  const vyr_support::testing::ScopedDirectory parent;
  const auto make_place = [&](const std::string& name) {
    fs::create_directories(parent / name / "sub");
    std::ofstream(parent / name / "sub" / "file") << "left";
    std::ofstream(parent / (name + ".lock")) << "";
  };
  make_place("p1-ended");
  make_place("p2-alive");
  std::ofstream(parent / ".pending-ended") << "";
  std::ofstream(parent / ".pending-held") << "";
  std::ofstream(parent / ".other.lock") << "";
  fs::create_directory(parent / "not-a-place");
  std::vector<int> held;
  for (const char* name : {"p2-alive.lock", ".pending-held"}) {
    held.push_back(::open((parent / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }

  vyr_support::testing::away::sweep(parent.path());
  for (const int fd : held) ::close(fd);

  EXPECT_EQ(vyr_support::testing::entry_names(parent.path()),
            (std::vector<std::string>{".other.lock", ".pending-held", "not-a-place", "p2-alive", "p2-alive.lock"}));
}

// A process's place: a directory every user may search, beside the lock
// the process holds.
void expect_a_place_of_this_process(const fs::path& place) {
  struct stat st {};
  ASSERT_EQ(::stat(place.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const int fd = ::open((place.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A place is made only in root's own directory (every user may search it,
// no other may write it), made if it is not there; anything else at the
// parent's name (another user's directory, a directory others may write, a
// link, a file) stays as it was and no place is made, so the tests work in
// /tmp itself. A place made is removed with its lock when it goes, the
// parent left empty.
TEST(AwayPlaces, APlaceIsMadeOnlyInRootsOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's tests need a place out of their temporary directory";
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent)> plant;
    bool made;
  };
  const auto directory = [](mode_t mode, uid_t owner) {
    return [mode, owner](const fs::path& parent) {
      fs::create_directory(parent);
      ASSERT_EQ(::chmod(parent.c_str(), mode), 0);
      ASSERT_EQ(::chown(parent.c_str(), owner, owner), 0);
    };
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      {"root's directory", directory(0755, 0), true},
      {"root's directory its group may write", directory(0775, 0), false},
      {"root's directory others may write", directory(0757, 0), false},
      {"root's sticky directory everyone may write", directory(01777, 0), false},
      {"another user's directory", directory(0755, 65534), false},
      {"a link to root's directory",
       [](const fs::path& parent) {
         fs::create_directory(parent.string() + "-target");
         ASSERT_EQ(::chmod((parent.string() + "-target").c_str(), 0755), 0);
         fs::create_symlink(parent.filename().string() + "-target", parent);
       },
       false},
      {"a file", [](const fs::path& parent) { std::ofstream(parent) << "a file"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vyr_support::testing::ScopedDirectory dir;
    const fs::path parent = dir / "away";
    c.plant(parent);
    const std::string before = vyr_support::testing::tree_state(dir.path());
    {
      const vyr_support::testing::away::Place place(parent);
      if (!c.made) {
        EXPECT_EQ(place.path(), fs::path());
        EXPECT_EQ(vyr_support::testing::tree_state(dir.path()), before);
        continue;
      }
      EXPECT_EQ(place.path().parent_path(), parent);
      expect_a_place_of_this_process(place.path());
    }
    EXPECT_TRUE(vyr_support::testing::away::is_roots_own(parent));
    EXPECT_EQ(vyr_support::testing::entry_names(parent), std::vector<std::string>{});
  }
}

// A test run as root whose temporary directory another user cannot reach
// works in a place of its own process under /tmp when /tmp/vyr-tests-away
// is root's own directory, else in /tmp itself, whatever another user put
// at that name; the same place for the life of the process.
TEST(AwayPlaces, AProcesssPlaceIsUnderRootsOwnDirectoryOrTmpItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's tests need a place out of their temporary directory";
  const fs::path place = vyr_support::testing::away_place();
  if (vyr_support::testing::away::is_roots_own(vyr_support::testing::away::parent)) {
    EXPECT_EQ(place.parent_path(), vyr_support::testing::away::parent);
    expect_a_place_of_this_process(place);
  } else {
    EXPECT_EQ(place, fs::path("/tmp"));
  }
  EXPECT_EQ(vyr_support::testing::away_place(), place);
}

}  // namespace
