#include "vyr_support/files/liveness_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "vyr_support/testing/change_notice.hpp"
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

// A lock file of the user's own whose mode keeps its owner from reading or
// writing it is made usable (0600), but only while it has no other name: a
// file linked there from elsewhere keeps its mode, whichever name is asked.
TEST(LivenessLock, MakesUsableOnlyAFileOfOneName) {
  // The places and files made are their owner's whatever the caller's umask.
  const helpers::UmaskScope mask(077);
  struct Case {
    const char* label;
    mode_t mode;
    bool linked;
    bool changed;
  };
  const Case cases[] = {
      {"neither readable nor writable", 0000, false, true},
      {"read-only", 0400, false, true},
      {"write-only", 0200, false, true},
      {"usable already", 0600, false, false},
      {"neither, with a second name", 0000, true, false},
      {"read-only, with a second name", 0400, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    std::ofstream(dir.path() / "lock") << "";
    ASSERT_EQ(::chmod((dir.path() / "lock").c_str(), c.mode), 0);
    if (c.linked) fs::create_hard_link(dir.path() / "lock", dir.path() / "elsewhere");
    const Opened directory(dir.path());
    EXPECT_EQ(make_own_file_usable(directory.fd(), "lock", 0600), c.changed);
    struct stat status{};
    ASSERT_EQ(::lstat((dir.path() / "lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.changed ? 0600u : c.mode);
  }
}

// Another process's sweep, run by the signal that the directory's change
// notice (dnotify) raises when a file is made in it: in the instant between
// the named creation and its lock. It sweeps the name as
// remove_stale_temporaries does; the first `removals` sweeps remove the
// file, the first one then puts another file of its own at the name when
// `puts_another`, and with `holds` the first one keeps the lock it took
// instead (a sweep caught before its removal).
namespace sweep {
int directory = -1;
const std::string name = "made";
volatile sig_atomic_t creations = 0;
int removals = 0;
bool puts_another = false;
bool holds = false;
int held = -1;

void on_creation(int) {
  creations = creations + 1;
  if (creations > removals) return;
  const std::optional<int> lock = lock_of_ended_maker(directory, name);
  if (!lock) return;
  if (holds) {
    held = *lock;
    return;
  }
  ::unlinkat(directory, name.c_str(), 0);
  ::close(*lock);
  if (puts_another && creations == 1) {
    const int other = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    (void)!::write(other, "theirs", 6);
    ::close(other);
  }
}
}  // namespace sweep

// The file made by name where unnamed files are not made, with a sweep in
// the instant between the creation and the lock: one that removed the file
// before the lock has it made again, up to the bound, and the maker ends
// holding the lock of the file at the name; one that holds the lock, a
// file another put at the name since and a name swept at every try are
// EEXIST, whatever is there staying.
TEST(LivenessLock, ANamedFileSweptBeforeItsLockIsMadeAgain) {
  using detail::named_creation_tries;
  struct Case {
    std::string label;
    int removals;
    bool puts_another;
    bool holds;
    std::string result;
  };
  const auto made = [](int creations) {
    return fmt::format("locked at its name after {} creations; left: made[]", creations);
  };
  const std::vector<Case> cases = {
      {"not swept", 0, false, false, made(1)},
      {"swept once", 1, false, false, made(2)},
      {"swept at every try but the last", named_creation_tries - 1, false, false, made(named_creation_tries)},
      {"swept at every try", named_creation_tries, false, false,
       fmt::format("EEXIST after {} creations; left:", named_creation_tries)},
      {"another file put at the name", 1, true, false, "EEXIST after 2 creations; left: made[theirs]"},
      {"the sweep holds the lock", 1, false, true, "EEXIST after 1 creations; left: made[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    // In a child: a change notice reaches the thread that made the change.
    EXPECT_EQ(helpers::in_child([&] {
                const Opened directory(dir.path());
                const Opened noticed(dir.path());
                sweep::directory = directory.fd();
                sweep::removals = c.removals;
                sweep::puts_another = c.puts_another;
                sweep::holds = c.holds;
                if (std::string failed = helpers::notice_creations(noticed.fd(), sweep::on_creation); !failed.empty()) {
                  return failed;
                }
                auto fd = detail::create_named_then_lock(directory.fd(), sweep::name, 0600);
                ::fcntl(noticed.fd(), F_NOTIFY, 0);
                std::string result;
                if (fd) {
                  struct stat opened{};
                  struct stat named{};
                  const bool at_name = ::fstat(*fd, &opened) == 0 &&
                                       ::lstat((dir.path() / sweep::name).c_str(), &named) == 0 &&
                                       opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
                  result = std::string(at_name ? "locked at its name" : "not the file at its name");
                  if (at_name && lock_is_free(dir.path() / sweep::name)) result = "not locked";
                } else {
                  result = fd.error() == EEXIST ? "EEXIST" : std::strerror(fd.error());
                }
                result += fmt::format(" after {} creations; left:", static_cast<int>(sweep::creations));
                for (const std::string& name : helpers::entry_names(dir.path())) {
                  const std::vector<uint8_t> bytes = helpers::file_bytes(dir.path() / name);
                  result += fmt::format(" {}[{}]", name, std::string(bytes.begin(), bytes.end()));
                }
                if (sweep::held >= 0) ::close(sweep::held);
                return result;
              }),
              c.result);
  }
}

}  // namespace liveness_lock_test
