/*
 * Turns the tool's command-line text into fields of `Arguments`. Each option is one `OptionSpec`
 * row built by `build_table`, carrying its name, `Kind`, default text, help and a store lambda.
 * The store lambda picks a `parse_into` overload by the target member's type. Integers go through
 * `parse_unsigned` and `parse_integer`, floats and lists have their own overloads, and enums are
 * matched by name against the `EnumValue` tables at the top of the file. `table()` builds the rows
 * once and `find` looks an option up by name there; the requirement and conflict pair tables sit
 * beside them.
 */
#include "vyr_e2e_test/options.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "vyr_package/error.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_target/k537.hpp"

namespace vyr_e2e_test {

namespace {

// A name's position in this table is its enum value: `name_of` indexes the table with
// `static_cast<size_t>(value)`, and the enum overload of `parse_into` casts the matched index back
// to the enum. So entries must stay in the enum's declaration order.
constexpr std::array<EnumValue, 12> workload_values{{
    {"diagnostic", "Load the minimal runtime and report tile completion diagnostics"},
    {"gemm-smoke", "Numerically verify one blocked F16 GEMM"},
    {"batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"},
    {"transposed-gemm-smoke", "Verify transposed operands, independent batch broadcasting and padded tails"},
    {"mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"},
    {"elementwise-smoke", "Verify planned Add/GeLU, residual lifetimes, fusion and redistribution"},
    {"attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"},
    {"gemm-benchmark", "Profile one compute-dense F16 GEMM"},
    {"siglip-mlp-benchmark", "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
    {"siglip-vit-benchmark", "One So400m/14 encoder layer, image embedding and MAP pooling"},
    {"siglip-attention-benchmark", "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
    {"exchange-stress", "Run reproducible randomized small-group tile exchanges"},
}};

// Indexed by `ExchangeStressPattern` in the same way, so the order here is the enum's order.
constexpr std::array<EnumValue, 6> pattern_values{{
    {"base", "Repeat source-base relocation across ordinary, paired and loopback rows"},
    {"delta", "Inspect exchange address deltas around a contiguous transfer"},
    {"random", "Random small-group transfers, including repeated and chained payloads"},
    {"overlap", "Controlled full-duplex cases with one tile sending and receiving"},
    {"loopback", "Multicast to the source itself and remote tiles in separate SRAM banks"},
    {"wide", "Paired 64-bit sends across the standard/interleaved SRAM bank matrix"},
}};

// The first model has empty help text; the second's help states how it differs from the real
// model.
constexpr std::array<EnumValue, 2> model_values{{
    {"siglip-so400m", ""},
    {"pe-core-l14-capacity", "PE-Core-L14-336 dimensions and bookends; omits RoPE and retains epsilon 1e-6"},
}};

}  // namespace

// The enum argument is unnamed and used only to choose a table; the enum overload of `parse_into`
// calls these with `E{}`.
std::span<const EnumValue> enum_values(Workload) { return workload_values; }
std::span<const EnumValue> enum_values(ExchangeStressPattern) { return pattern_values; }
std::span<const EnumValue> enum_values(vit::Model) { return model_values; }
// `.at` throws `std::out_of_range` for a value past the table's end instead of reading beyond it.
std::string_view name_of(Workload value) { return workload_values.at(static_cast<size_t>(value)).name; }
std::string_view name_of(ExchangeStressPattern value) { return pattern_values.at(static_cast<size_t>(value)).name; }
std::string_view name_of(vit::Model value) { return model_values.at(static_cast<size_t>(value)).name; }

namespace options {

namespace {

// Decimal integers as the value parser reads them: an optional sign, then
// digits only. Signed parsing first, so "-1" for an unsigned option is out of
// range rather than malformed.
std::optional<std::string> parse_integer(std::string_view text, long double low, long double high,
                                         std::string_view range, bool wide_unsigned,
                                         unsigned long long& out) {
  // The message texts here and below are the exact strings reported to the user for each failure.
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  bool negative = false;
  // A lone sign such as "+" or "-" leaves no digits and is rejected as malformed.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  // Every character is checked before `from_chars` runs, because `from_chars` would stop quietly
  // at the first non-digit and accept "12a" as 12. Spaces are rejected here too.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // 64-bit targets are parsed straight into `unsigned long long`, since `long long` cannot hold
  // values above 2^63-1. No low/high check is made on this path. "18446744073709551615" is
  // accepted, one more overflows, and any negative number is reported as malformed.
  if (wide_unsigned) {
    if (negative) return "invalid digit found in string";
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc()) return "number too large to fit in target type";
    return std::nullopt;
  }
  // Only the magnitude is parsed here, because `digits` has no sign. A magnitude too large for
  // `long long` is therefore reported as too small when the text was negative.
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) {
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  if (negative) value = -value;
  // For a U8 option, "300" gives "300 is not in 0..=255". For a NonZeroU32 option, "0" gives "0 is
  // not in 1..=4294967295".
  if (static_cast<long double>(value) < low || static_cast<long double>(value) > high) {
    return fmt::format("{} is not in {}", value, range);
  }
  // Negative results wrap here, so -5 becomes 2^64-5. The `int8_t` overload casts back through
  // `long long` to recover -5.
  out = static_cast<unsigned long long>(value);
  return std::nullopt;
}

// Builds the range text and bounds from `T`'s maximum. Only `Kind::NonZeroU32` raises the floor to
// 1, and only 8-byte `T` takes the wide path.
template <class T>
std::optional<std::string> parse_unsigned(std::string_view text, Kind kind, T& out) {
  unsigned long long value = 0;
  constexpr auto max = std::numeric_limits<T>::max();
  const bool nonzero = kind == Kind::NonZeroU32;
  const std::string range = fmt::format("{}..={}", nonzero ? 1 : 0, max);
  if (auto reason = parse_integer(text, nonzero ? 1 : 0, static_cast<long double>(max), range,
                                  sizeof(T) == 8, value)) {
    return reason;
  }
  // `value` is already within 0..=max, so the narrowing cast keeps it unchanged.
  out = static_cast<T>(value);
  return std::nullopt;
}

// Only `Kind::Text` is checked for UTF-8; a true result from `check_utf8` counts as failure. Paths
// are stored byte for byte. Each occurrence replaces the previous value.
std::optional<std::string> parse_into(std::string& field, std::string_view text, Kind kind) {
  if (kind == Kind::Text) {
    if (vyr_package::check_utf8(text)) return "invalid UTF-8";
  }
  field.assign(text);
  return std::nullopt;
}

// A flag's text and kind are ignored: being named sets it true, and nothing here sets it back to
// false.
std::optional<std::string> parse_into(bool& field, std::string_view, Kind) {
  field = true;
  return std::nullopt;
}

// `bool` is excluded so that flags reach the overload above instead of being parsed as numbers.
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
std::optional<std::string> parse_into(T& field, std::string_view text, Kind kind) {
  return parse_unsigned(text, kind, field);
}

// The `int8_t` target gets the signed range -128..=127 explicitly; "128" gives "128 is not in
// -128..=127".
std::optional<std::string> parse_into(int8_t& field, std::string_view text, Kind) {
  unsigned long long value = 0;
  if (auto reason = parse_integer(text, -128, 127, "-128..=127", false, value)) return reason;
  field = static_cast<int8_t>(static_cast<long long>(value));
  return std::nullopt;
}

// A leading '+' is removed because `from_chars` does not accept one for floats.
std::optional<std::string> parse_into(float& field, std::string_view text, Kind) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  float value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Out-of-range literals round to infinity or zero rather than failing.
  if (ptr != body.data() + body.size() || body.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    // Rejects empty text and any trailing characters, for example "0.1x", which `from_chars` would
    // otherwise stop short of.
    return "invalid float literal";
  }
  // On `result_out_of_range`, `from_chars` produces no usable value, so `strtof` recomputes it.
  // "1e50" overflows to infinity and is rejected. "1e-50" underflows toward zero and passes on to
  // the checks below.
  if (ec == std::errc::result_out_of_range) {
    value = std::strtof(std::string(body).c_str(), nullptr);
    if (std::isinf(value)) return "number too large to fit in target type";
  }
  // Every float option is a tolerance: a NaN one lets every comparison pass,
  // an infinite one every element, and a negative one fails equal values.
  if (!std::isfinite(value)) return "the tolerance must be a finite number";
  // "-0" compares equal to zero rather than below it, so it is accepted.
  if (value < 0) return "the tolerance must not be negative";
  field = value;
  return std::nullopt;
}

// Splits on commas and parses each part as a U16. An empty part, as in "1,,2" or a trailing comma,
// fails with the empty-string message.
std::optional<std::string> parse_into(std::vector<uint16_t>& field, std::string_view text, Kind) {
  std::vector<uint16_t> parsed;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    uint16_t value = 0;
    if (auto reason = parse_unsigned(part, Kind::U16, value)) return reason;
    parsed.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Parsed values are appended only once every part has succeeded, so a bad list leaves `field`
  // untouched. Repeating the option accumulates: "3,7" then "9" gives 3, 7, 9.
  field.insert(field.end(), parsed.begin(), parsed.end());
  return std::nullopt;
}

// An exact, case-sensitive match against the table names; the matching index becomes the enum
// value.
template <class E>
  requires std::is_enum_v<E>
std::optional<std::string> parse_into(E& field, std::string_view text, Kind) {
  auto values = enum_values(E{});
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].name == text) {
      field = static_cast<E>(i);
      return std::nullopt;
    }
  }
  // Failure is signalled by an engaged optional holding an empty message.
  return std::string();  // the caller lists the possible values
}

