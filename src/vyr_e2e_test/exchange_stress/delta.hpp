// The delta pattern: one multicast of 16 words from tile 0 to tiles 1 and 2,
// every tile's row wrapped in code that records exchange address registers
// 0xA2 and 0xA8 before and after it, so the readback shows how far each
// register moved on the sender and on the receivers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress::delta {

inline constexpr uint32_t send_address = 0x65000;
inline constexpr uint32_t receive_address = 0x60000;
inline constexpr uint32_t record_address = 0x70000;
inline constexpr uint32_t row_address = 0x5C000;
inline constexpr uint32_t sent_words = 16;
inline constexpr uint32_t payload_words = 256;

// The tile's row (its final return word removed) between the register
// recording prefix and suffix.
std::vector<uint32_t> wrapped_row(const std::vector<uint32_t>& row_without_return);

std::expected<StressPackage, vyr_support::AnyError> build(const vyr_elf::Toolchain& toolchain,
                                                          const std::filesystem::path& runtime_source);

}  // namespace vyr_e2e_test::exchange_stress::delta
