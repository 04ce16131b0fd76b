/*
 * Linear lookups over a package's tile images and segments, plus a little-endian word decoder;
 * both lookups return pointers into the application or image passed in, so a result is only usable
 * while that object lives.
 */
#include "vyr_e2e_test/exchange_rows.hpp"

namespace vyr_e2e_test::exchange_rows {

const vyr_package::TileImage* tile_image(const vyr_package::Application& application, uint32_t tile) {
  for (const auto& image : application.tiles) {
    if (image.physical_tile == tile) return &image;
  }
  return nullptr;
}

const vyr_package::Segment* row_segment(const vyr_package::TileImage& image, const vyr_package::DebugRegion& region) {
  for (const auto& s : image.segments) {
    if (s.address == region.address && s.memory_size == region.size && s.data.size() == region.size) return &s;
  }
  return nullptr;
}

std::vector<uint32_t> words(const std::vector<uint8_t>& bytes, size_t start, size_t end) {
  std::vector<uint32_t> out;
  // The i + 4 <= end test stops before a partial word, so start 0 and end 10 yield the words at
  // bytes 0 and 4, and bytes 8 and 9 are skipped.
  for (size_t i = start; i + 4 <= end; i += 4) {
    out.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                  static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  return out;
}

}  // namespace vyr_e2e_test::exchange_rows
