#include "vyr_e2e_test/entry.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyr_driver/device.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/device_images.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_lock.hpp"
#include "vyr_e2e_test/dispatch.hpp"
#include "vyr_e2e_test/env_file.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/exchange_replay_run.hpp"
#include "vyr_e2e_test/exchange_stress/run.hpp"
#include "vyr_e2e_test/file_plan.hpp"
#include "vyr_e2e_test/host_products.hpp"
#include "vyr_e2e_test/inspect_exchanges.hpp"
#include "vyr_e2e_test/out_of_memory.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_e2e_test/reference_fixture.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/log/last_words.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::AnyError;

// The packages compiled in this run; both absent when a stored package is
// reused.
struct Packages {
  std::optional<CompiledPackage> compiled;
  std::optional<CompiledPackage> diagnostic;
};

// Compiles the graph (unless the stored package is reused) and writes the
// application to the package file, so the file the card runs is always the
// one just written.
std::expected<Packages, AnyError> compile_and_write(const Arguments& a, const vyr_codegen::graph::HighGraph& graph,
                                                    const vyr_codegen::PackageConfig& config) {
  Packages packages;
  if (a.reuse_package) return packages;
  VYR_TRY_ASSIGN(built, during("the compile", [&] {
                   return a.diagnostic_run ? vyr_codegen::build_diagnostic_package(graph, config)
                                           : vyr_codegen::build_package(graph, config);
                 }));
  if (auto written = during("the package write", [&] { return write_package(built.application, a.package); });
      !written) {
    return std::unexpected(written.error());
  }
  (a.diagnostic_run ? packages.diagnostic : packages.compiled).emplace(std::move(built));
  return packages;
}

// The options checked across each other, and the files the run will read
// and write: output paths the run must not write (a planted link, a FIFO as
// the package, an output that is an input or another output) are refused
// before the compile, and before anything is made.
std::expected<Derived, AnyError> check_options_and_files(const Arguments& a) {
  VYR_TRY_ASSIGN(checked, check_options(a));
  // A device path that names no card is refused now, not after the compile;
  // an inspection touches no device, so any path will do for it.
  if (opens_card(a)) {
    if (auto usable = vyr_driver::Device::check_path(a.device); !usable) return failure(std::move(usable.error()));
  }
  VYR_TRY_ASSIGN(plan, plan_files(a, checked));
  if (auto made = plan.make_directories(); !made) return std::unexpected(made.error());
  plan.use_run_kernel_place();
  return checked;
}

// The workload's graph and the package configuration it compiles with.
std::expected<vyr_codegen::PackageConfig, AnyError> build_graph(const Arguments& a, const Derived& derived,
                                                                vyr_codegen::graph::HighGraph& graph) {
  VYR_TRY_ASSIGN(pipeline, pipeline_config(a, derived));
  if (auto built = build_workload_graph(a, derived, graph, pipeline); !built) return std::unexpected(built.error());
  VYR_TRY_ASSIGN(configured, package_config(a, derived, std::move(pipeline), graph));
  if (a.reference_fixture) {
    if (auto valid = reference_fixture::validate(*a.reference_fixture, graph, a.reference_inferences); !valid) {
      return std::unexpected(valid.error());
    }
  }
  return configured;
}

// Loads the package on the card, runs it and checks what it did; the card is
// released before the lock file is closed.
std::expected<void, AnyError> load_run_and_check(const Arguments& a, const Derived& derived,
                                                 const vyr_codegen::graph::HighGraph& graph,
                                                 const vyr_package::Application& application,
                                                 const Packages& packages) {
  VYR_TRY_ASSIGN(config_image, during("the card load", [&] { return read_configuration_image(a.configuration); }));
  VYR_TRY_ASSIGN(bootloader, during("the card load", [&] { return read_bootloader(derived.bootloader); }));
  // The diagnostic workload's empty program has no host exchange to start:
  // mark 0 lets the loader derive its final mark from the tile count.
  const uint32_t final_mark = a.workload == Workload::Diagnostic ? 0 : application.host_exchange.startup_mark;
  VYR_TRY_ASSIGN(lock, lock_device(a));
  VYR_TRY_ASSIGN(runtime, during("the card load", [&] {
                   return open_and_load_once(a.device, config_image, application, bootloader, final_mark);
                 }));
  const LoadedRun loaded{runtime, application, graph, packages.compiled ? &*packages.compiled : nullptr,
                         packages.diagnostic ? &*packages.diagnostic : nullptr};
  return during("the card run and its check", [&] { return run_and_check(a, derived, loaded); });
}

}  // namespace

