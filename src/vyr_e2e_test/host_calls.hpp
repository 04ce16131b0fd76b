// The host-call protocol of a graph workload on the loaded card: open and
// start a host session, upload the weights once through "initialize" (when
// the application has weights), make one "run" call per inference and, after
// the last one, check that every tile completed. A failed start or "run"
// call prints the device failure dump on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// Returns the input image of inference n (0-based).
using PrepareStep = std::function<std::expected<std::vector<uint8_t>, vyr_support::AnyError>(uint32_t n)>;
// Receives inference n's output bytes once it has finished.
using CheckStep =
    std::function<std::expected<void, vyr_support::AnyError>(uint32_t n, std::span<const uint8_t> output)>;

// One inference; returns its output bytes.
std::expected<std::vector<uint8_t>, vyr_support::AnyError> run_initialized_program(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application, std::span<const uint8_t> weights,
    std::span<const uint8_t> input, uint64_t timeout_seconds);

// `inferences` inferences, each prepared and checked before the next starts;
// returns the last one's output bytes.
std::expected<std::vector<uint8_t>, vyr_support::AnyError> run_checked_inferences(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application, std::span<const uint8_t> weights,
    const PrepareStep& prepare, uint64_t timeout_seconds, uint32_t inferences, const CheckStep& check);

// A whole number of seconds as a wait; seconds beyond what the clock can
// count mean no deadline at all.
std::chrono::nanoseconds timeout_from_seconds(uint64_t seconds);

}  // namespace vyr_e2e_test
