/*
 * Runs GEMM and MLP workloads on the device and checks their outputs. run_gemm feeds a one-hot
 * left operand and a cycling right operand whose product is known in closed form, and compares
 * every output element exactly against values that expected_values makes in blocks. The benchmarks
 * feed constant inputs, or use the reference run for the MLP, and check within a tolerance. They
 * then print one key=value line; with profiling, measure reads per-tile start and end cycle
 * counters from the output bindings, and the line adds cycles, TFLOPS and efficiency.
 */
#include "vyr_e2e_test/gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/profile_output.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/reference_run.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::gemm {

namespace {

// Five values repeat with the index, so 32-bit indices that differ by a multiple of 5 give the
// same value.
float pattern(uint32_t index) { return pattern_values[index % 5]; }

// The inner index at which row `row` of the left operand (rows of every
// batch counted on) holds its one 1: the row within its batch, shifted by 7
// for each batch before it.
uint32_t picked_inner(uint32_t row, uint32_t rows) { return (row % rows + 7 * (row / rows)) % 64; }

// A missing or zero axis ends the process through fatal instead of returning an error.
uint32_t dimension(const DiagnosticTensor& tensor, size_t axis) {
  if (tensor.shape.size() <= axis || tensor.shape[axis] == 0) {
    vyr_support::fatal(fmt::format("GEMM pattern needs a nonzero dimension {} in {}", axis,
                                   vyr_support::debug(tensor.shape)));
  }
  return tensor.shape[axis];
}

}  // namespace

// Element i sits in row i / 64 at inner position i % 64 and is 1 only at picked_inner. With rows
// 4, i = 65 is row 1, position 1, and picked_inner(1, 4) = 1, giving 1. Likewise i = 328 is row 5,
// position 8, and (1 + 7) % 64 = 8, giving 1.
float left_value(uint64_t i, uint32_t rows) {
  const auto e = static_cast<uint32_t>(i);
  return e % 64 == picked_inner(e / 64, rows) ? 1.0f : 0.0f;
}

// Element i is at inner row k = i / columns and column c = i % columns, with value pattern(3k +
// c). One step along a row moves the pattern by one, and one row down moves it by three.
float right_value(uint64_t i, uint32_t columns) {
  const auto e = static_cast<uint32_t>(i);
  return pattern(3 * (e / columns) + e % columns);
}

// Each left row holds a single 1, so output (row, column) equals the right operand's entry at
// inner row picked_inner(row) in that column, which is the same pattern index 3k + c.
float expected_value(uint64_t i, uint32_t rows, uint32_t columns) {
  const auto e = static_cast<uint32_t>(i);
  return pattern(3 * picked_inner(e / columns, rows) + e % columns);
}

void expected_values(uint64_t first, uint64_t step, uint32_t rows, uint32_t columns, std::span<float> out) {
  // Along a row only the column moves, so 3k + c goes up by one per element
  // until the row or the 32-bit index wraps.
  uint32_t e = 0;
  uint32_t column = 0;
  uint32_t sum = 0;  // 3k + c, in 32 bits as expected_value has it
  for (size_t j = 0; j < out.size(); ++j) {
    const auto next = static_cast<uint32_t>(first + j * step);
    // On the fast path the index is the previous one plus one and stays in the same row, so only
    // the column and sum step. The 64-bit compare keeps a wrap out: after e = UINT32_MAX, e + 1 is
    // 2^32, not next = 0, so the row is recomputed. With columns 3, first 0 and step 1, indices 1
    // and 2 step, and index 3 recomputes for row 1.
    if (j != 0 && uint64_t{e} + 1 == next && column + 1 < columns) {
      ++column;
      ++sum;
    } else {
      column = next % columns;
      sum = 3 * picked_inner(next / columns, rows) + column;
    }
    e = next;
    out[j] = pattern(sum);
  }
}

