#include "vyr_e2e_test/tile_mapping.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_support/files/bounded_read.hpp"

namespace vyr_e2e_test {

std::expected<std::vector<uint16_t>, RunError> parse_tile_mapping(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return run_error(e.what());
  }
  if (!document.is_array()) {
    return run_error(fmt::format("invalid tile mapping: expected an array of tile indices, found {}", document.type_name()));
  }
  std::vector<uint16_t> tiles;
  tiles.reserve(document.size());
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& entry = document[i];
    if (!entry.is_number_integer()) {
      return run_error(fmt::format("invalid tile mapping: entry {} is a {}, expected an integer from 0 to 65535", i,
                              entry.type_name()));
    }
    const bool in_range = entry.is_number_unsigned() && entry.get<uint64_t>() <= UINT16_MAX;
    if (!in_range) {
      return run_error(fmt::format("invalid tile mapping: entry {} is {}, expected an integer from 0 to 65535", i,
                              entry.dump()));
    }
    tiles.push_back(entry.get<uint16_t>());
  }
  return tiles;
}

std::expected<std::vector<uint16_t>, vyr_support::AnyError> read_tile_mapping(const std::filesystem::path& path) {
  // Read with the system's own calls: a path that opens but cannot be read,
  // such as a directory, fails with its error rather than as empty text. Its
  // failure comes as "read {}" with the path; a parse failure gets the same.
  const std::string what = fmt::format("tile mapping of {} tiles", vyr_target::k537::tile_count);
  auto bytes = vyr_support::files::read_file_bounded(path, {tile_mapping_maximum_bytes, what});
  if (!bytes) return std::unexpected(bytes.error());
  return vyr_support::with_context(
      parse_tile_mapping(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())),
      fmt::format("read {}", path.string()));
}

}  // namespace vyr_e2e_test
