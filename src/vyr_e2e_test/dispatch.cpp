/*
 * Picks the one device run that follows loading a graph workload and carries it out. run_row turns
 * the options, and whether a diagnostic package was built, into a RunRow. run_and_check first asks
 * compiled_package_requirement whether that row needs a package compiled in this run; if so and
 * none is loaded, it fails with that message before touching the card, and otherwise calls the
 * row's runner. Reference rows go through reference_row, which takes its comparison from
 * reference_check and prints a result line on success. An unmatched row or workload ends the
 * process through fatal.
 */
#include "vyr_e2e_test/dispatch.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "vyr_e2e_test/attention_smoke.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/diagnostic/checkpoints.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/gemm.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/reference_fixture.hpp"
#include "vyr_e2e_test/reference_run.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;

// Fixed thresholds. The ViT reference row needs at least this cosine. The smoke reference rows use
// these tolerances instead of the options', with a wider absolute one for the MLP smoke when an
// FP8 scale is given.
constexpr double vit_minimum_cosine = 0.99;
constexpr float smoke_atol = 0.001F;
constexpr float fp8_mlp_smoke_atol = 0.003F;
constexpr float smoke_rtol = 0.02F;

std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

ProfileRequest profile_request(const Arguments& a) {
  // Without a profile output the request stays default-constructed; otherwise it carries the
  // output path and the clock rate.
  if (!a.profile_output) return {};
  return {std::filesystem::path(*a.profile_output), a.clock_hz};
}

std::expected<void, AnyError> reference_row(const Arguments& a, RunRow row, const LoadedRun& loaded) {
  const bool smoke = row == RunRow::SmokeReference;
  // The smoke reference always runs one inference, without FP32 and without saving inputs,
  // whatever the options say. The --reference-run row takes all three from the options.
  auto result = run_reference(loaded.runtime, loaded.application, loaded.graph, *loaded.compiled, a.timeout_seconds,
                              reference_check(a, row), smoke ? false : a.reference_fp32,
                              smoke ? 1 : a.reference_inferences,
                              smoke ? std::nullopt : optional_path(a.save_reference_inputs), profile_request(a));
  // Only a passing run prints, with the largest absolute error to six decimals, e.g.
  // "referenceMaximumAbsoluteError=0.000412 numericalTest=PASS".
  if (!result) return std::unexpected(result.error());
  standard_output::write(
      fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", result->maximum_error));
  return {};
}

}  // namespace

RunRow run_row(const Arguments& a, bool diagnostic_package) {
  // Conditions are tried in RunRow's order. A built diagnostic package wins over everything, then
  // the diagnostic workload, then a fixture, then --reference-run, and only then the workload's
  // own row.
  if (diagnostic_package) return RunRow::DiagnosticCheckpoints;
  if (a.workload == Workload::Diagnostic) return RunRow::Completion;
  if (a.reference_fixture) return RunRow::ReferenceFixture;
  if (a.reference_run) return RunRow::ReferenceRun;
  switch (a.workload) {
    case Workload::ElementwiseSmoke:
    case Workload::SiglipVitBenchmark:
      return RunRow::ReferenceRun;
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
      return RunRow::GemmSmoke;
    case Workload::AttentionSmoke:
      return RunRow::AttentionSmoke;
    case Workload::GemmBenchmark:
      return RunRow::GemmBenchmark;
    case Workload::SiglipMlpBenchmark:
      return RunRow::MlpBenchmark;
    case Workload::TransposedGemmSmoke:
    case Workload::MlpSmoke:
    case Workload::SiglipAttentionBenchmark:
      return RunRow::SmokeReference;
    // The diagnostic workload has already returned above. Exchange-stress has no row here and ends
    // the process.
    case Workload::Diagnostic:
    case Workload::ExchangeStress:
      break;
  }
  vyr_support::fatal("the exchange-stress workload has no graph run");
}

// Rows that get nothing here run without a compiled package. The others dereference
// loaded.compiled in run_and_check and rely on this message to stop first.
std::optional<std::string_view> compiled_package_requirement(RunRow row) {
  switch (row) {
    case RunRow::DiagnosticCheckpoints:
    case RunRow::Completion:
    case RunRow::AttentionSmoke:
      return std::nullopt;
    case RunRow::ReferenceFixture:
      return "fixture needs logical storage metadata";
    case RunRow::ReferenceRun:
      return "reference validation needs logical storage metadata";
    case RunRow::GemmSmoke:
      return "GEMM smoke requires a newly compiled package for logical storage metadata";
    case RunRow::GemmBenchmark:
      return "GEMM validation needs logical storage metadata";
    case RunRow::MlpBenchmark:
      return "large MLP numerical validation requires rebuilding the package without --reuse-package";
    case RunRow::SmokeReference:
      return "reference validation requires a newly compiled package";
  }
  vyr_support::fatal("unknown run row");
}

