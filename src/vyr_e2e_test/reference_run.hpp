// The reference run on the device: deterministic inputs and their host
// reference, the same input image run through the card one or more times,
// every inference checked against the reference and against the first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"

namespace vyr_e2e_test {

struct ReferenceRunResult {
  std::vector<uint8_t> output;  // the last inference's output bytes
  float maximum_error = 0.0f;   // over every inference
};

// Prepares and evaluates the reference, uploads the weights once and runs
// `inferences` inferences, checking each; with a save directory the last
// output goes to "output.bin" once every check has passed.
std::expected<ReferenceRunResult, AnyError> run_reference(
    const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
    const vyr_codegen::graph::HighGraph& graph, const CompiledPackage& package, uint64_t timeout_seconds,
    const OutputCheck& check, bool reference_fp32, uint32_t inferences,
    const std::optional<std::filesystem::path>& save_directory, const ProfileRequest& profile);

}  // namespace vyr_e2e_test
