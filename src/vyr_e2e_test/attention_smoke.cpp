/*
 * Runs the FlashAttention smoke workload on the device and checks its numbers on the host. Query,
 * key and value images are built from the input bindings. Each slice element that maps to a real
 * matrix position gets a seeded Gaussian value, scaled by 0.25 and rounded to binary16, and
 * everything else stays zero. run_attention_smoke joins the three images as the program input,
 * runs it and writes the profile. verify_output then recomputes softmax attention per head and
 * query row in f32 from the same seeds and index formulas, and compares each f32 output element
 * with the tolerances.
 */
#include "vyr_e2e_test/attention_smoke.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include "vyr_codegen/storage/storage.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/gaussian.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/profile_output.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test::attention {

namespace {

using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::Precision;
using vyr_support::AnyError;

// Slices of exactly this length are tiled matrices whose element coordinates come from the storage
// layout functions. Other slices are read as plain row-major rows of stored_width elements.
constexpr uint64_t matrix_slice_bytes = 64 * stored_width * 2;  // a 64 x 80 binary16 matrix
// Verification fails if any single element differs by more than this, or if the root-mean-square
// error over all checked elements exceeds rms_tolerance.
constexpr float maximum_tolerance = 0.012f;
constexpr double rms_tolerance = 0.003;
constexpr std::string_view output_binding = "output.0";

// An overflowing count or index is reported as an integer conversion error rather than a run
// failure.
std::unexpected<AnyError> out_of_range() { return std::unexpected(AnyError(vyr_support::IntegerConversionError())); }

// Returns a pointer into bindings, valid only while that vector is unchanged. A missing name
// becomes a run failure that names it.
std::expected<const vyr_package::Binding*, AnyError> find_binding(const std::vector<vyr_package::Binding>& bindings,
                                                                  std::string_view name) {
  for (const auto& b : bindings) {
    if (b.name == name) return &b;
  }
  return run_failure(fmt::format("attention package has no {} binding", name));
}

// Each image starts as zeros over the binding's full byte length, so gaps between slices and
// unwritten elements stay zero. A length error from byte_len is passed on.
std::expected<std::vector<uint8_t>, AnyError> zero_image(const vyr_package::Binding& binding) {
  auto length = binding.byte_len();
  if (!length) return std::unexpected(AnyError(length.error()));
  return std::vector<uint8_t>(*length, 0);
}

// The slice's element count, after the checks every input slice takes.
std::expected<uint32_t, AnyError> f16_elements(const vyr_package::Binding& binding, size_t slice_index) {
  const uint64_t length = binding.slices[slice_index].length;
  // Each element is two bytes of binary16, so an odd length cannot hold whole elements.
  if (length % 2 != 0) return run_failure(fmt::format("binding {} has a non-F16 slice", binding.name));
  if (length / 2 > UINT32_MAX || slice_index > 0xFFFF) return out_of_range();
  return static_cast<uint32_t>(length / 2);
}

// Stores the binary16 bits little-endian, low byte first. The caller must keep at + 1 inside the
// image.
void put_f16(std::vector<uint8_t>& image, uint64_t at, uint16_t bits) {
  image[at] = static_cast<uint8_t>(bits);
  image[at + 1] = static_cast<uint8_t>(bits >> 8);
}

// The query partitions per head: a quarter of the non-empty query slices.
std::expected<uint32_t, AnyError> query_partitions(const vyr_package::Binding& query) {
  uint64_t populated = 0;
  for (const auto& s : query.slices) populated += s.length != 0;
  // Slices interleave head by head (slice s = p * heads + h), so fewer populated slices than heads
  // leaves some head without one. For example, if heads were 16, 64 populated slices give 4
  // partitions, and the division drops any remainder.
  if (query.slices.empty() || populated < heads) return run_failure("attention query has no populated shards");
  if (populated > UINT32_MAX) return out_of_range();
  return static_cast<uint32_t>(populated / heads);
}

// The key or value image: only partition 0 of each head holds rows.
std::expected<std::vector<uint8_t>, AnyError> key_value_image(const vyr_package::Binding& binding, uint64_t seed,
                                                              bool is_key) {
  if (binding.slices.empty()) return run_failure("binding has no slices");
  VYR_TRY_ASSIGN(image, zero_image(binding));
  for (size_t s = 0; s < binding.slices.size(); ++s) {
    const auto& slice = binding.slices[s];
    if (slice.length == 0) continue;
    VYR_TRY_ASSIGN(elements, f16_elements(binding, s));
    // Slice s belongs to head s % heads and partition s / heads, the same interleaving the query
    // uses.
    const auto h = static_cast<uint32_t>(s % heads);
    const auto p = static_cast<uint32_t>(s / heads);
    for (uint32_t e = 0; e < elements; ++e) {
      uint32_t row = e / stored_width, column = e % stored_width;
      // A full matrix slice is tiled, keys in transposed AMP order and values in 64 by 16
      // block-major order. The element's row and column therefore come from the layout instead of
      // from e / stored_width.
      if (slice.length == matrix_slice_bytes) {
        auto rc =
            is_key ? vyr_codegen::storage::amp_matrix_coordinates(AmpOrder::TransposedRight, Precision::f16(), 64,
                                                                  stored_width, e)
                   : vyr_codegen::storage::block_major_matrix_coordinates(
                         BlockMajorOrder{BlockMajorOrder::Kind::Matrix, 64, 16}, Precision::f16(), 64, stored_width, e);
        if (!rc) return std::unexpected(AnyError(rc.error()));
        std::tie(row, column) = *rc;
      }
      // Any partition p of 1 or more puts row + key_rows * p at or past key_rows, so only
      // partition 0 writes. Padding columns at or beyond head_width are skipped and stay zero.
      if (uint64_t{row} + uint64_t{key_rows} * p >= key_rows || column >= head_width) continue;
      // The element's position in a head-major [head][row][column] array with head_width columns,
      // the same index verify_output uses to regenerate the value.
      const uint64_t index = (uint64_t{key_rows} * h + uint64_t{key_rows} * p + row) * head_width + column;
      put_f16(image, slice.file_offset + 2ull * e, input_bits(seed, index));
    }
  }
  return image;
}

// Regenerates an input element as the device holds it: the binary16 value widened back to f32, so
// the host reference uses the rounded inputs.
float input_value(uint64_t seed, uint64_t index) { return diagnostic::f32_from_f16_bits(input_bits(seed, index)); }

// Six decimals, non-finite values as NaN, inf and -inf.
std::string fixed6(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", x);
}

// (head, row, column, reference, device)
using Mismatch = std::tuple<uint32_t, uint32_t, uint32_t, float, float>;

}  // namespace

