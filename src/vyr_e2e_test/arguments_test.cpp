/*
 * Tests parse_arguments against its whole contract. Each test builds an argument vector, parses it
 * with a given or absent SDK environment value, and checks either the filled Arguments record or
 * the ParseExit it returns. A usage error is compared byte for byte: the headline wrapped in the
 * fixed usage report, status 2, and nothing on standard output. Help and version are checked for
 * status 0 with text only on standard output. The cases cover defaults, value ranges, tolerances,
 * requirements, conflicts, repeats, unknown arguments and the order of the help listing.
 */
#include "vyr_e2e_test/arguments.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

namespace {

using namespace vyr_e2e_test;

// Copies the list into a vector because parse_arguments takes a span of std::string. The SDK
// environment defaults to unset, so a test sees only what its command line gives.
std::expected<Arguments, ParseExit> parse(std::initializer_list<std::string> args,
                                          std::optional<std::string> sdk_env = std::nullopt) {
  std::vector<std::string> v(args);
  return parse_arguments(v, std::move(sdk_env));
}

// The arguments every successful parse needs, then the given ones.
std::expected<Arguments, ParseExit> parse_ok(std::initializer_list<std::string> extra) {
  // A configuration path and an SDK are the only required arguments. Putting them first lets each
  // test check just the options it appends, since the positional may stand anywhere.
  std::vector<std::string> v{"config.bin", "--sdk", "/sdk"};
  v.insert(v.end(), extra);
  return parse_arguments(v, std::nullopt);
}

// The exact standard-error text of a status-2 failure: "error: " and the headline, a blank line,
// the usage line, a blank line, then the pointer to --help.
std::string usage_report(const std::string& headline) {
  return "error: " + headline +
         "\n\nUsage: vyr-tests [OPTIONS] --sdk <SDK> <CONFIGURATION>\n\nFor more information, try '--help'.\n";
}

// ASSERT_FALSE returns only from this helper, so a parse that unexpectedly succeeds skips these
// checks but not the rest of the calling test or its loop.
void expect_usage_error(const std::expected<Arguments, ParseExit>& r, const std::string& headline) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
  EXPECT_EQ(r.error().out, "");
  EXPECT_EQ(r.error().err, usage_report(headline));
}

// With nothing given, both missing required arguments are listed in one headline, the option
// before the positional.
TEST(Arguments, NoArgumentsNamesBothRequiredArguments) {
  expect_usage_error(parse({}), "the following required arguments were not provided:\n  --sdk <SDK>\n  <CONFIGURATION>");
}

// The environment value fills --sdk only when the option is absent, and a command-line --sdk wins
// over it. The environment never supplies the configuration, so the last case still fails and
// names only <CONFIGURATION>.
TEST(Arguments, SdkFromEnvironmentUnlessGiven) {
  auto from_env = parse({"config.bin"}, "/env/sdk");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->sdk, "/env/sdk");
  auto both = parse({"config.bin", "--sdk", "/cli/sdk"}, "/env/sdk");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->sdk, "/cli/sdk");
  expect_usage_error(parse({"--sdk", "/cli/sdk"}, "/env/sdk"),
                     "the following required arguments were not provided:\n  <CONFIGURATION>");
}

