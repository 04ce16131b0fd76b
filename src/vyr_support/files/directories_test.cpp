#include "vyr_support/files/directories.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ios>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyr_support/testing/files.hpp"

namespace directories_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

std::string made(const fs::path& path, size_t count) {
  auto target = find_output_target(path);
  if (!target) return vyr_support::error_report(target.error());
  auto done = make_directories(path, *target, count);
  return done ? "" : vyr_support::error_report(done.error());
}

TEST(Directories, TheMissingNamesAreMadeBelowTheExistingDirectory) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  fs::create_directory(d / "sub");
  fs::create_symlink("sub", d / "D");
  // Through this user's link; the last name is the output's own.
  EXPECT_EQ(made(d / "D" / "a" / "b" / "file", 2), "");
  EXPECT_TRUE(fs::is_directory(d / "sub" / "a" / "b"));
  EXPECT_FALSE(fs::exists(d / "sub" / "a" / "b" / "file"));
  EXPECT_EQ(made(d / "sub" / "a" / "b" / "c", 3), "");  // two exist by now
  EXPECT_TRUE(fs::is_directory(d / "sub" / "a" / "b" / "c"));
  EXPECT_EQ(made(d / "nothing", 0), "");
  EXPECT_FALSE(fs::exists(d / "nothing"));
  EXPECT_TRUE(make_directory_path(d / "x" / "y"));
  EXPECT_TRUE(fs::is_directory(d / "x" / "y"));
  EXPECT_TRUE(make_directory_path(d / "x" / "y"));
  std::ofstream(d / "file") << "x";
  auto not_directory = make_directory_path(d / "file");
  ASSERT_FALSE(not_directory);
  EXPECT_EQ(vyr_support::error_report(not_directory.error()),
            fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a regular file, not a directory",
                        (d / "file").string()));
}

// Every directory made for an output takes mode 0777 less the umask, as
// mkdir -p gives it: under a umask that clears nothing, the usual one, one
// that leaves the group reading, and a private one.
TEST(Directories, NewDirectoriesTakeMode0777LessTheUmask) {
  for (const mode_t mask : {0000u, 0022u, 0027u, 0077u}) {
    helpers::ScopedDirectory scoped;
    const fs::path d = scoped.path();
    const mode_t earlier = ::umask(mask);
    const std::string output = made(d / "a" / "b" / "file", 2);
    const bool path_made = make_directory_path(d / "c" / "e").has_value();
    ::umask(earlier);
    ASSERT_EQ(output, "") << std::oct << mask;
    ASSERT_TRUE(path_made) << std::oct << mask;
    for (const fs::path& directory : {d / "a", d / "a" / "b", d / "c", d / "c" / "e"}) {
      struct stat status{};
      ASSERT_EQ(::stat(directory.c_str(), &status), 0) << directory;
      EXPECT_EQ(status.st_mode & 07777, 0777 & ~mask) << directory << " under the umask " << std::oct << mask;
    }
  }
}

// A name that turned into a link since the walk, on the existing part of
// the path or among the new names, is not followed: nothing is made where
// it leads.
TEST(Directories, ALinkPutOnTheWayIsNotFollowed) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  fs::create_directory(d / "elsewhere");
  fs::create_directory(d / "existing");
  const fs::path path = d / "existing" / "new" / "file";
  auto target = find_output_target(path);
  ASSERT_TRUE(target);
  fs::create_directory_symlink(d / "elsewhere", d / "new-link");
  fs::rename(d / "existing", d / "moved");
  fs::create_directory_symlink(d / "moved", d / "existing");
  auto existing = make_directories(path, *target, 1);
  ASSERT_FALSE(existing);
  EXPECT_EQ(vyr_support::error_report(existing.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", path.string()));
  fs::remove(d / "existing");
  fs::rename(d / "moved", d / "existing");
  fs::create_directory_symlink(d / "elsewhere", d / "existing" / "new");
  auto missing = make_directories(path, *target, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(vyr_support::error_report(missing.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", path.string()));
  EXPECT_TRUE(helpers::entry_names(d / "elsewhere").empty());
}

// The directory a path leads to, opened after its missing names are made
// with the mode asked for: the descriptor is that directory, an existing
// one is opened as it is, and a file that is not a directory is refused.
TEST(Directories, OpenedPathIsTheDirectoryMadeOrFound) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  const auto same_directory = [](int fd, const fs::path& path) {
    struct stat opened{};
    struct stat named{};
    const bool same = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    ::close(fd);
    return same;
  };
  const mode_t mask = ::umask(022);
  auto made = open_directory_path(d / "a" / "b", 0700);
  auto usual = open_directory_path(d / "c");
  ::umask(mask);
  ASSERT_TRUE(made) << vyr_support::error_report(made.error());
  EXPECT_TRUE(same_directory(*made, d / "a" / "b"));
  ASSERT_TRUE(usual);
  EXPECT_TRUE(same_directory(*usual, d / "c"));
  for (const auto& [path, mode] : {std::pair{d / "a", 0700u}, std::pair{d / "a" / "b", 0700u}, std::pair{d / "c", 0755u}}) {
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
  }
  fs::create_symlink("a", d / "mine");
  auto through_link = open_directory_path(d / "mine" / "b");
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(same_directory(*through_link, d / "a" / "b")) << "this user's link, which the rule follows";
  std::ofstream(d / "file") << "x";
  for (const fs::path& path : {d / "file", d / "file" / "below"}) {
    auto refused = open_directory_path(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(vyr_support::error_report(refused.error()),
              fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", path.string()));
  }
}

// As root in a sticky, world-writable directory: another user's link on the
// way is refused, naming it, and nothing is made where it leads.
TEST(Directories, OpenedPathRefusesAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  fs::create_directory(d / "shared");
  ASSERT_EQ(::chmod((d / "shared").c_str(), 01777), 0);
  fs::create_directory(d / "victim");
  fs::create_directory_symlink(d / "victim", d / "shared" / "dir");
  ASSERT_EQ(::lchown((d / "shared" / "dir").c_str(), 65534, 65534), 0);
  const fs::path path = d / "shared" / "dir" / "kc" / "entry";
  auto refused = open_directory_path(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vyr_support::error_report(refused.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    symbolic link \"{}\" is owned by user \"nobody\" in the "
                        "sticky, world-writable directory \"{}\"; it is not followed",
                        path.string(), (d / "shared" / "dir").string(), (d / "shared").string()));
  EXPECT_TRUE(helpers::entry_names(d / "victim").empty());
}

}  // namespace directories_test
