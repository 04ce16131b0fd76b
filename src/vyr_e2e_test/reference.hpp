// The reference run's host side: deterministic inputs and the host reference
// of a compiled graph, the files that let an inference be replayed
// elsewhere, and the checks of each inference's output against the
// reference and against the first inference.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/diagnostic/inputs.hpp"
#include "vyr_e2e_test/output_check.hpp"
#include "vyr_e2e_test/reference_error.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_e2e_test {

using vyr_codegen::package::CompiledPackage;
using vyr_codegen::package::DiagnosticTensor;
using vyr_support::AnyError;

// The metadata of the "output.0" binding, if the package has it.
const DiagnosticTensor* logical_output(const CompiledPackage& package);

// Checks that every logical element of "output.0" in `current` has the bytes
// it had in `first`; `inference` (1-based) names the current one.
std::expected<void, AnyError> compare_inference_output(const vyr_package::Application& application,
                                                       const DiagnosticTensor& metadata,
                                                       std::span<const uint8_t> first,
                                                       std::span<const uint8_t> current, uint64_t inference);

// The inputs and the host reference of one reference run.
struct HostReference {
  diagnostic::PreparedInputs prepared;
  DiagnosticTensor output;       // the "output.0" metadata
  std::vector<float> reference;  // the host values of the graph output
};

// Prepares the inputs, saves "weights.bin" and "input.bin" when a directory
// is given, evaluates the graph (rounding as the device does unless
// `reference_fp32`), prints "referencePrecision={}" and finds the output.
std::expected<HostReference, AnyError> prepare_reference(const vyr_codegen::graph::HighGraph& graph,
                                                         const CompiledPackage& package, bool reference_fp32,
                                                         const std::optional<std::filesystem::path>& save_directory);

// Writes the last inference's output bytes to "output.bin".
std::expected<void, AnyError> save_reference_output(const std::filesystem::path& save_directory,
                                                    std::span<const uint8_t> output);

struct ProfileRequest {
  std::optional<std::filesystem::path> path;
  uint64_t clock_hz = 0;
};

// The checks after each inference of a reference run: the profile of the
// first, the comparison with the reference, the running maximum error, the
// consistency with the first inference, and the "referenceInference={}
// numericalTest=PASS" line.
class InferenceChecks {
 public:
  InferenceChecks(const vyr_package::Application& application, const HostReference& reference, OutputCheck check,
                  uint32_t inferences, ProfileRequest profile)
      : application_(application), reference_(reference), check_(check), inferences_(inferences),
        profile_(std::move(profile)) {}

  // Inference `index` (0-based) has produced `output`.
  std::expected<void, AnyError> after_inference(uint32_t index, std::span<const uint8_t> output);
  // The largest absolute error so far; NaN never replaces it.
  float maximum_error() const { return maximum_; }

 private:
  const vyr_package::Application& application_;
  const HostReference& reference_;
  OutputCheck check_;
  uint32_t inferences_;
  ProfileRequest profile_;
  float maximum_ = 0.0f;
  std::vector<uint8_t> first_output_;
};

}  // namespace vyr_e2e_test
