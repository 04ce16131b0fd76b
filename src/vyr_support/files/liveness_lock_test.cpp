#include "vyr_support/files/liveness_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace liveness_lock_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;
using helpers::MakerProcess;

constexpr uid_t nobody = 65534;

using Opened = helpers::OpenedDirectory;

// Whether another open of `path` gets its lock without waiting: the lock
// conflicts between open files, also within one process.
bool lock_is_free(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The file is made at its name with the mode asked (before the umask),
// close-on-exec, open for writing, and locked from the first moment it is
// seen; closing its descriptor frees the lock.
TEST(LivenessLock, CreatesTheFileLockedAtItsName) {
  helpers::ScopedDirectory dir;
  const helpers::UmaskScope umask(022);
  const Opened directory(dir.path());
  auto fd = create_locked_file(directory.fd(), "held", 0666);
  ASSERT_TRUE(fd) << fd.error();
  struct stat status{};
  ASSERT_EQ(::lstat((dir.path() / "held").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::write(*fd, "x", 1), 1);
  EXPECT_FALSE(lock_is_free(dir.path() / "held"));
  EXPECT_EQ(lock_of_ended_maker(directory.fd(), "held"), std::nullopt);
  ::close(*fd);
  EXPECT_TRUE(lock_is_free(dir.path() / "held"));
}

// A name taken by anything (another namespace's run may have made it) is
// EEXIST, and what is there stays as it was; a missing directory is the
// system's error.
TEST(LivenessLock, ATakenNameIsRefusedAndLeftAsItIs) {
  helpers::ScopedDirectory dir;
  std::ofstream(dir.path() / "file") << "someone's";
  fs::create_directory(dir.path() / "directory");
  fs::create_symlink("file", dir.path() / "link");
  fs::create_symlink("missing", dir.path() / "dangling");
  const std::string before = helpers::tree_state(dir.path());
  const Opened directory(dir.path());
  for (const char* name : {"file", "directory", "link", "dangling"}) {
    EXPECT_EQ(create_locked_file(directory.fd(), name, 0600), std::unexpected(EEXIST)) << name;
  }
  EXPECT_EQ(helpers::tree_state(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(create_locked_file(-1, "x", 0600), std::unexpected(EBADF));
}

// A file whose maker lives, in this process through another open file or
// in another process, keeps its lock from the sweep; once the maker is
// killed, the sweep gets the lock. Held by a process of another PID
// namespace too, where root can make one.
TEST(LivenessLock, TheLockOfALiveMakerIsNotTakenWhereverItRuns) {
  helpers::ScopedDirectory dir;
  const Opened directory(dir.path());
  std::vector<MakerProcess::Namespace> namespaces = {MakerProcess::Namespace::Shared};
  if (::geteuid() == 0) namespaces.push_back(MakerProcess::Namespace::Own);
  int made = 0;
  for (const MakerProcess::Namespace where : namespaces) {
    const std::string name = "made" + std::to_string(made++);
    MakerProcess maker([&] {
      auto fd = create_locked_file(directory.fd(), name, 0600);
      return fd ? name : "create failed: " + std::to_string(fd.error());
    }, where);
    ASSERT_EQ(maker.made(), name);
    EXPECT_EQ(lock_of_ended_maker(directory.fd(), name), std::nullopt);
    maker.kill();
    const std::optional<int> lock = lock_of_ended_maker(directory.fd(), name);
    ASSERT_TRUE(lock) << name;
    // Held now by the sweep: a second sweep does not get it.
    EXPECT_EQ(lock_of_ended_maker(directory.fd(), name), std::nullopt);
    ::close(*lock);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root; checked in this one only";
}

// Only a regular file of the user's own, still at its name, is an ended
// maker's: a link to one (whose lock is free), a directory, a missing name
// and another user's file are not.
TEST(LivenessLock, OnlyTheUsersOwnRegularFileIsAnEndedMakers) {
  helpers::ScopedDirectory dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::ofstream(dir.path() / "ended") << "";
  fs::create_symlink("ended", dir.path() / "link");
  fs::create_directory(dir.path() / "directory");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::ofstream(dir.path() / "write-only") << "";
  ASSERT_EQ(::chmod((dir.path() / "write-only").c_str(), 0200), 0);
  std::ofstream(dir.path() / "read-only") << "";
  ASSERT_EQ(::chmod((dir.path() / "read-only").c_str(), 0400), 0);
  const Opened directory(dir.path());
  for (const char* name : {"link", "directory", "fifo", "missing"}) {
    EXPECT_EQ(lock_of_ended_maker(directory.fd(), name), std::nullopt) << name;
  }
  for (const char* name : {"ended", "write-only", "read-only"}) {
    const std::optional<int> lock = lock_of_ended_maker(directory.fd(), name);
    ASSERT_TRUE(lock) << name;
    ::close(*lock);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::ofstream(dir.path() / "nobodys") << "";
  ASSERT_EQ(::chown((dir.path() / "nobodys").c_str(), nobody, nobody), 0);
  EXPECT_EQ(lock_of_ended_maker(directory.fd(), "nobodys"), std::nullopt);
  EXPECT_EQ(helpers::as_user(nobody,
                             [&] {
                               const std::optional<int> lock = lock_of_ended_maker(directory.fd(), "nobodys");
                               return std::string(lock ? "taken" : "left") + (lock_of_ended_maker(directory.fd(), "ended") ? " taken" : " left");
                             }),
            "taken left");
}

}  // namespace liveness_lock_test
