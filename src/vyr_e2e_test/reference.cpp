/*
 * Builds the host side of a reference run and checks each device inference against it.
 * prepare_reference prepares the inputs and can save them. It then evaluates the graph on the
 * host, either in fp32 or with the package's device precisions, and finds the logical output
 * tensor. InferenceChecks keeps a reference to that HostReference, so the HostReference must
 * outlive it. Its after_inference is meant to be called in inference order from index 0, because
 * index 0 writes the profile and, when there are several inferences, stores the bytes that later
 * inferences must match.
 */
#include "vyr_e2e_test/reference.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/profile_output.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/write_file.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test {
namespace {

using K = ReferenceError::Kind;

// Joins the name onto the directory and writes the bytes there, passing the write's error through
// unchanged.
std::expected<void, AnyError> save_file(const std::filesystem::path& directory, const char* name,
                                        std::span<const uint8_t> bytes) {
  return vyr_support::files::write_file(directory / name, bytes);
}

// Whole milliseconds on the steady clock, truncated by duration_cast, so 1.9 ms reports as 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// Searches the package's outputs in order for the entry named by logical_output_binding. The
// pointer points into package.outputs, so it is valid only while that vector is alive and not
// resized.
const DiagnosticTensor* logical_output(const CompiledPackage& package) {
  auto found = std::find_if(package.outputs.begin(), package.outputs.end(),
                            [](const DiagnosticTensor& t) { return t.name == logical_output_binding; });
  return found == package.outputs.end() ? nullptr : &*found;
}

std::expected<void, AnyError> compare_inference_output(const vyr_package::Application& application,
                                                       const DiagnosticTensor& metadata,
                                                       std::span<const uint8_t> first,
                                                       std::span<const uint8_t> current, uint64_t inference) {
  // An unresolved binding fails here, before any bytes are compared.
  auto location = application.output_binding(logical_output_binding);
  if (!location) return std::unexpected(AnyError(std::move(location.error())));
  // The visitor gets each logical element's byte range [start, end) within the raw output. Both
  // buffers are length-checked before comparing, so a short buffer is reported as truncation
  // instead of being read past its end.
  return diagnostic::visit_binding_elements(
      *location->binding, location->offset, metadata,
      [&](uint64_t, uint64_t start, uint64_t end) -> std::expected<void, AnyError> {
        // The first inference's buffer is checked first, so when both buffers are short the error
        // names the initial output.
        if (end > first.size()) return reference_failure(ReferenceError::plain(K::InitialOutputTruncated));
        if (end > current.size()) return reference_failure(ReferenceError::plain(K::OutputTruncated));
        // The comparison is bit-exact, so one differing byte fails it, and so do +0 against -0 or
        // two NaNs with different payloads. The error carries the 1-based inference number.
        if (!std::equal(first.begin() + start, first.begin() + end, current.begin() + start)) {
          return reference_failure(ReferenceError::numbered(K::ChangedOutput, inference));
        }
        return {};
      });
}

std::expected<HostReference, AnyError> prepare_reference(const vyr_codegen::graph::HighGraph& graph,
                                                         const CompiledPackage& package, bool reference_fp32,
                                                         const std::optional<std::filesystem::path>& save_directory) {
  auto started = std::chrono::steady_clock::now();
  auto prepared = diagnostic::prepare_inputs(graph, package.application, package.inputs, reference_fp32);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (save_directory) {
    // A failure to create the directory or to write either file returns before the graph is
    // evaluated.
    if (auto made = vyr_support::files::make_directory_path(*save_directory); !made) return std::unexpected(made.error());
    if (auto r = save_file(*save_directory, "weights.bin", prepared->weights); !r) return std::unexpected(r.error());
    if (auto r = save_file(*save_directory, "input.bin", prepared->inputs); !r) return std::unexpected(r.error());
  }
  VYR_INFO("vyr_e2e_test", "prepared reference inputs", vyr_support::log::field("elapsed_ms", elapsed_ms(started)));

  started = std::chrono::steady_clock::now();
  // Evaluation writes into a copy, so prepared->tensors stays as it was prepared and is moved
  // intact into the HostReference.
  diagnostic::TensorMap tensors = prepared->tensors;
  // An fp32 reference passes empty precision maps, so no operation is rounded to device precision.
  // Otherwise the package's per-value and per-multiply precisions are used.
  const vyr_codegen::package::ValuePrecisions no_values;
  const vyr_codegen::package::MultiplyPrecisions no_multiplies;
  auto evaluated = diagnostic::evaluate_operations(graph.operations, graph, tensors,
                                                   reference_fp32 ? no_values : package.value_precisions,
                                                   reference_fp32 ? no_multiplies : package.multiply_precisions);
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  standard_output::write(fmt::format("referencePrecision={}\n", reference_fp32 ? "fp32" : "device"));
  VYR_INFO("vyr_e2e_test", "evaluated host reference", vyr_support::log::field("elapsed_ms", elapsed_ms(started)));

  const DiagnosticTensor* output = logical_output(package);
  if (output == nullptr) return reference_failure(ReferenceError::plain(K::NoOutputMetadata));
  // Looks up the host values by the metadata's value id. If evaluation never produced that value,
  // the call fails with NoHostOutput.
  auto values = tensors.find(output->value);
  if (values == tensors.end()) return reference_failure(ReferenceError::plain(K::NoHostOutput));
  // The metadata is copied; the host values are moved out of the local map.
  return HostReference{std::move(*prepared), *output, std::move(values->second.values)};
}

std::expected<void, AnyError> save_reference_output(const std::filesystem::path& save_directory,
                                                    std::span<const uint8_t> output) {
  return save_file(save_directory, "output.bin", output);
}

std::expected<void, AnyError> InferenceChecks::after_inference(uint32_t index, std::span<const uint8_t> output) {
  // Only the first inference writes the profile, and a profile failure returns before its output
  // is checked.
  if (index == 0) {
    if (auto r = write_profile(application_, output, profile_.clock_hz, profile_.path); !r) return r;
  }
  // Every inference is checked against the host reference. On success the result is this
  // inference's largest absolute error.
  auto error =
      verify_logical_output(application_, reference_.output, output, ReferenceValues(reference_.reference), check_);
  if (!error) return std::unexpected(std::move(error.error()));
  maximum_ = raise_maximum(maximum_, *error);
  // With a single inference there is nothing to compare against, so the baseline is never copied.
  if (inferences_ > 1) {
    if (index == 0) {
      // Index 0's bytes become the baseline. Later indices are compared with it and reported
      // 1-based, so index 2 is reported as inference 3.
      first_output_.assign(output.begin(), output.end());
    } else if (auto same = compare_inference_output(application_, reference_.output, first_output_, output, index + 1);
               !same) {
      return same;
    }
  }
  // Printed only after both the reference check and the consistency check have passed.
  standard_output::write(fmt::format("referenceInference={} numericalTest=PASS\n", index + 1));
  return {};
}

}  // namespace vyr_e2e_test