// Parses into a temporary, so a failed value leaves the optional as it was. A later successful
// occurrence overwrites an earlier one.
template <class T>
std::optional<std::string> parse_into(std::optional<T>& field, std::string_view text, Kind kind) {
  T value{};
  if (auto reason = parse_into(value, text, kind)) return reason;
  field = std::move(value);
  return std::nullopt;
}

// Each store lambda resolves `parse_into` from the member's type, so `Kind` only changes behaviour
// where an overload reads it: the UTF-8 check for `Text` and the floor for `NonZeroU32`. Dotted
// members such as `vit.vit_batch` work because the macro pastes the path after `a.`.
#define VYR_FIELD(member) \
  [](Arguments& a, std::string_view text, Kind kind) { return parse_into(a.member, text, kind); }

// Computed defaults are rendered as text from their sources: the target's tile count, the
// formatted tolerance and `Arguments`' own seed. Rows are kept in insertion order, and `find`
// returns indices into that order.
std::vector<OptionSpec> build_table() {
  const std::string tiles = fmt::format("{}", vyr_target::k537::tile_count);
  const std::string tolerance = vyr_support::float_display(0.03F, true);
  const std::string seed = fmt::format("{}", Arguments{}.exchange_seed);
  std::vector<OptionSpec> t;
  auto add = [&](std::string_view name, Kind kind, Store store, std::string default_text,
                 std::string_view help, std::span<const EnumValue> values = {}) {
    // `env` starts empty and `required` false; the few rows that differ set them through
    // `t.back()` right after their `add`.
    t.push_back(OptionSpec{name, kind, store, std::move(default_text), help, values, {}, false});
  };
  // The unnamed first row is the configuration path, the only row `find` can never return.
  add("", Kind::Path, VYR_FIELD(configuration), "", "Captured VYRCFG1 device configuration");
  t.back().required = true;
  add("sdk", Kind::Path, VYR_FIELD(sdk), "", "");
  t.back().required = true;
  t.back().env = sdk_variable;
  add("bootloader", Kind::Path, VYR_FIELD(bootloader), "", "");
  add("device", Kind::Text, VYR_FIELD(device), "/dev/vyr0", "");
  add("device-lock", Kind::Path, VYR_FIELD(device_lock), "",
      "Serialize hardware access after compilation using this advisory lock");
  add("package", Kind::Path, VYR_FIELD(package), "/tmp/vyr-e2e.vyrexe", "");
  add("reuse-package", Kind::Flag, VYR_FIELD(reuse_package), "", "Load an existing --package without rebuilding it");
  add("diagnostic-run", Kind::Flag, VYR_FIELD(diagnostic_run), "",
      "Stop after each semantic operator, sample its optimized device tensor, and compare it with a host reference "
      "before resuming");
  add("reference-run", Kind::Flag, VYR_FIELD(reference_run), "",
      "Validate final outputs with Gaussian inputs and a host reference, retaining the normal optimized schedule "
      "instead of inserting operator checkpoints");
  add("reference-fp32", Kind::Flag, VYR_FIELD(reference_fp32), "",
      "Compare with unquantized FP32 inputs, weights and intermediate results");
  add("reference-fixture", Kind::Path, VYR_FIELD(reference_fixture), "",
      "Load named logical tensors and independent expected outputs from a fixture manifest");
  add("save-reference-inputs", Kind::Path, VYR_FIELD(save_reference_inputs), "",
      "Save packed weights, input and validated output for resident inference replay");
  add("reference-inferences", Kind::NonZeroU32, VYR_FIELD(reference_inferences), "1",
      "Validate successive inference calls after uploading parameters only once");
  add("diagnostic-samples", Kind::U64, VYR_FIELD(diagnostic_samples), "256",
      "Maximum number of logical elements checked per operator result");
  // Both tolerances share the one rendered default, 0.03 as `float_display` prints it.
  add("diagnostic-atol", Kind::F32, VYR_FIELD(diagnostic_atol), tolerance, "");
  add("diagnostic-rtol", Kind::F32, VYR_FIELD(diagnostic_rtol), tolerance, "");
  add("profile-output", Kind::Path, VYR_FIELD(profile_output), "",
      "Write per-tile kernel and exchange cycle samples for benchmark runs");
  add("no-profile", Kind::Flag, VYR_FIELD(no_profile), "",
      "Build benchmark programs without cycle-counter or per-step profiling");
  add("exchange-diagnostics", Kind::Flag, VYR_FIELD(exchange_diagnostics), "",
      "Decode the exchange-stress fixture's supervisor rows");
  add("exchange-diagnostic-case", Kind::U32, VYR_FIELD(exchange_diagnostic_case), "",
      "Decode every active supervisor row for this exchange-stress case");
  add("exchange-replay-phase", Kind::U64, VYR_FIELD(exchange_replay_phase), "",
      "Replace the compiled workload with a tokenized replay of one exact physical exchange phase and verify sampled "
      "words after execution");
  add("exchange-replay-samples", Kind::U64, VYR_FIELD(exchange_replay_samples), "8192",
      "Maximum number of systematically distributed words read back by an exact exchange-phase replay");
  add("exchange-replay-tiles", Kind::ListU16, VYR_FIELD(exchange_replay_tiles), "",
      "Restrict replay readback to these logical tiles (comma-separated)");
  add("exchange-replay-transfer-limit", Kind::U64, VYR_FIELD(exchange_replay_transfer_limit), "",
      "Replay only this prefix of the selected phase's transfer list");
  add("exchange-replay-first-transfer", Kind::U64, VYR_FIELD(exchange_replay_first_transfer), "0",
      "Skip this many transfers before applying the replay transfer limit");
  add("inspect-exchanges", Kind::Flag, VYR_FIELD(inspect_exchanges), "",
      "Summarize packaged exchange rows and exit before loading hardware");
  add("memory-profile-directory", Kind::Path, VYR_FIELD(memory_profile_directory), "",
      "Write memory estimates and an exact per-tile placement map as JSON/HTML");
  add("inspect-exchange-tile", Kind::U32, VYR_FIELD(inspect_exchange_tile), "",
      "Include complete decoded rows for one physical tile in the inspection");
  add("tile-memory-budget-kib", Kind::U64, VYR_FIELD(tile_memory_budget_kib), "",
      "Constrain planning as though only this much SRAM per tile were free");
  add("exchange-table-budget-kib", Kind::U64, VYR_FIELD(exchange_table_budget_kib), "",
      "Cap actual encoded exchange table storage per tile (default 80 KiB)");
  add("exchange-transfer-limit-per-tile", Kind::U64, VYR_FIELD(exchange_transfer_limit_per_tile), "",
      "Cap geometry-derived static transfer fragments per tile (default 16384)");
  add("exchange-stream-words", Kind::NonZeroU32, VYR_FIELD(exchange_stream_words), "",
      "Use compact exchange rows with endpoint-balanced waves of this many words");
  add("tile-mapping", Kind::Path, VYR_FIELD(tile_mapping), "",
      "JSON array mapping planned tile indices to execution tile indices");
  // The default text is the target's tile count, so help shows the real figure.
  add("tiles", Kind::U32, VYR_FIELD(tiles), tiles, "");
  add("elementwise-rows-per-tile", Kind::NonZeroU32, VYR_FIELD(elementwise_rows_per_tile), "3",
      "Rows per tile in the Add/GeLU planner fixture; one permits BiasGeLU fusion");
  add("runtime-source", Kind::Path, VYR_FIELD(runtime_source), "", "");
  add("timeout-seconds", Kind::U64, VYR_FIELD(timeout_seconds), "10", "");
  add("workload", Kind::Enum, VYR_FIELD(workload), "diagnostic", "Program and validation workload to build and run",
      workload_values);
  add("mlp-batch", Kind::U32, VYR_FIELD(mlp_batch), "4", "");
  // The enum store goes through the template overload and maps names using `model_values`, the
  // same table passed here for help.
  add("vit-model", Kind::Enum, VYR_FIELD(vit.vit_model), "siglip-so400m", "", model_values);
  add("vit-batch", Kind::U32, VYR_FIELD(vit.vit_batch), "1", "");
  add("vit-layers", Kind::U32, VYR_FIELD(vit.vit_layers), "1",
      "Distinct encoder layers, represented by one structured Repeat when >1");
  add("vit-small", Kind::Flag, VYR_FIELD(vit.vit_small), "",
      "Use a small image/width to validate the complete graph quickly");
  add("vit-image-size", Kind::U32, VYR_FIELD(vit.vit_image_size), "",
      "Override image side length while retaining the selected model width");
  add("mlp-tokens", Kind::U32, VYR_FIELD(mlp_tokens), "729", "");
  add("mlp-dim", Kind::U32, VYR_FIELD(mlp_dim), "1152", "");
  add("attention-batch", Kind::U32, VYR_FIELD(attention_batch), "1",
      "Independent attention batches, flattened into the head axis");
  add("attention-blocks", Kind::U32, VYR_FIELD(attention_blocks), "1",
      "Sequential projected attention blocks, represented by one structured repeat");
  add("fuse-qkv", Kind::Flag, VYR_FIELD(fuse_qkv), "",
      "Fuse shared-input QKV projections (and MAP KV) in attention and ViT benchmarks");
  // The only signed integer option, so it alone reaches the `int8_t` overload.
  add("fp8-scale", Kind::I8, VYR_FIELD(fp8_scale), "",
      "Native F143 GEMMs with a shared operand scale (value = F143 * 2^scale)");
  add("attention-heads", Kind::U32, VYR_FIELD(attention_heads), "16", "");
  add("mlp-hidden-dim", Kind::U32, VYR_FIELD(mlp_hidden_dim), "",
      "Defaults to SigLIP's 4304-wide intermediate for the canonical 1152D benchmark, and otherwise to four times "
      "--mlp-dim");
  add("mlp-blocks", Kind::U32, VYR_FIELD(mlp_blocks), "1",
      "Number of sequential MLP blocks, represented by one structured repeat");
  add("benchmark-rows", Kind::U32, VYR_FIELD(benchmark_rows), "131072",
      "Global GEMM row count, independent of the configured tile count");
  add("benchmark-inner", Kind::U32, VYR_FIELD(benchmark_inner), "64", "");
  add("benchmark-columns", Kind::U32, VYR_FIELD(benchmark_columns), "64", "");
  add("clock-hz", Kind::U64, VYR_FIELD(clock_hz), "1500000000", "");
  add("exchange-seed", Kind::U64, VYR_FIELD(exchange_seed), seed,
      "Reproducible random seed for --workload exchange-stress");
  add("exchange-pattern", Kind::Enum, VYR_FIELD(exchange_pattern), "random",
      "Schedule family exercised by --workload exchange-stress", pattern_values);
  add("exchange-cases", Kind::U32, VYR_FIELD(exchange_cases), "128",
      "Number of randomized exchange epochs in one stress package");
  add("exchange-wide-first-case", Kind::U32, VYR_FIELD(exchange_wide_first_case), "0",
      "First bank/class combination selected by the paired-width diagnostic");
  add("exchange-max-words", Kind::U32, VYR_FIELD(exchange_max_words), "256", "Maximum words in one randomized transfer");
  add("exchange-max-transfers", Kind::U32, VYR_FIELD(exchange_max_transfers), "8",
      "Maximum independently scheduled transfers in one randomized epoch");
  add("exchange-compute-delay", Kind::U32, VYR_FIELD(exchange_compute_delay), "2048",
      "Maximum worker-loop iterations between randomized exchange epochs");
  add("exchange-skip-validation", Kind::Flag, VYR_FIELD(exchange_skip_validation), "",
      "Omit paired-width result readback while retaining the selected rows");
  // A `Kind::U8` row; "4" or higher still parses, because only the 0..=255 range is checked.
  add("exchange-wide-receiver-mask", Kind::U8, VYR_FIELD(exchange_wide_receiver_mask), "3",
      "Bit mask selecting the primary (bit 0) and secondary (bit 1) rows in the paired-width diagnostic");
  add("exchange-wide-explicit-config", Kind::Flag, VYR_FIELD(exchange_wide_explicit_config), "",
      "Explicitly program the otherwise self-describing paired receive CSRs");
  add("exchange-wide-all-active", Kind::Flag, VYR_FIELD(exchange_wide_all_active), "",
      "Make every tile join the paired-width sync with a minimal idle row");
  add("exchange-wide-pairs", Kind::U16, VYR_FIELD(exchange_wide_pairs), "1",
      "Number of complete physical receiver pairs in the paired-width diagnostic");
  add("exchange-wide-source", Kind::U16, VYR_FIELD(exchange_wide_source), "0",
      "Logical source tile used by the paired-width diagnostic");
  add("exchange-wide-first-destination", Kind::U16, VYR_FIELD(exchange_wide_first_destination), "2",
      "First logical receiver tile; it must begin a complete physical pair");
  return t;
}

