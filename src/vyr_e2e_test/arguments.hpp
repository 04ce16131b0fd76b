// The parsed command line of `vyr-tests`: one record, created once at
// start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_e2e_test/vit.hpp"

namespace vyr_e2e_test {

enum class Workload : uint8_t {
  Diagnostic,
  GemmSmoke,
  BatchedGemmSmoke,
  TransposedGemmSmoke,
  MlpSmoke,
  ElementwiseSmoke,
  AttentionSmoke,
  GemmBenchmark,
  SiglipMlpBenchmark,
  SiglipVitBenchmark,
  SiglipAttentionBenchmark,
  ExchangeStress,
};

enum class ExchangeStressPattern : uint8_t {
  Base,
  Delta,
  Random,
  Overlap,
  Loopback,
  Wide,
};

// One value of an enumeration option: its command-line name and help text
// (empty when the value has none).
struct EnumValue {
  std::string_view name;
  std::string_view help;
};

// The values of each enumeration option, in tag order.
std::span<const EnumValue> enum_values(Workload);
std::span<const EnumValue> enum_values(ExchangeStressPattern);
std::span<const EnumValue> enum_values(vit::Model);
std::string_view name_of(Workload value);
std::string_view name_of(ExchangeStressPattern value);
std::string_view name_of(vit::Model value);

// Fields in the order the help lists the options. Paths are kept exactly as
// written.
struct Arguments {
  std::string configuration;
  std::string sdk;
  std::optional<std::string> bootloader;
  std::string device = "/dev/vyr0";
  std::optional<std::string> device_lock;
  std::string package = "/tmp/vyr-e2e.vyrexe";
  bool reuse_package = false;
  bool diagnostic_run = false;
  bool reference_run = false;
  bool reference_fp32 = false;
  std::optional<std::string> reference_fixture;
  std::optional<std::string> save_reference_inputs;
  uint32_t reference_inferences = 1;
  uint64_t diagnostic_samples = 256;
  float diagnostic_atol = 0.03F;
  float diagnostic_rtol = 0.03F;
  std::optional<std::string> profile_output;
  bool no_profile = false;
  bool exchange_diagnostics = false;
  std::optional<uint32_t> exchange_diagnostic_case;
  std::optional<uint64_t> exchange_replay_phase;
  uint64_t exchange_replay_samples = 8192;
  std::vector<uint16_t> exchange_replay_tiles;
  std::optional<uint64_t> exchange_replay_transfer_limit;
  uint64_t exchange_replay_first_transfer = 0;
  bool inspect_exchanges = false;
  std::optional<std::string> memory_profile_directory;
  std::optional<uint32_t> inspect_exchange_tile;
  std::optional<uint64_t> tile_memory_budget_kib;
  std::optional<uint64_t> exchange_table_budget_kib;
  std::optional<uint64_t> exchange_transfer_limit_per_tile;
  std::optional<uint32_t> exchange_stream_words;
  std::optional<std::string> tile_mapping;
  uint32_t tiles = 1472;
  uint32_t elementwise_rows_per_tile = 3;
  std::optional<std::string> runtime_source;
  uint64_t timeout_seconds = 10;
  Workload workload = Workload::Diagnostic;
  uint32_t mlp_batch = 4;
  vit::Options vit;
  uint32_t mlp_tokens = 729;
  uint32_t mlp_dim = 1152;
  uint32_t attention_batch = 1;
  uint32_t attention_blocks = 1;
  bool fuse_qkv = false;
  std::optional<int8_t> fp8_scale;
  uint32_t attention_heads = 16;
  std::optional<uint32_t> mlp_hidden_dim;
  uint32_t mlp_blocks = 1;
  uint32_t benchmark_rows = 131072;
  uint32_t benchmark_inner = 64;
  uint32_t benchmark_columns = 64;
  uint64_t clock_hz = 1500000000;
  uint64_t exchange_seed = 0x5659523231000001;
  ExchangeStressPattern exchange_pattern = ExchangeStressPattern::Random;
  uint32_t exchange_cases = 128;
  uint32_t exchange_wide_first_case = 0;
  uint32_t exchange_max_words = 256;
  uint32_t exchange_max_transfers = 8;
  uint32_t exchange_compute_delay = 2048;
  bool exchange_skip_validation = false;
  uint8_t exchange_wide_receiver_mask = 3;
  bool exchange_wide_explicit_config = false;
  bool exchange_wide_all_active = false;
  uint16_t exchange_wide_pairs = 1;
  uint16_t exchange_wide_source = 0;
  uint16_t exchange_wide_first_destination = 2;

  bool operator==(const Arguments&) const = default;
};

// What the process does instead of running when the command line asks for
// help or the version (status 0) or is malformed (status 2): print `out` on
// standard output and `err` on standard error, then exit with `status`.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. `sdk_environment` is the value
// of TAMREL_SDK_ENABLED when it is set (read after ".env" was applied).
std::expected<Arguments, ParseExit> parse_arguments(
    std::span<const std::string> args, std::optional<std::string> sdk_environment);

// The same, reading TAMREL_SDK_ENABLED from the process environment.
std::expected<Arguments, ParseExit> parse_arguments(std::span<const std::string> args);

}  // namespace vyr_e2e_test
