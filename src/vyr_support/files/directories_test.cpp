#include "vyr_support/files/directories.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace directories_test
