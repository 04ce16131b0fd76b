/*
 * Parses the end-to-end test command line into Arguments or into a ParseExit that carries an exit
 * code, standard output text and error text. Options are looked up in options::table, whose entry
 * 0 is the positional configuration; each value is stored once into a scratch Arguments only to
 * validate it and is then kept as text per option index. After the scan, conflicts are checked in
 * the order options first appeared, then required options, and only then is a fresh Arguments
 * filled from the kept text, the environment fallback for the SDK, and defaults. Help and version
 * exit with code 0 as soon as they are seen.
 */
#include "vyr_e2e_test/arguments.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "vyr_e2e_test/help.hpp"
#include "vyr_e2e_test/options.hpp"

namespace vyr_e2e_test {

namespace {

using options::Kind;
using options::OptionSpec;

// The usage line ends every usage error.
std::string usage_line() {
  return fmt::format("Usage: {} [OPTIONS] --sdk <SDK> <CONFIGURATION>", options::command_name);
}

// Usage errors exit with code 2, empty standard output, and the whole message as error text.
ParseExit usage_error(const std::string& headline) {
  return ParseExit{2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", headline,
                                      usage_line())};
}

// Jaro similarity of two names; a suggestion is offered above 0.7.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Matching window is half the longer length minus one, and 0 for lengths below 2.
  const size_t window = std::max(a.size(), b.size()) / 2 == 0 ? 0 : std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks matched characters of both strings in order; each pair that differs counts once and the
  // sum is halved in the score.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // Example: "abc" and "abd" have window 0 and two matches with no transpositions, so (2/3 + 2/3 +
  // 2/2) / 3 ≈ 0.78, above the 0.7 bar.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

ParseExit unexpected_argument(std::string_view arg) {
  std::string headline = fmt::format("unexpected argument '{}' found", arg);
  if (arg.starts_with("--")) {
    // Compares only the name between the dashes and any equals sign; the equals sign can only be
    // at index 2 or later, so the subtraction stays in range.
    std::string_view wanted = arg.substr(2, arg.find('=') == arg.npos ? arg.npos : arg.find('=') - 2);
    // A score must be strictly above 0.7 to count, and on a tie the earlier table entry is kept.
    double best = 0.7;
    std::string_view closest;
    for (const OptionSpec& spec : options::table()) {
      if (spec.positional()) continue;
      double score = jaro(wanted, spec.name);
      if (score > best) {
        best = score;
        closest = spec.name;
      }
    }
    if (!closest.empty()) headline += fmt::format("\n\n  tip: a similar argument exists: '--{}'", closest);
  }
  return usage_error(headline);
}

ParseExit invalid_value(const OptionSpec& spec, std::string_view text, const std::string& reason) {
  std::string headline = fmt::format("invalid value '{}' for '{}'", text, spec.display());
  if (spec.kind == Kind::Enum) {
    std::string names;
    // For enum options the possible values replace the reason in the message.
    for (const EnumValue& v : spec.values) names += fmt::format("{}{}", names.empty() ? "" : ", ", v.name);
    headline += fmt::format("\n  [possible values: {}]", names);
  } else {
    headline += fmt::format(": {}", reason);
  }
  return usage_error(headline);
}

// An argument that begins with a hyphen is an option, never a value; a value
// that starts with one is written with an equals sign.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

std::expected<Arguments, ParseExit> parse_arguments(std::span<const std::string> args,
                                                    std::optional<std::string> sdk_environment) {
  auto specs = options::table();
  // Values as given, per option index, in command-line order; and the order in
  // which options first appeared (conflicts are reported for the earliest).
  std::map<size_t, std::vector<std::string>> given;
  std::vector<size_t> first_seen;
  Arguments scratch;
  bool only_positional = false;

  // Rejects a repeat of any option except list options, then stores into scratch so a bad value is
  // reported before it is kept; first_seen gets an index only on its first value.
  auto record = [&](size_t index, std::string value) -> std::optional<ParseExit> {
    const OptionSpec& spec = specs[index];
    auto& values = given[index];
    if (!values.empty() && spec.kind != Kind::ListU16) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", spec.display()));
    }
    if (auto reason = spec.store(scratch, value, spec.kind)) return invalid_value(spec, value, *reason);
    if (values.empty()) first_seen.push_back(index);
    values.push_back(std::move(value));
    return std::nullopt;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "--" switches to positional mode; afterwards even "--help" or "-x" is taken as the
    // configuration.
    if (!only_positional && arg == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && arg.starts_with("--")) {
      const size_t eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(2, eq == arg.npos ? arg.npos : eq - 2);
      // help and version are matched on the name alone, so "--help=x" still prints help.
      if (name == "help") return std::unexpected(ParseExit{0, full_help(sdk_environment), ""});
      if (name == "version") return std::unexpected(ParseExit{0, version_text(), ""});
      auto index = options::find(name);
      if (!index) return std::unexpected(unexpected_argument(arg));
      const OptionSpec& spec = specs[*index];
      std::string value;
      if (!spec.takes_value()) {
        // A flag written with "=value" is an error rather than a silently ignored value.
        if (eq != arg.npos) {
          return std::unexpected(usage_error(fmt::format(
              "unexpected value '{}' for '{}' found; no more were expected", arg.substr(eq + 1), spec.flag())));
        }
      } else if (eq != arg.npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        value = args[++i];
      } else {
        return std::unexpected(
            usage_error(fmt::format("a value is required for '{}' but none was supplied", spec.display())));
      }
      if (auto failure = record(*index, std::move(value))) return std::unexpected(*failure);
      continue;
    }
    // A single "-" is not treated as an option and falls through to the positional.
    if (!only_positional && looks_like_option(arg)) {
      if (arg == "-h") return std::unexpected(ParseExit{0, summary_help(sdk_environment), ""});
      if (arg == "-V") return std::unexpected(ParseExit{0, version_text(), ""});
      return std::unexpected(unexpected_argument(arg));
    }
    // Only one configuration is allowed; a second positional is reported as unexpected.
    if (given.contains(0)) return std::unexpected(unexpected_argument(arg));
    if (auto failure = record(0, arg)) return std::unexpected(*failure);
  }

