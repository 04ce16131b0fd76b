#include "vyr_support/files/shared_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/files/error.hpp"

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

// Whether the shared file `path` is found, or the refusal.
std::string found(const fs::path& path) {
  auto target = shared_file_target(path, "open lock " + path.string());
  return target ? "" : vyr_support::error_report(target.error());
}

// What the system itself says to an open of `path` as open_shared_file
// makes it (read and write, made when new), in the same form.
std::string system_open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return vyr_support::error_report(os_failure("open lock " + path.string(), errno));
  ::close(fd);
  return "";
}

struct OpenCase {
  std::string name;
  std::string reason;  // empty: found
};

// Each case is found or refused with its reason, the one an open of the
// path gets from the system too; nothing is made where a refusal stands.
std::string check_cases(const fs::path& d, const std::vector<OpenCase>& cases) {
  std::string mismatches;
  for (const OpenCase& c : cases) {
    const fs::path path = d / c.name;
    const std::string expected =
        c.reason.empty() ? "" : fmt::format("Error: open lock {}\n\nCaused by:\n    {}", path.string(), c.reason);
    const std::string refusal = found(path);
    const std::string system = system_open(path);
    if (refusal != expected || system != expected) {
      mismatches += fmt::format("{}: found \"{}\", the system \"{}\"; ", c.name, refusal, system);
    }
  }
  return mismatches;
}

// A file the open would refuse is refused where it is found, in the
// open's own words, and in the open's order: a directory whatever its
// permissions, then what the user may not read and write, then a socket.
// A file the user may read and write is found, a FIFO among them (an open
// for reading and writing does not wait), and a new name in a directory
// the user may write.
TEST(SharedFile, WhatTheOpenWouldRefuseIsRefusedWhereTheFileIsFound) {
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  helpers::ScopedDirectory scoped(helpers::reachable_place(65534));
  const fs::path d = scoped.path();
  fs::create_directory(d / "directory");
  const helpers::BoundSocket socket(d / "socket");
  ASSERT_EQ(::chmod((d / "socket").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "fifo").c_str(), 0666), 0);
  std::ofstream(d / "lock") << "notes";
  ASSERT_EQ(::chmod((d / "lock").c_str(), 0666), 0);
  const std::vector<OpenCase> cases = {
      {"directory", "Is a directory (os error 21)"},
      {"socket", "No such device or address (os error 6)"},
      {"fifo", ""},
      {"lock", ""},
      {"new", ""},
  };
  EXPECT_EQ(check_cases(d, cases), "");
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
  // As another user: root's files that user may not read and write, a
  // directory the user may not make a name in; a directory is still one.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  std::ofstream(d / "private") << "root's";
  ASSERT_EQ(::chmod((d / "private").c_str(), 0600), 0);
  std::ofstream(d / "read-only") << "root's";
  ASSERT_EQ(::chmod((d / "read-only").c_str(), 0644), 0);
  fs::create_directory(d / "closed");
  const helpers::BoundSocket closed_socket(d / "closed-socket");
  ASSERT_EQ(::chmod((d / "closed-socket").c_str(), 0644), 0);
  fs::create_directory(d / "open");
  ASSERT_EQ(::chmod((d / "open").c_str(), 0777), 0);
  const std::string denied = "Permission denied (os error 13)";
  const std::vector<OpenCase> as_nobody = {
      {"directory", "Is a directory (os error 21)"},
      {"private", denied},
      {"read-only", denied},
      {"closed/new", denied},
      {"closed-socket", denied},
      {"socket", "No such device or address (os error 6)"},
      {"lock", ""},
      {"fifo", ""},
      {"open/new", ""},
  };
  EXPECT_EQ(helpers::as_user(65534, [&] { return check_cases(d, as_nobody); }), "");
  EXPECT_FALSE(fs::exists(d / "closed" / "new"));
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
