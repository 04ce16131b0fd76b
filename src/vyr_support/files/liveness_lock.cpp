#include "vyr_support/files/liveness_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vyr_support::files {

namespace {

// Gives the unnamed file open as `fd` the name `name` in `directory`;
// 0 or the errno. Linking by the descriptor itself needs a privilege on
// some kernels; the process's own descriptor link under /proc does not.
int link_unnamed(int fd, int directory, const std::string& name) {
  if (::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string own = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, own.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Whether `fd`, locked, is still the file at `name` in `directory`: a
// sweep that removed it first leaves it unlinked, or another file at its
// name.
bool still_named(int directory, const std::string& name, int fd) {
  struct stat opened{};
  struct stat named{};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

bool own_regular_file(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_uid == ::geteuid(); }

}  // namespace

namespace detail {

std::expected<int, int> create_named_then_lock(int directory, const std::string& name, mode_t mode) {
  for (int tries = 0; tries < named_creation_tries; ++tries) {
    const int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      // The file made here goes, not one put at its name since; one a
      // sweep holds, having taken it for an ended maker's, is the sweep's to
      // remove, and the name as good as taken.
      if (error != EWOULDBLOCK && still_named(directory, name, fd)) ::unlinkat(directory, name.c_str(), 0);
      ::close(fd);
      return std::unexpected(error == EWOULDBLOCK ? EEXIST : error);
    }
    if (still_named(directory, name, fd)) return fd;
    // A sweep took the new file for an ended maker's and removed it before
    // the lock: a lock on a file that is gone tells nobody anything, so the
    // file is made again.
    ::close(fd);
  }
  // Swept each time: the name is as good as taken.
  return std::unexpected(EEXIST);
}

}  // namespace detail

std::expected<int, int> create_locked_file(int directory, const std::string& name, mode_t mode) {
  const int fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return detail::create_named_then_lock(directory, name, mode);
    }
    return std::unexpected(errno);
  }
  // Nobody else can open a file without a name: the lock is free.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  const int error = link_unnamed(fd, directory, name);
  if (error == 0) return fd;
  ::close(fd);
  // No way to name it (no /proc to link through): made by name instead.
  if (error == ENOENT) return detail::create_named_then_lock(directory, name, mode);
  return std::unexpected(error);
}

std::optional<int> lock_of_ended_maker(int directory, const std::string& name) {
  struct stat named{};
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !own_regular_file(named)) {
    return std::nullopt;
  }
  // An exclusive lock wants a descriptor open for writing on some file
  // systems (NFS); a file whose mode keeps its owner from reading or from
  // writing is opened as its mode lets, and one it keeps from both (a maker
  // under a umask of 0777 killed before it set the mode) is made usable.
  int fd = -1;
  for (int tries = 0; tries < 2 && fd < 0; ++tries) {
    for (const int access : {O_RDWR, O_WRONLY, O_RDONLY}) {
      fd = ::openat(directory, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0 || errno != EACCES) break;
    }
    if (fd < 0 && (errno != EACCES || !make_own_file_usable(directory, name, 0600))) break;
  }
  if (fd < 0) return std::nullopt;
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !own_regular_file(opened) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      !still_named(directory, name, fd)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

bool mode_is_ours_to_change(const struct stat& status) { return own_regular_file(status) && status.st_nlink == 1; }

bool make_own_file_usable(int directory, const std::string& name, mode_t mode) {
  const int fd = ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status{};
  // The mode goes to the file opened, whatever is put at its name since; a
  // descriptor opened for its path alone takes no mode change but through
  // the process's own link to it.
  const bool changed = ::fstat(fd, &status) == 0 && mode_is_ours_to_change(status) && (status.st_mode & 0600) != 0600 &&
                       ::fchmodat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd).c_str(), mode, 0) == 0;
  ::close(fd);
  return changed;
}

}  // namespace vyr_support::files