  auto is_given = [&](std::string_view name) { return given.contains(*options::find(name)); };
  // The environment fallback counts as giving --sdk.
  const size_t sdk_index = *options::find("sdk");
  // With the environment variable set, a missing --sdk is not reported.
  const bool sdk_given = given.contains(sdk_index) || sdk_environment.has_value();

  // Both loops follow first appearance, so the option given earliest is named first in a conflict
  // message.
  for (size_t index : first_seen) {
    const OptionSpec& spec = specs[index];
    for (size_t other : first_seen) {
      const OptionSpec& other_spec = specs[other];
      bool conflict = std::ranges::any_of(options::conflicts(), [&](const options::Relation& r) {
        return (r.option == spec.name && r.other == other_spec.name) ||
               (r.other == spec.name && r.option == other_spec.name);
      });
      if (conflict) {
        return std::unexpected(usage_error(
            fmt::format("the argument '{}' cannot be used with '{}'", spec.display(), other_spec.flag())));
      }
    }
  }

  // Missing required arguments: options in table order, the positional last.
  std::vector<std::string> missing;
  // Starts at 1 so the positional is listed last, after the options in table order.
  for (size_t index = 1; index < specs.size(); ++index) {
    const OptionSpec& spec = specs[index];
    bool needed = index == sdk_index ? !sdk_given : false;
    if (!needed && !given.contains(index)) {
      needed = std::ranges::any_of(options::requirements(), [&](const options::Relation& r) {
        return r.other == spec.name && is_given(r.option);
      });
    }
    if (needed) missing.push_back(spec.display());
  }
  // Missing arguments are gathered and reported together in one message.
  if (!given.contains(0)) missing.push_back(specs[0].display());
  if (!missing.empty()) {
    std::string headline = "the following required arguments were not provided:";
    for (const std::string& m : missing) headline += fmt::format("\n  {}", m);
    return std::unexpected(usage_error(headline));
  }

  // A fresh Arguments avoids the scratch one, whose contents only served validation; values are
  // already checked, so the store results are dropped.
  Arguments result;
  for (size_t index = 0; index < specs.size(); ++index) {
    const OptionSpec& spec = specs[index];
    auto it = given.find(index);
    if (it != given.end()) {
      for (const std::string& value : it->second) (void)spec.store(result, value, spec.kind);
    } else if (index == sdk_index) {
      (void)spec.store(result, *sdk_environment, spec.kind);
    } else if (!spec.default_text.empty()) {
      (void)spec.store(result, spec.default_text, spec.kind);
    }
  }
  return result;
}

std::expected<Arguments, ParseExit> parse_arguments(std::span<const std::string> args) {
  std::optional<std::string> sdk;
  // getenv returns null when the variable is unset, leaving no fallback; a variable set to an
  // empty string still counts as given.
  if (const char* value = std::getenv(std::string(options::sdk_variable).c_str())) sdk = value;
  return parse_arguments(args, std::move(sdk));
}

}  // namespace vyr_e2e_test
