// Test helpers for code that writes files: a fresh directory removed with
// its contents, a directory held open, the sorted names a directory holds, a file's bytes, the
// state of a tree of files, a
// socket as a file, a limit on the size of the files written, the id of an
// ended process, work and checks run in a child that ends whatever they do,
// a check run as another user, a place that user reaches,
// and another user's process holding a file open and locked.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace vyr_support::testing {

// A fresh directory under the temporary directory (or `parent`), removed
// with its contents whatever a test did to their modes.
class ScopedDirectory {
 public:
  ScopedDirectory() : ScopedDirectory(temporary_directory()) {}
  explicit ScopedDirectory(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vyr-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) vyr_support::fatal("cannot create a test directory");
    path_ = pattern;
    // mkdtemp's 0700 passes through the umask: the owner's whatever it is.
    if (::chmod(path_.c_str(), 0700) != 0) vyr_support::fatal("cannot open a test directory to its owner");
  }
  ~ScopedDirectory() {
    std::error_code ec;
    // Its owner may read, search and write in everything again (a link, or
    // another user's file, keeps its mode).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code unchanged;
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                   unchanged);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A directory open for the calls that take one by descriptor, closed on
// destruction.
class OpenedDirectory {
 public:
  explicit OpenedDirectory(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenedDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedDirectory(const OpenedDirectory&) = delete;
  OpenedDirectory& operator=(const OpenedDirectory&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The names in a directory, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each file below `dir`, in order, one line each with its kind and mode,
// owner, size, modification time and (for a regular file) bytes: equal
// before and after something that left the tree alone.
inline std::string tree_state(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) return "cannot read " + entry.path().string();
    std::string line = entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                       " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      const std::vector<uint8_t> bytes = file_bytes(entry.path());
      line += " " + std::string(bytes.begin(), bytes.end());
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string state;
  for (const std::string& line : lines) state += line + "\n";
  return state;
}

// A listening-less Unix socket bound at a path (a file of its own kind),
// closed on destruction; the path stays until its directory goes.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (fd_ < 0 || text.size() >= sizeof address.sun_path) vyr_support::fatal("cannot make a test socket");
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      vyr_support::fatal("cannot bind a test socket");
    }
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// Sets this process's file-creation mask, which the children it starts
// meanwhile inherit, while it lives.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// Lets this process write files only up to `bytes`; a write past that fails
// (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

// The id of a process that has ended and been reaped: what a run killed
// before it could clean up leaves behind.
inline pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The exit statuses of a forked child whose work did not end as it should:
// it threw, or a gtest check in it failed (gtest has printed which).
inline constexpr int child_threw = 90;
inline constexpr int child_check_failed = 91;

// Runs `work` in a forked child and ends the child with _exit whatever
// happens, so that it never returns into the test runner (which would run
// the rest of the tests in it): `work`'s status, child_threw when it threw
// (what it threw given to `threw`, else written to standard error), or
// child_check_failed when it returned 0 but a gtest check failed in it.
[[noreturn]] inline void end_child(const std::function<int()>& work,
                                   const std::function<void(std::string_view)>& threw = {}) noexcept {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const int parts = test == nullptr ? 0 : test->result()->total_part_count();
  int status = 0;
  std::optional<std::string> thrown;
  try {
    status = work();
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an exception of no standard type";
  }
  if (thrown && threw) {
    threw(*thrown);
  } else if (thrown) {
    const std::string line = "a child process's work threw: " + *thrown + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  if (thrown) status = child_threw;
  for (int i = parts; status == 0 && test != nullptr && i < test->result()->total_part_count(); ++i) {
    if (test->result()->GetTestPartResult(i).failed()) status = child_check_failed;
  }
  ::_exit(status);
}

// Forks a child that does `work` and ends as end_child ends it; the child's
// id (-1 when there is none).
inline pid_t fork_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) end_child(work);
  return child;
}