std::expected<void, AnyError> run(const Arguments& a) {
  VYR_TRY_ASSIGN(derived, during("the option checks and the file plan", [&] { return check_options_and_files(a); }));
  if (a.workload == Workload::ExchangeStress) return exchange_stress::run_exchange_stress(a, derived);

  vyr_codegen::graph::HighGraph graph;
  VYR_TRY_ASSIGN(config, during("the graph", [&] { return build_graph(a, derived, graph); }));
  if (multiplies_on_host(a, graph)) {
    if (auto readied = during(host_products_step, ready_host_products); !readied) return readied;
  }
  VYR_TRY_ASSIGN(packages, compile_and_write(a, graph, config));
  if (a.exchange_replay_phase) {
    if (!packages.compiled) return run_failure("--exchange-replay-phase requires a newly compiled package");
    return during("the exchange phase replay", [&] {
      return replay_exchange_phase(*packages.compiled, *a.exchange_replay_phase, config.toolchain,
                                   derived.runtime_source, a, derived.bootloader);
    });
  }

  VYR_TRY_ASSIGN(application, during("the package read", [&] { return read_package(a.package); }));
  if (a.inspect_exchanges) {
    VYR_TRY_ASSIGN(text, during("the exchange inspection",
                                [&] { return inspect_exchange_rows(application, a.inspect_exchange_tile); }));
    standard_output::write(text + "\n");
    return {};
  }
  if (auto checked = load_run_and_check(a, derived, graph, application, packages); !checked) return checked;
  standard_output::write(fmt::format("package={} tiles={} hardwareTest=PASS\n", a.package, application.tiles.size()));
  return {};
}

namespace {

void print_error_report(const vyr_support::Error& error) {
  std::fputs((vyr_support::error_report(error) + "\n").c_str(), stderr);
}

// The exit status once standard output is flushed: a result line that could
// not be written fails a run that would have succeeded.
int with_output_flushed(int status) {
  auto flushed = standard_output::finish();
  if (flushed) return status;
  print_error_report(flushed.error());
  return status == 0 ? 1 : status;
}

}  // namespace

int main_entry(std::span<const std::string> args) {
  end_uncaught_shortages_with_a_report();
  load_the_unwinder_now();
  hold_room_for_the_unwinding();
  standard_output::reserve_descriptors();
  // The file may set the log's own variables, so its warnings are logged
  // once logging is set up.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const EnvLoad env = ec ? EnvLoad{} : load_env_file(cwd);
  vyr_runtime::init_tracing();
  log_env_warnings(env.warnings);
  auto arguments = parse_arguments(args);
  if (!arguments) {
    standard_output::write(arguments.error().out);
    std::fputs(arguments.error().err.c_str(), stderr);
    return with_output_flushed(arguments.error().status);
  }
  try {
    auto result = run(*arguments);
    const bool shortage = !result && is_out_of_memory(result.error());
    if (shortage && !claim_shortage_report()) wait_for_the_end();
    if (shortage) {
      // Threads still at work (OpenBLAS's, a stage's reporter) log nothing
      // inside the report or after it.
      vyr_support::log::write_last_words(vyr_support::error_report(result.error()) + "\n");
    } else if (!result) {
      print_error_report(result.error());
    }
    const int status = with_output_flushed(result ? 0 : 1);
    if (shortage) end_after_out_of_memory(status);
    return status;
  } catch (const std::bad_alloc&) {
    // Out of memory outside every named step, or while reporting it: a
    // fixed line that needs no memory.
    if (!claim_shortage_report()) wait_for_the_end();
    vyr_support::log::write_last_words(out_of_memory_report);
    end_after_out_of_memory(with_output_flushed(1));
  }
}

}  // namespace vyr_e2e_test
