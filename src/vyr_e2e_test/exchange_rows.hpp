// Where a package keeps its exchange rows: each row has a debug region named
// "exchange row" and a segment of its tile image that holds exactly the
// region's bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vyr_package/lib.hpp"

namespace vyr_e2e_test::exchange_rows {

inline constexpr std::string_view region_name = "exchange row";

// The first tile image of a physical tile; null when there is none.
const vyr_package::TileImage* tile_image(const vyr_package::Application& application, uint32_t tile);

// The first segment of the image at the region's address whose memory size
// and data length both equal the region's size; null when there is none.
const vyr_package::Segment* row_segment(const vyr_package::TileImage& image, const vyr_package::DebugRegion& region);

// Bytes as little-endian 32-bit words; a trailing partial word is dropped.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes, size_t start, size_t end);
inline std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) { return words(bytes, 0, bytes.size()); }

}  // namespace vyr_e2e_test::exchange_rows
