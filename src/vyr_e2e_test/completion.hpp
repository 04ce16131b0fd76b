// Whether every loaded tile really finished its program: polling the tiles'
// supervisor contexts until each reports completion or a deadline passes,
// then checking that no worker is still busy. Reads only; prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_driver/device.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::completion {

// (physical tile, supervisor state), one per tile image.
using TileState = std::pair<uint16_t, uint32_t>;

// The supervisor at which a finished tile stops when the package carries it.
inline constexpr std::string_view completed_symbol = "vyr_stack_static_completed";

// Succeeds once every tile completed and no worker context is busy; fails
// with "supervisors did not complete: {} reasons={}" (the summary of the
// progress states and their reasons) after the deadline, or with "workers did
// not halt: {:?}". At least one polling pass is always made.
std::expected<void, vyr_support::AnyError> diagnose_completion(const vyr_driver::Device& device,
                                                               const vyr_package::Application& application,
                                                               std::chrono::nanoseconds timeout);

// The supervisor state of every tile image, in tile-list order.
std::expected<std::vector<TileState>, vyr_support::AnyError> supervisor_states(
    const vyr_driver::Device& device, const vyr_package::Application& application);

// "counts=[s0, s1, s2, s3] firstUnexpected=[(tile, state), ...]" with at
// most 16 pairs of a nonzero state.
std::string summarize_states(std::span<const TileState> states);

// The supervisor state of every tile image, in tile-list order, with a tile
// that finished through the completed symbol (state 3 there, as the
// completion check accepts it) counted as finished, state 0: summarized,
// these count and list only the tiles that did not finish.
std::expected<std::vector<TileState>, vyr_support::AnyError> progress_states(
    const vyr_driver::Device& device, const vyr_package::Application& application);

// "[(tile, reason), ...]": why tiles of a nonzero state did not finish, at
// most 16, halted tiles first, then stopped, then running ones, each group in
// list order: "running", or "stopped" or "halted" with the supervisor's
// exception, program counter and the symbol there. A failed read is named.
std::string unfinished_reasons(const vyr_driver::Device& device, const vyr_package::Application& application,
                               std::span<const TileState> states);

// A physical tile as the 16-bit id the device calls take.
std::expected<uint16_t, vyr_support::AnyError> device_tile(uint32_t physical_tile);

}  // namespace vyr_e2e_test::completion
