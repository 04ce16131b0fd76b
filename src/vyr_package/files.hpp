// Raw byte files written as reports and saved data (reference inputs and
// outputs, profile reports, memory profiles): created or truncated with
// permission bits 0666 before the process mask.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "vyr_package/error.hpp"

namespace vyr_package::files {

// An open file descriptor, closed on destruction.
class File {
 public:
  // Creates or truncates `path` for writing.
  static std::expected<File, vyr_package::IoError> create(const std::filesystem::path& path);
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File();

  std::expected<void, vyr_package::IoError> write_all(std::span<const uint8_t> bytes);

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// Creates or truncates `path` and writes `bytes` to it.
std::expected<void, vyr_package::IoError> write_file(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes);
// The same for a text, written byte for byte.
std::expected<void, vyr_package::IoError> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vyr_package::files
