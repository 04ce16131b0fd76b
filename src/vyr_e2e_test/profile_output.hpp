// The cycle profile report of a profiled run: written from one inference's
// output bytes, with a one-line summary on standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// Without a path does nothing. Otherwise builds the report from the
// application's profile plans and the output's "profile.cycles" binding,
// writes it to the path (truncating an existing file) and prints
// "profile={} tiles={} samples={}".
std::expected<void, vyr_support::AnyError> write_profile(const vyr_package::Application& application,
                                                         std::span<const uint8_t> output, uint64_t clock_hz,
                                                         const std::optional<std::filesystem::path>& path);

}  // namespace vyr_e2e_test
