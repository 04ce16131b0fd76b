/*
 * Runs a compiled diagnostic package on the device, stopping at each checkpoint to compare sampled
 * device tensor elements with host-computed references. run builds the references with
 * evaluate_operations, starts a host session, sends weights to "initialize" if there are any, then
 * invokes "run" with a poll callback. Each poll goes through service_checkpoint. It waits until
 * every tile has stopped and checks that each tile's exception matches the checkpoint. It then
 * reads samples with read_samples, compares them with compare_samples, prints a line and resumes
 * all tiles. A CheckpointProgress shared across polls counts serviced checkpoints and tracks a
 * resume that has not yet taken effect.
 */
#include "vyr_e2e_test/diagnostic/checkpoints.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "vyr_driver/registers.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/diagnostic/inputs.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/breakpoints.hpp"
#include "vyr_e2e_test/failure_diagnostics.hpp"
#include "vyr_e2e_test/reference_error.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test::diagnostic {

namespace {

using vyr_codegen::package::DiagnosticCheckpoint;
using vyr_driver::Device;
using vyr_driver::DriverError;
using vyr_driver::TileException;

constexpr std::string_view target = "vyr_e2e_test::diagnostic";
// Caps only how many mismatches are listed in the error text; every mismatch still fails the
// comparison.
constexpr size_t kept_mismatches = 16;

// A breakpoint of 0 expects PatchedBreak0; any other breakpoint value expects PatchedBreak1.
TileException expected_exception(const DiagnosticCheckpoint& checkpoint) {
  return checkpoint.breakpoint == 0 ? TileException::PatchedBreak0 : TileException::PatchedBreak1;
}

// What the callback keeps between its calls.
struct CheckpointProgress {
  // Index of the next checkpoint to service; after the run it must equal the package's checkpoint
  // count.
  uint64_t completed = 0;
  // Set right after resume_all. While set, a first tile still in state 2 with the previous
  // checkpoint's exception is treated as not yet resumed, not as a new stop.
  bool resume_pending = false;
};

// Reads the sampled elements of one tensor from the stopped tiles: each
// device word once, each element from the first shard that holds it.
std::expected<std::map<uint64_t, float>, AnyError> read_samples(const Device& device, const DiagnosticTensor& tensor,
                                                                const std::set<uint64_t>& samples) {
  std::map<uint64_t, float> values;
  // Cache keyed by (tile, aligned word address), so samples sharing a word cost one device read.
  std::map<std::pair<uint16_t, uint32_t>, uint32_t> words;
  for (const auto& shard : tensor.shards) {
    VYR_TRY_ASSIGN(sites, shard_elements(tensor, shard));
    for (const ElementSite& site : sites) {
      // Skipping elements already decoded makes the first shard holding an element the one that is
      // used.
      if (!samples.contains(site.element) || values.contains(site.element)) continue;
      const uint64_t address = uint64_t{shard.address} + site.offset;
      // Tile reads take 32-bit addresses; adding in 64 bits lets an overflow be reported instead
      // of wrapping.
      if (address > UINT32_MAX) return run_failure("diagnostic tensor address overflow");
      // Aligns down to the containing word, e.g. address 0x1006 reads word 0x1004.
      const auto word_address = static_cast<uint32_t>(address & ~uint64_t{3});
      const auto key = std::pair(shard.physical_tile, word_address);
      auto word = words.find(key);
      if (word == words.end()) {
        auto read = device.read_tile_word(shard.physical_tile, word_address);
        if (!read) return failure(read.error());
        word = words.emplace(key, *read).first;
      }
      // Bytes are laid out lowest first, so address % 4 (2 for 0x1006) indexes the element's first
      // byte.
      const uint8_t bytes[4] = {static_cast<uint8_t>(word->second), static_cast<uint8_t>(word->second >> 8),
                                static_cast<uint8_t>(word->second >> 16), static_cast<uint8_t>(word->second >> 24)};
      auto value = decode_value(std::span<const uint8_t>(bytes).subspan(address % 4), tensor.precision);
      if (!value) return std::unexpected(AnyError(value.error()));
      values.emplace(site.element, *value);
    }
  }
  return values;
}

struct CheckpointSummary {
  uint64_t samples = 0;
  // Largest absolute error over all compared tensors of the checkpoint.
  float maximum_error = 0.0f;
};

std::expected<CheckpointSummary, AnyError> sample_checkpoint(const Device& device, const DiagnosticCheckpoint& c,
                                                             const TensorMap& references, uint64_t sample_limit,
                                                             float atol, float rtol) {
  CheckpointSummary summary;
  for (const DiagnosticTensor& tensor : c.tensors) {
    const auto reference = references.find(tensor.value);
    if (reference == references.end()) {
      return run_failure(fmt::format("host reference for value {} is missing", tensor.value.value));
    }
    // A result without shards is skipped with a warning and adds no samples.
    if (tensor.shards.empty()) {
      VYR_WARN(target, "operator result has no materialized canonical storage; skipping readback",
               vyr_support::log::field("operation", c.operation.value),
               vyr_support::log::field("value", tensor.value.value));
      continue;
    }
    const std::set<uint64_t> samples = sample_indices(element_count(tensor.shape), sample_limit);
    VYR_TRY_ASSIGN(device_values, read_samples(device, tensor, samples));
    VYR_TRY_ASSIGN(maximum, compare_samples(c.operation.value, tensor.value, samples, device_values, reference->second,
                                            atol, rtol));
    if (maximum > summary.maximum_error) summary.maximum_error = maximum;
    // Counts the samples actually compared, which is the element count when a tensor is smaller
    // than the limit.
    summary.samples += samples.size();
  }
  return summary;
}

// One call of the poll callback: nothing until every tile has stopped at
// the next checkpoint, then the checkpoint's samples, its line and the
// resume of every tile.
std::expected<void, AnyError> service_checkpoint(const Device& device, const CompiledPackage& package,
                                                 const TensorMap& references, uint64_t sample_limit, float atol,
                                                 float rtol, CheckpointProgress& progress) {
  const auto& application = package.application;
  const auto& checkpoints = package.checkpoints;
  // The first tile acts as the sentinel; the remaining tiles are only checked once it reports
  // stopped.
  if (application.tiles.empty()) return run_failure("diagnostic application has no tiles");
  VYR_TRY_ASSIGN(first_tile, completion::device_tile(application.tiles.front().physical_tile));
  // State 2 is treated as stopped throughout, and only context 0 is examined.
  auto state = device.tile_context_state(first_tile, 0);
  if (!state) return failure(state.error());

  if (progress.resume_pending) {
    // The first tile has left state 2, so the resume took effect; clear the flag and wait for a
    // later poll.
    if (*state != 2) {
      progress.resume_pending = false;
      return {};
    }
    auto status = device.read_tile_context_status(first_tile, 0);
    if (!status) return failure(status.error());
    // completed was already advanced at the resume, so the checkpoint resumed from is completed -
    // 1.
    const uint64_t previous = progress.completed == 0 ? 0 : progress.completed - 1;
    if (previous >= checkpoints.size()) return run_failure("previous diagnostic checkpoint is missing");
    // Still on the breakpoint it was resumed from.
    if (vyr_driver::tile_exception_from_status(*status) == expected_exception(checkpoints[previous])) return {};
    // A different exception while stopped means the tiles already reached the next checkpoint, so
    // it is serviced in this same call.
    progress.resume_pending = false;
  } else if (*state != 2) {
    return {};
  }

  // If any tile is not yet stopped, return and retry on a later poll.
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, completion::device_tile(image.physical_tile));
    auto s = device.tile_context_state(tile, 0);
    if (!s) return failure(s.error());
    if (*s != 2) return {};
  }
  // A stop after all package checkpoints have been serviced fails the run.
  if (progress.completed >= checkpoints.size()) {
    return run_failure(fmt::format("unexpected extra device checkpoint {}", progress.completed));
  }
  const DiagnosticCheckpoint& c = checkpoints[progress.completed];
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, completion::device_tile(image.physical_tile));
    auto status = device.read_tile_context_status(tile, 0);
    if (!status) return failure(status.error());
    const TileException exception = vyr_driver::tile_exception_from_status(*status);
    // Every tile must have stopped on the checkpoint's breakpoint; the first mismatch fails with
    // its raw status.
    if (exception != expected_exception(c)) {
      return run_failure(fmt::format("tile {} stopped at operator {} with {} (status {:#x})", tile, c.operation.value,
                                     vyr_driver::display(exception), *status));
    }
  }

  VYR_TRY_ASSIGN(summary, sample_checkpoint(device, c, references, sample_limit, atol, rtol));
  fmt::print(stderr, "checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6f}\n",
             progress.completed, c.operation.value, c.tensors.size(), summary.samples, summary.maximum_error);
  std::fflush(stderr);

  // Progress advances only after resume_all succeeds; on failure the callback errors and the
  // counters stay unchanged.
  if (auto resumed = breakpoints::resume_all(device, application); !resumed) return resumed;
  progress.resume_pending = true;
  ++progress.completed;
  return {};
}

}  // namespace

