// Reference fixtures: a directory of independently produced tensors (a
// "manifest.json", parameter values, input cases and each case's expected
// output, as raw little-endian f32 files) against which a compiled workload
// is checked instead of its own Gaussian inputs and host reference.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::reference_fixture {

using vyr_support::AnyError;

// Checks names, shapes, file presence and sizes against the graph before
// anything is compiled; reads no tensor contents.
std::expected<void, AnyError> validate(const std::filesystem::path& directory,
                                       const vyr_codegen::graph::HighGraph& graph, uint32_t inferences);

// Uploads the parameters once, runs every case, writes each case's raw
// output to "device-{n}.bin" and checks it by cosine similarity; every case
// runs before failed ones are reported.
std::expected<void, AnyError> run(const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
                                  const vyr_codegen::graph::HighGraph& graph,
                                  const vyr_codegen::package::CompiledPackage& package,
                                  const std::filesystem::path& directory, uint64_t timeout_seconds,
                                  uint32_t inferences);

}  // namespace vyr_e2e_test::reference_fixture
