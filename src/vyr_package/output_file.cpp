#include "vyr_package/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vyr_elf/error.hpp"
#include "vyr_package/interrupt_cleanup.hpp"
#include "vyr_package/temporary_file.hpp"

namespace vyr_package::files {

namespace {

using vyr_elf::os_failure;
using vyr_support::AnyError;

// Writes through the open descriptor `fd` and closes it: the writer's error
// first, then a write the stream saw fail (a writer that does not check its
// stream), then the close's.
std::expected<void, AnyError> write_and_close(int fd, const OutputWriter& write, const std::string& context) {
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
  if (write_error != 0) return std::unexpected(os_failure(context, write_error));
  if (!closed) return std::unexpected(os_failure(context, close_error != 0 ? close_error : EIO));
  return {};
}

// An open directory, closed on destruction.
struct Directory {
  int fd = -1;
  ~Directory() {
    if (fd >= 0) ::close(fd);
  }
};

// A new file in `directory`, open for writing, named after `name` with this
// process's id and a counter: (descriptor, name) or the errno. `cleanup` is
// armed with each name before the file is created, so no moment leaves a
// created temporary unarmed. Created exclusively with 0666 before the
// umask, the bits a new file gets.
std::expected<std::pair<int, std::string>, int> create_temporary_in(const Directory& directory,
                                                                    const std::filesystem::path& directory_path,
                                                                    const std::string& name,
                                                                    InterruptCleanup& cleanup) {
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    std::string temporary = temporary_name(name, ::getpid(), counter++);
    cleanup.arm(directory_path / temporary);
    const int fd = ::openat(directory.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(temporary)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
}

// The whole file or, on any failure, the earlier one: written under a
// temporary name and renamed into place when complete (a run stopped
// mid-write, a full disk). The temporary and the rename name entries of the
// directory opened once, so both stay where the walk found the file.
std::expected<void, AnyError> replace_whole(const std::filesystem::path& file, const OutputWriter& write,
                                            const std::string& context) {
  remove_stale_temporaries(file);
  const std::filesystem::path directory_path = file.has_parent_path() ? file.parent_path() : ".";
  const std::string name = file.filename().string();
  Directory directory{::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return std::unexpected(os_failure(context, errno));
  InterruptCleanup cleanup;
  auto temporary = create_temporary_in(directory, directory_path, name, cleanup);
  if (!temporary) return std::unexpected(os_failure(context, temporary.error()));
  const auto& [fd, temporary_name] = *temporary;
  if (auto written = write_and_close(fd, write, context); !written) {
    ::unlinkat(directory.fd, temporary_name.c_str(), 0);
    return written;
  }
  // A name put there since the walk, a link too, is replaced, not followed.
  if (::renameat(directory.fd, temporary_name.c_str(), directory.fd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory.fd, temporary_name.c_str(), 0);
    return std::unexpected(os_failure(context, error));
  }
  return {};
}

}  // namespace

std::expected<OutputTarget, AnyError> output_target(const std::filesystem::path& path, OtherFiles others) {
  const std::string context = fmt::format("create {}", path.string());
  auto target = find_output_target(path);
  if (!target) return std::unexpected(AnyError(vyr_support::ContextError(context, std::move(target.error()))));
  // A new name needs its directory.
  if (target->missing > 1) return std::unexpected(os_failure(context, ENOENT));
  if (others == OtherFiles::Refused && target->exists() && *target->type != S_IFREG) {
    return std::unexpected(AnyError(vyr_support::ContextError(
        context, AnyError(vyr_elf::IoError::other(wrong_kind_text(target->file, *target->type, "a regular file"))))));
  }
  return target;
}

std::expected<void, AnyError> write_output_file(const std::filesystem::path& path, const OutputWriter& write,
                                                OtherFiles others) {
  const std::string context = fmt::format("create {}", path.string());
  auto target = output_target(path, others);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!target->exists() || *target->type == S_IFREG) return replace_whole(target->file, write, context);
  // The walk left no link in the path; one put in its place since is not
  // followed.
  const int fd = ::open(target->file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_failure(context, errno));
  return write_and_close(fd, write, context);
}

}  // namespace vyr_package::files
