// The base pattern: eight fixed cases moving 128 words from tile 0 with four
// transfer kinds (point-to-point, multicast, paired multicast, loopback
// multicast), each sent through a relocated source base that a repeat
// advances, through an absolute source address, and in a three-phase row in
// which the tiles rewrite their exchange bases themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress::base {

inline constexpr uint32_t case_count = 8;
inline constexpr uint32_t span_words = 128;
inline constexpr uint32_t payload_words = 384;

// Word i of case c's payload.
uint32_t payload_word(uint32_t i, uint32_t case_index);

// The receivers of a case's kind (c mod 4), in order.
std::vector<uint16_t> receivers(uint32_t kind);

std::expected<StressPackage, vyr_support::AnyError> build(const vyr_elf::Toolchain& toolchain,
                                                          const std::filesystem::path& runtime_source);

}  // namespace vyr_e2e_test::exchange_stress::base
