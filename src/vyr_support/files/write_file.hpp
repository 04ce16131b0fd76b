// Raw byte files written as reports and saved data (reference inputs and
// outputs, profile reports, memory profiles): written as write_output_file
// writes every output, with permission bits 0666 before the process mask
// or, for a file replaced, its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "vyr_support/error.hpp"

namespace vyr_support::files {

// Writes `bytes` to `path` (write_output_file: a regular file or new name is
// replaced whole, a device or pipe written in place); failures carry the
// context "create {path}".
std::expected<void, vyr_support::AnyError> write_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes);
// The same for a text, written byte for byte.
std::expected<void, vyr_support::AnyError> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vyr_support::files
