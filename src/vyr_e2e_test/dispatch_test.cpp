/*
 * Tests run-row selection and its helpers. RowCase describes a workload plus the three conditions
 * that outrank it, and arguments_of turns it into Arguments. Table tests check run_row's
 * precedence, each row's compiled-package message, which rows evaluate on the host, and the
 * tolerance or cosine each reference row gets. Two tests load a simulated card and call
 * run_and_check. One checks that rows needing a compile fail before the card records any host sync
 * mark; the other checks that the completion check reports a context left running.
 */
#include "vyr_e2e_test/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vyr_e2e_test/device_testing.hpp"

namespace {

using namespace vyr_e2e_test;

// diagnostic_package is not an option: it goes to run_row as its own argument.
struct RowCase {
  std::string name;
  Workload workload;
  bool reference_fixture = false;
  bool reference_run = false;
  bool diagnostic_package = false;
  RunRow expected;
};

// The fixture text is arbitrary, because run_row only tests whether it is present.
Arguments arguments_of(const RowCase& c) {
  Arguments a;
  a.workload = c.workload;
  if (c.reference_fixture) a.reference_fixture = "fixture";
  a.reference_run = c.reference_run;
  return a;
}

TEST(RunRow, FirstMatchingConditionWins) {
  const std::vector<RowCase> cases = {
      // A diagnostic package comes before everything else.
      {"diagnostic package over fixture", Workload::GemmSmoke, true, true, true, RunRow::DiagnosticCheckpoints},
      {"diagnostic package", Workload::MlpSmoke, false, false, true, RunRow::DiagnosticCheckpoints},
      // The diagnostic workload only checks completion.
      {"diagnostic workload over fixture", Workload::Diagnostic, true, true, false, RunRow::Completion},
      {"diagnostic workload", Workload::Diagnostic, false, false, false, RunRow::Completion},
      // A fixture comes before --reference-run and the workload's own row.
      {"fixture over reference run", Workload::AttentionSmoke, true, true, false, RunRow::ReferenceFixture},
      {"fixture", Workload::GemmBenchmark, true, false, false, RunRow::ReferenceFixture},
      // --reference-run replaces the workload's own row.
      {"reference run on attention", Workload::AttentionSmoke, false, true, false, RunRow::ReferenceRun},
      {"reference run on gemm smoke", Workload::GemmSmoke, false, true, false, RunRow::ReferenceRun},
      {"reference run on mlp smoke", Workload::MlpSmoke, false, true, false, RunRow::ReferenceRun},
      // Each workload's own row.
      {"elementwise", Workload::ElementwiseSmoke, false, false, false, RunRow::ReferenceRun},
      {"vit", Workload::SiglipVitBenchmark, false, false, false, RunRow::ReferenceRun},
      {"gemm smoke", Workload::GemmSmoke, false, false, false, RunRow::GemmSmoke},
      {"batched gemm smoke", Workload::BatchedGemmSmoke, false, false, false, RunRow::GemmSmoke},
      {"attention smoke", Workload::AttentionSmoke, false, false, false, RunRow::AttentionSmoke},
      {"gemm benchmark", Workload::GemmBenchmark, false, false, false, RunRow::GemmBenchmark},
      {"mlp benchmark", Workload::SiglipMlpBenchmark, false, false, false, RunRow::MlpBenchmark},
      {"transposed gemm", Workload::TransposedGemmSmoke, false, false, false, RunRow::SmokeReference},
      {"mlp smoke", Workload::MlpSmoke, false, false, false, RunRow::SmokeReference},
      {"attention benchmark", Workload::SiglipAttentionBenchmark, false, false, false, RunRow::SmokeReference},
  };
  // Cases set higher-ranked conditions together with lower ones, so each group shows which
  // condition wins.
  for (const auto& c : cases) {
    EXPECT_EQ(run_row(arguments_of(c), c.diagnostic_package), c.expected) << c.name;
  }
}

TEST(CompiledPackageRequirement, EachRowHasItsMessage) {
  const std::vector<std::pair<RunRow, std::optional<std::string_view>>> cases = {
      {RunRow::DiagnosticCheckpoints, std::nullopt},
      {RunRow::Completion, std::nullopt},
      {RunRow::AttentionSmoke, std::nullopt},
      {RunRow::ReferenceFixture, "fixture needs logical storage metadata"},
      {RunRow::ReferenceRun, "reference validation needs logical storage metadata"},
      {RunRow::GemmSmoke, "GEMM smoke requires a newly compiled package for logical storage metadata"},
      {RunRow::GemmBenchmark, "GEMM validation needs logical storage metadata"},
      {RunRow::MlpBenchmark,
       "large MLP numerical validation requires rebuilding the package without --reuse-package"},
      {RunRow::SmokeReference, "reference validation requires a newly compiled package"},
  };
  for (const auto& [row, message] : cases) {
    EXPECT_EQ(compiled_package_requirement(row), message) << static_cast<int>(row);
  }
}

// The rows that evaluate the graph on the host: those whose check compares
// with the reference evaluator's values.
TEST(EvaluatesOnHost, OnlyTheReferenceEvaluatorsRows) {
  const std::vector<std::pair<RunRow, bool>> rows = {
      {RunRow::DiagnosticCheckpoints, true}, {RunRow::Completion, false},    {RunRow::ReferenceFixture, false},
      {RunRow::ReferenceRun, true},          {RunRow::GemmSmoke, false},     {RunRow::AttentionSmoke, false},
      {RunRow::GemmBenchmark, false},        {RunRow::MlpBenchmark, true},   {RunRow::SmokeReference, true},
  };
  for (const auto& [row, evaluates] : rows) EXPECT_EQ(evaluates_on_host(row), evaluates) << static_cast<int>(row);
}

TEST(ReferenceCheck, VitComparesByCosine) {
  Arguments a;
  a.workload = Workload::SiglipVitBenchmark;
  // Set only to show the cosine rule ignores the option tolerance.
  a.diagnostic_atol = 0.5F;
  const OutputCheck check = reference_check(a, RunRow::ReferenceRun);
  ASSERT_TRUE(std::holds_alternative<Cosine>(check));
  EXPECT_EQ(std::get<Cosine>(check).minimum, 0.99);
}

TEST(ReferenceCheck, ReferenceRunTakesTheOptionTolerances) {
  for (Workload w : {Workload::ElementwiseSmoke, Workload::AttentionSmoke, Workload::MlpSmoke}) {
    Arguments a;
    a.workload = w;
    a.diagnostic_atol = 0.25F;
    a.diagnostic_rtol = 0.125F;
    // An FP8 scale does not change the --reference-run tolerances; only the smoke row looks at it.
    a.fp8_scale = 3;
    const OutputCheck check = reference_check(a, RunRow::ReferenceRun);
    ASSERT_TRUE(std::holds_alternative<Tolerance>(check)) << static_cast<int>(w);
    EXPECT_EQ(std::get<Tolerance>(check).atol, 0.25F);
    EXPECT_EQ(std::get<Tolerance>(check).rtol, 0.125F);
  }
}

TEST(ReferenceCheck, SmokeReferencesHaveFixedTolerances) {
  struct Case {
    Workload workload;
    std::optional<int8_t> fp8_scale;
    float atol;
  };
  // Only the MLP smoke with FP8 inputs gets the wider absolute tolerance.
  const std::vector<Case> cases = {
      {Workload::MlpSmoke, std::nullopt, 0.001F},
      {Workload::MlpSmoke, int8_t{0}, 0.003F},
      {Workload::TransposedGemmSmoke, int8_t{0}, 0.001F},
      {Workload::SiglipAttentionBenchmark, int8_t{-2}, 0.001F},
  };
  for (const auto& c : cases) {
    Arguments a;
    a.workload = c.workload;
    a.fp8_scale = c.fp8_scale;
    // Wide option tolerances that the smoke rows must ignore in favour of their fixed ones.
    a.diagnostic_atol = 0.5F;
    a.diagnostic_rtol = 0.5F;
    const OutputCheck check = reference_check(a, RunRow::SmokeReference);
    ASSERT_TRUE(std::holds_alternative<Tolerance>(check));
    EXPECT_EQ(std::get<Tolerance>(check).atol, c.atol) << static_cast<int>(c.workload);
    EXPECT_EQ(std::get<Tolerance>(check).rtol, 0.02F) << static_cast<int>(c.workload);
  }
}

// Every row that needs the storage metadata of a compile fails with its
// message before it speaks to the loaded card.
TEST(RunAndCheck, WithoutACompiledPackageRowsFailWithTheirMessage) {
  // A host-call application on a simulated card and an empty graph are enough to build a
  // LoadedRun. Both package pointers are left null.
  const auto app = device_testing::host_call_application(64, 8, 8);
  auto loaded = device_testing::load_sim(app);
  const vyr_codegen::graph::HighGraph graph;
  const std::vector<std::pair<RowCase, std::string>> cases = {
      {{"fixture", Workload::AttentionSmoke, true, false, false, RunRow::ReferenceFixture},
       "fixture needs logical storage metadata"},
      {{"reference run", Workload::AttentionSmoke, false, true, false, RunRow::ReferenceRun},
       "reference validation needs logical storage metadata"},
      {{"elementwise", Workload::ElementwiseSmoke, false, false, false, RunRow::ReferenceRun},
       "reference validation needs logical storage metadata"},
      {{"gemm smoke", Workload::BatchedGemmSmoke, false, false, false, RunRow::GemmSmoke},
       "GEMM smoke requires a newly compiled package for logical storage metadata"},
      {{"gemm benchmark", Workload::GemmBenchmark, false, false, false, RunRow::GemmBenchmark},
       "GEMM validation needs logical storage metadata"},
      {{"mlp benchmark", Workload::SiglipMlpBenchmark, false, false, false, RunRow::MlpBenchmark},
       "large MLP numerical validation requires rebuilding the package without --reuse-package"},
      {{"mlp smoke", Workload::MlpSmoke, false, false, false, RunRow::SmokeReference},
       "reference validation requires a newly compiled package"},
  };
  Derived derived;
  derived.tiles = 64;
  for (const auto& [c, message] : cases) {
    // Each case reuses the same loaded card, so a device call by any case would show in the
    // sync-mark count below.
    const auto result = run_and_check(arguments_of(c), derived, LoadedRun{*loaded.runtime, app, graph});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), message) << c.name;
  }
  // Zero host sync marks shows none of the failing rows reached the card.
  EXPECT_EQ(loaded.sim.card->host_sync_marks(), 0u);
}

TEST(RunAndCheck, DiagnosticWorkloadChecksCompletionOnly) {
  const auto app = device_testing::host_call_application(64, 8, 8);
  auto loaded = device_testing::load_sim(app);
  const vyr_codegen::graph::HighGraph graph;
  Arguments a;
  // Defaults apart from a zero timeout. With no package loaded, the call must still succeed and
  // leave no host sync mark.
  a.timeout_seconds = 0;
  Derived derived;
  derived.tiles = 64;
  EXPECT_TRUE(run_and_check(a, derived, LoadedRun{*loaded.runtime, app, graph}));
  EXPECT_EQ(loaded.sim.card->host_sync_marks(), 0u);

  // A supervisor that never finishes fails the completion check.
  loaded.sim.card->set_context_state(5, 0, 1);
  const auto stuck = run_and_check(a, derived, LoadedRun{*loaded.runtime, app, graph});
  ASSERT_FALSE(stuck);
  // The message lists the supervisor counts and the context found in an unexpected state, together
  // with its reason.
  EXPECT_EQ(stuck.error().message(), "supervisors did not complete: counts=[63, 1, 0, 0] firstUnexpected=[(5, 1)] reasons=[(5, \"running\")]");
}

}  // namespace
