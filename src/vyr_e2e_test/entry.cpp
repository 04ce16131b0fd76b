#include "vyr_e2e_test/entry.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "vyr_e2e_test/attention_smoke.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_lock.hpp"
#include "vyr_e2e_test/env_file.hpp"
#include "vyr_e2e_test/exchange_stress/run.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/inspect_exchanges.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_e2e_test/reference_fixture.hpp"
#include "vyr_runtime/lib.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;

// The message of a dispatch row that needs the logical storage metadata of a
// package compiled in this run.
std::optional<std::string> needs_compiled_package(const Arguments& a) {
  if (a.reference_fixture) return "fixture needs logical storage metadata";
  switch (a.workload) {
    case Workload::Diagnostic:
      return std::nullopt;
    case Workload::AttentionSmoke:
      if (!a.reference_run) return std::nullopt;
      return "reference validation needs logical storage metadata";
    case Workload::ElementwiseSmoke:
    case Workload::SiglipVitBenchmark:
      return "reference validation needs logical storage metadata";
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
      return a.reference_run ? "reference validation needs logical storage metadata"
                             : "GEMM smoke requires a newly compiled package for logical storage metadata";
    case Workload::GemmBenchmark:
      return a.reference_run ? "reference validation needs logical storage metadata"
                             : "GEMM validation needs logical storage metadata";
    case Workload::SiglipMlpBenchmark:
      return a.reference_run ? "reference validation needs logical storage metadata"
                             : "large MLP numerical validation requires rebuilding the package without --reuse-package";
    case Workload::TransposedGemmSmoke:
    case Workload::MlpSmoke:
    case Workload::SiglipAttentionBenchmark:
      return a.reference_run ? "reference validation needs logical storage metadata"
                             : "reference validation requires a newly compiled package";
    case Workload::ExchangeStress:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, AnyError> run(const Arguments& a) {
  if (!a.reuse_package) {
    if (auto prepared = prepare_package_directory(a.package); !prepared) return std::unexpected(prepared.error());
  }
  VYR_TRY_ASSIGN(derived, check_options(a));
  if (a.workload == Workload::ExchangeStress) {
    if (auto refused = check_stress_reuse(a); !refused) return std::unexpected(refused.error());
    return exchange_stress::run_exchange_stress(a, derived);
  }

  VYR_TRY_ASSIGN(pipeline, pipeline_config(a, derived));
  vyr_codegen::graph::HighGraph graph;
  if (auto built = build_workload_graph(a, derived, graph, pipeline); !built) return std::unexpected(built.error());
  VYR_TRY_ASSIGN(config, package_config(a, derived, std::move(pipeline), graph));
  if (a.reference_fixture) {
    if (auto valid = reference_fixture::validate(*a.reference_fixture, graph, a.reference_inferences); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // The graph compiler's last stages (support sizing, package emission and
  // the pipeline) are not built yet: only a stored package can run.
  if (!a.reuse_package) {
    return run_failure("the graph compiler cannot build packages yet; run a stored package with --reuse-package");
  }
  (void)config;

  VYR_TRY_ASSIGN(application, read_package(a.package));
  if (a.inspect_exchanges) {
    VYR_TRY_ASSIGN(text, inspect_exchange_rows(application, a.inspect_exchange_tile));
    std::fputs((text + "\n").c_str(), stdout);
    return {};
  }
  VYR_TRY_ASSIGN(config_image, read_image(a.configuration));
  VYR_TRY_ASSIGN(bootloader, read_image(derived.bootloader));
  const uint32_t final_mark =
      a.workload == Workload::Diagnostic ? 0 : application.host_exchange.startup_mark;

  VYR_TRY_ASSIGN(lock, lock_device(a));
  {
    VYR_TRY_ASSIGN(runtime, open_and_load_once(a.device, config_image, application, bootloader, final_mark));
    if (auto message = needs_compiled_package(a)) return run_failure(*message);
    const auto timeout = timeout_from_seconds(a.timeout_seconds);
    if (a.workload == Workload::Diagnostic) {
      if (auto r = completion::diagnose_completion(runtime.device(), application, timeout); !r) return std::unexpected(r.error());
    } else {
      std::optional<std::filesystem::path> profile;
      if (a.profile_output) profile = *a.profile_output;
      if (auto r = run_attention_smoke(runtime, application, a.clock_hz, a.timeout_seconds, profile); !r) {
        return std::unexpected(r.error());
      }
    }
  }  // the card is released before the lock file is closed
  lock.reset();
  std::fputs(fmt::format("package={} tiles={} hardwareTest=PASS\n", a.package, application.tiles.size()).c_str(),
             stdout);
  return {};
}

int main_entry(std::span<const std::string> args) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) (void)load_env_file(cwd);
  vyr_runtime::init_tracing();
  auto arguments = parse_arguments(args);
  if (!arguments) {
    std::fputs(arguments.error().out.c_str(), stdout);
    std::fputs(arguments.error().err.c_str(), stderr);
    return arguments.error().status;
  }
  auto result = run(*arguments);
  std::fflush(stdout);
  if (!result) {
    std::fputs((vyr_support::error_report(result.error()) + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vyr_e2e_test
