#include "vyr_support/files/shared_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vyr_support/files/error.hpp"

namespace vyr_support::files {

namespace {

// The reason open_shared_file would fail on `target` for this user, in the
// order the system checks: a directory, which no write opens; read and
// write permission (a new name: making it in its directory); a socket,
// which no open reaches. 0 when it would open.
int open_failure(const OutputTarget& target) {
  if (!target.exists()) {
    const bool made = ::faccessat(AT_FDCWD, target.existing_directory().c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    return made ? 0 : errno;
  }
  if (*target.type == S_IFDIR) return EISDIR;
  if (::faccessat(AT_FDCWD, target.file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return errno;
  if (*target.type == S_IFSOCK) return ENXIO;
  return 0;
}

}  // namespace

std::expected<OutputTarget, vyr_support::AnyError> shared_file_target(const std::filesystem::path& path,
                                                                      const std::string& context) {
  // A path ending in "/" names a directory, which holds no shared file.
  if (!path.empty() && !path.has_filename()) return std::unexpected(os_failure(context, EISDIR));
  auto target = find_output_target(path);
  if (!target) return std::unexpected(vyr_support::ContextError(context, std::move(target.error())));
  if (target->missing > 1) return std::unexpected(os_failure(context, ENOENT));
  if (const int failure = open_failure(*target); failure != 0) return std::unexpected(os_failure(context, failure));
  return target;
}

std::expected<int, vyr_support::AnyError> open_shared_file(const std::filesystem::path& path,
                                                           const std::string& context) {
  const auto failed = [&](int code) { return std::unexpected(os_failure(context, code)); };
  auto target = shared_file_target(path, context);
  if (!target) return std::unexpected(std::move(target.error()));
  int fd = -1;
  if (target->exists()) {
    fd = ::open(target->file.c_str(), O_RDWR | O_CLOEXEC | (target->through_kernel_link ? 0 : O_NOFOLLOW));
  } else {
    const int directory = ::open(target->existing_directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return failed(errno);
    fd = ::openat(directory, target->file.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int error = errno;
    ::close(directory);
    errno = error;
  }
  if (fd < 0) return failed(errno);
  return fd;
}

}  // namespace vyr_support::files
