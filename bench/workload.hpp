// A `vyr-tests` workload as the entry prepares it for its compile: the
// option checks, the workload's graph and the package configuration, for
// benchmarks that compile or run the tool's own workloads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vyr_codegen/lib.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/device_images.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_support/error.hpp"

namespace vyr_bench {

// The options of a run of `workload` at `tiles` on the simulated card, its
// package written to `package`; everything else at the tool's defaults.
inline vyr_e2e_test::Arguments workload_arguments(vyr_e2e_test::Workload workload, uint32_t tiles,
                                                  const std::filesystem::path& package) {
  vyr_e2e_test::Arguments a;
  a.configuration = (std::filesystem::path(VYR_PROJECT_DIR) / "platform/sim/k537.vyrcfg").string();
  a.sdk = VYR_STANDIN_SDK_DIR;
  a.workload = workload;
  a.tiles = tiles;
  a.device = "sim:bench";
  a.package = package.string();
  return a;
}

struct GraphStage {
  vyr_e2e_test::Derived derived;
  vyr_codegen::graph::HighGraph graph;
  std::optional<vyr_codegen::PackageConfig> config;
};

// The checks, the workload's graph and the compile configuration, as the
// entry makes them; the first failure's message otherwise.
inline std::expected<GraphStage, std::string> graph_stage(const vyr_e2e_test::Arguments& a) {
  const auto fail = [](const auto& error) { return std::unexpected(vyr_support::error_chain_text(error)); };
  GraphStage out;
  auto derived = vyr_e2e_test::check_options(a);
  if (!derived) return fail(derived.error());
  out.derived = *derived;
  auto pipeline = vyr_e2e_test::pipeline_config(a, out.derived);
  if (!pipeline) return fail(pipeline.error());
  if (auto built = vyr_e2e_test::build_workload_graph(a, out.derived, out.graph, *pipeline); !built) {
    return fail(built.error());
  }
  auto config = vyr_e2e_test::package_config(a, out.derived, std::move(*pipeline), out.graph);
  if (!config) return fail(config.error());
  out.config.emplace(std::move(*config));
  return out;
}

// Opens the card of `a.device` and loads `application` onto it with the
// images the entry reads; the reason otherwise.
inline std::expected<vyr_runtime::Runtime, std::string> open_and_load(const vyr_e2e_test::Arguments& a,
                                                                      const GraphStage& built,
                                                                      const vyr_package::Application& application) {
  auto config_image = vyr_e2e_test::read_configuration_image(a.configuration);
  auto bootloader = vyr_e2e_test::read_bootloader(built.derived.bootloader);
  if (!config_image || !bootloader) return std::unexpected("cannot read the images");
  const uint32_t mark = a.workload == vyr_e2e_test::Workload::Diagnostic ? 0 : application.host_exchange.startup_mark;
  auto loaded = vyr_e2e_test::open_and_load_once(a.device, *config_image, application, *bootloader, mark);
  if (!loaded) return std::unexpected(loaded.error().message());
  return std::move(*loaded);
}

}  // namespace vyr_bench
