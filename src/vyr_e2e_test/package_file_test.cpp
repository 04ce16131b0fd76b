/*
 * Tests the package file helpers and lock_device, each test in its own temporary directory.
 * Writing replaces a file whole, with the mode the umask gives and no other name left beside it. A
 * write cut short by a file size limit leaves the earlier file, or no file. Failures report
 * "create" or "open" context over the OS or package error. The device lock is either absent, fails
 * in a missing directory, keeps an existing file's bytes, or makes a second process wait.
 */
#include "vyr_e2e_test/package_file.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "vyr_e2e_test/device_lock.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_package/test_fixtures.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

using namespace vyr_e2e_test;

// Each test gets a directory of its own under the temporary directory, removed whole in TearDown.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the static counter keep names apart across processes and across tests in one
    // process, e.g. vyr-files-1234-0, then vyr-files-1234-1.
    dir_ = vyr_support::testing::temporary_directory() / fmt::format("vyr-files-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string contents(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  static inline int counter_ = 0;
};

TEST_F(Files, PackageWrittenOverALargerFileIsExactlyThePackage) {
  const auto app = vyr_package::fixtures::small_application();
  std::stringstream expected;
  ASSERT_TRUE(app.write(expected));
  const auto path = dir_ / "app.vyrexe";
  // The old file is 4096 bytes longer than the package, so a write that did not truncate would
  // leave trailing 'x' bytes, which the equality below would catch.
  std::ofstream(path, std::ios::binary) << std::string(expected.str().size() + 4096, 'x');
  ASSERT_TRUE(write_package(app, path));
  EXPECT_EQ(contents(path), expected.str());
  auto back = read_package(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
}

TEST_F(Files, PackageIsCreatedWithTheUsualModeAndNothingBesideIt) {
  const auto app = vyr_package::fixtures::small_application();
  // The mode follows the umask: 0666 & ~022 is 0644, and 0666 & ~027 is 0640; the earlier mask is
  // put back after both writes.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(write_package(app, dir_ / "app.vyrexe"));
  ::umask(027);
  ASSERT_TRUE(write_package(app, dir_ / "other.vyrexe"));
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "app.vyrexe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "other.vyrexe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the two packages are present: no temporary name is left behind.
  EXPECT_EQ(vyr_e2e_test::testing::entry_names(dir_), (std::vector<std::string>{"app.vyrexe", "other.vyrexe"}));
}

using vyr_support::testing::FileSizeLimit;

TEST_F(Files, WriteFailingPartWayLeavesTheOldPackageOrNone) {
  const auto app = vyr_package::fixtures::small_application();
  std::stringstream expected;
  ASSERT_TRUE(app.write(expected));
  const size_t size = expected.str().size();
  ASSERT_GT(size, 200u);
  const auto old_path = dir_ / "old.vyrexe";
  const auto new_path = dir_ / "new.vyrexe";
  const std::string old_bytes = "the package of an earlier run";
  std::ofstream(old_path, std::ios::binary) << old_bytes;
  {
    // While `limit` is in scope, a file may grow only to half the package, so each write fails
    // part way with EFBIG ("File too large").
    FileSizeLimit limit(size / 2);
    auto over_old = write_package(app, old_path);
    ASSERT_FALSE(over_old);
    EXPECT_EQ(vyr_support::error_report(over_old.error()),
              fmt::format("Error: create {}\n\nCaused by:\n    0: Cap'n Proto error: write failed: File too large\n"
                          "    1: write failed: File too large",
                          old_path.string()));
    // A write to a new name fails the same way and, as the check below shows, leaves no file at
    // all.
    auto fresh = write_package(app, new_path);
    ASSERT_FALSE(fresh);
  }
  EXPECT_EQ(contents(old_path), old_bytes);
  EXPECT_EQ(vyr_e2e_test::testing::entry_names(dir_), std::vector<std::string>{"old.vyrexe"}) << "no partial package, no temporary";
  // The same write without the limit replaces the old package whole.
  ASSERT_TRUE(write_package(app, old_path));
  EXPECT_EQ(contents(old_path), expected.str());
  EXPECT_EQ(vyr_e2e_test::testing::entry_names(dir_), std::vector<std::string>{"old.vyrexe"});
}

TEST_F(Files, FailuresCarryTheirContext) {
  const auto app = vyr_package::fixtures::small_application();
  // The parent directory "no" does not exist, so both creating and opening fail with ENOENT.
  const auto missing = dir_ / "no" / "app.vyrexe";
  auto w = write_package(app, missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(vyr_support::error_report(w.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    No such file or directory (os error 2)", missing.string()));
  auto r = read_package(missing);
  ASSERT_FALSE(r);
  // The read error's own message is only the context; the OS error sits beneath it.
  EXPECT_EQ(r.error().message(), fmt::format("open {}", missing.string()));
}

TEST_F(Files, InvalidApplicationIsThePackageError) {
  auto app = vyr_package::fixtures::small_application();
  // An application with no tiles is refused by the package writer, and that error appears as the
  // cause under the "create" context.
  app.tiles.clear();
  auto w = write_package(app, dir_ / "app.vyrexe");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), fmt::format("create {}", (dir_ / "app.vyrexe").string()));
  ASSERT_NE(w.error().cause(), nullptr);
  EXPECT_EQ(w.error().cause()->message(), "invalid package: application has no tiles");
}

// Arguments with only device_lock set; nullopt stands for no lock option given.
Arguments with_lock(std::optional<std::string> path) {
  Arguments a;
  a.device_lock = std::move(path);
  return a;
}

TEST_F(Files, NoLockWithoutOption) {
  auto lock = lock_device(with_lock(std::nullopt));
  ASSERT_TRUE(lock);
  // lock_device succeeds without taking anything.
  EXPECT_FALSE(lock->has_value());
}

TEST_F(Files, LockInMissingDirectoryFails) {
  const auto path = (dir_ / "missing" / "lock").string();
  auto lock = lock_device(with_lock(path));
  ASSERT_FALSE(lock);
  EXPECT_EQ(vyr_support::error_report(lock.error()),
            fmt::format("Error: open device lock {}\n\nCaused by:\n    No such file or directory (os error 2)", path));
}

TEST_F(Files, ExistingLockFileKeepsItsContents) {
  const auto path = dir_ / "lock";
  std::ofstream(path) << "owner notes";
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  {
    auto lock = lock_device(with_lock(path.string()));
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->has_value());
    EXPECT_EQ(capture.find("waiting for hardware ownership").size(), 1u);
    auto acquired = capture.find("acquired hardware ownership");
    ASSERT_EQ(acquired.size(), 1u);
    EXPECT_EQ(acquired[0].field_text("path"), path.string());
  }
  // After the lock is dropped, the file's earlier bytes are unchanged: taking the lock does not
  // truncate it.
  EXPECT_EQ(contents(path), "owner notes");
}

// A second process with the same lock path waits until the first closes its
// lock file.
TEST_F(Files, TwoProcessesTakeTurns) {
  const std::string path = (dir_ / "lock").string();
  // The child writes 'L' (locked) or 'E' on to_parent, then blocks reading to_child until the
  // parent sends 'R'.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = vyr_support::testing::fork_child([&] {
    auto lock = lock_device(with_lock(path));
    char c = lock && lock->has_value() ? 'L' : 'E';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told to release
    return 0;
  });
  ASSERT_GE(child, 0);
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  // The child holds it: a non-blocking attempt from here fails.
  int probe = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(probe);

  std::atomic<bool> released{false};
  std::atomic<bool> acquired_after_release{false};
  // The waiter blocks in lock_device while the child holds the lock; `released` is set before 'R'
  // is sent, so acquired_after_release is true only for a lock taken after that point.
  std::thread waiter([&] {
    auto lock = lock_device(with_lock(path));
    acquired_after_release = lock && lock->has_value() && released.load();
  });
  released = true;
  c = 'R';
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  waiter.join();
  int status = 0;
  // Reaping the child shows that it returned 0 after the release.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(acquired_after_release);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