// Returns up to limit evenly spaced indices that include the first and last element. For
// elements=10, limit=4: steps=3, indices 0, 3, 6, 9. A limit of 0 acts as 1 and yields only index
// 0. If elements <= limit, every index is returned, and none when elements is 0.
std::set<uint64_t> sample_indices(uint64_t elements, uint64_t limit) {
  const uint64_t k = std::max<uint64_t>(limit, 1);
  std::set<uint64_t> samples;
  if (k >= elements) {
    for (uint64_t i = 0; i < elements; ++i) samples.insert(i);
    return samples;
  }
  const uint64_t steps = std::max<uint64_t>(k - 1, 1);
  for (uint64_t i = 0; i < k; ++i) {
    // The 128-bit product keeps (elements - 1) * i from overflowing for large tensors.
    samples.insert(static_cast<uint64_t>(static_cast<unsigned __int128>(elements - 1) * i / steps));
  }
  return samples;
}

// Fails if a sample has no device value or lies outside the reference. Otherwise it returns the
// largest absolute error, but only when no sample mismatched.
std::expected<float, AnyError> compare_samples(uint32_t operation, ValueId value, const std::set<uint64_t>& samples,
                                               const std::map<uint64_t, float>& device, const HostTensor& reference,
                                               float atol, float rtol) {
  float maximum = 0.0f;
  std::vector<Mismatch> mismatches;
  bool mismatched = false;
  for (uint64_t index : samples) {
    const auto d = device.find(index);
    if (d == device.end()) {
      return run_failure(fmt::format("value {} sample {} is absent from all diagnostic shards", value.value, index));
    }
    if (index >= reference.values.size()) return run_failure("host reference sample is out of range");
    const float r = reference.values[index];
    const float e = std::fabs(d->second - r);
    if (e > maximum) maximum = e;
    // A NaN device value makes e NaN, which never raises maximum, so isfinite is what flags it.
    // Example: atol=0.001, rtol=0.01, r=2.0 gives a bound of 0.021, so d=2.03 (e=0.03) mismatches.
    if (!std::isfinite(d->second) || e > atol + rtol * std::fabs(r)) {
      mismatched = true;
      if (mismatches.size() < kept_mismatches) mismatches.emplace_back(index, r, d->second, e);
    }
  }
  if (mismatched) {
    return run_failure(fmt::format("operator {} value {} numerical comparison failed: {}", operation, value.value,
                                   vyr_support::debug(mismatches)));
  }
  return maximum;
}