// A pure function of seed and index, so the images and the host reference produce identical
// values.
uint16_t input_bits(uint64_t seed, uint64_t index) {
  return diagnostic::f16_bits_from_f32(gaussian(seed, index) * 0.25f);
}

// Splits query_rows as evenly as possible, and the first query_rows % partitions partitions get
// one extra row. For example, 10 rows over 4 partitions start at 0, 3, 6 and 8 and hold 3, 3, 2
// and 2 rows.
uint32_t partition_start(uint32_t partitions, uint32_t p) {
  return p * (query_rows / partitions) + std::min(query_rows % partitions, p);
}

uint32_t partition_rows(uint32_t partitions, uint32_t p) {
  return query_rows / partitions + (p < query_rows % partitions ? 1 : 0);
}

// Each populated query slice is head s % heads and partition s / heads, and its rows start at that
// partition's first row.
std::expected<std::vector<uint8_t>, AnyError> query_image(const vyr_package::Binding& query) {
  VYR_TRY_ASSIGN(partitions, query_partitions(query));
  VYR_TRY_ASSIGN(image, zero_image(query));
  for (size_t s = 0; s < query.slices.size(); ++s) {
    const auto& slice = query.slices[s];
    if (slice.length == 0) continue;
    VYR_TRY_ASSIGN(elements, f16_elements(query, s));
    const uint64_t first_row = partition_start(partitions, static_cast<uint32_t>(s / heads));
    for (uint32_t e = 0; e < elements; ++e) {
      const uint32_t column = e % stored_width;
      if (column >= head_width) continue;
      // Rows past the partition are filled the same way: no row bound.
      const uint64_t row = first_row + e / stored_width;
      // The same head-major [head][row][column] index verify_output uses with query_seed.
      const uint64_t index = (uint64_t{query_rows} * (s % heads) + row) * head_width + column;
      put_f16(image, slice.file_offset + 2ull * e, input_bits(query_seed, index));
    }
  }
  return image;
}

std::expected<std::vector<uint8_t>, AnyError> key_image(const vyr_package::Binding& key) {
  return key_value_image(key, key_seed, true);
}

std::expected<std::vector<uint8_t>, AnyError> value_image(const vyr_package::Binding& value) {
  return key_value_image(value, value_seed, false);
}

