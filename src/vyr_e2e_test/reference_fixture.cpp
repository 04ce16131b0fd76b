/*
 * Checks a compiled workload against a fixture directory instead of generated inputs. validate
 * reads only the manifest and file sizes, so a bad fixture fails before compilation. run loads and
 * packs the parameters once, then drives run_checked_inferences with a prepare step and a check
 * step. The prepare step packs one case's inputs. The check step writes the device output,
 * compares it with that case's expected tensor by cosine similarity and records failures. The
 * tensors map is shared: run fills it with parameters, clears it, and case_image refills it for
 * each case.
 */
#include "vyr_e2e_test/reference_fixture.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/output_check.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/reference_fixture/files.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/files/write_file.hpp"

namespace vyr_e2e_test::reference_fixture {

namespace {

using nlohmann::json;
using vyr_codegen::graph::GraphInput;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::InputKind;
using files::element;
using files::member;
using files::tensor;
using files::tensor_path;

// Adds a context string to a failure so the error names the fixture item; a success passes
// through.
template <class T>
std::expected<T, AnyError> in_context(std::expected<T, AnyError> result, std::string context) {
  return vyr_support::with_context(std::move(result), std::move(context));
}

std::span<const uint32_t> dims_of(const GraphInput& input) { return input.shape.dims; }

// The case's tensors of every host input, by value id, packed.
std::expected<std::vector<uint8_t>, AnyError> case_image(const std::filesystem::path& directory, const json& entry,
                                                         const HighGraph& graph,
                                                         const vyr_package::Application& application,
                                                         const vyr_codegen::package::CompiledPackage& package,
                                                         diagnostic::TensorMap& tensors) {
  // Parameters are skipped because run packs them into the weights once. Each other input is read
  // with its graph shape and stored under its value id, replacing the previous case's tensor.
  for (const GraphInput& input : graph.inputs) {
    if (input.kind == InputKind::Parameter) continue;
    VYR_TRY_ASSIGN(values, tensor(directory, member(member(entry, "inputs"), input.name), dims_of(input)));
    tensors.insert_or_assign(input.value, std::move(values));
  }
  // Packs the collected tensors into the layout of the application's input bindings.
  return diagnostic::pack_bindings(application.inputs, package.inputs, tensors);
}

}  // namespace

// Follows run's reading order but stops at tensor_path, which checks shape, file presence and byte
// size without reading contents.
std::expected<void, AnyError> validate(const std::filesystem::path& directory, const HighGraph& graph,
                                       uint32_t inferences) {
  VYR_TRY_ASSIGN(manifest, files::manifest(directory, inferences));
  const json& cases = member(manifest, "cases");
  for (const GraphInput& input : graph.inputs) {
    const std::string context = fmt::format("fixture tensor {}", input.name);
    if (input.kind == InputKind::Parameter) {
      // Parameters are checked once from the manifest's parameters object; other inputs are
      // checked once per case.
      const json& entry = member(member(manifest, "parameters"), input.name);
      VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, entry, dims_of(input)), context));
      (void)path;
      continue;
    }
    for (size_t n = 0; n < cases.size(); ++n) {
      const json& entry = member(member(element(cases, n), "inputs"), input.name);
      VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, entry, dims_of(input)), context));
      (void)path;
    }
  }
  // Exactly one graph output is required because each case holds a single expected tensor. This
  // check uses the graph's shape for it, while run reads expected tensors with the output
  // metadata's shape.
  if (graph.outputs.size() != 1) return run_failure("fixture requires one graph output");
  const auto shape = graph.value_shape(graph.outputs[0]);
  if (!shape) return run_failure("missing graph output");
  for (size_t n = 0; n < cases.size(); ++n) {
    VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, member(element(cases, n), "expected"), shape->dims),
                                    "fixture expected output"));
    (void)path;
  }
  return {};
}

std::expected<void, AnyError> run(const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
                                  const HighGraph& graph, const vyr_codegen::package::CompiledPackage& package,
                                  const std::filesystem::path& directory, uint64_t timeout_seconds,
                                  uint32_t inferences) {
  // The manifest is read again here, and its case count must again equal inferences.
  VYR_TRY_ASSIGN(manifest, files::manifest(directory, inferences));
  const json& cases = member(manifest, "cases");
  diagnostic::TensorMap tensors;
  for (const GraphInput& input : graph.inputs) {
    if (input.kind != InputKind::Parameter) continue;
    VYR_TRY_ASSIGN(values, in_context(tensor(directory, member(member(manifest, "parameters"), input.name),
                                             dims_of(input)),
                                      fmt::format("parameter {}", input.name)));
    tensors.insert_or_assign(input.value, std::move(values));
  }
  // All parameters are packed into the application's weight bindings once. The map is then cleared
  // so that case tensors start from empty.
  VYR_TRY_ASSIGN(weights, diagnostic::pack_bindings(application.weights, package.inputs, tensors));
  tensors.clear();
  const DiagnosticTensor* metadata = logical_output(package);
  // Missing output metadata fails before any inference runs.
  if (metadata == nullptr) return run_failure("fixture requires output.0 storage metadata");

  std::vector<uint32_t> failed;
  // Builds the packed input image for case n, reusing the shared tensors map.
  const PrepareStep prepare = [&](uint32_t n) {
    return case_image(directory, element(cases, n), graph, application, package, tensors);
  };
  // A numerical failure is printed and recorded, not returned, so later cases still run. Only
  // reading the expected tensor or writing the device file stops the run.
  const CheckStep check = [&](uint32_t n, std::span<const uint8_t> output) -> std::expected<void, AnyError> {
    const json& entry = element(cases, n);
    const json& name = member(entry, "name");
    standard_output::write(
        fmt::format("referenceFixtureCase={}\n", name.is_string() ? name.get<std::string>() : "unnamed"));
    VYR_TRY_ASSIGN(expected, tensor(directory, member(entry, "expected"), metadata->shape));
    // The raw output is written before the comparison, so it is kept even when the case fails. n
    // is 0-based, so the third case writes device-2.bin.
    if (auto written = vyr_support::files::write_file(directory / fmt::format("device-{}.bin", n), output); !written) {
      return written;
    }
    // Compares by cosine similarity with a 0.99 threshold, the figure named in the failure message
    // below.
    auto verified = verify_logical_output(application, *metadata, output, ReferenceValues(expected.values), Cosine{0.99});
    if (verified) {
      standard_output::write(fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", *verified));
    } else {
      fmt::print(stderr, "numericalTest=FAIL {}\n", vyr_support::error_chain_text(verified.error()));
      // Flushed at once so the failure line is written before the next case runs.
      std::fflush(stderr);
      failed.push_back(n);
    }
    return {};
  };
  VYR_TRY_ASSIGN(last, run_checked_inferences(runtime, application, weights, prepare, timeout_seconds, inferences,
                                              check));
  (void)last;
  // Failed case indices are reported together, after every case has run.
  if (!failed.empty()) return run_failure(fmt::format("fixture cases failed cosine >0.99: {}", vyr_support::debug(failed)));
  return {};
}

}  // namespace vyr_e2e_test::reference_fixture
