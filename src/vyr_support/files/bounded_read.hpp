// Reading a whole input whose format bounds its size. The bytes are read as
// they arrive, so a pipe or a device serves as well as a regular file, and a
// file without an end (/dev/zero) ends the read one byte past the limit
// instead of exhausting memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_support::files {

// The most bytes an input may hold, and what the input is ("configuration
// image"), which the error names when a file holds more.
struct ReadLimit {
  uint64_t bytes = 0;
  std::string_view what;
};

// The refusal of a file that holds more than its limit:
// "\"{file}\" is larger than {bytes} bytes, the most a {what} can hold".
IoError larger_than_limit(const std::filesystem::path& file, ReadLimit limit);

// The whole file at `path` when it holds at most `limit.bytes` bytes; a
// failure is an IoError (the system's, or the refusal above) under the
// context "read {path}". The buffer
// grows with the bytes that arrive and never holds more than one byte past
// the limit, the byte that shows the file is larger.
std::expected<std::vector<uint8_t>, AnyError> read_file_bounded(const std::filesystem::path& path, ReadLimit limit);

// The same from the open file `fd`, which the caller opened as it needs and
// still closes; `path` names it in the refusal. No context is added.
std::expected<std::vector<uint8_t>, IoError> read_descriptor_bounded(int fd, const std::filesystem::path& path,
                                                                     ReadLimit limit);

}  // namespace vyr_support::files
