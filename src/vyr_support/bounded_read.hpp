// Reading a whole input whose format bounds its size. The bytes are read as
// they arrive, so a pipe or a device serves as well as a regular file, and a
// file without an end (/dev/zero) ends the read one byte past the limit
// instead of exhausting memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_support/debug.hpp"
#include "vyr_support/error.hpp"

namespace vyr_support {

// The most bytes an input may hold, and what the input is ("configuration
// image"), which the error names when a file holds more.
struct ReadLimit {
  uint64_t bytes = 0;
  std::string_view what;
};

// A bounded read that failed: the system refused to open or read the file
// (an errno), or the file holds more than its limit.
class BoundedReadError final : public Error {
 public:
  // "{system's text} (os error {code})".
  static BoundedReadError system(int code);
  // "\"{file}\" is larger than {bytes} bytes, the most a {what} can hold".
  static BoundedReadError too_large(const std::filesystem::path& file, ReadLimit limit);

  // The errno value; 0 for a file over its limit.
  int code() const { return code_; }
  std::string message() const override { return text_; }
  void debug_fmt(DebugWriter& w) const override;
  bool operator==(const BoundedReadError&) const = default;

 private:
  BoundedReadError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

// The whole file at `path` when it holds at most `limit.bytes` bytes; a
// failure is a BoundedReadError under the context "read {path}". The buffer
// grows with the bytes that arrive and never holds more than one byte past
// the limit, the byte that shows the file is larger.
std::expected<std::vector<uint8_t>, AnyError> read_file_bounded(const std::filesystem::path& path, ReadLimit limit);

}  // namespace vyr_support
