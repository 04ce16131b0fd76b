// Letting tiles that stopped on a patched breakpoint run on: the breakpoint
// instruction is overwritten with a word the supervisor passes, and the
// supervisor's exception cleared.
#pragma once

#include <cstdint>
#include <expected>

#include "vyr_driver/device.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::breakpoints {

// The word that replaces a breakpoint so the tile runs on.
inline constexpr uint32_t resume_word = 0x19E00000;

// Resumes the supervisor of every tile image, in tile-list order; each must
// be stopped on its breakpoint.
std::expected<void, vyr_support::AnyError> resume_all(const vyr_driver::Device& device,
                                                      const vyr_package::Application& application);

}  // namespace vyr_e2e_test::breakpoints