std::expected<void, AnyError> run(const vyr_runtime::Runtime& runtime, const vyr_codegen::graph::HighGraph& graph,
                                  const CompiledPackage& package, uint64_t sample_limit,
                                  std::chrono::nanoseconds timeout, float atol, float rtol) {
  const auto& application = package.application;
  VYR_TRY_ASSIGN(prepared, prepare_inputs(graph, application, package.inputs, false));
  // The reference map starts from the prepared input tensors, and evaluate_operations extends it
  // with operator results on the host.
  TensorMap references = std::move(prepared.tensors);
  if (auto evaluated = evaluate_operations(graph.operations, graph, references, package.value_precisions,
                                           package.multiply_precisions);
      !evaluated) {
    return std::unexpected(evaluated.error());
  }

  auto session = runtime.host_session(application);
  if (!session) return failure(session.error());
  if (auto started = session->start(); !started) return failure(started.error());
  if (!application.weights.empty()) {
    auto call = session->invoke_streaming_deferred("initialize", prepared.weights);
    if (!call) return failure(call.error());
    // The initialize call's result is collected only to surface errors; its value is discarded.
    if (auto discarded = session->collect(*call); !discarded) return failure(discarded.error());
  }

  CheckpointProgress progress;
  // Captures progress and references by reference, so state persists across polls. Any service
  // error reaches the driver as DriverError::invalid with the original message.
  const vyr_driver::PollCallback poll = [&](const Device& device) -> std::expected<void, DriverError> {
    auto serviced = service_checkpoint(device, package, references, sample_limit, atol, rtol, progress);
    if (!serviced) return std::unexpected(DriverError::invalid(serviced.error().message()));
    return {};
  };
  auto call = session->invoke_streaming_deferred_with_poll("run", prepared.inputs, poll);
  if (!call) {
    // Logs how many checkpoints were serviced, plus device diagnostics, to locate where the run
    // stopped.
    VYR_ERROR(target, "diagnostic run failed", vyr_support::log::field("error", call.error().message()),
              vyr_support::log::field("completed", progress.completed),
              vyr_support::log::field("device", device_failure_diagnostics(runtime.device(), application)));
    return failure(call.error());
  }
  // Fewer serviced checkpoints than the package lists means some breakpoints were never hit.
  if (progress.completed != package.checkpoints.size()) {
    return run_failure(fmt::format("program completed after {} diagnostic checkpoints; expected {}", progress.completed,
                                   package.checkpoints.size()));
  }
  // The host sync mark is written only after every checkpoint has been serviced, before completion
  // is diagnosed.
  if (auto marked = runtime.device().write_sync_mark(vyr_driver::reg::host_sync, 1); !marked) {
    return failure(marked.error());
  }
  if (auto complete = completion::diagnose_completion(runtime.device(), application, timeout); !complete) {
    return std::unexpected(complete.error());
  }
  // Collecting the run call happens after the completion check succeeds.
  if (auto discarded = session->collect(*call); !discarded) return failure(discarded.error());
  // The PASS line is written only when every checkpoint stopped, matched and compared within
  // tolerance.
  standard_output::write(
      fmt::format("diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS\n", progress.completed, sample_limit));
  return {};
}

}  // namespace vyr_e2e_test::diagnostic
