// The random, overlap and loopback stress applications: one exchange phase
// per case, every payload preloaded on its source and a copy of it beside
// each receiver, the receivers comparing the two on the device after each
// phase and every tile idling a random while before the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_e2e_test/exchange_stress/generator.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress {

// Payload sizes in words that sit on the fabric's size edges, ascending.
inline constexpr uint32_t edge_sizes[] = {1,   2,   3,   15,  16,  31,   32,   51,   52,   53,   63,  64,
                                          65,  127, 128, 255, 256, 511, 512, 1023, 1024, 4095, 4148};
inline constexpr uint32_t loopback_words[] = {1, 2, 51, 52, 53, 64, 65, 128, 512};
inline constexpr uint32_t max_payload_words = 4148;

// Tile memory areas; each is used upwards from its start through a per-tile
// cursor.
inline constexpr uint32_t row_area_start = 0x5C000;
inline constexpr uint32_t row_area_limit = 0x60000;
inline constexpr uint32_t receive_area_start = 0x60000;
inline constexpr uint32_t receive_area_limit = 0x65000;
inline constexpr uint32_t source_area_start = 0x65000;
inline constexpr uint32_t source_area_limit = 0x6C000;
inline constexpr uint32_t expected_area_start = 0x6C000;
inline constexpr uint32_t expected_area_limit = 0x73800;
inline constexpr uint32_t loopback_area_start = 0x98000;
inline constexpr uint32_t loopback_area_limit = 0xA0000;
// The preloaded image of a tile covers the receive, source and expected areas.
inline constexpr uint32_t image_start = receive_area_start;
inline constexpr uint32_t image_bytes = expected_area_limit - receive_area_start;

struct StressOptions {
  uint64_t seed = 0;
  uint16_t active_tiles = 0;
  uint32_t cases = 0;
  uint32_t max_words = 0;
  uint32_t max_transfers = 0;
  uint32_t compute_delay = 0;
  bool overlap = false;
  bool loopback = false;
};

// The overlap skew of sweep step `step` (0..5) for payloads of w words.
uint32_t overlap_skew(uint32_t step, uint32_t w);

// Word i of a payload of `case_index` from `source` to `destinations`.
uint32_t payload_word(uint32_t i, uint32_t case_index, uint16_t source, const std::vector<uint16_t>& destinations);

// A payload length in 1..=max: half of the draws land on an edge size.
uint32_t random_words(StressRng& rng, uint32_t max);

// Takes `size` bytes from the tile's cursor after a random gap of 0 to 32
// bytes.
std::expected<uint32_t, vyr_support::AnyError> allocate(std::vector<uint32_t>& cursors, uint16_t tile, uint32_t size,
                                                        uint32_t limit, StressRng& rng);

std::expected<StressPlan, vyr_support::AnyError> plan(const StressOptions& options);

// The plan compiled into a package; prints the "exchangeStress seed=..."
// summary line on success.
std::expected<StressPackage, vyr_support::AnyError> build(const StressOptions& options,
                                                          const vyr_elf::Toolchain& toolchain,
                                                          const std::filesystem::path& runtime_source);

}  // namespace vyr_e2e_test::exchange_stress