// A tensor named left gets left_value, with axis 1 as rows; any other tensor gets right_value,
// with axis 2 as columns. Results are keyed by the tensor's value, and a repeated value keeps the
// last tensor.
diagnostic::TensorMap smoke_inputs(std::span<const DiagnosticTensor> inputs) {
  diagnostic::TensorMap tensors;
  for (const DiagnosticTensor& tensor : inputs) {
    diagnostic::HostTensor host{vyr_codegen::tensor::TensorShape(tensor.shape), {}};
    host.values.resize(host.shape.elements());
    if (tensor.name == "left") {
      const uint32_t rows = dimension(tensor, 1);
      for (uint64_t i = 0; i < host.values.size(); ++i) host.values[i] = left_value(i, rows);
    } else {
      const uint32_t columns = dimension(tensor, 2);
      for (uint64_t i = 0; i < host.values.size(); ++i) host.values[i] = right_value(i, columns);
    }
    tensors.insert_or_assign(tensor.value, std::move(host));
  }
  return tensors;
}

// Peak counts 128 operations per tile per cycle, so 64 tiles at 1 GHz give 64 × 1e9 × 128 / 1e12 =
// 8.192 TFLOPS. Callers reject a zero clock, and benchmark_cycles rejects a zero cycle count,
// before any division here.
Timing timing(uint32_t cycles, uint64_t clock_hz, uint16_t tiles, double operations) {
  Timing t;
  const auto clock = static_cast<double>(clock_hz);
  t.seconds = static_cast<double>(cycles) / clock;
  t.device_microseconds = t.seconds * 1'000'000.0;
  t.tflops = operations / t.seconds / 1e12;
  t.peak_tflops = static_cast<double>(tiles) * clock * 128.0 / 1e12;
  t.efficiency_percent = t.tflops / t.peak_tflops * 100.0;
  return t;
}

std::string gemm_line(const GemmShape& s, float maximum_error) {
  return fmt::format(
      "workload=gemm-f16-r{0}-k{1}-c{2} benchmark=gemm-f16 rows={0} inner={1} columns={2} profiling=false "
      "maximumAbsoluteError={3:.6f}",
      s.rows, s.inner, s.columns, maximum_error);
}

std::string gemm_line(const GemmShape& s, const Measured& m, float maximum_error) {
  // Counts a multiply and an add per inner step: rows 128, inner 64 and columns 16 give 2 × 128 ×
  // 64 × 16 = 262144 operations.
  const double operations =
      2.0 * static_cast<double>(s.rows) * static_cast<double>(s.inner) * static_cast<double>(s.columns);
  // Throughput and peak both use the execution tiles, not the active tiles that hold the output.
  const Timing t = timing(m.cycles, m.clock_hz, m.execution_tiles, operations);
  return fmt::format(
      "workload=gemm-f16-r{0}-k{1}-c{2} benchmark=gemm-f16 rows={0} inner={1} columns={2} activeTiles={3} "
      "executionTiles={4} inputBytes={5} weightBytes={6} cycles={7} minimumTileCycles={8} "
      "deviceMicroseconds={9:.3f} tflops={10:.3f} peakTflops={11:.3f} efficiencyPercent={12:.2f} "
      "maximumAbsoluteError={13:.6f}",
      s.rows, s.inner, s.columns, m.active_tiles, m.execution_tiles, m.input_bytes, m.weight_bytes, m.cycles,
      m.minimum_cycles, t.device_microseconds, t.tflops, t.peak_tflops, t.efficiency_percent, maximum_error);
}

std::string mlp_line(const MlpShape& s, float maximum_error) {
  return fmt::format(
      "workload=siglip-mlp-f16-b{0}-t{1}-d{2}-h{3}-n{4} benchmark=siglip-mlp-f16 batch={0} tokens={1} "
      "dimension={2} hiddenDimension={3} blocks={4} biases=false profiling=false maximumAbsoluteError={5:.6f}",
      s.batch, s.tokens, s.dimension, s.hidden, s.blocks, maximum_error);
}

