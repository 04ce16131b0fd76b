// The run-and-check step of a graph workload: which device run follows the
// load, what it needs from the compile, and the call itself. Exactly one run
// is chosen per process; the card stays loaded around it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The device runs, in the order their conditions are tried.
enum class RunRow : uint8_t {
  DiagnosticCheckpoints,  // a diagnostic package was built
  Completion,             // the diagnostic workload: only the completion check
  ReferenceFixture,       // --reference-fixture
  ReferenceRun,           // --reference-run, elementwise-smoke, siglip-vit-benchmark
  GemmSmoke,              // gemm-smoke, batched-gemm-smoke
  AttentionSmoke,
  GemmBenchmark,
  MlpBenchmark,           // siglip-mlp-benchmark
  SmokeReference,         // transposed-gemm-smoke, mlp-smoke, siglip-attention-benchmark
};

// The first row whose condition holds for a graph workload.
RunRow run_row(const Arguments& arguments, bool diagnostic_package);

// The message a row fails with when it needs the storage metadata of a
// package compiled in this run and none was; nothing for rows that do not.
std::optional<std::string_view> compiled_package_requirement(RunRow row);

// Whether a row evaluates the graph on the host (the reference evaluator),
// which multiplies its matrices there: the reference rows, the MLP
// benchmark's check and the diagnostic checkpoints. The others compare with
// closed forms, saved outputs or nothing.
bool evaluates_on_host(RunRow row);

// The output comparison of a reference row: the cosine rule for the ViT
// encoder, the options' tolerances for the other --reference-run workloads,
// fixed tolerances for the smoke references.
OutputCheck reference_check(const Arguments& arguments, RunRow row);

// What the run needs besides the options; the packages are those compiled in
// this run, absent with --reuse-package.
struct LoadedRun {
  const vyr_runtime::Runtime& runtime;
  const vyr_package::Application& application;
  const vyr_codegen::graph::HighGraph& graph;
  const CompiledPackage* compiled = nullptr;
  const CompiledPackage* diagnostic = nullptr;
};

// Runs the chosen row on the loaded card; a reference row then prints its
// "referenceMaximumAbsoluteError=... numericalTest=PASS" line.
std::expected<void, vyr_support::AnyError> run_and_check(const Arguments& arguments, const Derived& derived,
                                                         const LoadedRun& loaded);

}  // namespace vyr_e2e_test
