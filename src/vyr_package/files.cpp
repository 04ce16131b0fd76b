/*
 * Writes byte buffers to files through POSIX descriptors: File::create opens or truncates a path,
 * write_all keeps writing until the whole span is written, and write_file chains the two and
 * returns the first failure as an IoError built from errno.
 */
#include "vyr_package/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vyr_package::files {
namespace {

// Reads errno, so it must run right after the failing system call, before anything else can
// overwrite it.
vyr_package::IoError last_error() { return vyr_package::IoError(std::error_code(errno, std::generic_category())); }

}  // namespace

std::expected<File, vyr_package::IoError> File::create(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started through exec; the 0666 mode is reduced
  // by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, vyr_package::IoError> File::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried with the same remaining bytes.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A short write moves the span forward past the n bytes written; for example, 100 bytes with n
    // = 60 leaves 40 for the next pass.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, vyr_package::IoError> write_file(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  // The File is destroyed when this function returns, which closes the descriptor after the write.
  return file->write_all(bytes);
}

std::expected<void, vyr_package::IoError> write_file(const std::filesystem::path& path, std::string_view text) {
  // Views the text's characters as bytes without copying; no terminating zero is written.
  return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vyr_package::files
