/*
 * Validates parsed arguments against each other, derives defaults such as the MLP hidden width and
 * the runtime and bootloader paths, and builds the pipeline and package configurations.
 * check_options runs first and yields Derived. pipeline_config uses Derived before any graph
 * exists. package_config then takes that pipeline by value together with the built graph, marks
 * FP8 inputs and fills in the toolchain and paths. The first failing check wins, so the order of
 * checks decides which message the user sees.
 */
#include "vyr_e2e_test/checks.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vyr_e2e_test/runtime_source.hpp"
#include "vyr_elf/error.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_e2e_test {

namespace {

constexpr uint32_t canonical_mlp_dim = 1152;
constexpr uint32_t canonical_mlp_hidden_dim = 4304;

// A KiB budget in bytes; K × 1024 must stay below 2^64 with room to spare, so
// K is refused from 2^54 on.
std::optional<uint64_t> kib_to_bytes(uint64_t kib) {
  // The largest accepted value, 2^54 − 1, gives 2^64 − 1024 bytes, which still fits.
  if (kib >= (uint64_t{1} << 54)) return std::nullopt;
  return kib * 1024;
}

}  // namespace

bool is_graph_workload(Workload workload) {
  // Every workload except these two counts, so any new enumerator is a graph workload unless it is
  // added here.
  return workload != Workload::Diagnostic && workload != Workload::ExchangeStress;
}

bool is_benchmark_workload(Workload workload) {
  // Relies on the enumerators from AttentionSmoke to SiglipAttentionBenchmark being declared
  // contiguously; reordering the enum changes which workloads are profiled.
  auto tag = static_cast<uint8_t>(workload);
  return tag >= static_cast<uint8_t>(Workload::AttentionSmoke) &&
         tag <= static_cast<uint8_t>(Workload::SiglipAttentionBenchmark);
}

bool opens_card(const Arguments& a) {
  if (a.workload == Workload::ExchangeStress) return true;
  // Only exchange inspection skips the card, and a replay phase brings it back:
  // --inspect-exchanges alone gives false, and adding --exchange-replay-phase 0 gives true.
  return !a.inspect_exchanges || a.exchange_replay_phase.has_value();
}

bool has_runtime_directory(const Derived& d) {
  // An empty path, or a root such as /, has no parent to hold kernel sources. A bare rt.S passes
  // because its root path is empty and so differs from the name.
  return !d.runtime_source.empty() && d.runtime_source != d.runtime_source.root_path();
}

std::expected<Derived, RunError> check_options(const Arguments& a) {
  const Workload w = a.workload;
  if (a.reference_run && !is_graph_workload(w)) return run_error("--reference-run requires a computational graph workload");
  if (a.diagnostic_run && w == Workload::Diagnostic) return run_error("--diagnostic-run requires a computational workload");
  if (a.diagnostic_run && a.diagnostic_samples == 0) return run_error("--diagnostic-samples must be nonzero");
  if (a.exchange_replay_phase && a.exchange_replay_samples == 0) {
    return run_error("--exchange-replay-samples must be nonzero");
  }
  if (a.diagnostic_run && a.profile_output) return run_error("--diagnostic-run cannot be combined with --profile-output");
  if ((a.profile_output || a.no_profile) && !is_benchmark_workload(w)) {
    return run_error("--profile-output and --no-profile require a benchmark workload");
  }
  if (a.exchange_diagnostics && w != Workload::ExchangeStress) {
    return run_error("--exchange-diagnostics requires --workload exchange-stress");
  }
  // Shape options are compared with their defaults, except the hidden width,
  // whose presence alone counts.
  if (w != Workload::SiglipMlpBenchmark &&
      (a.mlp_batch != 4 || a.mlp_tokens != 729 || a.mlp_dim != canonical_mlp_dim || a.mlp_blocks != 1 ||
       a.mlp_hidden_dim)) {
    return run_error("--mlp-* shape options require --workload siglip-mlp-benchmark");
  }
  // Only the workloads named here may reuse a package. exchange-stress passes this check and is
  // refused separately by check_stress_reuse.
  const bool reuse_allowed =
      w == Workload::Diagnostic || w == Workload::AttentionSmoke || w == Workload::ExchangeStress;
  if (a.reuse_package && !reuse_allowed) {
    return run_error("numerical workloads require compilation to retain logical storage metadata; omit --reuse-package");
  }
  if (w != Workload::GemmBenchmark &&
      (a.benchmark_rows != 131072 || a.benchmark_inner != 64 || a.benchmark_columns != 64)) {
    return run_error("--benchmark-* shape options require --workload gemm-benchmark");
  }
  // Runs before the nonzero checks below, so --attention-heads 0 on another workload reports the
  // shape option rather than a zero count.
  if (w != Workload::SiglipAttentionBenchmark &&
      (a.attention_batch != 1 || a.attention_heads != 16 || a.attention_blocks != 1)) {
    return run_error("--attention-* shape options require --workload siglip-attention-benchmark");
  }
  // A count above 65535 fails the narrowing conversion, and the conversion error becomes the cause
  // of the returned RunError.
  auto tiles = vyr_support::checked_cast<uint16_t>(a.tiles);
  if (!tiles) {
    return std::unexpected(RunError("tile count exceeds u16", vyr_support::IntegerConversionError()));
  }
  // The product is taken in 64 bits so it cannot wrap: 65536 × 65536 = 2^32 exceeds UINT32_MAX and
  // fails, while 65536 × 65535 = 4294901760 passes.
  const uint64_t heads = uint64_t{a.attention_batch} * a.attention_heads;
  if (heads > UINT32_MAX) return run_error("attention batch/head count overflow");
  if (a.attention_blocks == 0) return run_error("--attention-blocks must be nonzero");
  if (heads == 0) return run_error("--attention-batch and --attention-heads must be nonzero");

  Derived d;
  d.tiles = *tiles;
  // An explicit hidden width wins and skips the overflow check. Otherwise a dimension of 1152
  // gives 4304, and any other dimension gives four times itself, e.g. 1024 → 4096.
  if (a.mlp_hidden_dim) {
    d.mlp_hidden_dim = *a.mlp_hidden_dim;
  } else if (a.mlp_dim == canonical_mlp_dim) {
    d.mlp_hidden_dim = canonical_mlp_hidden_dim;
  } else if (a.mlp_dim >= (uint32_t{1} << 30)) {
    return run_error("MLP dimension overflow");
  } else {
    d.mlp_hidden_dim = 4 * a.mlp_dim;
  }
  d.runtime_source = a.runtime_source ? std::filesystem::path(*a.runtime_source) : default_runtime_source();
  d.bootloader = a.bootloader ? std::filesystem::path(*a.bootloader)
                              : std::filesystem::path(a.sdk) / "bin/vyr/tile_bootloader_cc_vyr21.elf";
  return d;
}