#undef VYR_FIELD

// Each pair names two rows by their table names without dashes; a name that matches no row refers
// to no option.
constexpr auto requirement_table = std::to_array<Relation>({
    {"reference-fp32", "reference-run"},
    {"reference-fixture", "reference-run"},
    {"save-reference-inputs", "reference-run"},
    {"reference-inferences", "reference-run"},
    {"exchange-diagnostic-case", "exchange-diagnostics"},
    {"exchange-replay-tiles", "exchange-replay-phase"},
    {"exchange-replay-transfer-limit", "exchange-replay-phase"},
    {"exchange-replay-first-transfer", "exchange-replay-phase"},
    {"inspect-exchange-tile", "inspect-exchanges"},
});

// Pairs of row names in the same spelling as `requirement_table`; several pairs share
// `reuse-package` as their second name.
constexpr auto conflict_table = std::to_array<Relation>({
    {"diagnostic-run", "reuse-package"},
    {"reference-run", "reuse-package"},
    {"reference-run", "diagnostic-run"},
    {"reference-fixture", "diagnostic-run"},
    {"reference-fixture", "save-reference-inputs"},
    {"reference-fixture", "profile-output"},
    {"profile-output", "no-profile"},
    {"exchange-replay-phase", "reuse-package"},
    {"exchange-replay-phase", "diagnostic-run"},
    {"memory-profile-directory", "reuse-package"},
    {"tile-memory-budget-kib", "reuse-package"},
    {"exchange-table-budget-kib", "reuse-package"},
    {"exchange-transfer-limit-per-tile", "reuse-package"},
});

}  // namespace

// A valued option shows its name in capitals with dashes as underscores, for example
// "--exchange-replay-tiles <EXCHANGE_REPLAY_TILES>".
std::string OptionSpec::display() const {
  if (positional()) return "<CONFIGURATION>";
  if (!takes_value()) return flag();
  std::string value_name(name);
  // Each char is cast through `unsigned char` because `std::toupper` on a negative `char` is
  // undefined.
  for (char& c : value_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("--{} <{}>", name, value_name);
}

std::string OptionSpec::flag() const {
  if (positional()) return "<CONFIGURATION>";
  return fmt::format("--{}", name);
}

// The function-local static is initialized once, thread-safely, on the first call. The returned
// span stays valid for the rest of the process.
std::span<const OptionSpec> table() {
  // Computed defaults are rendered once and kept for the life of the process.
  static const std::vector<OptionSpec> built = build_table();
  return built;
}

std::span<const Relation> requirements() { return requirement_table; }
std::span<const Relation> conflicts() { return conflict_table; }

// A linear search in table order that skips the positional row, so `find("")` never returns the
// configuration entry. The index refers to `table()`.
std::optional<size_t> find(std::string_view name) {
  auto specs = table();
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!specs[i].positional() && specs[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace options
}  // namespace vyr_e2e_test