std::string mlp_line(const MlpShape& s, const Measured& m, float maximum_error) {
  // Widened to 64 bits before multiplying, so a large batch × tokens does not wrap in 32 bits.
  const uint64_t rows = uint64_t{s.batch} * s.tokens;
  // Counted as two products of rows × dimension × hidden per block, at two operations per
  // multiply-add.
  const double operations = static_cast<double>(rows) * 4.0 * static_cast<double>(s.dimension) *
                            static_cast<double>(s.hidden) * static_cast<double>(s.blocks);
  const Timing t = timing(m.cycles, m.clock_hz, m.execution_tiles, operations);
  return fmt::format(
      "workload=siglip-mlp-f16-b{0}-t{1}-d{2}-h{3}-n{4} benchmark=siglip-mlp-f16 batch={0} tokens={1} rows={5} "
      "dimension={2} hiddenDimension={3} blocks={4} biases=false activeTiles={6} executionTiles={7} "
      "inputBytes={8} weightBytes={9} cycles={10} minimumTileCycles={11} deviceMicroseconds={12:.3f} "
      "effectiveGemmTflops={13:.3f} peakTflops={14:.3f} efficiencyPercent={15:.2f} maximumAbsoluteError={16:.6f}",
      s.batch, s.tokens, s.dimension, s.hidden, s.blocks, rows, m.active_tiles, m.execution_tiles, m.input_bytes,
      m.weight_bytes, m.cycles, m.minimum_cycles, t.device_microseconds, t.tflops, t.peak_tflops,
      t.efficiency_percent, maximum_error);
}

}  // namespace vyr_e2e_test::gemm

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;
using vyr_codegen::package::CompiledPackage;

void print_line(const std::string& line) { standard_output::write(line + "\n"); }

// The timing side of a profiled benchmark: cycles, the profile report and
// the tiles holding the output.
std::expected<gemm::Measured, AnyError> measure(const vyr_package::Application& application,
                                                std::span<const uint8_t> output, uint16_t tiles, uint64_t clock_hz,
                                                const std::optional<std::filesystem::path>& profile) {
  // cycles.first is the longest tile interval and cycles.second the shortest. The byte counts are
  // left for the caller to fill.
  VYR_TRY_ASSIGN(cycles, benchmark_cycles(application, output, tiles));
  if (auto written = write_profile(application, output, clock_hz, profile); !written) {
    return std::unexpected(written.error());
  }
  VYR_TRY_ASSIGN(active, binding_tile_count(application));
  gemm::Measured m;
  m.active_tiles = active;
  m.execution_tiles = tiles;
  m.cycles = cycles.first;
  m.minimum_cycles = cycles.second;
  m.clock_hz = clock_hz;
  return m;
}

// Returns the first failing byte_len error; an empty list gives 0.
std::expected<uint64_t, AnyError> bindings_bytes(const std::vector<vyr_package::Binding>& bindings) {
  uint64_t total = 0;
  for (const auto& binding : bindings) {
    VYR_TRY_ASSIGN(length, binding.byte_len());
    total += length;
  }
  return total;
}

}  // namespace

std::expected<void, AnyError> run_gemm(const vyr_runtime::Runtime& runtime,
                                       const vyr_package::Application& application, const CompiledPackage& package,
                                       uint64_t timeout_seconds) {
  // Inputs are generated by position, packed into weight and input images, and run; the output
  // bytes are then checked against the closed-form product.
  const diagnostic::TensorMap inputs = gemm::smoke_inputs(package.inputs);
  VYR_TRY_ASSIGN(images, diagnostic::pack_inputs(application, package.inputs, inputs));
  VYR_TRY_ASSIGN(output, run_initialized_program(runtime, application, images.weights, images.inputs,
                                                 timeout_seconds));
  const DiagnosticTensor* metadata = logical_output(package);
  if (metadata == nullptr) return run_failure("GEMM package has no logical output storage map");
  // Axis 1 is rows and axis 2 is columns, as in smoke_inputs. A missing axis reads as 0 and stops
  // the process below.
  const uint32_t rows = metadata->shape.size() > 1 ? metadata->shape[1] : 0;
  const uint32_t columns = metadata->shape.size() > 2 ? metadata->shape[2] : 0;
  if (rows == 0 || columns == 0) {
    vyr_support::fatal(fmt::format("GEMM output shape {} has no rows or columns", vyr_support::debug(metadata->shape)));
  }
  // The product is known in closed form: computed as the check goes, not
  // held in a list as large as the output.
  const uint64_t elements = diagnostic::element_count(metadata->shape);
  // expected_values fills out[j] with the value for index first + j·step.
  const ReferenceValues expected(elements, [rows, columns](uint64_t first, uint64_t step, std::span<float> out) {
    gemm::expected_values(first, step, rows, columns, out);
  });
  // The tolerance is zero in both fields because each product is one pattern value times 1, so the
  // output must match exactly and the maximum error is not printed.
  VYR_TRY_ASSIGN(error, verify_logical_output(application, *metadata, output, expected, Tolerance{0.0f, 0.0f}));
  (void)error;
  print_line(fmt::format("gemmNumericalChecks={} numericalTest=PASS", elements));
  return {};
}

