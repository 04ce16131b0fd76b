// Where tests make their files: the caller's temporary directory, taken as
// the tool takes it, and, for a test run as root whose temporary directory
// another user cannot reach, a place of this process's own under /tmp that
// the next test process to need one clears of what ended processes left.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "vyr_support/temporary_directory.hpp"

namespace vyr_support::testing {

// The tests take the temporary directory as the tool takes it.
using vyr_support::temporary_directory;

namespace away {

// Root's directory under /tmp that holds one directory for each test
// process that needs a place out of its private temporary directory, each
// beside a lock file its process holds for its life ("NAME" and
// "NAME.lock"). A lock is made under a name of its own (".pending-XXXXXX")
// and takes its final name once held.
inline const std::filesystem::path parent = "/tmp/vyr-tests-away";

// Whether `path` is a directory of root's that no other user may write,
// not reached through a link: the only parent a place is made in, since
// whoever may write the parent may remove or replace a place under the
// process that works in it.
inline bool is_roots_own(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Removes from `parent` what ended processes left (a test its time limit
// killed): each place whose lock is free, and each lock being made that is
// free. A lock is removed only while this holds it, and only if it is
// still the file at its name.
inline void sweep(const std::filesystem::path& parent) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::filesystem::path lock = it->path();
    const std::string name = lock.filename().string();
    const bool pending = name.starts_with(".pending-");
    if (!pending && (lock.extension() != ".lock" || name.starts_with("."))) continue;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      std::error_code ignored;
      if (!pending) std::filesystem::remove_all(std::filesystem::path(lock).replace_extension(), ignored);
      std::filesystem::remove(lock, ignored);
    }
    ::close(fd);
  }
}

// This process's directory in `parent` (away::parent unless a test names
// another), made and locked on first use; removed when the process ends
// normally, else by the next sweep.
class Place {
 public:
  explicit Place(const std::filesystem::path& parent = away::parent) : owner_(::getpid()) {
    // Root's own directory, searchable by every user. Anything else at its
    // name (another user's directory, a link, a file) is left as it is,
    // and the test works in /tmp itself, whose sticky bit keeps what it
    // makes there its own.
    if (::mkdir(parent.c_str(), 0755) == 0) {
      ::chmod(parent.c_str(), 0755);
    } else if (errno != EEXIST) {
      return;
    }
    if (!is_roots_own(parent)) return;
    sweep(parent);
    // Another process's sweep removes a lock being made that it finds free
    // before this one holds it: the next attempt makes another.
    for (int attempt = 0; attempt < 3 && path_.empty(); ++attempt) make_in(parent);
  }
  ~Place() {
    // A forked child that ends through exit() leaves its parent's place.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::remove(path_.string() + ".lock", ignored);
    ::close(lock_fd_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // Empty when no place could be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  void make_in(const std::filesystem::path& parent) {
    std::string pending = (parent / ".pending-XXXXXX").string();
    const int fd = ::mkostemp(pending.data(), O_CLOEXEC);
    if (fd < 0) return;
    const std::filesystem::path own = parent / ("p" + std::to_string(owner_) + pending.substr(pending.size() - 7));
    const std::filesystem::path lock = own.string() + ".lock";
    if (::flock(fd, LOCK_EX) != 0 || ::rename(pending.c_str(), lock.c_str()) != 0) {
      ::unlink(pending.c_str());
      ::close(fd);
      return;
    }
    const bool made = ::mkdir(own.c_str(), 0755) == 0;
    if (!made || ::chmod(own.c_str(), 0755) != 0) {
      if (made) ::rmdir(own.c_str());
      ::unlink(lock.c_str());
      ::close(fd);
      return;
    }
    lock_fd_ = fd;
    path_ = own;
  }

  pid_t owner_;
  int lock_fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace away

// Where a test run as root makes what another user must reach when its
// temporary directory is out of that user's reach: this process's own
// directory under /tmp (or /tmp itself when it could not be made).
inline std::filesystem::path away_place() {
  static const away::Place place;
  return place.path().empty() ? std::filesystem::path("/tmp") : place.path();
}

}  // namespace vyr_support::testing
