#include "vyr_support/files/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace vyr_support::files {

namespace {

// Bytes asked of the system at a time when the file cannot tell its size.
constexpr uint64_t chunk_bytes = uint64_t{1} << 16;

// Reads the open file `fd` to its end, stopping one byte past the limit.
std::expected<std::vector<uint8_t>, IoError> read_open(int fd, const std::filesystem::path& path,
                                                                ReadLimit limit) {
  // One byte past the limit is all it takes to know the file is larger.
  const uint64_t most = limit.bytes == UINT64_MAX ? limit.bytes : limit.bytes + 1;
  // A regular file's size is a good first guess (it may still grow or, as
  // under /proc, say 0); pipes and devices start with one chunk.
  struct stat status {};
  uint64_t first = chunk_bytes;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    first = static_cast<uint64_t>(status.st_size) + 1;
  }
  std::vector<uint8_t> bytes(std::min(first, most));
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > limit.bytes) return std::unexpected(larger_than_limit(path, limit));
      bytes.resize(std::min<uint64_t>(most, std::max<uint64_t>(2 * uint64_t{filled}, filled + chunk_bytes)));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<std::vector<uint8_t>, IoError> read_bounded(const std::filesystem::path& path,
                                                                   ReadLimit limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto bytes = read_open(fd, path, limit);
  ::close(fd);
  return bytes;
}

}  // namespace

IoError larger_than_limit(const std::filesystem::path& file, ReadLimit limit) {
  return IoError::other(
      fmt::format("\"{}\" is larger than {} bytes, the most a {} can hold", file.string(), limit.bytes, limit.what));
}

std::expected<std::vector<uint8_t>, IoError> read_descriptor_bounded(int fd, const std::filesystem::path& path,
                                                                     ReadLimit limit) {
  return read_open(fd, path, limit);
}

std::expected<std::vector<uint8_t>, AnyError> read_file_bounded(const std::filesystem::path& path, ReadLimit limit) {
  return with_context(read_bounded(path, limit), fmt::format("read {}", path.string()));
}

}  // namespace vyr_support::files