bool evaluates_on_host(RunRow row) {
  switch (row) {
    case RunRow::DiagnosticCheckpoints:
    case RunRow::ReferenceRun:
    case RunRow::MlpBenchmark:
    case RunRow::SmokeReference:
      return true;
    case RunRow::Completion:
    case RunRow::ReferenceFixture:
    case RunRow::GemmSmoke:
    case RunRow::AttentionSmoke:
    case RunRow::GemmBenchmark:
      return false;
  }
  vyr_support::fatal("unknown run row");
}

OutputCheck reference_check(const Arguments& a, RunRow row) {
  if (row == RunRow::ReferenceRun) {
    if (a.workload == Workload::SiglipVitBenchmark) return Cosine{vit_minimum_cosine};
    return Tolerance{a.diagnostic_atol, a.diagnostic_rtol};
  }
  if (row == RunRow::SmokeReference) {
    // The wider FP8 tolerance needs both the MLP smoke and an FP8 scale; every other smoke
    // reference keeps the tighter one.
    const bool fp8_mlp = a.workload == Workload::MlpSmoke && a.fp8_scale.has_value();
    return Tolerance{fp8_mlp ? fp8_mlp_smoke_atol : smoke_atol, smoke_rtol};
  }
  // Any other row has no reference comparison, so asking for one ends the process.
  vyr_support::fatal("only the reference rows compare against a reference");
}

std::expected<void, AnyError> run_and_check(const Arguments& a, const Derived& derived, const LoadedRun& loaded) {
  // A non-null diagnostic package always yields the checkpoint row, which is why that case
  // dereferences *loaded.diagnostic without a check.
  const RunRow row = run_row(a, loaded.diagnostic != nullptr);
  // This runs before any device call, so a missing compile fails with the row's message and leaves
  // the card untouched.
  if (auto message = compiled_package_requirement(row); message && loaded.compiled == nullptr) {
    return run_failure(std::string(*message));
  }
  const auto timeout = timeout_from_seconds(a.timeout_seconds);
  // Only the two benchmark rows take this flag; the other rows ignore --no-profile.
  const bool profiling = !a.no_profile;
  switch (row) {
    case RunRow::DiagnosticCheckpoints:
      return diagnostic::run(loaded.runtime, loaded.graph, *loaded.diagnostic, a.diagnostic_samples, timeout,
                             a.diagnostic_atol, a.diagnostic_rtol);
    case RunRow::Completion:
      return completion::diagnose_completion(loaded.runtime.device(), loaded.application, timeout);
    case RunRow::ReferenceFixture:
      return reference_fixture::run(loaded.runtime, loaded.application, loaded.graph, *loaded.compiled,
                                    *a.reference_fixture, a.timeout_seconds, a.reference_inferences);
    case RunRow::ReferenceRun:
    case RunRow::SmokeReference:
      return reference_row(a, row, loaded);
    case RunRow::GemmSmoke:
      return run_gemm(loaded.runtime, loaded.application, *loaded.compiled, a.timeout_seconds);
    case RunRow::AttentionSmoke:
      return run_attention_smoke(loaded.runtime, loaded.application, a.clock_hz, a.timeout_seconds,
                                 optional_path(a.profile_output));
    case RunRow::GemmBenchmark:
      return run_gemm_benchmark(loaded.runtime, loaded.application, *loaded.compiled, derived.tiles,
                                gemm::GemmShape{a.benchmark_rows, a.benchmark_inner, a.benchmark_columns}, a.clock_hz,
                                a.timeout_seconds, optional_path(a.profile_output), profiling);
    case RunRow::MlpBenchmark:
      return run_siglip_mlp_benchmark(
          loaded.runtime, loaded.application, loaded.graph, *loaded.compiled, derived.tiles,
          gemm::MlpShape{a.mlp_batch, a.mlp_tokens, a.mlp_dim, derived.mlp_hidden_dim, a.mlp_blocks}, a.clock_hz,
          a.timeout_seconds, optional_path(a.profile_output), profiling);
  }
  vyr_support::fatal("unknown run row");
}

}  // namespace vyr_e2e_test
