#include "vyr_support/files/shared_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vyr_support/testing/files.hpp"

namespace shared_file_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

std::string opened(const fs::path& path) {
  auto fd = open_shared_file(path, "open lock " + path.string());
  if (!fd) return vyr_support::error_report(fd.error());
  ::close(*fd);
  return "";
}

TEST(SharedFile, OpenedOrMadeNeverTruncated) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  std::ofstream(d / "lock") << "notes";
  EXPECT_EQ(opened(d / "lock"), "");
  const auto bytes = helpers::file_bytes(d / "lock");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "notes");
  EXPECT_EQ(opened(d / "new"), "");
  EXPECT_TRUE(fs::is_regular_file(d / "new"));
  // This user's dangling link makes its target.
  fs::create_symlink("target", d / "dangling");
  EXPECT_EQ(opened(d / "dangling"), "");
  EXPECT_TRUE(fs::is_regular_file(d / "target"));
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  EXPECT_EQ(opened(d / "missing" / "lock"),
            fmt::format("Error: open lock {}/missing/lock\n\nCaused by:\n    No such file or directory (os error 2)",
                        d.string()));
}

// A name with "/" after it is a directory's, existing or not: nothing is
// made, and an existing lock is left alone.
TEST(SharedFile, APathEndingInASlashIsRefused) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  std::ofstream(d / "lock") << "notes";
  for (const std::string name : {"new/", "lock/", "new//"}) {
    const fs::path path = d / name;
    EXPECT_EQ(opened(path), fmt::format("Error: open lock {}\n\nCaused by:\n    Is a directory (os error 21)",
                                        path.string()));
  }
  EXPECT_EQ(helpers::entry_names(d), std::vector<std::string>{"lock"});
  const auto bytes = helpers::file_bytes(d / "lock");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "notes");
}

TEST(SharedFile, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  helpers::ScopedDirectory scoped;
  const fs::path shared = scoped.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(scoped.path() / "victim", shared / "lock");
  ASSERT_EQ(::lchown((shared / "lock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(opened(shared / "lock"),
            fmt::format("Error: open lock {0}/lock\n\nCaused by:\n    symbolic link \"{0}/lock\" is owned by user "
                        "\"nobody\" in the sticky, world-writable directory \"{0}\"; it is not followed",
                        shared.string()));
  EXPECT_FALSE(fs::exists(scoped.path() / "victim"));
}

}  // namespace shared_file_test
