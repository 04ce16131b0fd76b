// The FlashAttention smoke check: a fixed small non-causal FP16 attention
// problem (4 heads, 17 query rows, 19 key rows, head width 72) whose inputs
// are written straight into the bindings' storage arrangement, run once and
// compared element by element with a host recomputation from the same FP16
// inputs. Needs only the loaded application.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::attention {

inline constexpr uint32_t heads = 4;
inline constexpr uint32_t query_rows = 17;
inline constexpr uint32_t key_rows = 19;
inline constexpr uint32_t head_width = 72;
// Stored rows are 80 elements: the head's 72 and 8 of zero padding.
inline constexpr uint32_t stored_width = 80;

inline constexpr uint64_t query_seed = 0x6174746E5F71;
inline constexpr uint64_t key_seed = 0x6174746E5F6B;
inline constexpr uint64_t value_seed = 0x6174746E5F76;

// The binary16 input a tensor's element `index` gets.
uint16_t input_bits(uint64_t seed, uint64_t index);

// The first query row of partition p when each head's rows are split into
// `partitions` partitions, and that partition's row count.
uint32_t partition_start(uint32_t partitions, uint32_t p);
uint32_t partition_rows(uint32_t partitions, uint32_t p);

// The binding images of the three inputs, each laid out by its slices.
std::expected<std::vector<uint8_t>, vyr_support::AnyError> query_image(const vyr_package::Binding& query);
std::expected<std::vector<uint8_t>, vyr_support::AnyError> key_image(const vyr_package::Binding& key);
std::expected<std::vector<uint8_t>, vyr_support::AnyError> value_image(const vyr_package::Binding& value);

// Compares the "output.0" part of a run's output with the host reference;
// prints "attentionNumericalChecks={} maxError={:.6} rmsError={:.6}
// numericalTest=PASS" when it holds.
std::expected<void, vyr_support::AnyError> verify_output(const vyr_package::Application& application,
                                                         std::span<const uint8_t> output);

}  // namespace vyr_e2e_test::attention

namespace vyr_e2e_test {

// Fills the images, runs one inference, writes the profile when a path is
// given and verifies the output.
std::expected<void, vyr_support::AnyError> run_attention_smoke(const vyr_runtime::Runtime& runtime,
                                                               const vyr_package::Application& application,
                                                               uint64_t clock_hz, uint64_t timeout_seconds,
                                                               const std::optional<std::filesystem::path>& profile);

}  // namespace vyr_e2e_test