// Spot-checks a few defaults, then compares the whole record with a default-constructed Arguments
// that holds only the two required values. Through the defaulted operator==, this proves every
// other field keeps its in-class initializer after parsing.
TEST(Arguments, DefaultsFillTheRecord) {
  auto r = parse_ok({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->configuration, "config.bin");
  EXPECT_EQ(r->sdk, "/sdk");
  EXPECT_EQ(r->tiles, 1472u);
  EXPECT_EQ(r->device, "/dev/vyr0");
  EXPECT_EQ(r->package, "/tmp/vyr-e2e.vyrexe");
  // The default seed is written here in decimal, the same form the summary help prints.
  EXPECT_EQ(r->exchange_seed, 6222094735712976897ull);
  EXPECT_EQ(r->diagnostic_atol, 0.03F);
  EXPECT_EQ(r->diagnostic_rtol, 0.03F);
  EXPECT_EQ(r->workload, Workload::Diagnostic);
  EXPECT_EQ(r->exchange_pattern, ExchangeStressPattern::Random);
  EXPECT_EQ(r->vit.vit_model, vit::Model::SiglipSo400m);
  EXPECT_EQ(r->clock_hz, 1500000000u);
  EXPECT_EQ(r->exchange_wide_first_destination, 2u);
  EXPECT_FALSE(r->exchange_stream_words.has_value());
  EXPECT_TRUE(r->exchange_replay_tiles.empty());
  EXPECT_FALSE(r->reuse_package);
  // The record's own initial values are the table's defaults.
  Arguments expected;
  expected.configuration = "config.bin";
  expected.sdk = "/sdk";
  EXPECT_EQ(*r, expected);
}

// One command line carries one option of each value kind. It has unsigned integers, enumerations
// in both the '=' and the separate form, flags, a float in exponent notation, the top of the
// uint64 range, optional strings, and an optional integer set to zero, which must still be stored
// as present.
TEST(Arguments, ValuesOfEveryKind) {
  auto r = parse_ok({"--tiles=64", "--workload", "exchange-stress", "--exchange-pattern=wide", "--vit-model",
                     "pe-core-l14-capacity", "--vit-small", "--vit-image-size", "224", "--diagnostic-atol", "1e-2",
                     "--exchange-seed", "18446744073709551615", "--device-lock", "/tmp/lock", "--reuse-package",
                     "--device", "sim:card", "--exchange-wide-pairs", "65535", "--mlp-hidden-dim=0"});
  // The error text is streamed only when the assertion fails, so r.error() is read only when there
  // is no value, and the parser's own headline shows in the failure.
  ASSERT_TRUE(r) << r.error().err;
  EXPECT_EQ(r->tiles, 64u);
  EXPECT_EQ(r->workload, Workload::ExchangeStress);
  EXPECT_EQ(r->exchange_pattern, ExchangeStressPattern::Wide);
  EXPECT_EQ(r->vit.vit_model, vit::Model::PeCoreL14Capacity);
  EXPECT_TRUE(r->vit.vit_small);
  EXPECT_EQ(r->vit.vit_image_size, 224u);
  EXPECT_EQ(r->diagnostic_atol, 0.01F);
  EXPECT_EQ(r->exchange_seed, 18446744073709551615ull);
  EXPECT_EQ(r->device_lock, "/tmp/lock");
  EXPECT_TRUE(r->reuse_package);
  EXPECT_EQ(r->device, "sim:card");
  EXPECT_EQ(r->exchange_wide_pairs, 65535u);
  EXPECT_EQ(r->mlp_hidden_dim, 0u);
}

// The configuration positional is taken wherever it appears. After '--', an argument starting with
// '-' is read as the positional rather than as an unknown option.
TEST(Arguments, PositionalMayStandAnywhere) {
  auto r = parse({"--sdk", "/sdk", "--tiles", "128", "late.bin"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->configuration, "late.bin");
  EXPECT_EQ(r->tiles, 128u);
  auto dashed = parse({"--sdk", "/sdk", "--", "-odd-name"});
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->configuration, "-odd-name");
}

// --exchange-replay-tiles may repeat and takes comma-separated lists, and values are appended in
// command-line order: '3,5' then '7' gives {3, 5, 7}.
TEST(Arguments, RepeatedReplayTilesCollectInOrder) {
  auto r = parse_ok({"--exchange-replay-phase", "2", "--exchange-replay-tiles", "3,5", "--exchange-replay-tiles", "7"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exchange_replay_tiles, (std::vector<uint16_t>{3, 5, 7}));
  EXPECT_EQ(r->exchange_replay_phase, 2u);
}

// One table row: the options appended after the required pair, and the usage headline expected
// from them.
struct ValueCase {
  std::vector<std::string> args;
  std::string headline;  // empty: accepted
};

// Each case gets a fresh vector with the required pair first. SCOPED_TRACE attaches the case's
// arguments, joined by spaces, to any failure. An empty headline means the parse must succeed.
void run_value_cases(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    std::vector<std::string> v{"config.bin", "--sdk", "/sdk"};
    v.insert(v.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = parse_arguments(v, std::nullopt);
    if (c.headline.empty()) {
      EXPECT_TRUE(r) << r.error().err;
    } else {
      expect_usage_error(r, c.headline);
    }
  }
}

// Each bounded option is tried just inside and just outside its range. The quoted range is that of
// the field's type, or starts at 1 for options that reject zero, such as 1..=4294967295.
// Non-decimal text, overflow past uint64, a negative number and an empty '=' value each get their
// own wording; '-1' is reported as out of range, not as a bad digit.
TEST(Arguments, ValueRangesOnBothSides) {
  const std::string rows = "--elementwise-rows-per-tile <ELEMENTWISE_ROWS_PER_TILE>";
  // A separate '-17' after --fp8-scale is taken as an option, so a negative value needs the '='
  // form. --device must be valid UTF-8, while --package accepts a non-UTF-8 byte as written.
  run_value_cases({
      {{"--elementwise-rows-per-tile", "0"}, "invalid value '0' for '" + rows + "': 0 is not in 1..=4294967295"},
      {{"--elementwise-rows-per-tile", "1"}, ""},
      {{"--reference-run", "--reference-inferences", "0"},
       "invalid value '0' for '--reference-inferences <REFERENCE_INFERENCES>': 0 is not in 1..=4294967295"},
      {{"--reference-run", "--reference-inferences", "1"}, ""},
      {{"--exchange-stream-words", "0"},
       "invalid value '0' for '--exchange-stream-words <EXCHANGE_STREAM_WORDS>': 0 is not in 1..=4294967295"},
      {{"--exchange-stream-words", "1"}, ""},
      {{"--exchange-seed", "0x10"},
       "invalid value '0x10' for '--exchange-seed <EXCHANGE_SEED>': invalid digit found in string"},
      {{"--exchange-seed", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--exchange-seed <EXCHANGE_SEED>': number too large to fit in "
       "target type"},
      {{"--tiles", "4294967295"}, ""},
      {{"--tiles", "4294967296"}, "invalid value '4294967296' for '--tiles <TILES>': 4294967296 is not in 0..=4294967295"},
      {{"--tiles=-1"}, "invalid value '-1' for '--tiles <TILES>': -1 is not in 0..=4294967295"},
      {{"--tiles="}, "invalid value '' for '--tiles <TILES>': cannot parse integer from empty string"},
      {{"--exchange-wide-pairs", "65536"},
       "invalid value '65536' for '--exchange-wide-pairs <EXCHANGE_WIDE_PAIRS>': 65536 is not in 0..=65535"},
      {{"--exchange-wide-receiver-mask", "255"}, ""},
      {{"--exchange-wide-first-case", "4294967295"}, ""},
      {{"--exchange-wide-first-case", "4294967296"},
       "invalid value '4294967296' for '--exchange-wide-first-case <EXCHANGE_WIDE_FIRST_CASE>': 4294967296 is not in "
       "0..=4294967295"},
      {{"--exchange-wide-source", "65535"}, ""},
      {{"--exchange-wide-source", "65536"},
       "invalid value '65536' for '--exchange-wide-source <EXCHANGE_WIDE_SOURCE>': 65536 is not in 0..=65535"},
      {{"--exchange-wide-first-destination", "65535"}, ""},
      {{"--exchange-wide-first-destination", "65536"},
       "invalid value '65536' for '--exchange-wide-first-destination <EXCHANGE_WIDE_FIRST_DESTINATION>': 65536 is "
       "not in 0..=65535"},
      {{"--exchange-wide-receiver-mask", "256"},
       "invalid value '256' for '--exchange-wide-receiver-mask <EXCHANGE_WIDE_RECEIVER_MASK>': 256 is not in 0..=255"},
      {{"--fp8-scale=-17"}, ""},
      {{"--fp8-scale=-128"}, ""},
      {{"--fp8-scale=127"}, ""},
      {{"--fp8-scale=-129"}, "invalid value '-129' for '--fp8-scale <FP8_SCALE>': -129 is not in -128..=127"},
      {{"--fp8-scale=128"}, "invalid value '128' for '--fp8-scale <FP8_SCALE>': 128 is not in -128..=127"},
      // A hyphenated next argument is an option, not a value.
      {{"--fp8-scale", "-17"}, "a value is required for '--fp8-scale <FP8_SCALE>' but none was supplied"},
      {{"--diagnostic-atol", "abc"}, "invalid value 'abc' for '--diagnostic-atol <DIAGNOSTIC_ATOL>': invalid float literal"},
      {{"--exchange-replay-phase", "1", "--exchange-replay-tiles", "3,x"},
       "invalid value '3,x' for '--exchange-replay-tiles <EXCHANGE_REPLAY_TILES>': invalid digit found in string"},
      {{"--device", std::string("sim:\xff")},
       std::string("invalid value 'sim:\xff' for '--device <DEVICE>': invalid UTF-8")},
      {{"--package", std::string("/tmp/\xff")}, ""},
  });
}

// Each text is tried in '=' form for both tolerance options. Non-finite values, magnitudes beyond
// float range and negatives are rejected. A negative that rounds to zero in float, such as -1e-46,
// is accepted, and so is '-0'.
TEST(Arguments, TolerancesMustBeFiniteAndNotNegative) {
  // A tolerance that is not a number lets every comparison pass, an infinite
  // one every element, a negative one fails even equal values.
  struct Value {
    std::string text;
    std::string reason;  // empty: accepted
  };
  // 3.4028235e38 is the largest float and passes, while 3.5e38 overflows float and is reported as
  // too large rather than read as infinity.
  const std::vector<Value> values = {
      {"nan", "the tolerance must be a finite number"},
      {"NaN", "the tolerance must be a finite number"},
      {"-nan", "the tolerance must be a finite number"},
      {"inf", "the tolerance must be a finite number"},
      {"-inf", "the tolerance must be a finite number"},
      {"infinity", "the tolerance must be a finite number"},
      {"+Infinity", "the tolerance must be a finite number"},
      {"3.5e38", "number too large to fit in target type"},
      {"-3.5e38", "number too large to fit in target type"},
      {"3.4028235e38", ""},
      {"-3.4028235e38", "the tolerance must not be negative"},
      {"-1", "the tolerance must not be negative"},
      // The smallest magnitude a float holds, and one below half of it,
      // which rounds to zero.
      {"-1e-45", "the tolerance must not be negative"},
      {"-1e-46", ""},
      {"-0", ""},
      {"1e-50", ""},
      {"0", ""},
      {"0.03", ""},
  };
  // Each option string carries its value name for the message. The text before the first space is
  // the bare option, used to build '--diagnostic-atol=<text>'.
  for (const std::string option : {"--diagnostic-atol <DIAGNOSTIC_ATOL>", "--diagnostic-rtol <DIAGNOSTIC_RTOL>"}) {
    const std::string name = option.substr(0, option.find(' '));
    std::vector<ValueCase> cases;
    for (const Value& v : values) {
      cases.push_back({{name + "=" + v.text},
                       v.reason.empty() ? "" : fmt::format("invalid value '{}' for '{}': {}", v.text, option, v.reason)});
    }
    run_value_cases(cases);
  }
  // Checks the stored values at both edges: the largest accepted atol is exactly float max, and
  // 1e-50 underflows to zero.
  auto edge = parse_ok({"--diagnostic-atol=3.4028235e38", "--diagnostic-rtol=1e-50"});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->diagnostic_atol, std::numeric_limits<float>::max());
  EXPECT_EQ(edge->diagnostic_rtol, 0.0F);
}

// Enumeration names match only in lower case. A rejected value is followed, after a newline, by
// every possible name in tag order, with no colon reason as integer errors have.
TEST(Arguments, EnumerationValuesAreCaseSensitive) {
  run_value_cases({
      {{"--workload", "Exchange-Stress"},
       "invalid value 'Exchange-Stress' for '--workload <WORKLOAD>'\n  [possible values: diagnostic, gemm-smoke, "
       "batched-gemm-smoke, transposed-gemm-smoke, mlp-smoke, elementwise-smoke, attention-smoke, gemm-benchmark, "
       "siglip-mlp-benchmark, siglip-vit-benchmark, siglip-attention-benchmark, exchange-stress]"},
      {{"--exchange-pattern", "Wide"},
       "invalid value 'Wide' for '--exchange-pattern <EXCHANGE_PATTERN>'\n  [possible values: base, delta, random, "
       "overlap, loopback, wide]"},
  });
}

// A dependent option counts as given even at its default value, so '--reference-inferences 1'
// still needs --reference-run. The requirement is met whichever of the two comes first.
TEST(Arguments, RequirementsCountOnlyGivenOptions) {
  run_value_cases({
      {{"--reference-fp32"}, "the following required arguments were not provided:\n  --reference-run"},
      {{"--reference-inferences", "2"}, "the following required arguments were not provided:\n  --reference-run"},
      {{"--reference-inferences", "1"}, "the following required arguments were not provided:\n  --reference-run"},
      {{"--exchange-diagnostic-case", "3"},
       "the following required arguments were not provided:\n  --exchange-diagnostics"},
      {{"--exchange-replay-first-transfer", "0"},
       "the following required arguments were not provided:\n  --exchange-replay-phase <EXCHANGE_REPLAY_PHASE>"},
      {{"--inspect-exchange-tile", "3"}, "the following required arguments were not provided:\n  --inspect-exchanges"},
      {{"--inspect-exchange-tile", "3", "--inspect-exchanges"}, ""},
      {{"--reference-fp32", "--reference-run"}, ""},
  });
}

// Each listed option conflicts with --reuse-package. Only the phrase is checked, because the
// headline names whichever option came first.
TEST(Arguments, ReusePackageConflicts) {
  for (const std::string option :
       {"--diagnostic-run", "--reference-run", "--exchange-replay-phase=1", "--memory-profile-directory=/m",
        "--tile-memory-budget-kib=5", "--exchange-table-budget-kib=5", "--exchange-transfer-limit-per-tile=5"}) {
    SCOPED_TRACE(option);
    auto r = parse_ok({option, "--reuse-package"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 2);
    EXPECT_NE(r.error().err.find("cannot be used with '--reuse-package'"), std::string::npos) << r.error().err;
  }
}

// The earlier option of a conflicting pair is named with its value placeholder when it takes a
// value, and the later one by bare name.
TEST(Arguments, ConflictNamesTheEarlierOptionWithItsValueName) {
  run_value_cases({
      {{"--reuse-package", "--diagnostic-run"}, "the argument '--reuse-package' cannot be used with '--diagnostic-run'"},
      {{"--profile-output", "/p", "--no-profile"},
       "the argument '--profile-output <PROFILE_OUTPUT>' cannot be used with '--no-profile'"},
      {{"--reference-run", "--reference-fixture", "/f", "--diagnostic-run"},
       "the argument '--reference-run' cannot be used with '--diagnostic-run'"},
      // A conflict is reported before a missing requirement.
      {{"--reference-fixture", "/f", "--profile-output", "/p"},
       "the argument '--reference-fixture <REFERENCE_FIXTURE>' cannot be used with '--profile-output'"},
  });
}

// A value option and a flag both reject a second use. A near-miss name gets a tip naming the
// closest option. An unknown short flag and a second positional are unexpected. A value option at
// the end lacks its value, and a flag rejects an '=' value.
TEST(Arguments, RepeatedAndUnknownArguments) {
  run_value_cases({
      {{"--tiles", "1", "--tiles", "2"}, "the argument '--tiles <TILES>' cannot be used multiple times"},
      {{"--no-profile", "--no-profile"}, "the argument '--no-profile' cannot be used multiple times"},
      {{"--tile", "5"}, "unexpected argument '--tile' found\n\n  tip: a similar argument exists: '--tiles'"},
      {{"--qqqq"}, "unexpected argument '--qqqq' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"second.bin"}, "unexpected argument 'second.bin' found"},
      {{"--tiles"}, "a value is required for '--tiles <TILES>' but none was supplied"},
      {{"--reuse-package=yes"}, "unexpected value 'yes' for '--reuse-package' found; no more were expected"},
  });
}

// Help and version end parsing before the required arguments are checked. Their text goes to
// standard output with status 0.
TEST(Arguments, HelpAndVersionNeedNoOtherArguments) {
  for (const std::string flag : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(flag);
    auto r = parse({flag});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().err, "");
    EXPECT_FALSE(r.error().out.empty());
  }
  // -V and --version print the same single line.
  EXPECT_EQ(parse({"--version"}).error().out, "vyr-tests 0.1.0\n");
  EXPECT_EQ(parse({"-V"}).error().out, "vyr-tests 0.1.0\n");
}

// -h gives the summary form. It puts defaults, the --sdk environment variable (with nothing after
// '=' when no environment value is passed) and inline possible values on each option's lines, but
// no per-value descriptions.
TEST(Arguments, SummaryHelpListsPossibleValues) {
  const std::string help = parse({"-h"}).error().out;
  EXPECT_TRUE(help.starts_with("Build and run VYR workloads for end-to-end validation\n\nUsage: vyr-tests [OPTIONS] "
                               "--sdk <SDK> <CONFIGURATION>\n"));
  EXPECT_NE(help.find("<CONFIGURATION>  Captured VYRCFG1 device configuration"), std::string::npos);
  EXPECT_NE(help.find("--tiles <TILES>  [default: 1472]"), std::string::npos);
  EXPECT_NE(help.find("--diagnostic-atol <DIAGNOSTIC_ATOL>  [default: 0.03]"), std::string::npos);
  EXPECT_NE(help.find("[default: 6222094735712976897]"), std::string::npos);
  EXPECT_NE(help.find("--sdk <SDK>  [env: TAMREL_SDK_ENABLED=]"), std::string::npos);
  EXPECT_NE(help.find("[default: random] [possible values: base, delta, random, overlap, loopback, wide]"),
            std::string::npos);
  EXPECT_NE(help.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_EQ(help.find("Possible values:"), std::string::npos);
}

// --help gives the long form: each enumeration value on its own indented line, with its help text
// after a colon or bare when it has none, and no inline possible-values list.
TEST(Arguments, FullHelpDescribesEachValue) {
  const std::string help = parse({"--help"}).error().out;
  EXPECT_NE(help.find("Possible values:\n          - diagnostic: Load the minimal runtime and report tile completion "
                      "diagnostics\n"),
            std::string::npos);
  EXPECT_NE(help.find("          - siglip-so400m\n          - pe-core-l14-capacity: PE-Core-L14-336"), std::string::npos);
  EXPECT_NE(help.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_EQ(help.find("[possible values:"), std::string::npos);
}

// Each name is searched from where the previous one was found, so the test fails if a name is
// missing or appears before its predecessor. The trailing spaces keep names such as '--device '
// from matching '--device-lock'.
TEST(Arguments, HelpListsOptionsInTableOrder) {
  const std::string help = parse({"-h"}).error().out;
  const std::vector<std::string> order{"<CONFIGURATION>", "--sdk ", "--bootloader ", "--device ", "--device-lock ",
                                       "--package ", "--reuse-package", "--diagnostic-run", "--tiles ",
                                       "--workload ", "--mlp-batch ", "--vit-model ", "--vit-image-size ",
                                       "--mlp-tokens ", "--clock-hz ", "--exchange-seed ",
                                       "--exchange-wide-first-destination ", "-h, --help"};
  size_t last = 0;
  for (const std::string& name : order) {
    size_t at = help.find(name, last);
    ASSERT_NE(at, std::string::npos) << name;
    last = at;
  }
}

}  // namespace
