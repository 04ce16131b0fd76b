/*
 * Runs the reference check on a card: it prepares the host reference, which saves the inputs when
 * asked, then streams one input image to every inference, checks each output through
 * InferenceChecks, and writes the last output only after every inference passed.
 */
#include "vyr_e2e_test/reference_run.hpp"

#include "vyr_e2e_test/host_calls.hpp"

namespace vyr_e2e_test {

std::expected<ReferenceRunResult, AnyError> run_reference(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
    const vyr_codegen::graph::HighGraph& graph, const CompiledPackage& package, uint64_t timeout_seconds,
    const OutputCheck& check, bool reference_fp32, uint32_t inferences,
    const std::optional<std::filesystem::path>& save_directory, const ProfileRequest& profile) {
  // A failed preparation, such as an uncreatable save directory, returns here before the card is
  // touched.
  VYR_TRY_ASSIGN(reference, prepare_reference(graph, package, reference_fp32, save_directory));
  // `checks` outlives the run and is reused for every inference; `maximum_error()` is read from it
  // at the end.
  InferenceChecks checks(application, reference, check, inferences, profile);
  // Every inference streams the same input image.
  const PrepareStep same_input = [&](uint32_t) -> std::expected<std::vector<uint8_t>, AnyError> {
    return reference.prepared.inputs;
  };
  const CheckStep after = [&](uint32_t n, std::span<const uint8_t> output) {
    return checks.after_inference(n, output);
  };
  VYR_TRY_ASSIGN(output, run_checked_inferences(runtime, application, reference.prepared.weights, same_input,
                                                timeout_seconds, inferences, after));
  // Reached only once run_checked_inferences has succeeded, so a failing inference leaves no
  // output.bin.
  if (save_directory) {
    if (auto saved = save_reference_output(*save_directory, output); !saved) return std::unexpected(saved.error());
  }
  return ReferenceRunResult{std::move(output), checks.maximum_error()};
}

}  // namespace vyr_e2e_test
