// The tile mapping file: one JSON array of integers from 0 to 65535; entry i
// is the execution tile of planned tile i.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/error.hpp"
#include "vyr_target/k537.hpp"

namespace vyr_e2e_test {

// The largest mapping file worth reading: 64 bytes for each of the board's
// 1472 entries, room for five digits, a comma, a line break and indentation.
inline constexpr uint64_t tile_mapping_maximum_bytes = 64 * uint64_t{vyr_target::k537::tile_count};

// Parses the document strictly: any other JSON value is an error.
std::expected<std::vector<uint16_t>, RunError> parse_tile_mapping(std::string_view text);
// Reads the whole file, up to tile_mapping_maximum_bytes, and parses it; a
// failure of either is the system's, the limit's or the parser's error under
// the context "read {}" with the path.
std::expected<std::vector<uint16_t>, vyr_support::AnyError> read_tile_mapping(const std::filesystem::path& path);

}  // namespace vyr_e2e_test