std::expected<void, AnyError> run_gemm_benchmark(const vyr_runtime::Runtime& runtime,
                                                 const vyr_package::Application& application,
                                                 const CompiledPackage& package, uint16_t tiles,
                                                 const gemm::GemmShape& shape, uint64_t clock_hz,
                                                 uint64_t timeout_seconds,
                                                 const std::optional<std::filesystem::path>& profile, bool profiling) {
  if (shape.rows == 0 || shape.inner == 0 || shape.columns == 0 || shape.inner % 64 != 0 || shape.columns % 16 != 0) {
    return run_failure("benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a "
                       "multiple of 16");
  }
  if (clock_hz == 0) return run_failure("benchmark clock must be nonzero");
  diagnostic::TensorMap inputs;
  for (const DiagnosticTensor& tensor : package.inputs) {
    diagnostic::HostTensor host{vyr_codegen::tensor::TensorShape(tensor.shape), {}};
    // Left is all 1 and every other input is all 0.25, so each output equals inner × 0.25; inner
    // 128 gives 32.
    host.values.assign(host.shape.elements(), tensor.name == "left" ? 1.0f : 0.25f);
    inputs.insert_or_assign(tensor.value, std::move(host));
  }
  VYR_TRY_ASSIGN(images, diagnostic::pack_inputs(application, package.inputs, inputs));
  VYR_TRY_ASSIGN(output, run_initialized_program(runtime, application, images.weights, images.inputs,
                                                 timeout_seconds));
  const DiagnosticTensor* metadata = logical_output(package);
  if (metadata == nullptr) return run_failure("benchmark package has no logical output storage map");
  const float product = static_cast<float>(shape.inner) * 0.25f;
  const ReferenceValues expected(diagnostic::element_count(metadata->shape),
                                 [product](uint64_t, uint64_t, std::span<float> out) {
                                   std::fill(out.begin(), out.end(), product);
                                 });
  VYR_TRY_ASSIGN(error, verify_logical_output(application, *metadata, output, expected, Tolerance{0.01f, 0.002f}));
  if (!profiling) {
    print_line(gemm::gemm_line(shape, error));
    return {};
  }
  VYR_TRY_ASSIGN(measured, measure(application, output, tiles, clock_hz, profile));
  // Here the byte counts come from the packed image sizes, while the MLP path sums binding
  // lengths.
  measured.input_bytes = images.inputs.size();
  measured.weight_bytes = images.weights.size();
  print_line(gemm::gemm_line(shape, measured, error));
  return {};
}

std::expected<void, AnyError> run_siglip_mlp_benchmark(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
    const vyr_codegen::graph::HighGraph& graph, const CompiledPackage& package, uint16_t tiles,
    const gemm::MlpShape& shape, uint64_t clock_hz, uint64_t timeout_seconds,
    const std::optional<std::filesystem::path>& profile, bool profiling) {
  if (shape.batch == 0 || shape.tokens == 0 || shape.dimension == 0 || shape.hidden == 0 ||
      shape.dimension % 64 != 0) {
    return run_failure("MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a "
                       "nonzero multiple of 64");
  }
  if (clock_hz == 0) return run_failure("benchmark clock must be nonzero");
  // The MLP's output and maximum error come from run_reference with this tolerance, and no inputs
  // are built in this function.
  VYR_TRY_ASSIGN(run, run_reference(runtime, application, graph, package, timeout_seconds, Tolerance{0.03f, 0.05f},
                                    false, 1, std::nullopt, ProfileRequest{}));
  if (!profiling) {
    print_line(gemm::mlp_line(shape, run.maximum_error));
    return {};
  }
  VYR_TRY_ASSIGN(measured, measure(application, run.output, tiles, clock_hz, profile));
  // With no packed images on this path, the byte counts are summed over the application's input
  // and weight bindings.
  VYR_TRY_ASSIGN(input_bytes, bindings_bytes(application.inputs));
  VYR_TRY_ASSIGN(weight_bytes, bindings_bytes(application.weights));
  measured.input_bytes = input_bytes;
  measured.weight_bytes = weight_bytes;
  print_line(gemm::mlp_line(shape, measured, run.maximum_error));
  return {};
}

