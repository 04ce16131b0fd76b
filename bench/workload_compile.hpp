// One timed compile of a `vyr-tests` workload, stage by stage, and the
// workloads the planner can build: shared by the compile benchmark and the
// probe that measures a compile's memory in a process of its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyr_codegen/pipeline.hpp"
#include "workload.hpp"

namespace vyr_bench {

struct CompileRow {
  const char* name;
  vyr_e2e_test::Workload workload;
};

// The workloads the planner can build.
inline constexpr CompileRow compile_rows[] = {
    {"diagnostic", vyr_e2e_test::Workload::Diagnostic},
    {"gemm-smoke", vyr_e2e_test::Workload::GemmSmoke},
    {"batched-gemm-smoke", vyr_e2e_test::Workload::BatchedGemmSmoke},
    {"mlp-smoke", vyr_e2e_test::Workload::MlpSmoke},
    {"elementwise-smoke", vyr_e2e_test::Workload::ElementwiseSmoke},
    {"gemm-benchmark", vyr_e2e_test::Workload::GemmBenchmark},
    {"siglip-mlp-benchmark", vyr_e2e_test::Workload::SiglipMlpBenchmark},
};

// Seconds per compile stage, in stage order.
using StageSeconds = std::vector<std::pair<std::string, double>>;

inline double total(const StageSeconds& s) {
  double sum = 0;
  for (const auto& [stage, seconds] : s) sum += seconds;
  return sum;
}

// One compile of the workload, each stage timed; the failing stage and its
// error otherwise.
inline std::expected<StageSeconds, std::string> compile(vyr_e2e_test::Workload workload, uint32_t tiles) {
  const auto package = std::filesystem::temp_directory_path() / "vyr-workload-compile-bench.vyrexe";
  VYR_TRY_ASSIGN(prepared, graph_stage(workload_arguments(workload, tiles, package)));
  const vyr_codegen::PackageConfig config = vyr_codegen::build_configuration(*prepared.config, false);
  if (auto checked = vyr_codegen::check_tile_count(config.pipeline.tiles); !checked) {
    return std::unexpected(checked.error().message());
  }
  vyr_codegen::CompileState state(prepared.graph, config);
  StageSeconds seconds;
  for (const vyr_codegen::CompileStage& stage : vyr_codegen::compile_stages()) {
    const auto start = std::chrono::steady_clock::now();
    if (auto r = stage.run(state); !r) return std::unexpected(fmt::format("{}: {}", stage.name, r.error().message()));
    seconds.emplace_back(stage.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

}  // namespace vyr_bench
