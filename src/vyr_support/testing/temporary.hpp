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
// "NAME.lock").
inline const std::filesystem::path parent = "/tmp/vyr-tests-away";

// Removes from `parent` the directories whose processes have ended (their
// lock is free): what a test its time limit killed left. A lock being made
// is taken only under its final name, which it gets once held.
inline void sweep(const std::filesystem::path& parent) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::filesystem::path lock = it->path();
    if (lock.extension() != ".lock" || lock.filename().string().starts_with(".")) continue;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(lock).replace_extension(), ignored);
      std::filesystem::remove(lock, ignored);
    }
    ::close(fd);
  }
}

// This process's directory, made and locked on first use; removed when the
// process ends normally, else by the next sweep.
class Place {
 public:
  Place() : owner_(::getpid()) {
    // Root's own directory, searchable by every user; anything else at its
    // name leaves the test in /tmp itself, as before.
    if (::mkdir(parent.c_str(), 0755) == 0) {
      ::chmod(parent.c_str(), 0755);
    } else if (errno != EEXIST) {
      return;
    }
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return;
    }
    sweep(parent);
    std::string pending = (parent / ".pending-XXXXXX").string();
    const int fd = ::mkostemp(pending.data(), O_CLOEXEC);
    if (fd < 0) return;
    const std::filesystem::path own = parent / ("p" + std::to_string(owner_) + pending.substr(pending.size() - 7));
    const std::filesystem::path lock = own.string() + ".lock";
    if (::flock(fd, LOCK_EX) != 0 || ::rename(pending.c_str(), lock.c_str()) != 0 || ::mkdir(own.c_str(), 0755) != 0 ||
        ::chmod(own.c_str(), 0755) != 0) {
      ::unlink(pending.c_str());
      ::close(fd);
      return;
    }
    lock_fd_ = fd;
    path_ = own;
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