// What `check` returns when run in a child process (of a single thread,
// whatever threads this one has), which ends with _exit whatever happens:
// "{label}: ..." when there was no child, the check threw or failed a gtest
// check, or the child ended otherwise.
inline std::string in_child(const std::function<std::string()>& check, std::string_view label = "in_child") {
  int channel[2];
  if (::pipe(channel) != 0) return std::string(label) + ": no pipe";
  const auto send = [&](std::string_view text) {
    return ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    end_child([&] { return send(check()) ? 0 : 3; }, send);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return std::string(label) + ": no child";
  if (WIFEXITED(status) && WEXITSTATUS(status) == child_threw) {
    return std::string(label) + ": the check threw: " + result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == child_check_failed) {
    return std::string(label) + ": a gtest check failed in the child";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string(label) + ": the child failed";
  return result;
}

// Makes this process user `id` of group `group` alone (root only can),
// ending it with status 2 when it cannot: for a child that acts as another
// user.
inline void become_user(uid_t id, gid_t group) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(id) != 0) ::_exit(2);
}

// The same with the group of the user's own number.
inline void become_user(uid_t id) { become_user(id, static_cast<gid_t>(id)); }

// Where a test makes what user `id` must reach: the temporary directory
// when that user may search it, else the process's own place under /tmp
// (away_place), which every user may search and which a later test process
// clears if this one is killed. A private temporary directory (mode 0700)
// keeps every other user out of what is made in it. Only root acts as
// another user; for anyone else, the temporary directory.
inline std::filesystem::path reachable_place(uid_t id) {
  const std::filesystem::path temporary = temporary_directory();
  if (::geteuid() != 0) return temporary;
  const std::string reached = in_child([&] {
    become_user(id);
    return std::string(::access(temporary.c_str(), X_OK) == 0 ? "reached" : "not reached");
  });
  return reached == "reached" ? temporary : away_place();
}

// What `check` returns when run in a child process as user and group `id`
// (root only can): the checks of files another user makes. The child's
// TMPDIR is a fresh directory of that user's, removed with everything in it
// once the child has ended: what a check leaves in its temporary directory
// (the run's own kernel directory of a compile, which a child that ends
// with _exit never removes) goes, whatever the caller's TMPDIR. "as_user:
// ..." when the child could not become that user or ended otherwise.
inline std::string as_user(uid_t id, const std::function<std::string()>& check) {
  const ScopedDirectory temporary(reachable_place(id));
  if (::chown(temporary.path().c_str(), id, id) != 0) return "as_user: the temporary directory is not the user's";
  return in_child(
      [&] {
        become_user(id);
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        return check();
      },
      "as_user");
}

// A process of user `id` (root only can make one) that opens `path`
// read-only (not following a link) and holds it open until it goes out of
// scope, locked exclusively with flock from the start or from `lock()` on,
// as a user's `flock -x` would. `open()` says whether the process holds the
// file open.
class HeldAsUser {
 public:
  HeldAsUser(uid_t id, const std::filesystem::path& path, bool locked) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      vyr_support::fatal("HeldAsUser: no pipe");
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      become_user(id);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      bool ok = fd >= 0 && (!locked || ::flock(fd, LOCK_EX) == 0);
      char said = ok ? '1' : '0';
      if (::write(from_child[1], &said, 1) != 1) ::_exit(3);
      // Each byte asked for takes the lock and says whether it holds it;
      // the end of the pipe ends the process.
      for (char asked; ::read(to_child[0], &asked, 1) == 1;) {
        ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        said = ok ? '1' : '0';
        if (::write(from_child[1], &said, 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ask_ = to_child[1];
    answer_ = from_child[0];
    open_ = child_ > 0 && answered();
  }
  HeldAsUser(const HeldAsUser&) = delete;
  HeldAsUser& operator=(const HeldAsUser&) = delete;
  ~HeldAsUser() {
    ::close(ask_);
    ::close(answer_);
    int status = 0;
    if (child_ > 0) ::waitpid(child_, &status, 0);
  }

  bool open() const { return open_; }
  // Takes the lock (waiting for it) and says whether the process holds it.
  bool lock() {
    const char asked = 'l';
    return ::write(ask_, &asked, 1) == 1 && answered();
  }

 private:
  bool answered() {
    char said = 0;
    return ::read(answer_, &said, 1) == 1 && said == '1';
  }

  pid_t child_ = -1;
  int ask_ = -1;
  int answer_ = -1;
  bool open_ = false;
};

}  // namespace vyr_support::testing
