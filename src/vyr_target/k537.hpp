// The k537 board: 1472 tiles in 23 rows of 16 columns of four.
#pragma once

#include <cstdint>

namespace vyr_target::k537 {

inline constexpr uint16_t tile_count = 1472;

// Physical tile id of logical tile `logical` (0..1471). Logical tiles run in
// strips of 46 up and down the rows (a serpentine), alternating between the
// two tiles of a pair; every 92 logical tiles the column advances.
constexpr uint16_t logical_to_physical(uint16_t logical) {
  uint32_t l = logical;
  uint32_t q = l / 46;
  uint32_t row = (l / 2) % 23;
  if (q & 1) row = 22 - row;
  return static_cast<uint16_t>(row * 64 + 4 * (l / 92) + 2 * (l & 1) + (q & 1));
}

}  // namespace vyr_target::k537
