// The GEMM workloads on the card: the smoke test with fixed FP16 patterns
// whose product is known exactly, and the GEMM and SigLIP MLP benchmarks
// with their timing lines, built from the per-tile cycle counters that a
// profiled package writes into its output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::gemm {

using vyr_codegen::package::DiagnosticTensor;

// Exact binary16 values of the patterns.
inline constexpr float pattern_values[5] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};

// Element i of "left": one-hot rows of 64, the hot column of 64-element
// group g being ((g mod rows) + 7 (g div rows)) mod 64, rows = dimension 1.
float left_value(uint64_t i, uint32_t rows);
// Element i of the right operand, columns = dimension 2.
float right_value(uint64_t i, uint32_t columns);
// Element i of the product of the two over an output [.., rows, columns].
float expected_value(uint64_t i, uint32_t rows, uint32_t columns);
// out[j] = expected_value(first + j x step, rows, columns), without a
// division for each element of a row.
void expected_values(uint64_t first, uint64_t step, uint32_t rows, uint32_t columns, std::span<float> out);

// The smoke test's host tensors, one per input metadata tensor.
diagnostic::TensorMap smoke_inputs(std::span<const DiagnosticTensor> inputs);

// The figures of a timing line.
struct Timing {
  double seconds = 0.0;
  double device_microseconds = 0.0;
  double tflops = 0.0;  // `operations` per second, in 10^12
  double peak_tflops = 0.0;
  double efficiency_percent = 0.0;
};

// `cycles` of the slowest tile at `clock_hz`, `operations` floating-point
// operations, `tiles` tiles each doing 128 operations a cycle at best.
Timing timing(uint32_t cycles, uint64_t clock_hz, uint16_t tiles, double operations);

struct GemmShape {
  uint32_t rows = 0;
  uint32_t inner = 0;
  uint32_t columns = 0;
};

struct MlpShape {
  uint32_t batch = 0;
  uint32_t tokens = 0;
  uint32_t dimension = 0;
  uint32_t hidden = 0;
  uint32_t blocks = 0;
};

// What a profiled benchmark measured.
struct Measured {
  uint16_t active_tiles = 0;
  uint16_t execution_tiles = 0;
  uint64_t input_bytes = 0;
  uint64_t weight_bytes = 0;
  uint32_t cycles = 0;
  uint32_t minimum_cycles = 0;
  uint64_t clock_hz = 0;
};

std::string gemm_line(const GemmShape& shape, float maximum_error);
std::string gemm_line(const GemmShape& shape, const Measured& measured, float maximum_error);
std::string mlp_line(const MlpShape& shape, float maximum_error);
std::string mlp_line(const MlpShape& shape, const Measured& measured, float maximum_error);

}  // namespace vyr_e2e_test::gemm

namespace vyr_e2e_test {

// gemm-smoke and batched-gemm-smoke: the patterns run once and the whole
// output checked bit for bit.
std::expected<void, vyr_support::AnyError> run_gemm(const vyr_runtime::Runtime& runtime,
                                                    const vyr_package::Application& application,
                                                    const vyr_codegen::package::CompiledPackage& package,
                                                    uint64_t timeout_seconds);

std::expected<void, vyr_support::AnyError> run_gemm_benchmark(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
    const vyr_codegen::package::CompiledPackage& package, uint16_t tiles, const gemm::GemmShape& shape,
    uint64_t clock_hz, uint64_t timeout_seconds, const std::optional<std::filesystem::path>& profile, bool profiling);

std::expected<void, vyr_support::AnyError> run_siglip_mlp_benchmark(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
    const vyr_codegen::graph::HighGraph& graph, const vyr_codegen::package::CompiledPackage& package, uint16_t tiles,
    const gemm::MlpShape& shape, uint64_t clock_hz, uint64_t timeout_seconds,
    const std::optional<std::filesystem::path>& profile, bool profiling);

// (largest, smallest) per-tile interval between the "profile.start-cycle"
// and "profile.end-cycle" counters, modulo 2^32.
std::expected<std::pair<uint32_t, uint32_t>, vyr_support::AnyError> benchmark_cycles(
    const vyr_package::Application& application, std::span<const uint8_t> output, uint16_t tiles);

// The little-endian u32 of each 4-byte slice of an output binding.
std::expected<std::vector<uint32_t>, vyr_support::AnyError> binding_u32_values(
    const vyr_package::Application& application, std::span<const uint8_t> output, std::string_view name);

// The number of distinct tiles holding part of "output.0".
std::expected<uint16_t, vyr_support::AnyError> binding_tile_count(const vyr_package::Application& application);

}  // namespace vyr_e2e_test
