#include "vyr_support/files/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "vyr_support/files/error.hpp"
#include "vyr_support/files/interrupt_cleanup.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/temporary_file.hpp"

namespace vyr_support::files {

namespace {

using vyr_support::AnyError;

// Writes through the open descriptor `fd` and closes it: the writer's error
// first, then a write the stream saw fail (a writer that does not check its
// stream), then the close's.
std::expected<void, AnyError> write_and_close(int fd, const OutputWriter& write) {
  std::expected<void, AnyError> written;
  int write_error = 0;
  bool closed = false;
  int close_error = 0;
  {
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
    std::ostream stream(&buffer);
    errno = 0;
    written = write(stream);
    if (written && stream.bad()) write_error = errno != 0 ? errno : EIO;
    errno = 0;
    closed = buffer.close() != nullptr;
    close_error = errno;
  }
  if (!written) return written;
  if (write_error != 0) return system_failure(write_error);
  if (!closed) return system_failure(close_error != 0 ? close_error : EIO);
  return {};
}

// An open directory, closed on destruction.
struct Directory {
  int fd = -1;
  ~Directory() {
    if (fd >= 0) ::close(fd);
  }
};

// A temporary entry of `directory` and the descriptor holding its lock,
// which tells a sweep its writer runs; removed when this goes unless it
// was renamed into place: a failed write and an exception thrown through
// the write (memory that ran out) remove it alike. The lock is let go only
// once the name is gone or holds the finished file.
struct TemporaryEntry {
  const Directory& directory;
  std::string name;
  int lock = -1;
  bool renamed = false;
  TemporaryEntry(const Directory& in, std::string entry, int held)
      : directory(in), name(std::move(entry)), lock(held) {}
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  ~TemporaryEntry() {
    if (!renamed) ::unlinkat(directory.fd, name.c_str(), 0);
    ::close(lock);
  }
};

// A new file in `directory`, open for writing and locked
// (create_locked_file), named after `name` with this process's id and a
// counter: (descriptor, name) or the errno. A name taken, also by a
// process of this id in another PID namespace, is passed over. `cleanup`
// is armed with the file once it is created, never with a name it tried:
// a signal in between would otherwise remove the file of whoever holds
// that name. A signal between the creation and the arming leaves the
// file, locked by this process only, for the next write's sweep. Created
// with `mode` before the umask.
std::expected<std::pair<int, std::string>, int> create_temporary_in(const Directory& directory,
                                                                    const std::filesystem::path& directory_path,
                                                                    const std::string& name, mode_t mode,
                                                                    InterruptCleanup& cleanup) {
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    std::string temporary = temporary_name(name, ::getpid(), counter++);
    auto fd = create_locked_file(directory.fd, temporary, mode);
    if (fd) {
      cleanup.arm(directory_path / temporary, *fd);
      return std::pair{*fd, std::move(temporary)};
    }
    if (fd.error() != EEXIST) return std::unexpected(fd.error());
  }
}

// Gives the temporary `fd` the group and permission bits of the file it
// replaces, `replaced`. The group first: changing it may clear bits the
// mode then sets. A group the user may not give keeps the user's own.
std::expected<void, AnyError> keep_mode(int fd, const struct stat& replaced) {
  (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
  if (::fchmod(fd, replaced.st_mode & 0777) != 0) return system_failure(errno);
  return {};
}

// The whole file or, on any failure, the earlier one: written under a
// temporary name and renamed into place when complete (a run stopped
// mid-write, a full disk). The temporary and the rename name entries of the
// directory opened once, so both stay where the walk found the file.
std::expected<void, AnyError> replace_whole(const std::filesystem::path& file, const OutputWriter& write) {
  remove_stale_temporaries(file);
  const std::filesystem::path directory_path = file.has_parent_path() ? file.parent_path() : ".";
  const std::string name = file.filename().string();
  Directory directory{::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return system_failure(errno);
  struct stat replaced{};
  // Only a file of the user's own passes on its mode and group: those of a
  // file another user left would keep the new file open to that user.
  const bool keeps = ::fstatat(directory.fd, name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(replaced.st_mode) && replaced.st_uid == ::geteuid();
  InterruptCleanup cleanup;
  // A file that replaces another is private until it has that file's mode,
  // so that no one opens it in between whom that mode would keep out.
  auto temporary = create_temporary_in(directory, directory_path, name, keeps ? 0600 : 0666, cleanup);
  if (!temporary) return system_failure(temporary.error());
  const int fd = temporary->first;
  // The writer closes its descriptor; a copy keeps the lock until the end.
  const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lock < 0) {
    const int error = errno;
    ::close(fd);
    ::unlinkat(directory.fd, temporary->second.c_str(), 0);
    return system_failure(error);
  }
  TemporaryEntry entry{directory, std::move(temporary->second), lock};
  // The mode comes once the bytes are written: until then the owner may
  // open the file, as a sweep does to try its lock, whatever mode it gets.
  auto written = write_and_close(fd, write);
  if (written && keeps) written = keep_mode(lock, replaced);
  if (!written) return written;
  // A name put there since the walk, a link too, is replaced, not followed.
  if (::renameat(directory.fd, entry.name.c_str(), directory.fd, name.c_str()) != 0) return system_failure(errno);
  entry.renamed = true;
  cleanup.disarm();
  return {};
}

// Writes into this process's standard stream `fd` where it stands: what the
// C streams hold goes first, and the stream stays open. A failed flush
// stays in its stream's error state, for whoever checks that stream.
std::expected<void, AnyError> write_into_stream(int fd, const OutputWriter& write) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return system_failure(errno);
  return write_and_close(copy, write);
}

// Writes `target`, which output_target let through.
std::expected<void, AnyError> write_target(const OutputTarget& target, const OutputWriter& write) {
  if (const std::optional<int> stream = standard_stream(target)) return write_into_stream(*stream, write);
  if (!target.exists() || (*target.type == S_IFREG && !target.through_kernel_link)) {
    return replace_whole(target.file, write);
  }
  // The walk left no link in the path but the kernel's own, which only a
  // path through it reaches; any other put in its place since is not
  // followed.
  const int fd = ::open(target.file.c_str(),
                        O_WRONLY | O_TRUNC | O_CLOEXEC | (target.through_kernel_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return system_failure(errno);
  return write_and_close(fd, write);
}

}  // namespace

std::expected<void, AnyError> write_output_file(const std::filesystem::path& path, const OutputWriter& write,
                                                OtherFiles others) {
  VYR_TRY_ASSIGN(target, output_target(path, others));
  if (auto written = write_target(target, write); !written) return std::unexpected(creating(path, written.error()));
  return {};
}

}  // namespace vyr_support::files
