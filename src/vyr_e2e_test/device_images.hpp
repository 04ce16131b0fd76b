// The two images a run hands to the card as they are: the captured
// configuration image and the tile bootloader's ELF file. Each is read whole,
// up to the most its format can hold, so a path that never ends (a device, a
// pipe left open) fails instead of filling memory; a pipe that ends, as a
// process substitution gives, is read like a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The configuration image's bytes; a failure comes under "read {}".
std::expected<std::vector<uint8_t>, vyr_support::AnyError> read_configuration_image(const std::filesystem::path& path);

// The bootloader file's bytes; a failure comes under "read {}".
std::expected<std::vector<uint8_t>, vyr_support::AnyError> read_bootloader(const std::filesystem::path& path);

}  // namespace vyr_e2e_test
