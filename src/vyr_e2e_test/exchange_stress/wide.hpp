// The wide pattern: one source tile sends one payload to whole receiver
// pairs with a single paired 64-bit multicast, case by case across the
// matrix of SRAM memory classes (standard, interleaved) and of memory
// elements within a class; the run reads the source buffer and every kept
// receiver's buffer back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress {

inline constexpr uint32_t wide_case_count = 16;
inline constexpr uint32_t wide_min_payload_words = 128;
inline constexpr uint32_t wide_max_payload_words = 8296;

// The common entry row every tile runs first, and the row address of the
// first case.
inline constexpr uint32_t wide_entry_row_address = 0x5C000;
inline constexpr uint32_t wide_first_case_row_address = 0x5C010;
inline constexpr uint32_t wide_row_limit = 0x60000;

// A source and a destination memory class.
struct WideRegion {
  uint32_t source_base = 0;
  uint32_t destination_base = 0;
  std::string_view name;
};

inline constexpr std::array<WideRegion, 4> wide_regions = {{
    {0x65000, 0x60000, "standard->standard"},
    {0x88000, 0x98000, "interleaved->interleaved"},
    {0x65000, 0x98000, "standard->interleaved"},
    {0x88000, 0x60000, "interleaved->standard"},
}};

// Where one case puts its buffers.
struct WidePlacement {
  uint32_t region = 0;               // index into wide_regions
  uint32_t source_element = 0;       // 0 or 1
  uint32_t destination_element = 0;  // 0 or 1
  uint32_t source_address = 0;
  uint32_t destination_address = 0;

  bool operator==(const WidePlacement&) const = default;
};

// Bytes of one memory element of the SRAM class that holds `base`.
uint32_t wide_element_bytes(uint32_t base);

// The buffers of case `case_index` (below 16) for a payload of
// `payload_words` words; fails when they do not fit in their elements.
std::expected<WidePlacement, vyr_support::AnyError> wide_placement(uint32_t case_index, uint32_t payload_words);

// The end of a case's rows placed from `cursor`, the longest `longest_words`
// words; fails past the row region.
std::expected<uint32_t, vyr_support::AnyError> wide_row_end(uint32_t cursor, size_t longest_words);

// Word i of the payload (the same for every case).
uint32_t wide_payload_word(uint32_t i);

// The receiver tiles: 2 x pairs tiles from `first`, the count and the end
// saturating at 0xFFFF.
std::vector<uint16_t> wide_destinations(uint16_t first, uint16_t pairs);

struct WideOptions {
  uint16_t active_tiles = 0;
  uint32_t first_case = 0;
  uint32_t cases = 0;
  uint32_t payload_words = 0;
  bool validate = true;
  // Bit 0 keeps the rows of each pair's first receiver, bit 1 the second's.
  uint8_t receiver_mask = 3;
  // Program the paired receive registers in the receivers' own steps.
  bool explicit_configuration = false;
  // Tiles without a row run an idle one so that they join the phase sync.
  bool all_active = false;
  uint16_t pairs = 1;
  uint16_t source = 0;
  uint16_t first_destination = 2;
};

// Everything but the compiled package; prints one "exchangeWide case=..."
// line per case on standard error as the case is built.
std::expected<StressPlan, vyr_support::AnyError> plan_wide(const WideOptions& options);

std::expected<StressPackage, vyr_support::AnyError> build_wide(const WideOptions& options,
                                                               const vyr_elf::Toolchain& toolchain,
                                                               const std::filesystem::path& runtime_source);

}  // namespace vyr_e2e_test::exchange_stress