std::expected<std::pair<uint32_t, uint32_t>, AnyError> benchmark_cycles(const vyr_package::Application& application,
                                                                        std::span<const uint8_t> output,
                                                                        uint16_t tiles) {
  VYR_TRY_ASSIGN(starts, binding_u32_values(application, output, "profile.start-cycle"));
  VYR_TRY_ASSIGN(ends, binding_u32_values(application, output, "profile.end-cycle"));
  // Each execution tile needs one start sample and one end sample, or the run fails. With zero
  // tiles and no samples, the empty range below fails too.
  if (starts.size() != tiles || ends.size() != tiles) {
    return run_failure(fmt::format("benchmark profile bindings have {} start and {} end samples for {} tiles",
                                   starts.size(), ends.size(), tiles));
  }
  std::optional<std::pair<uint32_t, uint32_t>> range;
  for (size_t j = 0; j < starts.size(); ++j) {
    // Unsigned 32-bit subtraction keeps a counter that wraps between start and end correct: start
    // UINT32_MAX - 15 and end 16 give 32.
    const uint32_t interval = ends[j] - starts[j];
    if (!range) {
      range.emplace(interval, interval);
    } else {
      range->first = std::max(range->first, interval);
      range->second = std::min(range->second, interval);
    }
  }
  // first is the maximum and second the minimum, so only an all-zero set of intervals fails, and a
  // zero minimum passes.
  if (!range || range->first == 0) return run_failure("benchmark cycle interval is zero");
  return *range;
}

std::expected<std::vector<uint32_t>, AnyError> binding_u32_values(const vyr_package::Application& application,
                                                                  std::span<const uint8_t> output,
                                                                  std::string_view name) {
  VYR_TRY_ASSIGN(location, application.output_binding(name));
  std::vector<uint32_t> values;
  values.reserve(location.binding->slices.size());
  for (const vyr_package::RegionSlice& slice : location.binding->slices) {
    // Every slice must be exactly 4 bytes, and each sample is read at the binding's offset plus
    // the slice's file offset.
    if (slice.length != 4) return run_failure(fmt::format("profile binding {} contains a non-u32 slice", name));
    const auto position = vyr_support::checked_add<uint64_t>(location.offset, slice.file_offset);
    // Keeping position below UINT64_MAX - 3 means position + 4 cannot wrap in the bound check that
    // follows.
    if (!position || *position >= UINT64_MAX - 3) return run_failure("profile offset overflow");
    if (*position + 4 > output.size()) {
      return run_failure(fmt::format("profile binding {} exceeds host output", name));
    }
    values.push_back(vyr_elf::object::load_u32(output.data() + *position));
  }
  return values;
}

std::expected<uint16_t, AnyError> binding_tile_count(const vyr_package::Application& application) {
  VYR_TRY_ASSIGN(location, application.output_binding(logical_output_binding));
  // Counts distinct tile ids over the logical output binding's slices, so several slices on one
  // tile count once. More than 65535 distinct tiles is an error rather than a truncation.
  std::set<uint32_t> tiles;
  for (const auto& slice : location.binding->slices) tiles.insert(slice.tile);
  if (tiles.size() > UINT16_MAX) {
    return std::unexpected(AnyError(RunError("binding tile count exceeds u16", vyr_support::IntegerConversionError())));
  }
  return static_cast<uint16_t>(tiles.size());
}

}  // namespace vyr_e2e_test