std::expected<void, AnyError> verify_output(const vyr_package::Application& application,
                                            std::span<const uint8_t> output) {
  VYR_TRY_ASSIGN(query, find_binding(application.inputs, "query"));
  VYR_TRY_ASSIGN(partitions, query_partitions(*query));
  VYR_TRY_ASSIGN(out, find_binding(application.outputs, output_binding));
  // Output slices use the query's head-interleaved order, so heads * partitions slices are needed
  // to reach every row's slice.
  if (out->slices.size() < uint64_t{heads} * partitions) {
    return run_failure("attention output has fewer shards than its query tiling");
  }

  // 1 / sqrtf(72) computed in f32: one unit in the last place above the f32
  // nearest to 1/sqrt(72).
  const float scale = std::bit_cast<float>(uint32_t{0x3DF15BF0});
  float maximum = 0.0f;
  double squares = 0.0;
  uint64_t checks = 0;
  std::optional<Mismatch> first;
  bool non_finite = false;
  for (uint32_t h = 0; h < heads; ++h) {
    for (uint32_t t = 0; t < query_rows; ++t) {
      float scores[key_rows];
      for (uint32_t j = 0; j < key_rows; ++j) {
        float dot = 0.0f;
        for (uint32_t d = 0; d < head_width; ++d) {
          dot += input_value(query_seed, (uint64_t{query_rows} * h + t) * head_width + d) *
                 input_value(key_seed, (uint64_t{key_rows} * h + j) * head_width + d);
        }
        scores[j] = dot * scale;
      }
      // Subtracting the row maximum before exp keeps every exponent at or below zero, so the
      // softmax sums cannot overflow.
      float m = -std::numeric_limits<float>::infinity();
      for (float s : scores) {
        if (s > m) m = s;
      }
      float sum = 0.0f;
      for (float s : scores) sum += std::exp(s - m);

      uint32_t p = 0;
      while (p + 1 < partitions && t >= partition_start(partitions, p) + partition_rows(partitions, p)) ++p;
      const auto& slice = out->slices[uint64_t{heads} * p + h];
      for (uint32_t d = 0; d < head_width; ++d) {
        // -0.0f is the exact additive identity, so the first product passes through unchanged,
        // sign included.
        float o = -0.0f;
        for (uint32_t j = 0; j < key_rows; ++j) {
          o += (std::exp(scores[j] - m) / sum) * input_value(value_seed, (uint64_t{key_rows} * h + j) * head_width + d);
        }
        // Output elements are 4-byte f32, laid out row-major with stored_width columns, counted
        // from t's offset within its partition.
        const uint64_t at =
            slice.file_offset + 4ull * ((uint64_t{t} - partition_start(partitions, p)) * stored_width + d);
        // Checked before the copy, so a slice offset past the returned buffer fails instead of
        // reading beyond it.
        if (at + 4 > output.size()) return run_failure("attention output element lies outside the run's output");
        float device;
        // memcpy reads the possibly unaligned bytes as a float in host byte order.
        std::memcpy(&device, output.data() + at, 4);
        const float err = std::fabs(device - o);
        if (err > maximum) maximum = err;
        squares += static_cast<double>(err) * static_cast<double>(err);
        ++checks;
        // A NaN compares as no error at all: count it as a mismatch.
        const bool nan = std::isnan(device);
        non_finite = non_finite || nan;
        if ((err > maximum_tolerance || nan) && !first) first = Mismatch{h, t, d, o, device};
      }
    }
  }
  const double rms = std::sqrt(squares / static_cast<double>(checks));
  if (maximum > maximum_tolerance || rms > rms_tolerance || non_finite) {
    return run_failure(
        fmt::format("FlashAttention numerical verification failed: checks={} maxError={} rmsError={} firstMismatch={}",
                    checks, fixed6(maximum), fixed6(rms), vyr_support::debug(first)));
  }
  standard_output::write(fmt::format("attentionNumericalChecks={} maxError={:.6f} rmsError={:.6f} numericalTest=PASS\n",
                                     checks, maximum, rms));
  return {};
}

}  // namespace vyr_e2e_test::attention

namespace vyr_e2e_test {

// All three bindings are looked up first, so a missing input fails before any image is built.
std::expected<void, vyr_support::AnyError> run_attention_smoke(const vyr_runtime::Runtime& runtime,
                                                               const vyr_package::Application& application,
                                                               uint64_t clock_hz, uint64_t timeout_seconds,
                                                               const std::optional<std::filesystem::path>& profile) {
  using namespace attention;
  VYR_TRY_ASSIGN(query, find_binding(application.inputs, "query"));
  VYR_TRY_ASSIGN(key, find_binding(application.inputs, "key"));
  VYR_TRY_ASSIGN(value, find_binding(application.inputs, "value"));
  VYR_TRY_ASSIGN(input, query_image(*query));
  VYR_TRY_ASSIGN(keys, key_image(*key));
  VYR_TRY_ASSIGN(values, value_image(*value));
  // The program input is the query, key and value images back to back. Each image spans its
  // binding's full byte length, with slice file offsets counted within that image.
  input.insert(input.end(), keys.begin(), keys.end());
  input.insert(input.end(), values.begin(), values.end());
  VYR_TRY_ASSIGN(output, run_initialized_program(runtime, application, {}, input, timeout_seconds));
  // The profile is written before verification, so it is kept even when the numbers fail.
  if (auto written = write_profile(application, output, clock_hz, profile); !written) {
    return std::unexpected(written.error());
  }
  return verify_output(application, output);
}

}  // namespace vyr_e2e_test
