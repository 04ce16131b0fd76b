/*
 * Adapts byte spans and texts to write_output_file, whose callback receives the output stream; the
 * whole span goes out in one stream write.
 */
#include "vyr_support/files/write_file.hpp"

#include <ostream>

#include "vyr_support/files/output_file.hpp"

namespace vyr_support::files {

std::expected<void, vyr_support::AnyError> write_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
  return write_output_file(path, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return {};
  });
}

std::expected<void, vyr_support::AnyError> write_file(const std::filesystem::path& path, std::string_view text) {
  // Views the text's characters as unsigned bytes, without copying them, and reuses the span
  // overload.
  return write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vyr_support::files