std::expected<void, RunError> check_stress_reuse(const Arguments& a) {
  if (a.workload == Workload::ExchangeStress && a.reuse_package) {
    return run_error("--reuse-package is not supported by exchange-stress because its manifest is generated with the package");
  }
  return {};
}

std::expected<vyr_codegen::config::PipelineConfig, RunError> pipeline_config(const Arguments& a,
                                                                             const Derived& d) {
  vyr_codegen::config::PipelineConfig p;
  // Unset budgets keep PipelineConfig's own defaults. The tile budget is converted first, so when
  // both overflow, the tile message is returned.
  if (a.tile_memory_budget_kib) {
    auto bytes = kib_to_bytes(*a.tile_memory_budget_kib);
    if (!bytes) return run_error("tile SRAM budget overflow");
    p.tile_memory_budget = *bytes;
  }
  if (a.exchange_table_budget_kib) {
    auto bytes = kib_to_bytes(*a.exchange_table_budget_kib);
    if (!bytes) return run_error("exchange table budget overflow");
    p.exchange_table_budget = *bytes;
  }
  if (a.exchange_transfer_limit_per_tile) p.exchange_transfer_limit = *a.exchange_transfer_limit_per_tile;
  // Unlike the transfer limit, an absent stream word count is written as 0 instead of being left
  // at the default.
  p.exchange_stream_words = a.exchange_stream_words.value_or(0);
  p.tiles = d.tiles;
  // Cast donation and diagnostics are forced off. Profiling is on only for benchmark workloads
  // without --no-profile.
  p.donate_casts = false;
  p.profile = is_benchmark_workload(a.workload) && !a.no_profile;
  p.diagnostic = false;
  return p;
}

std::expected<void, RunError> mark_fp8_inputs(vyr_codegen::config::PipelineConfig& pipeline,
                                              const vyr_codegen::graph::HighGraph& graph, Workload workload,
                                              std::optional<int8_t> scale) {
  if (!scale) return {};
  // The range is checked before any input is marked, so a refused scale leaves the pipeline
  // untouched.
  if (*scale < -16 || *scale > 15) {
    return run_error("FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
  }
  for (const auto& input : graph.inputs) {
    // For the ViT benchmark, only inputs whose names end in .weight become FP8; a bias or host
    // input keeps its precision.
    if (workload == Workload::SiglipVitBenchmark && !input.name.ends_with(".weight")) continue;
    pipeline.input_precisions[input.value] = vyr_codegen::config::Precision::f8f143(*scale);
  }
  return {};
}

std::expected<vyr_codegen::PackageConfig, vyr_support::AnyError> package_config(
    const Arguments& a, const Derived& d, vyr_codegen::config::PipelineConfig pipeline,
    const vyr_codegen::graph::HighGraph& graph) {
  // Works on its own copy of the pipeline, and the marked copy is moved into the returned
  // configuration.
  if (auto marked = mark_fp8_inputs(pipeline, graph, a.workload, a.fp8_scale); !marked) {
    return std::unexpected(marked.error());
  }
  if (a.memory_profile_directory) pipeline.memory_profile_directory = *a.memory_profile_directory;
  if (a.tile_mapping) {
    auto mapping = read_tile_mapping(*a.tile_mapping);
    if (!mapping) return std::unexpected(mapping.error());
    pipeline.tile_mapping = std::move(*mapping);
  }
  vyr_codegen::PackageConfig config;
  config.toolchain = vyr_elf::Toolchain::from_sdk(a.sdk);
  // Checked after FP8 marking and the tile mapping, so a bad scale or mapping is reported before a
  // runtime source that has no parent.
  if (!has_runtime_directory(d)) return std::unexpected(RunError("runtime source has no parent directory"));
  config.runtime_source = d.runtime_source;
  config.runtime_directory = d.runtime_source.parent_path();
  config.pipeline = std::move(pipeline);
  config.invocations = a.reference_inferences;
  return config;
}

}  // namespace vyr_e2e_test
